// The membership reads, preparation, guard, controller profiles, apply,
// release, verification and member routes against a simulated
// NetworkManager and kernel behind the runner seam.
#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testhost::FakeHost;
using testrecords::uuid;

// Each call makes a new context, so the 30 seconds count from that call and are not shared by the
// whole test.
Context ctx() { return Context::background().withTimeout(30s); }

const std::string U5 = uuid(5);    // lan5's profile
const std::string U6 = uuid(6);    // lan6's profile
// The case tables below write uuid(5) and uuid(100) where they mean U5 and UC. A number changed
// here has to be changed there too.
const std::string UC = uuid(100);  // blue's controller

// blue (table 100) keeps lan5's own profile; red (200) has none.
RoutingRequest request() {
  // Tests address the VRFs of the basic plan by position: vrfs[0] is blue with table 100 and
  // vrfs[1] is red with table 200.
  RoutingPlan p = testplans::basic();
  p.vrfs[0].profileInterfaces = {"lan5"};
  return testrecords::record(p);
}

// A simulated host on which lan5 runs its own profile while lan6 has a saved profile that is not
// active. The server reaches it through the runner alone. `host.calls` holds reads too, whereas
// `host.changes` holds commands that alter something, so tests can compare exact command lines or
// show that nothing was changed.
class MembershipHostTest : public ::testing::Test {
 protected:
  // Replaces the whole host, since the table tests call SetUp() again at the start of a case to
  // drop the edits of the case before. The runner is then taken from the new host.
  void SetUp() override {
    host = FakeHost{};
    server.Run = host.runner();
    host.ethernet(U5, "lan5", "10.1.0.5/24");
    // The second argument is the active profile: lan5 runs U5, and the empty string leaves lan6
    // inactive.
    host.port("lan5", U5);
    host.ethernet(U6, "lan6", "10.6.0.5/24");
    host.port("lan6", "");
  }

  // The record a successful preparation of request() journals, with blue's
  // controller UUID fixed.
  routingRecord committed() {
    routingRecord r = testrecords::record(request().plan);
    // The digest is computed from the host's policy values at the time of the call. An edit made
    // before the call becomes part of the journaled state; one made after it is drift.
    r.profiles["lan5"] = {U5, true, true, {"", "", "0", "0"}, membershipDigest(host.policy(U5))};
    r.controllers["blue"] = {UC};
    return r;
  }

  // The host as apply of committed() leaves it.
  void applied() {
    // Writes the end state straight into the simulation instead of running apply, so
    // `host.changes` stays empty and the tests of other steps do not depend on apply.
    host.vrf("blue", 100);
    host.vrf("red", 200);
    auto& c = host.profiles[UC];
    const routingRecord r = committed();
    // The controller profile needs the complete set of values, because the guard compares them all
    // and would report a partial profile as drift.
    for (std::size_t i = 0; i < controllerKeys().size(); ++i)
      c.values[controllerKeys()[i]] = controllerValues(r, "blue")[i];
    host.devices["blue"]["GENERAL.CON-UUID"] = UC;
    auto& m = host.profiles[U5].values;
    m["connection.master"] = UC;
    m["connection.slave-type"] = "vrf";
    m["ipv4.route-table"] = "100";
    m["ipv6.route-table"] = "100";
    host.links["lan5"].master = "blue";
  }

  FakeHost host;
  Server server;
};

// ---- Reads ----

TEST_F(MembershipHostTest, ReadGivesOneValuePerKey) {
  // An empty value in the middle must come back as an empty string. If it were dropped, the
  // address would take the place of the DNS value.
  host.profiles[U5].values["ipv4.dns"] = "";
  auto v = membershipRead(server, ctx(), U5, {"connection.type", "ipv4.dns", "ipv4.addresses"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::string>{"802-3-ethernet", "", "10.1.0.5/24"}));
  EXPECT_EQ(host.calls.back(),
            "nmcli --escape no -g connection.type,ipv4.dns,ipv4.addresses connection show uuid " + U5);

  // A value with a line break shifts every later line: the shape changed.
  host.profiles[U5].values["ipv4.dns"] = "192.0.2.1\n192.0.2.2";
  // Three keys are now answered with four lines, so a line can no longer be assigned to its key
  // and the whole read is refused.
  auto shifted = membershipRead(server, ctx(), U5, {"connection.type", "ipv4.dns", "ipv4.addresses"});
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().message(), "preserved NetworkManager profile shape changed");

  auto missing = membershipRead(server, ctx(), uuid(99), {"connection.type"});
  ASSERT_FALSE(missing);
  // Searched for within the message, because this text comes from the simulated nmcli and may
  // stand among other words.
  EXPECT_NE(missing.error().message().find("no such connection profile"), std::string::npos);
}

// Uses a runner of its own instead of FakeHost, so that the D-Bus answers can be given character
// by character. Reading the flags takes two calls: the first turns the UUID into a settings path,
// the second reads the Flags property at that path.
TEST(MembershipFlagsTest, Answers) {
  struct Case {
    std::string call;  // answer of GetConnectionByUuid; "!" fails
    std::string property;
    // Without a value here the read has to fail with `error`.
    std::optional<std::uint32_t> flags;
    std::string error;
  };
  const std::string path = R"(o "/org/freedesktop/NetworkManager/Settings/7")";
  // The flags are an unsigned 32-bit number: 4294967295 is the largest that fits and 4294967296 is
  // one too many. A signed type, a missing number, a second number and a minus sign are refused as
  // well, and so is a path that belongs to a device and not to a saved connection.
  const std::vector<Case> cases = {
      {path, "u 0\n", 0u, ""},
      {path, "u 15", 15u, ""},
      {path, "u 4294967295", 4294967295u, ""},
      {path, "u 4294967296", std::nullopt, "invalid NetworkManager connection flags"},
      {path, "i 0", std::nullopt, "invalid NetworkManager connection flags"},
      {path, "u", std::nullopt, "invalid NetworkManager connection flags"},
      {path, "u 1 2", std::nullopt, "invalid NetworkManager connection flags"},
      {path, "u -1", std::nullopt, "invalid NetworkManager connection flags"},
      {R"(o "/org/freedesktop/NetworkManager/Devices/7")", "u 0", std::nullopt, "invalid NetworkManager path"},
      {"!", "u 0", std::nullopt, "no such profile"},
  };
  for (const auto& c : cases) {
    Server server;
    std::vector<std::vector<std::string>> seen;
    server.Run = [&](const Context&, const std::string& program, const std::vector<std::string>& args) {
      EXPECT_EQ(program, kBusctl);
      seen.push_back(args);
      // args[0] is --system, so the verb is at index 1: `call` is the path lookup, and what
      // remains is the property read.
      if (args[1] == "call")
        return c.call == "!" ? platform::CommandResult{"", platform::Error("no such profile")}
                             : platform::CommandResult{c.call, std::nullopt};
      return platform::CommandResult{c.property, std::nullopt};
    };
    auto got = membershipFlags(server, ctx(), U5);
    // Runs the same two commands again. They land behind the first pair, so seen[1] below is still
    // the property read made by membershipFlags.
    auto saved = membershipSaved(server, ctx(), U5);
    if (c.flags) {
      ASSERT_TRUE(got) << c.property << ": " << got.error().message();
      EXPECT_EQ(*got, *c.flags);
      // Saved means flags of exactly 0. The values 15 and 4294967295 are read without an error,
      // yet membershipSaved refuses them.
      EXPECT_EQ(bool(saved), *c.flags == 0) << c.property;
      EXPECT_EQ(seen[1], (std::vector<std::string>{"--system", "get-property", "org.freedesktop.NetworkManager",
                                                   "/org/freedesktop/NetworkManager/Settings/7",
                                                   "org.freedesktop.NetworkManager.Settings.Connection",
                                                   "Flags"}));
    } else {
      ASSERT_FALSE(got) << c.property;
      EXPECT_EQ(got.error().message(), c.error) << c.property;
      ASSERT_FALSE(saved);
    }
    // The same message covers both causes: flags other than 0, and flags that could not be read at
    // all.
    if (!saved) {
      EXPECT_EQ(saved.error().message(), "preserved membership requires a saved unmodified NetworkManager profile");
    }
  }
}

TEST_F(MembershipHostTest, PolicyAddsTheTypeKeys) {
  auto plain = membershipPolicy(server, ctx(), U5);
  ASSERT_TRUE(plain) << plain.error().message();
  // Ethernet adds no keys of its own to the 32. Bond adds one and makes 33, vlan adds two and
  // makes 34. The added values stand at the end, which is why bond.options is found at the back.
  EXPECT_EQ(plain->size(), 32u);
  host.profiles[U5].values["connection.type"] = "bond";
  host.profiles[U5].values["bond.options"] = "mode=active-backup";
  auto bond = membershipPolicy(server, ctx(), U5);
  ASSERT_TRUE(bond);
  ASSERT_EQ(bond->size(), 33u);
  EXPECT_EQ(bond->back(), "mode=active-backup");
  host.profiles[U5].values["connection.type"] = "vlan";
  auto vlan = membershipPolicy(server, ctx(), U5);
  ASSERT_TRUE(vlan);
  EXPECT_EQ(vlan->size(), 34u);
  // Policy drift is recognised by comparing digests, so two different value lists must not share
  // one.
  EXPECT_NE(membershipDigest(*plain), membershipDigest(*vlan));
}

TEST_F(MembershipHostTest, InventoryAndConnectionForInterface) {
  auto inv = membershipInventory(server, ctx());
  ASSERT_TRUE(inv) << inv.error().message();
  // The array holds connection.id first and connection.interface-name second; the simulation gives
  // this profile the same text for both.
  EXPECT_EQ(inv->at(U6), (std::array<std::string, 2>{"lan6", "lan6"}));

  // Active: the running profile, even with another profile bound to the name.
  host.ethernet(uuid(7), "lan5", "10.7.0.5/24");
  // The inventory is a snapshot that the caller hands in, so it has to be read again to include
  // the profile just added.
  inv = membershipInventory(server, ctx());
  ASSERT_TRUE(inv);
  auto active = membershipConnectionForInterface(server, ctx(), "lan5", *inv);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, U5);
  // Inactive: the one profile bound to the name, else a refusal.
  auto bound = membershipConnectionForInterface(server, ctx(), "lan6", *inv);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, U6);
  // With nothing active on lan5, both U5 and uuid(7) are bound to its name. Picking either would
  // be a guess, so the lookup refuses.
  host.devices["lan5"]["GENERAL.CON-UUID"] = "--";
  auto competing = membershipConnectionForInterface(server, ctx(), "lan5", *inv);
  ASSERT_FALSE(competing);
  EXPECT_EQ(competing.error().message(), "interface has competing saved profiles");
  // No profile is bound to lan9 and none is active there, so there is nothing to take over.
  host.devices["lan9"]["GENERAL.CON-UUID"] = "";
  auto none = membershipConnectionForInterface(server, ctx(), "lan9", *inv);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "interface requires an exact saved NetworkManager profile");

  // A key that is not a UUID makes the whole inventory fail. Skipping the entry could hide a
  // profile that competes for an interface.
  host.profiles["not-a-uuid"] = {};
  auto bad = membershipInventory(server, ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid saved NetworkManager profile inventory");
}

TEST_F(MembershipHostTest, ExternalController) {
  const std::string G = uuid(50);
  host.vrf("blue", 100);
  // Writes the profile as NetworkManager generates it for the link blue on table 100, with flags
  // 11. Flags 15 pass as well, while 0 and 1 do not, so being unsaved is not enough to count as
  // generated.
  auto generated = [&] {
    host.profiles[G] = {{{"connection.type", "vrf"}, {"connection.interface-name", "blue"}, {"vrf.table", "100"}},
                        11};
  };
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool external;
  };
  const std::vector<Case> cases = {
      {"generated for the owned link", [] {}, true},
      {"volatile too", [&] { host.profiles[G].flags = 15; }, true},
      {"saved", [&] { host.profiles[G].flags = 0; }, false},
      {"unsaved only", [&] { host.profiles[G].flags = 1; }, false},
      {"other type", [&] { host.profiles[G].values["connection.type"] = "bridge"; }, false},
      {"other table", [&] { host.profiles[G].values["vrf.table"] = "200"; }, false},
      {"link not owned", [&] { host.links["blue"].group = "0"; }, false},
      {"no link", [&] { host.links.erase("blue"); }, false},
  };
  for (const auto& c : cases) {
    // Link and profile are put back before the next edit, because the host is not reset between
    // the cases and some of them change or erase the link.
    host.vrf("blue", 100);
    generated();
    c.edit();
    auto got = membershipExternalController(server, ctx(), G, "blue", 100);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.external) << c.name;
  }
}

TEST_F(MembershipHostTest, Topology) {
  // Two links beyond those of the fixture: a bond, and a VLAN with id 7 on top of lan5, to compare
  // with what the profiles say about kind, parent and id.
  host.links["bond0"] = {.name = "bond0", .kind = "bond"};
  host.links["lan5.7"] = {.name = "lan5.7", .kind = "vlan", .parent = "lan5", .vlanID = 7};
  struct Case {
    std::string name;
    std::string interface;
    std::map<std::string, std::string> values;
    std::string error;
  };
  // The values go on top of an Ethernet profile bound to the case's interface, and an empty error
  // means the check passes. vlan.parent may hold an interface name or a profile UUID: lan5 runs
  // U5, so both forms name the same parent. A wireless profile passes even on a bond.
  const std::vector<Case> cases = {
      {"ethernet on veth", "lan5", {}, ""},
      {"ethernet on a bond", "bond0", {}, "preserved Ethernet topology differs from its saved profile"},
      {"bond", "bond0", {{"connection.type", "bond"}}, ""},
      {"team on a bond", "bond0", {{"connection.type", "team"}}, "preserved controller topology differs from its saved profile"},
      {"vlan", "lan5.7", {{"connection.type", "vlan"}, {"vlan.parent", "lan5"}, {"vlan.id", "7"}}, ""},
      {"vlan parent by profile", "lan5.7", {{"connection.type", "vlan"}, {"vlan.parent", U5}, {"vlan.id", "7"}}, ""},
      {"vlan other id", "lan5.7", {{"connection.type", "vlan"}, {"vlan.parent", "lan5"}, {"vlan.id", "8"}},
       "preserved VLAN topology differs from its saved profile"},
      {"vlan other parent", "lan5.7", {{"connection.type", "vlan"}, {"vlan.parent", "lan6"}, {"vlan.id", "7"}},
       "preserved VLAN topology differs from its saved profile"},
      {"wifi passes", "bond0", {{"connection.type", "802-11-wireless"}}, ""},
      {"gone", "lan8", {}, "preserved-profile interface disappeared"},
  };
  for (const auto& c : cases) {
    host.ethernet(uuid(70), c.interface, "");
    for (const auto& [k, v] : c.values) host.profiles[uuid(70)].values[k] = v;
    auto links = server.routingLinks(ctx());
    ASSERT_TRUE(links);
    auto st = membershipTopology(server, ctx(), c.interface, uuid(70), *links);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// ---- Preparation ----

TEST_F(MembershipHostTest, PrepareTakesOverAnActiveProfile) {
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto maps = routingMembershipPrepare(server, ctx(), nullptr, *links, request());
  ASSERT_TRUE(maps) << maps.error().message();
  ASSERT_EQ(maps->profiles.size(), 1u);
  const routingProfileMember& m = maps->profiles.at("lan5");
  EXPECT_EQ(m.uuid, U5);
  EXPECT_TRUE(m.active);
  EXPECT_TRUE(m.up);
  // These are the values release writes back later, so they must be the ones the profile had
  // before membership.
  EXPECT_EQ(m.original, (routingProfileFields{"", "", "0", "0"}));
  EXPECT_EQ(m.policyDigest, membershipDigest(host.policy(U5)));
  ASSERT_EQ(maps->controllers.size(), 1u);
  // A new controller gets a random UUID, so its form can be checked but not its value.
  EXPECT_TRUE(uuidPattern().matches(maps->controllers.at("blue").uuid));
  EXPECT_TRUE(host.changes.empty());
}

TEST_F(MembershipHostTest, PrepareWithoutMembersRunsNothing) {
  RoutingRequest plain = request();
  plain.plan.vrfs[0].profileInterfaces = {};
  // An empty link map will do, since nothing is looked up without members and without a prior
  // record. `host.calls` would show reads as well, so not even an inventory is taken.
  auto maps = routingMembershipPrepare(server, ctx(), nullptr, {}, plain);
  ASSERT_TRUE(maps);
  EXPECT_TRUE(maps->profiles.empty());
  EXPECT_TRUE(maps->controllers.empty());
  EXPECT_TRUE(host.calls.empty());
}

// Each case begins with the host and request that PrepareTakesOverAnActiveProfile shows to be
// accepted, and then spoils them, so that the message tells which check refused.
TEST_F(MembershipHostTest, PrepareRefusals) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&, RoutingRequest&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"saved profile named like the VRF",
       [](FakeHost& h, RoutingRequest&) { h.ethernet(uuid(60), "red", ""); },
       "VRF conflicts with an unrelated saved NetworkManager profile"},
      {"profile with the controller's name",
       [](FakeHost& h, RoutingRequest&) {
         // Bound to the unrelated interface x, so the collision lies in connection.id alone.
         h.ethernet(uuid(60), "x", "");
         h.profiles[uuid(60)].values["connection.id"] = "kiv-routing-vrf-blue";
       },
       "VRF conflicts with an unrelated saved NetworkManager profile"},
      {"no such interface", [](FakeHost& h, RoutingRequest&) { h.links.erase("lan5"); },
       "profile membership requires an existing supported NetworkManager interface"},
      {"wireguard", [](FakeHost& h, RoutingRequest&) { h.links["lan5"].kind = "wireguard"; },
       "profile membership requires an existing supported NetworkManager interface"},
      {"enslaved", [](FakeHost& h, RoutingRequest&) { h.links["lan5"].master = "br0"; },
       "release the existing interface controller before changing VRF membership"},
      {"unmanaged", [](FakeHost& h, RoutingRequest&) { h.devices["lan5"]["GENERAL.NM-MANAGED"] = "no"; },
       "preserved membership requires a NetworkManager-managed interface"},
      {"tun profile", [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].values["connection.type"] = "tun"; },
       "unsupported saved interface profile type or binding"},
      {"bound elsewhere",
       [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].values["connection.interface-name"] = "lan6"; },
       "unsupported saved interface profile type or binding"},
      {"topology", [](FakeHost& h, RoutingRequest&) { h.links["lan5"].kind = "bond"; },
       "preserved Ethernet topology differs from its saved profile"},
      {"competing", [](FakeHost& h, RoutingRequest&) { h.ethernet(uuid(61), "lan5", ""); },
       "interface has competing saved NetworkManager profiles"},
      {"own controller",
       [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].values["connection.slave-type"] = "bond"; },
       "release the existing saved profile controller before changing VRF membership"},
      {"other table", [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].values["ipv6.route-table"] = "200"; },
       "saved profile has a conflicting explicit route table"},
      {"routing rules",
       [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].values["ipv6.routing-rules"] = "priority 5 table 9"; },
       "profile policy routing rules require console reconciliation"},
      {"route with table",
       [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].values["ipv4.routes"] = "10.9.0.0/24 10.1.0.1 TABLE=9"; },
       "profile routes with explicit tables require console reconciliation"},
      {"unsaved changes", [](FakeHost& h, RoutingRequest&) { h.profiles[uuid(5)].flags = 1; },
       "preserved membership requires a saved unmodified NetworkManager profile"},
      {"inactive with an address",
       [](FakeHost& h, RoutingRequest& r) {
         // Moves the membership to lan6, the port without an active profile, because this check
         // concerns inactive ports. The global address is what gets refused; a link-scope address
         // by itself is accepted, as a later test shows.
         r.plan.vrfs[0].profileInterfaces = {"lan6"};
         h.addresses["lan6"] = R"([{"ifname":"lan6","addr_info":[{"scope":"link"},{"scope":"global"}]}])";
       },
       "inactive profile interface has unowned live addresses"},
      // A profile without an interface name that may connect several devices,
      // active on both ports: one profile cannot be journaled for two members.
      {"one multi-connect profile on two ports",
       [](FakeHost& h, RoutingRequest& r) {
         r.plan.vrfs[0].profileInterfaces = {"lan5", "lan6"};
         h.profiles[uuid(5)].values["connection.interface-name"] = "";
         h.profiles[uuid(5)].values["connection.multi-connect"] = "multiple";
         // lan6's own saved profile is taken away so that it does not compete with the shared one.
         h.profiles.erase(uuid(6));
         h.devices["lan6"]["GENERAL.CON-UUID"] = uuid(5);
       },
       "preserved-profile interfaces share one saved NetworkManager profile"},
      {"inactive unreadable",
       [](FakeHost& h, RoutingRequest& r) {
         r.plan.vrfs[0].profileInterfaces = {"lan6"};
         // A listing that breaks off must not pass for an empty one, or an address in use on the
         // port would go unnoticed.
         h.addresses["lan6"] = "{";
       },
       "cannot inspect inactive profile interface"},
  };
  for (const auto& c : cases) {
    // A host local to the case hides the fixture's. It is set up in the same way, so the edits of
    // one case do not reach the next.
    FakeHost h;
    h.ethernet(U5, "lan5", "10.1.0.5/24");
    h.port("lan5", U5);
    h.ethernet(U6, "lan6", "10.6.0.5/24");
    h.port("lan6", "");
    RoutingRequest r = request();
    c.edit(h, r);
    Server s;
    s.Run = h.runner();
    auto links = s.routingLinks(ctx());
    ASSERT_TRUE(links);
    auto maps = routingMembershipPrepare(s, ctx(), nullptr, *links, r);
    ASSERT_FALSE(maps) << c.name;
    EXPECT_EQ(maps.error().message(), c.error) << c.name;
    // The refusal has to come before the first change, as nothing in this path would undo one.
    EXPECT_TRUE(h.changes.empty()) << c.name;
  }
}

TEST_F(MembershipHostTest, PrepareAcceptsTheVRFTableAndAnInactiveLinkLocalPort) {
  RoutingRequest r = request();
  r.plan.vrfs[0].profileInterfaces = {"lan6"};
  // 100 is blue's own table, so this explicit value is no conflict. It is journaled as an
  // original, and release will therefore write back 100 here and not 0.
  host.profiles[U6].values["ipv4.route-table"] = "100";
  host.links["lan6"].up = false;
  // A link-scope address alone does not count as live use of the port. PrepareRefusals has the
  // same port refused because of a global address.
  host.addresses["lan6"] = R"([{"ifname":"lan6","addr_info":[{"scope":"link","local":"fe80::1"}]}])";
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto maps = routingMembershipPrepare(server, ctx(), nullptr, *links, r);
  ASSERT_TRUE(maps) << maps.error().message();
  const routingProfileMember& m = maps->profiles.at("lan6");
  EXPECT_FALSE(m.active);
  EXPECT_FALSE(m.up);
  EXPECT_EQ(m.original, (routingProfileFields{"", "", "100", "0"}));
}

TEST_F(MembershipHostTest, PrepareKeepsACommittedMemberAndItsController) {
  applied();
  const routingRecord prior = committed();
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto maps = routingMembershipPrepare(server, ctx(), &prior, *links, request());
  ASSERT_TRUE(maps) << maps.error().message();
  // The profile now carries blue's controller and table 100, yet the result must repeat the
  // originals of the prior record. Reading them afresh would journal the membership values as
  // originals, and a later release would restore those.
  EXPECT_EQ(maps->profiles, prior.profiles);
  EXPECT_EQ(maps->controllers, prior.controllers);

  // A new table for blue: a new controller.
  RoutingRequest moved = request();
  // The controller of table 100 is not edited to fit. Blue with table 101 gets a controller with a
  // UUID of its own, so the two records remain distinguishable.
  moved.plan.vrfs[0].table = 101;
  maps = routingMembershipPrepare(server, ctx(), &prior, *links, moved);
  ASSERT_TRUE(maps) << maps.error().message();
  EXPECT_NE(maps->controllers.at("blue").uuid, UC);

  // Dropping every member still guards the old ones.
  RoutingRequest dropped = request();
  dropped.plan.vrfs[0].profileInterfaces = {};
  // The new plan has no members, but lan5 would have to be released from the old one. The edited
  // DNS would stop that release halfway through a change, so preparation already refuses it.
  host.profiles[U5].values["ipv4.dns"] = "192.0.2.53";
  auto refused = routingMembershipPrepare(server, ctx(), &prior, *links, dropped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "preserved profile address, DNS or routing policy drift requires console reconciliation");
}

TEST_F(MembershipHostTest, PrepareRefusesANewMemberOnACommittedMembersProfile) {
  // Edited before committed() is called, so that the digest is taken from the profile in this form
  // and the edit is not reported as drift.
  host.profiles[U5].values["connection.interface-name"] = "";
  host.profiles[U5].values["connection.multi-connect"] = "multiple";
  host.profiles.erase(U6);
  applied();
  const routingRecord prior = committed();
  // lan6 now runs U5 as well. The entry of lan5 comes from the prior record and that of lan6 would
  // be new, so the check has to cover both kinds; otherwise the journal would hold one UUID for
  // two members.
  host.devices["lan6"]["GENERAL.CON-UUID"] = U5;
  RoutingRequest more = request();
  more.plan.vrfs[0].profileInterfaces = {"lan5", "lan6"};
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto maps = routingMembershipPrepare(server, ctx(), &prior, *links, more);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "preserved-profile interfaces share one saved NetworkManager profile");
  EXPECT_TRUE(host.changes.empty());
}

TEST_F(MembershipHostTest, PrepareRefusesACommittedMemberThatLeftItsVRF) {
  applied();
  const routingRecord prior = committed();
  // Verify merely counts a member without a master as not complete. Preparation asks more of a
  // committed member: it has to be in its VRF.
  host.links["lan5"].master = "";
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto maps = routingMembershipPrepare(server, ctx(), &prior, *links, request());
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "preserved-profile interface master changed");

  // The link is back in its VRF, but the profile has its values from before membership. The guard
  // alone would accept those, as the next test shows; preparation still refuses, since a committed
  // member must carry its target values.
  host.links["lan5"].master = "blue";
  host.profiles[U5].values["ipv4.route-table"] = "0";
  host.profiles[U5].values["ipv6.route-table"] = "0";
  host.profiles[U5].values["connection.master"] = "";
  host.profiles[U5].values["connection.slave-type"] = "";
  maps = routingMembershipPrepare(server, ctx(), &prior, *links, request());
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "committed preserved profile membership changed");
}

// ---- Guard ----

TEST_F(MembershipHostTest, GuardRefusesDrift) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> edit;
    std::string error;
  };
  // The edits act on a host where the membership is fully in place, and an empty error means the
  // guard accepts the result. A device without an active profile passes, whereas another profile
  // running on it does not.
  const std::vector<Case> cases = {
      {"in place", [](FakeHost&) {}, ""},
      {"values from before membership",
       [](FakeHost& h) {
         // Accepted because a member can legitimately be in this state, before apply has reached
         // it or after release has restored it.
         auto& v = h.profiles[uuid(5)].values;
         v["connection.master"] = v["connection.slave-type"] = "";
         v["ipv4.route-table"] = v["ipv6.route-table"] = "0";
       },
       ""},
      {"unsaved", [](FakeHost& h) { h.profiles[uuid(5)].flags = 1; },
       "preserved membership requires a saved unmodified NetworkManager profile"},
      {"dns", [](FakeHost& h) { h.profiles[uuid(5)].values["ipv4.dns"] = "192.0.2.53"; },
       "preserved profile address, DNS or routing policy drift requires console reconciliation"},
      {"zone", [](FakeHost& h) { h.profiles[uuid(5)].values["connection.zone"] = "trusted"; },
       "preserved profile address, DNS or routing policy drift requires console reconciliation"},
      {"table", [](FakeHost& h) { h.profiles[uuid(5)].values["ipv4.route-table"] = "200"; },
       "preserved profile controller or route table drift requires console reconciliation"},
      {"controller", [](FakeHost& h) { h.profiles[uuid(5)].values["connection.master"] = uuid(9); },
       "preserved profile controller or route table drift requires console reconciliation"},
      {"unmanaged", [](FakeHost& h) { h.devices["lan5"]["GENERAL.NM-MANAGED"] = "no"; },
       "preserved profile interface is no longer NetworkManager-managed"},
      {"other profile active", [](FakeHost& h) { h.devices["lan5"]["GENERAL.CON-UUID"] = uuid(9); },
       "preserved interface has an unrelated active profile"},
      {"not active", [](FakeHost& h) { h.devices["lan5"]["GENERAL.CON-UUID"] = "--"; }, ""},
      {"link gone", [](FakeHost& h) { h.links.erase("lan5"); }, "preserved-profile interface disappeared"},
      {"other master", [](FakeHost& h) { h.links["lan5"].master = "red"; },
       "preserved-profile interface has an unrelated kernel master"},
      {"type", [](FakeHost& h) { h.links["lan5"].kind = "dummy"; },
       "preserved Ethernet topology differs from its saved profile"},
  };
  for (const auto& c : cases) {
    SetUp();
    applied();
    // Taken before the edit, so its digest describes the unedited profile. Taken afterwards, it
    // would agree with the changed DNS or zone and those cases would pass.
    const routingRecord r = committed();
    c.edit(host);
    auto got = routingMembershipGuard(server, ctx(), "lan5", {&r}, r.profiles.at("lan5"));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(MembershipHostTest, GuardCountsOnlyRecordsWithTheSameProfile) {
  applied();
  const routingRecord r = committed();
  routingRecord other = r;
  other.controllers["blue"] = {uuid(101)};
  // Both records name U5 for lan5, so connection.master may hold the controller of either one, UC
  // or uuid(101).
  host.profiles[U5].values["connection.master"] = uuid(101);
  auto got = routingMembershipGuard(server, ctx(), "lan5", {&r, &other}, r.profiles.at("lan5"));
  EXPECT_TRUE(got) << got.error().message();
  // The second record now has another profile on lan5, so its controller says nothing about U5 any
  // more and uuid(101) turns into drift. The null entry in the list is skipped.
  other.profiles["lan5"].uuid = uuid(9);
  got = routingMembershipGuard(server, ctx(), "lan5", {&r, &other, nullptr}, r.profiles.at("lan5"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "preserved profile controller or route table drift requires console reconciliation");
}

// ---- Controller profiles ----

TEST_F(MembershipHostTest, ControllerStartCreatesAndActivates) {
  // Both VRF links exist beforehand, since start creates profiles and activates them but makes no
  // links. Red has no controller in the record, so no command for it may appear.
  host.vrf("blue", 100);
  host.vrf("red", 200);
  const routingRecord r = committed();
  ASSERT_TRUE(routingControllerStart(server, ctx(), r));
  // Built from the same lists as the command under test. The comparison therefore fixes the order
  // and the leading arguments, not the values themselves.
  std::string add = "nmcli connection add save yes type vrf";
  for (std::size_t i = 0; i < controllerKeys().size(); ++i)
    add += " " + controllerKeys()[i] + " " + controllerValues(r, "blue")[i];
  EXPECT_EQ(host.changes, (std::vector<std::string>{add, "nmcli --wait 20 connection up uuid " + UC + " ifname blue"}));

  // In place: nothing more.
  host.changes.clear();
  ASSERT_TRUE(routingControllerStart(server, ctx(), r));
  EXPECT_TRUE(host.changes.empty());
  auto present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);

  // A single changed value among the 16 is enough for a refusal.
  host.profiles[UC].values["connection.autoconnect"] = "yes";
  present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "owned NetworkManager VRF controller profile drift");
}

TEST_F(MembershipHostTest, ControllerRefusesUnrelatedProfiles) {
  host.vrf("blue", 100);
  const routingRecord r = committed();
  // This profile is neither active nor a VRF profile, and blue has no controller profile yet.
  // Being bound to the name blue is enough to refuse it.
  host.ethernet(uuid(60), "blue", "");
  auto present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "VRF has an unrelated saved NetworkManager profile");

  // NetworkManager's own generated profile of the owned link is harmless, and
  // an active one is taken over; any other active profile is not.
  host.profiles[uuid(60)] = {{{"connection.type", "vrf"}, {"connection.interface-name", "blue"}, {"vrf.table", "100"}}, 11};
  host.devices["blue"]["GENERAL.CON-UUID"] = uuid(60);
  ASSERT_TRUE(routingControllerStart(server, ctx(), r));
  // The last change is looked at, because creating the missing controller profile comes before its
  // activation. The generated profile needs no command of its own to give way.
  EXPECT_EQ(host.changes.back(), "nmcli --wait 20 connection up uuid " + UC + " ifname blue");

  // Without an interface name, and without the controller's name, this profile escapes the search
  // for rivals. It is the check of the active profile that has to refuse it.
  host.ethernet(uuid(61), "", "");
  host.devices["blue"]["GENERAL.CON-UUID"] = uuid(61);
  auto st = routingControllerStart(server, ctx(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VRF has an unrelated active NetworkManager controller");
}

TEST_F(MembershipHostTest, ControllerRemoveKeepsSharedAndForgivesMissing) {
  applied();
  const routingRecord r = committed();
  // The record serves as its own kept record, so the UUIDs agree and the profile stays.
  ASSERT_TRUE(routingControllerRemove(server, ctx(), r, &r));
  EXPECT_TRUE(host.changes.empty());
  ASSERT_TRUE(routingControllerRemove(server, ctx(), r, nullptr));
  EXPECT_EQ(host.changes, (std::vector<std::string>{"nmcli connection delete uuid " + UC}));
  // The profile is gone after the call before, so the repeated removal succeeds without another
  // command.
  ASSERT_TRUE(routingControllerRemove(server, ctx(), r, nullptr));
  EXPECT_EQ(host.changes.size(), 1u);
}

TEST_F(MembershipHostTest, RecoverControllersPutsTheMarkersBack) {
  applied();
  routingState state;
  // The state keeps this record for the whole test, also while the loop below rebuilds the host.
  state.active = committed();
  // Still marked: nothing to do.
  ASSERT_TRUE(routingMembershipRecoverControllers(server, ctx(), state));
  EXPECT_TRUE(host.changes.empty());

  // This is how the link looks once NetworkManager has re-created it from the profile: kind and
  // table are right, but the markers are gone.
  host.links["blue"].group = "0";
  host.links["blue"].alias = "";
  ASSERT_TRUE(routingMembershipRecoverControllers(server, ctx(), state));
  EXPECT_EQ(host.changes, (std::vector<std::string>{"ip link set dev blue group 31999",
                                                    "ip link set dev blue alias kiv:standalone:v1"}));

  struct Case {
    std::string name;
    std::function<void(FakeHost&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"foreign alias", [](FakeHost& h) { h.links["blue"].alias = "theirs"; },
       "journaled NM VRF has foreign ownership metadata"},
      {"foreign group", [](FakeHost& h) { h.links["blue"].group = "7"; },
       "journaled NM VRF has foreign ownership metadata"},
      {"no controller profile", [](FakeHost& h) { h.profiles.erase(uuid(100)); },
       "recreated NM VRF has no exact saved controller"},
      {"other active", [](FakeHost& h) { h.devices["blue"]["GENERAL.CON-UUID"] = "--"; },
       "recreated NM VRF has an unrelated active controller"},
      {"unmanaged", [](FakeHost& h) { h.devices["blue"]["GENERAL.NM-MANAGED"] = "no"; },
       "recreated NM VRF is not managed by its journaled profile"},
  };
  for (const auto& c : cases) {
    SetUp();
    applied();
    host.links["blue"].group = "0";
    host.links["blue"].alias = "";
    host.changes.clear();
    c.edit(host);
    auto st = routingMembershipRecoverControllers(server, ctx(), state);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // No marker may be written before all checks have passed, or a refused link would be left
    // partly marked as owned.
    EXPECT_TRUE(host.changes.empty()) << c.name;
  }
}

// ---- Apply, release, verify ----

TEST_F(MembershipHostTest, ApplyReleaseAndVerify) {
  host.vrf("blue", 100);
  host.vrf("red", 200);
  const routingRecord r = committed();
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto complete = routingMembershipVerify(server, ctx(), r, *links);
  ASSERT_TRUE(complete) << complete.error().message();
  EXPECT_FALSE(*complete);  // no controller profile yet, member not moved

  ASSERT_TRUE(routingMembershipApply(server, ctx(), r, {}));
  const std::string modify = "nmcli connection modify uuid " + U5 + " connection.master " + UC +
                             " connection.slave-type vrf ipv4.route-table 100 ipv6.route-table 100";
  const std::string up = "nmcli --wait 20 connection up uuid " + U5 + " ifname lan5";
  // Two commands belong to the controller, its creation and its activation. The two for the member
  // follow, which puts them at index 2 and 3.
  ASSERT_EQ(host.changes.size(), 4u);
  EXPECT_EQ(host.changes[2], modify);
  EXPECT_EQ(host.changes[3], up);
  EXPECT_EQ(host.links["lan5"].master, "blue");
  // Verify judges the link map it is given, so the map has to be read again after apply has moved
  // lan5 into blue.
  links = server.routingLinks(ctx());
  complete = routingMembershipVerify(server, ctx(), r, *links);
  ASSERT_TRUE(complete) << complete.error().message();
  EXPECT_TRUE(*complete);

  // A second run changes nothing.
  host.changes.clear();
  // The profile has its target values, is active, and its link is in blue, so none of the three
  // reasons for another activation holds.
  ASSERT_TRUE(routingMembershipApply(server, ctx(), r, {}));
  EXPECT_TRUE(host.changes.empty());

  // The kept record holds the member: release leaves it alone.
  ASSERT_TRUE(routingMembershipRelease(server, ctx(), r, &r));
  EXPECT_TRUE(host.changes.empty());

  ASSERT_TRUE(routingMembershipRelease(server, ctx(), r, nullptr));
  // The double spaces after connection.master and connection.slave-type are empty arguments, since
  // the originals were empty. Activating the restored profile then takes lan5 out of blue.
  EXPECT_EQ(host.changes, (std::vector<std::string>{"nmcli connection modify uuid " + U5 +
                                                        " connection.master  connection.slave-type  "
                                                        "ipv4.route-table 0 ipv6.route-table 0",
                                                    up}));
  EXPECT_EQ(host.links["lan5"].master, "");
}

TEST_F(MembershipHostTest, ReleaseOfAnInactiveMemberPutsTheLinkDown) {
  applied();
  routingRecord r = committed();
  // As if lan5 had been idle and down at preparation. Release then disconnects the device instead
  // of activating the profile.
  r.profiles["lan5"].active = false;
  r.profiles["lan5"].up = false;
  auto& v = host.profiles[U5].values;
  v["connection.master"] = v["connection.slave-type"] = "";
  v["ipv4.route-table"] = v["ipv6.route-table"] = "0";
  ASSERT_TRUE(routingMembershipRelease(server, ctx(), r, nullptr));
  // Already back at the values from before: only disconnected and set down.
  EXPECT_EQ(host.changes, (std::vector<std::string>{"nmcli device disconnect lan5", "ip link set dev lan5 down"}));
  EXPECT_FALSE(host.links["lan5"].up);
}

TEST_F(MembershipHostTest, ApplyMovesAMemberToAnotherVRF) {
  applied();
  const routingRecord before = committed();
  routingRecord after = before;
  after.plan.vrfs[0].profileInterfaces = {};
  after.plan.vrfs[1].profileInterfaces = {"lan5"};
  after.controllers = {{"red", {uuid(200)}}};
  // The record was altered by hand, so it is first shown to be valid: lan5 now belongs to red, red
  // has a controller, and blue's has gone with its last member.
  ASSERT_TRUE(validateMembership(after));
  // Refused without the previous record, which makes the blue values legitimate.
  auto st = routingMembershipApply(server, ctx(), after, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "preserved profile controller or route table drift requires console reconciliation");
  // Apply starts the controllers before it guards the members, so the refused attempt has already
  // created and activated red's. Those commands are cleared away here.
  host.changes.clear();
  // `before` makes blue's controller and table 100 acceptable as the present values. That `after`
  // is listed a second time does no harm.
  ASSERT_TRUE(routingMembershipApply(server, ctx(), after, {&after, &before}));
  ASSERT_GE(host.changes.size(), 2u);
  // Counted from the end: the last change is the activation of lan5, and the one before it is the
  // edit of its profile.
  EXPECT_EQ(host.changes[host.changes.size() - 2],
            "nmcli connection modify uuid " + U5 + " connection.master " + uuid(200) +
                " connection.slave-type vrf ipv4.route-table 200 ipv6.route-table 200");
  EXPECT_EQ(host.links["lan5"].master, "red");
}

TEST_F(MembershipHostTest, VerifyNotCompleteAndRefusals) {
  applied();
  const routingRecord r = committed();
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> edit;
    std::optional<bool> complete;  // nullopt: refused with `error`
    std::string error;
  };
  // Draws the line between false and a refusal. False covers what another apply can put right,
  // such as a missing controller profile or a member at its old values; edited DNS is refused, as
  // apply would refuse it too.
  const std::vector<Case> cases = {
      {"in place", [](FakeHost&) {}, true, ""},
      {"controller profile missing", [](FakeHost& h) { h.profiles.erase(uuid(100)); }, false, ""},
      {"member not active", [](FakeHost& h) { h.devices["lan5"]["GENERAL.CON-UUID"] = "--"; }, false, ""},
      {"member link down", [](FakeHost& h) { h.links["lan5"].up = false; }, false, ""},
      {"member not enslaved", [](FakeHost& h) { h.links["lan5"].master = ""; }, false, ""},
      {"member back at its old values",
       [](FakeHost& h) {
         auto& v = h.profiles[uuid(5)].values;
         v["connection.master"] = v["connection.slave-type"] = "";
         v["ipv4.route-table"] = v["ipv6.route-table"] = "0";
       },
       false, ""},
      {"dns edited", [](FakeHost& h) { h.profiles[uuid(5)].values["ipv4.dns"] = "192.0.2.53"; }, std::nullopt,
       "preserved profile address, DNS or routing policy drift requires console reconciliation"},
  };
  for (const auto& c : cases) {
    SetUp();
    applied();
    c.edit(host);
    // Read after the edit, because the flag UP and the master are judged from this map.
    auto links = server.routingLinks(ctx());
    ASSERT_TRUE(links);
    auto got = routingMembershipVerify(server, ctx(), r, *links);
    if (c.complete) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.complete) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// ---- Member routes ----

TEST_F(MembershipHostTest, RoutesOfActiveEnslavedMembers) {
  applied();
  const routingRecord r = committed();
  // The entries are separated by " | ". The first names no table and still counts for blue, the
  // second names blue's table 100, and the third lies in table 300.
  host.devices["lan5"]["IP4.ROUTE"] =
      "dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 100 | dst = 0.0.0.0/0, nh = 10.1.0.254, mt = 100, table = 100 | "
      "dst = 10.8.0.0/16, nh = 10.1.0.9, mt = 5, table = 300";
  host.devices["lan5"]["IP4.ADDRESS"] = "10.1.0.5/24";
  auto routes = server.routingMembershipRoutes(ctx(), 100, "-4", {&r});
  ASSERT_TRUE(routes) << routes.error().message();
  // Two reported routes (the one of table 300 left out) and six connected ones.
  EXPECT_EQ(routes->size(), 8u);
  routingRouteEntry live{.gateway = "10.1.0.254", .destination = "default", .protocol = "static", .metric = 100,
                         .device = "lan5"};
  EXPECT_TRUE(membershipRouteAllowed(*routes, live));
  live = {.type = "broadcast", .destination = "10.1.0.255", .protocol = "kernel", .device = "lan5"};
  EXPECT_TRUE(membershipRouteAllowed(*routes, live));
  // Equal to the third entry apart from the table. That entry was for table 300, so the same route
  // found in table 100 is not allowed.
  live = {.gateway = "10.1.0.9", .destination = "10.8.0.0/16", .protocol = "static", .metric = 5, .device = "lan5"};
  EXPECT_FALSE(membershipRouteAllowed(*routes, live));

  // Another table, an inactive member or one not enslaved contribute nothing.
  auto other = server.routingMembershipRoutes(ctx(), 200, "-4", {&r});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // Outside its VRF the port's routes do not belong to table 100, even though the device still
  // reports them.
  host.links["lan5"].master = "";
  auto loose = server.routingMembershipRoutes(ctx(), 100, "-4", {&r});
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->empty());
  host.links["lan5"].master = "blue";

  // With no reported routes, the three entries expected below all come from the address. An IPv6
  // address yields three where the IPv4 address above yields six.
  host.devices["lan5"]["IP6.ROUTE"] = "";
  host.devices["lan5"]["IP6.ADDRESS"] = "2001:db8::5/64";
  auto six = server.routingMembershipRoutes(ctx(), 100, "-6", {&r});
  ASSERT_TRUE(six) << six.error().message();
  EXPECT_EQ(six->size(), 3u);

  // This entry has no metric, so it is incomplete. The whole answer is refused and the entry is
  // not skipped, because a dropped route could later look like one that NetworkManager did not
  // install.
  host.devices["lan5"]["IP4.ROUTE"] = "dst = 10.1.0.0/24, nh = 0.0.0.0";
  auto bad = server.routingMembershipRoutes(ctx(), 100, "-4", {&r});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot interpret NetworkManager installed route observation");
}

}  // namespace
}  // namespace kiv::hostnetwork
