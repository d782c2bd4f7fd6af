#pragma once
// What the full-image tests share: running programs for set-up and checks,
// the adapters vmrun adds (found by their MAC address), NetworkManager reset
// to the profiles a test makes itself, the appliance files kiv-network's
// management checks read, and one HTTP exchange on a control socket.

#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/process.h"

namespace kiv::vmtest {

// Generous: NetworkManager and emulation under a parallel test run are slow.
platform::Context ctx();

// How often a wait asks a service through its client (nmcli, firewall-cmd):
// each answer costs the emulated guest the time the service being waited
// for needs.
inline constexpr std::chrono::milliseconds kServicePoll{500};

// Runs a program to its end; a failure is a test failure (non-fatal), and the
// output is returned either way.
std::string run(const std::string& program, const std::vector<std::string>& args);
// The same without judging the outcome.
platform::ProcessResult tryRun(const std::string& program, const std::vector<std::string>& args);
std::string nmcli(const std::vector<std::string>& args);
std::string ip(const std::vector<std::string>& args);
// Test set-up only (the code under test never runs a shell); fatal on failure.
void sh(const std::string& script);
std::string readFile(const std::string& path);
std::string trimmed(const std::string& s);

// The interface whose hardware address is `mac` (lower case), or "".
std::string adapter(const std::string& mac);

// NetworkManager told no-auto-default=*, every profile deleted and restarted,
// so the only profiles are the ones a test adds; waits until each of `devices`
// shows "disconnected". Fatal on failure.
void resetNetworkManager(const std::vector<std::string>& devices);

// The management identity on interface `management` (192.0.2.10), the lock
// folder of the maintenance services and, when `lans` is not empty, the roles
// file binding Management `management`, WAN "wan0" and `lans`. Fatal on
// failure.
void applianceFiles(const std::vector<std::string>& lans, const std::string& management = "mgmt0");

// The value at a path of object members; null where a step is missing, so a
// check of an answer that lacks a member fails instead of stopping the test.
nlohmann::json at(const nlohmann::json& j, std::initializer_list<std::string_view> path);
// Its text, "" unless it is a string.
std::string text(const nlohmann::json& j, std::initializer_list<std::string_view> path);

struct Answer {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

// One HTTP/1.1 exchange on a Unix socket with kiv-api's owner header.
Answer call(const std::string& socket, const std::string& owner, const std::string& method,
            const std::string& path, const std::string& body = "");

// What one case of a boot must not leave for the next: every full-image test
// program reads it after each case and fails a case that leaves a unit failed
// or a kiv daemon running that the program did not start (unless a kiv-network
// of the program's own still runs, which owns it), and a suite that leaves
// such a daemon, a process it started, or one in another network namespace,
// running after its last case (a suite keeps what its cases share, such as a
// kiv-network, in its fixture and ends it in TearDownTestSuite). Namespaces
// and links that a boot's cases build on may stay.
struct Baseline {
  std::set<std::string> failedUnits;
  // pid -> name and pid, of processes this program did not start:
  std::map<int, std::string> daemons;       // kiv-network, kiv-api, kiv-sslvpn
  std::map<int, std::string> otherNetwork;  // outside the host's network namespace
  // and of those it started (its children and theirs) that still run.
  std::map<int, std::string> descendants;
};
Baseline readBaseline();
// What `now` holds that `before` did not and a case must not leave, one line
// each; "" when nothing.
std::string leftByCase(const Baseline& before, const Baseline& now);
// The same for a suite from its start to its end.
std::string leftBySuite(const Baseline& atStart, const Baseline& now);

}  // namespace kiv::vmtest
