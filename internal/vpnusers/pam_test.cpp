/*
 * Tests the console login check in two layers. The Authenticate tests feed passwords through a
 * pipe and use a recording stand-alone checker, which shows both the verdict and whether the
 * password was handed on at all. The AuthMainTest cases run the whole path against a provisioned
 * store at its fixed location. Several tests also look at what is left in the pipe, because a
 * refusal for a wrong caller has to come before the password is read.
 */
#include "vpnusers/pam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "vpnusers/console_testing.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {
namespace {

const PAMEnvironment kGood{"kiv-vpn-local", "auth", "alice"};

// A pipe holding `input` and then closed for writing; the read end is returned.
platform::UniqueFd pipeWith(std::string_view input) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // `w` closes on return, so the reader meets the end of input after the text; with the write end
  // open, a read that wants more would wait.
  platform::UniqueFd r(p[0]), w(p[1]);
  // Nobody reads yet while this writes, so the input has to fit in the pipe's buffer.
  EXPECT_TRUE(platform::writeAll(w.get(), input));
  return r;
}

// What is still unread on the pipe.
std::string unread(int fd) {
  auto r = platform::readBounded(fd, 4096);
  // The marker differs from the text the tests expect, so a failed read shows up as a mismatch.
  return r ? *r : "<error>";
}

// Records what reaches the checker and accepts everything but "wrong". The function from fn()
// points back to this object, which therefore has to outlive it.
struct Check {
  std::vector<std::pair<std::string, std::string>> calls;
  PasswordCheck fn() {
    return [this](std::string_view u, std::string_view p) {
      // Copies both views into strings, since the password buffer inside authenticate is gone by
      // the time the test looks at the calls.
      calls.emplace_back(u, p);
      return p != "wrong";
    };
  }
};

TEST(Authenticate, InputRules) {
  const std::string max(128, 'p');
  struct Case {
    const char* name;
    std::string input;
    bool accepted;
    std::string verified;  // the password handed on, when it was
  };
  // Inputs with a NUL need an explicit length, or the string would end at it: "correct horse" has
  // 13 bytes, so 14 keeps one NUL and 15 keeps two, or a line feed and a NUL. An empty `verified`
  // means the input rules must refuse before the checker is called.
  const std::vector<Case> cases = {
      {"plain password", "correct horse", true, "correct horse"},
      {"password and NUL", std::string("correct horse\0", 14), true, "correct horse"},
      {"128 bytes and NUL", max + std::string(1, '\0'), true, max},
      {"128 bytes", max, true, max},
      {"129 bytes", max + "p", false, ""},
      {"129 bytes and NUL", max + "p" + std::string(1, '\0'), false, ""},
      {"line feed at the end", "correct horse\n", false, ""},
      {"line feed and NUL", std::string("correct horse\n\0", 15), false, ""},
      {"carriage return", "correct\rhorse", false, ""},
      {"NUL inside", std::string("correct\0horse", 13), false, ""},
      {"two NULs at the end", std::string("correct horse\0\0", 15), false, ""},
      {"empty", "", false, ""},
      {"a single NUL", std::string(1, '\0'), false, ""},
      {"invalid UTF-8", "correct \xff horse", false, ""},
      {"UTF-8", "pässwörd ✓", true, "pässwörd ✓"},
      {"refused by the store", "wrong", false, "wrong"},
  };
  for (const auto& c : cases) {
    Check check;
    auto in = pipeWith(c.input);
    EXPECT_EQ(authenticate(kGood, 0, in.get(), check.fn()), c.accepted) << c.name;
    if (c.verified.empty()) {
      EXPECT_TRUE(check.calls.empty()) << c.name;
    } else {
      // "wrong" comes here although it is refused: it satisfies the input rules and the checker
      // itself turns it down. One call is expected, with the final NUL already removed.
      ASSERT_EQ(check.calls.size(), 1u) << c.name;
      EXPECT_EQ(check.calls[0], std::make_pair(std::string("alice"), c.verified)) << c.name;
    }
  }
}

TEST(Authenticate, WrongCallersAreRefusedBeforeInputIsRead) {
  struct Case {
    const char* name;
    PAMEnvironment env;
    uid_t euid;
  };
  // Each case spoils one condition and leaves the others good, so no other rule can hide a missing
  // one.
  const std::vector<Case> cases = {
      {"account step", {"kiv-vpn-local", "account", "alice"}, 0},
      {"password step", {"kiv-vpn-local", "password", "alice"}, 0},
      {"other service", {"sshd", "auth", "alice"}, 0},
      {"service with a suffix", {"kiv-vpn-local2", "auth", "alice"}, 0},
      {"no service", {"", "auth", "alice"}, 0},
      {"no user", {"kiv-vpn-local", "auth", ""}, 0},
      {"65-byte user", {"kiv-vpn-local", "auth", std::string(65, 'u')}, 0},
      {"not root", kGood, 1000},
  };
  for (const auto& c : cases) {
    Check check;
    auto in = pipeWith("correct horse");
    EXPECT_FALSE(authenticate(c.env, c.euid, in.get(), check.fn())) << c.name;
    EXPECT_TRUE(check.calls.empty()) << c.name;
    // The full text is still in the pipe, which proves that the refusal came without reading from
    // it.
    EXPECT_EQ(unread(in.get()), "correct horse") << c.name;
  }
  // The longest user name is examined.
  Check check;
  // 64 bytes is the upper limit itself, the counterpart of the refused 65-byte name above.
  auto in = pipeWith("correct horse");
  EXPECT_TRUE(
      authenticate({"kiv-vpn-local", "auth", std::string(64, 'u')}, 0, in.get(), check.fn()));
  EXPECT_EQ(check.calls.size(), 1u);
}

TEST(Authenticate, AReadErrorRefuses) {
  Check check;
  // Reading from descriptor -1 fails, and that must refuse without calling the checker.
  EXPECT_FALSE(authenticate(kGood, 0, -1, check.fn()));
  EXPECT_TRUE(check.calls.empty());
}

// The console store at its fixed path (the sandbox's own /var/lib).
class AuthMainTest : public ::testing::Test {
 protected:
  static std::function<std::string(const char*)> env(std::map<std::string, std::string> vars,
                                                     int* lookups = nullptr) {
    // A missing name yields an empty string, as PAMEnvironment expects for an unset variable.
    // `lookups` counts the calls and must stay alive as long as the returned function.
    return [vars = std::move(vars), lookups](const char* name) {
      if (lookups != nullptr) ++*lookups;
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  static std::map<std::string, std::string> pam(std::string user) {
    return {{"PAM_SERVICE", "kiv-vpn-local"}, {"PAM_TYPE", "auth"}, {"PAM_USER", std::move(user)}};
  }
  void consoleStore() { testing::provisionConsoleStore(); }
};

TEST_F(AuthMainTest, ChecksThePasswordAgainstTheConsoleStore) {
  consoleStore();
  struct Case {
    std::string user, input;
    int want;
  };
  // The password has 16 bytes, so the length 17 in the second case keeps the final NUL. The line
  // feed and the capital A show that nothing is trimmed or folded before the comparison.
  const std::vector<Case> cases = {
      {"alice", "alice's password", 0},
      {"alice", std::string("alice's password\0", 17), 0},
      {"alice", "alice's password\n", 1},
      {"alice", "Alice's password", 1},
      // The right password for each of these, refused for what the account is.
      {"bob", "alice's password", 1},   // disabled
      {"carl", "alice's password", 1},  // certificate only
      {"dora", "alice's password", 1},  // IKEv2 only
      {"nobody", "alice's password", 1},
  };
  for (const auto& c : cases) {
    auto in = pipeWith(c.input);
    EXPECT_EQ(authMain(0, 0, env(pam(c.user)), in.get()), c.want) << c.user << " " << c.input;
  }
}

TEST_F(AuthMainTest, RefusesBeforeLookingAtAnything) {
  // The counter and the pipe are shared by the three refusals below, so one look at each
  // afterwards covers them together.
  int lookups = 0;
  auto in = pipeWith("alice's password");
  // No console store yet.
  EXPECT_EQ(authMain(0, 0, env(pam("alice"), &lookups), in.get()), 1);
  // From here on the store exists, so the next two refusals cannot be blamed on its absence.
  consoleStore();
  EXPECT_EQ(authMain(1, 0, env(pam("alice"), &lookups), in.get()), 1);     // an argument
  EXPECT_EQ(authMain(0, 1000, env(pam("alice"), &lookups), in.get()), 1);  // not root
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(unread(in.get()), "alice's password");

  // Group may now read the store, which makes opening it fail; the variables must still not be
  // looked up.
  ASSERT_EQ(::chmod(std::string(kConsoleStore).c_str(), 0640), 0);  // an unsafe store
  // The first pipe was drained by unread(), so this call gets a fresh one.
  auto again = pipeWith("alice's password");
  EXPECT_EQ(authMain(0, 0, env(pam("alice"), &lookups), again.get()), 1);
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace kiv::vpnusers
