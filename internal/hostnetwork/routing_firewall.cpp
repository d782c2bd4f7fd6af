#include "hostnetwork/routing_firewall.h"

namespace kiv::hostnetwork {

FirewallRead firewallRead(const platform::Context&, const Runner&,
                          const std::vector<std::string>&) {
  // The read-only queries over firewalld's D-Bus interface land with the firewall subsystem.
  return FirewallRead{};
}

}  // namespace kiv::hostnetwork
