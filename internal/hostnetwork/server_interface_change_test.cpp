// The interface change transaction against a scripted NetworkManager: every
// nmcli and busctl call is listed in the order the transaction must make it, so
// a step that runs too early, too late or not at all fails the test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"
#include "platform/encoding.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using kivtest::FakeRunner;
using platform::Context;
namespace json = platform::json;

// These constants tie the scripted command answers to the journal record: pendingRecord() stores
// the same owner, profile UUID and checkpoint path that the helpers below put into expected nmcli
// and busctl arguments. Changing one here changes both sides together. The owner is 64 characters
// long, and the stranger in CompletionRefusals has the same length, so only the content tells them
// apart.
const std::string kOwner(64, 'a');
const std::string kUUID = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
// A well-formed UUID that belongs to no record here, used to show a device that has switched to a
// foreign profile.
const std::string kOtherUUID = "11111111-2222-3333-4444-555555555555";
const std::string kCheckpoint = "/org/freedesktop/NetworkManager/Checkpoint/7";
// The device path is both what CheckpointCreate is asked to cover and the key in the rollback
// result, so a rollback answer can be matched to the interface.
const std::string kDevice = "/org/freedesktop/NetworkManager/Devices/2";
const std::string kSettings = "/org/freedesktop/NetworkManager/Settings/3";
// A real absolute path, not a temporary directory. Tests that call mkdir on it assert success, so
// they need a file system on which it does not exist yet.
const std::string kStateDir = "/var/lib/kiv-network";
// A fixed instant replaces the wall clock, which makes deadlines exact: a pending record expires
// at kT0 + 120 s, and tests move `clock` relative to that.
const platform::SystemTime kT0 = platform::SystemTime(std::chrono::seconds(1'900'000'000));

// What the requested change and the previous profile write to NetworkManager.
const std::vector<std::string> kRequested = {"ipv4.method",
                                             "manual",
                                             "ipv4.addresses",
                                             "10.0.0.20/24",
                                             "ipv4.gateway",
                                             "10.0.0.1",
                                             "ipv4.dns",
                                             "",
                                             "ipv4.ignore-auto-dns",
                                             "no",
                                             "connection.autoconnect",
                                             "yes"};
// The previous profile also writes ipv4.never-default, which kRequested leaves out: a change does
// not touch that setting, but a restore puts back the value the record saved. The order counts,
// because the arguments are compared as one list. The empty string after ipv4.dns is a real
// argument that clears the servers.
const std::vector<std::string> kOriginal = {"ipv4.method",
                                            "manual",
                                            "ipv4.addresses",
                                            "10.0.0.10/24",
                                            "ipv4.gateway",
                                            "10.0.0.1",
                                            "ipv4.dns",
                                            "",
                                            "ipv4.ignore-auto-dns",
                                            "no",
                                            "ipv4.never-default",
                                            "no",
                                            "connection.autoconnect",
                                            "yes"};

// The signature comes before the values because busctl reads them by it. For "ou" the arguments
// are an object path and a number; for an array such as "ao" the element count precedes the
// elements.
std::vector<std::string> busCall(const std::string& method, const std::string& signature,
                                 std::vector<std::string> args) {
  std::vector<std::string> v = {"--system",
                                "call",
                                "org.freedesktop.NetworkManager",
                                "/org/freedesktop/NetworkManager",
                                "org.freedesktop.NetworkManager",
                                method,
                                signature};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// `head` is taken by value, so the shared constants passed as `tail` and the literal prefixes stay
// unchanged between expectations.
std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Reads the list of live checkpoints. Refresh, activation, completion and recovery start from this
// answer, so most scripts for a pending record begin with it.
const std::vector<std::string> kCheckpointsRead = {"--system",
                                                   "get-property",
                                                   "org.freedesktop.NetworkManager",
                                                   "/org/freedesktop/NetworkManager",
                                                   "org.freedesktop.NetworkManager",
                                                   "Checkpoints"};
// Two checkpoints are alive and the record's own is the second, so a lookup that compares just the
// first entry would wrongly take it as vanished.
const std::string kAlive =
    "ao 2 \"/org/freedesktop/NetworkManager/Checkpoint/3\" \"" + kCheckpoint + "\"\n";
// A rollback answer maps each device to a result code. One entry with code 0 is success; the
// failure tables below vary the count, the code and the signature of this string.
const std::string kRestored = "a{su} 1 \"" + kDevice + "\" 0\n";

// Builds both sides of the change, the requested profile and the saved one. The address goes into
// the list and into the single field; pendingRecord() clears the single field again for the
// request but keeps it for the original.
Request staticRequest(const std::string& address) {
  Request r;
  r.interface = "eth0";
  r.method = "static";
  r.addresses = PlanList<std::string>(std::vector<std::string>{address});
  r.address = address;
  r.gateway = "10.0.0.1";
  r.dns = PlanList<std::string>::emptyList();
  return r;
}

// A change of eth0 from 10.0.0.10/24 to 10.0.0.20/24 as prepare journals it.
Transaction pendingRecord() {
  // Tests compare whole records against this one, so its fields must equal what prepare writes for
  // the answers in preparation(). For example, the scripted "no", "yes" and "no" for
  // ignore-auto-dns, autoconnect and never-default become false, true and false here.
  Transaction tx;
  tx.id = platform::base64URLEncode(std::string(32, 'k'));
  tx.owner = kOwner;
  tx.status = "pending";
  tx.expiresAt = kT0 + 120s;
  tx.request = staticRequest("10.0.0.20/24");
  tx.request.address.clear();
  tx.request.dns = {};
  tx.checkpoint = kCheckpoint;
  tx.connectionUUID = kUUID;
  tx.original = staticRequest("10.0.0.10/24");
  // The read-back names a static profile's DNS mode, while the request leaves it empty. The
  // refresh tests rely on this difference being treated as no difference.
  tx.original->dnsMode = "manual";
  tx.originalIgnoreAutoDNS = false;
  tx.originalAutoconnect = true;
  tx.originalNeverDefault = false;
  tx.wasActive = true;
  return tx;
}

// The management files a transition copied, as a record that reaches a client
// would carry them.
Transition copiedFiles() {
  Transition t;
  t.oldAddress = "10.0.0.10";
  t.newAddress = "10.0.0.20";
  t.interface = "eth0";
  // The text "secret copy" is a marker: expectPublic searches response bodies for it to prove that
  // file contents stay in the journal.
  for (const auto& path : transitionPaths()) t.backups[path] = {"secret copy of " + path, 0644, 0};
  return t;
}

// Gives each test one server, one scripted runner and one settable clock. Helpers named expect...
// queue the commands of a whole phase, so a test states its script first, then calls the server,
// then compares the journal through stored().
class InterfaceChange : public ::testing::Test {
 protected:
  void SetUp() override { configure(server, fake); }

  // A server on the fixture's clock and state directory, its runner `runner`.
  void configure(Server& s, FakeRunner& runner) {
    s.StateDir = kStateDir;
    s.Run = runner.runner();
    // The lambda reads the fixture's `clock` at each call instead of copying it, so a test can
    // move time after the server is configured, and servers created inside a loop follow the same
    // clock.
    s.Now = [this] { return clock; };
  }

  // ASSERT in a helper returns from the helper alone; the calling test goes on after a failed
  // save.
  void store(const Transaction& tx) { ASSERT_TRUE(save(server, tx)); }

  // Reads the journal back through the server, so the tests check what was persisted rather than
  // what is in memory. When the load fails or finds nothing, it records a failure and returns an
  // empty record so the caller can continue without dereferencing nothing.
  Transaction stored() {
    auto tx = server.load();
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx || !*tx) {
      ADD_FAILURE() << "no journal record";
      return {};
    }
    return **tx;
  }

  FakeRunner::Expectation& nm(std::vector<std::string> args) {
    return fake.expect("/usr/bin/nmcli", std::move(args));
  }
  FakeRunner::Expectation& bus(std::string method, std::string signature,
                               std::vector<std::string> args) {
    return fake.expect("/usr/bin/busctl", busCall(method, signature, std::move(args)));
  }
  void checkpoints(std::string answer) {
    fake.expect("/usr/bin/busctl", kCheckpointsRead).returns(answer);
  }

  // restoreProfile of pendingRecord: the device runs `running`.
  void expectRestore(const std::string& running = kUUID) {
    nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}).returns(running + "\n");
    nm(plus({"connection", "modify", "uuid", kUUID}, kOriginal));
    nm({"--wait", "25", "connection", "up", "uuid", kUUID, "ifname", "eth0"});
  }
  // The order is fixed: NetworkManager's own rollback first, and the profile rewrite after a
  // successful answer. When the answer reports a failure the restore calls must not follow, so the
  // failure tests queue the busctl call alone.
  void expectRollback() {
    bus("CheckpointRollback", "o", {kCheckpoint}).returns(kRestored);
    expectRestore();
  }
  // Confirmation steps 2 to 8 of a change that waits for confirmation.
  void expectConfirm(const std::string& timeout = "120") {
    bus("CheckpointAdjustRollbackTimeout", "ou", {kCheckpoint, timeout});
    nm(plus({"connection", "modify", "uuid", kUUID}, kRequested));
    bus("CheckpointDestroy", "o", {kCheckpoint});
  }
  // interfaceConfiguration of eth0 reading back `ipv4` (nmcli -t lines).
  void expectReadBack(const std::string& ipv4) {
    nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}).returns(kUUID + "\n");
    nm({"-g", "connection.type,connection.master,connection.slave-type", "connection", "show",
        "uuid", kUUID})
        .returns("802-3-ethernet\n\n\n");
    nm({"-t", "--escape", "no", "-f",
        "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.ignore-auto-dns,ipv4.routes",
        "connection", "show", "uuid", kUUID})
        .returns(ipv4);
  }

  // Members are destroyed in reverse order, so the clock also outlives the server, whose Now
  // callback reads it.
  platform::SystemTime clock = kT0;
  FakeRunner fake;  // before the server: its tasks end before the fake does
  Server server;
};

// ---- prepare ----

struct Step {
  std::string program;
  std::vector<std::string> args;
  std::string output;
  bool fails = false;
};

// Every call of a preparation of pendingRecord's request, in order.
std::vector<Step> preparation(const std::string& checkpointTimeout = "120") {
  const std::string n = "/usr/bin/nmcli", b = "/usr/bin/busctl";
  // The reads all precede CheckpointCreate, so a refusal in any of them leaves nothing to undo.
  // The device's UUID is read three times (indexes 1, 4 and 6), and the tests can give the later
  // reads a different answer from the first.
  return {
      {n,
       {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"},
       "lo:loopback:unmanaged\neth0:ethernet:connected\n"},
      {n, {"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}, kUUID + "\n"},
      {n,
       {"-g", "connection.type,connection.master,connection.slave-type", "connection", "show",
        "uuid", kUUID},
       "802-3-ethernet\n\n\n"},
      {n,
       {"-t", "--escape", "no", "-f",
        "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.ignore-auto-dns,ipv4.routes",
        "connection", "show", "uuid", kUUID},
       "ipv4.method:manual\nipv4.addresses:10.0.0.10/24\nipv4.gateway:10.0.0.1\nipv4.dns:\n"
       "ipv4.ignore-auto-dns:no\nipv4.routes:\n"},
      {n, {"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}, kUUID + "\n"},
      {n, {"-g", "ipv4.ignore-auto-dns", "connection", "show", "uuid", kUUID}, "no\n"},
      {n, {"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}, kUUID + "\n"},
      {n, {"-g", "connection.autoconnect", "connection", "show", "uuid", kUUID}, "yes\n"},
      {n, {"-g", "ipv4.never-default", "connection", "show", "uuid", kUUID}, "no\n"},
      {n,
       {"-g", "connection.type,connection.master,connection.slave-type,connection.interface-name",
        "connection", "show", "uuid", kUUID},
       "802-3-ethernet\n\n\neth0\n"},
      {b,
       {"--system", "call", "org.freedesktop.NetworkManager",
        "/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings",
        "GetConnectionByUuid", "s", kUUID},
       "o \"" + kSettings + "\"\n"},
      {b,
       {"--system", "get-property", "org.freedesktop.NetworkManager", kSettings,
        "org.freedesktop.NetworkManager.Settings.Connection", "Flags"},
       "u 0\n"},
      {b, busCall("GetDeviceByIpIface", "s", {"eth0"}), "o \"" + kDevice + "\"\n"},
      {b, busCall("CheckpointCreate", "aouu", {"1", kDevice, checkpointTimeout, "0"}),
       "o \"" + kCheckpoint + "\"\n"},
  };
}

// Indexes into the list returned by preparation(), counted from 0. They must be renumbered when a
// step is inserted or removed there; kCreate = 13 is the last of its 14 entries.
enum PrepareStep {
  kDevices = 0,
  kIgnoreAuto = 5,
  kActive = 6,
  kShape = 9,
  kSettingsPath = 10,
  kFlags = 11,
  kCreate = 13
};

// For a failing step `output` is handed to fails() instead of returns(), so the same field serves
// both kinds of answer.
void script(FakeRunner& fake, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto& e = fake.expect(s.program, s.args);
    if (s.fails)
      e.fails(s.output);
    else
      e.returns(s.output);
  }
}

TEST_F(InterfaceChange, PrepareJournalsThePreviousProfileAndTheCheckpoint) {
  script(fake, preparation());
  Request request = pendingRecord().request;
  auto tx = server.prepare(Context::background(), kOwner, request);
  ASSERT_TRUE(tx) << tx.error().message();

  Transaction want = pendingRecord();
  // The id is generated anew in each preparation, so it is copied into the expected record and
  // checked separately: decoding it must give 32 bytes.
  want.id = tx->id;
  EXPECT_EQ(*tx, want);
  auto id = platform::base64URLDecode(tx->id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  // What the caller receives and what is on disk must be the same record, since activation later
  // works from the journal.
  EXPECT_EQ(stored(), want);
}

TEST_F(InterfaceChange, PrepareVariants) {
  struct Case {
    std::string what;
    // `edit` may change the answers and the request together, because a request that commits at
    // once also needs a different checkpoint timeout in the script.
    std::function<void(std::vector<Step>&, Request&)> edit;
    std::function<void(const Transaction&)> check;
  };
  const std::vector<Case> cases = {
      {"commit at once: a checkpoint that never rolls back",
       [](auto& steps, Request& r) {
         r.commitImmediately = true;
         steps = preparation("0");
       },
       [](const Transaction& tx) { EXPECT_TRUE(tx.request.commitImmediately); }},
      {"a profile bound to no interface name is accepted",
       [](auto& steps, Request&) { steps[kShape].output = "802-3-ethernet\n\n\n\n"; },
       {}},
      {"a VRF member with a CRLF answer",
       [](auto& steps, Request&) {
         steps[kShape].output = "802-3-ethernet\nvrf-blue\nvrf\neth0\r\n";
       },
       {}},
      {"an inactive profile, saved DNS ignoring automatic servers",
       [](auto& steps, Request&) {
         // Blanking the read at index 6 alone makes wasActive false, although the earlier UUID
         // reads still found the profile. That flag later decides whether a restore brings the
         // profile up.
         steps[kActive].output = "\n";
         steps[kIgnoreAuto].output = "yes\n";
       },
       [](const Transaction& tx) {
         EXPECT_FALSE(tx.wasActive);
         EXPECT_TRUE(tx.originalIgnoreAutoDNS);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runner and server per case keep the scripts apart. The runner is declared first so
    // that it is destroyed after the server that uses it.
    FakeRunner local;
    Server s;
    configure(s, local);
    auto steps = preparation();
    Request request = pendingRecord().request;
    c.edit(steps, request);
    script(local, steps);
    auto tx = s.prepare(Context::background(), kOwner, request);
    ASSERT_TRUE(tx) << tx.error().message();
    // Cases without a check pass an empty std::function, and calling one would throw.
    if (c.check) c.check(*tx);
  }
}

TEST_F(InterfaceChange, PrepareRefusalsLeaveNoJournalAndNoCheckpoint) {
  struct Case {
    std::string what;
    PrepareStep at;  // the last call made
    std::string output;
    bool fails;
    std::string error;
  };
  // Each row replaces the answer of one step and expects the preparation to stop there. The flags
  // rows show that any answer other than a readable "u 0" tried here is refused: "u 1", "u 6" and
  // a failed read give the same message.
  const std::vector<Case> cases = {
      {"device listing fails", kDevices, "", true, "select a managed Ethernet interface"},
      {"unmanaged device", kDevices, "eth0:ethernet:unmanaged\n", false,
       "select a managed Ethernet interface"},
      {"not Ethernet", kDevices, "eth0:wifi:connected\n", false,
       "select a managed Ethernet interface"},
      {"DNS policy unreadable", kIgnoreAuto, "maybe\n", false, "saved DNS policy unavailable"},
      {"bound to another device", kShape, "802-3-ethernet\n\n\neth1\n", false,
       "unsupported Ethernet profile; only plain Ethernet or VRF members can be edited"},
      {"a bond port", kShape, "802-3-ethernet\nbond0\nbond\neth0\n", false,
       "unsupported Ethernet profile; only plain Ethernet or VRF members can be edited"},
      {"three lines only", kShape, "802-3-ethernet\n\n\n", false,
       "unsupported Ethernet profile; only plain Ethernet or VRF members can be edited"},
      {"settings object unknown", kSettingsPath, "", true, "exit status 1"},
      {"settings answer malformed", kSettingsPath, "s \"x\"\n", false,
       "invalid NetworkManager object"},
      {"unsaved edits", kFlags, "u 1\n", false, "a saved unmodified profile is required"},
      {"in-memory profile", kFlags, "u 6\n", false, "a saved unmodified profile is required"},
      {"flags unreadable", kFlags, "", true, "a saved unmodified profile is required"},
      {"checkpoint refused", kCreate, "", true, "NetworkManager cannot create rollback checkpoint"},
      {"checkpoint answer of another kind", kCreate, "o \"" + kDevice + "\"\n", false,
       "invalid NetworkManager path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner local;
    Server s;
    configure(s, local);
    auto steps = preparation();
    // Cuts the script right after the altered step, so any further command would be unexpected.
    // For kFlags = 11 twelve steps remain and CheckpointCreate is not among them; for kCreate all
    // fourteen remain and no rollback may follow.
    steps.resize(c.at + 1);
    steps[c.at].output = c.output;
    steps[c.at].fails = c.fails;
    script(local, steps);
    auto tx = s.prepare(Context::background(), kOwner, pendingRecord().request);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), c.error);
    // A missing journal is a successful load with an empty optional, not an error, so the two are
    // checked one after the other.
    auto none = s.load();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST_F(InterfaceChange, PrepareUndoesTheCheckpointWhenTheJournalCannotBeWritten) {
  // The routing journal reads as absent; the interface journal's place is taken.
  ASSERT_EQ(::mkdir(kStateDir.c_str(), 0700), 0) << std::strerror(errno);
  // A directory in the journal file's place makes the save fail at the very end, after the
  // checkpoint exists. It also works when the tests run as root, which permission bits would not
  // stop.
  ASSERT_EQ(::mkdir((kStateDir + "/transaction.json").c_str(), 0700), 0) << std::strerror(errno);
  script(fake, preparation());
  // The checkpoint is rolled back, but no restore calls are queued: preparation has only read the
  // profile, so there is nothing to rewrite.
  bus("CheckpointRollback", "o", {kCheckpoint}).returns(kRestored);
  auto tx = server.prepare(Context::background(), kOwner, pendingRecord().request);
  ASSERT_FALSE(tx);
  EXPECT_THAT(tx.error().message(), ::testing::HasSubstr("directory"));
}

// ---- activate ----

TEST_F(InterfaceChange, ActivateMakesTheChangeLiveAndWaitsForConfirmation) {
  store(pendingRecord());
  checkpoints(kAlive);
  // With --temporary the change stays in memory and the saved profile on disk keeps the old
  // address. That is what lets an unconfirmed change be dropped; the same arguments without the
  // flag are used at confirmation.
  nm(plus({"connection", "modify", "--temporary", "uuid", kUUID}, kRequested));
  nm({"--wait", "25", "connection", "up", "uuid", kUUID, "ifname", "eth0"});
  server.activate(pendingRecord().id);
  Transaction want = pendingRecord();
  // Activation changes this one field. The status stays pending and the deadline stays where it
  // was, so the rollback timer keeps running until someone confirms.
  want.applied = true;
  EXPECT_EQ(stored(), want);
}

TEST_F(InterfaceChange, ActivateOfAnotherOrSettledRecordDoesNothing) {
  store(pendingRecord());
  // An id that does not match the journal is ignored before any command runs, which matters
  // because activation starts from a delayed task and the record may have changed meanwhile.
  server.activate(platform::base64URLEncode(std::string(32, 'z')));
  Transaction done = pendingRecord();
  done.status = "rolled_back";
  store(done);
  server.activate(done.id);
  EXPECT_EQ(stored(), done);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(InterfaceChange, ActivateThatCommitsAtOnceConfirmsWithoutTheDeadlineRule) {
  Transaction tx = pendingRecord();
  tx.request.commitImmediately = true;
  tx.expiresAt = kT0;  // no time left would refuse any other confirmation
  store(tx);
  // The script holds a single checkpoint read although activation goes on into confirmation: both
  // run in one pass over the same loaded record.
  checkpoints(kAlive);
  nm(plus({"connection", "modify", "--temporary", "uuid", kUUID}, kRequested));
  nm({"--wait", "25", "connection", "up", "uuid", kUUID, "ifname", "eth0"});
  expectConfirm("0");
  server.activate(tx.id);
  const Transaction got = stored();
  EXPECT_EQ(got.status, "confirmed");
  EXPECT_TRUE(got.applied);
  EXPECT_TRUE(got.commitReady);
  // The flag is cleared on success and the deadline is counted from the confirmation: the clock is
  // still kT0, so expiresAt moves from kT0 to kT0 + 120 s.
  EXPECT_FALSE(got.request.commitImmediately);
  EXPECT_EQ(got.expiresAt, kT0 + 120s);
}

TEST_F(InterfaceChange, FailedActivationRollsBackAndSaysWhy) {
  struct Case {
    std::string what;
    std::string rollbackAnswer;  // empty: the rollback succeeds
    std::string status, error;
  };
  // Empty rollbackAnswer selects the full rollback with the profile restore; the other rows queue
  // the busctl call alone. In the last row the count says 2 but one device follows, so the answer
  // is rejected as unreadable even though its code is 0. A failed rollback keeps the record
  // pending with both errors joined.
  const std::vector<Case> cases = {
      {"rolled back", "", "rolled_back", "network activation failed"},
      {"device not restored", "a{su} 1 \"" + kDevice + "\" 1\n", "pending",
       "network activation failed; rollback failed: NetworkManager restore failed; use console "
       "recovery"},
      {"rollback answer unreadable", "a{su} 2 \"" + kDevice + "\" 0\n", "pending",
       "network activation failed; rollback failed: invalid rollback result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(pendingRecord());
    checkpoints(kAlive);
    nm(plus({"connection", "modify", "--temporary", "uuid", kUUID}, kRequested));
    // The fake gives both the tool's output and an exit error, while the journal must end up with
    // the fixed text "network activation failed" and none of the tool's words.
    nm({"--wait", "25", "connection", "up", "uuid", kUUID, "ifname", "eth0"})
        .fails("Error: Connection activation failed\n", "exit status 4");
    if (c.rollbackAnswer.empty())
      expectRollback();
    else
      bus("CheckpointRollback", "o", {kCheckpoint}).returns(c.rollbackAnswer);
    server.activate(pendingRecord().id);
    const Transaction got = stored();
    EXPECT_EQ(got.status, c.status);
    EXPECT_FALSE(got.applied);
    EXPECT_EQ(got.error, c.error);
    // Verified inside the loop, since the cases share the fixture's runner and a step left over
    // from one case would otherwise be blamed on the next.
    EXPECT_TRUE(fake.verify());
  }
}

// ---- confirm ----

TEST_F(InterfaceChange, ConfirmKeepsTheChangeAndMovesTheDeadline) {
  Transaction tx = pendingRecord();
  tx.applied = true;
  store(tx);
  clock = kT0 + 100s;  // 20 s left
  expectConfirm();
  // confirm works on the record passed in and updates it along with the journal, which is why `tx`
  // itself is checked and then compared with the stored copy. The new deadline is now + 120 s: kT0
  // + 100 s + 120 s = kT0 + 220 s.
  ASSERT_TRUE(server.confirm(Context::background(), tx));
  EXPECT_EQ(tx.status, "confirmed");
  EXPECT_TRUE(tx.commitReady);
  EXPECT_EQ(tx.expiresAt, kT0 + 220s);
  EXPECT_EQ(stored(), tx);
}

TEST_F(InterfaceChange, ConfirmNeedsAnAppliedChangeAndFifteenSeconds) {
  struct Case {
    bool applied;
    std::chrono::seconds left;
    bool ok;
  };
  for (const auto& c :
       std::vector<Case>{{true, 14s, false}, {false, 60s, false}, {true, 15s, true}}) {
    SCOPED_TRACE(c.left.count());
    Transaction tx = pendingRecord();
    tx.applied = c.applied;
    clock = *tx.expiresAt - c.left;
    store(tx);
    // Nothing is queued for a refusal, so both conditions must be tested before the first busctl
    // call.
    if (c.ok) expectConfirm();
    auto r = server.confirm(Context::background(), tx);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "change not ready or confirmation deadline too close");
      EXPECT_EQ(stored(), tx) << "a refusal changes nothing";
    }
  }
}

TEST_F(InterfaceChange, ConfirmThatCannotPushTheCheckpointAwayChangesNothing) {
  // A busctl that ran into its deadline, as commandProcess reports it.
  Transaction tx = pendingRecord();
  tx.applied = true;
  store(tx);
  // This is the first command of a confirmation, and at this point neither the profile nor the
  // journal has been touched. The error is therefore passed on as it is, with no rollback queued,
  // and the change stays confirmable.
  bus("CheckpointAdjustRollbackTimeout", "ou", {kCheckpoint, "120"})
      .fails("", "context deadline exceeded");
  auto r = server.confirm(Context::background(), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_EQ(stored(), tx);
}

TEST_F(InterfaceChange, ConfirmThatFailsLateRollsBackAndReportsBoth) {
  Transaction tx = pendingRecord();
  tx.applied = true;
  store(tx);
  bus("CheckpointAdjustRollbackTimeout", "ou", {kCheckpoint, "120"});
  nm(plus({"connection", "modify", "uuid", kUUID}, kRequested));
  bus("CheckpointDestroy", "o", {kCheckpoint}).fails("", "exit status 1");
  // Failing at CheckpointDestroy comes after the profile was saved, so confirmation must undo its
  // work. Here the rollback fails too (device code 3), so no restore follows and the caller gets
  // both messages separated by a newline.
  bus("CheckpointRollback", "o", {kCheckpoint}).returns("a{su} 1 \"" + kDevice + "\" 3\n");
  auto r = server.confirm(Context::background(), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exit status 1\nNetworkManager restore failed; use console recovery");
  const Transaction got = stored();
  EXPECT_EQ(got.status, "pending");
  // commitReady is journaled before the checkpoint is destroyed. If the checkpoint is later found
  // missing, refresh uses the flag to tell a confirmation cut short from an expired change, and
  // then compares the saved profile.
  EXPECT_TRUE(got.commitReady) << "the journal says the profile was already saved";
}

// ---- rollback and restoreProfile ----

TEST_F(InterfaceChange, RollbackFailuresLeaveTheRecordPendingAndTheProfileAlone) {
  struct Case {
    std::string what, answer;
    bool fails;
    std::string error;
  };
  // The answer must have the signature a{su}, a count of at least one that agrees with the
  // entries, and code 0 for every device. In the two-device row the first is fine and the second
  // has code 2, and the whole rollback counts as failed.
  const std::vector<Case> cases = {
      {"busctl error", "", true, "exit status 1"},
      {"time-out", "", true, "context deadline exceeded"},
      {"device result 1", "a{su} 1 \"" + kDevice + "\" 1\n", false,
       "NetworkManager restore failed; use console recovery"},
      {"one of two devices", "a{su} 2 \"/d/1\" 0 \"/d/2\" 2\n", false,
       "NetworkManager restore failed; use console recovery"},
      {"result not a number", "a{su} 1 \"" + kDevice + "\" x\n", false,
       "NetworkManager restore failed; use console recovery"},
      {"no device", "a{su} 0\n", false, "invalid rollback result"},
      {"count too large", "a{su} 2 \"" + kDevice + "\" 0\n", false, "invalid rollback result"},
      {"count not a number", "a{su} one \"" + kDevice + "\" 0\n", false, "invalid rollback result"},
      {"another signature", "a{ss} 1 \"" + kDevice + "\" 0\n", false, "invalid rollback result"},
      {"empty", "", false, "invalid rollback result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Transaction tx = pendingRecord();
    tx.applied = true;
    store(tx);
    auto& e = bus("CheckpointRollback", "o", {kCheckpoint});
    if (c.fails)
      e.fails("", c.error);
    else
      e.returns(c.answer);
    auto r = server.rollback(Context::background(), tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The record is unchanged, `applied` included, so a later rollback or recovery can start again
    // from the same state.
    EXPECT_EQ(stored(), tx);
    EXPECT_TRUE(fake.verify());
  }
}

TEST_F(InterfaceChange, RollbackRestoresTheProfileAsTheDeviceLeftIt) {
  struct Case {
    std::string what;
    bool wasActive;
    std::string running;            // what the device runs after the checkpoint rollback
    std::vector<std::string> last;  // the final nmcli call, none when empty
    std::string error;
    bool gone = false;  // the device read fails
  };
  // The device's current profile decides the ending. The same UUID or an idle device allows the
  // rewrite; a different one stops the restore before any modify, so a profile someone else
  // activated is left alone. An unreadable device skips this check and the saved profile is still
  // rewritten.
  const std::vector<Case> cases = {
      {"was active: brought up again",
       true,
       kUUID,
       {"--wait", "25", "connection", "up", "uuid", kUUID, "ifname", "eth0"},
       ""},
      {"was inactive, now runs it: taken down",
       false,
       kUUID,
       {"--wait", "25", "connection", "down", "uuid", kUUID},
       ""},
      {"was inactive, device idle: nothing up or down", false, "", {}, ""},
      {"device gone: the profile is still rewritten",
       false,
       "Error: Device 'eth0' not found.",
       {},
       "",
       true},
      {"another profile on the device",
       true,
       kOtherUUID,
       {},
       "interface now uses another profile; console recovery required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Transaction tx = pendingRecord();
    tx.applied = true;
    tx.wasActive = c.wasActive;
    store(tx);
    bus("CheckpointRollback", "o", {kCheckpoint}).returns(kRestored);
    auto& device = nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth0"});
    // In this case `running` holds an error text, not a UUID. The restore must go by the failed
    // exit status; taking the text for a foreign profile would block the rewrite.
    if (c.gone)
      device.fails(c.running + "\n", "exit status 10");
    else
      device.returns(c.running + "\n");
    if (c.error.empty()) nm(plus({"connection", "modify", "uuid", kUUID}, kOriginal));
    if (!c.last.empty()) nm(c.last);
    auto r = server.rollback(Context::background(), tx);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(stored().status, "rolled_back");
      EXPECT_FALSE(stored().applied);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(stored().status, "pending");
    }
    EXPECT_TRUE(fake.verify());
  }
}

TEST_F(InterfaceChange, RestorePutsBackTheSavedPolicies) {
  Transaction tx = pendingRecord();
  tx.originalIgnoreAutoDNS = true;
  tx.originalAutoconnect = false;
  // Three states are kept for never-default: true, false and not recorded. Without a recorded
  // value the restore leaves the option out of the command, as the expected list shows, rather
  // than writing a guess.
  tx.originalNeverDefault.reset();
  tx.wasActive = false;
  // A blank answer means that the device runs nothing, and the record was inactive, so neither
  // "up" nor "down" follows the modify.
  nm({"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}).returns("\n");
  nm({"connection", "modify", "uuid", kUUID, "ipv4.method", "manual", "ipv4.addresses",
      "10.0.0.10/24", "ipv4.gateway", "10.0.0.1", "ipv4.dns", "", "ipv4.ignore-auto-dns", "yes",
      "connection.autoconnect", "no"});
  EXPECT_TRUE(server.restoreProfile(Context::background(), tx));

  // Without a saved original there is nothing to write back. No command is queued here, so the
  // refusal must come before even the device is read.
  tx.original.reset();
  auto r = server.restoreProfile(Context::background(), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "original network configuration unavailable");
}

// ---- refresh ----

const std::string kSavedAsRequested =
    "ipv4.method:manual\nipv4.addresses:10.0.0.20/24\nipv4.gateway:10.0.0.1\nipv4.dns:\n"
    "ipv4.ignore-auto-dns:no\nipv4.routes:\n";

TEST_F(InterfaceChange, RefreshLeavesALiveCheckpointAlone) {
  Transaction tx = pendingRecord();
  store(tx);
  checkpoints(kAlive);
  // refresh takes an optional by reference, so it can accept the result of a load directly and
  // update the record in place.
  std::optional<Transaction> loaded = tx;
  ASSERT_TRUE(server.refresh(Context::background(), loaded));
  EXPECT_EQ(*loaded, tx);
  EXPECT_EQ(stored(), tx);

  // Nothing to look at without a pending record.
  std::optional<Transaction> none;
  EXPECT_TRUE(server.refresh(Context::background(), none));
  // An absent record and a settled one return before the checkpoint list is read; the script has
  // just the one read, used up above.
  loaded->status = "confirmed";
  EXPECT_TRUE(server.refresh(Context::background(), loaded));
}

TEST_F(InterfaceChange, RefreshCannotReadTheCheckpoints) {
  Transaction tx = pendingRecord();
  std::optional<Transaction> loaded = tx;
  // A list that cannot be read is not the same as a checkpoint that is gone. Treating the two
  // alike would restore the old profile while the change is still live, so the error is returned
  // and the record stays pending.
  fake.expect("/usr/bin/busctl", kCheckpointsRead).fails("", "exit status 1");
  auto r = server.refresh(Context::background(), loaded);
  ASSERT_FALSE(r);
  EXPECT_EQ(loaded->status, "pending");
}

TEST_F(InterfaceChange, AVanishedCheckpointWithoutCommitReadyRestoresTheProfile) {
  Transaction tx = pendingRecord();
  tx.applied = true;
  store(tx);
  // Another checkpoint exists but not the record's own, so the test covers matching by path rather
  // than a plain empty list.
  checkpoints("ao 1 \"/org/freedesktop/NetworkManager/Checkpoint/3\"\n");
  // No CheckpointRollback is queued, because there is no checkpoint left to roll back. The saved
  // original from the journal is written instead.
  expectRestore();
  std::optional<Transaction> loaded = tx;
  ASSERT_TRUE(server.refresh(Context::background(), loaded));
  EXPECT_EQ(loaded->status, "rolled_back");
  EXPECT_FALSE(loaded->applied);
  EXPECT_EQ(loaded->error, "checkpoint expired or removed; previous saved configuration retained");
  EXPECT_EQ(stored(), *loaded);
}

TEST_F(InterfaceChange, AVanishedCheckpointAfterCommitReadyConfirmsOnlyWhatWasSaved) {
  // The lambda is called on the spot and yields a request with one DNS server. Its read-back has
  // ignore-auto-dns set to "yes", where the request without servers expects "no".
  auto withDNS = [] {
    Request r = pendingRecord().request;
    r.dns = PlanList<std::string>(std::vector<std::string>{"10.0.0.53"});
    return r;
  }();
  struct Case {
    std::string what;
    Request request;
    std::string saved;
    // Autoconnect is read only after the IPv4 settings match. The rows with another gateway or the
    // old address therefore leave this empty, and a read there would be an unexpected call.
    std::string autoconnect;  // empty: not read
    std::string status;
  };
  const std::vector<Case> cases = {
      // The request leaves the DNS mode empty and names no server, the read-back
      // calls a static profile's DNS "manual": still the same change.
      {"static without DNS servers", pendingRecord().request, kSavedAsRequested, "yes",
       "confirmed"},
      {"static with a DNS server", withDNS,
       "ipv4.method:manual\nipv4.addresses:10.0.0.20/"
       "24\nipv4.gateway:10.0.0.1\nipv4.dns:10.0.0.53\n"
       "ipv4.ignore-auto-dns:yes\nipv4.routes:\n",
       "yes", "confirmed"},
      {"another gateway saved", pendingRecord().request,
       "ipv4.method:manual\nipv4.addresses:10.0.0.20/24\nipv4.gateway:10.0.0.2\nipv4.dns:\n"
       "ipv4.ignore-auto-dns:no\nipv4.routes:\n",
       "", "rolled_back"},
      {"the previous address saved", pendingRecord().request,
       "ipv4.method:manual\nipv4.addresses:10.0.0.10/24\nipv4.gateway:10.0.0.1\nipv4.dns:\n"
       "ipv4.ignore-auto-dns:no\nipv4.routes:\n",
       "", "rolled_back"},
      {"autoconnect off", pendingRecord().request, kSavedAsRequested, "no", "rolled_back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Transaction tx = pendingRecord();
    tx.request = c.request;
    tx.applied = true;
    // commitReady alone proves nothing about the disk, so the profile is read back and compared. A
    // match with autoconnect on completes the confirmation; any difference tried here leads to the
    // restore of the original.
    tx.commitReady = true;
    store(tx);
    checkpoints("ao 0\n");
    expectReadBack(c.saved);
    if (!c.autoconnect.empty())
      nm({"-g", "connection.autoconnect", "connection", "show", "uuid", kUUID})
          .returns(c.autoconnect + "\n");
    if (c.status == "rolled_back") expectRestore();
    std::optional<Transaction> loaded = tx;
    ASSERT_TRUE(server.refresh(Context::background(), loaded));
    EXPECT_EQ(loaded->status, c.status);
    EXPECT_EQ(stored(), *loaded);
    if (c.status == "confirmed") {
      EXPECT_TRUE(loaded->error.empty());
      EXPECT_EQ(loaded->request.dnsMode, c.request.dnsMode) << "the journal keeps the request";
    }
    EXPECT_TRUE(fake.verify());
  }
}

// ---- finish ----

TEST_F(InterfaceChange, FinishConfirmsOrRollsBackAndClearsTheQueue) {
  for (bool confirmIt : {true, false}) {
    SCOPED_TRACE(confirmIt);
    Transaction tx = pendingRecord();
    tx.applied = true;
    store(tx);
    // `finishing` holds the id of the queued completion. The route sets it and finish must clear
    // it on every path tested, since a leftover id would make further confirm and rollback
    // requests answer "already queued".
    server.finishing = tx.id;
    checkpoints(kAlive);
    if (confirmIt)
      expectConfirm();
    else
      expectRollback();
    server.finish(tx.id, confirmIt);
    EXPECT_EQ(stored().status, confirmIt ? "confirmed" : "rolled_back");
    EXPECT_TRUE(server.finishing.empty());
    EXPECT_TRUE(fake.verify());
  }
}

TEST_F(InterfaceChange, FinishThatFailsLeavesTheChangeToRecovery) {
  Transaction tx = pendingRecord();
  tx.applied = true;
  store(tx);
  server.finishing = tx.id;
  checkpoints(kAlive);
  bus("CheckpointRollback", "o", {kCheckpoint}).fails("", "exit status 1");
  server.finish(tx.id, false);
  const Transaction got = stored();
  EXPECT_EQ(got.status, "pending");
  // finish has no caller to return an error to, so the outcome is written into the journal with a
  // general text and the status stays pending, which is what recovery looks for.
  EXPECT_EQ(got.error, "network completion failed; recovery will retry");
  EXPECT_TRUE(server.finishing.empty());

  // A settled record is left as it is, and the queue is still cleared.
  server.finishing = tx.id;
  Transaction done = got;
  done.status = "rolled_back";
  store(done);
  // Confirmation is asked for here, yet the record is already rolled back: it must not be revived,
  // and no command is scripted for the attempt.
  server.finish(tx.id, true);
  EXPECT_EQ(stored(), done);
  EXPECT_TRUE(server.finishing.empty());
}

// ---- The control routes ----

class Routes : public InterfaceChange {
 protected:
  testhttp::FakeResponse post(Server& s, const std::string& path, const std::string& body,
                              const std::string& owner = kOwner) {
    return testhttp::serve(s, testhttp::FakeRequest("POST", path, owner, body));
  }
  static std::string completion(const std::string& id) { return R"({"id":")" + id + R"("})"; }
  static std::string error(const std::string& message) {
    // The newline belongs to the expected body, since the responses are compared as exact strings.
    return R"({"error":")" + message + "\"}\n";
  }
};

// The members a client may see, and never the owner, the checkpoint or copies.
void expectPublic(const std::string& body) {
  auto v = json::parse(body);
  ASSERT_TRUE(v) << body;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("applied", "expiresAt", "id", "managementUrls",
                                           "request", "status"));
  for (const char* secret : {"owner", "checkpoint", "Checkpoint", "connectionUUID", kUUID.c_str(),
                             "backups", "secret copy", "original", "10.0.0.10/24"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
}

TEST_F(Routes, ConfigureAnswersFirstAndActivatesTwoSecondsLater) {
  script(fake, preparation());
  // activate: checkpoint read, temporary profile change, connection up.
  checkpoints(kAlive);
  nm(plus({"connection", "modify", "--temporary", "uuid", kUUID}, kRequested));
  nm({"--wait", "25", "connection", "up", "uuid", kUUID, "ifname", "eth0"});
  // 14 preparation calls and 3 for activation make 17. The count right after the response must be
  // 14, which shows that the client gets its answer while the old address still works.
  const std::size_t all = preparation().size() + 3;

  const auto before = std::chrono::steady_clock::now();
  auto res = post(
      server, "/network/configure",
      R"({"interface":"eth0","method":"static","addresses":["10.0.0.20/24"],"gateway":"10.0.0.1"})");
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_GE(res.sends, 1) << "the answer is flushed";
  expectPublic(res.body);
  EXPECT_EQ(fake.calls().size(), preparation().size()) << "nothing changed before the answer";
  EXPECT_EQ(stored().status, "pending");
  EXPECT_FALSE(stored().applied);

  // Polls for up to 5 s (100 times 50 ms), enough for the 2 s delay with room to spare, and ends
  // as soon as the last command has been seen.
  for (int i = 0; i < 100 && fake.calls().size() < all; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(fake.calls().size(), all);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
  // The last command is recorded before the task writes the journal. Taking the server's mutex
  // waits for the task to let go of it, so stored() cannot read the record too early.
  std::lock_guard settled(server.mu);  // the task has saved and let go
  EXPECT_TRUE(stored().applied);
}

TEST_F(Routes, ConfigureRefusesWhileAChangeIsPending) {
  store(pendingRecord());
  // The pending record is refreshed before the request is refused: had its checkpoint vanished,
  // the old change would be settled first. No preparation call may follow.
  checkpoints(kAlive);
  auto res = post(server, "/network/configure",
                  R"({"interface":"eth0","method":"static","addresses":["10.0.0.30/24"]})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, error("confirm or roll back the pending change"));
}

TEST_F(Routes, ConfigureGivesBackTheLocksItTookWhenPreparationFails) {
  ASSERT_EQ(::mkdir("/run/kiv-maintenance", 0700), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(kStateDir.c_str(), 0700), 0) << std::strerror(errno);
  // With management enabled the server takes the maintenance locks before it prepares, which is
  // why the lock directory is created above. The unmanaged device makes the very first preparation
  // step fail.
  server.EnableManagement = true;
  nm({"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).returns("eth0:ethernet:unmanaged\n");
  auto res = post(server, "/network/configure",
                  R"({"interface":"eth0","method":"static","addresses":["10.0.0.20/24"]})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, error("select a managed Ethernet interface"));
  // Both the list of holders and the lock itself are checked. A lock kept after a refused request
  // would block other maintenance work although no change is pending.
  EXPECT_TRUE(server.maintenanceHolders.empty());
  EXPECT_FALSE(server.lock.valid());
}

TEST_F(Routes, CompletionRefusals) {
  Transaction applied = pendingRecord();
  applied.applied = true;
  struct Case {
    std::string what, path;
    std::optional<Transaction> record;
    std::string id, owner;
    std::chrono::seconds left;
    std::string finishing;
    std::string error;
  };
  Transaction settled = applied;
  settled.status = "confirmed";
  Transaction notApplied = pendingRecord();
  const std::string id = applied.id, other = platform::base64URLEncode(std::string(32, 'z'));
  const std::string stranger(64, 'b');
  // The first four kinds of mismatch share one message, so a stranger cannot tell a wrong owner
  // from a wrong id or a settled change. The 14 s limit is tested with confirm; the next test
  // shows that rollback is still accepted at 14 s.
  const std::vector<Case> cases = {
      {"no record", "/network/confirm", std::nullopt, id, kOwner, 60s, "",
       "network change is no longer pending"},
      {"another id", "/network/rollback", applied, other, kOwner, 60s, "",
       "network change is no longer pending"},
      {"another owner", "/network/confirm", applied, id, stranger, 60s, "",
       "network change is no longer pending"},
      {"settled", "/network/rollback", settled, id, kOwner, 60s, "",
       "network change is no longer pending"},
      {"already queued", "/network/rollback", applied, id, kOwner, 60s, id,
       "network completion already queued"},
      {"before activation", "/network/confirm", notApplied, id, kOwner, 60s, "",
       "change not ready or confirmation deadline too close"},
      {"14 s left", "/network/confirm", applied, id, kOwner, 14s, "",
       "change not ready or confirmation deadline too close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((kStateDir + "/transaction.json").c_str());
    if (c.record) {
      store(*c.record);
      // Even a request that will be refused reads the checkpoints when the record is pending,
      // because the record is refreshed first. A settled or missing record needs no read.
      if (c.record->status == "pending") checkpoints(kAlive);
      clock = *c.record->expiresAt - c.left;
    }
    server.finishing = c.finishing;
    auto res = post(server, c.path, completion(c.id), c.owner);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, error(c.error));
    // A refusal must leave the queue as it found it: empty stays empty, and the id of a completion
    // already queued is not dropped.
    EXPECT_EQ(server.finishing, c.finishing);
    EXPECT_TRUE(fake.verify());
  }
}

TEST_F(Routes, CompletionIsQueuedOnceWithFifteenSecondsLeft) {
  struct Case {
    std::string path;
    std::chrono::seconds left;
  };
  // Confirm is accepted with exactly 15 s left. Rollback is accepted with 14 s, as the minimum
  // time applies to confirmation alone.
  for (const auto& c : std::vector<Case>{{"/network/confirm", 15s}, {"/network/rollback", 14s}}) {
    SCOPED_TRACE(c.path);
    FakeRunner local;
    Server s;
    configure(s, local);
    Transaction tx = pendingRecord();
    tx.applied = true;
    // The record carries copied files here so that expectPublic has something real to find if the
    // response leaked the transition.
    tx.transition = copiedFiles();
    ASSERT_TRUE(save(s, tx));
    clock = *tx.expiresAt - c.left;
    local.expect("/usr/bin/busctl", kCheckpointsRead).returns(kAlive);
    auto res = post(s, c.path, completion(tx.id));
    ASSERT_EQ(res.status, 202) << res.body;
    EXPECT_GE(res.sends, 1);
    expectPublic(res.body);
    EXPECT_EQ(s.finishing, tx.id);

    local.expect("/usr/bin/busctl", kCheckpointsRead).returns(kAlive);
    // The opposite action is sent second, so the test shows that one queue entry blocks both
    // routes and that a queued confirm cannot be overtaken by a rollback, or the other way round.
    auto again = post(s, c.path == "/network/confirm" ? "/network/rollback" : "/network/confirm",
                      completion(tx.id));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, error("network completion already queued"));
    // Destroying the server abandons the task still waiting out its 2 s.
  }
}

// ---- Start-up recovery and reconciliation ----

constexpr char kMaintenanceDir[] = "/run/kiv-maintenance";
// The lock file sits in a directory that the Recovery fixture creates; the tests share the path
// with the server, so an outside process really contends for the same lock.
constexpr char kMaintenanceLock[] = "/run/kiv-maintenance/lock";

// `flock <file> sleep 30` in a process of its own, as an outside maintenance service.
class OutsideHolder {
 public:
  explicit OutsideHolder(const char* path) {
    // The child makes itself leader of a new process group before the exec, because flock starts
    // sleep as a child of its own. A failed exec ends with _exit so that the copy of the test
    // process does not run on.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/usr/bin/flock", "flock", path, "/bin/sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 5 s (200 times 25 ms) for the lock to be taken. By then the exec has happened,
    // so the process group that end() signals exists as well.
    for (int i = 0; i < 200 && lockFree(path); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(lockFree(path)) << "the outside holder never took " << path;
  }
  ~OutsideHolder() { end(); }
  void end() {
    // Covers a failed fork (-1) and a second call from the destructor (0). With 0, kill(-pid_)
    // would signal the test's own process group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  // Probes by taking the lock for a moment; it is given up when the descriptor closes on return.
  // flock runs without its non-blocking option, so if the probe gets in first the outside process
  // waits its turn instead of giving up.
  static bool lockFree(const char* path) {
    auto fd = platform::openNoFollow(path, O_WRONLY | O_CREAT, 0600);
    if (!fd) return false;
    auto got = platform::tryLock(fd->get());
    return got && *got;
  }
  pid_t pid_;
};

class Recovery : public InterfaceChange {
 protected:
  void SetUp() override {
    InterfaceChange::SetUp();
    // The directory must not exist yet, which keeps a power-scheduled file from an earlier test
    // from affecting this one.
    ASSERT_EQ(::mkdir(kMaintenanceDir, 0700), 0) << std::strerror(errno);
    server.EnableManagement = true;
  }
};

TEST_F(Recovery, AnAppliedChangeThatCommitsAtOnceIsConfirmed) {
  Transaction tx = pendingRecord();
  tx.applied = true;
  tx.request.commitImmediately = true;
  store(tx);
  checkpoints(kAlive);
  // A change applied before the restart was meant to be kept without a question, so recovery
  // finishes the confirmation. The timeout is "0", as in the activation that would have done it.
  expectConfirm("0");
  ASSERT_TRUE(server.Recover(Context::background().withTimeout(30s)));
  EXPECT_EQ(stored().status, "confirmed");
  EXPECT_TRUE(server.maintenanceHolders.empty()) << "the confirmation gave the locks back";
  EXPECT_FALSE(server.lock.valid());
}

TEST_F(Recovery, AnythingElseStillPendingIsRolledBack) {
  struct Case {
    std::string what;
    bool applied, commitImmediately;
  };
  // Both conditions must hold for recovery to confirm. An unapplied change was not shown to come
  // up, and an applied one that waits for an answer has none yet, so each goes back to the old
  // profile.
  for (const auto& c : std::vector<Case>{{"not applied, commits at once", false, true},
                                         {"applied, waits for confirmation", true, false}}) {
    SCOPED_TRACE(c.what);
    Transaction tx = pendingRecord();
    tx.applied = c.applied;
    tx.request.commitImmediately = c.commitImmediately;
    store(tx);
    checkpoints(kAlive);
    expectRollback();
    ASSERT_TRUE(server.Recover(Context::background().withTimeout(30s)));
    EXPECT_EQ(stored().status, "rolled_back");
    EXPECT_TRUE(server.maintenanceHolders.empty());
    EXPECT_TRUE(fake.verify());
  }
}

TEST_F(Recovery, AFailedRollbackEndsTheStart) {
  store(pendingRecord());
  checkpoints(kAlive);
  bus("CheckpointRollback", "o", {kCheckpoint}).returns("a{su} 1 \"" + kDevice + "\" 1\n");
  // The error is returned to the caller as it is, and the record stays pending, so the unfinished
  // change is still on disk for another attempt.
  auto r = server.Recover(Context::background().withTimeout(30s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NetworkManager restore failed; use console recovery");
  EXPECT_EQ(stored().status, "pending");
}

TEST_F(Recovery, WaitsForAnOutsideHolderOfTheMaintenanceLockAndSaysSoOnce) {
  store(pendingRecord());
  OutsideHolder holder(kMaintenanceLock);
  checkpoints(kAlive);
  expectRollback();
  ::testing::internal::CaptureStderr();
  auto recovered = std::async(std::launch::async, [this] {
    return server.Recover(Context::background().withTimeout(60s));
  });
  // The 2.5 s leave room for repeated lock attempts while the holder is there. No command may have
  // run by then, and the message must appear once however many attempts were made.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(fake.calls().empty()) << "nothing ran before the locks were taken";
  // Ending the holder kills flock and its sleep child together. The child inherits the locked
  // descriptor, so killing flock alone would leave the lock held.
  holder.end();
  auto r = recovered.get();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored().status, "rolled_back");
  const std::string line =
      "network startup recovery waiting: another maintenance operation is active";
  auto first = log.find(line);
  // The second search starts one character after the first hit, so it finds a repeat of the line
  // and not the same occurrence.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once:\n" << log;
}

TEST_F(Recovery, APowerActionEndsTheStartAtOnce) {
  store(pendingRecord());
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // written and closed before Recover looks for it.
  std::ofstream("/run/kiv-maintenance/power-scheduled") << "reboot";
  auto r = server.Recover(Context::background().withTimeout(30s));
  ASSERT_FALSE(r);
  // The message differs from that of a busy lock: a power action is not waited out. No command is
  // scripted, and the record stays pending on disk.
  EXPECT_EQ(r.error().message(), "power action pending or state unavailable");
  EXPECT_EQ(stored().status, "pending");
}

TEST_F(Recovery, ReconcileRestoresAChangeWhoseCheckpointVanished) {
  Transaction tx = pendingRecord();
  tx.applied = true;
  store(tx);
  // The change holds the locks, as configure left them.
  ASSERT_TRUE(server.acquireMaintenance(MaintenanceHolder::interfaceChange));
  checkpoints("ao 0\n");
  expectRestore();
  ASSERT_TRUE(server.Reconcile(Context::background()));
  const Transaction got = stored();
  EXPECT_EQ(got.status, "rolled_back");
  EXPECT_EQ(got.error, "checkpoint expired or removed; previous saved configuration retained");
  EXPECT_TRUE(server.maintenanceHolders.empty());
  EXPECT_FALSE(server.lock.valid());

  // The next pass finds nothing pending.
  ASSERT_TRUE(server.Reconcile(Context::background()));
}

// ---- Background tasks ----

TEST(BackgroundTasks, EndingThemWakesAWaitingTaskWithoutRunningIt) {
  // Declared outside the inner block, since the task holds a reference to it and the tasks must
  // end before it does.
  std::atomic<bool> acted = false;
  const auto start = std::chrono::steady_clock::now();
  {
    BackgroundTasks tasks;
    tasks.start([&acted](const Context& alive) {
      // sleep tells the task whether the full time passed. It returns false when the owner is
      // destroyed, so the work is skipped; the same pattern lets a server drop its 2 s delay. The
      // 5 s limit below shows the 30 s wait was cut short.
      if (alive.sleep(30s)) acted = true;
    });
  }
  EXPECT_FALSE(acted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kiv::hostnetwork
