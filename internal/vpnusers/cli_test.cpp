/*
 * Runs the command in-process through commandMain, with in-memory files as its three streams, and
 * compares exit status, output and error text exactly. CommandTest gives each test a temporary
 * tree holding a two-account store; args() puts that tree's paths into the arguments and call()
 * runs one command and collects its outcome. Effects are then read from the file's bytes or
 * through a newly opened Store, so they show what reached the disk. The sync tests add a
 * FakeCharon on a socket in the same tree.
 */
#include "vpnusers/cli.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/encoding.h"
#include "vpnusers/fake_charon_testing.h"
#include "vpnusers/files_linux.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::string_view kOptions =
    "invalid command options; passwords must never be command arguments";
constexpr std::string_view kPasswordChoice =
    "password protocols require --password-stdin; certificate-only accounts must omit it";
// The command ends the notice with one line break, which the constant itself lacks.
const std::string kNotice = std::string(kSavedNotice) + "\n";

// An in-memory file with the given content, rewound after writing: the offset would otherwise stay
// at the end and the command would read an empty input.
platform::UniqueFd memfd(std::string_view content) {
  platform::UniqueFd fd(::memfd_create("cli-test", MFD_CLOEXEC));
  EXPECT_TRUE(platform::writeAll(fd.get(), content));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Everything written to the file so far. The command's writes moved the offset that this
// descriptor shares, hence the rewind; a read failure gives a marker text, so it cannot pass for
// empty output.
std::string contents(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  auto r = platform::readBounded(fd, 1 << 20);
  return r ? *r : "<unreadable>";
}

struct Outcome {
  // commandMain returns 0 or 1, so -1 cannot match an expected status.
  int status = -1;
  std::string out, err;
};

// Fresh streams for each run keep one command's output out of the next. Runs must follow one
// another, as option parsing uses process-wide state; several runs in one test also show that no
// parsing state carries over.
Outcome call(const Strings& args, std::string_view input = "") {
  auto in = memfd(input), out = memfd(""), err = memfd("");
  Outcome o;
  o.status = commandMain(args, in.get(), out.get(), err.get());
  o.out = contents(out.get());
  o.err = contents(err.get());
  return o;
}

// Two accounts with well-formed hashes of no particular password: enough for
// everything but a password check.
Disk twoAccounts() {
  Disk d;
  d.format = 1;
  d.revision = 2;
  // Stored ahead of alice, so that a listing in stored order would differ from one in username
  // order.
  Record bob;
  bob.username = "bob";
  bob.enabled = true;
  bob.protocols = {"tls-certificate"};
  bob.revision = 1;
  Record alice;
  alice.username = "alice";
  alice.enabled = true;
  alice.protocols = {"tls-password", "ikev2-password"};
  // This number reappears in the identifier that the sync test expects, "kiv-vpn-user:alice:2".
  alice.revision = 2;
  // 32 hex digits are 16 bytes of salt, and the 64 below are 32 bytes of hash.
  alice.salt = std::string(32, '0');
  alice.hash = std::string(64, 'a');
  alice.iterations = kIterations;
  // Goes with "ikev2-password": 16 bytes, encoded as 32 hex digits.
  alice.ntHash = platform::hexEncode(std::string(16, 'n'));
  d.users = {bob, alice};
  return d;
}

class CommandTest : public ::testing::Test {
 protected:
  // The store is on disk before each test body starts. EXPECT is used because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  CommandTest() { EXPECT_TRUE(writeStore(store(), twoAccounts())); }
  std::string store() const { return tree_.path("users.json"); }
  // Opens the store anew on each call, apart from whatever the command had open.
  std::shared_ptr<Store> opened() const {
    auto s = Open(store());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // The arguments with "{store}" replaced by the store's path.
  Strings args(Strings a) const {
    for (auto& s : a) {
      // 7 and 6 are the lengths of the placeholders. In "--store={store}" the match is at 8, so
      // "--store=" stays and the path follows it. Only the first match in an argument is replaced.
      if (auto at = s.find("{store}"); at != std::string::npos) s.replace(at, 7, store());
      if (auto at = s.find("{tree}"); at != std::string::npos) s.replace(at, 6, tree_.root());
    }
    return a;
  }

  kivtest::TempTree tree_;
};

// The cases also fix the order of the checks: the action is judged first, then the options and
// whether they belong to it, and only then the store. So "list -username alice" is refused for its
// option although it names no store.
TEST_F(CommandTest, FailuresAreOneLineOnStandardErrorAndChangeNothing) {
  struct Case {
    Strings args;
    std::string input;
    std::string_view want;
  };
  // One byte over the limit of 128, which already fails while the input is read. The case with
  // "eleven byte" has 11 bytes, one short of the minimum of 12, and fails later with the password
  // rule's message.
  const std::string over(129, 'p');
  const std::vector<Case> cases = {
      {{}, "", "usage: kiv-vpn-user init|upsert|disable|list|sync [options]"},
      {{"rename"}, "", "unsupported VPN user action"},
      {{"LIST"}, "", "unsupported VPN user action"},
      {{"-store", "{store}", "list"}, "", "unsupported VPN user action"},
      // options
      {{"list", "-h"}, "", kOptions},
      {{"list", "--help"}, "", kOptions},
      {{"list", "-store", "{store}", "extra"}, "", kOptions},
      {{"list", "-store", "{store}", "--", "extra"}, "", kOptions},
      {{"list", "-stor", "{store}"}, "", kOptions},
      {{"list", "-store"}, "", kOptions},
      {{"list", "---store", "{store}"}, "", kOptions},
      {{"list", "store", "{store}"}, "", kOptions},
      {{"upsert", "-username", "alice", "-protocols", "tls-password", "-password", "secret pass 1"},
       "",
       kOptions},
      {{"upsert", "-username", "alice", "-protocols", "tls-password", "--password=secret pass 1"},
       "",
       kOptions},
      {{"upsert", "-username", "carl", "-protocols", "tls-password", "-password-stdin", "true"},
       "carl's password",
       kOptions},
      {{"upsert", "-username", "carl", "-protocols", "tls-password", "-password-stdin=yes"},
       "carl's password",
       kOptions},
      // options that belong to other actions
      {{"list", "-username", "alice"}, "", "username option requires upsert or disable"},
      {{"sync", "-username", "alice"}, "", "username option requires upsert or disable"},
      {{"init", "-store", "{store}", "-username", "alice"},
       "",
       "username option requires upsert or disable"},
      {{"disable", "-protocols", "tls-password"},
       "",
       "password and protocol options require upsert"},
      {{"list", "-password-stdin"}, "", "password and protocol options require upsert"},
      // store failures
      {{"init", "-store", "{store}"},
       "",
       "VPN credential store already exists or cannot be inspected"},
      {{"init", "-store", "{tree}/missing/users.json"},
       "",
       "invalid or inaccessible VPN credential store"},
      {{"list", "-store", "{tree}/none.json"}, "", "invalid or inaccessible VPN credential store"},
      {{"list"}, "", "invalid or inaccessible VPN credential store"},  // default store absent
      // upsert
      {{"upsert", "-store", "{store}", "-username", "carl", "-protocols", "tls-password"},
       "",
       kPasswordChoice},
      {{"upsert", "-store", "{store}", "-username", "carl", "-protocols", "tls-certificate",
        "-password-stdin"},
       "",
       kPasswordChoice},
      {{"upsert", "-store", "{store}", "-username", "carl", "-protocols",
        "tls-password, tls-certificate", "-password-stdin"},
       "carl's password",
       "invalid VPN username or protocols"},
      {{"upsert", "-store", "{store}", "-username", "carl"},
       "",
       "invalid VPN username or protocols"},
      {{"upsert", "-store", "{store}", "-username", "carl", "-protocols", "tls-password",
        "-password-stdin"},
       over,
       "cannot read bounded password input"},
      {{"upsert", "-store", "{store}", "-username", "carl", "-protocols", "tls-password",
        "-password-stdin"},
       "eleven byte",
       "password must be 12–128 UTF-8 bytes for password accounts, absent for "
       "certificate-only accounts"},
      // disable
      {{"disable", "-store", "{store}", "-username", "nobody"}, "", "VPN user does not exist"},
      {{"disable", "-store", "{store}"}, "", "invalid VPN username"},
      // sync
      {{"sync", "-store", "{store}", "-socket", "{tree}/missing.sock"},
       "",
       "VICI requires a root-only Unix socket under trusted directories"},
  };
  // Taken before the first case, so the one comparison after the loop covers them all, including
  // upserts and disables that fail late.
  const std::string before = tree_.read("users.json");
  for (const auto& c : cases) {
    const Strings a = args(c.args);
    auto o = call(a, c.input);
    // The joined arguments identify the failing case in the test's report.
    std::string shown;
    for (const auto& s : a) shown += s + " ";
    EXPECT_EQ(o.status, 1) << shown;
    EXPECT_EQ(o.err, std::string(c.want) + "\n") << shown;
    EXPECT_EQ(o.out, "") << shown;
  }
  EXPECT_EQ(tree_.read("users.json"), before);
}

// One or two dashes, with the value as the next argument or after "=". Listing the fixture's
// accounts proves that the path was understood, since the default store is a different file.
TEST_F(CommandTest, EveryOptionFormNamesTheStore) {
  for (const auto& a :
       {Strings{"list", "-store", "{store}"}, Strings{"list", "-store={store}"},
        Strings{"list", "--store", "{store}"}, Strings{"list", "--store={store}"}}) {
    auto o = call(args(a));
    EXPECT_EQ(o.status, 0) << a[1] << ": " << o.err;
    EXPECT_EQ(o.out, "alice\nbob\n") << a[1];  // username order, not stored order
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CommandTest, InitCreatesAnEmptyStoreThatListsNothing) {
  // init does not create the directory, as the "{tree}/missing" case above shows, and the store's
  // parent must be private, hence mode 0700.
  tree_.mkdir("fresh", 0700);
  auto o = call(args({"init", "-store", "{tree}/fresh/users.json"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  o = call(args({"list", "-store", "{tree}/fresh/users.json"}));
  EXPECT_EQ(o.status, 0) << o.err;
  // An empty store gives no output at all, not even a line break.
  EXPECT_EQ(o.out + o.err, "");
}

TEST_F(CommandTest, TheDefaultStoreIsTheAdministratorsOne) {
  // mkdir fails if the directory is already there, so this test needs a system tree without it.
  ASSERT_EQ(::mkdir("/var/lib/kiv-vpn-users", 0700), 0);
  EXPECT_EQ(call({"init"}).status, 0);
  // A certificate-only account takes no password, so the empty input is right here.
  auto o = call({"upsert", "-username", "carl", "-protocols", "tls-certificate"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(call({"list"}).out, "carl\n");
  // The fixture's own store must not have received the account.
  EXPECT_EQ(tree_.read("users.json").find("carl"), std::string::npos);
}

TEST_F(CommandTest, UpsertAndDisablePrintTheNotice) {
  auto o = call(
      args({"upsert", "-store", "{store}", "-username", "carl", "-protocols", "tls-certificate"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNotice);
  EXPECT_EQ(o.err, "");

  // 128 bytes is the longest password accepted, one less than the refused case above. "=true" is a
  // valid value for the switch, where "=yes" is not.
  o = call(args({"upsert", "--store={store}", "--username=dora", "--protocols=tls-password",
                 "--password-stdin=true"}),
           std::string(128, 'd'));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNotice);
  EXPECT_TRUE(opened()->VerifyLocalPassword("dora", std::string(128, 'd')));

  o = call(args({"disable", "-store", "{store}", "-username", "alice"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kNotice);

  // Disabling keeps the account in the list with its flag cleared; the two new accounts join the
  // two of the fixture.
  auto users = opened()->Users();
  ASSERT_TRUE(users);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& u : *users) seen.emplace_back(u.username, u.enabled);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"alice", false}, {"bob", true}, {"carl", true}, {"dora", true}}));
}

// A final line feed belongs to the password. Both forms are within the length limits, at 15 and 16
// bytes, so the refusal of the shorter one comes from the bytes themselves.
TEST_F(CommandTest, ThePasswordIsTheExactInputBytes) {
  auto o = call(args({"upsert", "-store", "{store}", "-username", "erin", "-protocols",
                      "tls-password,ikev2-password", "-password-stdin"}),
                "erin's password\n");
  ASSERT_EQ(o.status, 0) << o.err;
  auto s = opened();
  EXPECT_FALSE(s->VerifyLocalPassword("erin", "erin's password"));
  EXPECT_TRUE(s->VerifyLocalPassword("erin", "erin's password\n"));
}

TEST_F(CommandTest, OutputThatCannotBeWrittenIsAFailure) {
  // Writing to a descriptor opened only for reading fails, whatever the file is.
  platform::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto in = memfd(""), err = memfd("");
  EXPECT_EQ(commandMain(args({"list", "-store", "{store}"}), in.get(), readOnly.get(), err.get()),
            1);
  EXPECT_EQ(contents(err.get()), "cannot write account list\n");

  // A second error file, since the first still holds the earlier message and contents() reads from
  // the start.
  auto err2 = memfd("");
  EXPECT_EQ(commandMain(args({"upsert", "-store", "{store}", "-username", "carl", "-protocols",
                              "tls-certificate"}),
                        in.get(), readOnly.get(), err2.get()),
            1);
  EXPECT_EQ(contents(err2.get()), "account saved but cannot write operator notice\n");
  auto users = opened()->Users();
  ASSERT_TRUE(users);
  // Two accounts from the fixture and carl: the store is written before the notice, and a failed
  // notice does not undo it.
  EXPECT_EQ(users->size(), 3u);  // carl stays saved
}

TEST_F(CommandTest, ABusyStoreFailsAtOnce) {
  // Held until the end of the test, so the command meets it. The lock excludes other holders
  // within the same process too.
  auto held = lockStore(store());
  ASSERT_TRUE(held);
  auto o = call(args({"disable", "-store", "{store}", "-username", "alice"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "VPN credential store is busy\n");
}

TEST_F(CommandTest, SyncLoadsTheStoreAndPrintsNothing) {
  testing::FakeCharon charon(tree_.path("charon.vici"), {"kiv-vpn-user:old:1", "kiv-ppk:k1"});
  auto o = call(args({"sync", "-store", "{store}", "-socket", "{tree}/charon.vici"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  // The outdated account key is gone and the "kiv-ppk:" key is untouched, as it lacks the account
  // prefix. Only alice is loaded, with her revision 2, because bob has no "ikev2-password".
  EXPECT_EQ(charon.keys(), (Strings{"kiv-ppk:k1", "kiv-vpn-user:alice:2"}));
}

TEST_F(CommandTest, ASynchronisationEndsAtItsDeadline) {
  testing::FakeCharon charon(tree_.path("charon.vici"), {});
  // The session opens normally but the first listing of keys gets no reply, so only the deadline
  // can end the call.
  charon.silentCommands = {"get-shared"};
  auto s = opened();
  const auto start = std::chrono::steady_clock::now();
  // Calls syncStore directly because commandMain takes no context through which a short deadline
  // could be given.
  auto r =
      syncStore(platform::Context::background().withTimeout(300ms), *s, tree_.path("charon.vici"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VICI credential synchronization could not list keys");
  // Ten times the deadline leaves room for a slow machine and still catches a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The store's lock went with it.
  EXPECT_TRUE(s->Disable("bob"));
}

}  // namespace
}  // namespace kiv::vpnusers
