// The client against a real FreeRADIUS server on loopback: password checks,
// grants from its replies and accounting into its detail file.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kivtest/freeradius.h"
#include "radiusauth/client.h"

namespace kiv::radiusauth {
namespace {

using namespace std::chrono_literals;

// Given to the server in SetUp and used as the default of client(), so both ends agree unless a
// test passes another secret.
constexpr std::string_view kSecret = "a shared secret of the tests";

// The server's user list. The entries differ on purpose: alice's reply carries a 60 second
// Session-Timeout and several other attributes, bob's has none, and nomac and carol have correct
// passwords whose replies the client must still refuse.
constexpr std::string_view kUsers = R"(alice Cleartext-Password := "correct horse battery"
  Session-Timeout := 60,
  Service-Type := NAS-Prompt-User,
  Reply-Message := "welcome",
  Reply-Message := "again",
  Cisco-AVPair := "shell:priv-lvl=15"

bob Cleartext-Password := "bob's password"

nomac Cleartext-Password := "nomac's password"

carol Cleartext-Password := "carol's password"
  Class := "gold"
)";

// Starts a server for each test, so counts and accounting records begin afresh and a test sees
// only its own traffic.
class FreeRADIUS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::FreeRADIUS::installed()) << "freeradius is not installed (./setup)";
    auto started = server_.start({.secret = std::string(kSecret), .users = std::string(kUsers)});
    ASSERT_TRUE(started) << started.error().message() << "\n" << server_.log();
  }

  // GoogleTest calls this even when SetUp failed, so stop() also runs after a failed start. The
  // log is added only to a failed test.
  void TearDown() override {
    server_.stop();
    if (HasFailure()) ADD_FAILURE() << "freeradius log:\n" << log();
  }

  std::string log() const { return server_.log(); }

  // Builds a client bound to loopback and pointed at the running server. It reports a failure with
  // ADD_FAILURE because ASSERT macros need a function returning void; the result is then null.
  std::shared_ptr<Client> client(std::string_view secret = kSecret) const {
    Config c;
    c.AuthAddress = server_.authAddress();
    c.AcctAddress = server_.acctAddress();
    c.SourceAddress = "127.0.0.1";
    // Short where silence is expected, roomy where the server answers.
    c.TimeoutSeconds = secret == kSecret ? 5 : 1;
    auto r = Client::New(secret, c);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? *r : nullptr;
  }

  std::vector<std::map<std::string, std::string>> detail() const { return server_.detail(); }

  kivtest::FreeRADIUS server_;
};

TEST_F(FreeRADIUS, KnownUserIsAcceptedAndWrongPasswordsRefused) {
  auto c = client();
  EXPECT_TRUE(c->VerifyPassword("alice", "correct horse battery"));
  EXPECT_TRUE(c->VerifyPassword("bob", "bob's password"));
  EXPECT_FALSE(c->VerifyPassword("alice", "correct horse"));
  EXPECT_FALSE(c->VerifyPassword("mallory", "correct horse battery"));
  // The server rejected those two itself, with an authenticated Access-Reject.
  EXPECT_EQ(server_.count("Sent Access-Reject"), 2u);
}

// The grant must end 60 seconds after some moment during the call. If the request begins at second
// 0 and the check runs at second 1, a deadline from 60 to 61 passes.
TEST_F(FreeRADIUS, SessionTimeoutShortensTheGrant) {
  auto c = client();
  auto before = std::chrono::system_clock::now();
  auto id = c->VerifyPassword("alice", "correct horse battery");
  ASSERT_TRUE(id);
  auto deadline = c->GrantDeadline("alice", *id);
  EXPECT_GE(deadline, before + 60s);
  EXPECT_LE(deadline, std::chrono::system_clock::now() + 60s);
  EXPECT_TRUE(c->ActiveGrant("alice", *id, false));

  // Without a Session-Timeout the lease stays 300 s.
  before = std::chrono::system_clock::now();
  // bob's entry has no reply attributes, so this shows the default lease.
  auto plain = c->VerifyPassword("bob", "bob's password");
  ASSERT_TRUE(plain);
  EXPECT_GE(c->GrantDeadline("bob", *plain), before + 300s);
}

TEST_F(FreeRADIUS, AcceptThatTheClientMayNotTrustIsRefused) {
  auto c = client();
  // Accepted by the server, but without Message-Authenticator, or with an
  // attribute outside what a grant may carry.
  EXPECT_FALSE(c->VerifyPassword("nomac", "nomac's password"));
  EXPECT_FALSE(c->VerifyPassword("carol", "carol's password"));
  // Shows that the refusals came from the client: had the server rejected both users, the two
  // checks above would pass as well.
  EXPECT_EQ(server_.count("Sent Access-Accept"), 2u);
}

TEST_F(FreeRADIUS, WrongSecretGetsNoGrant) {
  // The server drops the request: its Message-Authenticator does not verify.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      client("another secret, not the server's")->VerifyPassword("alice", "correct horse battery"));
  // The client's time limit is 1 second here, so 3 seconds leaves slack for a slow machine while
  // still catching a wait that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The shared prefix of accept and reject, so zero means that the server sent neither.
  EXPECT_EQ(server_.count("Sent Access-"), 0u);
}

// Runs one session from start to stop and compares what the server recorded. The steps are
// asserted because the records are later matched by position.
TEST_F(FreeRADIUS, AccountingArrivesWithItsCounters) {
  auto c = client();
  auto id = c->VerifyPassword("alice", "correct horse battery");
  ASSERT_TRUE(id);
  auto ctx = platform::Context::background();
  const std::string session(64, 'a');
  ASSERT_TRUE(c->SessionStart(ctx, "alice", *id, session, "192.0.2.7"));
  // The byte counters pass 32 bits, so they arrive split: 5,000,000,000 is 1 x 4,294,967,296 +
  // 705,032,704, giving 1 gigaword and 705032704 octets.
  ASSERT_TRUE(c->SessionInterim(ctx, "alice", *id, session, "192.0.2.7", 5'000'000'000, 1234, 30));
  ASSERT_TRUE(c->SessionStop(ctx, "alice", *id, session, "192.0.2.7", 5'000'000'001,
                             (std::uint64_t{2} << 32) + 99, 61));
  // Stopping the session also ends the grant, which is no longer active.
  EXPECT_FALSE(c->ActiveGrant("alice", *id, false));

  auto records = detail();
  // Must be fatal, because the loop below indexes three records.
  ASSERT_EQ(records.size(), 3u);
  const struct {
    std::string status, in, inGiga, out, outGiga, time;
  } want[] = {
      {"Start", "0", "0", "0", "0", "0"},
      {"Interim-Update", "705032704", "1", "1234", "0", "30"},
      {"Stop", "705032705", "1", "99", "2", "61"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Not const, since operator[] on a map inserts a missing key. An absent attribute therefore
    // reads as an empty string and fails its comparison.
    auto& r = records[i];
    EXPECT_EQ(r["Acct-Status-Type"], want[i].status);
    EXPECT_EQ(r["User-Name"], "\"alice\"");
    EXPECT_EQ(r["Acct-Session-Id"], "\"" + session + "\"");
    EXPECT_EQ(r["NAS-IP-Address"], "127.0.0.1");
    EXPECT_EQ(r["Framed-IP-Address"], "192.0.2.7");
    EXPECT_EQ(r["Service-Type"], "NAS-Prompt-User");
    EXPECT_EQ(r["Acct-Authentic"], "RADIUS");
    EXPECT_EQ(r["Acct-Input-Octets"], want[i].in) << want[i].status;
    EXPECT_EQ(r["Acct-Input-Gigawords"], want[i].inGiga) << want[i].status;
    EXPECT_EQ(r["Acct-Output-Octets"], want[i].out) << want[i].status;
    EXPECT_EQ(r["Acct-Output-Gigawords"], want[i].outGiga) << want[i].status;
    EXPECT_EQ(r["Acct-Session-Time"], want[i].time) << want[i].status;
  }
}

}  // namespace
}  // namespace kiv::radiusauth
