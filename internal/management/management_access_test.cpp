// POST /api/system/management-access: the setting the saved draft holds, sent to
// kiv-network with the lock released.
#include "management/management_access.h"

#include <gtest/gtest.h>

#include "management/network_testing.h"

namespace kiv::management {
namespace {

using namespace testing;

// Starts each test at revision 7 with an idle kiv-network; a test that needs another answer
// replaces the script.
class ManagementAccessTest : public NetworkAdminTest {
 protected:
  void SetUp() override {
    NetworkAdminTest::SetUp();
    // The route compares the request's revision with this one, so apply(7) is current and apply(6)
    // is stale.
    server_->state.Revision = 7;
    idle();
  }
  // kiv-network idle; every other call answered `status` with `body`.
  void idle(int status = 200, std::string body = R"({"applied":true})") {
    // The status and body are captured by copy, so the script does not depend on this function's
    // parameters after it returns.
    network_->script([status, body](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
      // An empty operation is the inventory probe of requireNetworkIdle. It must say networkBusy
      // is false, or the route refuses before its own call.
      if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
      return NetworkReply{status, body};
    });
  }
  FakeResponse apply(std::int64_t revision) {
    return serve("POST", "/api/system/management-access", "{\"revision\":" + std::to_string(revision) + "}");
  }
  // The calls other than the idle probe.
  std::vector<FakeNetwork::Call> sent() {
    // Keeps the order of the calls, so back() is the latest call that was not a probe.
    std::vector<FakeNetwork::Call> out;
    for (auto& c : network_->calls())
      if (!c.operation.empty()) out.push_back(c);
    return out;
  }
};

TEST_F(ManagementAccessTest, SendsTheDraftsSetting) {
  struct Case {
    std::string draft;
    bool enabled;
  };
  // The first two drafts set the two flags to opposite values, so only the precedence of
  // allow_vpn_https explains the result. The others leave it absent or null and fall back to
  // allow_management_web, then to false.
  const Case cases[] = {
      {R"({"management":{"allow_vpn_https":false},"tls":{"allow_management_web":true}})", false},
      {R"({"management":{"allow_vpn_https":true},"tls":{"allow_management_web":false}})", true},
      {R"({"management":{},"tls":{"allow_management_web":true}})", true},
      {R"({"management":{},"tls":{"allow_management_web":false}})", false},
      {R"({"management":{},"tls":{}})", false},
      {R"({"name":"lab"})", false},
      {R"({"management":null,"tls":{"allow_management_web":true}})", true},
      {R"({"management":{"allow_vpn_https":null},"tls":{"allow_management_web":true},"other":[1]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draft);
    server_->state.Config = c.draft;
    // The fake keeps its calls from one case to the next, so each case counts from what was there
    // before.
    const auto before = sent().size();
    auto w = apply(7);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, R"({"applied":true})");
    auto calls = sent();
    // An assertion that stops the test, because back() below needs at least one call.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, "/vpn-profiles/management-access");
    EXPECT_EQ(calls.back().body, c.enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    EXPECT_EQ(calls.back().owner.size(), 64u);
    // releasedCall gives `mu` up before it calls the client.
    EXPECT_FALSE(calls.back().lockHeld);
  }
}

TEST_F(ManagementAccessTest, Refusals) {
  server_->state.Config = R"({"management":{"allow_vpn_https":true}})";
  // Revision 6 against the server's 7 is refused before the idle probe and before the draft is
  // read.
  expectError(apply(6), 409, "Configuration changed; reload System Settings before applying management access");
  // The request cannot choose the setting itself: a member beside revision makes the decoding
  // fail.
  expectError(serve("POST", "/api/system/management-access", R"({"revision":7,"enabled":true})"), 400,
              "invalid JSON request");

  // Each draft is valid JSON with one wrong type: the root, a section or a flag. A bad type is an
  // error, unlike an absent or null member, which falls back.
  for (std::string draft : {R"([])", R"({"management":{"allow_vpn_https":"yes"}})", R"({"management":[]})",
                            R"({"tls":{"allow_management_web":1}})", R"({"tls":true})"}) {
    SCOPED_TRACE(draft);
    server_->state.Config = draft;
    expectError(apply(7), 422, "Invalid management access setting");
  }
  // Each of these drafts passed the idle probe, which sent() leaves out; the forwarding call was
  // not reached.
  EXPECT_TRUE(sent().empty());

  server_->state.Config = R"({"management":{"allow_vpn_https":true}})";
  // Answers busy to every call, so requireNetworkIdle refuses although revision and draft are
  // good.
  network_->script([](const FakeNetwork::Call&) -> platform::Result<NetworkReply> {
    return NetworkReply{200, R"({"networkBusy":true})"};
  });
  expectError(apply(7), 409, "confirm or undo the pending NIC change before appliance maintenance");
  EXPECT_TRUE(sent().empty());

  // Without a client requireNetworkIdle lets the caller go on, so this 503 comes from the route's
  // own check.
  server_->options.NetworkControl.reset();
  expectError(apply(7), 503, "Management access helper unavailable");
}

TEST_F(ManagementAccessTest, RelaysKivNetworkOrAnswersItsOwnFailure) {
  server_->state.Config = R"({"management":{"allow_vpn_https":true}})";
  // An error status is still an answer: it reaches the client with its own status and text, not as
  // the route's 503.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {409, R"({"error":"VPN recovery is pending; refresh VPN status before changing the network"})"},
           {400, R"({"error":"invalid request"})"}}) {
    idle(status, body);
    auto w = apply(7);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.body, body);
  }
  // Only the second call fails here, since a failed probe would give the 503 of requireNetworkIdle
  // instead.
  network_->script([](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
    if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
    return platform::fail("invalid network helper response");
  });
  expectError(apply(7), 503, "Management permissions did not finish applying; retry System Settings");
}

TEST_F(ManagementAccessTest, OnlyPostIsHandled) {
  FakeRequest r = request("GET", "/api/system/management-access");
  FakeResponse w;
  {
    // The route expects its caller to hold `mu`. The scope gives it back before the serve calls
    // below.
    std::lock_guard lock(server_->mu);
    EXPECT_FALSE(systemManagementAccessRoute(*server_, w, r));
  }
  EXPECT_TRUE(w.body.empty());
  expectError(serve("GET", "/api/system/management-access"), 404, "API route not found");
  // The path is compared whole, so a longer one is not taken.
  expectError(serve("POST", "/api/system/management-access/x", "{}"), 404, "API route not found");
}

}  // namespace
}  // namespace kiv::management
