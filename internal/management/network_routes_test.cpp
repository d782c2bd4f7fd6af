// The routes under /api/network against a scripted kiv-network: what is sent,
// what is relayed, and the route's own answers when the call cannot be made.
#include <gtest/gtest.h>

#include "management/admin_testing.h"
#include "management/network.h"
#include "management/network_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {
namespace {

using testing::FakeNetwork;

// Used for nslookup as well, because server may be left out of a diagnostic request.
constexpr char kPing[] = R"({"vrf":"","interface":"eth0","address":"192.0.2.1"})";
constexpr char kTrace[] =
    R"({"vrf":"","interface":"eth0","source":"198.51.100.1","destination":"192.0.2.1","protocol":"tcp","port":443})";

// Gives the server an administrator with a known name and salt, so that the owner sent with each
// call can be computed here and compared exactly.
class NetworkRoutesTest : public testing::NetworkAdminTest {
 protected:
  // The base class has to run first, since it provides the server_ that is changed here.
  void SetUp() override {
    NetworkAdminTest::SetUp();
    server_->state.Admin = credential{.Username = "admin0", .Salt = std::string(32, '5')};
  }
  // The lowercase hex SHA-256 of name, colon and salt, worked out separately from the code under
  // test.
  std::string owner() const { return platform::hexEncode(platform::sha256("admin0:" + std::string(32, '5'))); }
};

// noClient is expected when the server has no network client at all, failed when there is one but
// its call returns an error.
struct RouteCase {
  std::string method, path, body;
  std::string noClient, failed;  // the route's two sentences
};

const std::vector<RouteCase>& routeCases() {
  // Each body must pass its route's own checks, such as the confirmation word for rollback.
  // Otherwise the route would answer 400 and the call under test would not be reached. Built once
  // and shared by the tests that walk all the routes.
  static const std::vector<RouteCase> cases = {
      {"GET", "/api/network", "", "NIC management is unavailable on this appliance",
       "NIC helper is unavailable; inspect kiv-network.service"},
      {"POST", "/api/network/configure", R"({"confirmation":"apply"})",
       "NIC management is unavailable on this appliance", "NIC helper is unavailable; inspect kiv-network.service"},
      {"POST", "/api/network/rollback", R"({"confirmation":"rollback","id":"x"})",
       "NIC management is unavailable on this appliance", "NIC helper is unavailable; inspect kiv-network.service"},
      {"POST", "/api/network/ping", kPing, "Network diagnostics are unavailable",
       "Network diagnostic could not complete; inspect the network helper service"},
      {"POST", "/api/network/nslookup", kPing, "Network diagnostics are unavailable",
       "Network diagnostic could not complete; inspect the network helper service"},
      {"POST", "/api/network/packet-trace", kTrace, "Packet tracer unavailable",
       "Packet trace did not complete; retry after its 12-second capture window"},
      {"GET", "/api/network/interface-firewall", "", "Interface firewall is unavailable",
       "The interface firewall request could not complete; refresh to inspect its status"},
      {"POST", "/api/network/interface-firewall", R"({"rules":[]})", "Interface firewall is unavailable",
       "The interface firewall request could not complete; refresh to inspect its status"},
      {"POST", "/api/routing/inspect", R"({"kind":"vrfs"})", "live inspection is unavailable on this appliance",
       "live inspection helper is unavailable; inspect kiv-network.service"},
      {"GET", "/api/logging", "", "Remote logging is unavailable",
       "Logging request did not complete; reload logging settings before retrying"},
      {"POST", "/api/logging/test", R"({"revision":3})", "Remote logging is unavailable",
       "Logging request did not complete; reload logging settings before retrying"},
      {"GET", "/api/routing/bgp-keys", "", "BGP key management is unavailable", "BGP key helper is unavailable"},
      {"POST", "/api/routing/bgp-keys", R"({"operation":"prefer","generation":1,"chain":"a","id":2})",
       "BGP key management is unavailable", "BGP key helper is unavailable"},
  };
  return cases;
}

// A missing client is a normal state of the server: each route answers 503 with a sentence that
// names the feature, and does not crash on the null pointer.
TEST_F(NetworkRoutesTest, WithoutAClientEachRouteAnswersItsOwnSentence) {
  server_->options.NetworkControl = nullptr;
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.path);
    expectError(serve(c.method, c.path, c.body), 503, c.noClient);
  }
  // Packet trace refuses before it reads the body; diagnostics read it first.
  expectError(serve("POST", "/api/network/packet-trace", "not json"), 503, "Packet tracer unavailable");
  expectError(serve("POST", "/api/network/ping", "not json"), 400, "invalid JSON request");
  // Well-formed JSON gets the same refusal when its members are not those of a diagnostic request.
  expectError(serve("POST", "/api/network/ping", R"({"vrf":"","count":3})"), 400, "invalid JSON request");
  expectError(serve("PUT", "/api/network/interface-label", R"({"interface":"eth0","mac":"","label":"x"})"), 503,
              "Interface inventory is unavailable.");
}

// The interface firewall POST first probes the inventory with the lock held:
// that probe finds kiv-network idle, the call itself gets `reply`.
void idleProbeThen(FakeNetwork& network, platform::Result<NetworkReply> reply) {
  // reply is captured by copy because the script runs after this function has returned.
  network.script([reply](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
    // The probe is known by two signs together. GET /api/network uses the empty operation too, but
    // without the lock, so it still gets reply.
    if (c.operation.empty() && c.lockHeld) return NetworkReply{200, R"({"networkBusy":false})"};
    return reply;
  });
}

TEST_F(NetworkRoutesTest, AFailedCallAnswersTheRoutesOwnSentence) {
  // Without the idle answer the interface firewall POST would already stop at its probe and not
  // reach the failure meant for the call itself.
  idleProbeThen(*network_, platform::fail("connect: No such file or directory"));
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.path);
    expectError(serve(c.method, c.path, c.body), 503, c.failed);
  }
}

TEST_F(NetworkRoutesTest, AnswersOfKivNetworkAreRelayedUnchanged) {
  // The extra member field would be lost if a route rebuilt the error from its sentence alone.
  idleProbeThen(*network_, NetworkReply{409, R"({"error":"owned by another administrator","field":"id"})"});
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = serve(c.method, c.path, c.body);
    EXPECT_EQ(w.status, 409);
    // There is no newline at the end, unlike in the errors kiv-api writes itself: the body is
    // passed on as bytes.
    EXPECT_EQ(w.body, R"({"error":"owned by another administrator","field":"id"})");
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
  }
  // The calls include the inventory probe, which must carry the owner as well.
  for (const auto& call : network_->calls()) EXPECT_EQ(call.owner, owner()) << call.operation;
}

// Walks one request per kind of route and compares the operation, the exact body and the state of
// the server lock during the call.
TEST_F(NetworkRoutesTest, WhatIsSentAndWhetherTheLockIsKept) {
  // operation is what follows /network on the control socket; sent is compared byte for byte, so
  // the order of members counts.
  struct Case {
    std::string method, path, body;
    std::string operation, sent;
    bool lockHeld;
  };
  // Confirmed changes lose their confirmation word and have their names sorted at each depth: z,
  // a{y,b}, m becomes a{b,y}, m, z. Diagnostics are written in a fixed order that starts with vrf
  // and interface, and an empty server or a missing port is left out. The lock is kept for the
  // confirmed changes and given up for reads, diagnostics and the interface firewall.
  const Case cases[] = {
      {"GET", "/api/network", "", "", "", false},
      {"POST", "/api/network/configure", R"({"z":1,"confirmation":"apply","a":{"y":[true],"b":null},"m":"x"})",
       "/configure", R"({"a":{"b":null,"y":[true]},"m":"x","z":1})", true},
      {"POST", "/api/network/confirm", R"({"confirmation":"confirm","id":"t1"})", "/confirm", R"({"id":"t1"})", true},
      {"POST", "/api/network/rollback", R"({"confirmation":"rollback"})", "/rollback", "{}", true},
      {"POST", "/api/network/roles", R"({"confirmation":"assign","wan":"eth1"})", "/roles", R"({"wan":"eth1"})",
       true},
      {"POST", "/api/network/ethernet-profile", R"({"confirmation":"prepare"})", "/ethernet-profile", "{}", true},
      {"POST", "/api/network/traceroute", R"({"server":"","address":"192.0.2.1","interface":"eth0","vrf":"blue"})",
       "/traceroute", R"({"vrf":"blue","interface":"eth0","address":"192.0.2.1"})", false},
      {"POST", "/api/network/nslookup", R"({"vrf":"","interface":"","address":"kiv.lan","server":"192.0.2.53"})",
       "/nslookup", R"({"vrf":"","interface":"","address":"kiv.lan","server":"192.0.2.53"})", false},
      {"POST", "/api/network/packet-trace",
       R"({"protocol":"icmp","destination":"192.0.2.1","source":"198.51.100.1","interface":"eth0","vrf":""})",
       "/packet-trace",
       R"({"vrf":"","interface":"eth0","source":"198.51.100.1","destination":"192.0.2.1","protocol":"icmp"})", false},
      {"GET", "/api/network/interface-firewall", "", "/interface-firewall", "", false},
      {"POST", "/api/network/interface-firewall", R"({"b":2,"a":1})", "/interface-firewall", R"({"a":1,"b":2})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // One answer serves twice: as the idle inventory for the interface firewall's probe and as the
    // reply to the call itself.
    network_->answer(200, R"({"networkBusy":false})");
    // The fake keeps the calls of earlier cases, so only growth past this count shows that this
    // case made a call.
    const auto before = network_->calls().size();
    auto w = serve(c.method, c.path, c.body);
    EXPECT_EQ(w.status, 200) << w.body;
    auto calls = network_->calls();
    // The interface firewall POST probes the inventory first.
    ASSERT_GE(calls.size(), before + 1);
    // The last call is the route's own; a probe comes before it.
    const auto& call = calls.back();
    EXPECT_EQ(call.operation, c.operation);
    EXPECT_EQ(call.body, c.sent);
    EXPECT_EQ(call.lockHeld, c.lockHeld);
    EXPECT_EQ(call.owner, owner());
  }
}

// The word must be the exact string of the route in question. Another case, a boolean, null, a
// missing member or the word of another route does not count.
TEST_F(NetworkRoutesTest, InterfaceChangesNeedTheirConfirmationWord) {
  for (std::string body : {R"({})", R"({"confirmation":"Apply"})", R"({"confirmation":true})",
                           R"({"confirmation":"confirm"})", R"({"confirmation":null})"}) {
    expectError(serve("POST", "/api/network/configure", body), 400, "explicit network confirmation required");
  }
  expectError(serve("POST", "/api/network/confirm", R"({"confirmation":"apply"})"), 400,
              "explicit network confirmation required");
  // An array cannot carry a confirmation, so it is refused as a request before the word is looked
  // for.
  expectError(serve("POST", "/api/network/configure", R"(["apply"])"), 400, "invalid JSON request");
  // All these refusals come before kiv-network is called.
  EXPECT_TRUE(network_->calls().empty());
  // Not routes of this handler: the gate's 404.
  expectError(serve("DELETE", "/api/network/interface-firewall"), 404, "API route not found");
  expectError(serve("POST", "/api/network/unknown", "{}"), 404, "API route not found");
  // The path exists, but only for POST.
  expectError(serve("GET", "/api/network/configure"), 404, "API route not found");
  EXPECT_TRUE(network_->calls().empty());
}

TEST_F(NetworkRoutesTest, MaintenanceHoldsChangesButNotTheirConfirmation) {
  server_->powerPending = true;
  for (std::string path : {"configure", "roles", "ethernet-profile"}) {
    // Each route gets its right word, so that the 409 can only come from the pending maintenance
    // and not from a missing confirmation.
    std::string word = path == "configure" ? "apply" : path == "roles" ? "assign" : "prepare";
    expectError(serve("POST", "/api/network/" + path, R"({"confirmation":")" + word + "\"}"), 409,
                "wait for appliance maintenance to finish");
  }
  EXPECT_TRUE(network_->calls().empty());
  // Confirm and rollback finish a change that has already begun. Holding them back would leave it
  // pending while the maintenance waits.
  EXPECT_EQ(serve("POST", "/api/network/confirm", R"({"confirmation":"confirm"})").status, 200);
  EXPECT_EQ(serve("POST", "/api/network/rollback", R"({"confirmation":"rollback"})").status, 200);
  EXPECT_EQ(network_->calls().size(), 2u);
}

TEST_F(NetworkRoutesTest, TheApplyingGuardLeavesReadsDiagnosticsAndLoggingAlone) {
  // Set by hand, without a call under way, to test the guard on its own.
  server_->networkApplying = true;
  const std::string guard =
      "Configuration changes are applying; retain these edits and retry after the operation finishes";
  // The guard comes before both route lookup and body checks: the unknown path would otherwise
  // give 404, and configure without its word 400.
  for (std::string path : {"/api/network/configure", "/api/network/confirm", "/api/network/interface-firewall",
                           "/api/network/unknown", "/api/routing/activate", "/api/routing/inspect",
                           "/api/routing/bgp-keys", "/api/routing/anything"})
    expectError(serve("POST", path, "{}"), 409, guard);
  EXPECT_TRUE(network_->calls().empty());

  struct Case {
    std::string method, path, body;
  };
  // Reads pass whatever their path. Of the POSTs, the diagnostics and the logging test pass,
  // although ping and packet-trace lie under the guarded /api/network prefix.
  const Case forwarded[] = {
      {"POST", "/api/network/ping", kPing},
      {"POST", "/api/network/packet-trace", kTrace},
      {"GET", "/api/network", ""},
      {"GET", "/api/network/interface-firewall", ""},
      {"GET", "/api/routing/bgp-keys", ""},
      {"POST", "/api/logging/test", R"({"revision":1})"},
  };
  for (const auto& c : forwarded) EXPECT_EQ(serve(c.method, c.path, c.body).status, 200) << c.path;
  // One call each, so the 200 answers came from kiv-network and not from kiv-api alone.
  EXPECT_EQ(network_->calls().size(), std::size(forwarded));
}

}  // namespace
}  // namespace kiv::management
