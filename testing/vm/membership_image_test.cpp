// VRF membership of a preserved profile in the full image, against the real
// NetworkManager on a kernel with VRF devices: the saved profile of dummy port
// lan5 (10.1.0.5/24, active) joins VRF "blue" (table 100, created with the
// ownership marks as host apply does) through the owned controller profile
// "kiv-routing-vrf-blue", and release gives it back. Then NetworkManager
// re-creates the VRF from the controller profile without the marks, and the
// start-up repair puts them back.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/server.h"
#include "image_support.h"

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
namespace hn = kiv::hostnetwork;

std::string field(const std::string& uuid, const std::string& key) {
  return trimmed(nmcli({"-g", key, "connection", "show", "uuid", uuid}));
}

// Whether `ip link show master blue` lists the port.
bool enslaved(const std::string& port) {
  return ip({"-o", "link", "show", "master", "blue"}).find(": " + port + ":") != std::string::npos;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

hn::routingRecord request() {
  hn::RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  p.managementCIDRs = {"192.168.100.0/24"};
  p.vrfs = {hn::RoutingVRF{.name = "blue", .table = 100, .profileInterfaces = {"lan5"}}};
  hn::routingRecord r;
  r.revision = 1;
  r.configDigest = std::string(64, 'c');
  r.renderDigest = std::string(64, 'd');
  r.ownership = {1, "standalone", "local", 1};
  r.plan = p;
  r.routeProtocol = 200;
  return r;
}

TEST(MembershipImage, PreservedProfileJoinsAndLeavesItsVRF) {
  nmcli({"--wait", "60", "general", "status"});
  nmcli({"connection", "add", "type", "dummy", "ifname", "lan5", "con-name", "lan5", "connection.autoconnect", "no",
         "ipv4.method", "manual", "ipv4.addresses", "10.1.0.5/24", "ipv6.method", "disabled"});
  const std::string port = trimmed(nmcli({"-g", "connection.uuid", "connection", "show", "id", "lan5"}));
  ASSERT_FALSE(port.empty());
  nmcli({"--wait", "60", "connection", "up", "uuid", port});
  ip({"link", "add", "name", "blue", "group", "31999", "type", "vrf", "table", "100"});
  ip({"link", "set", "dev", "blue", "alias", "kiv:standalone:v1"});
  ip({"link", "set", "dev", "blue", "up"});

  hn::Server server;
  hn::routingRecord record = request();
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links) << links.error().message();
  auto maps = hn::routingMembershipPrepare(server, ctx(), nullptr, *links, record);
  ASSERT_TRUE(maps) << maps.error().message();
  record.profiles = maps->profiles;
  record.controllers = maps->controllers;
  ASSERT_TRUE(hn::validateMembership(record));
  const hn::routingProfileMember member = record.profiles.at("lan5");
  EXPECT_EQ(member.uuid, port);
  EXPECT_TRUE(member.active);
  EXPECT_EQ(member.original, (hn::routingProfileFields{"", "", "0", "0"}));
  const std::string controller = record.controllers.at("blue").uuid;

  auto st = hn::routingMembershipApply(server, ctx(), record, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(field(controller, "connection.id"), "kiv-routing-vrf-blue");
  EXPECT_EQ(field(port, "connection.master"), controller);
  EXPECT_EQ(field(port, "connection.slave-type"), "vrf");
  EXPECT_EQ(field(port, "ipv4.route-table"), "100");
  EXPECT_EQ(field(port, "ipv6.route-table"), "100");
  EXPECT_TRUE(waitFor([] { return enslaved("lan5"); })) << ip({"-d", "link", "show"});
  EXPECT_NE(ip({"route", "show", "table", "100"}).find("10.1.0.0/24 dev lan5"), std::string::npos);
  links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  auto complete = hn::routingMembershipVerify(server, ctx(), record, *links);
  ASSERT_TRUE(complete) << complete.error().message();
  EXPECT_TRUE(*complete);
  // Applying again finds everything in place.
  st = hn::routingMembershipApply(server, ctx(), record, {});
  ASSERT_TRUE(st) << st.error().message();

  // NetworkManager re-creates the VRF from the controller profile without the
  // marks; the start-up repair puts them back.
  ip({"link", "delete", "dev", "blue"});
  nmcli({"--wait", "60", "connection", "up", "uuid", controller});
  ASSERT_TRUE(waitFor([&] {
    auto l = server.routingLinks(ctx());
    return l && l->contains("blue") && l->at("blue").kind == "vrf";
  }));
  links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  EXPECT_NE(links->at("blue").group, "31999");
  hn::routingState state;
  state.active = record;
  st = hn::routingMembershipRecoverControllers(server, ctx(), state);
  ASSERT_TRUE(st) << st.error().message();
  links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  EXPECT_EQ(links->at("blue").group, "31999");
  EXPECT_EQ(links->at("blue").alias, "kiv:standalone:v1");
  nmcli({"--wait", "60", "connection", "up", "uuid", port});
  EXPECT_TRUE(waitFor([] { return enslaved("lan5"); }));

  // Release: the four values from before and the port active outside the VRF.
  st = hn::routingMembershipRelease(server, ctx(), record, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(field(port, "connection.master"), "");
  EXPECT_EQ(field(port, "connection.slave-type"), "");
  EXPECT_EQ(field(port, "ipv4.route-table"), "0");
  EXPECT_EQ(field(port, "ipv6.route-table"), "0");
  EXPECT_TRUE(waitFor([] { return !enslaved("lan5"); }));
  EXPECT_EQ(field(port, "GENERAL.STATE"), "activated");
  st = hn::routingControllerRemove(server, ctx(), record, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  auto gone = kiv::platform::runProcess(ctx(), "/usr/bin/nmcli", {"connection", "show", "uuid", controller});
  EXPECT_TRUE(gone.error) << gone.output;
}

}  // namespace
