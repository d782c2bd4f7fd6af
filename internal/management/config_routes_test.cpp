/*
 * Drives the draft routes in process through the admin fixture and checks exact bodies, the state
 * file and what a later GET answers. Refused requests must leave both the file and the draft in
 * force alone, while an accepted one raises the revision by one. Every test builds its drafts by
 * text replacement on the valid default, so spelling, spacing and escapes stay under its control.
 */
#include "management/config_routes.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "management/admin_testing.h"
#include "management/identity.h"
#include "management/objects.h"
#include "management/renderer.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {
namespace {

using testing::FakeResponse;

const std::string kDefault = testing::kValidDraft;

class ConfigRoutesTest : public testing::AdminTest {
 protected:
  // The draft goes in unquoted, so a test can send null or a number that no encoder would produce.
  FakeResponse put(const std::string& config, std::int64_t revision) {
    return serve("PUT", "/api/config", R"({"config":)" + config + R"(,"revision":)" + std::to_string(revision) + "}");
  }
  std::string getBody() {
    auto w = serve("GET", "/api/config");
    EXPECT_EQ(w.status, 200);
    return w.body;
  }
};

TEST_F(ConfigRoutesTest, GetAnswersTheDraftInForce) {
  EXPECT_EQ(getBody(), R"({"config":)" + kDefault + R"(,"revision":0})" + "\n");
}

TEST_F(ConfigRoutesTest, PutRefusals) {
  // A stale revision is refused before the draft is looked at.
  expectError(put("null", 3), 409, "draft changed; reload before saving");
  // Nothing here is ever saved, so revision 0 stays current and each case gets past the revision
  // check to the refusal it is after.
  expectError(put(R"({"name":"lab"})", 0), 400, "configuration is missing required sections");
  std::string missingPool = kDefault;
  // The profile names pool A, which the draft does not define. The 8 is the length of "tls":{}
  // with its quotes.
  missingPool.replace(missingPool.find(R"("tls":{})"), 8, R"("tls":{"profiles":[{"pool_ref":"A","gateway":{}}]})");
  expectError(put(missingPool, 0), 400, "SSL profile references a missing VPN pool object");
  ::setenv("KIVCTL_STANDIN", "fail", 1);
  // This draft passes every earlier check, so the answer is the compiler's. The mode stays set,
  // but the cases below are refused before the compiler runs.
  expectError(put(kDefault, 0), 400, std::string(kCompilerFailed));
  expectError(serve("PUT", "/api/config", R"({"config":{},"revision":0,"x":1})"), 400, "invalid JSON request");
  // Numbers are read as written: what no integer holds is the schema's refusal.
  std::string bigPort = kDefault;
  // 1e400 is beyond a double, whose limit is near 1.8e308. As the draft is taken as text, the
  // request still decodes and the schema refuses the value, so the message is not "invalid JSON
  // request".
  bigPort.replace(bigPort.find(R"("management":{})"), 15, R"("management":{"ssh_port":1e400})");
  expectError(put(bigPort, 0), 400, "configuration contains unsupported fields or values");
  bigPort.replace(bigPort.find("1e400"), 5, std::string(5000, '9'));
  expectError(put(bigPort, 0), 400, "configuration contains unsupported fields or values");
  // Without a draft there is nothing to read; null leaves it absent.
  expectError(serve("PUT", "/api/config", R"({"revision":0})"), 400, "invalid configuration JSON");
  expectError(serve("PUT", "/api/config", R"({"config":null,"revision":0})"), 400, "invalid configuration JSON");
  // No refusal may create the state file: access gives -1 because the path does not exist.
  EXPECT_EQ(::access(tree_.path("state/state.json").c_str(), F_OK), -1);
  EXPECT_EQ(getBody(), R"({"config":)" + kDefault + R"(,"revision":0})" + "\n");
}

TEST_F(ConfigRoutesTest, PutResolvesPoolsAndCountsTheRevision) {
  const std::string draft =
      R"({"name":"lab","management":{"interface":"eth1"},"wan":{"interface":"eth0"},"vpn":{"pool_network":"10.1.0.0/24"},)"
      R"("routing":{},"tls":{"profiles":[{"pool_ref":"A","enabled":true,"gateway":{}}]},)"
      R"("objects":{"vpn_pools":[{"id":"A","pool_start":"10.8.0.10","pool_end":"10.8.0.99","probe_address":"10.8.0.1"}]}})";
  auto w = put(draft, 0);
  ASSERT_EQ(w.status, 200) << w.body;
  auto answer = uniqueValue(w.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["revision"], 1);
  const auto& config = (*answer)["config"];
  EXPECT_EQ(config["tls"]["profiles"][0]["gateway"]["pool_start"], "10.8.0.10");
  // The probe address is set on the tls section as well as on the profile, though the request had
  // it only in the pool object.
  EXPECT_EQ(config["tls"]["probe_address"], "10.8.0.1");

  const std::string gw = R"({"allowed_networks":["10.8.0.1/32"],"pool_end":"10.8.0.99","pool_start":"10.8.0.10"})";
  // Members are in byte order at each level, for example "probe_address" before "profiles",
  // because the hash covers the exact text. Any change of order or spacing gives another digest.
  const std::string record = R"({"ipsecPool":"10.1.0.0/24","management":{"interface":"eth1"},)"
                             R"("tls":{"gateway":)" + gw + R"(,"probe_address":"10.8.0.1","profiles":[{"enabled":true,"gateway":)" +
                             gw + R"(,"probe_address":"10.8.0.1"}]},"wan":{"interface":"eth0"}})";
  auto digest = tlsConfigurationPolicyDigest(json::encode(config));
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, platform::hexEncode(platform::sha256(record)));

  // PUT answers from the state it has just stored, so a GET right after it must match byte for
  // byte.
  EXPECT_EQ(getBody(), w.body);
  expectError(put(kDefault, 0), 409, "draft changed; reload before saving");
}

TEST_F(ConfigRoutesTest, DraftKeepsNumbersAsWrittenThroughRenderAndRestart) {
  std::string draft = kDefault;
  // Three things are tried at once: -0, which an integer would flatten to 0, a space that
  // compacting drops, and a lone surrogate escape that becomes U+FFFD.
  draft.replace(draft.find(R"("management":{})"), 15, R"("management":{"ssh_port":-0, "interface":"a\ud800b"})");
  std::string stored = kDefault;
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  stored.replace(stored.find(R"("management":{})"), 15, "\"management\":{\"ssh_port\":-0,\"interface\":\"a\xEF\xBF\xBD" "b\"}");
  // The member is spelled "Config" on purpose: its name is matched without regard to case, and the
  // answer still uses "config".
  auto w = serve("PUT", "/api/config", R"({"Config":)" + draft + R"(,"revision":0})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"config":)" + stored + R"(,"revision":1})" + "\n");
  auto rendered = serve("POST", "/api/render", "{}");
  EXPECT_EQ(rendered.status, 200) << rendered.body;
  EXPECT_NE(rendered.body.find(json::encode(stored)), std::string::npos) << rendered.body;
  // In the state file the draft is a nested JSON value, not a quoted string as in the render
  // answer.
  EXPECT_NE(tree_.read("state/state.json").find(R"("config":)" + stored + R"(,"revision":1})"), std::string::npos);

  // The next start reads the same draft back.
  diskState again;
  // Reads the file with the raw-text decoder that putConfig uses for "config", so -0 survives the
  // trip.
  ASSERT_TRUE(strictDecodeRaw(tree_.read("state/state.json"), again, "config", again.Config));
  EXPECT_EQ(again.Config, stored);
  EXPECT_EQ(again.Revision, 1);
}

TEST_F(ConfigRoutesTest, ADraftTooLargeToSaveChangesNothing) {
  // Within the request body limit, but every '<' takes six bytes in state.json.
  std::string cidrs;
  for (int i = 0; i < 200; ++i) cidrs += (i ? "," : "") + ("\"" + std::string(1000, '<') + "\"");
  std::string big = kDefault;
  big.replace(big.find(R"("management":{})"), 15, R"("management":{"allowed_cidrs":[)" + cidrs + "]}");
  // The 500 shows that the draft passed every check and only the save failed. With no earlier
  // save, there must be no state file afterwards either.
  expectError(put(big, 0), 500, "could not save draft");
  EXPECT_EQ(::access(tree_.path("state/state.json").c_str(), F_OK), -1);
  EXPECT_EQ(getBody(), R"({"config":)" + kDefault + R"(,"revision":0})" + "\n");
}

TEST_F(ConfigRoutesTest, RenderAnswersTheFiles) {
  auto w = serve("POST", "/api/render", "{}");
  EXPECT_EQ(w.status, 200) << w.body;
  // Rendering uses the stored draft and leaves the revision at 0.
  EXPECT_EQ(w.body, R"({"files":{"draft.json":)" + json::encode(kDefault) + R"(,"kiv.conf":"name lab\n"},"revision":0})" + "\n");
  ::setenv("KIVCTL_STANDIN", "empty-dir", 1);
  expectError(serve("POST", "/api/render", "{}"), 422, "empty compiler output");
  // The empty-output mode is still on, yet the answer is 400: the body is decoded before the
  // renderer runs.
  expectError(serve("POST", "/api/render", R"({"x":1})"), 400, "invalid JSON request");
}

}  // namespace
}  // namespace kiv::management
