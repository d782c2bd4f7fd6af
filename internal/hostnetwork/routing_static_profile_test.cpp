/*
 * Checks static routes through a profile-preserved port against a simulated host. A Scene builds a
 * host, a record and a server that agree with each other, so that the route passes as it stands.
 * Each case then changes one thing in the host or the plan and compares the field and message
 * returned. The host also keeps its calls and changes, which show that the check alters nothing
 * and runs no command for other ports.
 */
#include "hostnetwork/routing_static_profile.h"

#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testrecords::uuid;

Context ctx() { return Context::background().withTimeout(30s); }

// The profile of lan5 and the controller of blue. Scene uses them on both the host and the record,
// and the two sides must agree for the check to pass.
const std::string U5 = uuid(5);
const std::string UC = uuid(100);
constexpr char kField[] = "routing.static_routes[0].next_hop";

// blue keeps lan5's own profile (10.1.0.5/24) and routes 10.9.0.0/16 through it.
struct Scene {
  // The order matters: the digest in the record is taken from the host's policy, so the profile
  // values have to be complete before the record is filled.
  Scene() {
    host.ethernet(U5, "lan5", "10.1.0.5/24");
    host.port("lan5", U5);
    host.vrf("blue", 100);
    auto& m = host.profiles[U5].values;
    m["connection.master"] = UC;
    m["connection.slave-type"] = "vrf";
    m["ipv4.route-table"] = m["ipv6.route-table"] = "100";
    host.links["lan5"].master = "blue";
    host.devices["lan5"]["IP4.ADDRESS"] = "10.1.0.5/24";
    host.addresses["lan5"] =
        R"([{"ifname":"lan5","addr_info":[{"family":"inet","local":"10.1.0.5","prefixlen":24,"scope":"global"},)"
        R"({"family":"inet6","local":"fe80::5","prefixlen":64,"scope":"link"}]}])";
    RoutingPlan p = testplans::basic();
    p.vrfs[0].profileInterfaces = {"lan5"};
    p.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .interface = "lan5", .destination = "10.9.0.0/16",
                                         .nextHop = "10.1.0.254"}};
    record = testrecords::record(p);
    // The digest fixes the policy as it is now. A case that edits the profile later, as the one
    // with a new gateway does, therefore counts as drift.
    record.profiles["lan5"] = {U5, true, true, {"", "", "0", "0"}, membershipDigest(host.policy(U5))};
    record.controllers["blue"] = {UC};
    server.Run = host.runner();
  }
  // Declared before the server, so it is destroyed after the server that holds its runner.
  testhost::FakeHost host;
  routingRecord record;
  Server server;
};

TEST(RoutingStaticProfiles, Cases) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> edit;
    bool applying;
    // An empty field with a message stands for a failure that belongs to no form value, such as
    // profile drift or an unreadable listing.
    std::string field, message;  // empty message: passes
  };
  // The address is captured by value, because the returned function runs after this call has
  // ended.
  auto hop = [](std::string h) { return [h](Scene& s) { s.record.plan.staticRoutes[0].nextHop = h; }; };
  const std::vector<Case> cases = {
      {"usable", [](Scene&) {}, true, "", ""},
      {"other side of a /31",
       [](Scene& s) {
         // Both views of the address are changed together; changing only one would test the
         // mismatch instead. A /31 has just two addresses, .4 and .5, and both can be used.
         s.host.devices["lan5"]["IP4.ADDRESS"] = "10.1.0.4/31";
         s.host.addresses["lan5"] =
             R"([{"ifname":"lan5","addr_info":[{"family":"inet","local":"10.1.0.4","prefixlen":31}]}])";
         s.record.plan.staticRoutes[0].nextHop = "10.1.0.5";
       },
       false, "", ""},
      {"inactive member", [](Scene& s) { s.record.profiles["lan5"].active = false; }, false, kField,
       "Choose an active data interface in VRF blue."},
      {"route of another VRF", [](Scene& s) { s.record.plan.staticRoutes[0].vrf = "red"; }, false, kField,
       "Choose an active data interface in VRF red."},
      {"management port", [](Scene& s) { s.record.plan.management = "lan5"; }, false, kField,
       "Choose an active data interface in VRF blue."},
      {"drifted profile", [](Scene& s) { s.host.profiles[uuid(5)].values["ipv4.gateway"] = "10.1.0.1"; }, false, "",
       "preserved profile address, DNS or routing policy drift requires console reconciliation"},
      {"saved profile not running", [](Scene& s) { s.host.devices["lan5"]["GENERAL.CON-UUID"] = "--"; }, false,
       kField, "Interface lan5 needs its saved IP profile active before adding this route."},
      {"left its VRF while applying", [](Scene& s) { s.host.links["lan5"].master = ""; }, true, kField,
       "Interface lan5 no longer belongs to VRF blue."},
      {"own address", hop("10.1.0.5"), false, kField,
       "Next hop 10.1.0.5 is KIV's own address on lan5; enter the router's address."},
      {"observations differ", [](Scene& s) { s.host.devices["lan5"]["IP4.ADDRESS"] = "10.1.0.5/25"; }, false,
       kField, "IP observations for lan5 changed; refresh interfaces before saving this route."},
      {"network address", hop("10.1.0.0"), false, kField,
       "Next hop 10.1.0.0 must be on a directly connected IPv4 subnet of lan5 in VRF blue."},
      {"broadcast address", hop("10.1.0.255"), false, kField,
       "Next hop 10.1.0.255 must be on a directly connected IPv4 subnet of lan5 in VRF blue."},
      {"outside", hop("10.2.0.1"), false, kField,
       "Next hop 10.2.0.1 must be on a directly connected IPv4 subnet of lan5 in VRF blue."},
      {"no address", [](Scene& s) { s.host.devices["lan5"]["IP4.ADDRESS"] = ""; }, false, kField,
       "Next hop 10.1.0.254 must be on a directly connected IPv4 subnet of lan5 in VRF blue."},
      {"listing unreadable", [](Scene& s) { s.host.addresses["lan5"] = "not json"; }, false, "",
       "cannot inspect static route source addresses"},
  };
  for (const auto& c : cases) {
    // Each case gets a new scene, as its edit changes the host or the record in place.
    Scene s;
    c.edit(s);
    // No earlier records are passed, so the membership guard sees only the candidate.
    auto st = routingStaticProfiles(s.server, ctx(), s.record, c.applying, {});
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().field, c.field) << c.name;
      EXPECT_EQ(st.error().message, c.message) << c.name;
    }
    // Holds for refused and accepted routes alike: the check only reads, even when applying is
    // set.
    EXPECT_TRUE(s.host.changes.empty()) << c.name;
  }
}

TEST(RoutingStaticProfiles, RoutesThroughOtherInterfacesRunNothing) {
  Scene s;
  // eth1 is not among the plan's profile members, so the route is skipped before the first query,
  // although applying would otherwise add the link check.
  s.record.plan.staticRoutes[0].interface = "eth1";
  EXPECT_TRUE(routingStaticProfiles(s.server, ctx(), s.record, true, {}));
  EXPECT_TRUE(s.host.calls.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
