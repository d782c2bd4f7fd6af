/*
 * Exercises the file checks around the credential store: owner and mode rules, the shape of paths,
 * opening without following links, the lock file and the socket check. Many tests confirm that a
 * good case passes, then break one property at a time and expect kStoreInvalid, so that a refusal
 * can be tied to that property. Files are handed to uid 1000 with chown and new ones are expected
 * to belong to uid 0, so the tests have to run as root. The DefaultStoreDir case changes the
 * shared directory /var/lib, and its fixture puts the mode and owner back.
 */
#include "vpnusers/files_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "kivtest/tempdir.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {
namespace {

// A refusal counts only when it carries kStoreInvalid, so another failure, such as kStoreBusy,
// does not satisfy these expectations.
bool isErrStore(const platform::Status& s) { return !s && s.error().is(kStoreInvalid); }
template <class T>
bool isErrStore(const platform::Result<T>& r) {
  return !r && r.error().is(kStoreInvalid);
}

// Fails the test binary if a check ever blocks (a FIFO opened without O_NONBLOCK).
struct NoBlocking {
  // The default action of SIGALRM ends the process, so an open that hangs on a FIFO without a
  // writer stops the run after ten seconds instead of stalling it.
  NoBlocking() { ::alarm(10); }
  // Cancels the pending alarm, which would otherwise go off in the middle of a later test.
  ~NoBlocking() { ::alarm(0); }
};

TEST(TrustedInfo, OwnerLinkAndPermissionBits) {
  // `shared` is the expected answer with the second argument false, `priv` with it true. Mode 0755
  // passes the first and fails the second, because group and others may read but not write; 0775
  // fails both. A link is refused even with 0700 and uid 0, and the sticky bit in 01700 makes no
  // difference.
  const struct {
    mode_t mode;
    uid_t uid;
    bool shared, priv;
  } cases[] = {
      {S_IFDIR | 0700, 0, true, true},    {S_IFDIR | 0755, 0, true, false},
      {S_IFDIR | 0750, 0, true, false},   {S_IFDIR | 0775, 0, false, false},
      {S_IFDIR | 0757, 0, false, false},  {S_IFDIR | 0700, 1000, false, false},
      {S_IFLNK | 0700, 0, false, false},  {S_IFREG | 0600, 0, true, true},
      {S_IFREG | 0400, 0, true, true},    {S_IFREG | 0604, 0, true, false},
      {S_IFSOCK | 0770, 0, false, false}, {S_IFDIR | 01700, 0, true, true},
  };
  for (const auto& c : cases) {
    platform::FileInfo info;
    info.mode = c.mode;
    info.uid = c.uid;
    EXPECT_EQ(trustedInfo(info, false), c.shared) << std::oct << c.mode << " uid " << c.uid;
    EXPECT_EQ(trustedInfo(info, true), c.priv) << std::oct << c.mode << " uid " << c.uid;
  }
}

// The store's real home: /var/lib is the sandbox's own tmpfs.
class DefaultStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir also fails when the directory exists, so a leftover from an earlier run stops the test
    // instead of being reused.
    ASSERT_EQ(::mkdir(kDir, 0700), 0) << std::strerror(errno);
    // The umask can clear bits of the mode passed to mkdir; chmod sets exactly 0700 whatever the
    // umask is.
    ASSERT_EQ(::chmod(kDir, 0700), 0);
  }
  // Runs even when an ASSERT ends the test body early, so /var/lib does not stay group-writable or
  // owned by uid 1000 for the tests that follow.
  void TearDown() override {
    ::chmod("/var/lib", 0755);
    ::chown("/var/lib", 0, 0);
    ::rmdir(kDir);
  }
  static constexpr const char* kDir = "/var/lib/kiv-vpn-users";
  const std::string path_ = "/var/lib/kiv-vpn-users/users.json";
};

TEST_F(DefaultStoreDir, CheckParentExaminesEveryDirectoryUpToTheRoot) {
  EXPECT_TRUE(checkParent(path_).has_value());
  // The direct parent is held to the stricter rule: 0750 is refused here although group cannot
  // write, while /var/lib above it passes with 0755.
  ASSERT_EQ(::chmod(kDir, 0750), 0);
  EXPECT_TRUE(isErrStore(checkParent(path_))) << "parent readable by group";
  ASSERT_EQ(::chmod(kDir, 0700), 0);
  // Whoever may write in the grandparent can rename the private directory and put another in its
  // place, so the modes further up count as well.
  ASSERT_EQ(::chmod("/var/lib", 0775), 0);
  EXPECT_TRUE(isErrStore(checkParent(path_))) << "grandparent writable by group";
  ASSERT_EQ(::chmod("/var/lib", 0755), 0);
  // The mode is back at 0755 here, so the owner alone causes the refusal. An owner can change the
  // mode at will, which makes good permission bits worth nothing under a foreign uid.
  ASSERT_EQ(::chown("/var/lib", 1000, 0), 0);
  EXPECT_TRUE(isErrStore(checkParent(path_))) << "grandparent owned by another user";
  ASSERT_EQ(::chown("/var/lib", 0, 0), 0);
  ASSERT_EQ(::chown(kDir, 1000, 0), 0);
  EXPECT_TRUE(isErrStore(checkParent(path_))) << "parent owned by another user";
  ASSERT_EQ(::chown(kDir, 0, 0), 0);
  // Passing again shows that the refusals came from the single changes and not from state left
  // behind by an earlier step.
  EXPECT_TRUE(checkParent(path_).has_value());
}

TEST(CheckParent, RefusesPathsThatAreNotAbsoluteAndClean) {
  kivtest::TempTree tree;
  const std::string good = tree.path("users.json");
  ASSERT_TRUE(checkParent(good).has_value());
  // The entries with a double slash, "/./" and "/../" lead to the same file as `good`: for a root
  // /tmp/x the last of them is /tmp/x/../x/users.json. They are refused for their spelling, not
  // for what they point to.
  const std::string bad[] = {
      "",
      "users.json",
      "./users.json",
      tree.root() + "//users.json",
      tree.root() + "/./users.json",
      tree.root() + "/../" + platform::baseName(tree.root()) + "/users.json",
      good + "/",
      tree.root() + "/.",
      "/",
  };
  for (const auto& p : bad) EXPECT_TRUE(isErrStore(checkParent(p))) << p;
}

TEST(CheckParent, RefusesMissingAndLinkedDirectories) {
  kivtest::TempTree tree;
  tree.mkdir("real");
  // The link leads to "real", which passes when named directly, so the refusal of the path through
  // "link" is due to the link.
  ASSERT_EQ(::symlink(tree.path("real").c_str(), tree.path("link").c_str()), 0);
  EXPECT_TRUE(checkParent(tree.path("real/users.json")).has_value());
  EXPECT_TRUE(isErrStore(checkParent(tree.path("link/users.json"))));
  EXPECT_TRUE(isErrStore(checkParent(tree.path("missing/users.json"))));
  // Here the parent exists but is a regular file, which is a different failure from the missing
  // directory above.
  tree.write("file", "");
  EXPECT_TRUE(isErrStore(checkParent(tree.path("file/users.json"))));
}

TEST(OpenPrivate, OpensOnlyPrivateRegularFilesWithOneLink) {
  NoBlocking guard;
  kivtest::TempTree tree;
  const std::string good = tree.write("good", "{}", 0600);
  EXPECT_TRUE(openPrivate(good, false).has_value());
  // The owner's write bit is not required; a 0400 file is still private.
  EXPECT_TRUE(openPrivate(tree.write("readonly", "{}", 0400), false).has_value());

  EXPECT_TRUE(isErrStore(openPrivate(tree.write("shared", "{}", 0640), false))) << "mode 0640";
  EXPECT_TRUE(isErrStore(openPrivate(tree.write("other", "{}", 0604), false))) << "mode 0604";
  // The mode stays 0600, so the changed owner is what gets this file refused.
  const std::string foreign = tree.write("foreign", "{}", 0600);
  ASSERT_EQ(::chown(foreign.c_str(), 1000, 0), 0);
  EXPECT_TRUE(isErrStore(openPrivate(foreign, false))) << "foreign owner";

  // The target is the file that was accepted above. Asking for creation must not relax the rule
  // either, hence the second call with true.
  ASSERT_EQ(::symlink(good.c_str(), tree.path("symlink").c_str()), 0);
  EXPECT_TRUE(isErrStore(openPrivate(tree.path("symlink"), false))) << "symbolic link";
  EXPECT_TRUE(isErrStore(openPrivate(tree.path("symlink"), true))) << "symbolic link, create";

  const std::string linked = tree.write("linked", "{}", 0600);
  // Mode and owner are untouched and the link count of 2 is the sole difference. A second name may
  // sit in a directory that was not examined, so the path alone no longer tells who can reach the
  // file.
  ASSERT_EQ(::link(linked.c_str(), tree.path("second-link").c_str()), 0);
  EXPECT_TRUE(isErrStore(openPrivate(linked, false))) << "second hard link";

  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(isErrStore(openPrivate(tree.path("fifo"), false))) << "FIFO";
  EXPECT_TRUE(isErrStore(openPrivate(tree.path("fifo"), true))) << "FIFO, create";
  EXPECT_TRUE(isErrStore(openPrivate(tree.mkdir("dir"), false))) << "directory";
  EXPECT_TRUE(isErrStore(openPrivate(tree.path("missing"), false))) << "missing";
}

TEST(OpenPrivate, CreatesAMissingFile0600AndKeepsAnExistingOne) {
  kivtest::TempTree tree;
  auto fd = openPrivate(tree.path("new"), true);
  ASSERT_TRUE(fd.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(tree.path("new").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // Opening with creation allowed must not truncate: for a store or lock file that is already
  // there, the content has to survive.
  tree.write("old", "content", 0400);
  ASSERT_TRUE(openPrivate(tree.path("old"), true).has_value());
  EXPECT_EQ(tree.read("old"), "content");
}

TEST(LockStore, SecondHolderIsBusyAtOnceAndTheLockFileStays) {
  kivtest::TempTree tree;
  const std::string store = tree.path("users.json");
  {
    // `first` lives in this inner block, so its lock is gone at the closing brace; the third
    // attempt below depends on that.
    auto first = lockStore(store);
    ASSERT_TRUE(first.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat((store + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Another open of the lock file, as another Store value of the same path has.
    auto second = lockStore(store);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is(kStoreBusy));
    EXPECT_EQ(second.error().message(), "VPN credential store is busy");
  }
  // Succeeds although the lock file still exists: holding the lock is what counts, not the
  // presence of the file.
  auto again = lockStore(store);
  EXPECT_TRUE(again.has_value());
  again->release();
  EXPECT_EQ(tree.read("users.json.lock"), "");
}

TEST(LockStore, UnsafeLockFileIsErrStoreNotBusy) {
  NoBlocking guard;
  kivtest::TempTree tree;
  tree.write("target", "", 0600);
  // The four stores get one wrong lock file each: a symbolic link, a group-accessible mode, a
  // second hard link and a FIFO. The answer must not be kStoreBusy, because a caller could take
  // that for a lock that will soon be free.
  ASSERT_EQ(::symlink(tree.path("target").c_str(), tree.path("a.json.lock").c_str()), 0);
  EXPECT_TRUE(isErrStore(lockStore(tree.path("a.json"))));
  tree.write("b.json.lock", "", 0660);
  EXPECT_TRUE(isErrStore(lockStore(tree.path("b.json"))));
  // This raises the link count of "target" to two; its mode and owner remain acceptable.
  ASSERT_EQ(::link(tree.path("target").c_str(), tree.path("c.json.lock").c_str()), 0);
  EXPECT_TRUE(isErrStore(lockStore(tree.path("c.json"))));
  ASSERT_EQ(::mkfifo(tree.path("d.json.lock").c_str(), 0600), 0);
  EXPECT_TRUE(isErrStore(lockStore(tree.path("d.json"))));
}

// A listening Unix socket at `path` with `mode`; the descriptor is returned.
int makeSocket(const std::string& path, mode_t mode) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and the last byte is left alone, so the name stays NUL-terminated. The
  // path has to fit in sun_path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  // The mode of the node that bind creates depends on the umask, so the wanted mode is set
  // explicitly.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return fd;
}

TEST(CheckSocket, RootOnlySocketUnderTrustedDirectories) {
  kivtest::TempTree tree;
  tree.mkdir("run", 0755);
  // 0755 is refused although group and others cannot write: the socket falls under the private
  // rule, while the "run" directory around it passes with the same bits.
  const struct {
    mode_t mode;
    bool ok;
  } modes[] = {{0700, true}, {0600, true}, {0770, false}, {0660, false}, {0755, false}};
  for (const auto& m : modes) {
    // The rounds share one name. Closing a socket does not remove its node and bind fails on an
    // existing path, so the previous node is unlinked first.
    const std::string p = tree.path("run/charon.vici");
    ::unlink(p.c_str());
    int fd = makeSocket(p, m.mode);
    EXPECT_EQ(checkSocket(p).has_value(), m.ok) << std::oct << m.mode;
    ::close(fd);
  }
  // The last round left the node with mode 0755, so 0600 restores a good starting point. Its
  // descriptor is closed already; the check looks at the node and needs no open socket behind it.
  const std::string p = tree.path("run/charon.vici");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(tree.path("run").c_str(), 0775), 0);
  EXPECT_TRUE(isErrStore(checkSocket(p))) << "group-writable directory";
  ASSERT_EQ(::chmod(tree.path("run").c_str(), 0755), 0);
  EXPECT_TRUE(checkSocket(p).has_value());
  ASSERT_EQ(::chown(p.c_str(), 1000, 0), 0);
  EXPECT_TRUE(isErrStore(checkSocket(p))) << "foreign owner";

  EXPECT_TRUE(isErrStore(checkSocket(tree.write("run/file.vici", "", 0600)))) << "regular file";
  EXPECT_TRUE(isErrStore(checkSocket(tree.path("run/missing.vici")))) << "missing";
  ASSERT_EQ(::symlink(p.c_str(), tree.path("run/link.vici").c_str()), 0);
  EXPECT_TRUE(isErrStore(checkSocket(tree.path("run/link.vici")))) << "symbolic link";
  EXPECT_TRUE(isErrStore(checkSocket("run/charon.vici"))) << "relative";
  EXPECT_TRUE(isErrStore(checkSocket(tree.root() + "/run//charon.vici"))) << "unclean";
}

TEST(PrivateFiles, EveryCheckFailsWithoutRootRights) {
  kivtest::TempTree tree;
  tree.mkdir("run", 0755);
  const std::string store = tree.path("users.json");
  tree.write("users.json", "{}", 0600);
  const std::string sock = tree.path("run/charon.vici");
  int sfd = makeSocket(sock, 0600);
  // Both checks pass as root first, so that a refusal in the child can be put down to the changed
  // user id.
  ASSERT_TRUE(checkParent(store).has_value());
  ASSERT_TRUE(checkSocket(sock).has_value());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // A failed expectation in the child would not reach the parent's test result, so the child
  // answers through its exit status. _exit also skips destructors, which leaves the temporary tree
  // to the parent.
  if (pid == 0) {
    // Only the effective user id changes: the files stay readable to the real root.
    if (::seteuid(65534) != 0) ::_exit(10);
    // One bit for each check that wrongly passes, so 3 means both did. The 10 used for a failed
    // seteuid lies outside these values.
    int bits = 0;
    if (!isErrStore(checkParent(store))) bits |= 1;
    if (!isErrStore(checkSocket(sock))) bits |= 2;
    ::_exit(bits);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: checkParent passed, 2: checkSocket passed";
  ::close(sfd);
}

}  // namespace
}  // namespace kiv::vpnusers
