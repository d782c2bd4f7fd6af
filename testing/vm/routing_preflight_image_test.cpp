// The routing preflight's NetworkManager checks in the full image, on the
// virtio adapter vmrun adds (a physical port: no link kind): the real nmcli and
// busctl answers for a port without a profile, with an in-memory profile, with
// a saved inactive profile, with a hand-added address (which NetworkManager
// assumes as an external profile), with the saved profile running, and once
// NetworkManager no longer manages the port. Nothing is created on the way.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/profiles.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/server.h"
#include "image_support.h"
#include "kivtest/network_manager.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

using namespace std::chrono_literals;
namespace hn = kiv::hostnetwork;
using namespace kiv::vmtest;

constexpr char kMAC[] = "52:54:00:4b:49:57";  // the one vmrun is given

bool up(const std::string& nic) {
  auto v = nlohmann::json::parse(ip({"-j", "link", "show", "dev", nic}), nullptr, false);
  if (!v.is_array() || v.empty()) return false;
  for (const auto& f : v[0].value("flags", nlohmann::json::array()))
    if (f == "UP") return true;
  return false;
}

// A first activation of blue (table 100) on the adapter.
hn::RoutingRequest request(const std::string& nic) {
  hn::RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  p.managementCIDRs = {"192.168.100.0/24"};
  p.vrfs = {hn::RoutingVRF{.name = "blue", .table = 100, .interfaces = {nic},
                           .addresses = {{nic, "10.1.0.1/24"}}}};
  hn::RoutingRequest r;
  r.revision = 1;
  r.configDigest = std::string(64, 'c');
  r.renderDigest = std::string(64, 'd');
  r.ownership = {1, "standalone", "local", 1};
  r.plan = p;
  return r;
}

TEST(RoutingPreflightImage, TakeoverChecksOnARealPort) {
  const std::string nic = adapter(kMAC);
  ASSERT_FALSE(nic.empty()) << "no adapter with " << kMAC;
  // No profile of NetworkManager's own making, and nothing on the wire.
  ASSERT_NO_FATAL_FAILURE(resetNetworkManager({nic}));

  hn::Server server;
  const hn::RoutingRequest req = request(nic);
  ASSERT_TRUE(req.Validate());
  auto refused = [&](const std::string& want) {
    auto got = server.routingPreflight(ctx(), hn::routingState{}, req);
    ASSERT_FALSE(got) << "accepted";
    EXPECT_EQ(got.error().message(), want)
        << nmcli({"-f", "GENERAL.STATE,GENERAL.CON-UUID", "device", "show", nic})
        << nmcli({"-f", "NAME,UUID,TYPE,DEVICE,ACTIVE", "connection", "show"});
  };

  // No profile at all.
  refused(std::string(hn::errMissingEthernetProfile.name));

  // A profile that lives only in memory.
  nmcli({"connection", "add", "save", "no", "type", "ethernet", "ifname", nic, "con-name", "lan-memory",
         "ipv4.method", "disabled", "ipv6.method", "disabled", "connection.autoconnect", "no"});
  refused("LAN takeover requires a saved unmodified NetworkManager profile");
  nmcli({"connection", "delete", "id", "lan-memory"});

  // A saved plain profile, not running: the baseline says so.
  nmcli({"connection", "add", "type", "ethernet", "ifname", nic, "con-name", "lan",
         "ipv4.method", "disabled", "ipv6.method", "disabled", "connection.autoconnect", "no"});
  const std::string uuid(kiv::platform::trimSpace(nmcli({"-g", "connection.uuid", "connection", "show", "id", "lan"})));
  ASSERT_FALSE(uuid.empty());
  auto got = server.routingPreflight(ctx(), hn::routingState{}, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, hn::routingBaseline>{{nic, {uuid, false, up(nic)}}}));

  // An address put on the idle port by hand would not survive a rollback.
  // NetworkManager assumes it under a generated external profile, which is
  // what gets refused then.
  auto state = [&](std::string_view want) {
    return kiv::kivtest::waitFor(
        [&] {
          auto r = kiv::platform::runProcess(ctx(), "/usr/bin/nmcli", {"-g", "GENERAL.STATE", "device", "show", nic});
          return r.output.find(want) != std::string::npos;
        },
        300s, nic + " " + std::string(want));
  };
  ip({"address", "add", "10.9.9.9/24", "dev", nic});
  auto external = state("connected (externally)");
  ASSERT_TRUE(external) << external.error().message();
  refused("LAN takeover requires a saved unmodified NetworkManager profile");
  ip({"address", "flush", "dev", nic, "scope", "global"});

  // Running it (in place of the external profile).
  nmcli({"--wait", "60", "connection", "up", "uuid", uuid});
  got = server.routingPreflight(ctx(), hn::routingState{}, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, hn::routingBaseline>{{nic, {uuid, true, true}}}));

  // A port NetworkManager was told to leave alone is not taken over.
  nmcli({"device", "set", nic, "managed", "no"});
  refused("LAN takeover requires an originally NetworkManager-managed port");

  // Nothing was created on the way.
  EXPECT_EQ(ip({"-o", "link", "show"}).find(": blue:"), std::string::npos);
}

}  // namespace
