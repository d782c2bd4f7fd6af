// One request through the gate (GET /api/status with its own session): the gate
// walks every stored session on every request to drop the expired ones.
#include <benchmark/benchmark.h>

#include "management/renderer.h"
#include "management/server.h"
#include "management/server_testing.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// Arg: the number of stored sessions (the last one is the request's own).
void BM_GateStatus(benchmark::State& state) {
  // Built by hand rather than by New, so the benchmark touches no file: the gate
  // reads only the options and the clock.
  Server s;
  s.options.Origin = "https://192.0.2.10";
  s.options.Compiler = std::make_shared<PythonCompiler>();
  const Time now = std::chrono::system_clock::now();
  s.now = [now] { return now; };
  std::string cookie;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    FakeResponse w;
    s.newSession(w, FakeRequest("GET", "/api/status"), false, std::nullopt);
    auto c = w.header("Set-Cookie");
    cookie = c.substr(0, c.find(';'));
  }
  for (auto _ : state) {
    s.requests = 0;  // stay inside the rate limit
    FakeRequest r("GET", "/api/status", {{"Host", "192.0.2.10"}, {"Cookie", cookie}});
    FakeResponse w;
    s.ServeHTTP(r, w);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
    benchmark::DoNotOptimize(w.body);
  }
  state.counters["sessions"] = static_cast<double>(s.sessions.size());
}
BENCHMARK(BM_GateStatus)->Arg(1)->Arg(static_cast<std::int64_t>(kSessionCapacity));

}  // namespace
}  // namespace kiv::management
