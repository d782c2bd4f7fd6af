// One request of a Tavik session through the gate (GET /api/me): before the
// route runs, the session is revalidated with the stand-in provider, a fresh
// discovery and a userinfo call, each on a TLS connection of its own.
#include <benchmark/benchmark.h>

#include "kivtest/tempdir.h"
#include "management/renderer.h"
#include "management/server.h"
#include "management/server_testing.h"
#include "management/tavik.h"
#include "management/tavik_provider_testing.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

void BM_TavikRevalidatedRequest(benchmark::State& state) {
  kivtest::TempTree tree;
  testing::TavikProvider provider(tree);
  if (provider.issuer.empty()) return state.SkipWithError("the stand-in provider did not start");
  provider.knobs({{"staticTokens", {{"bench-access-token", "alice"}}}});

  TavikConfig config;
  config.Issuer = provider.issuer;
  config.ClientID = testing::kTavikClientID;
  config.ClientSecret = testing::kTavikSecret;
  config.RedirectURI = std::string(testing::kTavikOrigin) + "/api/auth/tavik/callback";
  config.CAFile = provider.caPath;
  auto runtime = newTavik(testing::kTavikOrigin, config);
  if (!runtime) return state.SkipWithError(runtime.error().message().c_str());

  // Built by hand rather than by New: only the options, the clock, the runtime
  // and the session matter to the gate here.
  Server s;
  s.options.Origin = testing::kTavikOrigin;
  s.options.Compiler = std::make_shared<PythonCompiler>();
  s.now = [] { return std::chrono::system_clock::now(); };
  s.tavik = *runtime;
  const std::string token = newToken();
  s.sessions[sessionKey(token)] = session{
      .Principal = {.Issuer = provider.issuer, .Subject = "alice", .Username = "alice", .Backend = "tavik",
                    .Roles = {"admin"}},
      .AccessToken = "bench-access-token",
      .CSRF = newToken(),
      .Auth = true,
      .Expires = std::chrono::system_clock::now() + std::chrono::hours(1)};

  for (auto _ : state) {
    s.requests = 0;  // stay inside the rate limit
    FakeRequest r("GET", "/api/me", {{"Host", "192.0.2.10"}, {"Cookie", "__Host-kiv-session=" + token}});
    FakeResponse w;
    s.ServeHTTP(r, w);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_TavikRevalidatedRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kiv::management
