// The serve loop resolves the key and validates the state every two seconds:
// both on an active state (Validate opens the package and verifies the install,
// receipt and lifecycle signatures; Resolve does that and checks the windows).

#include <benchmark/benchmark.h>

#include "ppkexchange/issuer_testing.h"
#include "ppkexchange/receiver.h"

namespace kiv::ppkexchange {
namespace {

using testing::at;
using testing::kT0;

ReceiverState activeState() {
  testing::Issuer is;
  ReceiverState s = is.receiver();
  const Record inst = is.install(1);
  const std::string pkg = is.seal(inst);
  auto receipt = s.Install(pkg, at(kT0));
  if (!receipt) std::abort();
  if (!s.ApplyLifecycle(is.sign(is.lifecycle(inst, pkg, "active", 2, Digest(*receipt))), at(kT0)))
    std::abort();
  return s;
}

void BM_Resolve(benchmark::State& st) {
  const ReceiverState s = activeState();
  for (auto _ : st) {
    auto key = s.Resolve(at(kT0));
    if (!key) st.SkipWithError("not resolved");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& st) {
  const ReceiverState s = activeState();
  for (auto _ : st) {
    auto ok = s.Validate();
    if (!ok) st.SkipWithError("not valid");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::ppkexchange
