// What one lease pass over eight DHCP VLANs (four in each of two VRFs, the
// first of each taking its default route from the lease) costs when each nmcli run takes
// 30 ms, as it does on a busy appliance: the pass of the reconciliation loop
// with every lease held and nothing to change, and the first pass after the
// leases arrived. Counters: programs started per pass and nmcli runs among them.
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hostnetwork/routing_dhcp_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;

struct Bench {
  kivtest::TempTree tree;
  testhost::DHCPHost host;
  Server server;
  routingState state;
  std::size_t starts = 0, nmcli = 0;

  Bench() {
    server.StateDir = tree.mkdir("state");
    RoutingPlan p = testplans::basic();
    for (int i = 0; i < 8; ++i) {
      RoutingVLAN v = testplans::vlan(fmt::format("d{}", 20 + i), "eth3", 20 + i, i % 2 ? "red" : "blue");
      v.ipv4Method = "dhcp";
      // One default route per VRF: the first VLAN of each.
      v.dhcpDefaultRoute = i < 2;
      p.vlans.push_back(v);
    }
    state.format = 1;
    state.active = testrecords::record(std::move(p));
    routingRecord& r = *state.active;
    for (int i = 0; i < 8; ++i) r.dhcp[fmt::format("d{}", 20 + i)] = {.uuid = testrecords::uuid(20 + i)};
    for (const auto& v : r.plan.vlans) {
      host.owned(v.vrf, v.vrf == "blue" ? 100 : 200, v.name, v.id);
      host.saved(r, v);
    }
    for (const char* table : {"100", "200"}) {
      for (bool v6 : {false, true})
        host.routes.push_back(testhost::Route{.type = "6", .dst = v6 ? "default" : "0.0.0.0/0", .protocol = "200",
                                              .table = table, .metric = 4278198272, .v6 = v6});
    }
    auto inner = host.dhcpRunner();
    server.Run = [this, inner](const platform::Context& c, const std::string& program,
                               const std::vector<std::string>& args) {
      ++starts;
      if (program == kNmcli) {
        ++nmcli;
        std::this_thread::sleep_for(30ms);
      }
      return inner(c, program, args);
    };
  }

  void leases() {
    for (int i = 0; i < 8; ++i)
      host.lease(fmt::format("d{}", 20 + i), testrecords::uuid(20 + i), fmt::format("192.0.{}.10/24", 20 + i),
                 fmt::format("192.0.{}.1", 20 + i));
  }

  bool pass(benchmark::State& st) {
    auto ready = server.routingDHCPReconcile(platform::Context::background().withTimeout(120s), state,
                                             *state.active, true);
    if (!ready) {
      st.SkipWithError(ready.error().message().c_str());
      return false;
    }
    return true;
  }
};

void report(benchmark::State& st, const Bench& b) {
  st.counters["starts_per_pass"] = static_cast<double>(b.starts) / static_cast<double>(st.iterations());
  st.counters["nmcli_per_pass"] = static_cast<double>(b.nmcli) / static_cast<double>(st.iterations());
}

void BM_DHCPPassSteady8(benchmark::State& st) {
  Bench b;
  b.leases();
  if (!b.pass(st)) return;
  b.starts = b.nmcli = 0;
  for (auto _ : st) {
    if (!b.pass(st)) return;
  }
  report(st, b);
}
BENCHMARK(BM_DHCPPassSteady8)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DHCPPassNewLeases8(benchmark::State& st) {
  Bench b;
  std::size_t starts = 0, nmcli = 0;
  for (auto _ : st) {
    st.PauseTiming();
    b.state.active->dhcp.clear();
    for (int i = 0; i < 8; ++i) b.state.active->dhcp[fmt::format("d{}", 20 + i)] = {.uuid = testrecords::uuid(20 + i)};
    std::erase_if(b.host.routes, [](const testhost::Route& r) { return r.metric == 100; });
    b.leases();
    b.starts = b.nmcli = 0;
    st.ResumeTiming();
    if (!b.pass(st)) return;
    starts += b.starts;
    nmcli += b.nmcli;
  }
  b.starts = starts;
  b.nmcli = nmcli;
  report(st, b);
}
BENCHMARK(BM_DHCPPassNewLeases8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kiv::hostnetwork
