// What the once-a-second reconciliation pass costs when nothing is pending: the
// daemon lock and reading the journals, with a fresh 900 s deadline as the daemon
// gives each pass.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

void BM_IdleReconcile(benchmark::State& state) {
  Server server{.StateDir = "/var/lib/kiv-network", .EnableManagement = true};
  // The state directory as the daemon's start leaves it (scripts/bench runs this
  // in the sandbox, whose /var/lib starts empty); one made here goes again after.
  const bool made = ::mkdir(server.StateDir.c_str(), 0700) == 0;
  for (auto _ : state) {
    auto r = server.Reconcile(platform::Context::background().withTimeout(std::chrono::seconds(900)));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  if (made) ::rmdir(server.StateDir.c_str());
}
BENCHMARK(BM_IdleReconcile);

}  // namespace
}  // namespace kiv::hostnetwork
