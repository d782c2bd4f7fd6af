// The name lookup of the nslookup diagnostic: a strict stub resolver whose
// every name server socket is IPv4, bound to the diagnostic's device and
// source address before it connects, so the query leaves exactly where the
// administrator asked.
#include <arpa/inet.h>

#include "hostnetwork/diagnostics.h"
#include "platform/text.h"
#include "servicecontext/dial.h"

namespace kiv::hostnetwork {

using namespace std::chrono_literals;

namespace {

// Each name server has this long to connect (and, over UDP, to answer one try).
constexpr auto kNameServerConnect = 2s;

bool ipLiteral(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

platform::Result<std::string> lookupDNS(const platform::Context& ctx, const std::string& query,
                                        const std::string& server, const std::string& source,
                                        const std::string& device) {
  std::string text = "Query: " + query + "\nDNS server: " + (server.empty() ? "Appliance DNS" : server) +
                     "\nSource: " + source + "\n";
  servicecontext::NameServerRoute route{
      .device = device,
      .source = source,
      .server = server,
      .ipv4Only = "Choose an IPv4 DNS server for this IPv4 diagnostic",
      .attempt = kNameServerConnect,
  };
  const bool reverse = ipLiteral(query);
  auto found = reverse ? servicecontext::lookupNamesOf(ctx, route, query)
                       : servicecontext::lookupAddresses(ctx, route, query);
  if (!found) return platform::fail(text + found.error().message());
  if (reverse) {
    for (std::size_t i = 0; i < found->size(); ++i) text += (i == 0 ? "" : "\n") + (*found)[i];
    return text;
  }
  for (const auto& a : *found) text += a + "\n";
  return std::string(platform::trimSpace(text));
}

}  // namespace kiv::hostnetwork
