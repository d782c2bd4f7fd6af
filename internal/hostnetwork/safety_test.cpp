/*
 * Exercises the file guards against real files and real ownership: fixtures build a temporary
 * tree, change owners and modes in it, then call the guards and compare the result, the exact
 * error text or the files left behind. Handing files to another account needs root, so the tests
 * must run as root. They also depend on the host they run on, namely the modes of its system
 * directories and a group named kiv. One test runs a writer thread against a reader to show that
 * replacement and journal reading fit together.
 */
#include "hostnetwork/safety.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using ::testing::StartsWith;

// Any id but 0 would do: the owner check only asks whether the uid is root's.
constexpr uid_t kNobody = 65534;

// Sorted because directory iteration has no defined order. Comparing the whole list also exposes a
// temporary file left beside the target.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each entry of the tree is meant to break one rule, so that a case can name the check that stops
// it. Accepted cases walk on from the tree up to "/", so the tree itself must sit below root-owned
// directories that group and others cannot write; a place under a 1777 /tmp would fail them all.
class CheckRootPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.mkdir("state");
    tree.write("state/record.json", "{}", 0600);
    tree.write("state/roles.json", "{}", 0640);
    tree.write("state/group-writable", "", 0620);
    tree.write("state/foreign", "", 0600);
    // The mode stays 0600, so the owner is the only thing wrong with this file. A failed ASSERT in
    // SetUp also keeps the test body from running on a half-built tree.
    ASSERT_EQ(::chown(tree.path("state/foreign").c_str(), kNobody, 0), 0);
    tree.mkdir("foreign-dir");
    tree.write("foreign-dir/f", "");
    ASSERT_EQ(::chown(tree.path("foreign-dir").c_str(), kNobody, kNobody), 0);
    tree.mkdir("sticky", 01777);
    tree.write("sticky/f", "");
    tree.write("sticky/foreign", "");
    ASSERT_EQ(::chown(tree.path("sticky/foreign").c_str(), kNobody, 0), 0);
    // Write permission for others alone: 0702 & 022 leaves 002, which is enough to be refused.
    tree.mkdir("other-writable", 0702);
    tree.write("other-writable/f", "");
    // Here 0770 & 022 leaves 020. The directory inside it is made with the default mode, so a
    // refusal of group-dir/sub comes from its parent, one step up the walk.
    tree.mkdir("group-dir", 0770);
    tree.mkdir("group-dir/sub");
    tree.mkdir("real", 0700);
    tree.write("real/f", "");
    ASSERT_EQ(::symlink(tree.path("real").c_str(), tree.path("link").c_str()), 0);
    ASSERT_EQ(::symlink(tree.path("real/f").c_str(), tree.path("file-link").c_str()), 0);
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  }

  kivtest::TempTree tree;
};

TEST_F(CheckRootPathTest, Cases) {
  const std::string redirected = "redirected host-control path";
  const std::string foreign = "management file must be root owned";
  const std::string writable = "host-control path is writable by another account";
  const std::string notRegular = "host-control file must be regular";
  const std::string notDir = "host-control ancestor must be a directory";
  struct Case {
    std::string path;
    bool regular;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"state/record.json", true, ""},
      {"state/roles.json", true, ""},
      {"state", false, ""},
      {"", false, ""},
      // Cleaned as text first, so ".." never follows a link.
      {"state/./../state//record.json", true, ""},
      {"link/../state/record.json", true, ""},
      {"link", false, redirected},
      {"link/f", true, redirected},
      {"file-link", true, redirected},
      {"state/record.json", false, notDir},
      {"state", true, notRegular},
      {"fifo", true, notRegular},
      {"state/foreign", true, foreign},
      {"foreign-dir/f", true, foreign},
      {"foreign-dir", false, foreign},
      {"state/group-writable", true, writable},
      {"sticky/f", true, writable},
      {"sticky", false, writable},
      {"other-writable/f", true, writable},
      {"group-dir/sub", false, writable},
      // Checked from the path upwards: the file's own fault is the one reported.
      {"sticky/foreign", true, foreign},
  };
  for (const auto& c : cases) {
    // An empty path stands for the root of the tree.
    std::string path = c.path.empty() ? tree.root() : tree.path(c.path);
    auto st = CheckRootPath(path, c.regular);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
    } else {
      // Fatal, since asking an accepted result for its error is undefined; it also ends the loop,
      // so later cases do not run after a wrong acceptance.
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.error) << c.path;
    }
  }
}

TEST_F(CheckRootPathTest, MissingElementsAreTheSystemsError) {
  auto missing = CheckRootPath(tree.path("state/routing.json"), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::kNotFound));
  EXPECT_EQ(missing.error().message(),
            "lstat " + tree.path("state/routing.json") + ": No such file or directory");

  // The walk starts at the full path, so a missing parent already shows up in the first lookup.
  auto missingDir = CheckRootPath(tree.path("nothing/record.json"), true);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().is(platform::kNotFound));

  // A file where a directory should be: the lookup itself fails.
  auto belowFile = CheckRootPath(tree.path("state/record.json/x"), true);
  ASSERT_FALSE(belowFile);
  EXPECT_EQ(belowFile.error().sysErrno(), ENOTDIR);
}

TEST_F(CheckRootPathTest, SystemDirectoriesOfTheSandbox) {
  // The parent of "/" is "/" itself, which ends the walk after a single pass.
  EXPECT_TRUE(CheckRootPath("/", false));
  EXPECT_TRUE(CheckRootPath("/run", false));
  EXPECT_TRUE(CheckRootPath("/etc/group", true));
  // /tmp is 1777: nothing below it is a host-control path.
  auto tmp = CheckRootPath("/tmp", false);
  ASSERT_FALSE(tmp);
  EXPECT_EQ(tmp.error().message(), "host-control path is writable by another account");
}

TEST(FileGroupTest, RequiresRootOwner) {
  platform::FileInfo fi;
  fi.uid = 0;
  fi.gid = 42;
  EXPECT_EQ(fileGroup(fi), gid_t{42});
  fi.uid = kNobody;
  auto r = fileGroup(fi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "management file must be root owned");
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // A failed lookup is recorded but does not stop the test; the empty FileInfo keeps the caller's
  // later comparisons defined.
  platform::FileInfo info(const std::string& path) {
    auto fi = platform::lstatPath(path);
    EXPECT_TRUE(fi) << path;
    return fi.value_or(platform::FileInfo{});
  }
  kivtest::TempTree tree;
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileWithExactModeAndRootOwner) {
  // The old content is far longer than the 15 new bytes, so writing in place without truncating
  // would leave a visible tail.
  std::string target = tree.write("state.json", std::string(10000, 'x'), 0644);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  // This mask strips every permission bit from a newly created file, so 0600 can only come out if
  // the mode is set explicitly afterwards. The mask belongs to the whole process and is put back
  // before any assertion can leave the test.
  mode_t old = ::umask(0777);
  auto st = atomicFile(target, "{\"revision\":2}\n", 0600);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tree.read("state.json"), "{\"revision\":2}\n");
  auto fi = info(target);
  EXPECT_TRUE(fi.isRegular());
  EXPECT_EQ(fi.perm(), 0600u);
  EXPECT_EQ(fi.uid, 0u);
  EXPECT_EQ(fi.gid, 0u);
  EXPECT_EQ(entries(tree.root()), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, SetsTheRequestedGroup) {
  auto kiv = groupID("kiv");
  ASSERT_TRUE(kiv) << kiv.error().message();
  // With group id 0 the check below could not tell the requested group from the default.
  ASSERT_NE(*kiv, 0u);
  std::string target = tree.path("roles.json");
  ASSERT_TRUE(atomicFile(target, "{}", 0640, *kiv));
  auto fi = info(target);
  EXPECT_EQ(fi.perm(), 0640u);
  EXPECT_EQ(fi.uid, 0u);
  EXPECT_EQ(fi.gid, *kiv);

  // Without a group the file goes back to root, whatever the old one had.
  ASSERT_TRUE(atomicFile(target, "{}", 0600));
  EXPECT_EQ(info(target).gid, 0u);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAndLeavesNothing) {
  auto st = atomicFile(tree.path("missing/state.json"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(platform::kNotFound));
  // Only the prefix is compared because the rest of the temporary name is not fixed.
  EXPECT_THAT(st.error().message(), StartsWith("open " + tree.path("missing/.network-")));
  EXPECT_TRUE(entries(tree.root()).empty());
}

TEST_F(AtomicFileTest, FailedRenameLeavesNoTemporaryFile) {
  // A file cannot be renamed over a directory, so the failure comes after the temporary file
  // exists and its removal is put to the test.
  tree.mkdir("state.json");
  tree.write("state.json/old", "old");
  auto st = atomicFile(tree.path("state.json"), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("rename " + tree.path(".network-")));
  EXPECT_EQ(entries(tree.root()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(tree.read("state.json/old"), "old");
}

TEST_F(AtomicFileTest, AJournalReadWhileItIsReplacedGivesOneWholeVersion) {
  const std::string target = tree.path("routing.json");
  // Different letters and lengths make a mixture or a cut-off read equal to neither version.
  const std::string a(3000, 'a'), b(5000, 'b');
  // Written before the thread starts, so even the first read must find a file.
  ASSERT_TRUE(atomicFile(target, a, 0600));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (bool flip = false; !done.load(); flip = !flip) ASSERT_TRUE(atomicFile(target, flip ? a : b, 0600));
  });
  const platform::Error invalid("invalid private routing journal");
  // Failures are counted instead of asserted inside the loop: leaving early would destroy a thread
  // that is still joinable, which terminates the program.
  int failures = 0;
  std::string firstFailure;
  for (int i = 0; i < 3000; ++i) {
    // The limit of 1048576 bytes is far above both versions, so size never causes a refusal here,
    // and passing false skips the root-path walk.
    auto r = readPrivateJournal(target, 1 << 20, invalid, false, "routing journal");
    if (!r || !*r || (**r != a && **r != b)) {
      if (failures++ == 0) firstFailure = r ? "a torn or missing read" : r.error().message();
    }
  }
  // Must come before the join, as the writer loops until it sees the flag.
  done = true;
  writer.join();
  EXPECT_EQ(failures, 0) << firstFailure;
}

TEST(GroupIDTest, LooksUpTheGroupFile) {
  auto kiv = groupID("kiv");
  ASSERT_TRUE(kiv);
  struct group* g = ::getgrnam("kiv");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*kiv, g->gr_gid);
  auto none = groupID("kiv-absent");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(platform::kNotFound));
}

struct Record {
  std::string name;
  std::int64_t revision = 0;
};

// strictJSON finds this overload through the namespace of Record, so it has to stay beside that
// type. Passing the options on is what makes the unknown member "extra" fail.
platform::Status decodeValue(const json::Value& v, Record& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("name", r.name), json::member("revision", r.revision)});
}

TEST(StrictJSONTest, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> error;  // nullopt: accepted; "": any decoder error
  };
  const Case cases[] = {
      {R"({"name":"a","revision":3})", std::nullopt},
      {"{\"name\":\"a\"}  \t\n", std::nullopt},
      {" \n{}\n", std::nullopt},
      {R"({"name":"a"}{"name":"b"})", "unexpected trailing state"},
      {"{\"name\":\"a\"}\n{\"name\":\"b\"}\n", "unexpected trailing state"},
      {R"({"name":"a"} x)", "unexpected trailing state"},
      {R"({"name":"a","extra":1})", ""},
      {R"({"revision":"3"})", ""},
      {"", ""},
      {"{", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, since a failed decode may leave part of a value behind.
    Record r;
    auto st = strictJSON(c.in, r);
    if (!c.error) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    } else if (c.error->empty()) {
      ASSERT_FALSE(st) << c.in;
      // Keeps the two kinds of failure apart: a bad or incomplete value must not be reported as
      // trailing data.
      EXPECT_NE(st.error().message(), "unexpected trailing state") << c.in;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), *c.error) << c.in;
    }
  }
}

TEST(StrictJSONTest, FillsTheRecordAndReplacesInvalidUTF8) {
  Record r;
  ASSERT_TRUE(strictJSON("{\"name\":\"eth\xff\",\"revision\":7}", r));
  // The byte 0xff never occurs in UTF-8; its replacement takes three bytes, so the name grows from
  // four bytes to six.
  EXPECT_EQ(r.name, "eth\xef\xbf\xbd");
  EXPECT_EQ(r.revision, 7);
}

}  // namespace
}  // namespace kiv::hostnetwork
