/*
 * Drives the VICI client over real Unix sockets in temporary directories, so no strongSwan is
 * needed. The OpenVICI tests bind bare sockets and vary their path, mode and queue length. The
 * VICITest ones talk to a FakeCharon that records requests and can be told to give a chosen
 * answer, not to know a command or to stay silent. Where a call must be refused before sending,
 * the fake's empty request log proves it.
 */
#include "vpnusers/vici.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "vpnusers/fake_charon_testing.h"

namespace kiv::vpnusers {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ViciMessage;
using testing::FakeCharon;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSocketRefused =
    "VICI requires a root-only Unix socket under trusted directories";
// Exactly the 16 bytes that LoadNTLM demands; their content does not matter.
const std::string kNT(16, '\x5a');

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. After a failed open the caller still gets a VICI, built around a default client.
VICI open(const std::string& path) {
  auto v = OpenVICI(Context::background(), path);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : VICI(platform::ViciClient());
}

// The caller must keep the returned descriptor for as long as the socket should listen. Closing it
// leaves the file in place, which the stale socket test relies on. A negative backlog binds
// without listening.
platform::UniqueFd bindSocket(const std::string& path, mode_t mode, int backlog) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed structure and the size less one keep the path terminated; a path that does not fit
  // would be cut short.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The mode bind gives the file depends on the umask, so it is set explicitly, and before listen,
  // so that no client can connect under a different mode.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
  }
  return fd;
}

TEST(SecretID, NamesUserAndRevision) {
  EXPECT_EQ(secretID("alice", 7), "kiv-vpn-user:alice:7");
  // The largest 64-bit value, 2^64 - 1, must come out in full and without a sign.
  EXPECT_EQ(secretID("bob", 18446744073709551615ULL), "kiv-vpn-user:bob:18446744073709551615");
}

TEST(OpenVICI, RefusesSocketsThatAreNotRootOnlyWithoutConnecting) {
  kivtest::TempTree tree;
  tree.mkdir("open", 0755);
  // Group-writable, so the socket inside is refused for its directory although its own mode is
  // 0600.
  tree.mkdir("shared", 0775);
  auto group = bindSocket(tree.path("group.sock"), 0660, 4);
  auto other = bindSocket(tree.path("other.sock"), 0606, 4);
  auto inShared = bindSocket(tree.path("shared/charon.vici"), 0600, 4);
  tree.write("regular.vici", "", 0600);
  // The target does not exist yet, which symlink allows. By the time of the loop it does, so the
  // link is refused for being a link and not for dangling.
  ASSERT_EQ(::symlink(tree.path("ok.sock").c_str(), tree.path("link.sock").c_str()), 0);
  auto ok = bindSocket(tree.path("ok.sock"), 0600, 4);

  // The last name leads to the same socket that is accepted below, so the refusal is for the ".."
  // in its spelling.
  for (const std::string name : {"group.sock", "other.sock", "shared/charon.vici", "regular.vici",
                                 "link.sock", "missing.sock", "open/../ok.sock"}) {
    auto v = OpenVICI(Context::background(), tree.path(name));
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error().message(), kSocketRefused) << name;
  }
  EXPECT_FALSE(OpenVICI(Context::background(), "relative.sock"));
  // Nobody reached the group-readable socket: its queue is still empty.
  ::fcntl(group.get(), F_SETFL, O_NONBLOCK);
  // Had a client connected, accept would return a descriptor; on the non-blocking socket it fails
  // at once instead of waiting.
  EXPECT_LT(::accept(group.get(), nullptr, nullptr), 0);
  // Shows that the tree itself is acceptable, so the refusals above come from the individual
  // paths.
  EXPECT_TRUE(OpenVICI(Context::background(), tree.path("ok.sock")));
}

TEST(OpenVICI, ConnectFailuresAreOneSentence) {
  kivtest::TempTree tree;
  { auto gone = bindSocket(tree.path("stale.sock"), 0600, 4); }  // the file stays, nobody listens
  auto v = OpenVICI(Context::background(), tree.path("stale.sock"));
  ASSERT_FALSE(v);
  // Not the sentence of the socket check: the stale file still has mode 0600 and passes it, and it
  // is the connect that fails.
  EXPECT_EQ(v.error().message(), "cannot connect to VICI socket");

  // A daemon that takes no connection: the queue (backlog 0) holds one, the
  // next attempt waits until the context's deadline.
  auto full = bindSocket(tree.path("full.sock"), 0600, 0);
  // Takes the one place in the queue, and keeps it because this test never accepts.
  auto first = OpenVICI(Context::background(), tree.path("full.sock"));
  ASSERT_TRUE(first);
  const auto start = Clock::now();
  v = OpenVICI(Context::background().withTimeout(300ms), tree.path("full.sock"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "cannot connect to VICI socket");
  // Below the built-in limit of 5 s, so it must be the context's 300 ms that ended the wait.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(OpenVICI, GivesUpAfterFiveSeconds) {
  kivtest::TempTree tree;
  auto full = bindSocket(tree.path("full.sock"), 0600, 0);
  auto first = OpenVICI(Context::background(), tree.path("full.sock"));
  ASSERT_TRUE(first);
  const auto start = Clock::now();
  // With 60 s in the context, the shorter built-in limit has to end the attempt.
  auto v = OpenVICI(Context::background().withTimeout(60s), tree.path("full.sock"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "cannot connect to VICI socket");
  // The lower bound shows that the connect really waited, the upper one that it did not wait for
  // the context; both leave slack around 5 s for timers and a busy machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

class VICITest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so each gets its own directory and the same file
  // name never collides.
  std::string socket() const { return tree_.path("charon.vici"); }
  kivtest::TempTree tree_;
};

TEST_F(VICITest, ListHandsBackTheIdentifiersInOrder) {
  // Two of the three belong to others. List does not filter, so a caller has to pick out the own
  // prefix itself.
  FakeCharon charon(socket(), {"kiv-ppk:k1", "plain", "kiv-vpn-user:bob:3"});
  auto v = open(socket());
  auto ids = v.List(Context::background());
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"kiv-ppk:k1", "plain", "kiv-vpn-user:bob:3"}));
  EXPECT_EQ(charon.commands(), std::vector<std::string>{"get-shared"});
  // The request carries no members, so nothing in it narrows the listing.
  EXPECT_TRUE(charon.requests().front().message.members.empty());
  EXPECT_TRUE(v.Close());
}

TEST_F(VICITest, ListRefusesBadAnswers) {
  struct Case {
    const char* name;
    std::optional<ViciMessage> answer;  // nullopt: the command is unknown
    std::string_view want;
  };
  // The two sizes sit on either side of the limit: 16384 keys are accepted at the end of the test,
  // 16385 are refused in the table.
  std::vector<std::string> limit(kMaxSharedKeys, "k");
  std::vector<std::string> over(kMaxSharedKeys + 1, "k");
  const std::vector<Case> cases = {
      {"no keys", ViciMessage(), "invalid VICI credential list"},
      {"keys as a value", ViciMessage().add("keys", "a"), "invalid VICI credential list"},
      {"keys as a section", ViciMessage().addSection("keys", ViciMessage().add("a", "b")),
       "invalid VICI credential list"},
      {"16385 keys", ViciMessage().addList("keys", over), "VICI credential list exceeds limit"},
      {"unknown command", std::nullopt, "cannot list VICI credentials"},
  };
  for (const auto& c : cases) {
    kivtest::TempTree tree;
    FakeCharon charon(tree.path("charon.vici"), {});
    if (c.answer) {
      charon.answers["get-shared"] = *c.answer;
    } else {
      charon.unknownCommands.insert("get-shared");
    }
    auto v = open(charon.path());
    auto ids = v.List(Context::background());
    ASSERT_FALSE(ids) << c.name;
    EXPECT_EQ(ids.error().message(), c.want) << c.name;
  }
  FakeCharon charon(socket(), {});
  charon.answers["get-shared"] = ViciMessage().addList("keys", limit);
  auto v = open(socket());
  auto ids = v.List(Context::background());
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->size(), kMaxSharedKeys);
}

TEST_F(VICITest, LoadNTLMSendsTheSecretAsRawBytes) {
  FakeCharon charon(socket(), {});
  auto v = open(socket());
  ASSERT_TRUE(v.LoadNTLM(Context::background(), "kiv-vpn-user:alice:7", "alice", kNT));
  ASSERT_EQ(charon.requests().size(), 1u);
  const auto req = charon.requests().front();
  EXPECT_EQ(req.name, "load-shared");
  const ViciMessage& m = req.message;
  // Stops the test if a member is missing or of the wrong kind, because the lines below
  // dereference these pointers.
  ASSERT_TRUE(m.value("id") && m.value("type") && m.value("data") && m.list("owners"));
  EXPECT_EQ(*m.value("id"), "kiv-vpn-user:alice:7");
  EXPECT_EQ(*m.value("type"), "NTLM");
  EXPECT_EQ(*m.value("data"), kNT);
  EXPECT_EQ(*m.list("owners"), std::vector<std::string>{"alice"});
  // Together with the checks above, this rules out any further member in the request.
  EXPECT_EQ(m.members.size(), 4u);
}

TEST_F(VICITest, LoadNTLMRefusesBadRequestsWithoutSending) {
  FakeCharon charon(socket(), {});
  auto v = open(socket());
  struct Case {
    const char* name;
    std::string id, owner, hash;
  };
  // Each row breaks one condition, and all of them give the same sentence. The last identifier is
  // 13 + 65536 = 65549 bytes long. The identifier is not compared with the owner, so the "al ice"
  // row fails for the blank alone.
  const std::vector<Case> cases = {
      {"foreign prefix", "kiv-ppk:alice:7", "alice", kNT},
      {"no prefix", "alice:7", "alice", kNT},
      {"owner not a username", "kiv-vpn-user:a:7", "a", kNT},
      {"owner with a blank", "kiv-vpn-user:alice:7", "al ice", kNT},
      {"15 hash bytes", "kiv-vpn-user:alice:7", "alice", std::string(15, 'x')},
      {"17 hash bytes", "kiv-vpn-user:alice:7", "alice", std::string(17, 'x')},
      {"identifier too long to encode", "kiv-vpn-user:" + std::string(65536, 'a'), "alice", kNT},
  };
  for (const auto& c : cases) {
    auto r = v.LoadNTLM(Context::background(), c.id, c.owner, c.hash);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "invalid VICI credential request") << c.name;
  }
  EXPECT_TRUE(charon.requests().empty());
}

TEST_F(VICITest, LoadAndUnloadNeedSuccessYes) {
  struct Case {
    const char* name;
    ViciMessage answer;
  };
  // Only a plain value that is exactly "yes" counts. A list holding "yes" is not found as a value
  // and so is treated like a missing member.
  const std::vector<Case> cases = {
      {"success no", ViciMessage().add("success", "no")},
      {"success missing", ViciMessage().add("errmsg", "x")},
      {"success as a list", ViciMessage().addList("success", {"yes"})},
      {"success YES", ViciMessage().add("success", "YES")},
  };
  for (const auto& c : cases) {
    kivtest::TempTree tree;
    FakeCharon charon(tree.path("charon.vici"), {"kiv-vpn-user:alice:7"});
    charon.answers = {{"load-shared", c.answer}, {"unload-shared", c.answer}};
    auto v = open(charon.path());
    auto load = v.LoadNTLM(Context::background(), "kiv-vpn-user:alice:7", "alice", kNT);
    ASSERT_FALSE(load) << c.name;
    EXPECT_EQ(load.error().message(), "VICI credential load failed") << c.name;
    auto unload = v.Unload(Context::background(), "kiv-vpn-user:alice:7");
    ASSERT_FALSE(unload) << c.name;
    EXPECT_EQ(unload.error().message(), "VICI credential unload failed") << c.name;
  }
}

TEST_F(VICITest, UnloadTouchesOnlyTheOwnPrefix) {
  FakeCharon charon(socket(), {"kiv-ppk:k1", "kiv-vpn-user:bob:3"});
  auto v = open(socket());
  // The third lacks the closing colon of the prefix and the fourth differs in case, so neither
  // counts as owned.
  for (const std::string id : {"kiv-ppk:k1", "plain", "kiv-vpn-user", "KIV-VPN-USER:bob:3"}) {
    auto r = v.Unload(Context::background(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "refusing to unload unowned VICI credential") << id;
  }
  // Has the own prefix, so it passes the ownership check and fails on length, with a different
  // sentence.
  auto tooLong = v.Unload(Context::background(), "kiv-vpn-user:" + std::string(65536, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "invalid VICI credential request");
  EXPECT_TRUE(charon.requests().empty());

  ASSERT_TRUE(v.Unload(Context::background(), "kiv-vpn-user:bob:3"));
  EXPECT_EQ(charon.ids("unload-shared"), std::vector<std::string>{"kiv-vpn-user:bob:3"});
  // The foreign secret is still loaded after the own one has gone.
  EXPECT_EQ(charon.keys(), std::vector<std::string>{"kiv-ppk:k1"});
}

TEST_F(VICITest, ADaemonThatDoesNotAnswerFailsAtTheDeadline) {
  FakeCharon charon(socket(), {"kiv-vpn-user:bob:3"});
  // All three commands are silent, so the fake answers neither the listing nor the later unload.
  charon.silentCommands = {"get-shared", "unload-shared", "load-shared"};
  auto v = open(socket());
  const auto start = Clock::now();
  auto ids = v.List(Context::background().withTimeout(200ms));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "cannot list VICI credentials");
  EXPECT_LT(Clock::now() - start, 2s);
  // The session is spent: nothing later is matched against the late answer.
  auto r = v.Unload(Context::background(), "kiv-vpn-user:bob:3");
  // No timeout was set for this call, yet it fails: the listing that timed out has ended the
  // session, and a caller must open a new one to go on.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VICI credential unload failed");
}

}  // namespace
}  // namespace kiv::vpnusers
