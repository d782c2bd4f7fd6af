/*
 * Runs the file calls against a real file system, mostly inside a temporary tree. The path
 * functions are checked by table, the rest by creating the situation they guard against: links, a
 * FIFO, existing names, a second lock holder, a full file system. After most atomic writes the
 * directory is listed to show whether a temporary file stayed behind. Some tests mount a file
 * system, change owners or expect uid 0, so they need root, and the group lookup needs a group
 * named kiv on the system.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivtest/tempdir.h"

namespace kiv::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Names in a directory other than "." and "..", to see what a failure left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator promises no order, while the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Each function receives the raw input, so dir and base are not derived from the cleaned form.
struct PathCase {
  std::string in, clean, dir, base;
};

TEST(PathTest, MatchesGoPathFunctions) {
  // Expected values as Go's path.Clean, path.Dir and path.Base give them.
  const PathCase cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"abc", "abc", ".", "abc"},
      {"abc/", "abc", "abc", "abc"},
      {"/abc", "/abc", "/", "abc"},
      {"/abc/def/", "/abc/def", "/abc/def", "def"},
      {"abc//def//ghi", "abc/def/ghi", "abc/def", "ghi"},
      {"/./abc/./def/.", "/abc/def", "/abc/def", "."},
      {"/abc/def/../ghi", "/abc/ghi", "/abc", "ghi"},
      {"/../../abc", "/abc", "/", "abc"},
      {"../../abc", "../../abc", "../..", "abc"},
      {"abc/../..", "..", ".", ".."},
      {"abc/./../def", "def", ".", "def"},
      {"/var/lib/kiv-network/../kiv-network//state.json", "/var/lib/kiv-network/state.json",
       "/var/lib/kiv-network", "state.json"},
  };
  // The row "abc/" shows how they differ on raw text: dirName takes what stands before the last
  // slash, "abc", while baseName drops the slash first and also gives "abc".
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << "clean " << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << "dir " << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << "base " << c.in;
  }
}

// googletest builds a new fixture object for each test, so files left by one are not in another's
// tree.
class FilesTest : public ::testing::Test {
 protected:
  kivtest::TempTree tree;
};

TEST_F(FilesTest, LstatDoesNotFollowLinks) {
  std::string file = tree.write("f", "12345", 0640);
  ASSERT_EQ(::symlink(file.c_str(), tree.path("l").c_str()), 0);

  auto fi = lstatPath(file);
  ASSERT_TRUE(fi) << fi.error().message();
  EXPECT_TRUE(fi->isRegular());
  EXPECT_EQ(fi->perm(), 0640u);
  EXPECT_EQ(fi->size, 5);
  EXPECT_EQ(fi->uid, 0u);

  auto li = lstatPath(tree.path("l"));
  ASSERT_TRUE(li);
  EXPECT_TRUE(li->isSymlink());
  // A link has its own inode; equal identities would mean that lstat had followed it.
  EXPECT_FALSE(li->sameFile(*fi));

  auto missing = lstatPath(tree.path("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_EQ(missing.error().message(),
            "lstat " + tree.path("nothing") + ": No such file or directory");
}

TEST_F(FilesTest, OpenNoFollowRefusesLinksAndStatsTheSameFile) {
  std::string file = tree.write("f", "x");
  ASSERT_EQ(::symlink(file.c_str(), tree.path("l").c_str()), 0);

  auto viaLink = openNoFollow(tree.path("l"), O_RDONLY);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().sysErrno(), ELOOP);

  auto fd = openNoFollow(file, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  // The call asked only for O_RDONLY, so the close-on-exec flag must come from openNoFollow
  // itself.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto byFd = statFd(fd->get());
  auto byPath = lstatPath(file);
  ASSERT_TRUE(byFd && byPath);
  EXPECT_TRUE(byFd->sameFile(*byPath));
  EXPECT_TRUE(fd->close());
  EXPECT_FALSE(fd->valid());
}

// Whatever replaced the examined file is refused with the caller's sentence,
// and a FIFO in its place does not hold the reader.
TEST_F(FilesTest, OpenExaminedRefusesWhatReplacedTheFile) {
  const Error changed("state changed");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> replace;  // nothing: the file stays
  };
  // The other file is made while the first still exists, so the two cannot share an inode. In the
  // link case the link leads back to the examined file itself, so comparing inodes would not
  // reveal it; the refusal to follow links does.
  const Case cases[] = {
      {"unchanged", {}},
      {"another file", [&](const std::string& p) { ::rename(tree.write("other", "y").c_str(), p.c_str()); }},
      {"a link to it", [&](const std::string& p) {
         ::rename(p.c_str(), tree.path("moved").c_str());
         ::symlink(tree.path("moved").c_str(), p.c_str());
       }},
      {"a FIFO", [&](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tree.write("f", "x");
    auto examined = lstatPath(file);
    ASSERT_TRUE(examined);
    // The swap happens between lstat and open, the gap that openExamined has to cover.
    if (c.replace) c.replace(file);
    auto fd = openExamined(file, *examined, changed);
    if (!c.replace) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(*readBounded(fd->get(), 10), "x");
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "state changed");
    }
    ::unlink(file.c_str());
    ::unlink(tree.path("moved").c_str());
  }
  // A path that is gone is not reported as changed; the ENOENT of the open comes through.
  auto missing = openExamined(tree.path("gone"), FileInfo{}, changed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

TEST_F(FilesTest, ReadBoundedStopsOneBytePastTheLimit) {
  struct Case {
    std::size_t size, limit;
    bool ok;
  };
  // Sizes 10 and 11 under limit 10 lie on both sides of the edge. Those around 100000 take several
  // rounds of the 16384-byte buffer, and limit 0 accepts only an empty file.
  const Case cases[] = {{0, 0, true}, {0, 10, true}, {10, 10, true}, {11, 10, false},
                        {100000, 100000, true}, {100001, 100000, false}, {1, 0, false}};
  for (const auto& c : cases) {
    std::string content(c.size, 'a');
    // The different last byte shows that the real end of the file arrived, not just the right
    // number of bytes.
    if (c.size > 0) content.back() = 'z';
    std::string file = tree.write("f", content);
    auto fd = openNoFollow(file, O_RDONLY);
    ASSERT_TRUE(fd);
    auto got = readBounded(fd->get(), c.limit, "state file");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got) << c.size << " bytes under limit " << c.limit;
      EXPECT_TRUE(got.error().is(kTooLarge));
      EXPECT_EQ(got.error().message(), "state file is too large");
    }
  }
}

TEST_F(FilesTest, WriteAllWritesEverythingAndReportsErrors) {
  std::string big(1 << 20, '\0');
  // Multiples of 7, an odd number, run through all 256 byte values before they repeat, so zero
  // bytes occur and must not end the write early.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string file = tree.path("big");
  {
    auto fd = openNoFollow(file, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd->get(), big));
  }
  EXPECT_EQ(tree.read("big"), big);

  auto ro = openNoFollow(file, O_RDONLY);
  ASSERT_TRUE(ro);
  // A descriptor opened read-only refuses writes even for root, which file permissions would not
  // stop.
  auto w = writeAll(ro->get(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sysErrno(), EBADF);
}

TEST_F(FilesTest, CreateExclusiveSetsExactModeAndRefusesExistingNames) {
  // Under this mask a mode given to open alone would come out as 0600, so the 0644 below has to
  // come from fchmod. The old mask is restored before the first assertion, which may leave the
  // test early.
  mode_t old = ::umask(077);
  auto fd = createExclusive(tree.path("lock"), 0644);
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().message();
  auto fi = statFd(fd->get());
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->perm(), 0644u);

  auto again = createExclusive(tree.path("lock"), 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);

  // A dangling link must not make us create its target.
  ASSERT_EQ(::symlink(tree.path("target").c_str(), tree.path("link").c_str()), 0);
  EXPECT_FALSE(createExclusive(tree.path("link"), 0600));
  EXPECT_FALSE(std::filesystem::exists(tree.path("target")));
}

// Two separate opens stand in for two writers, because flock ties the lock to the open file and
// not to the process.
TEST_F(FilesTest, TryLockExcludesOtherOpenFiles) {
  std::string file = tree.write("lock", "");
  auto a = openNoFollow(file, O_RDONLY);
  auto b = openNoFollow(file, O_RDONLY);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tryLock(a->get()), true);
  EXPECT_EQ(tryLock(b->get()), false);
  // Closing the only descriptor of that open drops the lock without an explicit unlock.
  ASSERT_TRUE(a->close());
  EXPECT_EQ(tryLock(b->get()), true);
}

TEST_F(FilesTest, SyncDirectory) {
  EXPECT_TRUE(syncDirectory(tree.root()));
  auto missing = syncDirectory(tree.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

TEST_F(FilesTest, AtomicReplaceSetsContentModeOwnerAndGroup) {
  // The old content is longer and the old mode wider than the new ones, so anything carried over
  // from the old file would show.
  std::string target = tree.write("state.json", std::string(5000, 'o'), 0644);
  // No group entry with this number is needed, as fchown takes plain ids.
  AtomicOptions opts{.mode = 0640, .uid = 0, .gid = 4321, .tempPrefix = ".t-"};
  mode_t old = ::umask(077);
  auto st = atomicReplace(target, "new", opts);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tree.read("state.json"), "new");
  auto fi = lstatPath(target);
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->perm(), 0640u);
  EXPECT_EQ(fi->uid, 0u);
  EXPECT_EQ(fi->gid, 4321u);
  // The target standing alone shows that the temporary name was moved into place and not copied.
  EXPECT_EQ(entries(tree.root()), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicReplaceCreatesAMissingTarget) {
  std::string target = tree.path("new.conf");
  // Covers two edges at once: no target to replace, and no bytes, for which writeAll makes no
  // system call.
  ASSERT_TRUE(atomicReplace(target, "", {}));
  auto fi = lstatPath(target);
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->perm(), 0600u);
  EXPECT_EQ(fi->size, 0);
}

TEST_F(FilesTest, AtomicReplaceIntoAMissingDirectoryLeavesNothing) {
  auto st = atomicReplace(tree.path("missing/state.json"), "x", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNotFound));
  // The message names the temporary file because, with removeLeftovers off, creating it is the
  // first use of the directory.
  EXPECT_THAT(st.error().message(), StartsWith("open " + tree.path("missing/.tmp-")));
  EXPECT_TRUE(entries(tree.root()).empty());
}

TEST_F(FilesTest, AtomicReplaceFailingRenameRemovesTheTemporaryFile) {
  // A non-empty directory at the target makes the rename fail after the write.
  tree.mkdir("state.json");
  tree.write("state.json/keep", "old");
  // The temporary file is complete and closed when the rename fails, so this reaches the late
  // cleanup.
  auto st = atomicReplace(tree.path("state.json"), "new", {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("rename "));
  EXPECT_EQ(entries(tree.root()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(tree.read("state.json/keep"), "old");
}

TEST_F(FilesTest, AtomicReplaceFailingWriteLeavesTargetAndNoTemporaryFile) {
  // A full file system makes the write itself fail.
  std::string small = tree.mkdir("small", 0755);
  // The 8 KiB limit leaves room for the short old file but not for the 256 KiB written below.
  ASSERT_EQ(::mount("kiv-small", small.c_str(), "tmpfs", 0, "size=8k,mode=0755"), 0)
      << std::strerror(errno);
  std::string target = tree.write("small/state.json", "old");
  auto st = atomicReplace(target, std::string(256 * 1024, 'n'), {.tempPrefix = ".network-"});
  // EXPECT lets the test go on after a failure, so that it can still reach the umount at the end.
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_THAT(st.error().message(), HasSubstr("No space left on device"));
  }
  EXPECT_EQ(tree.read("small/state.json"), "old");
  EXPECT_EQ(entries(small), std::vector<std::string>{"state.json"});
  ASSERT_EQ(::umount(small.c_str()), 0);
}

TEST_F(FilesTest, AtomicReplaceRemovesLeftoverTemporariesOnlyWhenAsked) {
  const std::string target = tree.write("users.json", "old");
  tree.write(".t-123", "killed writer's hashes");
  // Name and type match a leftover; the owner alone keeps this file from being removed.
  ASSERT_EQ(::chown(tree.write(".t-456", "not root's").c_str(), 1000, 1000), 0);
  tree.write(".t-7x", "another name");
  tree.write(".t-", "no digits");
  tree.write(".u-99", "another prefix");
  tree.mkdir(".t-66");
  ASSERT_EQ(::symlink(target.c_str(), tree.path(".t-55").c_str()), 0);
  // Each temporary look-alike misses one condition of the removal: digits after the prefix, root
  // as owner, a regular file, or the prefix itself. The order is that of entries, so ".t-456"
  // comes before ".t-55".
  const std::vector<std::string> others{".t-", ".t-456", ".t-55", ".t-66", ".t-7x", ".u-99", "users.json"};

  ASSERT_TRUE(atomicReplace(target, "new", {.tempPrefix = ".t-"}));
  auto all = others;
  // ".t-123" sorts directly after ".t-", hence position 1. Without removeLeftovers it has to
  // survive the replacement.
  all.insert(all.begin() + 1, ".t-123");
  EXPECT_EQ(entries(tree.root()), all);

  ASSERT_TRUE(atomicReplace(target, "newer", {.tempPrefix = ".t-", .removeLeftovers = true}));
  EXPECT_EQ(entries(tree.root()), others);
  EXPECT_EQ(tree.read("users.json"), "newer");
}

TEST_F(FilesTest, LookupGroupReadsTheGroupFile) {
  auto kiv = lookupGroup("kiv");
  ASSERT_TRUE(kiv) << kiv.error().message();
  struct group* g = ::getgrnam("kiv");
  ASSERT_NE(g, nullptr);
  // Compared with the C library's own answer, since the number differs between systems; root is 0
  // on Linux.
  EXPECT_EQ(*kiv, g->gr_gid);
  EXPECT_EQ(lookupGroup("root"), gid_t{0});

  auto none = lookupGroup("kiv-no-such-group");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNotFound));
}

}  // namespace
}  // namespace kiv::platform
