// Reading the counters from a listing just under the 1 MiB limit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/firewall_testing.h"

namespace kiv::interfacefirewall {
namespace {

using Value = platform::json::Value;

// The left side decides how the reader treats it: a meta key of iifname names the interface, a
// payload field is skipped.
Value match(Value left, Value right) {
  return {{"match", {{"op", "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

// The listing of the maximal configuration's table as nft writes it, each
// address set holding `prefixes` networks.
std::string listing(const Config& c, int prefixes) {
  // One set is built and copied into both sides of the work: each configured rule's log line and
  // counted line. With 256 rules, one more prefix adds 512 networks to the listing.
  Value set = Value::array();
  // The remainder keeps the second octet between 0 and 249 however many prefixes are asked for.
  for (int i = 0; i < prefixes; ++i)
    set.push_back({{"prefix", {{"addr", "10." + std::to_string(i % 250) + ".0.0"}, {"len", 16}}}});
  Value entries = Value::array();
  entries.push_back({{"metainfo", {{"version", "1.1.1"}, {"json_schema_version", 1}}}});
  entries.push_back({{"table", {{"family", "inet"}, {"name", "kiv_interface_acl"}, {"handle", 1},
                                {"comment", "KIV interface firewall v1"}}}});
  // The table entry above already uses handle 1.
  int handle = 2;
  auto rule = [&](const std::string& iface, const std::string& comment, bool counted, bool addresses) {
    Value expr = Value::array();
    expr.push_back(match({{"meta", {{"key", "iifname"}}}}, iface));
    if (addresses) expr.push_back(match({{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}, {{"set", set}}));
    if (counted) expr.push_back({{"counter", {{"packets", 123456789}, {"bytes", 98765432100}}}});
    expr.push_back({{"accept", nullptr}});
    entries.push_back({{"rule", {{"family", "inet"}, {"table", "kiv_interface_acl"}, {"chain", "ingress"},
                                 {"handle", handle++}, {"comment", comment}, {"expr", expr}}}});
  };
  for (const auto& f : c.Interfaces) {
    for (std::size_t i = 0; i < f.Rules.size(); ++i) {
      // Neither the "-log" comment nor the missing counter troubles the reader, since that key is
      // not expected.
      rule(f.Name, RuleComment(i, f.Rules[i]) + "-log", false, true);
      rule(f.Name, RuleComment(i, f.Rules[i]), true, true);
    }
    // Each of the 128 interfaces thus gives 2 * 2 + 2 = 6 rules, which with the two leading
    // entries makes 770, well within the reader's limit of 2048.
    rule(f.Name, "kiv-inside-ssh", true, false);
    rule(f.Name, "kiv-default", true, false);
  }
  return Value{{"nftables", entries}}.dump();
}

void BM_ParseCounters1MiB(benchmark::State& state) {
  Config c = testing::maximalConfig();
  // The shared configuration has no rule ids; these put an id into each comment, such as
  // "kiv-rule-if0-1".
  for (auto& f : c.Interfaces)
    for (std::size_t i = 0; i < f.Rules.size(); ++i) f.Rules[i].ID = f.Name + "-" + std::to_string(i);
  // Grows the sets until one more prefix would pass the limit, because the reader refuses a larger
  // text at once and there would be no parsing to measure.
  int prefixes = 1;
  while (listing(c, prefixes + 1).size() <= (1u << 20)) ++prefixes;
  const std::string text = listing(c, prefixes);
  std::size_t counters = 0;
  for (auto _ : state) {
    auto r = ParseCounters(text, c);
    // A refusal ends the run, so the time of an early return is not reported as a parse.
    if (!r) {
      std::cerr << r.error().message() << "\n";
      std::abort();
    }
    // Two rules and a default on each of 128 interfaces should give 384.
    counters = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["listing_bytes"] = static_cast<double>(text.size());
  state.counters["counters"] = static_cast<double>(counters);
}
BENCHMARK(BM_ParseCounters1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::interfacefirewall
