// What the SSL VPN firewall costs against real firewalld with the packaged
// zone and policy: the preflight of an activation of sixteen profiles (the
// activation's answer store asks each cached question once) and the apply and
// removal of one profile at every list limit (about 3,600 rules). Counts the
// programs started: busctl for every question answered over D-Bus and every
// scope replacement, firewall-cmd for the rest. Runs in the test sandbox.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "hostnetwork/command.h"
#include "hostnetwork/firewall_read.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/firewalld.h"
#include "kivtest/nft_comments.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

struct Host {
  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
  kivtest::NftTableComments comments;
  kivtest::TempTree tree;
  Server server;
  std::size_t busctl = 0, firewallCmd = 0, other = 0;

  platform::Status start() {
    namespace fs = std::filesystem;
    const fs::path dist = fs::path(KIV_SOURCE_DIR) / "cmd/kiv-network/firewalld";
    fs::create_directories("/etc/firewalld/zones");
    fs::create_directories("/etc/firewalld/policies");
    fs::copy_file(dist / "zones/kiv-tls.xml", "/etc/firewalld/zones/kiv-tls.xml", fs::copy_options::overwrite_existing);
    fs::copy_file(dist / "policies/kiv-tls-forward.xml", "/etc/firewalld/policies/kiv-tls-forward.xml",
                  fs::copy_options::overwrite_existing);
    KIV_TRY(bus.start());
    KIV_TRY(firewalld.start(bus));
    KIV_TRY(comments.start());
    firewalld.must({"--zone=external", "--add-interface=wan0"});
    firewalld.must({"--zone=trusted", "--add-interface=blue"});
    firewalld.must({"--zone=internal", "--add-interface=mgmt0"});
    // A management device for its zone lookup; an earlier case may have left it.
    platform::runProcess(platform::Context::background(), "/usr/sbin/ip", {"link", "del", "mgmt0"});
    auto link = platform::runProcess(platform::Context::background(), "/usr/sbin/ip",
                                     {"tuntap", "add", "dev", "mgmt0", "mode", "tun"});
    if (link.error) return platform::fail(link.output);
    server.StateDir = tree.mkdir("state");
    server.Run = [this](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
      if (program == kFirewallCmd) {
        Runner counted = [this](const platform::Context& c2, const std::string& p, const std::vector<std::string>& a) {
          ++busctl;
          return commandProcess(c2, p, a);
        };
        auto fr = firewallRead(c, counted, args);
        if (fr.handled) return fr.result;
      }
      ++(program == kFirewallCmd ? firewallCmd : program == kBusctl ? busctl : other);
      // busctl waits 25 s for a reply; on this shared, loaded machine firewalld
      // needs longer for a scope of 900 rules, so only the benchmark waits more.
      std::vector<std::string> argv = args;
      if (program == kBusctl) argv.insert(argv.begin() + 1, "--timeout=600");
      auto r = commandProcess(c, program, argv);
      // A refused change is reported only by its sentence: show what the tool said.
      if (!r.ok()) std::fprintf(stderr, "%s failed: %.400s\n", program.c_str(), r.output.c_str());
      return r;
    };
    return {};
  }

  void count(benchmark::State& state) {
    const double n = static_cast<double>(state.iterations());
    state.counters["busctl_calls"] = static_cast<double>(busctl) / n;
    state.counters["firewall_cmd_starts"] = static_cast<double>(firewallCmd) / n;
    state.counters["other_starts"] = static_cast<double>(other) / n;
  }
};

platform::Context deadline() { return platform::Context::background().withTimeout(std::chrono::minutes(10)); }

void BM_TLSPreflight16Profiles(benchmark::State& state) {
  Host host;
  if (auto s = host.start(); !s) return state.SkipWithError(s.error().message().c_str());
  std::vector<tlsRecord> records;
  records.push_back(testtls::record(testtls::plan(0)));
  for (int i = 1; i < 16; ++i) records.push_back(testtls::record(testtls::child(i, "p" + std::to_string(i), i)));
  for (auto _ : state) {
    const auto activation = tlsFirewallSnapshotContext(deadline());
    for (auto& r : records) {
      r.vrfFirewall = true;
      if (auto s = tlsFirewallPreflight(host.server, activation, r); !s)
        return state.SkipWithError(s.error().message().c_str());
    }
  }
  host.count(state);
}
BENCHMARK(BM_TLSPreflight16Profiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TLSApplyAndRemoveMaximalProfile(benchmark::State& state) {
  Host host;
  if (auto s = host.start(); !s) return state.SkipWithError(s.error().message().c_str());
  tlsRecord r = testtls::record(testtls::maximal());
  r.vrfFirewall = true;
  if (auto s = tlsFirewallPreflight(host.server, deadline(), r); !s)
    return state.SkipWithError(s.error().message().c_str());
  host.busctl = host.firewallCmd = host.other = 0;
  for (auto _ : state) {
    if (auto s = tlsFirewallApply(host.server, deadline(), r, false); !s)
      return state.SkipWithError(s.error().message().c_str());
    if (auto s = tlsFirewallApply(host.server, deadline(), r, true); !s)
      return state.SkipWithError(s.error().message().c_str());
  }
  state.counters["rules"] = static_cast<double>(r.firewall.size());
  host.count(state);
}
BENCHMARK(BM_TLSApplyAndRemoveMaximalProfile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kiv::hostnetwork
