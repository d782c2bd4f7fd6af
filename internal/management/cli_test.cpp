#include "management/cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "management/admin_testing.h"

namespace kiv::management {
namespace {

using testing::FakeResponse;

const std::string kDraft = testing::kValidDraft;

// A renderer without the terminal editor.
class RenderOnly final : public Compiler {
 public:
  // This class does not derive from `CLIEditor`, so the route's cast fails and the stubs are there
  // only to make it a complete compiler.
  platform::Result<std::map<std::string, std::string>> Render(const platform::Context&, std::string_view) override {
    return std::map<std::string, std::string>{};
  }
  platform::Status Validate(const platform::Context&, std::string_view) override { return {}; }
};

class CLIEditTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    ::setenv("KIVCTL_STANDIN_RECORD", tree_.path("record").c_str(), 1);
    AdminTest::SetUp();
  }

  FakeResponse edit(const std::string& command, const std::string& config = kDraft) {
    std::remove(tree_.path("record").c_str());
    // The configuration is spliced in as raw JSON, which lets a test send a value such as null in
    // place of a draft.
    return serve("POST", "/api/cli/edit", R"({"command":)" + json::encode(command) + R"(,"config":)" + config + "}");
  }
  bool reached() { return ::access(tree_.path("record").c_str(), F_OK) == 0; }
};

TEST_F(CLIEditTest, RoundTripSavesNothing) {
  auto w = edit("set name lab2");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"config":{"name":"lab2","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}},)"
                    R"("state":{"level":"top"},"prompt":"kiv# ","output":"","dirty":true,"pendingNics":[]})"
                    "\n");
  // Without network and state the renderer sees only the command and the candidate.
  EXPECT_EQ(tree_.read("record"), R"({"command":"set name lab2","config":)" + kDraft + "}");
  // The edited name appears only in the answer: the saved draft and its revision 0 are unchanged.
  auto saved = serve("GET", "/api/config");
  EXPECT_EQ(saved.body, R"({"config":)" + kDraft + R"(,"revision":0})" + "\n");
}

TEST_F(CLIEditTest, InputChecksStartNothing) {
  std::string withKey = kDraft;
  // The text `"wan":{}` is 8 characters long, so the replacement swaps that member alone and keeps
  // the draft valid JSON. The PEM opening in the address is what gets it refused.
  withKey.replace(withKey.find(R"("wan":{})"), 8, R"("wan":{"address":"-----BEGIN"})");
  const std::string invalid = "invalid CLI command or candidate configuration";
  expectError(edit(std::string(4097, 'a')), 400, invalid);
  expectError(edit("set name\nx"), 400, invalid);
  expectError(edit("set\rname"), 400, invalid);
  expectError(edit("?", withKey), 400, invalid);
  expectError(edit("?", "null"), 400, invalid);
  EXPECT_FALSE(reached());
  // 4096 bytes are passed on; the stand-in refuses an unknown command.
  expectError(edit(std::string(4096, 'a')), 400, kCLIRefused);
  EXPECT_TRUE(reached());
}

TEST_F(CLIEditTest, ARefusalHasTheFixedWording) {
  ::setenv("KIVCTL_STANDIN", "cli-error", 1);
  expectError(edit("?"), 400, kCLIRefused);
}

TEST_F(CLIEditTest, BadAnswersMakeTheParserUnavailable) {
  // Whatever is wrong with the renderer's answer, the client sees the same 503 and no detail of
  // it.
  for (const char* mode : {"cli-long-prompt", "cli-no-pending", "cli-extra", "cli-bad-config", "cli-trailing",
                           "cli-flood", "cli-exit2"}) {
    ::setenv("KIVCTL_STANDIN", mode, 1);
    expectError(edit("?"), 503, "CLI parser is unavailable");
  }
  ::setenv("KIVCTL_STANDIN", "cli-state-null", 1);
  // A null state is a valid answer and comes back as null, not as a missing member.
  auto w = edit("?");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find(R"("state":null)"), std::string::npos) << w.body;
  // The stand-in sleeps a minute; the interpreter alone needs a few seconds here.
  compiler_->Timeout = std::chrono::seconds(6);
  ::setenv("KIVCTL_STANDIN", "sleep", 1);
  auto start = std::chrono::steady_clock::now();
  expectError(edit("?"), 503, "CLI parser is unavailable");
  // The bound leaves room above the 6 second timeout yet stays far below the minute, so it fails
  // if the timeout does not end the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(CLIEditTest, NoEditorConfigured) {
  // Swapped in after the server has started, since the route looks at the compiler on each
  // request.
  server_->options.Compiler = std::make_shared<RenderOnly>();
  expectError(edit("?"), 503, "CLI parser is unavailable");
}

TEST(CLIOutput, RefusesWritesBeyondItsLimit) {
  cliOutput out;
  // One byte short of the limit, so the next write lands exactly on it and the third is the first
  // to go over.
  ASSERT_TRUE(out.Write(std::string(kCLIOutputLimit - 1, 'a')));
  ASSERT_TRUE(out.Write("b"));
  auto r = out.Write("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CLI output exceeds limits");
  // The refused byte was not added, and what came before it is kept.
  EXPECT_EQ(out.bytes().size(), kCLIOutputLimit);
}

}  // namespace
}  // namespace kiv::management
