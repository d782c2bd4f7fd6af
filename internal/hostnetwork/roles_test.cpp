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

const std::set<std::string> kEligible = {"mgmt0", "wan0", "eth1", "eth2", "eth3", "eth4",
                                         "eth5",  "eth6", "eth7", "eth8", "eth9"};

Roles roles(std::string wan, std::vector<std::string> lans, std::string mgmt = "mgmt0") {
  return Roles{std::move(mgmt), std::move(wan), std::move(lans)};
}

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
    EXPECT_EQ(got, c.message) << json::encode(toValue(c.roles));
  }
  // A name of the eligible set that is no interface name is refused too.
  EXPECT_FALSE(validateRoles(roles("wan0", {"eth 1"}), "mgmt0", {"mgmt0", "wan0", "eth 1"}));
}

TEST(ValidateRoutingRolesTest, KeepsThePlansBindingsAndPorts) {
  EXPECT_TRUE(validateRoutingRoles(roles("wan9", {"eth1"}), nullptr));
  RoutingPlan p = testplans::basic();  // eth1 in blue, eth2 in red
  p.vlans = {testplans::vlan("vl5", "eth3", 5, "")};
  const routingRecord r = testrecords::record(p);
  EXPECT_TRUE(validateRoutingRoles(roles("wan0", {"eth3", "eth2", "eth1", "eth7"}), &r));
  const std::string bindings =
      "Management and WAN must keep their active routing bindings; migrate those bindings before changing "
      "their roles";
  EXPECT_EQ(validateRoutingRoles(roles("eth7", {"eth1", "eth2", "eth3"}), &r).error().message(), bindings);
  EXPECT_EQ(validateRoutingRoles(roles("wan0", {"eth1", "eth2", "eth3"}, "eth8"), &r).error().message(),
            bindings);
  EXPECT_EQ(validateRoutingRoles(roles("wan0", {"eth3"}), &r).error().message(),
            "keep routing-owned interface eth1 assigned as LAN while routing uses it");
  EXPECT_EQ(validateRoutingRoles(roles("wan0", {"eth1", "eth7"}), &r).error().message(),
            "keep routing-owned interface eth2 assigned as LAN while routing uses it");
}

class RolesFileTest : public ::testing::Test {
 protected:
  RolesFileTest() { server.RoleConfigPath = tree.path("roles.json"); }
  kivtest::TempTree tree;
  Server server;
};

TEST_F(RolesFileTest, ReadsTheConfiguredFileStrictly) {
  Server plain;
  auto none = plain.roles();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  tree.write("roles.json", R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1"]})");
  auto r = server.roles();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, roles("wan0", {"eth1"}));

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
  auto r = server.roles();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, roles("", {}));
  std::filesystem::remove("/etc/kiv/identity/management.json");
  EXPECT_FALSE(server.roles());
}

}  // namespace
}  // namespace kiv::hostnetwork
