#pragma once
// The far side of the diagnostics' and the packet trace's peer tests: a veth
// pair from lan1 (10.77.0.1/24, in the test's own namespace) to far1
// (10.77.0.2/24) in the namespace kivfar, and programs run over there.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kiv::hostnetwork::farpeer {

inline constexpr char kNamespace[] = "kivfar";
inline constexpr char kNear[] = "10.77.0.1";
inline constexpr char kFar[] = "10.77.0.2";

inline platform::ProcessResult ip(const std::vector<std::string>& args) {
  return platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(20)), "/usr/sbin/ip",
                              args);
}

// Every step must work, or the test has nothing to talk to.
inline void setUp() {
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", kNamespace},
      {"link", "add", "lan1", "type", "veth", "peer", "name", "far1", "netns", kNamespace},
      {"address", "add", std::string(kNear) + "/24", "dev", "lan1"},
      {"link", "set", "lan1", "up"},
      {"-n", kNamespace, "address", "add", std::string(kFar) + "/24", "dev", "far1"},
      {"-n", kNamespace, "link", "set", "far1", "up"},
      {"-n", kNamespace, "link", "set", "lo", "up"},
  };
  for (const auto& s : steps) {
    auto r = ip(s);
    ASSERT_FALSE(r.error) << s[0] << " " << s[1] << ": " << r.error->message() << "\n" << r.output;
  }
}

inline void tearDown() {
  (void)ip({"link", "del", "lan1"});
  (void)ip({"netns", "del", kNamespace});
}

// The argument vector that runs `argv` in the far namespace.
inline std::vector<std::string> over(std::vector<std::string> argv) {
  std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", kNamespace};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

}  // namespace kiv::hostnetwork::farpeer
