// Ethernet profile provisioning in the full image: the virtio adapter vmrun
// adds, which NetworkManager (told no-auto-default=*) leaves without a profile,
// is listed as preparable by the real kiv-network, gets its generated profile
// with the journaled UUID, and a second request creates nothing.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;

constexpr char kMAC[] = "52:54:00:4b:49:56";  // the one vmrun is given
constexpr char kSocket[] = "/run/kiv-network/control.sock";
const std::string kOwner(64, 'c');

Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
  return kiv::vmtest::call(kSocket, kOwner, method, path, body);
}

TEST(EthernetProfileImage, ANewVirtioAdapterGetsItsGeneratedProfileOnce) {
  const std::string nic = adapter(kMAC);
  ASSERT_FALSE(nic.empty()) << "no adapter with " << kMAC;
  // No profile of NetworkManager's own making, and nothing on the wire.
  ASSERT_NO_FATAL_FAILURE(resetNetworkManager({nic}));
  ASSERT_NO_FATAL_FAILURE(applianceFiles({}));

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network.log", 300s));

  Answer inventory = call("GET", "/network");
  ASSERT_EQ(inventory.status, 200) << inventory.raw << daemon.logTail();
  json entry;
  for (const auto& e : inventory.body["interfaces"])
    if (e.value("name", "") == nic) entry = e;
  ASSERT_TRUE(entry.is_object()) << inventory.raw;
  EXPECT_EQ(entry["mac"], kMAC);
  EXPECT_EQ(entry["observedKind"], "ethernet");
  EXPECT_EQ(entry.value("preparable", false), true) << entry.dump();
  EXPECT_EQ(entry["roleEligible"], true);
  EXPECT_EQ(entry["configurationSource"], "unconfigured");
  EXPECT_EQ(entry["config"], json::parse(R"({"addresses":[],"dns":[],"dnsMode":"automatic","gateway":"",)"
                                         R"("interface":")" + nic + R"(","method":"dhcp"})"));
  // A virtio adapter sits on the virtio bus, not PCI: only the machine is known.
  EXPECT_EQ(entry["hardware"], json::parse(R"j({"manufacturer":"QEMU","product":"Standard PC (i440FX + PIIX, 1996)"})j"));

  const std::string body = R"({"interface":")" + nic + R"(","mac":"52-54-00-4B-49-56"})";
  Answer made = call("POST", "/network/ethernet-profile", body);
  ASSERT_EQ(made.status, 200) << made.raw << daemon.logTail();
  EXPECT_EQ(made.body["interface"], nic);
  EXPECT_EQ(made.body["mac"], kMAC);
  EXPECT_EQ(made.body["config"]["method"], "dhcp") << made.raw;
  EXPECT_EQ(made.body["config"]["interface"], nic);

  json intents = json::parse(readFile("/var/lib/kiv-network/ethernet-profiles.json"), nullptr, false);
  ASSERT_TRUE(intents.is_object());
  EXPECT_EQ(intents["format"], 1);
  EXPECT_EQ(intents["profiles"][nic]["mac"], kMAC);
  const std::string uuid = intents["profiles"][nic].value("uuid", "");
  EXPECT_EQ(trimmed(run("/usr/bin/nmcli", {"-g", "connection.uuid", "connection", "show",
                                                            "kiv-ethernet-" + nic})),
            uuid);
  EXPECT_EQ(trimmed(run("/usr/bin/nmcli", {"--escape", "no", "-g", "802-3-ethernet.mac-address,connection.autoconnect,"
                                                            "ipv4.method,ipv6.method", "connection", "show", "uuid", uuid})),
            "52:54:00:4B:49:56\nno\nauto\ndisabled");

  const std::string profiles = run("/usr/bin/nmcli", {"-g", "UUID", "connection", "show"});
  Answer again = call("POST", "/network/ethernet-profile", body);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(run("/usr/bin/nmcli", {"-g", "UUID", "connection", "show"}), profiles);

  // The adapter has its own profile now and is edited like any other.
  Answer after = call("GET", "/network");
  for (const auto& e : after.body["interfaces"])
    if (e.value("name", "") == nic) {
      EXPECT_FALSE(e.contains("preparable")) << e.dump();
      EXPECT_EQ(e["configurationSource"], "network-manager");
      EXPECT_EQ(e["editable"], true);
    }
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

}  // namespace
