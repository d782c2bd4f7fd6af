// "bgp-summary" over 1 and over the most VRFs a plan holds, 16, each with an
// FRR instance, against zebra and bgpd run by hand: one vtysh per VRF, all
// under the inspection's single 5 s deadline, so the figures to watch are the
// time of one whole request against those 5 s and whether it answered
// ("answered" 1) or ran out of time (0, a 503).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "hostnetwork/inspect_frr_testing.h"
#include "hostnetwork/routing_bird_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

void BM_InspectBGPSummary(benchmark::State& state) {
  kivtest::TempTree tree;
  Server server;
  server.StateDir = tree.mkdir("state");
  const RoutingPlan plan = testfrr::plan(static_cast<int>(state.range(0)));
  routingState st;
  st.active = testbird::record(plan);
  if (auto saved = server.routingSave(st); !saved) {
    state.SkipWithError(saved.error().message().c_str());
    return;
  }
  testfrr::FRRHost frr;
  if (auto started = frr.start(server.StateDir, server.frrDir(), plan); !started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  int answered = 0;
  for (auto _ : state) {
    auto res = testhttp::serve(server, testhttp::FakeRequest("POST", "/network/inspect", std::string(64, 'a'),
                                                             R"({"kind":"bgp-summary"})"));
    if (res.status == 200) ++answered;
    bytes = res.body.size();
  }
  state.counters["answered"] = benchmark::Counter(answered, benchmark::Counter::kAvgIterations);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InspectBGPSummary)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace kiv::hostnetwork
