#pragma once
// The topology of the guest's tests that reach a peer only through a VRF:
// VRF "blue" with table 100 as the routing engine builds it (the owned
// blackhole default), veth v0 (198.51.100.1/24) its port; the other end
// (198.51.100.2/24) sits in the namespace "peer", where servicecontext's test
// peer serves. The main table has no route there.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/process.h"

namespace kiv::vmtest {

inline constexpr const char* kVrf = "blue";
inline constexpr const char* kLocal = "198.51.100.1";
inline constexpr const char* kPeer = "198.51.100.2";

inline platform::Context ctx() {
  using namespace std::chrono_literals;
  return platform::Context::background().withTimeout(30s);
}

// Runs ip with `args`; a failure fails the test (wrap in ASSERT_NO_FATAL_FAILURE).
inline void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(ctx(), "/usr/sbin/ip", args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

// Builds the VRF, its port and the peer's namespace and end.
inline void vrfWithPeer() {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "name", kVrf, "group", "31999", "type", "vrf", "table", "100"},
           {"link", "set", "dev", kVrf, "up"},
           {"route", "replace", "blackhole", "default", "metric", "4278198272", "protocol", "200",
            "table", "100"},
           {"netns", "add", "peer"},
           {"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", "peer"},
           {"link", "set", "dev", "v0", "master", kVrf},
           {"address", "add", std::string(kLocal) + "/24", "dev", "v0"},
           {"link", "set", "dev", "v0", "up"},
           {"-n", "peer", "address", "add", std::string(kPeer) + "/24", "dev", "v1"},
           {"-n", "peer", "link", "set", "dev", "v1", "up"},
           {"-n", "peer", "link", "set", "dev", "lo", "up"}}) {
    ASSERT_NO_FATAL_FAILURE(ip(args));
  }
}

}  // namespace kiv::vmtest
