#include "management/renderer.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

namespace kiv::management {
namespace {

// The smallest draft used here that passes the shape check; the sections may be empty but must be
// present.
const std::string kDraft = R"({"name":"lab","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}})";

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compiler_.Script = std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py";
    compiler_.TempDir = tree_.mkdir("state");
    ::setenv("KIVCTL_STANDIN_RECORD", tree_.path("record").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIVCTL_STANDIN");
    ::unsetenv("KIVCTL_STANDIN_RECORD");
    // workDirs gives -1 when the directory cannot be opened, so that fails here too instead of
    // passing as "none left".
    EXPECT_EQ(workDirs(), 0) << "a kiv-render- directory was left behind";
  }
  // The mode holds until the next call or TearDown, so later runs in the same test inherit it.
  void mode(const std::string& m) { ::setenv("KIVCTL_STANDIN", m.c_str(), 1); }
  int workDirs() {
    int n = 0;
    DIR* d = ::opendir(compiler_.TempDir.c_str());
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with("kiv-render-")) ++n;
    ::closedir(d);
    return n;
  }
  bool started() { return ::access(tree_.path("record").c_str(), F_OK) == 0; }
  // Success becomes the text "rendered", so one comparison covers both outcomes.
  std::string renderError() {
    auto r = compiler_.Render(platform::Context::background(), kDraft);
    return r ? std::string("rendered") : r.error().message();
  }

  kivtest::TempTree tree_;
  PythonCompiler compiler_;
};

TEST_F(RendererTest, SchemaFailureStartsNothing) {
  auto st = compiler_.Validate(platform::Context::background(), R"({"name":"lab"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "configuration is missing required sections");
  // The error alone could come from the program; the absent record shows that the check came
  // before any start.
  EXPECT_FALSE(started());
}

TEST_F(RendererTest, ValidateRunsTheFixedCommandLine) {
  mode("no-out");  // a validate run does not look at the output directory
  ASSERT_TRUE(compiler_.Validate(platform::Context::background(), kDraft));
  auto args = uniqueValue(tree_.read("record"));
  ASSERT_TRUE(args);
  // The record leaves out the interpreter and script, so the action comes first.
  ASSERT_EQ(args->size(), 5u);
  EXPECT_EQ((*args)[0], "validate");
  EXPECT_EQ((*args)[1], "--config");
  EXPECT_EQ((*args)[3], "--output");
  const std::string config = (*args)[2].get<std::string>(), out = (*args)[4].get<std::string>();
  const std::string prefix = compiler_.TempDir + "/kiv-render-";
  EXPECT_TRUE(config.starts_with(prefix)) << config;
  EXPECT_TRUE(config.ends_with("/config.json")) << config;
  // Cutting the 11 characters of "config.json" keeps the slash before it, so both paths must lie
  // in the same work directory.
  EXPECT_EQ(out, config.substr(0, config.size() - 11) + "out");
}

TEST_F(RendererTest, FailuresHideWhatTheRendererSaid) {
  mode("fail");
  auto st = compiler_.Validate(platform::Context::background(), kDraft);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCompilerFailed);
  // A name with a slash skips the PATH search, so this run cannot start, and it must read the same
  // as a run that failed.
  compiler_.Python = "/nonexistent/python3";
  EXPECT_EQ(compiler_.Validate(platform::Context::background(), kDraft).error().message(), kCompilerFailed);
}

TEST_F(RendererTest, ARunOverItsLimitIsKilled) {
  mode("sleep");
  compiler_.Timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto st = compiler_.Validate(platform::Context::background(), kDraft);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCompilerFailed);
  // Five seconds is below the default limit of ten, so passing shows that the one-second setting
  // took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The caller's end cuts the run short too.
  compiler_.Timeout = {};
  start = std::chrono::steady_clock::now();
  // Timeout is zero again, meaning ten seconds, so only the caller's 500 ms can end this run in
  // time.
  auto r = compiler_.Render(platform::Context::background().withTimeout(std::chrono::milliseconds(500)), kDraft);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCompilerFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RendererTest, RenderCollectsTheOutputFiles) {
  auto files = compiler_.Render(platform::Context::background(), kDraft);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"draft.json", kDraft}, {"kiv.conf", "name lab\n"}}));

  mode("empty-file");
  files = compiler_.Render(platform::Context::background(), kDraft);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"empty.txt", ""}}));

  // Meets two bounds at once: 16 files is the most allowed, and 16 times 131072 is 2097152 bytes,
  // the whole total.
  mode("files:16:131072");
  files = compiler_.Render(platform::Context::background(), kDraft);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 16u);
  mode("files:2:1048576");  // exactly the whole bound
  EXPECT_EQ(renderError(), "rendered");
}

// The numeric cases go just past one bound each: 17 files against 16, 1048577 bytes against
// 1048576, and a total one byte over from three files that are each small enough.
TEST_F(RendererTest, OutputOverItsBoundsIsRefused) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"no-out", "invalid compiler output"},
      {"files:17:1", "invalid compiler output"},
      {"subdir", "invalid compiler output"},
      {"symlink", "invalid compiler output"},
      {"bad-utf8", "invalid compiler output"},
      {"files:1:1048577", "invalid compiler output"},
      {"files:3:699051", "invalid compiler output"},  // 2,097,153 bytes in all
      {"empty-dir", "empty compiler output"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(renderError(), c.error) << c.mode;
    // Checked for each case so that a leftover directory is reported with the mode that caused it.
    EXPECT_EQ(workDirs(), 0) << c.mode;
  }
}

}  // namespace
}  // namespace kiv::management
