// The SSL VPN lifecycle route of the real kiv-network program, driven with curl
// on its control socket: refusals before anything is journaled, the owner and
// 15 s rules of a journaled activation, and a stop whose journal cannot be
// written, which keeps the appliance's maintenance lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "platform/json.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both identities are 64 characters long and differ, so a test switches callers just by passing
// kOther in place of the default kOwner.
const std::string kOwner = std::string(32, '0') + std::string(32, 'e');
const std::string kOther = std::string(64, 'f');
constexpr char kStateDir[] = "/var/lib/kiv-network";
constexpr char kJournal[] = "/var/lib/kiv-network/tls.json";

kivtest::ParsedAnswer<json> call(const std::string& method, const std::string& path, const json& body,
                                 const std::string& owner = kOwner) {
  // A null body goes out as an empty string, since dump() would turn it into the text "null";
  // json::object() still sends "{}".
  return kivtest::networkCallJSON<json>(method, path, body.is_null() ? "" : body.dump(), owner);
}

std::string activationBody() {
  TLSRequest r;
  r.revision = 7;
  r.configDigest = testtls::kDigest;
  r.plan = testtls::specimen();
  return platform::json::encode(toValue(r));
}

// Whether another process holds the maintenance lock.
bool maintenanceHeld() {
  // The open has no O_CREAT, so a lock file that does not exist reads as not held and the probe
  // never creates one.
  const int fd = ::open("/run/kiv-maintenance/lock", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // EWOULDBLOCK alone counts as held; another flock error does not. The result is computed before
  // close, which may overwrite errno. If the probe gets the lock itself, the close gives it up
  // again.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// An open or read error comes back as an empty string, just like an empty file; the read is
// bounded at 1 << 20, or 1,048,576 bytes.
std::string readAll(const std::string& path) {
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return {};
  auto bytes = platform::readBounded(fd->get(), 1 << 20);
  return bytes ? *bytes : std::string();
}

class TLSLifecyclePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(kivtest::prepareNetworkHost());
    // The state directory is a fixed path outside the temporary tree, so one left by an earlier
    // test is accepted through EEXIST.
    ASSERT_TRUE(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST);
    ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  }
  void TearDown() override {
    // The mount goes before the program is stopped, so the state directory is writable again by
    // then. MNT_DETACH succeeds even while files below the mount are open.
    if (readOnly) ::umount2(kStateDir, MNT_DETACH);
    EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
  }

  // A journal written behind the running program's back, as a crash would
  // have left it (written after start-up, whose recovery would settle it).
  void journal(const tlsState& s) { ASSERT_OK(platform::atomicReplace(kJournal, encodeTLSState(s), {})); }

  // The record of a transaction that is `left` away from its deadline. An activation is marked
  // applied; a stop is not, and it keeps the record being stopped in active, as nothing has been
  // removed yet.
  tlsState pending(std::chrono::seconds left, bool stop) {
    tlsState s;
    tlsTransaction tx;
    tx.id = std::string(43, 'A');
    tx.owner = kOwner;
    tx.status = "pending";
    tx.applied = !stop;
    tx.stop = stop;
    tx.expiresAt = platform::SystemTime(std::chrono::system_clock::now()) + left;
    tx.request = testtls::record(testtls::specimen());
    if (stop) s.active = tx.request;
    s.transaction = tx;
    return s;
  }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess daemon;
  bool readOnly = false;
};

TEST_F(TLSLifecyclePeers, ActivationWithoutAConfirmedDataVRFTakesNothing) {
  auto a = kivtest::networkCallJSON<json>("POST", "/network/tls/activate", activationBody(), kOwner);
  EXPECT_EQ(a.status, 409) << a.raw << daemon.logTail();
  EXPECT_EQ(a.body["error"], "confirm the standalone data VRF before TLS activation");
  // Neither the journal nor the maintenance lock may outlast a refusal, or the next operation
  // would find the SSL VPN busy with nothing to finish.
  EXPECT_FALSE(exists(kJournal));
  EXPECT_FALSE(maintenanceHeld());

  auto bad = kivtest::networkCallJSON<json>("POST", "/network/tls/activate", R"({"revision":7,"plan":{},"x":1})", kOwner);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "invalid SSL VPN request");
  auto unknown = call("POST", "/network/tls", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "unknown TLS lifecycle operation");
  EXPECT_FALSE(exists(kJournal));
}

TEST_F(TLSLifecyclePeers, AJournaledActivationAnswersOnlyItsOwnerAndNotTooLate) {
  // 14 s is one second under the 15 s a confirmation needs, so the owner's own attempt below is
  // refused as well.
  journal(pending(14s, false));
  auto theirs = call("GET", "/network/tls", nullptr, kOther);
  ASSERT_EQ(theirs.status, 200) << theirs.raw;
  EXPECT_TRUE(theirs.body["activation"].is_null());
  EXPECT_EQ(theirs.body["tlsBusy"], true);
  EXPECT_EQ(theirs.body["serviceActive"], false);
  auto mine = call("GET", "/network/tls", nullptr);
  EXPECT_EQ(mine.body["activation"]["id"], std::string(43, 'A'));
  // Even the owner's view leaves out the owner value that the journal holds.
  EXPECT_FALSE(mine.body["activation"].contains("owner"));

  // A stranger with the right id gets the sentence for a finished transaction, not one that tells
  // of another owner.
  auto other = call("POST", "/network/tls/confirm", {{"id", std::string(43, 'A')}}, kOther);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], "TLS activation is no longer pending");
  auto late = call("POST", "/network/tls/confirm", {{"id", std::string(43, 'A')}});
  EXPECT_EQ(late.status, 409) << late.raw;
  EXPECT_EQ(late.body["error"], "TLS activation not ready or deadline too close");
  auto second = kivtest::networkCallJSON<json>("POST", "/network/tls/activate", activationBody(), kOwner);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["error"], "stop active TLS and finish pending network operations before activation");

  // With 100 s left the deadline cannot be the reason, so this refusal comes from the transaction
  // being a stop.
  journal(pending(100s, true));
  auto stop = call("POST", "/network/tls/confirm", {{"id", std::string(43, 'A')}});
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body["error"], "TLS activation not ready or deadline too close");
  auto stopAgain = call("POST", "/network/tls/stop", {{"revision", 7}});
  EXPECT_EQ(stopAgain.status, 409);
  EXPECT_EQ(stopAgain.body["error"], "TLS active revision changed or recovery pending");
  // The pass holds the locks for the open transaction.
  EXPECT_TRUE(maintenanceHeld());
}

TEST_F(TLSLifecyclePeers, AStopThatCannotBeJournaledRemovesNothingAndKeepsTheLock) {
  tlsState s;
  s.active = testtls::record(testtls::specimen());
  journal(s);
  const std::string before = readAll(kJournal);
  // Revision 6 does not match the active record, so the stop is refused before it begins and the
  // lock is not kept.
  auto wrong = call("POST", "/network/tls/stop", {{"revision", 6}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body["error"], "TLS active revision changed or recovery pending");
  EXPECT_FALSE(maintenanceHeld());

  // Two calls are needed: a first bind mount ignores MS_RDONLY, and the remount then makes the
  // bind read-only. readOnly is set between them so that TearDown also undoes a bind whose remount
  // failed.
  ASSERT_EQ(::mount(kStateDir, kStateDir, nullptr, MS_BIND, nullptr), 0) << errno;
  readOnly = true;
  ASSERT_EQ(::mount(nullptr, kStateDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << errno;
  auto stop = call("POST", "/network/tls/stop", {{"revision", 7}});
  // Revision 7 passes the check that 6 failed, so the failure comes from the journal write. It
  // answers 503, an incomplete stop, and not the 409 of a refusal.
  EXPECT_EQ(stop.status, 503) << stop.raw << daemon.logTail();
  EXPECT_EQ(stop.body["error"], "TLS stop incomplete; retry rollback or inspect helper");
  EXPECT_EQ(readAll(kJournal), before);
  EXPECT_TRUE(maintenanceHeld());
}

}  // namespace
}  // namespace kiv::hostnetwork
