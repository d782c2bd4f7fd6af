// Fuzz target of VRF membership preparation against the simulated
// NetworkManager and kernel of the membership tests: the bytes pick the ports'
// active profiles, the profiles' bindings, route tables and saved state, and
// which ports the plan preserves in which VRF, in which order. Whatever
// preparation returns must pass the routing journal's record checks, so the
// record it goes into can be written and read back at the next start. When
// the bytes ask for it, the prepared members are applied and a second plan is
// prepared over them as the committed record.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kPorts = 4;

std::string port(int i) { return "lan" + std::to_string(i + 1); }
std::string profile(int i) { return h::testrecords::uuid(i + 1); }

const kiv::platform::Context& ctx() {
  static const kiv::platform::Context c = kiv::platform::Context::background();
  return c;
}

// The host: one veth port and one saved Ethernet profile each, then the
// fuzzer's changes.
void host(h::testhost::FakeHost& fake, FuzzedDataProvider& in) {
  for (int i = 0; i < kPorts; ++i) {
    fake.ethernet(profile(i), port(i), "10.0." + std::to_string(i) + ".5/24");
    fake.port(port(i), "", in.ConsumeBool());
  }
  for (int i = 0; i < kPorts; ++i) {
    auto& values = fake.profiles[profile(i)].values;
    // The binding: its own port, none (a profile that may connect anywhere) or any port.
    const int binding = in.ConsumeIntegralInRange(0, kPorts + 1);
    if (binding == 1) values["connection.interface-name"] = "";
    if (binding > 1) values["connection.interface-name"] = port(binding - 2);
    for (const char* key : {"ipv4.route-table", "ipv6.route-table"})
      values[key] = in.PickValueInArray({"0", "0", "100", "200"});
    if (in.ConsumeProbability<float>() > 0.9f) values["connection.slave-type"] = "bond";
    if (in.ConsumeProbability<float>() > 0.9f) fake.profiles[profile(i)].flags = 1;
  }
  for (int i = 0; i < kPorts; ++i) {
    // The active profile: its own, none or any, so one profile may run on several ports.
    const int active = in.ConsumeIntegralInRange(0, kPorts + 1);
    fake.devices[port(i)]["GENERAL.CON-UUID"] =
        active == 0 ? profile(i) : active == 1 ? "--" : profile(active - 2);
    if (in.ConsumeProbability<float>() > 0.9f) fake.devices[port(i)]["GENERAL.NM-MANAGED"] = "no";
    if (in.ConsumeProbability<float>() > 0.9f)
      fake.addresses[port(i)] =
          R"([{"ifname":")" + port(i) + R"(","addr_info":[{"scope":"global","local":"10.9.0.1"}]})";
  }
}

// The basic plan with some ports preserved in blue or red, in fuzzed order.
h::RoutingRequest plan(FuzzedDataProvider& in) {
  h::RoutingPlan p = h::testplans::basic();
  std::vector<int> order = {0, 1, 2, 3};
  for (std::size_t i = order.size(); i > 1; --i)
    std::swap(order[i - 1], order[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  for (int i : order) {
    const int vrf = in.ConsumeIntegralInRange(0, 2);
    if (vrf < 2) p.vrfs[vrf].profileInterfaces.push_back(port(i));
  }
  return h::testrecords::record(p);
}

// The record preparation's maps go into; it must pass the journal's checks.
h::routingRecord prepared(const h::RoutingRequest& request, h::membershipMaps maps) {
  h::routingRecord r = h::testrecords::record(request.plan);
  r.profiles = std::move(maps.profiles);
  r.controllers = std::move(maps.controllers);
  check(h::validateMembership(r).has_value());
  check(h::validateRoutingRecord(r, false).has_value());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The plans first, so that short inputs vary them too.
  const h::RoutingRequest first = plan(in);
  const bool again = !in.ConsumeBool();
  const h::RoutingRequest second = plan(in);
  h::testhost::FakeHost fake;
  host(fake, in);
  h::Server server;
  server.Run = fake.runner();
  if (!first.Validate()) return 0;
  auto links = server.routingLinks(ctx());
  check(links.has_value());
  auto maps = h::routingMembershipPrepare(server, ctx(), nullptr, *links, first);
  if (!maps) return 0;
  const h::routingRecord prior = prepared(first, std::move(*maps));
  if (!again) return 0;

  // Host apply leaves the VRF links; membership apply puts the members in.
  fake.vrf("blue", 100);
  fake.vrf("red", 200);
  if (!h::routingMembershipApply(server, ctx(), prior, {})) return 0;
  if (!second.Validate()) return 0;
  links = server.routingLinks(ctx());
  check(links.has_value());
  maps = h::routingMembershipPrepare(server, ctx(), &prior, *links, second);
  if (maps) (void)prepared(second, std::move(*maps));
  return 0;
}
