/*
 * Runs charon on a worker thread for the life of the object. The constructor writes a
 * configuration that puts the VICI socket in the test's tree, then polls for the socket file.
 * sharedKeys() opens a new VICI connection for each request.
 */
#include "kivtest/charon.h"

#include <unistd.h>

#include <chrono>

#include "platform/vici.h"

namespace kiv::kivtest {

using namespace std::chrono_literals;

Charon::Charon(const TempTree& tree, const std::string& plugins) : socket_(tree.path("charon.vici")) {
  const std::string conf = tree.write("strongswan.conf", R"(charon {
  load = )" + plugins + R"(
  install_routes = no
  plugins {
    vici {
      socket = unix://)" + socket_ + R"(
    }
  }
}
)");
  thread_ = std::thread([this, conf] {
    platform::ProcessOptions opts;
    opts.addEnv = {"STRONGSWAN_CONF=" + conf};
    opts.outputLimit = 1 << 16;
    run_ = platform::runProcess(ctx_, kCharon, {}, opts);
  });
  for (int i = 0; i < 300 && ::access(socket_.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
}

Charon::~Charon() {
  ctx_.cancel();
  // The thread stores its result in run_, so it has to end before the members are destroyed;
  // destroying a std::thread that is still joinable would also terminate the program.
  thread_.join();
}

platform::Result<std::vector<std::string>> Charon::sharedKeys() const {
  auto c = platform::ViciClient::connect(platform::Context::background(), socket_, 5000ms);
  if (!c) return std::unexpected(c.error());
  auto answer = c->request(platform::Context::background(), platform::kViciGetShared, {});
  if (!answer) return std::unexpected(answer.error());
  if (answer->list("keys") == nullptr) return platform::fail("charon listed no keys member");
  return *answer->list("keys");
}

}  // namespace kiv::kivtest
