// Fuzz target of the firewalld read mapping: the first byte picks one of the
// invocations it answers, the rest is busctl's reply, handed over through a
// runner. A handled invocation never falls through to firewall-cmd, answers
// only from busctl, and only rich-rule lists hold line feeds. The same bytes
// are also read as firewall-cmd's active-policy listing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/firewall_read.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_firewall.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::vector<std::string>>& invocations() {
  static const std::vector<std::vector<std::string>> all = {
      {"--get-zones"},
      {"--get-policies"},
      {"--get-default-zone"},
      {"--get-zone-of-interface=lan1"},
      {"--zone=public", "--list-interfaces"},
      {"--zone=public", "--list-sources"},
      {"--zone=public", "--list-services"},
      {"--zone=public", "--list-protocols"},
      {"--zone=public", "--list-rich-rules"},
      {"--zone=public", "--list-ports"},
      {"--zone=public", "--list-forward-ports"},
      {"--zone=public", "--query-rich-rule=rule accept"},
      {"--policy=p", "--list-ingress-zones"},
      {"--policy=p", "--list-egress-zones"},
      {"--policy=p", "--list-rich-rules"},
      {"--policy=p", "--list-services"},
      {"--policy=p", "--list-protocols"},
      {"--policy=p", "--list-ports"},
      {"--policy=p", "--list-forward-ports"},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& args = invocations()[data[0] % invocations().size()];
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool failed = data[0] & 0x80;
  int calls = 0;
  h::Runner run = [&](const kiv::platform::Context&, const std::string& program, const std::vector<std::string>&) {
    ++calls;
    check(program == h::kBusctl);
    kiv::platform::CommandResult r{reply, std::nullopt};
    if (failed) r.error = kiv::platform::Error("exit status 1");
    return r;
  };
  auto r = h::firewallRead(kiv::platform::Context::background(), run, args);
  check(r.handled && calls == 1);
  check(!r.result.output.ends_with('\n'));
  if (args.back() != "--list-rich-rules") check(r.result.output.find('\n') == std::string::npos);
  if (r.result.error) {
    const std::string m = r.result.error->message();
    check(m == "cannot read live firewall settings" || m == "invalid live firewall settings" ||
          m == "firewall rule is absent" || m == "interface has no firewall zone");
  }

  auto names = h::routingActivePolicyNames(std::string_view(reinterpret_cast<const char*>(data), size));
  if (names) {
    for (const auto& n : *names) check(h::routingZone().matches(n));
  }
  return 0;
}
