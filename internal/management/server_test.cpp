#include "management/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/config.h"
#include "management/origins.h"
#include "management/renderer.h"
#include "management/server_testing.h"

namespace kiv::management {
namespace {

class NewTest : public ::testing::Test {
 protected:
  // Calls within one test name the same state directory, so a later New meets what an earlier one
  // left there.
  Options options(std::string origin, bool dev = false) {
    Options o;
    o.Origin = std::move(origin);
    o.DevHTTP = dev;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = testing::standinCompiler(tree_.root());
    return o;
  }
  kivtest::TempTree tree_;
};

TEST_F(NewTest, OriginChecks) {
  const std::string exact = "KIV_ORIGIN must be one exact origin without a path";
  const std::string https = "KIV_ORIGIN requires HTTPS (development HTTP requires a loopback origin)";
  const std::string devLoopback = "development origin must be loopback";
  struct Case {
    std::string origin;
    bool dev;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://192.0.2.10", false, ""},
      {"https://kiv.example:8443", false, ""},
      {"https://192.0.2.10/", false, exact},
      {"https://192.0.2.10?x=1", false, exact},
      {"HTTPS://192.0.2.10", false, exact},
      {"", false, exact},
      {"https://u@192.0.2.10", false, exact},
      {"http://127.0.0.1:8080", false, https},
      {"http://127.0.0.1:8080", true, ""},
      {"http://[::1]:8080", true, ""},
      {"http://192.0.2.10", true, https},
      {"ftp://127.0.0.1", true, https},
      {"https://127.0.0.1", true, ""},
      {"https://192.0.2.10", true, devLoopback},
      {"https://localhost", true, devLoopback},
  };
  for (const auto& c : cases) {
    auto s = New(options(c.origin, c.dev));
    if (c.error.empty()) {
      // ASSERT leaves the whole test here, so neither a null server nor an absent error is touched
      // below, and later rows do not run after such a failure.
      ASSERT_TRUE(s) << c.origin << ": " << s.error().message();
      EXPECT_EQ((*s)->host, parseOrigin(c.origin)->host);
    } else {
      ASSERT_FALSE(s) << c.origin;
      EXPECT_EQ(s.error().message(), c.error) << c.origin;
    }
  }
}

TEST_F(NewTest, StartValues) {
  auto s = New(options("https://192.0.2.10:8443"));
  ASSERT_TRUE(s) << s.error().message();
  Server& srv = **s;
  // The host keeps its port, as the authority part of the origin.
  EXPECT_EQ(srv.host, "192.0.2.10:8443");
  EXPECT_EQ(srv.state.Format, 1);
  EXPECT_EQ(srv.state.Config, testing::kValidDraft);
  EXPECT_EQ(srv.state.Revision, 0);
  EXPECT_FALSE(srv.state.Admin);
  EXPECT_TRUE(srv.sessions.empty());
  EXPECT_FALSE(srv.Initialized());
  auto now = std::chrono::system_clock::now();
  // New installs the system clock by default; five seconds leave room for a slow machine between
  // the two readings.
  EXPECT_LT(std::chrono::abs(srv.now() - now), std::chrono::seconds(5));
}

TEST_F(NewTest, StateDirectory) {
  const std::string priv = "state directory must be private (0700), not a symlink";
  auto o = options("https://192.0.2.10");
  // Neither a nor b exists yet, so this start has to create the parents too, and the check on a
  // shows that they get 0700 as well.
  o.StateDir = tree_.path("a/b/state");
  ASSERT_TRUE(New(o));
  struct stat st {};
  // lstat does not follow a symlink, so the mode read is that of the entry itself. The mask 07777
  // also covers the set-id and sticky bits, which must be clear.
  ASSERT_EQ(::lstat(o.StateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(tree_.path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    std::string name;
    // Run inside the loop, so the directory, link or file of a row appears only when its turn
    // comes.
    std::function<std::string()> make;
    std::string error;
  };
  const Case cases[] = {
      {"0750", [&] { return tree_.mkdir("open", 0750); }, priv},
      // Private enough for start-up itself, but the certificate store wants it exactly 0700.
      {"0500", [&] { return tree_.mkdir("readonly", 0500); }, "cannot open private certificate directory"},
      {"link to a private directory",
       [&] {
         // The target is a 0700 directory that would do by itself, which leaves the link as the
         // only reason for the refusal.
         auto target = tree_.mkdir("target", 0700);
         auto link = tree_.path("link");
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return link;
       },
       priv},
      {"a file", [&] { return tree_.write("file", "x"); }, "cannot create state directory"},
      {"below a file", [&] { return tree_.write("file2", "x") + "/state"; }, "cannot create state directory"},
      {"empty", [] { return std::string(); }, "state directory and compiler are required"},
  };
  for (const auto& c : cases) {
    auto opts = options("https://192.0.2.10");
    opts.StateDir = c.make();
    auto s = New(opts);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
  // A null compiler is refused with the same message as an empty state directory.
  auto noCompiler = options("https://192.0.2.10");
  noCompiler.Compiler = nullptr;
  EXPECT_EQ(New(noCompiler).error().message(), "state directory and compiler are required");
}

// A draft in force that the schema or the renderer refuses stops the start, so
// the service never serves a configuration it could not render.
TEST_F(NewTest, TheDraftInForceMustPassTheSchemaAndTheRenderer) {
  auto opts = options("https://192.0.2.10");
  ASSERT_TRUE(New(opts));

  auto bad = options("https://192.0.2.10");
  // The draft has a name but none of the other sections of kValidDraft. The expected text is taken
  // from validateShape itself, so New must pass on the schema's message unchanged.
  bad.DefaultConfig = R"({"name":"lab"})";
  auto schema = validateShape(bad.DefaultConfig);
  ASSERT_FALSE(schema);
  auto s = New(bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), schema.error().message());

  ::setenv("KIVCTL_STANDIN", "fail", 1);
  // The variable is cleared again before the assertions, because a failed ASSERT returns at once
  // and would leave it set for later tests in the same process.
  s = New(opts);
  ::unsetenv("KIVCTL_STANDIN");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kCompilerFailed);
}

}  // namespace
}  // namespace kiv::management
