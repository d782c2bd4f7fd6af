/*
 * Tests the role rules, the reading of the roles file and the choice of eligible interfaces. The
 * two validators are called directly with hand-made roles and records. The file tests point a
 * Server at a temporary roles file, and the eligibility test feeds it scripted ip and nmcli
 * output. Refusals are mostly compared by their full message, so rewording one in the code means
 * changing it here.
 */
#include "hostnetwork/roles.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using platform::Context;
namespace json = platform::json;

// Holds eth9 so that the nine-LAN case can only fail on the count, and leaves out eth10 so that a
// well-formed name can fail on eligibility.
const std::set<std::string> kEligible = {"mgmt0", "wan0", "eth1", "eth2", "eth3", "eth4",
                                         "eth5",  "eth6", "eth7", "eth8", "eth9"};

// Management comes last with a default because most cases vary only the WAN and the LANs.
Roles roles(std::string wan, std::vector<std::string> lans, std::string mgmt = "mgmt0") {
  return Roles{std::move(mgmt), std::move(wan), std::move(lans)};
}

// Each refused case is paired with the message of the check that should stop it, which pins the
// order of the checks as well as their result.
TEST(ValidateRolesTest, Rules) {
  const std::string count = "select one through eight LAN interfaces";
  const std::string management =
      "Management must match the installed management interface; changing it requires console migration";
  const std::string distinct = "roles require three through ten distinct managed Ethernet interfaces";
  struct Case {
    Roles roles;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {roles("wan0", {"eth1"}), ""},
      {roles("wan0", {"eth1", "eth2", "eth3", "eth4", "eth5", "eth6", "eth7", "eth8"}), ""},
      {roles("wan0", {}), count},
      {roles("wan0", {"eth1", "eth2", "eth3", "eth4", "eth5", "eth6", "eth7", "eth8", "eth9"}), count},
      // The count is tested first.
      {roles("wan0", {}, "eth1"), count},
      {roles("wan0", {"eth2"}, "eth1"), management},
      {roles("wan0", {"eth1"}, "mgmt0 "), management},
      {roles("", {"eth1"}), distinct},
      {roles("wan0", {"eth1", "wan0"}), distinct},
      {roles("wan0", {"eth1", "eth1"}), distinct},
      {roles("mgmt0", {"eth1"}), distinct},
      {roles("wan0", {"eth10"}), distinct},
      {roles("wan0", {"-eth1"}), distinct},
  };
  for (const auto& c : cases) {
    auto st = validateRoles(c.roles, "mgmt0", kEligible);
    const std::string got = st ? "" : st.error().message();
    // The encoded roles are printed on failure, since the loop would not show which case broke.
    EXPECT_EQ(got, c.message) << json::encode(toValue(c.roles));
  }
  // A name of the eligible set that is no interface name is refused too.
  EXPECT_FALSE(validateRoles(roles("wan0", {"eth 1"}), "mgmt0", {"mgmt0", "wan0", "eth 1"}));
}

// The plan needs eth1 and eth2 for its VRFs and eth3 as the parent of vl5, so eth3 has to stay a
// LAN although no VRF lists it.
TEST(ValidateRoutingRolesTest, KeepsThePlansBindingsAndPorts) {
  EXPECT_TRUE(validateRoutingRoles(roles("wan9", {"eth1"}), nullptr));
  RoutingPlan p = testplans::basic();  // eth1 in blue, eth2 in red
  p.vlans = {testplans::vlan("vl5", "eth3", 5, "")};
  const routingRecord r = testrecords::record(p);
  // The order of the LANs is free and the extra eth7 does no harm.
  EXPECT_TRUE(validateRoutingRoles(roles("wan0", {"eth3", "eth2", "eth1", "eth7"}), &r));
  const std::string bindings =
      "Management and WAN must keep their active routing bindings; migrate those bindings before changing "
      "their roles";
  EXPECT_EQ(validateRoutingRoles(roles("eth7", {"eth1", "eth2", "eth3"}), &r).error().message(), bindings);
  EXPECT_EQ(validateRoutingRoles(roles("wan0", {"eth1", "eth2", "eth3"}, "eth8"), &r).error().message(),
            bindings);
  // Both eth1 and eth2 are missing here, and the first one in the plan's order is named.
  EXPECT_EQ(validateRoutingRoles(roles("wan0", {"eth3"}), &r).error().message(),
            "keep routing-owned interface eth1 assigned as LAN while routing uses it");
  // Now eth2 and eth3 are missing and eth2 is named, so a VLAN's parent comes after the VRF ports.
  EXPECT_EQ(validateRoutingRoles(roles("wan0", {"eth1", "eth7"}), &r).error().message(),
            "keep routing-owned interface eth2 assigned as LAN while routing uses it");
}

// Only the path is set, not the file: a test that writes no roles.json exercises the fallback for
// a missing file.
class RolesFileTest : public ::testing::Test {
 protected:
  RolesFileTest() { server.RoleConfigPath = tree.path("roles.json"); }
  kivtest::TempTree tree;
  Server server;
};

TEST_F(RolesFileTest, ReadsTheConfiguredFileStrictly) {
  // With no path and EnableManagement left at its default, the call succeeds but holds no roles.
  Server plain;
  auto none = plain.roles();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  tree.write("roles.json", R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1"]})");
  auto r = server.roles();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, roles("wan0", {"eth1"}));

  // In turn: an unknown member, a second value after the first, an array in place of an object,
  // and an empty file. None of them may fall back to the installed interface, as a missing file
  // does.
  for (const std::string bad : {R"({"managementInterface":"mgmt0","colour":1})",
                                R"({"managementInterface":"mgmt0"} {})", R"([])", ""}) {
    tree.write("roles.json", bad);
    EXPECT_FALSE(server.roles()) << bad;
  }
}

TEST_F(RolesFileTest, WithoutAFileTheInstalledManagementInterfaceHoldsTheOnlyRole) {
  std::filesystem::create_directories("/etc/kiv/identity");
  std::ofstream("/etc/kiv/identity/management.json") << R"({"interface":"mgmt0","address":"192.0.2.10"})";
  ::chmod("/etc/kiv/identity/management.json", 0644);
  // No roles.json exists in this test, so the interface has to come from the identity file written
  // above.
  auto r = server.roles();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, roles("", {}));
  std::filesystem::remove("/etc/kiv/identity/management.json");
  // With the identity gone too there is nothing to fall back on, and the result is an error, not
  // an empty set of roles.
  EXPECT_FALSE(server.roles());
}


// Each interface stands for one way in or out of the eligible set. The commands are scripted one
// by one, so the test also fixes which interfaces are looked up in NetworkManager and how often.
TEST(RoleInterfacesTest, WhoMayTakeARole) {
  constexpr char kNmcli[] = "/usr/bin/nmcli";
  Server server;
  EXPECT_EQ(server.roleInterfaces(Context::background(), nullptr).error().message(),
            "routing state unavailable for role assignment");

  // eth1 and eth2 are data ports of the active plan, lan5 and lan6 its
  // profile-preserved members in blue; eth3 is plain, eth9 has no profile and
  // eth7 is not managed; br0 and vl5 are virtual.
  RoutingPlan plan = testplans::basic();
  plan.vrfs[0].profileInterfaces = {"lan5", "lan6"};
  routingState state;
  state.active = testrecords::record(plan);
  routingRecord& r = *state.active;
  // eth2 is a data port like eth1, but its baseline uuid does not fit the pattern, and that alone
  // must keep it out.
  r.baselines["eth2"].uuid = "not-a-uuid";
  const std::string controller = testrecords::uuid(100);
  r.controllers["blue"] = {controller};
  r.profiles["lan5"] = {testrecords::uuid(5), true, true, {"", "", "0", "0"}, std::string(64, 'e')};
  r.profiles["lan6"] = {testrecords::uuid(6), true, true, {"", "", "0", "0"}, std::string(64, 'e')};

  FakeRunner run(FakeRunner::Order::kAnyOrder);
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"})
      .returns(R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK"]},{"ifindex":2,"ifname":"eth1"},)"
               R"({"ifindex":3,"ifname":"eth2"},{"ifindex":4,"ifname":"eth3"},{"ifindex":5,"ifname":"eth9"},)"
               R"({"ifindex":6,"ifname":"eth7"},{"ifindex":7,"ifname":"lan5"},{"ifindex":8,"ifname":"lan6"},)"
               R"({"ifindex":9,"ifname":"br0","linkinfo":{"info_kind":"bridge"}},)"
               R"({"ifindex":10,"ifname":"vl5","linkinfo":{"info_kind":"vlan"}}])");
  run.expect(kNmcli, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"})
      .returns("eth1:ethernet:connected\neth2:ethernet:connected\neth3:ethernet:connected\n"
               "eth9:ethernet:disconnected\neth7:ethernet:unmanaged\nlan5:ethernet:connected\n"
               "lan6:ethernet:connected\nbr0:bridge:connected\nvl5:vlan:connected\n");
  const std::vector<std::string> shape = {"-g", "connection.type,connection.master,connection.slave-type",
                                          "connection", "show", "uuid"};
  // Scripts the reads for one interface. The last argument is how often its connection uuid is
  // read: twice for eth3, which is settled once its controller proves empty, and a third time for
  // lan5 and lan6, whose live connection is compared with the recorded profile.
  auto profile = [&](const std::string& name, const std::string& uuid, const std::string& master, int active) {
    for (int i = 0; i < active; ++i)
      run.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", name}).returns(uuid + "\n");
    for (int i = 0; i < 2; ++i) {
      auto args = shape;
      args.push_back(uuid);
      run.expect(kNmcli, args).returns("802-3-ethernet\n" + master + "\n" + (master.empty() ? "" : "vrf") + "\n");
    }
    run.expect(kNmcli, {"-t", "--escape", "no", "-f",
                        "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.ignore-auto-dns,ipv4.routes",
                        "connection", "show", "uuid", uuid})
        .returns("ipv4.method:auto\nipv4.addresses:--\nipv4.gateway:--\nipv4.dns:--\nipv4.ignore-auto-dns:no\n");
  };
  profile("eth3", testrecords::uuid(3), "", 2);
  profile("lan5", testrecords::uuid(5), controller, 3);
  // lan6 runs its recorded profile, but its controller is uuid 999 where the record for blue holds
  // uuid 100, so it is refused.
  profile("lan6", testrecords::uuid(6), testrecords::uuid(999), 3);
  // eth9 has no active connection and the list of saved profiles is empty, so its configuration
  // cannot be read and it drops out without failing the call.
  run.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", "eth9"}).returns("\n");
  run.expect(kNmcli, {"-g", "UUID", "connection", "show"}).returns("");
  server.Run = run.runner();
  auto eligible = server.roleInterfaces(Context::background(), &state);
  ASSERT_TRUE(eligible) << eligible.error().message();
  // eth1 enters by its baseline, eth3 as a plain interface and lan5 as a member whose profile and
  // controller both match.
  EXPECT_EQ(*eligible, (std::set<std::string>{"eth1", "eth3", "lan5"}));
}

}  // namespace
}  // namespace kiv::hostnetwork
