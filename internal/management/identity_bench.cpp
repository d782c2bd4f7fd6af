// A local sign-in costs one key derivation whether the name is unknown or the
// password wrong, so a failed sign-in does not tell which names exist.
#include <benchmark/benchmark.h>

#include "kivtest/tempdir.h"
#include "management/identity.h"
#include "management/server_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// Arg 0: an unknown name; 1: the bootstrap name with a wrong password; 2: a named
// administrator with a wrong password.
void BM_FailedLogin(benchmark::State& state) {
  kivtest::TempTree tree;
  // Built by hand rather than by New: the sign-in needs only the origin, the
  // state directory and the clock.
  Server s;
  s.options.Origin = "https://192.0.2.10";
  s.options.StateDir = tree.mkdir("state");
  s.now = [] { return std::chrono::system_clock::now(); };
  const std::string password = "correct horse battery";
  auto post = [&](std::string_view path, std::string_view user, std::string_view pw) {
    std::string b = platform::json::encode(platform::json::Value{{"username", user}, {"password", pw}});
    FakeRequest r("POST", std::string(path), {{"Content-Type", "application/json"}}, b);
    FakeResponse w;
    currentSession none;
    authenticate(s, r, w, none);
    return w.status;
  };
  if (post("/api/setup", "admin1", password) != 200) state.SkipWithError("setup failed");
  diskState next = s.state;
  next.Administrators.push_back(*s.state.Admin);
  next.Administrators.back().Username = "operator1";
  s.state = next;
  const char* user = state.range(0) == 0 ? "nobody" : state.range(0) == 1 ? "admin1" : "operator1";
  for (auto _ : state) {
    if (post("/api/login", user, "wrong password!!") != 401) state.SkipWithError("not refused");
  }
}
BENCHMARK(BM_FailedLogin)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::management
