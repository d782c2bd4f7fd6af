/*
 * Tests how several gateway profiles are joined into one group: which combinations are accepted,
 * what state the members then share, how the group passes requests on, and how it runs and closes.
 * The fixture turns short member descriptions into servers over one account store and test
 * devices, and NewProfiles joins them. Tests then look straight into the members' tables or send
 * fake requests through the group. The device list lasts for a whole test, so a second group on
 * fresh devices needs it cleared first.
 */
#include "sslgateway/profiles.h"

#include <gtest/gtest.h>

#include "sslgateway/gateway_testing.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::QueueDevice;

struct Member {
  std::string name;
  std::string poolStart = "10.8.0.10";
  std::string poolEnd = "10.8.0.12";
  std::string domain;
  int device = 0;  // members with one number share one device
};

class ProfilesTest : public ::testing::Test {
 protected:
  // Builds one ungrouped server per member. Devices are created up to the highest number asked for
  // and reused by later calls, so a lone member on device 1 creates device 0 as well.
  std::vector<std::shared_ptr<Server>> servers(const std::vector<Member>& members) {
    std::vector<std::shared_ptr<Server>> out;
    for (const auto& m : members) {
      while (devices_.size() <= static_cast<std::size_t>(m.device)) devices_.push_back(std::make_shared<QueueDevice>());
      Config c = testing::gatewayConfig();
      c.ProfileName = m.name;
      c.PoolStart = m.poolStart;
      c.PoolEnd = m.poolEnd;
      c.PacketDomain = m.domain;
      auto s = New(accounts_, devices_[static_cast<std::size_t>(m.device)], c);
      EXPECT_TRUE(s) << s.error().message();
      out.push_back(*s);
    }
    return out;
  }

  // For members expected to fit together. A refusal is recorded as a failure and gives nullptr, so
  // callers assert before using the result.
  std::shared_ptr<Profiles> group(const std::vector<Member>& members) {
    auto g = NewProfiles(servers(members));
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : nullptr;
  }

  std::shared_ptr<testing::TestAccounts> accounts_ = std::make_shared<testing::TestAccounts>();
  std::vector<std::shared_ptr<QueueDevice>> devices_;
};

TEST_F(ProfilesTest, GroupingRules) {
  const struct {
    const char* what;
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {"one", {{"A"}}, ""},
      {"disjoint pools", {{"A"}, {"B", "10.8.1.10", "10.8.1.12", "", 1}}, ""},
      {"one pool, one domain, one device",
       {{"A", "10.8.0.10", "10.8.0.12", "kivtls0"}, {"B", "10.8.0.10", "10.8.0.12", "kivtls0"}}, ""},
      {"names differing in case", {{"Staff"}, {"staff", "10.8.1.10", "10.8.1.12", "", 1}},
       "unique SSL profile names required"},
      {"an empty name", {{""}}, "unique SSL profile names required"},
      {"a name with a trailing space", {{"A "}}, "unique SSL profile names required"},
      {"overlap on two devices",
       {{"A", "10.8.0.10", "10.8.0.12", "kivtls0"}, {"B", "10.8.0.12", "10.8.0.14", "kivtls0", 1}},
       "overlapping SSL pools require the same prepared packet domain and policy"},
      {"overlap without a domain", {{"A"}, {"B"}},
       "overlapping SSL pools require the same prepared packet domain and policy"},
      {"one domain, disjoint pools",
       {{"A", "10.8.0.10", "10.8.0.12", "kivtls0"}, {"B", "10.8.1.10", "10.8.1.12", "kivtls0"}},
       "a shared packet domain requires an identical client pool"},
  };
  for (const auto& c : cases) {
    // Without this a case would be built on the devices that earlier cases had already used.
    devices_.clear();
    auto g = NewProfiles(servers(c.members));
    if (c.error.empty()) {
      EXPECT_TRUE(g) << c.what << ": " << g.error().message();
    } else {
      ASSERT_FALSE(g) << c.what;
      EXPECT_EQ(g.error().message(), c.error) << c.what;
    }
  }
  EXPECT_EQ(NewProfiles({}).error().message(), "one through sixteen SSL profiles required");
  std::vector<Member> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({"P" + std::to_string(i), "10.8." + std::to_string(i) + ".10",
                                                     "10.8." + std::to_string(i) + ".12", "", i});
  EXPECT_EQ(NewProfiles(servers(seventeen)).error().message(), "one through sixteen SSL profiles required");
  seventeen.pop_back();
  EXPECT_TRUE(NewProfiles(servers(seventeen)));
}

TEST_F(ProfilesTest, MembersShareTheGroupState) {
  auto g = group({{"A", "10.8.0.10", "10.8.0.12", "kivtls0"},
                  {"B", "10.8.0.10", "10.8.0.12", "kivtls0"},
                  {"C&D", "10.8.1.10", "10.8.1.12", "kivtls1", 1}});
  ASSERT_TRUE(g);
  auto& m = g->members;
  for (const auto& s : m) {
    // Equal pointers show that the members hold the very same lock and tables, not equal copies.
    EXPECT_EQ(s->mu, m[0]->mu);
    EXPECT_EQ(s->challenges, m[0]->challenges);
    EXPECT_EQ(s->attempts, m[0]->attempts);
    EXPECT_EQ(s->cfg.profileNames, (std::vector<std::string>{"A", "B", "C&D"}));
    EXPECT_EQ(s->profileOptions(), "<option>A</option><option>B</option><option>C&amp;D</option>");
  }
  // A and B sit on one device and A comes first, so A owns it and B is marked as sharing. C&D has
  // its device to itself.
  EXPECT_FALSE(m[0]->sharedDevice);
  EXPECT_TRUE(m[1]->sharedDevice);
  EXPECT_FALSE(m[2]->sharedDevice);
  EXPECT_EQ(m[1]->poolSessions, m[0]->poolSessions);
  EXPECT_EQ(m[1]->deviceWrite, m[0]->deviceWrite);
  EXPECT_NE(m[2]->poolSessions, m[0]->poolSessions);
  // Each member keeps its own sessions; a fresh pool table is not its session table.
  EXPECT_NE(m[0]->poolSessions, m[0]->sessions);

  // Only the owner closes the shared device.
  ASSERT_TRUE(g->Close());
  // Two members use device 0; a count of 2 would mean that B had closed it too.
  EXPECT_EQ(devices_[0]->closes(), 1);
  EXPECT_EQ(devices_[1]->closes(), 1);
}

TEST_F(ProfilesTest, ActiveSessionsCannotBeRegrouped) {
  auto list = servers({{"A"}});
  (*list[0]->sessions)[testing::ip("10.8.0.10")] = std::make_shared<session>();
  auto g = NewProfiles(list);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "cannot regroup active SSL sessions");
  list[0]->sessions->clear();
}

TEST_F(ProfilesTest, LoneServerListsItsOwnName) {
  // No group is built here, so each server falls back on its own name. The second name covers the
  // ampersand, both angle brackets and both kinds of quote.
  auto lone = servers({{""}, {"R&D <\"lab\">'"}});
  EXPECT_EQ(lone[0]->profileOptions(), "<option>KIV</option>");
  EXPECT_EQ(lone[1]->profileOptions(), "<option>R&amp;D &lt;&#34;lab&#34;&gt;&#39;</option>");
}

// An empty group leaves the group-select element out instead of sending it empty. The name goes in
// unescaped, so it must hold no markup characters.
std::string authInit(const std::string& group) {
  std::string select = group.empty() ? "" : "<group-select>" + group + "</group-select>";
  return "<config-auth client=\"vpn\" type=\"init\">" + select + "</config-auth>";
}

TEST_F(ProfilesTest, FrontRoutesEachRequest) {
  auto g = group({{"Staff"}, {"Guests", "10.8.1.10", "10.8.1.12", "", 1}});
  ASSERT_TRUE(g);
  const struct {
    const char* what;
    std::string method, path, body;
    int status;
    std::string answer;  // the body, or a part of it
  } cases[] = {
      {"exact group", "POST", "/", authInit("Staff"), 200, "<select name=\"group_list\"><option>Staff</option>"},
      {"group in other case", "POST", "/", authInit("staff"), 401, "Authentication failed\n"},
      {"unknown group", "POST", "/", authInit("Other"), 401, "Authentication failed\n"},
      {"no group", "POST", "/", authInit(""), 200, "<kiv-challenge>"},
      {"second group", "POST", "/", authInit("Guests"), 200, "<kiv-challenge>"},
      {"not a request", "POST", "/", "<config-auth", 400, "Invalid authentication request\n"},
      {"too long", "POST", "/", authInit("") + std::string(16385, ' '), 400, "Invalid authentication request\n"},
      {"other path", "POST", "/other", authInit(""), 404, "404 page not found\n"},
      {"GET /", "GET", "/", "", 404, "404 page not found\n"},
      {"PUT /", "PUT", "/", authInit(""), 404, "404 page not found\n"},
      {"CONNECT without ticket", "CONNECT", "/CSCOSSLC/tunnel", "", 401, "Authentication required\n"},
      {"discovery by POST", "POST", kDiscoveryPath, "", 405, "Method not allowed\n"},
      {"discovery by CONNECT", "CONNECT", kDiscoveryPath, "", 405, "Method not allowed\n"},
  };
  // One group serves the whole table, while request and response are new for each case. Routing
  // matches names exactly: staff is refused although Staff exists, while grouping treats those two
  // as duplicates.
  for (const auto& c : cases) {
    FakeRequest r(c.method, c.path, c.body);
    FakeResponse w;
    g->ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.what << ": " << w.body;
    EXPECT_NE(w.body.find(c.answer), std::string::npos) << c.what << ": " << w.body;
    EXPECT_EQ(w.get("Cache-Control"), "no-store") << c.what;
  }
}

TEST_F(ProfilesTest, ConnectReachesTheMemberHoldingTheTicket) {
  auto g = group({{"Staff"}, {"Guests", "10.8.1.10", "10.8.1.12", "", 1}});
  ASSERT_TRUE(g);
  // The ticket is planted in the second member, so the group has to find its holder from the
  // cookie; a failed search would show as 401 below, not 404.
  g->members[1]->tickets["t2"] = grant{.user = "alice", .expires = SystemTime(std::chrono::system_clock::now()) + std::chrono::seconds(30)};
  // The member's own entry answers: another path than the tunnel's is its 404.
  FakeRequest r("CONNECT", "/elsewhere");
  r.headerList = {{"Cookie", "other=1; webvpn=t2"}};
  FakeResponse w;
  g->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404) << w.body;
  // A ticket no member holds.
  FakeRequest r2("CONNECT", "/elsewhere");
  r2.headerList = {{"Cookie", "webvpn=t3"}};
  FakeResponse w2;
  g->ServeHTTP(w2, r2);
  EXPECT_EQ(w2.status, 401);
  EXPECT_EQ(w2.body, "Authentication required\n");
}

TEST_F(ProfilesTest, ChallengesAndAttemptsCountAcrossTheGroup) {
  auto g = group({{"Staff"}, {"Guests", "10.8.1.10", "10.8.1.12", "", 1}});
  ASSERT_TRUE(g);
  FakeRequest r("POST", "/", authInit("Guests"));
  FakeResponse w;
  g->ServeHTTP(w, r);
  ASSERT_EQ(w.status, 200);
  // The request names Guests, the second member, yet both counts must show when read through the
  // first.
  EXPECT_EQ(g->members[0]->challenges->size(), 1u);
  EXPECT_EQ(g->members[0]->attempts->at("198.51.100.7").count, 1);
}

TEST_F(ProfilesTest, RunEndsWithTheFirstReaderAndClosesAll) {
  auto g = group({{"A", "10.8.0.10", "10.8.0.12", "kivtls0"},
                  {"B", "10.8.0.10", "10.8.0.12", "kivtls0"},
                  {"C", "10.8.1.10", "10.8.1.12", "kivtls1", 1}});
  ASSERT_TRUE(g);
  auto ctx = platform::Context::background().withCancel();
  // Nothing orders this thread against Run, so the device may fail before the first read or during
  // it.
  std::thread failer([&] { devices_[1]->fail(); });
  auto result = g->Run(ctx);
  failer.join();
  EXPECT_FALSE(result);
  // The device that failed belongs to C; the one under A and B must be closed all the same, and
  // once.
  EXPECT_EQ(devices_[0]->closes(), 1);

  // The end of the context is success.
  devices_.clear();
  auto g2 = group({{"A"}});
  auto stop = platform::Context::background().withCancel();
  std::thread stopper([&] { stop.cancel(); });
  // A member's own Run reports the end of its context as an error, which the group has to turn
  // into success.
  EXPECT_TRUE(g2->Run(stop));
  stopper.join();
}

TEST(ProfileNames, Validity) {
  EXPECT_TRUE(ValidProfileName("Staff"));
  EXPECT_TRUE(ValidProfileName(std::string(64, 'a')));
  std::string cyrillic;
  // Two bytes per character make a valid name of 128 bytes, so the limit of 64 counts characters
  // and not bytes.
  for (int i = 0; i < 64; ++i) cyrillic += "\xd0\x96";
  EXPECT_TRUE(ValidProfileName(cyrillic));
  EXPECT_TRUE(ValidProfileName("a b"));
  // The last name states its length because the literal would otherwise end at the zero byte. In
  // the one before it the literal is split so that b is not read as another hexadecimal digit.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a "), std::string(" a"),
                                std::string("a\t"), std::string("a\tb"), std::string("\xff"),
                                std::string("a\xc2\xa0"), std::string("a\xc2\x85"), std::string("a\x7f"),
                                std::string("a\xc2\x9f""b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidProfileName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv::sslgateway
