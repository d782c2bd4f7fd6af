#pragma once
// What the tests against the real `ip` in the sandbox share: a deadline and
// running `ip` to set up the host, failing the test when it refuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace kiv::hostnetwork::peers
