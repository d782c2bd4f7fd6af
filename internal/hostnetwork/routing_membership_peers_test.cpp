// VRF membership reads, preparation, the drift guard and the owned controller
// profile against a real NetworkManager on the test's private bus. This kernel
// has no VRF devices, so enslaving and activating controllers is left to the
// VM tier; everything that only reads or saves profiles runs here.
#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_manager_fixture.h"
#include "platform/text.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Each call starts its own deadline, so every step of a test gets a full 60 seconds instead of
// sharing one budget with the steps before it.
Context ctx() { return Context::background().withTimeout(60s); }

// lan5 runs its saved static profile 10.1.0.5/24; lan6 has a saved profile
// that is not active.
class MembershipPeers : public kivtest::NetworkManagerTest {
 protected:
  // A fatal assertion leaves only the function it stands in, so a failure in the base SetUp has to
  // be checked by hand before nm is used. The two UUIDs are kept because the tests compare the
  // results of the membership reads with them.
  void SetUp() override {
    NetworkManagerTest::SetUp();
    if (HasFatalFailure()) return;
    auto id = nm.addConnectedEthernet({.name = "lan5-static", .interface = "lan5", .address = "10.1.0.5/24"}, "peer5");
    ASSERT_TRUE(id) << id.error().message();
    uuid = *id;
    // lan6 gets its device and becomes managed before its profile is added, and nothing here
    // brings that profile up. This leaves a member whose profile is saved but inactive.
    ASSERT_OK(nm.addVeth("lan6", "peer6"));
    ASSERT_OK(nm.manage("lan6"));
    auto other = nm.addEthernetProfile({.name = "lan6-static", .interface = "lan6", .address = "10.6.0.5/24"});
    ASSERT_TRUE(other) << other.error().message();
    inactive = *other;
  }

  // Makes the given interface the only member of the plan's first VRF. A test that needs two
  // members overwrites profileInterfaces on the result.
  RoutingRequest request(const std::string& member = "lan5") {
    RoutingPlan p = testplans::basic();
    p.vrfs[0].profileInterfaces = {member};
    return testrecords::record(p);
  }

  // Reads the live links anew on each call, so a change made between two calls is seen. prior
  // stays null unless a test prepares over a record that is already committed.
  platform::Result<membershipMaps> prepare(const RoutingRequest& r, const routingRecord* prior = nullptr) {
    auto links = server.routingLinks(ctx());
    if (!links) return std::unexpected(links.error());
    return routingMembershipPrepare(server, ctx(), prior, *links, r);
  }

  // ASSERT_FALSE returns from this helper alone: after a refused command the calling test goes on,
  // although it is already marked as failed.
  void nmcli(const std::vector<std::string>& args) {
    auto r = nm.nmcli(args);
    ASSERT_FALSE(r.error) << r.output;
  }

  std::string diagnostics() { return "\nNetworkManager:\n" + nm.logTail(3000); }

  Server server;
  std::string uuid, inactive;
};

TEST_F(MembershipPeers, ReadsOfASavedProfile) {
  auto flags = membershipFlags(server, ctx(), uuid);
  ASSERT_TRUE(flags) << flags.error().message();
  // Flags of 0 are the state that membershipSaved accepts. Further down the same profile reads 1
  // and is refused.
  EXPECT_EQ(*flags, 0u);
  ASSERT_OK(membershipSaved(server, ctx(), uuid));

  auto policy = membershipPolicy(server, ctx(), uuid);
  ASSERT_TRUE(policy) << policy.error().message();
  // The values come back in the order of the policy keys, so the positions checked below are
  // fixed: 0 is the type, 1 the interface name, 4 the IPv4 method and 5 the address.
  ASSERT_EQ(policy->size(), 32u);
  EXPECT_EQ((*policy)[0], "802-3-ethernet");
  EXPECT_EQ((*policy)[1], "lan5");
  EXPECT_EQ((*policy)[2], "no");
  EXPECT_EQ((*policy)[4], "manual");
  EXPECT_EQ((*policy)[5], "10.1.0.5/24");
  auto values = membershipRead(server, ctx(), uuid, membershipKeys());
  ASSERT_TRUE(values) << values.error().message();
  // Controller, port type, IPv4 table and IPv6 table, in that order. Two empty strings and two
  // zeros are what a profile outside any VRF holds.
  EXPECT_EQ(*values, (std::vector<std::string>{"", "", "0", "0"}));

  auto inventory = membershipInventory(server, ctx());
  ASSERT_TRUE(inventory) << inventory.error().message();
  EXPECT_EQ(inventory->at(uuid), (std::array<std::string, 2>{"lan5-static", "lan5"}));
  // lan5 is looked up while its profile is active and lan6 while its profile is only saved, so
  // both situations have to lead to the right UUID.
  auto current = membershipConnectionForInterface(server, ctx(), "lan5", *inventory);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, uuid);
  auto bound = membershipConnectionForInterface(server, ctx(), "lan6", *inventory);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, inactive);

  // A change kept in memory only shows in the flags.
  nmcli({"connection", "modify", "--temporary", "uuid", uuid, "ipv4.dns", "192.0.2.9"});
  flags = membershipFlags(server, ctx(), uuid);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, 1u);
  auto saved = membershipSaved(server, ctx(), uuid);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "preserved membership requires a saved unmodified NetworkManager profile");

  // A UUID that no profile has must give an error. Flags of 0 would make the missing profile pass
  // for a saved one.
  auto gone = membershipFlags(server, ctx(), "0b1c2d3e-4f50-6172-8394-000000000099");
  EXPECT_FALSE(gone);
}

TEST_F(MembershipPeers, PrepareJournalsTheMemberAndTheGuardCatchesAnEdit) {
  // Read before the preparation, so that the journaled digest is compared with one computed
  // outside it.
  const auto policy = membershipPolicy(server, ctx(), uuid);
  ASSERT_TRUE(policy);
  auto maps = prepare(request());
  ASSERT_TRUE(maps) << maps.error().message() << diagnostics();
  const routingProfileMember& m = maps->profiles.at("lan5");
  EXPECT_EQ(m.uuid, uuid);
  EXPECT_TRUE(m.active);
  EXPECT_TRUE(m.up);
  // lan5 is in no VRF yet, so these four values are journaled as its original state. The guard
  // below returns the same four until the profile is edited.
  EXPECT_EQ(m.original, (routingProfileFields{"", "", "0", "0"}));
  EXPECT_EQ(m.policyDigest, membershipDigest(*policy));
  const std::string controller = maps->controllers.at("blue").uuid;

  routingRecord r = testrecords::record(request().plan);
  r.profiles = maps->profiles;
  r.controllers = maps->controllers;
  // Both maps have to be in the record by now: validation refuses a member whose VRF has no
  // controller.
  ASSERT_OK(validateMembership(r));
  // The guard answers with the four membership values the profile holds at the moment, not with a
  // plain yes. Here they are the original ones, after the next edit the target ones.
  auto got = routingMembershipGuard(server, ctx(), "lan5", {&r}, m);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, m.original);

  // The four membership values as apply writes them stay allowed.
  nmcli({"connection", "modify", "uuid", uuid, "connection.master", controller, "connection.slave-type", "vrf",
         "ipv4.route-table", "100", "ipv6.route-table", "100"});
  // blue uses table 100, so membershipTarget yields the controller's UUID, "vrf", "100" and "100",
  // exactly what was just written. Were these four counted as drift, the guard would refuse the
  // change that apply itself makes.
  got = routingMembershipGuard(server, ctx(), "lan5", {&r}, m);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, membershipTarget(r, "lan5"));

  // The DNS server is part of the policy whose digest m carries. The guard therefore refuses the
  // profile even though its four membership values still equal the target.
  nmcli({"connection", "modify", uuid, "ipv4.dns", "192.0.2.53"});
  got = routingMembershipGuard(server, ctx(), "lan5", {&r}, m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "preserved profile address, DNS or routing policy drift requires console reconciliation");
  // Preparing over the committed record refuses the same way.
  auto refused = prepare(request(), &r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "preserved profile address, DNS or routing policy drift requires console reconciliation");
}

// A profile without an interface name that may connect several devices,
// active on two ports: the journal keeps one member per profile, so the plan is
// refused before anything is journaled.
TEST_F(MembershipPeers, PrepareRefusesOneMultiConnectProfileOnTwoPorts) {
  for (const std::string n : {"7", "8"}) {
    ASSERT_OK(nm.addVeth("lan" + n, "peer" + n));
    ASSERT_OK(nm.manage("lan" + n));
  }
  auto added = nm.nmcli({"connection", "add", "type", "ethernet", "con-name", "any-port", "connection.multi-connect",
                         "multiple", "connection.autoconnect", "no", "ipv4.method", "disabled", "ipv6.method",
                         "disabled"});
  ASSERT_FALSE(added.error) << added.output;
  auto id = nm.nmcli({"-g", "connection.uuid", "connection", "show", "id", "any-port"});
  ASSERT_FALSE(id.error) << id.output;
  // nmcli ends its output with a newline, which must go before the text can serve as a UUID in the
  // activations and the comparison below.
  const std::string any(platform::trimSpace(id.output));
  // Both activations last only because of multi-connect. With a profile limited to one device, the
  // second would take it away from lan7 and the two ports would no longer share it.
  ASSERT_OK(nm.up(any, "lan7"));
  ASSERT_OK(nm.up(any, "lan8"));

  RoutingRequest r = request();
  r.plan.vrfs[0].profileInterfaces = {"lan7", "lan8"};
  auto maps = prepare(r);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "preserved-profile interfaces share one saved NetworkManager profile")
      << diagnostics();
  // Either port alone is a member of its own.
  r.plan.vrfs[0].profileInterfaces = {"lan8"};
  auto one = prepare(r);
  ASSERT_TRUE(one) << one.error().message() << diagnostics();
  // The profile is still active on lan7 here. What counts is that two members of the plan share a
  // profile, not that the profile runs on two devices.
  EXPECT_EQ(one->profiles.at("lan8").uuid, any);
}

TEST_F(MembershipPeers, PrepareRefusals) {
  using Args = std::vector<std::string>;
  // One refusal: change is applied, preparing for member must then fail with error, and undo
  // restores the starting state for the next row. A "%" stands for the UUID of lan5's profile. The
  // last row has no undo, so a row for lan6 placed after it would already fail its first
  // preparation.
  struct Case {
    std::string name;
    std::vector<Args> change, undo;  // nmcli, or ip when the first word is "ip"
    std::string member;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"explicit route table", {{"connection", "modify", "uuid", "%", "ipv4.route-table", "200"}},
       {{"connection", "modify", "uuid", "%", "ipv4.route-table", "0"}}, "lan5",
       "saved profile has a conflicting explicit route table"},
      {"routing rule",
       {{"connection", "modify", "uuid", "%", "ipv4.routing-rules", "priority 5 from 10.9.0.0/24 table 7"}},
       {{"connection", "modify", "uuid", "%", "ipv4.routing-rules", ""}}, "lan5",
       "profile policy routing rules require console reconciliation"},
      {"route with a table", {{"connection", "modify", "uuid", "%", "ipv4.routes", "10.9.0.0/24 10.1.0.1 table=7"}},
       {{"connection", "modify", "uuid", "%", "ipv4.routes", ""}}, "lan5",
       "profile routes with explicit tables require console reconciliation"},
      {"unsaved change", {{"connection", "modify", "--temporary", "uuid", "%", "ipv4.dns", "192.0.2.9"}},
       {{"connection", "modify", "uuid", "%", "ipv4.dns", ""}}, "lan5",
       "preserved membership requires a saved unmodified NetworkManager profile"},
      {"competing profile",
       {{"connection", "add", "type", "ethernet", "con-name", "lan5-other", "ifname", "lan5", "connection.autoconnect",
         "no", "ipv4.method", "disabled", "ipv6.method", "disabled"}},
       {{"connection", "delete", "id", "lan5-other"}}, "lan5",
       "interface has competing saved NetworkManager profiles"},
      {"saved profile of the VRF's name",
       {{"connection", "add", "type", "dummy", "con-name", "red-dummy", "ifname", "red", "connection.autoconnect",
         "no", "ipv4.method", "disabled", "ipv6.method", "disabled"}},
       {{"connection", "delete", "id", "red-dummy"}}, "lan5",
       "VRF conflicts with an unrelated saved NetworkManager profile"},
      {"unmanaged", {{"device", "set", "lan6", "managed", "no"}}, {{"device", "set", "lan6", "managed", "yes"}},
       "lan6", "preserved membership requires a NetworkManager-managed interface"},
      // NetworkManager answers an address added behind its back with a
      // generated profile of its own, which then competes with the saved one.
      {"inactive with a live address", {{"ip", "address", "add", "10.6.0.9/24", "dev", "lan6"}}, {}, "lan6",
       "interface has competing saved NetworkManager profiles"},
  };
  // Takes its arguments by value, since the UUID is known only at run time and the table itself is
  // const.
  auto run = [&](Args args) {
    for (auto& a : args) {
      if (a == "%") a = uuid;
    }
    if (args[0] == "ip") {
      // Running ip directly changes the kernel without going through NetworkManager, which is the
      // point of that row. The leading "ip" only selects this branch and is dropped.
      auto r = platform::runProcess(ctx(), "/usr/sbin/ip", Args(args.begin() + 1, args.end()));
      ASSERT_FALSE(r.error) << r.output;
    } else {
      nmcli(args);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preparing must work before the change. Otherwise the refusal below could stem from something
    // an earlier row left behind.
    ASSERT_OK(prepare(request(c.member)));
    for (const auto& args : c.change) run(args);
    auto maps = prepare(request(c.member));
    ASSERT_FALSE(maps);
    EXPECT_EQ(maps.error().message(), c.error) << diagnostics();
    // The undo of the unsaved change leaves out --temporary, so it also writes the profile to disk
    // and the next row starts from a saved one.
    for (const auto& args : c.undo) run(args);
  }
}

// NetworkManager answers an address configured behind its back on a managed
// adapter without a profile by generating an external profile in memory;
// making that a member would freeze an address nobody configured.
TEST_F(MembershipPeers, GeneratedProfileOfAnAddressedAdapterIsNotSaved) {
  ASSERT_OK(nm.addVeth("lan7", "peer7"));
  ASSERT_OK(nm.manage("lan7"));
  auto r = platform::runProcess(ctx(), "/usr/sbin/ip", {"address", "add", "10.7.0.5/24", "dev", "lan7"});
  ASSERT_FALSE(r.error) << r.output;
  std::string generated;
  // The generated profile appears some time after ip has returned. nmcli prints "--" for a device
  // without a connection, so that and an empty answer both mean to keep waiting.
  ASSERT_OK(kivtest::waitFor(
      [&] {
        generated = nm.activeProfile("lan7");
        return !generated.empty() && generated != "--";
      },
      60s, "NetworkManager's generated profile on lan7"));
  auto flags = membershipFlags(server, ctx(), generated);
  ASSERT_TRUE(flags) << flags.error().message();
  // 0xb is 1 + 2 + 8: these three bits must all be set, while the mask leaves the other bits free.
  EXPECT_EQ(*flags & 0xb, 0xbu) << *flags;  // unsaved, generated, external

  auto maps = prepare(request("lan7"));
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "save the existing addressed Ethernet configuration before assigning its VRF")
      << diagnostics();
  // The refusal must not save the profile as a side effect, so the flags are read again after it.
  flags = membershipFlags(server, ctx(), generated);
  ASSERT_TRUE(flags);
  EXPECT_NE(*flags, 0u);  // still not saved
}

TEST_F(MembershipPeers, OwnedControllerProfileIsSavedExactly) {
  routingRecord r = testrecords::record(request().plan);
  r.controllers["blue"] = {"0b1c2d3e-4f50-4172-8394-0000000000b1"};
  // The guard has three outcomes: false when the profile does not exist, true when it exists as
  // expected, and an error when it differs. A missing profile is therefore no error here.
  auto present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_FALSE(*present);

  // Creation works here; activation needs the VRF device, which only the VM
  // tier has.
  auto started = routingControllerStart(server, ctx(), r);
  // A failed start can leave a saved controller profile behind, as the guard shows next. The error
  // must not be taken to mean that nothing was created.
  EXPECT_FALSE(started);
  present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_TRUE(present) << present.error().message() << diagnostics();
  EXPECT_TRUE(*present);
  auto values = membershipRead(server, ctx(), r.controllers["blue"].uuid, controllerKeys());
  ASSERT_TRUE(values);
  // Compared in the order of controllerKeys(), so a key added there needs its value at the same
  // position in controllerValues().
  EXPECT_EQ(*values, controllerValues(r, "blue"));
  ASSERT_OK(membershipSaved(server, ctx(), r.controllers["blue"].uuid));

  // An operator switching on autoconnect is drift; the profile is not removed
  // behind their back either.
  nmcli({"connection", "modify", "uuid", r.controllers["blue"].uuid, "connection.autoconnect", "yes"});
  present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "owned NetworkManager VRF controller profile drift");
  // Removal fails as well while the profile differs. Only after autoconnect is back to "no" does
  // the same call succeed.
  EXPECT_FALSE(routingControllerRemove(server, ctx(), r, nullptr));

  nmcli({"connection", "modify", "uuid", r.controllers["blue"].uuid, "connection.autoconnect", "no"});
  ASSERT_OK(routingControllerRemove(server, ctx(), r, nullptr));
  present = routingControllerGuard(server, ctx(), r, "blue");
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
}

}  // namespace
}  // namespace kiv::hostnetwork
