#include "management/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "management/listener.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/options.h"

namespace kiv::management {

namespace http = platform::http;
using platform::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopGrace = 5s;

const platform::Option kOptions[] = {
    {.name = "check-state", .flag = true, .usage = "validate state and print initialization status without secrets"},
};

// Options with one or two hyphens; reading stops at the first argument that is not
// an option, and such arguments are ignored. The exit status once the usage was
// printed (0 for help, 2 for a bad command line), else the check-state value.
std::expected<bool, int> parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto read = platform::readOptions(args, kOptions);
  const std::string usage = platform::optionsUsage(argc > 0 ? argv[0] : "kiv-api", kOptions);
  if (read.help) {
    std::fputs(usage.c_str(), stderr);
    return std::unexpected(0);
  }
  if (read.problem) {
    std::fprintf(stderr, "%s\n%s", read.problem->c_str(), usage.c_str());
    return std::unexpected(2);
  }
  if (!read.has("check-state")) return false;
  auto v = platform::parseBoolOption(read.value("check-state"));
  if (!v) {
    std::fprintf(stderr, "invalid boolean value \"%s\" for -check-state\n%s", read.value("check-state").c_str(),
                 usage.c_str());
    return std::unexpected(2);
  }
  return *v;
}

// SIGINT and SIGTERM as bytes on a pipe; the handler only writes.
int signalWrite = -1;

void onSignal(int) {
  int saved = errno;
  char c = 's';
  (void)!::write(signalWrite, &c, 1);
  errno = saved;
}

class StopTask {
 public:
  platform::Status start(http::Server& server) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return platform::fail(Error::fromErrno("pipe", errno));
    read_ = platform::UniqueFd(p[0]);
    write_ = platform::UniqueFd(p[1]);
    signalWrite = p[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM})
      if (::sigaction(sig, &sa, nullptr) != 0) return platform::fail(Error::fromErrno("sigaction", errno));
    subscribed_ = true;
    // shutdownOnSignal: the first byte is a signal ('s') or the end of serving ('q').
    thread_ = std::thread([this, &server] {
      char c = 0;
      while (::read(read_.get(), &c, 1) < 0 && errno == EINTR) {
      }
      if (c == 's') server.shutdown(kStopGrace);
    });
    return {};
  }
  // Waits for the stop task; after a failure it is told to end without a stop.
  void finish(bool failed) {
    if (failed && write_.valid()) {
      char c = 'q';
      (void)!::write(write_.get(), &c, 1);
    }
    if (thread_.joinable()) thread_.join();
  }
  ~StopTask() {
    finish(true);
    if (!subscribed_) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    signalWrite = -1;
  }

 private:
  platform::UniqueFd read_, write_;
  std::thread thread_;
  bool subscribed_ = false;
};

int failed(const Error& e) {
  platform::logLine(e.message());
  return 1;
}

}  // namespace

int Main(int argc, char** argv, const Environment& env) {
  auto checkState = parseCommandLine(argc, argv);
  if (!checkState) return checkState.error();
  auto settings = readSettings(env);
  if (!settings) return failed(settings.error());
  const bool powerControl = settings->options.PowerControl != nullptr;
  const bool networkControl = settings->options.NetworkControl != nullptr;
  auto server = New(std::move(settings->options));
  if (!server) return failed(server.error());

  if (*checkState) {
    std::printf("initialized=%s\n", (*server)->Initialized() ? "true" : "false");
    std::fflush(stdout);
    return 0;
  }

  http::Limits limits;
  limits.readHeader = 5s;
  limits.readRequest = 15s;
  limits.write = 915s;
  limits.idle = 60s;
  limits.maxHeaderBytes = 16384;
  limits.maxConnections = 16384;
  Server& api = **server;
  http::Server httpServer([&api](http::Request& r, http::Response& w) { api.ServeHTTP(r, w); }, limits);

  StopTask stop;
  if (auto s = stop.start(httpServer); !s) return failed(s.error());
  platform::logf(
      "KIV management API listening on {}; powerControl={}; networkControl={}; standalone VRF/VLAN activation "
      "uses the fixed root helper",
      settings->listen, platform::boolText(powerControl), platform::boolText(networkControl));
  auto listener = apiListener(settings->listen, settings->unixListen);
  if (!listener) return failed(listener.error());
  if (auto s = httpServer.serve(std::move(listener->fd)); !s) return failed(s.error());
  // Serving ends once the stop task has begun the graceful shutdown; it returns
  // when that is over.
  stop.finish(false);
  return 0;
}

}  // namespace kiv::management
