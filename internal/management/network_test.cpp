// The network client against a scripted control socket, and the call
// disciplines of the server lock and the applying guard.
#include "management/network.h"

#include <gtest/gtest.h>

#include <thread>

#include "kivtest/tempdir.h"
#include "management/admin_testing.h"
#include "management/network_testing.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::ScriptedSocket;

// 64 characters, the length of a hex SHA-256 owner. The client is expected to pass it on as it is.
const std::string kOwner(64, 'a');

// Members are initialized in the order they are declared, so tree_ must come before path_ and
// path_ before client_. The client is built while nothing listens on the path; each test puts its
// own socket there, or none.
class NetworkClientTest : public ::testing::Test {
 protected:
  kivtest::TempTree tree_;
  std::string path_ = tree_.path("control.sock");
  NetworkClient client_{path_};
};

// Sends each supported operation once and compares what arrives on the socket, then shows that an
// operation outside the table is refused before anything is sent.
TEST_F(NetworkClientTest, OperationTableChoosesMethodAndPath) {
  ScriptedSocket socket(path_);
  struct Case {
    std::string operation, body, method;
  };
  // For most operations the method is fixed, and /routing stays GET even with a body.
  // /interface-firewall, /logging and /tls/setup are both read and written under one name: an
  // empty body makes them GET, any other POST.
  const Case cases[] = {
      {"", "", "GET"},
      {"", "{}", "GET"},  // a body does not change the table's method
      {"/configure", "{}", "POST"},
      {"/confirm", "{}", "POST"},
      {"/rollback", "{}", "POST"},
      {"/roles", "{}", "POST"},
      {"/ethernet-profile", "{}", "POST"},
      {"/ping", "{}", "POST"},
      {"/traceroute", "{}", "POST"},
      {"/nslookup", "{}", "POST"},
      {"/packet-trace", "{}", "POST"},
      {"/interface-firewall", "", "GET"},
      {"/interface-firewall", "{}", "POST"},
      {"/inspect", "{}", "POST"},
      {"/bgp-keys", "", "GET"},
      {"/bgp-keys/edit", "{}", "POST"},
      {"/logging", "", "GET"},
      {"/logging", "{}", "POST"},
      {"/logging/test", "{}", "POST"},
      {"/routing", "", "GET"},
      {"/routing", "{\"x\":1}", "GET"},
      {"/routing/activate", "{}", "POST"},
      {"/routing/confirm", "{}", "POST"},
      {"/routing/rollback", "{}", "POST"},
      {"/tls", "", "GET"},
      {"/tls/setup", "", "GET"},
      {"/tls/setup", "{}", "POST"},
      {"/tls/activate", "{}", "POST"},
      {"/tls/confirm", "{}", "POST"},
      {"/tls/rollback", "{}", "POST"},
      {"/tls/stop", "{}", "POST"},
      {"/vpn-profiles", "", "GET"},
      {"/vpn-profiles/apply", "{}", "POST"},
      {"/vpn-profiles/material", "{}", "POST"},
      {"/vpn-profiles/credentials", "", "GET"},
      {"/vpn-profiles/credential", "{}", "POST"},
      {"/vpn-profiles/management-access", "{}", "POST"},
      {"/certificates/prepare", "{}", "POST"},
  };
  for (const auto& c : cases) {
    auto reply = client_.Request(platform::Context::background(), c.operation, kOwner, c.body);
    ASSERT_TRUE(reply) << c.operation << ": " << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}");
  }
  auto got = socket.received();
  // The socket records requests in the order they arrive, so equal counts allow the two lists to
  // be compared by index. The test stops here if they differ, before it could read past the end.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].operation + " " + cases[i].body);
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].target, "/network" + cases[i].operation);
    EXPECT_EQ(got[i].owner, kOwner);
    EXPECT_EQ(got[i].contentType, "application/json");  // GET too
    // The body is sent even where the table chose GET.
    EXPECT_EQ(got[i].body, cases[i].body);
  }

  // The match is exact: a slash at the end, a missing slash at the start or a capital letter makes
  // another, unknown name.
  for (std::string op : {"/unknown", "/configure/", "configure", "/Configure", "/routing/"}) {
    auto refused = client_.Request(platform::Context::background(), op, kOwner, "{}");
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error().message(), "unsupported network operation");
  }
  // The count has not changed, so the refused operations did not reach the socket.
  EXPECT_EQ(socket.received().size(), std::size(cases));
}

// An answer is accepted or refused as a whole. Refusals for size, syntax and status share one
// message, and an accepted body comes back unchanged.
TEST_F(NetworkClientTest, AnswersAreBoundedJSONWithAUsableStatus) {
  // A JSON text of exactly n bytes.
  auto text = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool accepted;
  };
  // The status decides little: 302, 409 and 503 pass, 600 does not. A 204 fails because its empty
  // body is not a JSON value. For nesting, 513 opening brackets are one empty array inside 512
  // others, the deepest accepted; 514 are refused.
  const Case cases[] = {
      {"largest answer", 200, text(kNetworkAnswerLimit), true},
      {"one byte more", 200, text(kNetworkAnswerLimit + 1), false},
      {"empty 204", 204, "", false},
      {"truncated document", 200, R"({"interfaces":[)", false},
      {"two documents", 200, "{} {}", false},
      {"status 600", 600, "{}", false},
      {"redirect not followed", 302, R"({"moved":true})", true},
      {"kiv-network's refusal", 409, R"({"error":"busy"})", true},
      {"kiv-network unavailable", 503, R"({"error":"x"})", true},
      // Valid JSON whatever its numbers, names or escapes; relayed byte for byte.
      {"number beyond a double", 200, R"({"x":1e400})", true},
      {"negative zero and a huge integer", 200, "[-0, 1" + std::string(400, '0') + "]", true},
      {"a name twice", 200, R"({"a":1,"a":2})", true},
      {"a lone surrogate escape", 200, R"(["\ud800"])", true},
      {"invalid UTF-8 in a string", 200, "[\"\xff\"]", true},
      {"a value inside 512 arrays", 200, std::string(513, '[') + std::string(513, ']'), true},
      {"a value inside 513 arrays", 200, std::string(514, '[') + std::string(514, ']'), false},
      {"number without digits after the point", 200, "[1.]", false},
      {"leading zero", 200, "[01]", false},
      {"control byte in a string", 200, "[\"\x01\"]", false},
      {"white space only", 200, " \n", false},
  };
  for (const auto& c : cases) {
    // Each case gets a new socket on the same path. The file is unlinked at the end of the round,
    // because binding to a path that still exists fails.
    ScriptedSocket socket(path_, [&](const testing::Received&) {
      return ScriptedSocket::Answer{c.status, c.body};
    });
    auto reply = client_.Request(platform::Context::background(), "", kOwner, "");
    if (c.accepted) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->status, c.status) << c.name;
      EXPECT_EQ(reply->body, c.body) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message(), "invalid network helper response") << c.name;
    }
    ::unlink(path_.c_str());
  }
}

// Errors of the connection keep their own kind, so a caller can tell a deadline from a missing
// socket and both from a bad answer.
TEST_F(NetworkClientTest, TransportFailuresComeBackUnchanged) {
  // No socket has been created in this test yet, so the connection itself fails, at once and not
  // by a timeout.
  auto missing = client_.Request(platform::Context::background(), "", kOwner, "");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(platform::kDeadlineExceeded)) << missing.error().message();
  EXPECT_NE(missing.error().message(), "invalid network helper response");

  std::atomic<bool> release = false;
  ScriptedSocket socket(path_, [&](const testing::Received&) {
    // Holds the answer back for at most 500 times 10 ms, 5 seconds, far longer than the 300 ms the
    // client allows. The bound keeps the handler from waiting forever.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return ScriptedSocket::Answer{};
  });
  auto late = client_.Request(platform::Context::background().withTimeout(300ms), "/routing/activate", kOwner, "{}");
  // Lets the handler finish now instead of sleeping out its 5 seconds.
  release = true;
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(platform::kDeadlineExceeded)) << late.error().message();
}

// The lock disciplines, on a started Server with a scripted kiv-network.
using NetworkCallTest = testing::NetworkAdminTest;

// Stops a transaction in the middle of its call to kiv-network and checks what other requests get
// meanwhile. Two promises fix the order: entered tells the test that the call has begun, leave
// lets it return.
TEST_F(NetworkCallTest, AHeldTransactionCallGuardsOtherChanges) {
  std::promise<void> entered, leave;
  auto left = leave.get_future().share();
  network_->onCall = [&](const FakeNetwork::Call& c) {
    // Other operations return at once; otherwise the ping below would hang as well.
    if (c.operation != "/routing/activate") return;
    entered.set_value();
    left.wait();
  };
  // Declared before the task that uses it by reference, so it outlives that task.
  testing::FakeRequest held("POST", "/api/routing/activate");
  auto transaction = std::async(std::launch::async, [&] {
    // mutatingNetworkRequest is called with the server lock held. It gives the lock up while
    // kiv-network works and has it again when it returns.
    std::lock_guard lock(server_->mu);
    return mutatingNetworkRequest(*server_, held, "/routing/activate", kOwner, R"({"revision":1})");
  });
  // Without this wait the checks below could run before the guard is set.
  entered.get_future().wait();
  {
    // Getting the lock here at all shows that the transaction has released it for the length of
    // its call.
    std::lock_guard lock(server_->mu);
    EXPECT_TRUE(server_->networkApplying);
  }

  // Diagnostics change nothing, so they go through while the transaction is held.
  auto ping = serve("POST", "/api/network/ping", R"({"vrf":"","interface":"eth0","address":"192.0.2.1"})");
  EXPECT_EQ(ping.status, 200) << ping.body;
  auto configure = serve("POST", "/api/network/configure", R"({"confirmation":"apply"})");
  expectError(configure, 409,
              "Configuration changes are applying; retain these edits and retry after the operation finishes");
  expectError(serve("POST", "/api/routing/anything", "{}"), 409,
              "Configuration changes are applying; retain these edits and retry after the operation finishes");
  {
    std::lock_guard lock(server_->mu);
    testing::FakeRequest second("POST", "/api/vpn/tls/activate");
    // Called directly, past the routes. The refusal is a reply with status 409 and not an error,
    // so a caller can relay it like an answer of kiv-network.
    auto refused = mutatingNetworkRequest(*server_, second, "/tls/activate", kOwner, "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body,
              R"({"error":"Configuration changes are applying; retain your edits and retry when they finish"})");
    // 92 bytes are the text alone, without a newline at the end.
    EXPECT_EQ(refused->body.size(), 92u);
  }
  leave.set_value();
  auto reply = transaction.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  auto calls = network_->calls();
  // configure, the routing request and the second transaction were thus refused without a call.
  ASSERT_EQ(calls.size(), 2u);  // the transaction and the ping; nothing else was sent
  EXPECT_EQ(calls[0].operation, "/routing/activate");
  EXPECT_FALSE(calls[0].lockHeld);
  EXPECT_EQ(calls[1].operation, "/ping");
  std::lock_guard lock(server_->mu);
  // The guard ends with the call, so the next change is accepted again.
  EXPECT_FALSE(server_->networkApplying);
}

// A guard left behind by a failed call would refuse later changes although nothing is applying any
// more.
TEST_F(NetworkCallTest, TheGuardIsClearedWhenTheCallFails) {
  network_->failWith("context deadline exceeded");
  testing::FakeRequest r("POST", "/api/routing/activate");
  std::lock_guard lock(server_->mu);
  EXPECT_FALSE(mutatingNetworkRequest(*server_, r, "/routing/activate", kOwner, "{}"));
  EXPECT_FALSE(server_->networkApplying);
  // A transaction does not become a read because its body is empty: the operation is checked
  // first, and the count below shows that nothing was sent.
  auto readOnly = readOnlyNetworkRequest(*server_, platform::Context::background(), "/routing/activate", kOwner, "");
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().message(), "read-only network operation required");
  EXPECT_EQ(network_->calls().size(), 1u);
}

// Going on needs clear proof that no NIC change is pending. A busy answer gives 409; an answer
// that does not settle the question gives 503.
TEST_F(NetworkCallTest, RequireNetworkIdleReadsTheInventory) {
  struct Case {
    std::string body;
    int status;       // of kiv-network
    int refusal;      // 0: the caller may go on
    std::string message;
  };
  const std::string unknown = "cannot determine NIC recovery state; inspect kiv-network.service";
  // Only status 200 with an object whose networkBusy is the boolean false lets the caller go on. A
  // missing member, the string "false", an array or a 503 with an otherwise good body all count as
  // unknown.
  const Case cases[] = {
      {R"({"networkBusy":false,"interfaces":[]})", 200, 0, ""},
      {R"({"networkBusy":true})", 200, 409, "confirm or undo the pending NIC change before appliance maintenance"},
      {R"({"interfaces":[]})", 200, 503, unknown},
      {R"({"networkBusy":"false"})", 200, 503, unknown},
      {R"([false])", 200, 503, unknown},
      {R"({"networkBusy":false})", 503, 503, unknown},
  };
  for (const auto& c : cases) {
    network_->answer(c.status, c.body);
    testing::FakeRequest r("POST", "/api/system/power");
    testing::FakeResponse w;
    std::lock_guard lock(server_->mu);
    // On refusal the function has already written the response, so the caller only has to return.
    EXPECT_EQ(requireNetworkIdle(*server_, w, r), c.refusal == 0) << c.body;
    if (c.refusal != 0) expectError(w, c.refusal, c.message);
  }
  for (const auto& call : network_->calls()) {
    EXPECT_EQ(call.operation, "");
    // The lock stays held during the probe, so no other request can start a change between the
    // idle answer and what the caller does next.
    EXPECT_TRUE(call.lockHeld);
  }

  std::lock_guard lock(server_->mu);
  // With the guard set, the refusal has its own sentence and differs from both answers above.
  server_->networkApplying = true;
  testing::FakeRequest r("POST", "/api/system/power");
  testing::FakeResponse w;
  EXPECT_FALSE(requireNetworkIdle(*server_, w, r));
  expectError(w, 409, "Configuration changes are applying; wait before changing host services");
  server_->networkApplying = false;
  // Without a client there is no kiv-network whose changes could be pending, so the server counts
  // as idle. The guard is cleared first, as it would refuse on its own.
  server_->options.NetworkControl = nullptr;
  EXPECT_TRUE(requireNetworkIdle(*server_, w, r));
}

}  // namespace
}  // namespace kiv::management
