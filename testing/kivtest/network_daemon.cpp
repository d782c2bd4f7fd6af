/*
 * Runs the network daemon for tests and talks to it over its Unix control socket.
 * prepareNetworkHost lays down the files first, startNetwork then launches the program and polls
 * through networkServing, and networkCall sends single requests by running curl. Setup errors come
 * back as a Status, while a request without an answer shows as status 0.
 */
#include "kivtest/network_daemon.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace kiv::kivtest {

using namespace std::chrono_literals;

namespace {

// With mayExist, an existing path counts as success and keeps the mode it has.
platform::Status makeDir(const std::string& path, mode_t mode, bool mayExist) {
  if (::mkdir(path.c_str(), mode) == 0 || (mayExist && errno == EEXIST)) return {};
  return platform::fail("mkdir " + path + ": " + std::strerror(errno));
}

}  // namespace

NetworkAnswer networkCall(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& owner) {
  std::vector<std::string> args = {"-s", "-w", "\n%{http_code}", "--unix-socket", kNetworkSocket, "-X", method,
                                   "-H", "X-KIV-Network-Owner: " + owner};
  // Through standard input: one argument may not exceed 128 KiB.
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
  args.push_back("http://kiv" + path);
  platform::ProcessOptions o;
  o.input = body;
  auto r = platform::runProcess(platform::Context::background().withTimeout(60s), "/usr/bin/curl", args, o);
  NetworkAnswer a;
  a.raw = r.output;
  // curl prints the -w text after the body, so the last line feed divides the two even when the
  // body has its own: "{}\n\n200" gives the body "{}\n" and status 200.
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(r.output.c_str() + nl + 1);
  a.body = r.output.substr(0, nl);
  return a;
}

bool networkServing(BackgroundProcess& daemon, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // running() also notices an exited daemon, so a failed start ends the wait early.
  while (std::chrono::steady_clock::now() < until && daemon.running()) {
    if (platform::connectUnix(kNetworkSocket, 100ms)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

platform::Status prepareNetworkHost() {
  constexpr char kIdentity[] = "/etc/kiv/identity/management.json";
  KIV_TRY(makeDir("/etc/kiv", 0755, true));
  KIV_TRY(makeDir("/etc/kiv/identity", 0755, true));
  if (!(std::ofstream(kIdentity) << R"({"interface":"mgmt0","address":"192.0.2.10"})"))
    return platform::fail(std::string("cannot write ") + kIdentity);
  // The umask may have narrowed the mode the file was created with.
  if (::chmod(kIdentity, 0644) != 0) return platform::fail(std::string("chmod ") + kIdentity + ": " + std::strerror(errno));
  return makeDir("/run/kiv-maintenance", 0700, false);
}

platform::Status startNetwork(BackgroundProcess& daemon, const std::string& binary, const std::string& logPath,
                              std::chrono::seconds limit) {
  KIV_TRY(daemon.start({binary}, logPath));
  if (!networkServing(daemon, limit))
    return platform::fail(std::string("kiv-network does not serve ") + kNetworkSocket + ":\n" + daemon.log());
  return {};
}

}  // namespace kiv::kivtest
