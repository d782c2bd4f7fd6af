// What preparing the BGP peer rules costs against real firewalld when a plan
// yields 512 of them (four VRFs of 64 single-hop neighbours, each session in
// its interface's zone and its VRF's zone): every read-only question is one
// busctl call, and firewall-cmd starts only for the direct rules and the
// active policies. Runs in the test sandbox (scripts/bench), on a private bus.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hostnetwork/command.h"
#include "hostnetwork/firewall_read.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/firewalld.h"

namespace kiv::hostnetwork {
namespace {

RoutingPlan plan512() {
  RoutingPlan p = testplans::basic();
  p.vrfs.clear();
  for (int v = 0; v < 4; ++v) {
    const std::string lan = fmt::format("lan{}", v);
    p.vrfs.push_back(RoutingVRF{.name = fmt::format("v{}", v), .table = static_cast<std::uint32_t>(100 + v),
                                .interfaces = {lan}, .addresses = {{lan, fmt::format("10.{}.0.1/24", v)}}});
    RoutingBGP bgp{.vrf = fmt::format("v{}", v), .localAS = 65000, .routerID = fmt::format("10.{}.0.1", v)};
    for (int n = 2; n < 66; ++n) bgp.neighbors.push_back(testplans::neighbor(fmt::format("10.{}.0.{}", v, n)));
    p.bgp.push_back(std::move(bgp));
  }
  return p;
}

void BM_PeerRulePrepare512(benchmark::State& state) {
  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
  if (auto s = bus.start(); !s) return state.SkipWithError(s.error().message().c_str());
  if (auto s = firewalld.start(bus); !s) return state.SkipWithError(s.error().message().c_str());
  for (int v = 0; v < 4; ++v) firewalld.must({"--zone=internal", fmt::format("--add-interface=lan{}", v)});
  std::size_t buses = 0, starts = 0;
  Server server;
  server.Run = [&](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
    if (program == kFirewallCmd) {
      Runner counted = [&](const platform::Context& c2, const std::string& p, const std::vector<std::string>& a) {
        ++buses;
        return commandProcess(c2, p, a);
      };
      auto fr = firewallRead(c, counted, args);
      if (fr.handled) return fr.result;
    }
    ++starts;
    return commandProcess(c, program, args);
  };
  const RoutingPlan p = plan512();
  std::size_t rules = 0;
  for (auto _ : state) {
    auto r = server.routingFirewallPrepare(platform::Context::background().withTimeout(std::chrono::seconds(300)),
                                           nullptr, p);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    rules = r->size();
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["busctl_calls"] = static_cast<double>(buses) / static_cast<double>(state.iterations());
  state.counters["firewall_cmd_starts"] = static_cast<double>(starts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PeerRulePrepare512)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace kiv::hostnetwork
