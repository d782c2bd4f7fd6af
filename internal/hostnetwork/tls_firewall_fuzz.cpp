// Fuzz target of the readers the SSL VPN firewall judges firewalld's answers
// with. The first byte picks the reader, the rest is the answer: a busctl
// settings answer, or a zone's rich rule listing given to normalisation, the
// early conflict test and the BGP permission test. Properties: the settings
// reader takes nothing over its limit and always holds one map when it
// succeeds; normalising a normalised text changes nothing; no line of a
// listing conflicts once the listing's own lines are owned.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/tls_firewall_host.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto settings = h::tlsFirewallBusSettings(answer);
    if (settings)
      check(answer.size() <= h::kTLSBusSettingsLimit);
    else
      check(settings.error().message() == "cannot inspect loaded TLS firewall runtime settings");
    return 0;
  }
  // The pool 10.20.0.16/30, or none.
  const std::vector<h::Prefix4> pool =
      data[0] & 2 ? std::vector<h::Prefix4>{} : std::vector<h::Prefix4>{h::Prefix4{0x0a140010, 30}};
  const std::set<std::string> live = h::tlsRichRuleSet(answer);
  for (const auto& text : live) {
    check(h::tlsNormalizeRule(text) == text);
    check(!text.empty() && text.find('\n') == std::string::npos);
    (void)h::tlsDisjointBGPPermission(text, pool);
  }
  (void)h::tlsEarlyInputConflict(answer, {}, pool);
  // Every line owned: nothing left to conflict.
  check(!h::tlsEarlyInputConflict(answer, live, pool));
  return 0;
}
