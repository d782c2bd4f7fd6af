// The configuration draft through the real program: an administrator with curl
// saves, renders and edits drafts on kiv-api as the service manager runs it.
#include <stdlib.h>
#include <unistd.h>

#include "management/cli.h"
#include "management/objects.h"
#include "management/program_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Writes the bytes to a file in the test tree and hashes that file with the system tool, so the
// expected digest does not come from the code under test. The tool prints 64 hex digits followed
// by the file name, and the substr keeps the digits alone.
std::string sha256sum(const kivtest::TempTree& tree, const std::string& bytes) {
  auto path = tree.write("digest-input", bytes);
  auto r = platform::runProcess(platform::Context::background().withTimeout(30s), "/usr/bin/sha256sum", {path},
                                {.mergeOutput = false});
  EXPECT_EQ(r.exitStatus, 0) << r.errorOutput;
  return r.output.substr(0, 64);
}

// The config is spliced in as raw JSON text, not as a quoted string, so the caller must pass one
// complete JSON value.
std::string putBody(const std::string& config, int revision) {
  return R"({"config":)" + config + R"(,"revision":)" + std::to_string(revision) + "}";
}

// Compares the whole body, closing newline included. The message is inserted unescaped, so it must
// hold no character that JSON would escape.
void expectError(const Answer& a, int status, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.body, "{\"error\":\"" + message + "\"}\n");
}

class ConfigProgram : public ::testing::Test {
 protected:
  // The variable belongs to the test process and would outlive the test that set it, so it is
  // cleared after each one.
  void TearDown() override { ::unsetenv("KIVCTL_STANDIN"); }
  kivtest::TempTree tree_;
};

TEST_F(ConfigProgram, SaveResolvesPoolsAndGuardsTheRevisionAndTheStateFile) {
  Api api(tree_, programEnv(tree_));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  const std::string draft =
      R"({"name":"lab","management":{"interface":"eth1"},"wan":{"interface":"eth0"},"vpn":{"pool_network":"10.1.0.0/24"},)"
      R"("routing":{},"tls":{"profiles":[{"pool_ref":"A","enabled":true,"gateway":{}}]},)"
      R"("objects":{"vpn_pools":[{"id":"A","pool_start":"10.8.0.10","pool_end":"10.8.0.99","probe_address":"10.8.0.1"}]}})";
  // Setup made the draft revision 1.
  auto saved = curl("PUT", "/api/config", admin, putBody(draft, 1));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto answer = platform::json::parse(saved.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["revision"], 2);
  const auto& config = (*answer)["config"];
  // The profile was sent with an empty gateway and only a pool_ref. The address here shows that
  // the server copied it from pool A before storing the draft.
  EXPECT_EQ(config["tls"]["profiles"][0]["gateway"]["pool_start"], "10.8.0.10");

  // The policy record the gateway is configured from, written out by hand in
  // its canonical order, hashed by another program.
  const std::string gw = R"({"allowed_networks":["10.8.0.1/32"],"pool_end":"10.8.0.99","pool_start":"10.8.0.10"})";
  const std::string record = R"({"ipsecPool":"10.1.0.0/24","management":{"interface":"eth1"},)"
                             R"("tls":{"gateway":)" + gw + R"(,"probe_address":"10.8.0.1","profiles":[{"enabled":true,"gateway":)" +
                             gw + R"(,"probe_address":"10.8.0.1"}]},"wan":{"interface":"eth0"}})";
  auto digest = tlsConfigurationPolicyDigest(platform::json::encode(config));
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, sha256sum(tree_, record));

  // The first save moved the revision from 1 to 2, so a second save that still names 1 is stale
  // even though its draft is valid.
  expectError(curl("PUT", "/api/config", admin, putBody(kValidDraft, 1)), 409, "draft changed; reload before saving");

  // Within the request body limit, but every '<' takes six bytes in state.json.
  std::string cidrs;
  for (int i = 0; i < 200; ++i) cidrs += (i ? "," : "") + ("\"" + std::string(1000, '<') + "\"");
  std::string big = kValidDraft;
  // 15 is the length of "management":{} with its quotes. If the text were not in the draft, find
  // would give npos and replace would throw.
  big.replace(big.find(R"("management":{})"), 15, R"("management":{"allowed_cidrs":[)" + cidrs + "]}");
  const std::string stateBefore = slurp("/var/lib/kiv/state.json");
  // The list is 200,599 bytes as sent and 1,200,599 once escaped. It goes through a file, which
  // curl reads for "@", because Linux caps a single argument at 128 KiB. Revision 2 is current, so
  // the request gets past the revision check and the 500 comes from the save itself.
  expectError(curl("PUT", "/api/config", admin, "@" + tree_.write("big.json", putBody(big, 2))), 500,
              "could not save draft");
  EXPECT_EQ(slurp("/var/lib/kiv/state.json"), stateBefore);
  // Memory must agree with the disk: after the failed save the program still answers the first
  // draft at revision 2.
  EXPECT_EQ(curl("GET", "/api/config", admin).body, saved.body);
}

TEST_F(ConfigProgram, RenderAndTheTerminalEditorUseTheRenderer) {
  Api api(tree_, programEnv(tree_));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  auto render = curl("POST", "/api/render", admin, "{}");
  EXPECT_EQ(render.status, 200) << render.body;
  // draft.json is the draft encoded once more as a JSON string. The \n inside the raw literal is a
  // JSON escape, while the "\n" added at the end is a real newline.
  EXPECT_EQ(render.body, R"({"files":{"draft.json":)" + platform::json::encode(std::string(kValidDraft)) +
                             R"(,"kiv.conf":"name lab\n"},"revision":1})" + "\n");

  auto edit = curl("POST", "/api/cli/edit", admin, R"({"command":"set name lab2","config":)" + kValidDraft + "}");
  ASSERT_EQ(edit.status, 200) << edit.body;
  auto answer = platform::json::parse(edit.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["config"]["name"], "lab2");
  EXPECT_EQ((*answer)["dirty"], true);
  // The editor proposes; nothing is saved until the draft is put.
  EXPECT_EQ(curl("GET", "/api/config", admin).body, R"({"config":)" + kValidDraft + R"(,"revision":1})" + "\n");
}

// The renderer's own words stay in the log; the administrator gets the fixed answers.
TEST_F(ConfigProgram, AnEditorRefusalHasTheFixedAnswer) {
  ::setenv("KIVCTL_STANDIN", "cli-error", 1);
  // Started after the setenv above, so the variable is already set when the program's environment
  // is put together.
  Api api(tree_, programEnv(tree_));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();
  expectError(curl("POST", "/api/cli/edit", admin, R"({"command":"?","config":)" + kValidDraft + "}"), 400,
              std::string(kCLIRefused));
}

TEST_F(ConfigProgram, ARenderWithoutFilesIsRefused) {
  ::setenv("KIVCTL_STANDIN", "empty-dir", 1);
  Api api(tree_, programEnv(tree_));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();
  // An empty result counts as an error of the renderer, not as an answer with an empty "files"
  // object.
  expectError(curl("POST", "/api/render", admin, "{}"), 422, "empty compiler output");
}

}  // namespace
}  // namespace kiv::management
