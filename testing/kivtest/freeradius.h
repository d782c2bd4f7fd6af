#pragma once
// A real FreeRADIUS server for tests: a copy of the installed configuration with
// its own directories, no user or group to switch to, one client per address
// family with the given secret, PAP against a users file, accounting into a
// detail file, and a Message-Authenticator on every reply except to the user
// "nomac". Runs on 127.0.0.1 until stopped or destroyed.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::kivtest {

class FreeRADIUS {
 public:
  struct Options {
    std::string secret = "a shared secret of the tests";
    int authPort = 18120;
    int acctPort = 18130;
    // The users file: "name Cleartext-Password := ..." entries with reply items.
    std::string users;
  };

  FreeRADIUS() = default;
  ~FreeRADIUS() { stop(); }
  FreeRADIUS(const FreeRADIUS&) = delete;
  FreeRADIUS& operator=(const FreeRADIUS&) = delete;

  static bool installed();
  // Starts the server and waits until it is ready (at most 15 s).
  platform::Status start(Options options);
  void stop();

  std::string authAddress() const { return "127.0.0.1:" + std::to_string(options_.authPort); }
  std::string acctAddress() const { return "127.0.0.1:" + std::to_string(options_.acctPort); }
  // The server's debug log and its output.
  std::string log() const;
  // The detail file's accounting records, each as attribute name → value.
  std::vector<std::map<std::string, std::string>> detail() const;
  // How often `what` occurs in the log.
  std::size_t count(std::string_view what) const;

 private:
  Options options_;
  TempTree tree_;
  platform::Context stop_ = platform::Context::background().withCancel();
  std::thread server_;
  std::string output_;
};

}  // namespace kiv::kivtest
