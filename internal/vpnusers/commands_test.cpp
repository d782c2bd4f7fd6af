// The built programs as an administrator and PAM run them: kiv-vpn-user's
// command line and streams, kiv-vpn-auth on its own and through pam_exec driven
// by pamtester.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "vpnusers/cli.h"
#include "vpnusers/console_testing.h"
#include "vpnusers/pam.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using Strings = std::vector<std::string>;

constexpr const char* kPamtester = "/usr/bin/pamtester";

platform::ProcessResult runBinary(const std::string& program, const Strings& args,
                                  std::optional<std::string> input = std::nullopt,
                                  Strings env = {}) {
  platform::ProcessOptions opts;
  opts.mergeOutput = false;
  opts.input = std::move(input);
  opts.addEnv = std::move(env);
  return platform::runProcess(Context::background().withTimeout(60s), program, args, opts);
}

// An OpenSSL configuration that activates the base provider alone.
std::string baseOnlyOpenSSLConfig(const kivtest::TempTree& tree) {
  return tree.write("openssl-base.cnf",
                    "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                    "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n",
                    0644);
}

TEST(KivVpnUser, ResultsOnStandardOutputFailuresAsOneLine) {
  kivtest::TempTree tree;
  const std::string store = tree.path("users.json");
  struct Case {
    Strings args;
    std::optional<std::string> input;
    int status;
    std::string out, err;
    Strings env = {};
  };
  // OpenSSL's configuration is not the program's input: one with nothing but the
  // base provider changes nothing.
  const std::string baseOnly = baseOnlyOpenSSLConfig(tree);
  const std::string notice = std::string(kSavedNotice) + "\n";
  const std::string options =
      "invalid command options; passwords must never be command arguments\n";
  const std::vector<Case> cases = {
      {{}, {}, 1, "", "usage: kiv-vpn-user init|upsert|disable|list|sync [options]\n"},
      {{"init", "-store", store}, {}, 0, "", ""},
      {{"upsert", "-store=" + store, "-username=carl", "-protocols=tls-certificate"},
       {},
       0,
       notice,
       ""},
      {{"upsert", "--store", store, "--username", "dora", "--protocols", "tls-password",
        "--password-stdin"},
       "dora's password",
       0,
       notice,
       ""},
      {{"upsert", "--store=" + store, "-username", "erin", "-protocols", "tls-password",
        "-password", "erin's password"},
       {},
       1,
       "",
       options},
      {{"list", "-h"}, {}, 1, "", options},
      {{"list", "-store", store}, {}, 0, "carl\ndora\n", ""},
      {{"disable", "-store", store, "-username", "nobody"}, {}, 1, "", "VPN user does not exist\n"},
      {{"disable", "-store", store, "-username", "carl"}, {}, 0, notice, ""},
      {{"upsert", "-store", store, "-username", "fred", "-protocols", "ikev2-password", "-password-stdin"},
       "fred's password",
       0,
       notice,
       "",
       {"OPENSSL_CONF=" + baseOnly}},
  };
  for (const auto& c : cases) {
    auto r = runBinary(KIV_VPN_USER_BIN, c.args, c.input, c.env);
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.exitStatus, c.status) << shown << ": " << r.errorOutput;
    EXPECT_EQ(r.output, c.out) << shown;
    EXPECT_EQ(r.errorOutput, c.err) << shown;
  }
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::provisionConsoleStore(); }
};

TEST_F(ConsoleTest, KivVpnAuthAnswersWithItsStatusAlone) {
  kivtest::TempTree tree;
  const std::string baseOnly = baseOnlyOpenSSLConfig(tree);
  const Strings pam = {"PAM_SERVICE=kiv-vpn-local", "PAM_TYPE=auth", "PAM_USER=alice"};
  struct Case {
    const char* name;
    Strings args;
    std::string input;
    Strings env;
    int status;
  };
  const std::vector<Case> cases = {
      {"right password", {}, "alice's password", pam, 0},
      {"right password and NUL", {}, std::string("alice's password\0", 17), pam, 0},
      {"password and line feed", {}, "alice's password\n", pam, 1},
      {"wrong password", {}, "alice's passwort", pam, 1},
      {"an argument", {"alice"}, "alice's password", pam, 1},
      {"another service",
       {},
       "alice's password",
       {"PAM_SERVICE=login", "PAM_TYPE=auth", "PAM_USER=alice"},
       1},
      {"no PAM variables", {}, "alice's password", {}, 1},
      {"right password whatever OpenSSL's configuration says",
       {},
       "alice's password",
       {"PAM_SERVICE=kiv-vpn-local", "PAM_TYPE=auth", "PAM_USER=alice", "OPENSSL_CONF=" + baseOnly},
       0},
  };
  for (const auto& c : cases) {
    auto r = runBinary(KIV_VPN_AUTH_BIN, c.args, c.input, c.env);
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
    EXPECT_EQ(r.output + r.errorOutput, "") << c.name;
  }
}

class PamtesterTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kPamtester, X_OK), 0) << "pamtester is not installed (./setup)";
    ConsoleTest::SetUp();
    const std::string line =
        std::string("auth required pam_exec.so expose_authtok ") + KIV_VPN_AUTH_BIN + "\n";
    // The sandbox's /etc is an overlay: these files go with the test.
    for (const char* service : {"/etc/pam.d/kiv-vpn-local", "/etc/pam.d/kiv-vpn-other"}) {
      auto fd = platform::createExclusive(service, 0644);
      ASSERT_TRUE(fd) << fd.error().message();
      ASSERT_TRUE(platform::writeAll(fd->get(), line));
    }
  }
  // pamtester prompts for the password and reads it as one line from its input.
  static int authenticate(const std::string& service, const std::string& user,
                          const std::string& password) {
    return runBinary(kPamtester, {service, user, "authenticate"}, password + "\n").exitStatus;
  }
};

// Each run derives a PBKDF2 key, which is slow in the sanitizer build: the
// cases are split so that they run side by side.
TEST_F(PamtesterTest, AuthenticatesAConsoleUserThroughPamExec) {
  EXPECT_EQ(authenticate("kiv-vpn-local", "alice", "alice's password"), 0);
  EXPECT_NE(authenticate("kiv-vpn-local", "alice", "alice's passwort"), 0);
  // The same module line under another service name is not the console's check.
  EXPECT_NE(authenticate("kiv-vpn-other", "alice", "alice's password"), 0);
}

TEST_F(PamtesterTest, RefusesAccountsThatMayNotSignInWithAPassword) {
  // The right password for each of these, refused for what the account is.
  EXPECT_NE(authenticate("kiv-vpn-local", "bob", "alice's password"), 0);   // disabled
  EXPECT_NE(authenticate("kiv-vpn-local", "carl", "alice's password"), 0);  // certificate only
  EXPECT_NE(authenticate("kiv-vpn-local", "dora", "alice's password"), 0);  // IKEv2 only
  EXPECT_NE(authenticate("kiv-vpn-local", "nobody", "alice's password"), 0);
}

}  // namespace
}  // namespace kiv::vpnusers
