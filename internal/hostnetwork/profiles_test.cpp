/*
 * Checks the profile readers against scripted nmcli answers, without running NetworkManager. The
 * fixture plugs a fake runner into the server, and each test lists the exact commands it expects
 * with their output before calling the reader. The cases centre on which profile is chosen for an
 * interface, which profile shapes are accepted, and how odd or failing output is reported. Only
 * the shape test runs without the fixture, since that function works on plain strings.
 */
#include "hostnetwork/profiles.h"

#include <gtest/gtest.h>

#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;

const std::string kUUID1 = "3f0b7a52-8a4e-4c61-9a0e-1d2c3b4a5f60";
const std::string kUUID2 = "7c9d1e2f-0a1b-4c3d-8e5f-6a7b8c9d0e1f";

class Profiles : public ::testing::Test {
 protected:
  // Runs before each test, so every reader called with `server` reaches the fake instead of
  // starting a process.
  void SetUp() override { server.Run = fake.runner(); }

  // Hands back the expectation so that a test can chain `returns` or `fails` onto the arguments.
  FakeRunner::Expectation& nm(std::vector<std::string> args) {
    return fake.expect(kNmcli, std::move(args));
  }

  FakeRunner fake;
  Server server;
  platform::Context ctx = platform::Context::background();
};

TEST_F(Profiles, EthernetInterfacesKeepsManagedEthernetDevices) {
  // Each line tests one filter: eth3 fails on its state, eth5 on its part count, wlan0 on its type
  // and "-bad" on the name pattern. The extra newline at the end must not add an entry.
  nm({"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"})
      .returns(
          "eth0:ethernet:connected\n"
          "eth1:ethernet:disconnected\n"
          "eth2:ethernet:unavailable\n"
          "eth3:ethernet:unmanaged\n"
          "eth4:ethernet:connected:extra\n"  // the state keeps what follows
          "eth5:ethernet\n"                  // too few parts
          "wlan0:wifi:connected\n"
          "lo:loopback:unmanaged\n"
          "-bad:ethernet:connected\n"
          "vrf-a:vrf:connected\n\n");
  auto set = ethernetInterfaces(server, ctx);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, (std::set<std::string>{"eth0", "eth1", "eth2", "eth4"}));
}

TEST_F(Profiles, EthernetInterfacesPassesTheRunnerErrorOn) {
  nm({"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).fails("", "exit status 8");
  auto set = ethernetInterfaces(server, ctx);
  ASSERT_FALSE(set);
  // The message must arrive unchanged, with no text of the reader's own around it.
  EXPECT_EQ(set.error().message(), "exit status 8");
}

TEST_F(Profiles, TheActiveProfileWinsWhateverItsType) {
  // The only command listed is the device query: once it yields a UUID, neither the saved profiles
  // nor the profile's type is read.
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns(kUUID1 + "\n");
  auto uuid = connectionForInterface(server, ctx, "eth1");
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, kUUID1);
}

TEST_F(Profiles, WithoutAnActiveProfileTheOneSavedEthernetProfileBoundToTheNameIsTaken) {
  // A lone newline trims to nothing, which sends the lookup on to the saved profiles.
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns("\n");
  // "not-a-uuid" has no binding query listed below, because the scan drops it before asking about
  // it.
  nm({"-g", "UUID", "connection", "show"}).returns(kUUID1 + "\nnot-a-uuid\n" + kUUID2 + "\n");
  nm({"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", kUUID1})
      .returns("ETH1\n802-3-ethernet\n");  // letter case matters
  nm({"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", kUUID2})
      .returns("eth1\n802-3-ethernet\n");
  auto uuid = connectionForInterface(server, ctx, "eth1");
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, kUUID2);
}

TEST_F(Profiles, TwoSavedProfilesForOneNameAreRefused) {
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns("");
  nm({"-g", "UUID", "connection", "show"}).returns(kUUID1 + "\n" + kUUID2 + "\n");
  nm({"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", kUUID1})
      .returns("eth1\n802-3-ethernet\n");
  // Both profiles match name and type, so the second match must give an error instead of the first
  // or last one winning.
  nm({"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", kUUID2})
      .returns("eth1\n802-3-ethernet\n");
  auto uuid = connectionForInterface(server, ctx, "eth1");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().message(),
            "multiple saved Ethernet profiles are bound to this interface; select its profile "
            "from the console first");
}

TEST_F(Profiles, NoProfileIsTheDistinctMissingProfileError) {
  // "--" is not a UUID and so counts as no active profile. The one saved profile has the right
  // name but type "vlan", which leaves the scan without a match.
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns("--\n");
  nm({"-g", "UUID", "connection", "show"}).returns(kUUID1 + "\n");
  nm({"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", kUUID1})
      .returns("eth1\nvlan\n");
  auto uuid = connectionForInterface(server, ctx, "eth1");
  ASSERT_FALSE(uuid);
  EXPECT_TRUE(uuid.error().is(errMissingEthernetProfile));
  // Callers test for the kind after adding context, so it has to survive wrapping.
  EXPECT_TRUE(platform::wrap("reading eth1", uuid.error()).is(errMissingEthernetProfile));
  EXPECT_EQ(uuid.error().message(),
            "interface needs a saved Ethernet profile bound to its exact interface name");
}

TEST(EditableEthernetProfile, PlainEthernetAndVRFMembersOnly) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  // The refused rows include each half of a VRF pairing on its own, a blank but not empty master,
  // and a list too short to hold a slave type.
  const std::vector<Case> cases = {
      {{"802-3-ethernet", "", ""}, true},
      {{"802-3-ethernet", "kiv-routing-vrf-blue", "vrf"}, true},
      {{"802-3-ethernet", "br0", "bridge"}, false},
      {{"802-3-ethernet", "bond0", "bond"}, false},
      {{"802-3-ethernet", "  ", "vrf"}, false},
      {{"802-3-ethernet", "vrf-a", ""}, false},
      {{"802-3-ethernet", "", "vrf"}, false},
      {{"vlan", "", ""}, false},
      {{"802-3-ethernet", ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(editableEthernetProfile(c.values), c.want) << ::testing::PrintToString(c.values);
}

TEST_F(Profiles, InterfaceVRFReadsTheController) {
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth2"}).returns(kUUID1 + "\n");
  nm({"-g", "connection.type,connection.master,connection.slave-type", "connection", "show", "uuid",
      kUUID1})
      .returns("802-3-ethernet\n" + kUUID2 + "\nvrf\n");
  auto vrf = interfaceVRF(server, ctx, "eth2");
  ASSERT_TRUE(vrf) << vrf.error().message();
  EXPECT_EQ(*vrf, kUUID2);
}

TEST_F(Profiles, InterfaceVRFOfAPlainProfileIsEmptyAndOfABridgePortRefused) {
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth2"}).returns(kUUID1 + "\n");
  nm({"-g", "connection.type,connection.master,connection.slave-type", "connection", "show", "uuid",
      kUUID1})
      .returns("802-3-ethernet\n\n\n");
  auto plain = interfaceVRF(server, ctx, "eth2");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "");

  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth3"}).returns(kUUID2 + "\n");
  nm({"-g", "connection.type,connection.master,connection.slave-type", "connection", "show", "uuid",
      kUUID2})
      .returns("802-3-ethernet\nbr0\nbridge\n");
  // The device query accepts any active profile, so it is the shape test that turns the bridge
  // port away.
  auto port = interfaceVRF(server, ctx, "eth3");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "unsupported Ethernet profile");
}

TEST_F(Profiles, SavedPoliciesReadExactlyYesOrNo) {
  struct Case {
    std::string answer;
    // Empty stands for an answer that must be refused, as opposed to a policy of false.
    std::optional<bool> want;
  };
  // Surrounding spaces are accepted, while capitals and empty output are not.
  for (const Case& c :
       std::vector<Case>{{"yes\n", true}, {" no \n", false}, {"YES\n", {}}, {"", {}}}) {
    nm({"-g", "connection.autoconnect", "connection", "show", "uuid", kUUID1}).returns(c.answer);
    auto a = profileAutoconnect(server, ctx, kUUID1);
    nm({"-g", "ipv4.never-default", "connection", "show", "uuid", kUUID1}).returns(c.answer);
    auto d = profileNeverDefault(server, ctx, kUUID1);
    if (c.want) {
      ASSERT_TRUE(a && d) << c.answer;
      EXPECT_EQ(*a, *c.want);
      EXPECT_EQ(*d, *c.want);
    } else {
      ASSERT_FALSE(a);
      ASSERT_FALSE(d);
      // Both readers share one parser, so the messages are compared to show that each names its
      // own policy.
      EXPECT_EQ(a.error().message(), "saved autoconnect policy unavailable");
      EXPECT_EQ(d.error().message(), "saved default-route policy unavailable");
    }
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
