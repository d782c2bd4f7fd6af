// What the once-a-second reconciliation pass costs while VPN profiles are
// committed: besides the journals, one run of the profile script's "recover"
// under the maintenance locks. The stand-in script run by the real python3
// stands for the outside script; its own work is nil, so the figures are the
// pass and the start of one script. Wall time per pass is the benchmark's
// time; the CPU of kiv-network's thread and of the script are counters.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "hostnetwork/server.h"
#include "kivtest/paths.h"

namespace kiv::hostnetwork {
namespace {

double childCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ReconcileWithCommittedVPNProfiles(benchmark::State& state) {
  // The host as the daemon's start leaves it, in the sandbox scripts/bench
  // runs this in: state directory, maintenance directory, the script installed.
  Server server{.StateDir = "/var/lib/kiv-network", .EnableManagement = true};
  ::mkdir(server.StateDir.c_str(), 0700);
  ::mkdir((server.StateDir + "/vpn-profiles").c_str(), 0700);
  std::ofstream(server.StateDir + "/vpn-profiles/committed.json") << R"({"config":{},"revision":1})";
  ::mkdir("/run/kiv-maintenance", 0700);
  for (const char* d : {"/etc/kiv", "/etc/kiv/runtime", "/etc/kiv/runtime/scripts"}) ::mkdir(d, 0755);
  std::ifstream in(std::string(kivtest::sourceRoot()) + "/standins/kiv-vpn-profiles.py");
  std::stringstream script;
  script << in.rdbuf();
  std::ofstream("/etc/kiv/runtime/scripts/kiv-vpn-profiles.py") << script.str();
  ::chmod("/etc/kiv/runtime/scripts/kiv-vpn-profiles.py", 0644);

  const double childBefore = childCPUSeconds();
  for (auto _ : state) {
    auto r = server.Reconcile(platform::Context::background().withTimeout(std::chrono::seconds(900)));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["script_cpu_ms"] = benchmark::Counter((childCPUSeconds() - childBefore) * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReconcileWithCommittedVPNProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kiv::hostnetwork
