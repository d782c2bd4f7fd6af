#include "kivtest/network_daemon.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace kiv::kivtest {

using namespace std::chrono_literals;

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
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(r.output.c_str() + nl + 1);
  a.body = r.output.substr(0, nl);
  return a;
}

bool networkServing(BackgroundProcess& daemon, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && daemon.running()) {
    if (platform::connectUnix(kNetworkSocket, 100ms)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace kiv::kivtest
