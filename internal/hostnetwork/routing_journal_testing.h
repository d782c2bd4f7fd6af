#pragma once
// Routing records and journals shared by the journal, ownership and dispatcher
// tests and the journal benchmark.

#include <string>

#include <fmt/format.h>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_plan_testing.h"
#include "platform/encoding.h"

namespace kiv::hostnetwork::testrecords {

// A UUID whose last group is `n`.
inline std::string uuid(int n) { return fmt::format("0b1c2d3e-4f50-6172-8394-{:012x}", n); }

// A valid record of `plan` at `revision`: route protocol 200 and one baseline
// per data port.
inline routingRecord record(RoutingPlan plan, std::int64_t revision = 1) {
  routingRecord r;
  r.revision = revision;
  r.configDigest = std::string(64, 'c');
  r.renderDigest = std::string(64, 'd');
  r.ownership = {1, "standalone", "local", revision};
  r.plan = std::move(plan);
  int n = 0;
  for (const auto& port : r.plan.physical()) r.baselines[port] = {uuid(++n), true, true};
  r.routeProtocol = 200;
  return r;
}

// A pending transaction activating `request` over `previous`.
inline routingTransaction transaction(routingRecord request, std::optional<routingRecord> previous) {
  routingTransaction t;
  t.id = platform::base64URLEncode(std::string(32, 'x'));
  t.owner = std::string(64, 'a');
  t.status = "pending";
  t.expiresAt = platform::SystemTime(std::chrono::seconds(1'900'000'000));
  t.request = std::move(request);
  t.previous = std::move(previous);
  return t;
}

}  // namespace kiv::hostnetwork::testrecords
