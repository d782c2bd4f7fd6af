// nft's listing of the table as the counter reader takes it: whatever it
// accepts names only counters the configuration expects, each once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/firewall_testing.h"

namespace {

using namespace kiv::interfacefirewall;
using testing::rule;

// The disabled rule stands in the middle on purpose of numbering: "ping" keeps sequence 3 and the
// default gets 4.
Config config() {
  Rule off = rule("off", "");
  off.Enabled = false;
  Config c;
  c.Interfaces = {{"eth0", "deny", true, {rule("web", "web"), off, rule("ping", "")}},
                  {"eth1", "permit", false, {rule("dns", "")}}};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and reused, so each input costs only the parse and the checks.
  static const Config c = config();
  // Interface, rule id and sequence of each counter that may appear; "off" has no entry, and rules
  // without an id leave the middle part empty.
  static const std::set<std::string> expected = {"eth0|web|1",  "eth0||3", "eth0|default|4",
                                                 "eth1||1",     "eth1|default|2"};
  auto counters = ParseCounters(std::string_view(reinterpret_cast<const char*>(data), size), c);
  if (!counters) return 0;
  std::set<std::string> seen;
  for (const auto& k : *counters) {
    const std::string key = k.Interface + "|" + (k.Default ? "default" : k.RuleID) + "|" + std::to_string(k.Sequence);
    // Aborting is how the fuzzer learns of a failure: either an unknown key or one that insert
    // reports as already present.
    if (!expected.contains(key) || !seen.insert(key).second) std::abort();
    // A zero count must still read "0", not empty text.
    if (k.Packets.empty() || k.Bytes.empty()) std::abort();
  }
  return 0;
}
