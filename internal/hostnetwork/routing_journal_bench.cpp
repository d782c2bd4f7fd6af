// Every locked request and every one-second pass reads the routing journal
// whole and checks each of its records, so a journal at its size limit must
// read in well under 20 ms of CPU. The owned-table checks list every route of
// the host to keep one table's, which on a router with full BGP tables is a
// long listing.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

// Three records (active, request, previous) of one plan, as large as the
// journal takes: a plan at the limits of every count is too large for three
// copies, so BGP neighbours, access VLAN and VLAN addresses, advertised
// networks, static routes and last whole BGP instances are dropped from the
// end until the journal fits.
routingState maximalJournal() {
  RoutingPlan plan = testplans::maximal(4);
  routingState s;
  auto size = [&] {
    s.active = testrecords::record(plan, 1);
    s.transaction = testrecords::transaction(testrecords::record(plan, 2), testrecords::record(plan, 1));
    s.format = routingStateFormat(s);
    return encodeRoutingState(s).size();
  };
  // One step of trimming; false when nothing is left to drop.
  auto trim = [&] {
    for (auto it = plan.bgp.rbegin(); it != plan.bgp.rend(); ++it) {
      if (it->neighbors.size() > 1) {
        it->neighbors.pop_back();
        return true;
      }
    }
    for (auto it = plan.switchVLANs.rbegin(); it != plan.switchVLANs.rend(); ++it) {
      if (it->addresses.size() > 1) {
        it->addresses.pop_back();
        return true;
      }
    }
    for (auto it = plan.vlans.rbegin(); it != plan.vlans.rend(); ++it) {
      if (it->addresses.size() > 1) {
        it->addresses.pop_back();
        return true;
      }
    }
    for (auto it = plan.bgp.rbegin(); it != plan.bgp.rend(); ++it) {
      if (it->networks.size() > 1) {
        it->networks.pop_back();
        return true;
      }
    }
    if (!plan.staticRoutes.empty()) {
      plan.staticRoutes.pop_back();
      return true;
    }
    if (!plan.bgp.empty()) {
      plan.bgp.pop_back();
      return true;
    }
    return false;
  };
  for (std::size_t n = size(); n > kRoutingJournalWriteLimit; n = size()) {
    // A neighbour is some 400 bytes in each of the three records: drop in
    // proportion to the excess, at least one entry a round.
    std::size_t steps = 1 + (n - kRoutingJournalWriteLimit) / 1200;
    bool trimmed = false;
    while (steps-- > 0 && trim()) trimmed = true;
    if (!trimmed) break;
  }
  return s;
}

class JournalDir {
 public:
  JournalDir() {
    char tmpl[] = "/tmp/kiv-routing-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~JournalDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

void BM_RoutingReadFullJournal(benchmark::State& state) {
  JournalDir dir;
  Server server;
  server.StateDir = dir.path();
  routingState journal = maximalJournal();
  if (auto r = server.routingSave(journal); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  const auto size = std::filesystem::file_size(dir.path() + "/routing.json");
  for (auto _ : state) {
    auto r = server.routingRead(true);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["staticRoutes"] = static_cast<double>(journal.active->plan.staticRoutes.size());
  state.counters["neighbors"] = [&] {
    std::size_t n = 0;
    for (const auto& b : journal.active->plan.bgp) n += b.neighbors.size();
    return static_cast<double>(n);
  }();
}
BENCHMARK(BM_RoutingReadFullJournal)->Unit(benchmark::kMillisecond);

// 100,000 routes over ten tables as `ip -N -4 -j route show table all` prints
// them; one table (10,000 routes) is kept.
std::string routeListing() {
  std::string out = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) out += ",";
    const int table = 1000 + i % 10;
    if (i % 3 == 0) {
      out += fmt::format(
          R"({{"dst":"{}.{}.{}.0/24","gateway":"10.0.{}.1","dev":"eth{}","table":"{}","protocol":"186","metric":20,"flags":[]}})",
          20 + i / 65536, (i / 256) % 256, i % 256, i % 200, i % 8, table);
    } else {
      out += fmt::format(
          R"({{"dst":"{}.{}.{}.0/24","table":"{}","protocol":"12","metric":32,"flags":[],"nexthops":[{{"gateway":"10.0.{}.1","dev":"eth{}","weight":1,"flags":[]}},{{"gateway":"10.0.{}.2","dev":"eth{}","weight":1,"flags":[]}}]}})",
          20 + i / 65536, (i / 256) % 256, i % 256, table, i % 200, i % 8, i % 200, (i + 1) % 8);
    }
  }
  return out + "]";
}

void BM_RoutingTableRoutesOfLongListing(benchmark::State& state) {
  const std::string listing = routeListing();
  Server server;
  server.Run = [&](const platform::Context&, const std::string&, const std::vector<std::string>&) {
    return platform::CommandResult{listing, std::nullopt};
  };
  const auto ctx = platform::Context::background();
  std::size_t kept = 0;
  for (auto _ : state) {
    auto r = server.routingTableRoutes(ctx, 1003);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    kept = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["listingMB"] = static_cast<double>(listing.size()) / 1e6;
}
BENCHMARK(BM_RoutingTableRoutesOfLongListing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::hostnetwork
