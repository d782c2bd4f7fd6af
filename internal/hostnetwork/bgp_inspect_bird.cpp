/*
 * Turns birdc's text answers into the JSON of live BGP inspection. inspectBIRD runs one listing
 * per call and, by kind, passes its text on as a JSON string, reduces it through birdPeerSummary,
 * or returns both; inspectBIRDPrefix passes on the routes of one prefix. birdPeerSummary enters
 * the configured neighbours first, then walks the listing once, remembering which peer the current
 * indented block belongs to.
 */
#include "hostnetwork/bgp_inspect_bird.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/server.h"
#include "hostnetwork/sorted_json.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while ((i = line.find_first_not_of(kBlank, i)) != std::string_view::npos) {
    // The last word has no blank after it: min turns npos into the line's end, and the next search
    // from there ends the loop.
    const std::size_t end = std::min(line.find_first_of(kBlank, i), line.size());
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// A count BIRD prints; one beyond 32 bits reads as the largest there is, so an
// absurd listing still gives a number rather than a wrapped one.
std::uint32_t count(std::string_view digits) {
  // from_chars leaves n alone on failure, so digits that do not parse count as 0 and only overflow
  // needs its own answer.
  std::uint32_t n = 0;
  auto [_, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc::result_out_of_range ? std::numeric_limits<std::uint32_t>::max() : n;
}

}  // namespace

json::Value birdPeerSummary(std::string_view listing, const RoutingBGP& bgp) {
  json::Value peers = json::Value::object();
  std::map<std::string, std::string, std::less<>> byProtocol;  // protocol name → address
  for (const auto& n : bgp.neighbors) {
    byProtocol[birdPeerName(bgp.vrf, n.address)] = n.address;
    // Entered before the walk, so a neighbour the listing lacks keeps this state, and the pointer
    // taken below refers to an existing member.
    peers[n.address] = {{"state", "Not reported"}, {"remoteAs", n.remoteAS}, {"localAs", bgp.localAS}};
  }
  json::Value* current = nullptr;
  std::size_t at = 0;
  while (at <= listing.size()) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string_view line = listing.substr(at, end - at);
    at = end + 1;
    const auto words = fields(line);
    if (words.empty()) continue;
    // Tested before the indentation, so a peer's name opens its block even on an indented line. In
    // "name BGP --- up 10:00:00" the fifth word is the time; with four words peerUptime is left
    // out.
    if (auto it = byProtocol.find(words[0]); it != byProtocol.end()) {
      current = &peers[it->second];
      if (words.size() >= 5) (*current)["peerUptime"] = "Since " + std::string(words[4]);
      continue;
    }
    // An unindented line naming no configured peer ends the block; otherwise the next protocol's
    // state would land on the previous peer.
    if (line[0] != ' ' && line[0] != '\t') {
      current = nullptr;
      continue;
    }
    if (current == nullptr) continue;
    const std::string_view text = trim(line);
    if (text.starts_with("BGP state:")) (*current)["state"] = std::string(trim(text.substr(10)));
    if (text.starts_with("Last error:")) (*current)["lastError"] = std::string(trim(text.substr(11)));
    // "5 imported, 2 filtered, 7 exported" gives pfxRcd 5 and pfxSnt 7; without a match both
    // members stay absent.
    if (auto m = birdRouteCounts().search(text)) {
      (*current)["pfxRcd"] = count((*m)[0]);
      (*current)["pfxSnt"] = count((*m)[2]);
    }
  }
  json::Value summary{{"ipv4Unicast",
                       {{"peers", std::move(peers)}, {"routerId", bgp.routerID}, {"as", bgp.localAS},
                        {"vrfName", bgp.vrf}}}};
  return sortedCopy(summary);
}

Result<std::string> Server::inspectBIRD(const Context& ctx, const std::string& kind, const RoutingBGP& bgp) {
  std::vector<std::string> args{"-s", kBIRDSocket, "show"};
  if (kind == "bgp") {
    args.insert(args.end(), {"route", "table", "rib_" + birdVRFSymbol(bgp.vrf), "all"});
  } else {
    args.insert(args.end(), {"protocols", "all"});
  }
  auto out = inspectTextCommand(ctx, birdClient(), args);
  // A listing of exactly kInspectOutputLimit bytes still passes.
  if (!out || out->size() > kInspectOutputLimit) return fail(kBIRDInspectionUnavailable);
  json::Value result;
  if (kind == "bgp") {
    result = *out;
  } else if (kind == "bgp-neighbors") {
    result = {{"protocols", *out}, {"summary", birdPeerSummary(*out, bgp)}};
  } else {
    // Any kind other than the two above gets the summary alone.
    result = birdPeerSummary(*out, bgp);
  }
  return json::encode(result);
}

Result<std::string> Server::inspectBIRDPrefix(const Context& ctx, const std::string& prefix, const RoutingBGP& bgp) {
  auto out = inspectTextCommand(ctx, birdClient(),
                                {"-s", kBIRDSocket, "show", "route", prefix, "table", "rib_" + birdVRFSymbol(bgp.vrf), "all"});
  if (!out) return fail(kBIRDInspectionUnavailable);
  return json::encode(json::Value(*out));
}

}  // namespace kiv::hostnetwork
