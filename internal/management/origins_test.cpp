/*
 * Tests the origin parser, the checks on the network origins file and the choice of an origin by
 * Host header. The fixture installs real files under /etc/kiv with a chosen mode and owner, so the
 * tests need the rights to write there and to change owners. Servers are built once and the files
 * changed underneath them, which shows that a change takes effect without a restart. Some cases
 * ask requestOrigin directly, others go through ServeHTTP to see the reply a client gets.
 */
#include "management/origins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/renderer.h"
#include "management/server.h"
#include "management/server_testing.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

TEST(ParseOrigin, ExactOriginsOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, hostname, port;
  };
  const Case cases[] = {
      {"https://192.0.2.10", true, "192.0.2.10", "192.0.2.10", ""},
      {"https://kiv.example:8443", true, "kiv.example:8443", "kiv.example", "8443"},
      {"http://[::1]:8080", true, "[::1]:8080", "::1", "8080"},
      {"https://[::ffff:192.0.2.10]", true, "[::ffff:192.0.2.10]", "::ffff:192.0.2.10", ""},
      {"https://192.0.2.10/", false},
      {"https://192.0.2.10/x", false},
      {"https://192.0.2.10?a=1", false},
      {"https://192.0.2.10#f", false},
      {"HTTPS://192.0.2.10", false},
      {"https://user@192.0.2.10", false},
      {"https:192.0.2.10", false},
      {"https://", false},
      {"https://:443", false},
      {"https://192.0.2.10:x", false},
      {"https://a b", false},
      {"https://[::1", false},
      {"", false},
      {"192.0.2.10", false},
  };
  for (const auto& c : cases) {
    auto u = parseOrigin(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    // A wrong outcome was already reported above; the parts are compared only when they are
    // expected and there are some to read.
    if (!u || !c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
  }
}

class OriginsTest : public ::testing::Test {
 protected:
  // A directory that already exists is fine, so EEXIST counts as success.
  void SetUp() override { ASSERT_EQ(::mkdir("/etc/kiv", 0755) == 0 || errno == EEXIST, true); }

  // Writes a file at `path` as kiv-network does (root:kiv 0640), or as told.
  static void install(const std::string& path, std::string_view content, mode_t mode = 0640, uid_t uid = 0) {
    // The file is written under another name and renamed into place once its mode and owner are
    // set, so a reader finds either the old file or the finished new one. The rename also replaces
    // a symbolic link at the path instead of writing through it.
    std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    // chmod sets the exact mode, whatever the umask made of the new file.
    ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
    ASSERT_EQ(::chown(tmp.c_str(), uid, 0), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  }

  std::unique_ptr<Server> make(std::string networkFile, std::string hostnamesFile = {}) {
    Options o;
    o.Origin = "https://192.0.2.10";
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = testing::standinCompiler(tree_.root());
    o.NetworkOriginFile = std::move(networkFile);
    o.ManagementHostnamesFile = std::move(hostnamesFile);
    auto s = New(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  // Asks for the origin without going through ServeHTTP; only the Host header matters here, not
  // the method or target.
  static std::optional<std::string> originFor(const Server& s, std::string host) {
    return s.requestOrigin(FakeRequest("GET", "/health", {{"Host", std::move(host)}}));
  }

  const std::string file_ = "/etc/kiv/network-origins.json";
  kivtest::TempTree tree_;
};

TEST_F(OriginsTest, NetworkOriginsFileChecks) {
  // The message shows which stage refused the file: "untrusted" for its type, size, mode or owner,
  // "invalid network origins" for the JSON or the number of entries, "invalid network origin" for
  // the form of one entry, and the last message for its address.
  struct Case {
    std::string content;
    mode_t mode;
    uid_t uid;
    std::string error;  // empty: accepted
  };
  // The padded row is 22 + 4080 = 4102 bytes, over the limit of 4096, so it is refused on size
  // before its valid JSON is looked at. Three entries are one more than allowed. A host name and
  // an IPv6 address that is not IPv4-mapped pass as origins but fail the address check.
  const Case cases[] = {
      {R"(["https://192.0.2.10"])", 0640, 0, ""},
      {R"(["https://192.0.2.10","https://198.51.100.7"])", 0600, 0, ""},
      {R"(["https://[::ffff:192.0.2.10]"])", 0640, 0, ""},
      {R"(["https://192.0.2.10"])", 0644, 0, "untrusted network origins"},
      {R"(["https://192.0.2.10"])", 0740, 0, "untrusted network origins"},
      {R"(["https://192.0.2.10"])", 0640, 1000, "untrusted network origins"},
      {"[\"https://192.0.2.10\"]" + std::string(4080, ' '), 0640, 0, "untrusted network origins"},
      {"[]", 0640, 0, "invalid network origins"},
      {R"(["https://192.0.2.1","https://192.0.2.2","https://192.0.2.3"])", 0640, 0, "invalid network origins"},
      {R"({"origin":"https://192.0.2.10"})", 0640, 0, "invalid network origins"},
      {R"(["https://192.0.2.10"] [])", 0640, 0, "invalid network origins"},
      {R"(["https://192.0.2.10/"])", 0640, 0, "invalid network origin"},
      {R"(["https://192.0.2.10:443"])", 0640, 0, "invalid network origin"},
      {R"(["http://192.0.2.10"])", 0640, 0, "invalid network origin"},
      {R"(["HTTPS://192.0.2.10"])", 0640, 0, "invalid network origin"},
      {R"(["https://127.0.0.1"])", 0640, 0, "invalid management IPv4 address"},
      {R"(["https://0.0.0.0"])", 0640, 0, "invalid management IPv4 address"},
      {R"(["https://224.0.0.1"])", 0640, 0, "invalid management IPv4 address"},
      {R"(["https://kiv.example"])", 0640, 0, "invalid management IPv4 address"},
      {R"(["https://[2001:db8::1]"])", 0640, 0, "invalid management IPv4 address"},
  };
  for (const auto& c : cases) {
    install(file_, c.content, c.mode, c.uid);
    auto got = NetworkOrigins(file_);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.content << ": " << got.error().message();
    } else {
      // The test must stop here on an unexpected success, since the next line reads an error that
      // would not be there.
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message(), c.error) << c.content;
    }
  }
  ::unlink(file_.c_str());
  // The not-found error has to stay recognizable, because requestOrigin falls back to the
  // configured origin on that error alone.
  auto missing = NetworkOrigins(file_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::kNotFound));
  // The link itself is judged, not the file it points to.
  ASSERT_EQ(::symlink("/etc/hostname", file_.c_str()), 0);
  EXPECT_EQ(NetworkOrigins(file_).error().message(), "untrusted network origins");
}

TEST_F(OriginsTest, WritingTheFileSwitchesTheAcceptedHostAtOnce) {
  auto s = make(file_);
  // With no file at the path, the configured origin holds.
  EXPECT_EQ(originFor(*s, "192.0.2.10"), "https://192.0.2.10");
  EXPECT_EQ(originFor(*s, "198.51.100.7"), std::nullopt);

  // The server is not rebuilt; its next request reads the new file.
  install(file_, R"(["https://198.51.100.7"])");
  EXPECT_EQ(originFor(*s, "198.51.100.7"), "https://198.51.100.7");
  EXPECT_EQ(originFor(*s, "192.0.2.10"), std::nullopt) << "the file replaces the configured origin";
  EXPECT_EQ(originFor(*s, "198.51.100.7:443"), std::nullopt) << "Host matching is exact";

  // Through the gate: the Origin header must then be exactly the file's origin.
  FakeResponse w;
  // The Host header matches the file but the Origin header still names the configured address, so
  // the refusal is about the origin and not the host.
  FakeRequest post("POST", "/api/login", {{"Host", "198.51.100.7"}, {"Origin", "https://192.0.2.10"}});
  s->ServeHTTP(post, w);
  EXPECT_EQ(w.body, "{\"error\":\"origin rejected\"}\n");

  // Removing the file brings the configured origin back.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  EXPECT_EQ(originFor(*s, "192.0.2.10"), "https://192.0.2.10");
}

TEST_F(OriginsTest, BrokenFileRefusesEveryRequest) {
  auto s = make(file_);
  // The content equals the configured origin, yet the request is refused: the file exists but has
  // a mode that is too open, and that does not lead to the fallback.
  install(file_, R"(["https://192.0.2.10"])", 0644);
  EXPECT_EQ(originFor(*s, "192.0.2.10"), std::nullopt);
  FakeResponse w;
  // The health path has to pass the host check too.
  FakeRequest health("GET", "/health", {{"Host", "192.0.2.10"}});
  s->ServeHTTP(health, w);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"error\":\"unrecognized management host\"}\n");
  // Now the mode is right and the entry is wrong: an explicit port is refused even when it is 443.
  install(file_, R"(["https://192.0.2.10:443"])");
  EXPECT_EQ(originFor(*s, "192.0.2.10"), std::nullopt);
  install(file_, R"(["https://192.0.2.10"])");
  EXPECT_EQ(originFor(*s, "192.0.2.10"), "https://192.0.2.10");
}

TEST_F(OriginsTest, ManagementHostNamesAddOrigins) {
  const std::string names = "/etc/kiv/management-hostnames.json";
  auto s = make(file_, names);
  EXPECT_EQ(originFor(*s, "kiv.example.net"), std::nullopt);
  // Mode 0644 is accepted for this file, unlike for the network origins file.
  install(names, R"(["kiv.example.net","admin.example.org"])", 0644);
  EXPECT_EQ(originFor(*s, "kiv.example.net"), "https://kiv.example.net");
  EXPECT_EQ(originFor(*s, "admin.example.org"), "https://admin.example.org");
  EXPECT_EQ(originFor(*s, "192.0.2.10"), "https://192.0.2.10");
  // Names add to the network origins file as well.
  install(file_, R"(["https://198.51.100.7"])");
  EXPECT_EQ(originFor(*s, "admin.example.org"), "https://admin.example.org");
  EXPECT_EQ(originFor(*s, "198.51.100.7"), "https://198.51.100.7");
  // A names file that fails its checks refuses every request.
  install(names, R"(["Kiv.Example.net"])", 0644);
  // The host asked for is the one in the valid network origins file, so the refusal comes from the
  // names file alone.
  EXPECT_EQ(originFor(*s, "198.51.100.7"), std::nullopt);
  // The name is valid this time; what fails is the mode, 0664, which adds group write to the
  // accepted 0644.
  install(names, R"(["kiv.example.net"])", 0664);
  EXPECT_EQ(originFor(*s, "198.51.100.7"), std::nullopt);
}

TEST_F(OriginsTest, NoFilesNamedOnlyTheConfiguredOrigin) {
  // The file is present and valid, but this server was given no path to it, so its content must
  // have no effect.
  install(file_, R"(["https://198.51.100.7"])");
  auto s = make({});
  EXPECT_EQ(originFor(*s, "192.0.2.10"), "https://192.0.2.10");
  EXPECT_EQ(originFor(*s, "198.51.100.7"), std::nullopt);
}

}  // namespace
}  // namespace kiv::management
