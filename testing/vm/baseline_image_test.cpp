// The check between the cases of a boot, against the real systemd: each kind
// of dirt a case or a suite can leave is seen, named, and gone from the report
// once it is cleaned up.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_manager.h"

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;

// One way to leave something behind: make and clean are shell scripts, and named is text the
// report must contain between the two.
struct Dirt {
  const char* what;
  const char* make;
  const char* clean;
  bool suite;  // seen at a suite's end rather than a case's
  const char* named;
};

// The process rows match only up to the pid, which is not known beforehand. In the first row the
// failing start is the purpose, so "|| true" keeps it from failing the script.
const Dirt kDirt[] = {
    {"a failed unit",
     "systemd-run --quiet --unit=kiv-baseline-failed --property=Type=oneshot /bin/false || true",
     "systemctl reset-failed kiv-baseline-failed.service", false, "kiv-baseline-failed.service"},
    {"a kiv daemon the program did not start",
     "mkdir -p /run/kiv-baseline && cp /bin/sleep /run/kiv-baseline/kiv-sslvpn\n"
     "systemd-run --quiet --unit=kiv-baseline-daemon /run/kiv-baseline/kiv-sslvpn 600",
     "systemctl stop kiv-baseline-daemon.service && rm -rf /run/kiv-baseline", false, "kiv-sslvpn (pid "},
    {"a process in another network namespace",
     "ip netns add kiv-baseline && systemd-run --quiet --unit=kiv-baseline-peer ip netns exec kiv-baseline "
     "/bin/sleep 600",
     "systemctl stop kiv-baseline-peer.service && ip netns delete kiv-baseline", true, "sleep (pid "},
};

// Takes a new reading at each call, so a caller that polls sees changes, and compares it by the
// rule the row selects.
std::string left(const Dirt& d, const Baseline& before) {
  Baseline now = readBaseline();
  return d.suite ? leftBySuite(before, now) : leftByCase(before, now);
}

// Each row takes its own starting point, so a row must be fully cleaned up before the next one
// begins.
TEST(BaselineImage, EachKindOfDirtIsNamedUntilItIsCleanedUp) {
  for (const Dirt& d : kDirt) {
    SCOPED_TRACE(d.what);
    const Baseline before = readBaseline();
    // An empty report before the dirt is made shows that a later match comes from this row.
    ASSERT_EQ(left(d, before), "");
    ASSERT_NO_FATAL_FAILURE(sh(d.make));
    // A unit's process enters its namespace a moment after systemd-run returns.
    std::string report;
    // The lambda stores each report outside itself, so a failure prints the last one seen.
    auto seen = kiv::kivtest::waitFor([&] { return (report = left(d, before)).find(d.named) != std::string::npos; },
                                      60s, d.what, 200ms);
    EXPECT_TRUE(seen) << report;
    ASSERT_NO_FATAL_FAILURE(sh(d.clean));
    auto gone = kiv::kivtest::waitFor([&] { return (report = left(d, before)).empty(); }, 60s, d.what, 200ms);
    EXPECT_TRUE(gone) << report;
  }
}

// One child process is judged by both rules: named at the suite's end, passed over at a case's
// end.
TEST(BaselineImage, AProcessTheProgramStartedIsNamedUntilItEnds) {
  const Baseline before = readBaseline();
  kiv::kivtest::BackgroundProcess child;
  ASSERT_OK(child.start({"/bin/sleep", "600"}, "/run/kiv-baseline-child.log"));
  const std::string report = leftBySuite(before, readBaseline());
  // The pid is known here, so the match is exact and another sleep cannot satisfy it.
  EXPECT_NE(report.find("sleep (pid " + std::to_string(child.pid()) + ")"), std::string::npos) << report;
  EXPECT_EQ(leftByCase(before, readBaseline()), "") << "a suite may keep its own processes between its cases";
  child.stop();
  EXPECT_EQ(leftBySuite(before, readBaseline()), "");
}

TEST(BaselineImage, ADaemonIsLeftToTheProgramsOwnKivNetworkUntilTheSuiteEnds) {
  const Baseline before = readBaseline();
  // Copies of sleep under the daemons' names.
  ASSERT_NO_FATAL_FAILURE(sh("mkdir -p /run/kiv-baseline\n"
                             "cp /bin/sleep /run/kiv-baseline/kiv-sslvpn && cp /bin/sleep /run/kiv-baseline/kiv-network\n"
                             "systemd-run --quiet --unit=kiv-baseline-daemon /run/kiv-baseline/kiv-sslvpn 600"));
  // Started by the test program itself, unlike the kiv-sslvpn copy, which systemd runs.
  kiv::kivtest::BackgroundProcess network;
  ASSERT_OK(network.start({"/run/kiv-baseline/kiv-network", "600"}, "/run/kiv-baseline-network.log"));
  std::string report;
  // Polls with the suite's rule, because the case's rule is expected to stay silent here. Once the
  // daemon has been seen, the empty case report below means it was passed over, not that it had
  // yet to appear.
  auto seen = kiv::kivtest::waitFor(
      [&] { return (report = leftBySuite(before, readBaseline())).find("kiv-sslvpn (pid ") != std::string::npos; },
      60s, "the daemon", 200ms);
  EXPECT_TRUE(seen) << report;
  EXPECT_EQ(leftByCase(before, readBaseline()), "") << "the program's own kiv-network owns the daemon";
  // The daemon keeps running unchanged; stopping kiv-network alone makes the case's rule name it.
  network.stop();
  report = leftByCase(before, readBaseline());
  EXPECT_NE(report.find("kiv-sslvpn (pid "), std::string::npos) << report;
  ASSERT_NO_FATAL_FAILURE(sh("systemctl stop kiv-baseline-daemon.service && rm -rf /run/kiv-baseline"));
  EXPECT_EQ(leftByCase(before, readBaseline()), "");
}

}  // namespace
