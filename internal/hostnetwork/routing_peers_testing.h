#pragma once
// What the tests against the real `ip` in the sandbox share: a deadline and
// running `ip` to set up the host, failing the test when it refuses.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "platform/context.h"
#include "platform/process.h"

namespace kiv::hostnetwork::peers {

using namespace std::chrono_literals;

inline constexpr char kIP[] = "/usr/sbin/ip";

inline platform::Context ctx() { return platform::Context::background().withTimeout(30s); }

inline std::string line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

inline void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(ctx(), kIP, args);
  ASSERT_FALSE(r.error) << "ip " << line(args) << ": " << r.error->message() << "\n" << r.output;
}

// Runs `ip` for cleaning up, whatever it answers.
inline void ipQuiet(const std::vector<std::string>& args) { (void)platform::runProcess(ctx(), kIP, args); }

// A runner for the code under test that keeps every call ("ip ..." or
// "nmcli ...") and runs `ip` for real; nmcli too when `realNmcli`, else it
// answers nmcli with success.
class Recorder {
 public:
  explicit Recorder(bool realNmcli) : realNmcli_(realNmcli) {}
  Runner runner() {
    return [this](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back((program == kNmcli ? "nmcli " : "ip ") + line(args));
      }
      if (program == kNmcli && !realNmcli_) return platform::CommandResult{};
      return commandProcess(c, program, args);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  bool realNmcli_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kiv::hostnetwork::peers
