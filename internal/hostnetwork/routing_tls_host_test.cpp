// The SSL VPN taken off a simulated host before a routing change and put back
// after it, bound to the routing record the change leaves in force.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "hostnetwork/routing_host_testing.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_host_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

// Must match the text in routing_tls.cpp word for word: that constant sits in an unnamed namespace
// the test can't reach, and the cases below compare whole messages.
constexpr char kChanged[] = "SSL VPN changed during routing recovery";

// Runs a Server on a temporary state directory and a simulated host. The tests bring the SSL VPN
// up with up(), then open a routing change with opened(), and only then suspend or resume. Members
// are public because the case functions reach them through a reference to this class, which
// protected access wouldn't allow from a derived test.
class RoutingTLSSuspendResume : public ::testing::Test {
 public:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = host.runner();
    settle();
  }

  // routing.json with the basis in force and no change open.
  void settle() {
    routingState routing;
    routing.active = basis();
    ASSERT_OK(server.routingSave(routing));
  }

  // The confirmed routing record: blue on table 1001.
  static routingRecord basis() {
    routingRecord r = testrecords::hostRecord();
    r.plan.vrfs[0].table = 1001;
    return r;
  }

  // An SSL VPN brought up on the host and journaled as active.
  tlsRecord up() {
    routingState routing;
    routing.active = basis();
    TLSRequest request;
    request.revision = 7;
    request.configDigest = testtls::kDigest;
    request.plan = testtls::specimen();
    // This tree is the SSL VPN record and hides the temporary directory of the same name.
    auto tree = server.tlsPreflight(ctx(), &routing, request);
    EXPECT_OK(tree);
    if (!tree) return {};
    // Runs with the plain context, so the drift check reads routing.json, where settle() must have
    // left no open change.
    EXPECT_OK(server.tlsApply(ctx(), *tree));
    tlsState s;
    // Suspension compares the journaled active record with the transaction, so the record is saved
    // here as well as applied.
    s.active = *tree;
    EXPECT_OK(server.tlsSave(s));
    return *tree;
  }

  // A routing change of the basis, open in routing.json, carrying the pair.
  routingTransaction opened(const tlsRecord& before, const tlsRecord& after) {
    routingState routing;
    routing.active = basis();
    // The change leads from the basis to itself; what varies in these tests is the SSL VPN pair it
    // carries.
    routing.transaction = testrecords::transaction(basis(), basis());
    routing.transaction->tlsBefore = before;
    routing.transaction->tlsAfter = after;
    EXPECT_OK(server.routingSave(routing));
    return *routing.transaction;
  }

  tlsState journal() {
    auto s = server.tlsLoad();
    EXPECT_OK(s);
    return s ? *s : tlsState{};
  }
  bool running() { return host.sim.active && host.sim.host.links.contains("kivtls0"); }
  static platform::Context ctx() { return platform::Context::background(); }

  kivtest::TempTree tree;
  testtls::LifecycleHost host;
  Server server;
};

TEST_F(RoutingTLSSuspendResume, TheGatewayLeavesAndComesBackBoundToTheChange) {
  const tlsRecord active = up();
  ASSERT_TRUE(running());
  const routingTransaction tx = opened(active, active);

  ASSERT_OK(server.routingTLSSuspend(ctx(), tx));
  // Checked one by one, since running() is false as soon as either is gone.
  EXPECT_FALSE(host.sim.active);
  EXPECT_FALSE(host.sim.host.links.contains("kivtls0"));
  // The journal keeps what is to come back.
  ASSERT_TRUE(journal().active);
  EXPECT_EQ(*journal().active, active);

  tlsState marked = journal();
  marked.recoveryError = "confirmed or pending TLS recovery needs console inspection";
  ASSERT_OK(server.tlsSave(marked));
  // Unbound, the drift check reads the routing journal, whose change is still open.
  EXPECT_FALSE(server.routingTLSResume(ctx(), tx.tlsAfter, nullptr));
  EXPECT_FALSE(running());
  // Resume saves the journal before it touches the host, so the mark is cleared even though
  // bringing the gateway up failed.
  EXPECT_EQ(journal().recoveryError, "");

  const routingRecord bound = basis();
  ASSERT_OK(server.routingTLSResume(ctx(), tx.tlsAfter, &bound));
  EXPECT_TRUE(running());
  ASSERT_TRUE(journal().active);
  EXPECT_EQ(*journal().active, active);
}

TEST_F(RoutingTLSSuspendResume, SuspensionTakesOffOnlyTheSSLVPNTheChangeKnows) {
  struct Case {
    const char* name;
    std::function<void(RoutingTLSSuspendResume&, routingTransaction&)> change;
    std::string error;  // empty: removed (or nothing to do)
  };
  using T = RoutingTLSSuspendResume;
  const std::vector<Case> cases = {
      {"the record before", [](T&, routingTransaction&) {}, ""},
      {"the record after",
       [](T&, routingTransaction& tx) {
         // The journal holds revision 7, so with 8 here only tlsAfter still matches it, which is
         // enough for the removal.
         tx.tlsBefore->revision = 8;
         for (auto& child : tx.tlsBefore->profiles) child.revision = 8;
       },
       ""},
      {"another record",
       [](T&, routingTransaction& tx) {
         tx.tlsBefore->revision = 8;
         // Now both records have revision 8 and neither matches the journal's 7.
         tx.tlsAfter = tx.tlsBefore;
       },
       kChanged},
      {"stopped meanwhile", [](T& t, routingTransaction&) { ASSERT_OK(t.server.tlsSave(tlsState{})); }, kChanged},
      {"in a transaction",
       [](T& t, routingTransaction&) {
         tlsState s = t.journal();
         // The active record still matches, but an unsettled transaction alone is enough to
         // refuse.
         s.transaction = tlsTransaction{.id = platform::base64URLEncode(std::string(32, 'x')),
                                        .owner = std::string(64, 'a'),
                                        .status = "pending",
                                        .expiresAt = platform::SystemTime(std::chrono::seconds(1'900'000'000)),
                                        .request = *s.active};
         ASSERT_OK(t.server.tlsSave(s));
       },
       kChanged},
      {"unreadable journal", [](T& t, routingTransaction&) { t.tree.write("state/tls.json", "{}", 0644); },
       "invalid private TLS journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host: nothing of the last case's gateway left.
    testtls::LifecycleHost fresh;
    // Assigned into the member, because server.Run was taken from it in SetUp and isn't taken
    // again.
    host = fresh;
    ::unlink(tree.path("state/tls-runtime.json").c_str());
    // Closes the change the last case left open in routing.json, before up() applies anything.
    settle();
    const tlsRecord active = up();
    ASSERT_TRUE(running());
    routingTransaction tx = opened(active, active);
    c.change(*this, tx);
    // Forgets what up() did, so an empty list after a refusal proves that the host wasn't touched.
    host.sim.changes.clear();
    auto got = server.routingTLSSuspend(ctx(), tx);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_FALSE(running());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(running());
      EXPECT_TRUE(host.sim.changes.empty());
    }
  }
}

TEST_F(RoutingTLSSuspendResume, WithoutSSLVPNRecordsNothingIsTouched) {
  const tlsRecord active = up();
  routingTransaction tx = opened(active, active);
  // Only the copy in memory loses the pair. Both calls return on the missing record before they
  // load the journal, so even a bound record changes nothing.
  tx.tlsBefore.reset();
  tx.tlsAfter.reset();
  host.sim.changes.clear();
  ASSERT_OK(server.routingTLSSuspend(ctx(), tx));
  ASSERT_OK(server.routingTLSResume(ctx(), std::nullopt, &tx.request));
  EXPECT_TRUE(running());
  EXPECT_TRUE(host.sim.changes.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
