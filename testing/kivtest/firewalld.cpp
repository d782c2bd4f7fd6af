/*
 * Starts firewalld as a background process and drives it through firewall-cmd. start() checks the
 * sandbox and the bus first, then polls `--state` until the daemon answers. cmd() leaves judging
 * the result to its caller, while must() turns an error into a test failure.
 */
#include "kivtest/firewalld.h"

#include <gtest/gtest.h>

#include "platform/context.h"

namespace kiv::kivtest {

namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Status;

constexpr char kFirewalld[] = "/usr/sbin/firewalld";
constexpr char kFirewallCmd[] = "/usr/bin/firewall-cmd";

}  // namespace

Status Firewalld::start(SystemBus& bus) {
  KIV_TRY(requireSandbox());
  if (!bus.running()) return fail("firewalld needs the private system bus");
  if (daemon_.running()) return {};
  dir_ = std::make_unique<TempTree>();
  KIV_TRY(daemon_.start({kFirewalld, "--nofork", "--nopid"}, dir_->path("firewalld.log")));
  // The wait also ends when the daemon exits, so that an early crash does not use up the 60 s;
  // this is why running() is checked again below to tell the two endings apart.
  auto ready = waitFor([&] { return !daemon_.running() || !cmd({"--state"}).error; }, 60s, "firewalld");
  if (!ready || !daemon_.running()) {
    std::string why = ready ? "firewalld exited" : ready.error().message();
    daemon_.stop();
    return fail(why + ": " + daemon_.logTail());
  }
  return {};
}

void Firewalld::stop() { daemon_.stop(); }

platform::ProcessResult Firewalld::cmd(const std::vector<std::string>& args) {
  return platform::runProcess(platform::Context::background().withTimeout(60s), kFirewallCmd, args);
}

void Firewalld::must(const std::vector<std::string>& args) {
  auto r = cmd(args);
  std::string line;
  for (const auto& a : args) line += " " + a;
  EXPECT_FALSE(r.error) << "firewall-cmd" << line << ": " << r.output;
}

}  // namespace kiv::kivtest
