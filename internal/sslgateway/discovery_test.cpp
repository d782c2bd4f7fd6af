/*
 * Pins down the JSON discovery document at two levels: one entry built directly from a Config, and
 * the whole answer of a Profiles group to an HTTP request. The fixture builds a group of two
 * password profiles and calls ServeHTTP with a FakeRequest, so no socket is involved and status,
 * headers and body are read back from the FakeResponse. Tests set the group's AdditionalDiscovery
 * hook to add entries of other protocols and to see when the group asks for them.
 */
#include "sslgateway/discovery.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sslgateway/gateway_testing.h"
#include "sslgateway/profiles.h"

namespace kiv::sslgateway {
namespace {

namespace json = platform::json;
using testing::FakeRequest;
using testing::FakeResponse;

TEST(DiscoveryDocument, SSLEntries) {
  Config c;
  c.ProfileName = "Staff";
  c.AuthMode = "certificate";
  c.ProbeTarget = "10.200.0.1";
  // The id follows the name and its case, not the sign-in mode: "Staff" has this same id as a
  // password profile in the group test below, while "staff" gets another.
  EXPECT_EQ(json::encode(toValue(sslDiscoveryEntry(c))),
            R"({"id":"ssl-b32c39d4007cdd7fc1b25de07e23d546","name":"Staff","protocol":"ssl",)"
            R"("auth_method":"certificate","probe_target":"10.200.0.1"})");
  c.ProfileName = "staff";
  c.AuthMode = "password";
  c.ProbeTarget.clear();
  // With no probe target the key is left out of the entry.
  EXPECT_EQ(json::encode(toValue(sslDiscoveryEntry(c))),
            R"({"id":"ssl-165ff689a9ca7d3c78d85fd60e047673","name":"staff","protocol":"ssl",)"
            R"("auth_method":"username-password"})");
}

class DiscoveryAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::shared_ptr<Server>> list;
    for (std::string name : {"Staff", "R&D <lab>"}) {
      Config c = testing::gatewayConfig();
      c.ProfileName = name;
      if (!list.empty()) {
        c.PoolStart = "10.8.1.10";
        c.PoolEnd = "10.8.1.12";
      }
      auto s = New(std::make_shared<testing::TestAccounts>(), std::make_shared<testing::QueueDevice>(), c);
      ASSERT_TRUE(s);
      list.push_back(*s);
    }
    auto g = NewProfiles(list);
    ASSERT_TRUE(g);
    group_ = *g;
  }

  FakeResponse serve(const std::string& method) {
    FakeRequest r(method, kDiscoveryPath);
    FakeResponse w;
    group_->ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<Profiles> group_;
};

TEST_F(DiscoveryAnswer, GetHeadAndOtherMethods) {
  int asked = 0;
  group_->AdditionalDiscovery = [&] {
    ++asked;
    return std::vector<DiscoveryProfile>{{.ID = "ike-p1", .Name = "IKE", .Protocol = "ikev2",
                                          .AuthMethod = "certificate"}};
  };
  auto get = serve("GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.get("Content-Type"), "application/json");
  EXPECT_EQ(get.get("Cache-Control"), "no-store");
  EXPECT_EQ(get.get("X-Content-Type-Options"), "nosniff");
  // The group's own profiles come first, in member order, then the additional ones. The literal
  // already holds "ssl-", so substr(4) cuts that prefix from the computed id.
  EXPECT_EQ(get.body,
            R"({"vendor":"kiv","version":1,"profiles":[{"id":"ssl-b32c39d4007cdd7fc1b25de07e23d546","name":"Staff",)"
            R"("protocol":"ssl","auth_method":"username-password"},{"id":"ssl-)" +
                sslDiscoveryEntry(group_->members[1]->cfg).ID.substr(4) +
                R"(","name":"R\u0026D \u003clab\u003e","protocol":"ssl","auth_method":"username-password"},)"
                R"({"id":"ike-p1","name":"IKE","protocol":"ikev2","auth_method":"certificate"}]})"
                "\n");
  auto head = serve("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.get("Content-Type"), "application/json");
  // HEAD asks the hook as GET does, hence two calls.
  EXPECT_EQ(asked, 2);
  for (const char* method : {"POST", "PUT", "CONNECT", "DELETE"}) {
    auto w = serve(method);
    EXPECT_EQ(w.status, 405) << method;
    EXPECT_EQ(w.get("Allow"), "GET, HEAD") << method;
    EXPECT_EQ(w.body, "Method not allowed\n") << method;
  }
  // Still two: a refused method never reaches the hook.
  EXPECT_EQ(asked, 2);
}

TEST_F(DiscoveryAnswer, MoreThanThirtyTwoAdditionalEntriesAddNone) {
  for (std::size_t n : {32u, 33u}) {
    group_->AdditionalDiscovery = [n] { return std::vector<DiscoveryProfile>(n, DiscoveryProfile{.ID = "ike-x"}); };
    auto doc = json::parse(serve("GET").body);
    ASSERT_TRUE(doc);
    // 2 own entries plus 32 make 34; with 33 the whole additional list is dropped, not cut to 32.
    EXPECT_EQ((*doc)["profiles"].size(), n == 32 ? 34u : 2u);
  }
}

}  // namespace
}  // namespace kiv::sslgateway
