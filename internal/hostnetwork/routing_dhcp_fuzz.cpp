// Fuzz target of the NetworkManager and `ip` answers a DHCP VLAN's reads take
// in: the bytes give the guard's saved UUIDs and property lines, the device
// identity before and after the read, IP4.ADDRESS, DHCP4.OPTION, and the
// address listings of the management and WAN ports, and pick the VLAN's VRF,
// its DHCP default route and the other VLAN's journaled lease. Whatever the
// reads accept must hold: a ready lease passes the lease rules, carries a
// router exactly when the VLAN takes its default route from DHCP, and its
// record still passes the journal checks once the lease is recorded.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const kiv::platform::Context& ctx() {
  static const kiv::platform::Context c = kiv::platform::Context::background();
  return c;
}

struct Answers {
  std::string saved, guard, identity, identityAfter, addresses, options, management, wan, routes;
  int identityReads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Answers a;
  for (std::string* s : {&a.saved, &a.guard, &a.identity, &a.identityAfter, &a.addresses, &a.options,
                         &a.management, &a.wan, &a.routes})
    *s = in.ConsumeRandomLengthString(4096);

  h::RoutingPlan p = h::testplans::basic();
  h::RoutingVLAN v = h::testplans::vlan("vl30", "eth3", 30, in.PickValueInArray({"blue", "red", ""}));
  v.ipv4Method = "dhcp";
  v.dhcpDefaultRoute = in.ConsumeBool();
  v.dhcpRouteMetric = in.PickValueInArray({0u, 100u, 7u});
  h::RoutingVLAN other = h::testplans::vlan("vl31", "eth3", 31, "red");
  other.ipv4Method = "dhcp";
  p.vlans = {v, other};
  h::routingRecord record = h::testrecords::record(p);
  record.dhcp["vl30"] = {.uuid = h::testrecords::uuid(30)};
  record.dhcp["vl31"] = {.uuid = h::testrecords::uuid(31),
                         .lease = {in.PickValueInArray({"", "192.0.2.77/25", "198.51.100.7/24"}), ""}};

  h::Server server;
  server.Run = [&a](const kiv::platform::Context&, const std::string& program, const std::vector<std::string>& args) {
    auto has = [&](const char* word) {
      for (const auto& x : args) {
        if (x == word) return true;
      }
      return false;
    };
    std::string out;
    if (program == "/usr/bin/nmcli" && has("GENERAL.CON-UUID,GENERAL.STATE"))
      out = a.identityReads++ == 0 ? a.identity : a.identityAfter;
    else if (program == "/usr/bin/nmcli" && has("IP4.ADDRESS"))
      out = a.addresses;
    else if (program == "/usr/bin/nmcli" && has("DHCP4.OPTION"))
      out = a.options;
    else if (program == "/usr/bin/nmcli" && has("uuid"))
      out = a.guard;
    else if (program == "/usr/bin/nmcli")
      out = a.saved;
    else if (has("mgmt0"))
      out = a.management;
    else if (has("wan0"))
      out = a.wan;
    else
      out = a.routes;
    return kiv::platform::CommandResult{out, std::nullopt};
  };

  auto guard = server.routingDHCPGuard(ctx(), record, v);
  // Present only for a saved profile of the record's UUID.
  if (guard && *guard) check(a.saved.find(record.dhcp["vl30"].uuid) != std::string::npos);

  const auto read = server.routingDHCPLease(ctx(), record, v);
  if (read) {
    check(a.identityReads == 1 || a.identityReads == 2);
    if (read->ready) {
      check(h::validateLease(record.plan, v, read->lease).has_value());
      check(read->lease.gateway.empty() != v.dhcpDefaultRoute);
      h::routingRecord learned = record;
      learned.dhcp["vl30"].lease = read->lease;
      learned.dhcp["vl30"].ready = true;
      check(h::validateDHCP(learned).has_value());
    } else if (!read->lease.address.empty()) {
      // Read whole, but no router yet for a VLAN that routes through it.
      check(v.dhcpDefaultRoute && read->lease.gateway.empty());
    }
  }
  return 0;
}
