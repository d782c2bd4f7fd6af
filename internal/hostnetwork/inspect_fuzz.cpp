// Fuzz target of the readers of live inspection output: the bytes are taken
// at once as an `ip -j address show` listing, journalctl's JSON lines, BIRD's
// `show protocols all` text and a command's JSON output for the answer. What
// comes out must be valid JSON with no raw <, > or &; log fields stay within
// their cut; BIRD's summary has one peer with a state per neighbour; the
// compacted output is the same value as the command printed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/bgp_inspect_bird.h"
#include "hostnetwork/inspect.h"
#include "platform/json.h"

namespace h = kiv::hostnetwork;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Valid JSON as the platform reads it, with none of the bytes a browser could
// take for markup.
void checkSafe(std::string_view encoded) {
  check(json::parse(encoded).has_value());
  check(encoded.find_first_of("<>&") == std::string_view::npos);
}

// The neighbours of the seed listings (birdPeerName of VRF blue and these
// addresses is what the seeds name).
const h::RoutingBGP& bgp() {
  static const h::RoutingBGP b{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.9.0.1",
                               .neighbors = {{.address = "10.9.0.2", .remoteAS = 65001},
                                             {.address = "10.9.0.3", .remoteAS = 65002},
                                             {.address = "10.9.0.4", .remoteAS = 65003}}};
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto links = h::inspectInterfaceList(text)) {
    check(links->is_array());
    for (const auto& l : *links) check(l.contains("addr_info") && l["addr_info"].is_array());
    checkSafe(json::encode(*links));
  }

  if (auto entries = h::inspectLogEntries(text)) {
    for (const auto& e : *entries) {
      check(e.size() <= 3);
      for (const auto& [name, value] : e.items()) check(value.get_ref<const std::string&>().size() <= h::kInspectLogFieldLimit);
    }
    checkSafe(json::encode(*entries));
  }

  const json::Value summary = h::birdPeerSummary(text, bgp());
  const auto& peers = summary["ipv4Unicast"]["peers"];
  check(peers.size() == bgp().neighbors.size());
  for (const auto& n : bgp().neighbors) check(peers.contains(n.address) && peers[n.address]["state"].is_string());
  checkSafe(json::encode(summary));

  if (auto original = json::parse(text)) {
    const std::string compact = h::inspectCompact(text);
    auto again = json::parse(compact);
    check(again.has_value() && *again == *original);
    const std::string answer = h::inspectAnswer("routes", "blue", compact);
    checkSafe(answer);
  }
  return 0;
}
