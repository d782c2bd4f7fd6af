// Validation runs on every locked routing request and every one-second
// reconciliation pass, so a plan at the limits must validate well under a
// millisecond on one core.

#include <benchmark/benchmark.h>

#include "hostnetwork/routing.h"
#include "hostnetwork/routing_plan.h"
#include "hostnetwork/routing_plan_testing.h"

namespace kiv::hostnetwork {
namespace {

void validate(benchmark::State& state, const RoutingPlan& plan) {
  if (auto s = plan.Validate(); !s) {
    state.SkipWithError(("plan refused: " + s.error().field + " " + s.error().message).c_str());
    return;
  }
  for (auto _ : state) {
    auto s = plan.Validate();
    benchmark::DoNotOptimize(s);
  }
}

// Every count of the structural, switching and static route rules at its
// limit, 16 BGP instances of 64 neighbours with short prefix lists: about
// 4,600 connected addresses.
void BM_ValidateMaximalPlan(benchmark::State& state) {
  const RoutingPlan plan = testplans::maximal(4);
  validate(state, plan);
}
BENCHMARK(BM_ValidateMaximalPlan)->Unit(benchmark::kMicrosecond);

// The same with every neighbour's import, export and filter rule lists at 256
// entries: some 786,000 policy prefixes, a plan far beyond what a 128 KiB
// request can carry; it shows the linear cost per prefix.
void BM_ValidateMaximalPlanFullBGPLists(benchmark::State& state) {
  const RoutingPlan plan = testplans::maximal(256);
  validate(state, plan);
}
BENCHMARK(BM_ValidateMaximalPlanFullBGPLists)->Unit(benchmark::kMillisecond);

void BM_CanonicalPlanEqualMaximal(benchmark::State& state) {
  const RoutingPlan a = testplans::maximal(4);
  const RoutingPlan b = a;
  for (auto _ : state) benchmark::DoNotOptimize(canonicalPlanEqual(a, b));
}
BENCHMARK(BM_CanonicalPlanEqualMaximal)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv::hostnetwork
