#pragma once
// Real firewalld for tests: `firewalld --nofork --nopid` (nftables backend) on
// the private system bus of a SystemBus, inside the test's own sandbox, so its
// tables live in the test's network namespace and its runtime state dies with
// it. Refused outside the sandbox.

#include <memory>
#include <string>
#include <vector>

#include "kivtest/network_manager.h"
#include "kivtest/tempdir.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::kivtest {

class Firewalld {
 public:
  Firewalld() = default;
  ~Firewalld() { stop(); }
  Firewalld(const Firewalld&) = delete;
  Firewalld& operator=(const Firewalld&) = delete;

  // Starts firewalld on the running bus and waits until it answers.
  platform::Status start(SystemBus& bus);
  // Stops it by its pid and waits for its end.
  void stop();
  bool running() { return daemon_.running(); }
  std::string logTail(std::size_t bytes = 4000) const { return daemon_.logTail(bytes); }

  // Runs the real /usr/bin/firewall-cmd; output merged, exit status kept.
  platform::ProcessResult cmd(const std::vector<std::string>& args);
  // firewall-cmd that must succeed: a failure is a test failure.
  void must(const std::vector<std::string>& args);

 private:
  std::unique_ptr<TempTree> dir_;
  BackgroundProcess daemon_;
};

}  // namespace kiv::kivtest
