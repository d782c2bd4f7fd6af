// What the reconciliation's 5 s check costs when nothing changed: the
// programs it starts and the CPU they and kiv-network spend. Two filtered
// veth devices against real firewalld (read-only questions over busctl) and
// the real nft in the sandbox's namespace (scripts/bench), and the same check
// on the simulated host for kiv-network's own share.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "hostnetwork/command.h"
#include "hostnetwork/firewall_read.h"
#include "hostnetwork/interface_firewall_peers_testing.h"
#include "hostnetwork/interface_firewall_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/firewalld.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;

// User and system time together, in seconds: 1 s and 250000 µs of user time plus 500000 µs of
// system time give 1.75. With RUSAGE_CHILDREN only children that have ended and been waited for
// count.
double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

interfacefirewall::Config twoDevices() {
  interfacefirewall::Config c;
  // A revision other than 0 is needed: the reconciliation returns before asking the host anything
  // when the revision is 0 and no change is pending.
  c.Revision = 1;
  for (const char* n : {"lan1", "lan2"}) c.Interfaces.push_back({.Name = n, .DefaultRule = "permit"});
  return c;
}

// Applies once, then times checks that find nothing to do.
void unchangedChecks(benchmark::State& state, Server& server, std::size_t& starts) {
  interfaceFirewallRecord r;
  r.config = twoDevices();
  if (auto saved = server.interfaceFirewallSave(r); !saved) return state.SkipWithError(saved.error().message().c_str());
  const auto ctx = platform::Context::background().withTimeout(300s);
  // The forced pass applies the configuration and leaves its fingerprint in the server, so the
  // timed passes can find it equal and stop at the questions.
  if (auto first = server.interfaceFirewallReconcile(ctx, true); !first)
    return state.SkipWithError(first.error().message().c_str());
  // Reset after the first apply, whose loads and zone changes would otherwise be counted as part
  // of the unchanged checks. The CPU baselines below are taken here for the same reason.
  starts = 0;
  const double self = cpuSeconds(RUSAGE_SELF), children = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    // Each pass stamps `firewallChecked` with its own start, so it is set back 5 s every time.
    // Otherwise the next pass would fall inside the check interval and return at once, and the
    // loop would time nothing.
    server.firewallChecked = std::chrono::steady_clock::now() - 5s;
    if (auto again = server.interfaceFirewallReconcile(ctx, false); !again)
      return state.SkipWithError(again.error().message().c_str());
  }
  const double n = static_cast<double>(state.iterations());
  // Averages per check: 120 starts over 20 iterations report 6. The CPU counters turn seconds into
  // milliseconds before they divide.
  state.counters["programs_started"] = static_cast<double>(starts) / n;
  state.counters["cpu_ms_kiv_network"] = (cpuSeconds(RUSAGE_SELF) - self) * 1000 / n;
  state.counters["cpu_ms_programs"] = (cpuSeconds(RUSAGE_CHILDREN) - children) * 1000 / n;
}

void BM_UnchangedCheckRealPeers(benchmark::State& state) {
  kivtest::TempTree tree;
  // No systemd here: the apply's daemon-reload goes to a recording systemctl.
  testfirewall::RealPeerTools tools;
  tools.mount(tree, false);
  // The bus is declared before firewalld, which is started on it, so firewalld is also destroyed
  // first.
  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
  if (auto s = bus.start(); !s) return state.SkipWithError(s.error().message().c_str());
  if (auto s = firewalld.start(bus); !s) return state.SkipWithError(s.error().message().c_str());
  for (const char* n : {"lan1", "lan2"}) {
    const std::string name = n;
    (void)platform::runProcess(platform::Context::background(), "/usr/sbin/ip",
                               {"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    (void)platform::runProcess(platform::Context::background(), "/usr/sbin/ip", {"link", "set", name, "up"});
  }
  (void)platform::runProcess(platform::Context::background(), "/usr/sbin/ip",
                             {"address", "add", "10.0.1.1/24", "dev", "lan1", "valid_lft", "300", "preferred_lft", "300"});
  Server server;
  server.StateDir = tree.mkdir("state");
  server.RoleConfigPath = tree.write("roles.json", R"({"managementInterface":"","lanInterfaces":["lan1","lan2"]})");
  std::size_t starts = 0;
  server.Run = [&](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
    if (program == kFirewallCmd) {
      // `firewallRead` answers through this runner, so the programs it starts in place of
      // firewall-cmd are counted one by one.
      Runner counted = [&](const platform::Context& c2, const std::string& p, const std::vector<std::string>& a) {
        ++starts;
        return commandProcess(c2, p, a);
      };
      auto fr = firewallRead(c, counted, args);
      // A question it does not handle falls through and starts firewall-cmd itself, counted below.
      if (fr.handled) return fr.result;
    }
    ++starts;
    return commandProcess(c, program, args);
  };
  unchangedChecks(state, server, starts);
  // Reached also when `unchangedChecks` gave up with an error, since that only returns here.
  // Deleting one end of a veth pair removes its peer too.
  for (const char* n : {"lan1", "lan2"})
    (void)platform::runProcess(platform::Context::background(), "/usr/sbin/ip", {"link", "del", n});
  (void)platform::runProcess(platform::Context::background(), "/usr/sbin/nft",
                             {"delete", "table", "inet", "kiv_interface_acl"});
}
// A fixed 20 iterations, as each one starts real programs.
BENCHMARK(BM_UnchangedCheckRealPeers)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UnchangedCheckSimulated(benchmark::State& state) {
  kivtest::TempTree tree;
  testfirewall::FakeHost host;
  host.links = {{"lan1", "", "", "", {"10.0.1.1/24"}}, {"lan2"}};
  Server server;
  server.StateDir = tree.mkdir("state");
  server.RoleConfigPath = tree.write("roles.json", R"({"managementInterface":"","lanInterfaces":["lan1","lan2"]})");
  // No process is started on the simulated host: this counts the commands the server asks for,
  // which `programs_started` then reports.
  std::size_t starts = 0;
  Runner fake = host.runner();
  server.Run = [&](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
    ++starts;
    // Dropped before each command, so that the list of recorded calls does not grow with the
    // iterations and weigh on the timing.
    host.calls.clear();
    return fake(c, program, args);
  };
  unchangedChecks(state, server, starts);
}
BENCHMARK(BM_UnchangedCheckSimulated)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv::hostnetwork
