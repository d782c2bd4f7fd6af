#pragma once
// Ping, traceroute and name lookup from a chosen source interface and VRF
// (POST /network/ping, /network/traceroute, /network/nslookup): the request,
// its checks, the reader of the source interface's addresses and the lookup.
// The route itself is diagnosticRoute of Server.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// The body of all three operations.
struct DiagnosticRequest {
  std::string VRF;        // "vrf": empty for an interface in no VRF
  std::string Interface;  // "interface": the source interface
  std::string Address;    // "address": the destination, or the name or address looked up
  std::string Server;     // "server", left out when empty: the DNS server asked (lookup only)
};

platform::Status decodeValue(const platform::json::Value& v, DiagnosticRequest& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const DiagnosticRequest& r);

// The most of a diagnostic's output that is answered.
inline constexpr std::size_t kDiagnosticOutputLimit = 8192;

// The request's checks for `kind` ("ping", "traceroute" or "nslookup"): the
// destination or host, the interface and VRF names. The DNS server is checked
// later (dnsServerValid), after the source address is known.
platform::Status validateDiagnostic(const DiagnosticRequest& r, std::string_view kind);
// Whether a given DNS server may be asked: an IPv4 address, not 0.0.0.0 and
// not multicast.
bool dnsServerValid(std::string_view server);

// The source address of a diagnostic from `ip -j address show dev <interface>`:
// the first "inet" entry whose "local" is an IPv4 address, canonical; nothing
// when there is none. A listing that is not a list of link records with
// "addr_info" lists fails.
platform::Result<std::optional<std::string>> diagnosticSource(std::string_view listing);

// Name lookup as the nslookup diagnostic does it, asking `server` (or the
// resolver configuration's IPv4 name servers when it is empty) over sockets
// bound to `device` and `source`: the lookup text ("Query: ", "DNS server: ",
// "Source: " lines, then the result). A failed lookup's text ends with the
// resolver's error and is the error's sentence, so the answer shows it whole.
platform::Result<std::string> lookupDNS(const platform::Context& ctx, const std::string& query,
                                        const std::string& server, const std::string& source,
                                        const std::string& device);

}  // namespace kiv::hostnetwork
