#include "kivtest/network_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "kivtest/assert_ok.h"
#include "kivtest/network_manager_fixture.h"

namespace kiv::kivtest {
namespace {

using namespace std::chrono_literals;

// Strips newlines and spaces at the end only, so "u 0\n" becomes "u 0"; an empty string stays
// empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// busctl's answer carrying one object path: o "<prefix><digits>".
bool objectAnswer(const std::string& output, const std::string& prefix) {
  // The path must start with the prefix and go on with at least one digit, and nothing but digits.
  // Rebuilding the whole answer from the path then rules out a different type letter or a second
  // value: with a prefix ending in Devices/, a path ending in Devices/3 passes, while Devices/ and
  // Devices/3x fail.
  std::string path = NetworkManager::objectPath(output);
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return false;
  return path.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
         trimmed(output) == "o \"" + path + "\"";
}

// A running NetworkManager with veth device v0 managed and its saved static
// profile active at 10.1.0.1/24.
class RealNetworkManager : public NetworkManagerTest {
 protected:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only, so without this
    // check the profile would be added with no NetworkManager running.
    if (HasFatalFailure()) return;
    auto id = nm.addConnectedEthernet({.name = "v0-static", .interface = "v0", .address = "10.1.0.1/24"}, "v0peer");
    ASSERT_TRUE(id) << id.error().message();
    uuid = *id;
  }

  // Names the static profile in the calls below; set only when SetUp got through.
  std::string uuid;
};

TEST_F(RealNetworkManager, ProfileComesUpWithItsAddressOnTheDevice) {
  EXPECT_EQ(ipv4Addresses("v0"), std::vector<std::string>{"10.1.0.1/24"});
  EXPECT_EQ(nm.activeProfile("v0"), uuid);
  // The shapes the interface change reads from nmcli -g.
  EXPECT_EQ(nm.profileField(uuid, "ipv4.ignore-auto-dns").value_or("?"), "no");
  // Here and above, a field that can't be read turns into "?", which equals no expected value, so
  // a failed read fails the test instead of passing as empty.
  EXPECT_EQ(nm.profileField(uuid, "connection.autoconnect").value_or("?"), "no");
  EXPECT_EQ(nm.profileField(uuid, "ipv4.never-default").value_or("?"), "no");
  auto shape = nm.nmcli({"-g", "connection.type,connection.master,connection.slave-type,connection.interface-name",
                         "connection", "show", "uuid", uuid});
  // One line per requested field, in the order asked: the two empty lines are connection.master
  // and connection.slave-type, which this profile leaves unset.
  EXPECT_EQ(shape.output, "802-3-ethernet\n\n\nv0\n");
  auto ipv4 = nm.nmcli({"-t", "--escape", "no", "-f",
                        "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.ignore-auto-dns,ipv4.routes",
                        "connection", "show", "uuid", uuid});
  // With -t each field is printed as name:value, and an unset one still has its line with nothing
  // after the colon.
  EXPECT_EQ(ipv4.output,
            "ipv4.method:manual\nipv4.addresses:10.1.0.1/24\nipv4.gateway:\nipv4.dns:\n"
            "ipv4.ignore-auto-dns:no\nipv4.routes:\n");
  auto status = nm.nmcli({"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"});
  // veth devices are Ethernet to NetworkManager; the peer stays unmanaged.
  EXPECT_NE(status.output.find("v0:ethernet:connected\n"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("v0peer:ethernet:unmanaged\n"), std::string::npos) << status.output;
}

// Walks through one change that is taken back: checkpoint, temporary edit, activation, rollback.
// The profile's Flags and the checkpoint list are read between the steps to show what each step
// alters.
TEST_F(RealNetworkManager, CheckpointRollbackRestoresTheAddress) {
  auto device = nm.call("GetDeviceByIpIface", "s", {"v0"});
  ASSERT_FALSE(device.error) << device.output;
  EXPECT_TRUE(objectAnswer(device.output, "/org/freedesktop/NetworkManager/Devices/"))
      << device.output;
  const std::string devicePath = NetworkManager::objectPath(device.output);

  auto settings = nm.busctl({"call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/Settings",
                             "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid", "s", uuid});
  ASSERT_FALSE(settings.error) << settings.output;
  EXPECT_TRUE(objectAnswer(settings.output, "/org/freedesktop/NetworkManager/Settings/"))
      << settings.output;
  const std::string settingsPath = NetworkManager::objectPath(settings.output);
  // Asks the bus anew on each call, so the same lambda shows the value before the edit, after it
  // and after the rollback.
  auto flags = [&] {
    return trimmed(nm.busctl({"get-property", "org.freedesktop.NetworkManager", settingsPath,
                              "org.freedesktop.NetworkManager.Settings.Connection", "Flags"})
                       .output);
  };
  EXPECT_EQ(flags(), "u 0");
  EXPECT_EQ(nm.checkpoints(), "ao 0");

  // busctl takes an array as its length followed by its elements, so "1" and devicePath fill the
  // "ao"; then come the rollback timeout of 120 seconds and the flags, 0.
  auto created = nm.call("CheckpointCreate", "aouu", {"1", devicePath, "120", "0"});
  ASSERT_FALSE(created.error) << created.output;
  EXPECT_TRUE(objectAnswer(created.output, "/org/freedesktop/NetworkManager/Checkpoint/"))
      << created.output;
  const std::string checkpoint = NetworkManager::objectPath(created.output);
  EXPECT_EQ(nm.checkpoints(), "ao 1 \"" + checkpoint + "\"");
  // One checkpoint per device.
  auto second = nm.call("CheckpointCreate", "aouu", {"1", devicePath, "120", "0"});
  EXPECT_TRUE(second.error);
  EXPECT_EQ(trimmed(second.output),
            "Call failed: device 'v0' is already included in checkpoint " + checkpoint);

  // The change as the interface change applies it: in NetworkManager only.
  auto modified = nm.nmcli({"connection", "modify", "--temporary", "uuid", uuid, "ipv4.method", "manual",
                            "ipv4.addresses", "10.2.0.1/24", "ipv4.gateway", "", "ipv4.dns", "",
                            "ipv4.ignore-auto-dns", "no", "connection.autoconnect", "yes"});
  ASSERT_FALSE(modified.error) << modified.output;
  EXPECT_EQ(flags(), "u 1");  // unsaved
  ASSERT_OK(nm.up(uuid, "v0"));
  ASSERT_OK(waitForAddress("v0", "10.2.0.1/24", true));
  EXPECT_EQ(ipv4Addresses("v0"), std::vector<std::string>{"10.2.0.1/24"});

  auto rolled = nm.call("CheckpointRollback", "o", {checkpoint});
  ASSERT_FALSE(rolled.error) << rolled.output;
  // A map with one entry, from the device path to its result, where 0 means that the device was
  // rolled back.
  EXPECT_EQ(trimmed(rolled.output), "a{su} 1 \"" + devicePath + "\" 0");
  ASSERT_OK(waitForAddress("v0", "10.1.0.1/24", true));
  EXPECT_EQ(ipv4Addresses("v0"), std::vector<std::string>{"10.1.0.1/24"});
  EXPECT_EQ(nm.checkpoints(), "ao 0");
  EXPECT_EQ(nm.activeProfile("v0"), uuid);
  // The rollback puts the settings back in memory but leaves them marked unsaved.
  EXPECT_EQ(nm.profileField(uuid, "ipv4.addresses").value_or("?"), "10.1.0.1/24");
  EXPECT_EQ(flags(), "u 1");

  // The rollback used the checkpoint up, so a second one with the same path must fail.
  auto again = nm.call("CheckpointRollback", "o", {checkpoint});
  EXPECT_TRUE(again.error);
  EXPECT_EQ(trimmed(again.output), "Call failed: checkpoint " + checkpoint + " does not exist");
}

// Covers the two other ways a checkpoint ends: its timeout runs out and the old address returns,
// or it is destroyed and the device is left alone.
TEST_F(RealNetworkManager, CheckpointExpiryRollsTheDeviceBackAndDestroyEndsIt) {
  auto devicePath = NetworkManager::objectPath(nm.call("GetDeviceByIpIface", "s", {"v0"}).output);
  ASSERT_FALSE(devicePath.empty());

  // A short timeout stands for the 120 s of the real change.
  auto created = nm.call("CheckpointCreate", "aouu", {"1", devicePath, "3", "0"});
  ASSERT_FALSE(created.error) << created.output;
  ASSERT_FALSE(nm.nmcli({"connection", "modify", "--temporary", "uuid", uuid, "ipv4.addresses", "10.3.0.1/24"}).error);
  ASSERT_OK(nm.up(uuid, "v0"));
  // The new address has to be seen within the 3 seconds that began at CheckpointCreate, since the
  // expiry takes it away again.
  ASSERT_OK(waitForAddress("v0", "10.3.0.1/24", true));
  // Nothing here asks for a rollback; the list becoming empty shows that the timeout fired. The 60
  // s only bound the wait.
  ASSERT_OK(waitFor([&] { return nm.checkpoints() == "ao 0"; }, 60s, "the checkpoint to expire"));
  ASSERT_OK(waitForAddress("v0", "10.1.0.1/24", true));
  EXPECT_EQ(ipv4Addresses("v0"), std::vector<std::string>{"10.1.0.1/24"});

  // Without timeout, adjusted, then destroyed: the device keeps what it runs.
  created = nm.call("CheckpointCreate", "aouu", {"1", devicePath, "0", "0"});
  ASSERT_FALSE(created.error) << created.output;
  const std::string checkpoint = NetworkManager::objectPath(created.output);
  auto adjusted = nm.call("CheckpointAdjustRollbackTimeout", "ou", {checkpoint, "120"});
  EXPECT_FALSE(adjusted.error) << adjusted.output;
  // These methods return no value, so busctl prints nothing at all on success.
  EXPECT_EQ(adjusted.output, "");
  auto destroyed = nm.call("CheckpointDestroy", "o", {checkpoint});
  EXPECT_FALSE(destroyed.error) << destroyed.output;
  EXPECT_EQ(destroyed.output, "");
  EXPECT_EQ(nm.checkpoints(), "ao 0");
  EXPECT_EQ(ipv4Addresses("v0"), std::vector<std::string>{"10.1.0.1/24"});
}

// Uses plain objects instead of the fixture because the test itself decides when each one starts
// and stops.
TEST(RealNetworkManagerFixture, StopEndsEveryProcessAndStartsAgain) {
  SystemBus bus;
  ASSERT_OK(bus.start());
  {
    NetworkManager nm;
    ASSERT_OK(nm.start(bus));
    EXPECT_TRUE(nm.running());
    nm.stop();
    EXPECT_FALSE(nm.running());
    // A NetworkManager that is gone no longer answers on the bus.
    EXPECT_TRUE(nm.nmcli({"-t", "-f", "RUNNING", "general"}).error);
  }
  NetworkManager again;
  // A second NetworkManager must come up on the same, still running bus, which fails if the first
  // one left something behind that blocks it.
  ASSERT_OK(again.start(bus));
  EXPECT_TRUE(again.running());
  bus.stop();
  EXPECT_FALSE(bus.running());
}

}  // namespace
}  // namespace kiv::kivtest
