// Compilation of the largest configuration the rules admit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/firewall_testing.h"

namespace kiv::interfacefirewall {
namespace {

void BM_CompileProtectedMaximal(benchmark::State& state) {
  // Built outside the loop, so that only the compilation is timed.
  const Config c = testing::maximalConfig();
  const auto allowed = testing::maximalAllowed();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = CompileProtected(c, allowed, "if0");
    // A refusal would be timed as a very fast compilation, so an error ends the run with its
    // message.
    if (!text) {
      std::cerr << text.error().message() << "\n";
      std::abort();
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The size of the last iteration's text, reported beside the time.
  state.counters["table_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompileProtectedMaximal)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::interfacefirewall
