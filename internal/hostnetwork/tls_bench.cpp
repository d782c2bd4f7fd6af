// Every SSL VPN operation, the inventory and the routing firewall read the SSL
// VPN journal afresh, and each read recomputes every profile's rule list to
// check the journaled one: a journal holding one profile at every list limit
// (about 3,600 rules) is the reader's heaviest single profile. An activation
// runs inside its request until the 202, so its time on a simulated host is
// what the administrator waits for beyond the host's own commands; and every
// reconciliation pass reads and settles the SSL VPN journal once, so one pass
// over the largest confirmed journal that can be written is its steady cost.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "hostnetwork/routing_host_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_host_testing.h"
#include "hostnetwork/tls_testing.h"
#include "platform/json.h"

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

void BM_TLSActivateTo202(benchmark::State& state) {
  TLSRequest request;
  request.revision = 7;
  request.configDigest = testtls::kDigest;
  request.plan = testtls::specimen();
  if (state.range(0) > 1) request.plan.name = "primary";
  for (int i = 1; i < state.range(0); ++i) {
    TLSPlan c = testtls::child(i, "profile" + std::to_string(i), i);
    c.runtime.TunInterface = "kivtls" + std::to_string(i);
    request.plan.profiles.push_back(std::move(c));
  }
  const std::string body = platform::json::encode(toValue(request));
  routingState routing;
  routing.active = testrecords::hostRecord();
  routing.active->plan.vrfs[0].table = 1001;
  for (auto _ : state) {
    state.PauseTiming();
    JournalDir dir;
    Server server;
    server.StateDir = dir.path();
    testtls::LifecycleHost host;
    server.Run = host.runner();
    if (auto w = server.routingSave(routing); !w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    auto res = testhttp::serve(server, testhttp::FakeRequest("POST", "/network/tls/activate", std::string(64, 'a'), body));
    state.PauseTiming();
    if (res.status != 202) {
      state.SkipWithError(res.body.c_str());
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TLSActivateTo202)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The largest confirmed journal: the active tree and the confirmed
// transaction's copy of it. Two copies of even one maximal profile exceed the
// write limit, so it is one profile with its allowed and denied lists cut
// down alike until the whole fits.
tlsState confirmedJournal(std::size_t lists) {
  auto plan = [lists](std::int64_t id) {
    TLSPlan p = testtls::maximal();
    auto& g = p.runtime.Gateway;
    g.AllowedNetworks->resize(std::min(g.AllowedNetworks->size(), lists + 1));
    g.DeniedNetworks->resize(std::min(g.DeniedNetworks->size(), lists + 2));
    p.profileID = id;
    p.name = "profile" + std::to_string(id);
    p.runtime.TunInterface = "kivtls" + std::to_string(id);
    return p;
  };
  tlsRecord root = testtls::record(plan(0));
  tlsState journal;
  journal.active = root;
  journal.transaction = tlsTransaction{.id = std::string(43, 'A'), .owner = std::string(64, 'a'),
                                       .status = "confirmed", .applied = true,
                                       .expiresAt = platform::SystemTime(std::chrono::seconds(1)), .request = root};
  return journal;
}

void BM_TLSReconcileMaximalConfirmedJournal(benchmark::State& state) {
  JournalDir dir;
  Server server;
  server.StateDir = dir.path();
  // The longest lists that fit, found by halving.
  std::size_t fits = 0, over = 32;
  while (over - fits > 1) {
    const std::size_t mid = (fits + over) / 2;
    (encodeTLSState(confirmedJournal(mid)).size() <= kTLSJournalWriteLimit ? fits : over) = mid;
  }
  const std::size_t lists = fits;
  const tlsState journal = confirmedJournal(lists);
  if (auto w = server.tlsSave(journal); !w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto r = server.tlsLoad();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    if (auto settled = server.tlsRefresh(ctx, *r, false); !settled) {
      state.SkipWithError(settled.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir.path() + "/tls.json"));
  state.counters["profiles"] = static_cast<double>(1 + journal.active->profiles.size());
  state.counters["lists"] = static_cast<double>(lists);
}
BENCHMARK(BM_TLSReconcileMaximalConfirmedJournal)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace kiv::hostnetwork

