// bgpd.conf is rendered on every activation's pre-flight and drift check, and
// again by the start; bgpd's own check of the candidate runs under the
// activation's deadline. Both at the largest plan: 16 FRR instances of 64
// neighbours, each with 256 import filter rules and 256 export prefixes.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_plan_testing.h"

namespace kiv::hostnetwork {
namespace {

RoutingPlan largest() {
  RoutingPlan p = testplans::maximal(256);
  std::optional<BGPImportFilter> filter = p.bgp[0].neighbors[0].importFilter;
  for (auto& b : p.bgp) {
    b.backend = "frr";
    for (auto& n : b.neighbors) {
      n.authentication.reset();
      n.importFilter = filter;
    }
  }
  return p;
}

void BM_RenderLargestFRRPlan(benchmark::State& state) {
  const RoutingPlan plan = largest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = routingBGPConfigVersion(false, routingFRRPlan(plan));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderLargestFRRPlan)->Unit(benchmark::kMillisecond);

// One run of Debian's bgpd in check mode (the appliance's is
// /usr/libexec/frr/bgpd) on the largest candidate, cut off at the 90 s an
// activation's check may take. The sandbox's /run gets the directory FRR's
// tmpfiles.d would make.
void BM_BgpdCheckLargestFRRPlan(benchmark::State& state) {
  const std::string dir = "/run/kiv-bench-frr";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories("/run/frr");
  if (const group* g = ::getgrnam("frr"); g && ::getpwnam("frr")) {
    (void)::chown("/run/frr", ::getpwnam("frr")->pw_uid, g->gr_gid);
  }
  const std::string file = dir + "/candidate.conf";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << routingBGPConfigVersion(false, largest());
  for (auto _ : state) {
    const auto ctx = platform::Context::background().withTimeout(std::chrono::seconds(90));
    auto r = commandProcess(ctx, "/usr/lib/frr/bgpd", {"-S", "-C", "-N", "kiv", "-f", file});
    if (ctx.done()) {
      state.SkipWithError("bgpd's check did not finish within 90 s");
      break;
    }
    if (!r.ok() || routingFRRDiagnostic(r.output)) {
      const std::string why = r.error ? r.error->message() : "a diagnostic";
      state.SkipWithError(("bgpd refused the candidate (" + why + "): " + r.output.substr(0, 300)).c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BgpdCheckLargestFRRPlan)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace kiv::hostnetwork
