/*
 * Runs whole tunnels through a gateway whose accounts object records each accounting call and can
 * be told to refuse or to hang. A test sets the failure flags, calls start to build the gateway
 * and open to log in and connect, then compares what the client saw with the recorded calls. The
 * gateway calls in from its own threads, so the call list, active and deadline are used under mu
 * once it runs; the failure flags are set before start and then left alone. Several tests measure
 * time against the gateway's limits: 5 s for a grant check or a start, 2 s for a stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sslgateway/gateway_testing.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::Gateway;
using testing::ip;
using testing::ipv4;
using testing::QueueDevice;
using testing::TestAccounts;

SystemTime now() { return SystemTime(std::chrono::system_clock::now()); }

// Like the RADIUS client: grants with deadlines, and accounting of every tunnel.
class GrantAccounts : public TestAccounts, public GrantAuthenticator, public SessionAccounting {
 public:
  // A start call carries no totals, so its input, output and seconds stay 0.
  struct Call {
    std::string kind, user, id, address;
    std::uint64_t revision = 0, input = 0, output = 0;
    std::uint32_t seconds = 0;
    std::chrono::steady_clock::duration timeLeft{};  // until the call's deadline
  };

  bool ActiveGrant(std::string_view u, std::uint64_t id, bool) override {
    std::lock_guard l(mu);
    // The id must be that of the current revision; with no revision set there is no active grant.
    return active && u == user && revision && id == *revision;
  }
  SystemTime GrantDeadline(std::string_view, std::uint64_t) override {
    std::lock_guard l(mu);
    return deadline;
  }
  platform::Status SessionStart(const platform::Context& ctx, std::string_view u, std::uint64_t r,
                                std::string_view id, std::string_view a) override {
    // Recorded before the outcome is decided, so a call that fails still appears in the list.
    record({"start", std::string(u), std::string(id), std::string(a), r}, ctx);
    if (failStart) return platform::fail("no answer");
    return {};
  }
  platform::Status SessionInterim(const platform::Context& ctx, std::string_view u, std::uint64_t r,
                                  std::string_view id, std::string_view a, std::uint64_t in, std::uint64_t out,
                                  std::uint32_t s) override {
    record({"interim", std::string(u), std::string(id), std::string(a), r, in, out, s}, ctx);
    // The sleep ends early with the context, that is at the call's time limit or when the tunnel
    // stops. Success is still reported afterwards, so a hanging interim alone does not end the
    // tunnel.
    if (interimHangs) (void)ctx.sleep(30s);
    if (failInterim) return platform::fail("no answer");
    return {};
  }
  platform::Status SessionStop(const platform::Context& ctx, std::string_view u, std::uint64_t r,
                               std::string_view id, std::string_view a, std::uint64_t in, std::uint64_t out,
                               std::uint32_t s) override {
    record({"stop", std::string(u), std::string(id), std::string(a), r, in, out, s}, ctx);
    if (stopHangs) (void)ctx.sleep(30s);
    return {};
  }

  std::vector<Call> calls() {
    std::lock_guard l(mu);
    return calls_;
  }
  // Returns all calls recorded so far, not only those of this kind. After the limit it returns the
  // list just the same, so the caller has to check what is in it.
  std::vector<Call> waitFor(const std::string& kind, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto c = calls();
      for (const auto& x : c) {
        if (x.kind == kind) return c;
      }
      std::this_thread::sleep_for(10ms);
    }
    return calls();
  }

  bool active = true;
  SystemTime deadline = now() + 3600s;
  bool failStart = false;
  bool failInterim = false;
  bool interimHangs = false;
  bool stopHangs = false;

 private:
  void record(Call c, const platform::Context& ctx) {
    // Measured before the lock is taken, so that waiting for mu does not shorten the result.
    if (auto d = ctx.deadline()) c.timeLeft = *d - std::chrono::steady_clock::now();
    std::lock_guard l(mu);
    calls_.push_back(std::move(c));
  }
  std::vector<Call> calls_;
};

class AccountingTest : public ::testing::Test {
 protected:
  // An interim of 0 makes the monitor use its default of 30 s, longer than the tests that leave it
  // at 0 keep a tunnel open, so these see no interim calls.
  void start(std::chrono::milliseconds interim = 0ms, Config c = testing::gatewayConfig()) {
    gw_ = std::make_unique<Gateway>(std::move(c), accounts_, device_,
                                    [interim](Server& s) { s.accountingInterval = interim; });
  }
  // Returns the client even when the tunnel was refused; only the answer tells the two apart.
  std::unique_ptr<Client> open(Answer* answer = nullptr) {
    auto c = std::make_unique<Client>(gw_->port);
    auto a = c->connect(c->login("alice", accounts_->password));
    if (answer != nullptr) *answer = a;
    return c;
  }
  std::shared_ptr<GrantAccounts> accounts_ = std::make_shared<GrantAccounts>();
  std::shared_ptr<QueueDevice> device_ = std::make_shared<QueueDevice>();
  // Declared last and so destroyed first, while the fixture still holds the accounts and the
  // device.
  std::unique_ptr<Gateway> gw_;
};

TEST_F(AccountingTest, StartInterimsAndStopCarryTheTotals) {
  start(300ms);
  Answer a;
  auto c = open(&a);
  ASSERT_EQ(a.status, 200) << a.body;
  // The 100 bytes sent by the client become the input total; the 60 injected at the device become
  // the output total.
  const std::string up = ipv4(ip("10.8.0.10"), ip("10.1.2.3"), 100);
  c->sendFrame(kFrameData, up);
  device_->waitWritten(1);
  device_->inject(ipv4(ip("10.1.2.3"), ip("10.8.0.10"), 60));
  // Both packets have passed before the tunnel is closed, so the stop call must carry both totals.
  ASSERT_TRUE(c->readFrame());
  accounts_->waitFor("interim");
  // Longer than the 300 ms period, which leaves time for a further interim.
  std::this_thread::sleep_for(400ms);
  c->sendFrame(kFrameDisconnect, "");
  gw_->waitClosed(1);
  // The stop call runs on a thread of its own, so the closed tunnel alone does not show that it
  // has been made.
  auto calls = accounts_->waitFor("stop");

  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().kind, "start");
  EXPECT_EQ(calls.back().kind, "stop");
  const auto& id = calls.front().id;
  EXPECT_EQ(id.size(), 64u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.user, "alice");
    EXPECT_EQ(call.revision, 7u);
    EXPECT_EQ(call.id, id);
    EXPECT_EQ(call.address, "10.8.0.10");
  }
  // The start call gets 5 s, of which a little has passed when it is recorded.
  EXPECT_GT(calls.front().timeLeft, 4s);
  EXPECT_LE(calls.front().timeLeft, 5s);
  EXPECT_EQ(calls.back().input, 100u);
  EXPECT_EQ(calls.back().output, 60u);
  // The stop call gets a fresh 2 s that do not depend on the tunnel's own context, which has ended
  // by then.
  EXPECT_GT(calls.back().timeLeft, 1s);
  EXPECT_LE(calls.back().timeLeft, 2s);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& x) { return x.kind == "stop"; }), 1);
}

TEST_F(AccountingTest, FailedInterimEndsTheTunnelAndStillStops) {
  accounts_->failInterim = true;
  start(200ms);
  auto c = open();
  // The first interim comes after 200 ms. Its failure sets the reason, and the monitor's next
  // alarm finds the tunnel stopped and ends it.
  EXPECT_EQ(gw_->waitClosed(1).back(), std::pair(std::string("accounting_failed"), -1));
  auto calls = accounts_->waitFor("stop");
  // Exactly start, interim and stop: no second interim may follow the failed one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].kind, "interim");
  EXPECT_EQ(calls[2].kind, "stop");
}

TEST_F(AccountingTest, FailedStartRefusesTheTunnelAndStops) {
  accounts_->failStart = true;
  start();
  Answer a;
  auto c = open(&a);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Tunnel accounting unavailable\n");
  auto calls = accounts_->waitFor("stop");
  // The accounting id is set before the start call is made, so a stop is due even though the start
  // failed: the other side may have counted it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, "stop");
  std::lock_guard l(*gw_->server->mu);
  EXPECT_TRUE(gw_->server->sessions->empty());
}

TEST_F(AccountingTest, RevokedGrantEndsAnIdleTunnelWithinFiveSeconds) {
  // With no interim for 30 s, only the periodic check of the grant can notice the change.
  start();
  auto c = open();
  auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard l(accounts_->mu);
    accounts_->active = false;
  }
  auto closed = gw_->waitClosed(1, 7s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed.back().first, "authorization_expired");
  // The first check comes 5 s after the monitor starts, which leaves up to a second for the
  // closing itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

// The advertised session time is what is left of the grant, in whole seconds,
// when the tunnel is set up: 100 unless setting it up took longer than 500 ms,
// and never more than was left when the request was sent.
TEST_F(AccountingTest, GrantDeadlineBoundsTheTunnel) {
  start();
  const SystemTime deadline = now() + 100s + 500ms;
  {
    std::lock_guard l(accounts_->mu);
    accounts_->deadline = deadline;
  }
  // Cuts to whole seconds just as the gateway does: 100.5 s left gives 100.
  auto left = [&](SystemTime t) { return std::chrono::duration_cast<std::chrono::seconds>(deadline - t).count(); };
  Answer a;
  const SystemTime sent = now();
  auto c = open(&a);
  const SystemTime answered = now();
  const std::string field = "X-CSTP-Session-Timeout: ";
  const auto at = a.head.find(field);
  ASSERT_NE(at, std::string::npos) << a.head;
  const auto from = at + field.size();
  const std::string value = a.head.substr(from, a.head.find("\r\n", from) - from);
  // Checked first because stoll would also take a sign or leading spaces and ignore whatever
  // follows the digits.
  ASSERT_TRUE(!value.empty() && std::ranges::all_of(value, [](char ch) { return ch >= '0' && ch <= '9'; }))
      << a.head;
  const long long advertised = std::stoll(value);
  // The time left only shrinks, so a value worked out between sending and answering lies between
  // these two bounds.
  EXPECT_LE(advertised, left(sent)) << a.head;
  EXPECT_GE(advertised, left(answered)) << a.head;

  {
    std::lock_guard l(accounts_->mu);
    // The clock's epoch is long past, so this grant has already run out when the tunnel is asked
    // for.
    accounts_->deadline = SystemTime{};
  }
  auto refused = open(&a);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "Authentication required\n");
}

TEST_F(AccountingTest, UnansweredStopHoldsTheAddressForTwoSeconds) {
  accounts_->stopHangs = true;
  start();
  auto c = open();
  auto t0 = std::chrono::steady_clock::now();
  c->sendFrame(kFrameDisconnect, "");
  gw_->waitClosed(1);
  // The session is expected to stay in the map until the stop call has ended, so the time until
  // the map is empty is the time the address is held.
  for (;;) {
    {
      std::lock_guard l(*gw_->server->mu);
      if (gw_->server->sessions->empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto held = std::chrono::steady_clock::now() - t0;
  // Just under the 2 s limit of the stop call, to allow for the clock being read in a different
  // place.
  EXPECT_GE(held, 1900ms);
  EXPECT_LT(held, 3s);
}

// Accounting calls wait for their answer, never on the loop threads the tunnels
// share: with every interim unanswered and one tunnel's stop unanswered, the
// others still answer at once. Nine tunnels, so that some share a loop thread.
TEST_F(AccountingTest, UnansweredAccountingHoldsUpNoTunnel) {
  accounts_->interimHangs = true;
  accounts_->stopHangs = true;
  Config c = testing::gatewayConfig();
  // Makes the pool large enough for nine tunnels at once.
  c.PoolEnd = "10.8.0.20";
  start(100ms, c);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 9; ++i) clients.push_back(open());
  accounts_->waitFor("interim");
  std::this_thread::sleep_for(300ms);  // every tunnel's interim has begun
  clients[0]->sendFrame(kFrameDisconnect, "");
  accounts_->waitFor("stop");
  for (std::size_t i = 1; i < clients.size(); ++i) {
    // Shorter than the 2 s and 5 s an unanswered call may take, so a loop thread held up by one
    // would show as a missing answer.
    clients[i]->timeout(1s);
    clients[i]->sendFrame(kFrameDPDRequest, "");
    auto f = clients[i]->readFrame();
    ASSERT_TRUE(f) << "tunnel " << i << " did not answer";
    EXPECT_EQ(f->type, kFrameDPDResponse) << "tunnel " << i;
  }
}

TEST(AccountingTotals, SecondsSinceTheStartAndNeverNegative) {
  session s;
  // 65.3 s are cut to 65, not rounded, with 700 ms to spare before the result would become 66.
  s.started = now() - 65s - 300ms;
  s.inputOctets = 10;
  s.outputOctets = 20;
  auto t = accountingTotals(s);
  EXPECT_EQ(t.seconds, 65u);
  EXPECT_EQ(t.inputOctets, 10u);
  EXPECT_EQ(t.outputOctets, 20u);
  // A start in the future, as after the clock was set back, must give 0; a negative time cast to
  // the unsigned field would become a huge one.
  s.started = now() + 10s;
  EXPECT_EQ(accountingTotals(s).seconds, 0u);
}

}  // namespace
}  // namespace kiv::sslgateway
