// kiv-ppk as the operator and the service unit run it, against the stand-in
// issuer (jwcrypto) and a real charon with a private VICI socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/charon.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"
#include "platform/vici.h"
#include "ppk/files_linux.h"
#include "ppkexchange/types.h"

// POSIX leaves this declaration to the program. Serve passes it on so that the child runs with the
// test's environment.
extern char** environ;

namespace kiv::ppk {
namespace {

using namespace std::chrono_literals;
using platform::Context;


// Wall-clock seconds, because the validity times handed to the issuer script are compared with the
// clock of kiv-ppk, a separate process.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct RunResult {
  bool ok = false;
  std::string out, err;
};

// Standard error is kept apart from standard output so that tests can compare both exactly. The
// 60-second limit turns a hanging program into a failed result.
RunResult program(const std::string& path, std::vector<std::string> args, std::string input = "") {
  platform::ProcessOptions o;
  o.mergeOutput = false;
  o.input = std::move(input);
  auto r = platform::runProcess(Context::background().withTimeout(60s), path, args, o);
  return {!r.error, r.output, r.errorOutput};
}
RunResult kivPPK(std::vector<std::string> args, std::string input = "") {
  return program(KIV_PPK_BIN, std::move(args), std::move(input));
}

// charon serving VICI, with waits for a credential to come and go.
class Charon : public kivtest::Charon {
 public:
  using kivtest::Charon::Charon;

  bool has(const std::string& id) const {
    // A listing that fails reads as not held, so a wait for the credential to appear simply tries
    // again.
    auto k = sharedKeys();
    return k && std::find(k->begin(), k->end(), id) != k->end();
  }
  // Waits up to `limit` for the credential to be (or not be) listed.
  bool waitFor(const std::string& id, bool present, std::chrono::milliseconds limit = 8000ms) const {
    // The steady clock keeps the limit right when the system time is changed. With a poll every
    // 100 ms, the default of 8 s gives about 80 attempts.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (has(id) == present) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// A background kiv-ppk serve, its standard error in a file.
class Serve {
 public:
  Serve(const kivtest::TempTree& tree, std::vector<std::string> args) : errPath_(tree.path("serve.err")) {
    args.insert(args.begin(), KIV_PPK_BIN);
    std::vector<char*> argv;
    // These pointers refer into `args`, so `args` must not change between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC matters because a test may start a second Serve on the same file: its errors must
    // not be mixed with those of the first.
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns its error number directly, so 0 is the one successful result.
    EXPECT_EQ(posix_spawn(&pid_, KIV_PPK_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Serve() {
    // SIGKILL leaves the process no chance to clean up; a test uses this on purpose to leave a
    // credential behind. After a successful stop the PID is -1 and nothing is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // With WNOHANG, waitpid returns 0 as long as the child has not ended.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGTERM ends it with status 0; a stop that lands while a step talks to
  // charon ends the loop as a failed step does, with that step's sentence.
  ::testing::AssertionResult stopsOnSignal() {
    // Stopped first and read second, so the error file is complete when it is examined.
    const int status = stop();
    std::ifstream in(errPath_);
    const std::string err(std::istreambuf_iterator<char>(in), {});
    const bool cutShort = err.starts_with("PPK VICI ") || err == "PPK daemon did not confirm credential\n";
    if (status == 0 || (status == 1 && cutShort)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit status " << status << ": " << err;
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally within 10 s).
  int stop() {
    ::kill(pid_, SIGTERM);
    // 100 rounds of 100 ms make the 10 seconds.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its PID may be reused, so the destructor must not signal
        // it any more.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    // `pid_` is still set at this point, so the destructor kills the process that ignored SIGTERM.
    return -1;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
};

class PeersTest : public ::testing::Test {
 protected:
  kivtest::TempTree tree;
  std::string issuerDir = tree.mkdir("issuer");
  std::string dir = tree.mkdir("ppk");
  std::string device = dir + "/device.enc";
  std::string store = dir + "/receiver.enc";

  RunResult issuer(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), std::string(KIV_SOURCE_DIR) + "/standins/ppk-issuer.py");
    return program("/usr/bin/python3", std::move(args), std::move(input));
  }

  // Device initialised and enrolled through the command line; the receipt key
  // file for the stand-in written.
  void enroll() {
    // The recipient equals the binding's gatewayId and differs from the issuer ID, as the
    // enrollment checks demand. The keyId "gw1" is the one that serve and unload are later called
    // with.
    ASSERT_TRUE(issuer({"init", issuerDir, "--issuer-id", "issuer-9", "--recipient", "gw-9", "--binding",
                        R"({"keyId":"gw1","clientId":"client-9","gatewayId":"gw-9","gateway":"192.0.2.9","layer":"inner","version":1})"})
                    .ok);
    tree.write("device-enrollment.json", issuer({"device-enrollment", issuerDir}).out);
    tree.write("enrollment.json", issuer({"enrollment", issuerDir}).out);
    // The KEK file is passed on unchanged, since the command wants exactly 32 raw bytes with
    // nothing after them.
    auto init = kivPPK({"device-init", "-device", device, "-enrollment", tree.path("device-enrollment.json")},
                       tree.read("issuer/kek"));
    ASSERT_TRUE(init.ok) << init.err;
    auto meta = kivPPK({"device-metadata", "-device", device});
    EXPECT_EQ(meta.out, init.out);
    EXPECT_EQ(meta.err, "");
    auto enrolled = kivPPK({"enroll", "-device", device, "-store", store, "-enrollment", tree.path("enrollment.json")});
    ASSERT_TRUE(enrolled.ok) << enrolled.err;
    // The receipt key as the issuer gets it: from the device metadata.
    const auto at = init.out.find(R"("receiptPublicKeyPem":")") + 23;
    // `at` lies 23 characters after the start of the match, the length of the field name with its
    // quotes, the colon and the opening quote. The PEM is the last field, so the last quote in the
    // output closes it.
    std::string pem = init.out.substr(at, init.out.rfind('"') - at);
    // The JSON text holds each line break as a backslash and an "n"; the PEM file needs real ones.
    for (std::size_t p; (p = pem.find("\\n")) != std::string::npos;) pem.replace(p, 2, "\n");
    tree.write("receipt.pem", pem);
  }

  // Imports a package, lets the issuer script check the receipt, and activates the package with a
  // lifecycle record that names that receipt. It returns the receipt's digest, the first 64
  // characters of the script's output.
  std::string activate() {
    const std::int64_t now = unixNow();
    // The package is valid from a minute ago for an hour ahead. The lifecycle window below, from
    // 30 seconds ago to 30 minutes ahead, lies inside it.
    auto pkg = issuer({"package", issuerDir, "--sequence", "1", "--not-before", std::to_string(now - 60),
                       "--expires-at", std::to_string(now + 3600)});
    auto imported = kivPPK({"import", "-store", store}, pkg.out);
    EXPECT_TRUE(imported.ok) << imported.err;
    auto checked = issuer({"receipt", issuerDir, tree.path("receipt.pem")}, imported.out);
    EXPECT_TRUE(checked.ok) << checked.err;
    // The list holds two digests, a filler of 64 "a" characters and then the real one, so the
    // receiver has to find its receipt behind a digest that does not match.
    auto life = kivPPK({"lifecycle", "-store", store},
                       issuer({"lifecycle", issuerDir, "--status", "active", "--sequence", "2", "--issued-at",
                               std::to_string(now - 30), "--not-before", std::to_string(now - 30), "--expires-at",
                               std::to_string(now + 1800), "--receipt-digest", std::string(64, 'a'),
                               "--receipt-digest", checked.out.substr(0, 64)})
                           .out);
    EXPECT_TRUE(life.ok) << life.err;
    return checked.out.substr(0, 64);
  }

  // Must follow activate: the sequence number 3 comes after the 2 used there, and the issue time
  // of 20 seconds ago is later than the activation's 30.
  void revoke() {
    const std::int64_t now = unixNow();
    auto life = kivPPK({"lifecycle", "-store", store},
                       issuer({"lifecycle", issuerDir, "--status", "revoked", "--sequence", "3", "--issued-at",
                               std::to_string(now - 20), "--not-before", std::to_string(now - 20), "--expires-at",
                               std::to_string(now + 1800)})
                           .out);
    EXPECT_TRUE(life.ok) << life.err;
  }
};

TEST_F(PeersTest, EnrollImportActivateAndCheck) {
  enroll();
  EXPECT_EQ(kivPPK({"check", "-store", store}).err, "managed PPK is not active and available\n");
  {
    // Another process holds the store lock: the import fails and changes nothing.
    auto held = lockStore(store);
    // The lock is taken in the test process through the library, while the import runs as a
    // separate program.
    ASSERT_TRUE(held);
    const std::string before = tree.read("ppk/receiver.enc");
    const std::int64_t now = unixNow();
    auto pkg = issuer({"package", issuerDir, "--sequence", "1", "--not-before", std::to_string(now - 60),
                       "--expires-at", std::to_string(now + 3600)});
    auto busy = kivPPK({"import", "-store", store}, pkg.out);
    EXPECT_FALSE(busy.ok);
    // The operator sees the import's own message here, not the text of errBusy.
    EXPECT_EQ(busy.err, "KIV PPK install could not be committed\n");
    EXPECT_EQ(busy.out, "");
    // Comparing the encrypted bytes is a strict test: sealing uses a fresh nonce, so even
    // rewriting the same content would change the file.
    EXPECT_EQ(tree.read("ppk/receiver.enc"), before);
  }
  // The lock is released at the end of the block above. This import uses sequence 1 once more,
  // which works because the refused one stored nothing.
  activate();
  auto check = kivPPK({"check", "-store", store});
  EXPECT_TRUE(check.ok) << check.err;
  EXPECT_EQ(check.out, "{\"ready\":true}\n");
  revoke();
  EXPECT_FALSE(kivPPK({"check", "-store", store}).ok);
}

TEST_F(PeersTest, ServeLoadsUnloadsAndStops) {
  enroll();
  activate();
  Charon charon(tree);
  // Group access on the socket is enough for serve to refuse it. The same socket is accepted below
  // with mode 0600.
  ASSERT_EQ(::chmod(charon.socket().c_str(), 0770), 0);
  auto refused = kivPPK({"serve", "-key-id", "gw1", "-store", store, "-socket", charon.socket()});
  EXPECT_EQ(refused.err, "PPK requires a root-only local VICI socket\n");
  ASSERT_EQ(::chmod(charon.socket().c_str(), 0600), 0);
  // The name under which charon lists the credential: "kiv-ppk:" followed by the key ID.
  const std::string id = "kiv-ppk:gw1";

  {
    Serve serve(tree, {"serve", "-key-id", "gw1", "-store", store, "-socket", charon.socket()});
    EXPECT_TRUE(charon.waitFor(id, true));
    EXPECT_TRUE(serve.stopsOnSignal());
    // Checked without a wait, because the process has already ended and its final unload must be
    // done by then.
    EXPECT_FALSE(charon.has(id));
  }
  // An operator's unload while serve runs: the next step loads it again.
  Serve again(tree, {"serve", "--key-id=gw1", "-store", store, "-socket", charon.socket()});
  ASSERT_TRUE(charon.waitFor(id, true));
  auto unloaded = kivPPK({"unload", "-key-id", "gw1", "-socket", charon.socket()});
  EXPECT_TRUE(unloaded.ok) << unloaded.err;
  EXPECT_EQ(unloaded.out, "");
  // Serve is still running, so the credential has to come back without any further command.
  EXPECT_TRUE(charon.waitFor(id, true));
  // A revoking record unloads it at the next step, and serve keeps running.
  revoke();
  EXPECT_TRUE(charon.waitFor(id, false));
  // Gives serve time for further steps, so that the two checks after it show that it neither exits
  // nor loads the revoked credential again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(again.running());
  EXPECT_FALSE(charon.has(id));
  EXPECT_TRUE(again.stopsOnSignal());
}

TEST_F(PeersTest, ServeWithAnUnreadableStoreStillUnloads) {
  enroll();
  activate();
  Charon charon(tree);
  ASSERT_EQ(::chmod(charon.socket().c_str(), 0600), 0);
  const std::string id = "kiv-ppk:gw1";
  {
    // A serve that dies without its final unload leaves the credential behind.
    Serve killed(tree, {"serve", "-key-id", "gw1", "-store", store, "-socket", charon.socket()});
    ASSERT_TRUE(charon.waitFor(id, true));
  }
  // Confirms the leftover; without it, the last check of this test would pass even if serve
  // unloaded nothing.
  ASSERT_TRUE(charon.has(id));
  auto r = kivPPK({"serve", "-key-id", "gw1", "-store", dir + "/missing.enc", "-socket", charon.socket()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "invalid or inaccessible KIV PPK state\n");
  EXPECT_EQ(r.out, "");
  // The store named above does not exist and serve failed, yet the credential is gone: unloading
  // must not depend on a readable store.
  EXPECT_FALSE(charon.has(id));
}

}  // namespace
}  // namespace kiv::ppk
