// The routing engine asks for every route of an owned table that its plan
// does not explain whether it is the SSL VPN's, and each question reads the
// SSL VPN journal afresh: 208 pool routes of sixteen profiles asked one after
// the other, as a table audit asks them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

// A primary and fifteen children, each pool 10.20.<n>.2 to 10.20.<n>.254 (13
// blocks) behind its own device in table 1001.
tlsRecord sixteenProfiles() {
  auto widen = [](TLSPlan p, int third) {
    const std::string net = "10.20." + std::to_string(third) + ".";
    p.probeAddress = net + "1";
    p.runtime.Gateway.PoolStart = net + "2";
    p.runtime.Gateway.PoolEnd = net + "254";
    p.runtime.Gateway.DNS = std::vector<std::string>{"192.168.1.53"};
    p.runtime.Gateway.AllowedNetworks = std::vector<std::string>{"10.20.0.0/16", "192.168.1.0/24"};
    return p;
  };
  TLSPlan root = widen(testtls::plan(), 0);
  root.name = "main";
  for (int i = 1; i < 16; ++i) root.profiles.push_back(widen(testtls::child(i, "p" + std::to_string(i), i), i));
  tlsRecord r = testtls::tree(root);
  r.table = 1001;
  for (auto& c : r.profiles) c.table = 1001;
  return r;
}

void BM_TLSOwnedRoutePoolRoutes(benchmark::State& state) {
  kivtest::TempTree tree;
  Server server;
  server.StateDir = tree.mkdir("state");
  tlsState journal;
  journal.active = sixteenProfiles();
  if (auto w = server.tlsSave(journal); !w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  std::vector<routingRouteEntry> routes;
  for (const tlsRecord* r : tlsPoolOwners(*journal.active)) {
    for (const auto& b : tlsPoolPrefixes(r->plan.runtime.Gateway)) {
      routingRouteEntry e;
      e.destination = b.bits == 32 ? tlsPrefixText(b).substr(0, tlsPrefixText(b).size() - 3) : tlsPrefixText(b);
      e.device = r->plan.runtime.TunInterface;
      e.protocol = "201";
      routes.push_back(e);
    }
  }
  const platform::Context ctx = platform::Context::background();
  for (auto _ : state) {
    std::size_t owned = 0;
    for (const auto& e : routes) owned += server.tlsOwnedRoute(ctx, 1001, {}, e);
    if (owned != routes.size()) {
      state.SkipWithError("a pool route was not owned");
      return;
    }
  }
  state.counters["routes"] = static_cast<double>(routes.size());
  state.counters["per_route"] = benchmark::Counter(static_cast<double>(routes.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_TLSOwnedRoutePoolRoutes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::hostnetwork
