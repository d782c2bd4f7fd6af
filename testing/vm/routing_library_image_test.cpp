// The routing transaction as a library in the full image, served on a socket
// of its own, with the Server's clock under the test's control: a pending
// activation past its deadline rolled back by the reconciliation pass, and VRF
// membership of a preserved profile (activation, confirmation, then an
// interface change of the member confirmed and one rolled back, which move
// and restore the member's journaled policy digest), then a start over that
// journal as an older version wrote it, which moves the owned routes to
// protocol 200. Management safeguards are
// off, as in a test of the library: no roles file and no service context.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/server.h"
#include "image_support.h"
#include "kivtest/network_manager.h"
#include "platform/http_server.h"
#include "routing_image_plans.h"

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;
namespace hn = kiv::hostnetwork;
namespace http = kiv::platform::http;

constexpr char kStateDir[] = "/var/lib/kiv-network-library";
constexpr char kSocket[] = "/run/kiv-network-library.sock";
const std::string kOwner(64, 'b');

bool exists(const std::string& link) { return ::access(("/sys/class/net/" + link).c_str(), F_OK) == 0; }

class RoutingLibraryImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prepared) {
      prepared = true;
      ASSERT_NO_FATAL_FAILURE(preparePorts({"52:54:00:4b:49:71", "52:54:00:4b:49:72", "52:54:00:4b:49:73"}, "10.99.1.2/24",
                                           "10.99.3.2/24", ports));
      ASSERT_NO_FATAL_FAILURE(applianceFiles({}));
      ready = true;
    }
    ASSERT_TRUE(ready) << "the ports could not be prepared";
    ASSERT_NO_FATAL_FAILURE(sh(std::string("rm -rf ") + kStateDir + " " + kSocket + "\nmkdir -m 0700 " + kStateDir));
    server.StateDir = kStateDir;
    server.Now = [this] { return kiv::platform::SystemTime(std::chrono::system_clock::now()) + shift.load(); };
    auto listener = http::listenUnix(kSocket);
    ASSERT_TRUE(listener) << listener.error().message();
    serving = std::thread([this, fd = std::move(*listener)]() mutable { (void)httpServer.serve(std::move(fd)); });
  }

  void TearDown() override {
    httpServer.shutdown(10s);
    if (serving.joinable()) serving.join();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return kiv::vmtest::call(kSocket, kOwner, method, path, body);
  }

  json status() { return routingStatus(kSocket, kOwner); }

  std::string activate(const hn::RoutingRequest& r) {
    Answer a = call("POST", "/network/routing/activate", activateBody(r));
    EXPECT_EQ(a.status, 202) << a.raw;
    EXPECT_EQ(at(a.body, {"applied"}), false) << a.raw;
    return text(a.body, {"id"});
  }

  json journal() { return json::parse(readFile(std::string(kStateDir) + "/routing.json"), nullptr, false); }

  static inline bool prepared = false, ready = false;
  static inline Ports ports;
  // The journal as the case with a confirmed plan left it.
  static inline json confirmed;
  std::atomic<std::chrono::seconds> shift{0s};
  hn::Server server;
  http::Server httpServer{[this](http::Request& req, http::Response& res) { server.ServeHTTP(req, res); },
                          http::Limits{}};
  std::thread serving;
};

TEST_F(RoutingLibraryImage, AnActivationPastItsDeadlineIsRolledBackByThePass) {
  const PortState a = portState(ports.a), b = portState(ports.b);
  const std::string id = activate(bluePlan(ports, 1));
  waitRouting(kSocket, kOwner, routingApplied, "applied");
  ASSERT_TRUE(exists("blue"));
  EXPECT_EQ(portState(ports.a).master, "blue");

  // Before the deadline the pass leaves the transaction pending.
  ASSERT_TRUE(server.Reconcile(ctx()));
  EXPECT_EQ(at(status(), {"activation", "status"}), "pending");
  shift = 121s;
  auto passed = server.Reconcile(ctx());
  EXPECT_TRUE(passed) << passed.error().message();
  json s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
  EXPECT_EQ(at(s, {"activation", "id"}), id);
  EXPECT_TRUE(s["active"].is_null()) << s.dump();
  EXPECT_FALSE(exists("blue"));
  EXPECT_FALSE(exists("vl10"));
  for (auto [port, base] : {std::pair{ports.a, a}, std::pair{ports.b, b}}) {
    auto back =
        kiv::kivtest::waitFor([&] { return portState(port) == base; }, 60s, port + " handed back", kServicePoll);
    EXPECT_TRUE(back) << port << ": " << describe(portState(port)) << ", before: " << describe(base);
  }
}

// The member's profile as its four membership values.
std::string membership(const std::string& uuid) {
  return trimmed(nmcli({"--escape", "no", "-g", "connection.master,connection.slave-type,ipv4.route-table,ipv6.route-table",
                        "connection", "show", "uuid", uuid}));
}

// Every profile member record of the routing journal for `port`: the active
// record, the transaction's request and its previous record.
std::vector<json> members(const json& j, const std::string& port) {
  std::vector<json> out;
  for (const json& r : {at(j, {"active"}), at(j, {"transaction", "request"}), at(j, {"transaction", "previous"})}) {
    json m = at(r, {"profiles", port});
    if (!m.is_null()) out.push_back(m);
  }
  return out;
}

TEST_F(RoutingLibraryImage, APreservedProfileJoinsBlueAndFollowsAnInterfaceChange) {
  const std::string original = membership(ports.uuidC);
  const PortState base = portState(ports.c);
  hn::RoutingRequest r = bluePlan(ports, 2);
  r.plan.vlans = hn::PlanList<hn::RoutingVLAN>::emptyList();
  r.plan.vrfs[0].profileInterfaces = {ports.c};
  // Joined, then rolled back: the four values and the link as before.
  auto joined = [&] {
    waitRouting(kSocket, kOwner, routingApplied, "applied");
    json j = journal();
    const std::string controller = text(j, {"transaction", "request", "controllers", "blue", "uuid"});
    EXPECT_FALSE(controller.empty()) << j.dump();
    EXPECT_EQ(trimmed(nmcli({"-g", "connection.uuid", "connection", "show", "id", "kiv-routing-vrf-blue"})),
              controller);
    EXPECT_EQ(membership(ports.uuidC), controller + "\nvrf\n100\n100");
    auto enslaved = kiv::kivtest::waitFor(
        [&] { return ip({"-o", "link", "show", "master", "blue"}).find(": " + ports.c + ":") != std::string::npos; },
        60s, ports.c + " in blue");
    EXPECT_TRUE(enslaved) << ip({"-d", "link", "show"});
    return controller;
  };
  std::string id = activate(r);
  joined();
  Answer back = call("POST", "/network/routing/rollback", json{{"id", id}}.dump());
  EXPECT_EQ(back.status, 202) << back.raw;
  waitRouting(kSocket, kOwner, [](const json& s) { return at(s, {"activation", "status"}) == "rolled_back"; }, "rolled back");
  EXPECT_EQ(membership(ports.uuidC), original);
  auto restored =
      kiv::kivtest::waitFor([&] { return portState(ports.c) == base; }, 60s, ports.c + " restored", kServicePoll);
  EXPECT_TRUE(restored) << describe(portState(ports.c)) << ", before: " << describe(base);

  // Joined and confirmed. The confirmation needs the member joined, which
  // NetworkManager does in its own time; on a host so slow that this took
  // the margin kiv-network keeps before the deadline, the confirmation is
  // refused and the pass at the deadline rolls the change back (checked),
  // and the change is made again.
  std::string controller;
  for (int tries = 1;; ++tries) {
    r = bluePlan(ports, 2 + tries);
    r.plan.vlans = hn::PlanList<hn::RoutingVLAN>::emptyList();
    r.plan.vrfs[0].profileInterfaces = {ports.c};
    const auto started = std::chrono::steady_clock::now();
    id = activate(r);
    controller = joined();
    took("the member joined blue, since the activation,", started);
    Answer c = call("POST", "/network/routing/confirm", json{{"id", id}}.dump());
    if (c.status == 200) break;
    std::cout << "the member joined too close to the deadline: " << c.raw << std::endl;
    EXPECT_EQ(c.status, 409) << c.raw;
    EXPECT_EQ(at(c.body, {"error"}), "activation not ready or deadline too close") << c.raw;
    shift = 121s;
    auto passed = server.Reconcile(ctx());
    shift = 0s;
    ASSERT_TRUE(passed) << passed.error().message();
    json s = status();
    EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
    EXPECT_EQ(membership(ports.uuidC), original);
    ASSERT_LT(tries, 3) << "never confirmed in time";
  }

  // An interface change of the member, confirmed: every record holding the
  // member moves to the profile's new digest.
  const std::vector<json> held = members(journal(), ports.c);
  ASSERT_FALSE(held.empty()) << journal().dump();
  const std::string before = text(held[0], {"policyDigest"});
  auto change = [&](const std::string& address, const std::string& completion) {
    const json request = {{"interface", ports.c}, {"method", "static"}, {"addresses", {address}},
                          {"gateway", ""}, {"dns", json::array()}, {"dnsMode", "manual"}};
    Answer a = call("POST", "/network/configure", request.dump());
    ASSERT_EQ(a.status, 202) << a.raw;
    const std::string changeID = text(a.body, {"id"});
    Answer done;
    auto answered = kiv::kivtest::waitFor(
        [&] {
          done = call("POST", completion, json{{"id", changeID}}.dump());
          return done.status != 409 || at(done.body, {"error"}) != "change not ready or confirmation deadline too close";
        },
        120s, completion, kRoutingStatusPoll);
    ASSERT_TRUE(answered) << done.raw;
    ASSERT_EQ(done.status, 202) << done.raw;
    // The completion runs 2 s after its answer; the next configure waits for it.
    auto settled = kiv::kivtest::waitFor(
        [&] {
          auto again = call("POST", completion, json{{"id", changeID}}.dump());
          return again.status == 409 && at(again.body, {"error"}) == "network change is no longer pending";
        },
        120s, "the interface change settled", kRoutingStatusPoll);
    ASSERT_TRUE(settled);
  };
  ASSERT_NO_FATAL_FAILURE(change("10.99.3.3/24", "/network/confirm"));
  json j = journal();
  const std::vector<json> moved = members(j, ports.c);
  ASSERT_FALSE(moved.empty()) << j.dump();
  const std::string after = text(moved[0], {"policyDigest"});
  EXPECT_NE(after, before);
  for (const json& m : moved) {
    EXPECT_EQ(at(m, {"policyDigest"}), after) << j.dump();
    EXPECT_EQ(at(m, {"active"}), true);
    EXPECT_EQ(at(m, {"up"}), true);
  }
  EXPECT_NE(ip({"-4", "address", "show", "dev", ports.c}).find("10.99.3.3/24"), std::string::npos);

  // One rolled back: the digests and flags as they were.
  ASSERT_NO_FATAL_FAILURE(change("10.99.3.4/24", "/network/rollback"));
  EXPECT_EQ(members(journal(), ports.c), moved);
  EXPECT_EQ(membership(ports.uuidC), controller + "\nvrf\n100\n100");
  confirmed = journal();
}

// A start over the journal the previous case confirmed, as an older version
// left it: identity 0 and the owned blackholes of blue under protocol 196.
// The start-up recovery (what kiv-network runs before it serves) moves them
// to 200 and records identity 200 with nothing for the console.
TEST_F(RoutingLibraryImage, AStartMovesARecordLeftByAnOlderVersionToProtocol200) {
  ASSERT_TRUE(confirmed.is_object() && confirmed["active"].is_object()) << "the previous case confirmed no plan";
  const std::string path = std::string(kStateDir) + "/routing.json";
  ASSERT_NO_FATAL_FAILURE(leaveAsAnOlderVersion(path, confirmed, 100));

  auto recovered = server.Recover(ctx());
  ASSERT_TRUE(recovered) << recovered.error().message();
  expectMovedToProtocol200(path, 100);
  const json s = status();
  EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump();
  EXPECT_EQ(at(s, {"active", "revision"}), at(confirmed, {"active", "revision"})) << s.dump();
}

}  // namespace
