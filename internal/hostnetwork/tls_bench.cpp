// Every SSL VPN operation, the inventory and the routing firewall read the SSL
// VPN journal afresh, and each read recomputes every profile's rule list to
// check the journaled one: a journal holding one profile at every list limit
// (about 3,600 rules) is the reader's heaviest single profile.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_testing.h"

namespace kiv::hostnetwork {
namespace {

class JournalDir {
 public:
  JournalDir() {
    char tmpl[] = "/tmp/kiv-tls-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~JournalDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

void BM_TLSLoadMaximalProfile(benchmark::State& state) {
  JournalDir dir;
  Server server;
  server.StateDir = dir.path();
  tlsState journal;
  journal.active = testtls::record(testtls::maximal());
  if (auto w = server.tlsSave(journal); !w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = server.tlsLoad();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir.path() + "/tls.json"));
  state.counters["rules"] = static_cast<double>(journal.active->firewall.size());
}
BENCHMARK(BM_TLSLoadMaximalProfile)->Unit(benchmark::kMillisecond);

void BM_TLSRulesMaximalProfile(benchmark::State& state) {
  const TLSPlan plan = testtls::maximal();
  const auto baseline = testtls::baseline(plan);
  std::size_t n = 0;
  for (auto _ : state) {
    auto rules = tlsRules(baseline, plan);
    n = rules.size();
    benchmark::DoNotOptimize(rules);
  }
  state.counters["rules"] = static_cast<double>(n);
}
BENCHMARK(BM_TLSRulesMaximalProfile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::hostnetwork

