// What one start of an outside program costs through the runner, beside a
// bare posix_spawn and waitpid of the same program: the difference is the
// runner's own share (pipes, pidfd, poll loop, environment), the rest is the
// kernel's and the program's. The routing engine's start-up runs thousands of
// short `ip` listings, so this is the unit its figures are made of.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/process.h"

extern char** environ;

namespace kiv::platform {
namespace {

constexpr char kTrue[] = "/bin/true";

void BM_RunProcessTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = runProcess(Context::background(), kTrue, {});
    if (r.error) {
      state.SkipWithError(r.error->message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  std::string program = kTrue;
  std::vector<char*> argv = {program.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid) {
      state.SkipWithError("posix_spawn");
      break;
    }
  }
}
BENCHMARK(BM_BarePosixSpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listing of the kind the routing engine reads, through the runner.
void BM_RunProcessIPRoutes(benchmark::State& state) {
  for (auto _ : state) {
    auto r = runProcess(Context::background(), "/usr/sbin/ip", {"-N", "-4", "-j", "route", "show", "table", "all"});
    if (r.error) {
      state.SkipWithError(r.error->message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunProcessIPRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kiv::platform
