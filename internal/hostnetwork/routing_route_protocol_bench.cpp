// What the start-up move of owned routes from protocol 196 to 200 costs with
// the real `ip`: 300 routes on two veth ports of this namespace, left by a
// version before protocol 200 with a change pending: the active record's 150
// static routes, the pending request's other 146, and the IPv4 and IPv6
// blackhole defaults of the two tables. Every move takes the whole inventory
// again, so the time grows with the square of the routes; the start should
// stay within about a minute. Nearly all of it is the start of `ip`
// processes (see platform_process_bench for the cost of one): "processes"
// counts those the migration ran. nmcli is answered at once (the records have
// no DHCP VLAN and no preserved profile).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;

constexpr int kActiveRoutes = 150;
constexpr int kRequestRoutes = 146;

bool ip(const std::vector<std::string>& args) {
  return !platform::runProcess(Context::background().withTimeout(30s), "/usr/sbin/ip", args).error;
}

// `count` static routes from the `first`-th on, alternately in blue and red.
routingRecord legacyRecord(int first, int count) {
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 100, .interfaces = {"kbm1"}, .addresses = {{"kbm1", "10.1.0.1/16"}}},
            RoutingVRF{.name = "red", .table = 200, .interfaces = {"kbm2"}, .addresses = {{"kbm2", "10.2.0.1/16"}}}};
  for (int i = first; i < first + count; ++i) {
    const int v = i % 2;
    p.staticRoutes.push_back(RoutingStaticRoute{.vrf = v == 0 ? "blue" : "red",
                                                .destination = fmt::format("172.{}.{}.0/24", 16 + i / 250, i % 250),
                                                .nextHop = fmt::format("10.{}.0.{}", v + 1, 2 + i % 200),
                                                .metric = 10});
  }
  routingRecord r = testrecords::record(std::move(p));
  r.routeProtocol = 0;
  return r;
}

// The host as a version before protocol 200 left it.
bool legacyHost(const routingState& journal) {
  bool ok = true;
  for (int v = 0; v < 2; ++v) {
    const std::string port = fmt::format("kbm{}", v + 1);
    ok = ok && ip({"link", "add", port, "type", "veth", "peer", "name", port + "p"}) &&
         ip({"address", "add", fmt::format("10.{}.0.1/16", v + 1), "dev", port}) &&
         ip({"link", "set", "dev", port, "up"});
    const std::string table = v == 0 ? "100" : "200";
    for (const char* family : {"-4", "-6"}) {
      ok = ok && ip({family, "route", "add", "blackhole", "default", "metric", "4278198272", "proto", "196", "table",
                     table});
    }
  }
  for (const routingRecord* r : {&*journal.active, &journal.transaction->request}) {
    for (const auto& s : r->plan.staticRoutes) {
      const bool blue = s.vrf == "blue";
      ok = ok && ip({"route", "add", s.destination, "via", s.nextHop, "dev", blue ? "kbm1" : "kbm2", "metric", "10",
                     "proto", "196", "table", blue ? "100" : "200"});
    }
  }
  return ok;
}

void clearHost() {
  for (const char* port : {"kbm1", "kbm2"}) {
    (void)platform::runProcess(Context::background().withTimeout(30s), "/usr/sbin/ip", {"link", "del", port});
  }
  for (const char* table : {"100", "200"}) {
    for (const char* family : {"-4", "-6"}) {
      (void)platform::runProcess(Context::background().withTimeout(30s), "/usr/sbin/ip",
                                 {family, "route", "flush", "table", table});
    }
  }
}

void BM_Migrate300Routes(benchmark::State& state) {
  char dir[] = "/run/kiv-migrate-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no state directory");
    return;
  }
  Server server;
  server.StateDir = dir;
  long moves = 0, processes = 0;
  server.Run = [&moves, &processes](const Context& c, const std::string& program,
                                    const std::vector<std::string>& args) {
    if (program == kNmcli) return CommandResult{};
    ++processes;
    if (std::find(args.begin(), args.end(), "replace") != args.end()) ++moves;
    return commandProcess(c, program, args);
  };
  for (auto _ : state) {
    state.PauseTiming();
    clearHost();
    routingState journal{.format = 1, .active = legacyRecord(0, kActiveRoutes)};
    journal.transaction = testrecords::transaction(legacyRecord(kActiveRoutes, kRequestRoutes), journal.active);
    if (!legacyHost(journal)) {
      state.SkipWithError("the legacy routes could not be installed");
      break;
    }
    moves = 0;
    processes = 0;
    state.ResumeTiming();
    auto migrated = server.routingMigrateProtocols(Context::background().withTimeout(600s), journal);
    if (!migrated) {
      state.SkipWithError(migrated.error().message().c_str());
      break;
    }
  }
  state.counters["moves"] = static_cast<double>(moves);
  state.counters["processes"] = static_cast<double>(processes);
  clearHost();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Migrate300Routes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kiv::hostnetwork
