#include "hostnetwork/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "hostnetwork/safety.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::Status;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr char kGroup[] = "kiv";
constexpr char kRuntimeDir[] = "/run/kiv-network";
constexpr char kStateDir[] = "/var/lib/kiv-network";
constexpr char kControlSocket[] = "/run/kiv-network/control.sock";
constexpr auto kProbeTimeout = 1000ms;
constexpr auto kRecoveryDeadline = 900s;
constexpr auto kPassDeadline = 900s;
constexpr auto kPeriod = 1s;
constexpr auto kStopGrace = 10s;

// Creates the directory and its missing parents with `mode`.
Status makeDirectories(const std::string& path, mode_t mode) {
  std::string clean = platform::cleanPath(path);
  for (std::size_t at = 1; at <= clean.size(); ++at) {
    if (at != clean.size() && clean[at] != '/') continue;
    std::string part = clean.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return platform::fail(Error::fromErrno("create " + part, errno));
  }
  return {};
}

// Makes `path` a host-control directory of root and `group` with exactly `mode`.
// A mode that lets others write is refused as found, never repaired first.
Status prepareDirectory(const std::string& path, mode_t mode, gid_t group, const char* invalid) {
  KIV_TRY(makeDirectories(path, mode));
  KIV_TRY(CheckRootPath(path, false));
  auto seen = platform::lstatPath(path);
  if (!seen) return std::unexpected(seen.error());
  if (seen->isSymlink() || !seen->isDirectory()) return platform::fail(invalid);
  auto dir = platform::openNoFollow(path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().sysErrno() == ELOOP || dir.error().sysErrno() == ENOTDIR)
      return platform::fail(invalid);
    return std::unexpected(dir.error());
  }
  auto opened = platform::statFd(dir->get());
  if (!opened) return std::unexpected(opened.error());
  if (!opened->isDirectory() || !opened->sameFile(*seen)) return platform::fail(invalid);
  if (::fchown(dir->get(), 0, group) != 0)
    return platform::fail(Error::fromErrno("chown " + path, errno));
  if (::fchmod(dir->get(), mode) != 0) return platform::fail(Error::fromErrno("chmod " + path, errno));
  return {};
}

// A socket left at the control path belongs to a live instance unless connecting
// to it is refused. A connect that times out found the listener's queue full: a
// live instance at its connection cap, never a stale socket. Any other failure
// stops the start too.
Status probeControlSocket() {
  auto info = platform::lstatPath(kControlSocket);
  if (!info) {
    if (info.error().is(platform::kNotFound)) return {};
    return std::unexpected(info.error());
  }
  if (!info->isSocket()) return platform::fail("control path is not a socket");
  auto conn = platform::connectUnix(kControlSocket, kProbeTimeout);
  if (conn || conn.error().sysErrno() == ETIMEDOUT) return platform::fail("network helper already running");
  if (conn.error().sysErrno() != ECONNREFUSED) return std::unexpected(conn.error());
  if (::unlink(kControlSocket) != 0 && errno != ENOENT)
    return platform::fail(Error::fromErrno(std::string("remove ") + kControlSocket, errno));
  return {};
}

// The signal channel: the handler only writes a byte, whichever thread it lands on.
int stopWrite = -1;

void onStopSignal(int) {
  int saved = errno;
  char c = 0;
  (void)!::write(stopWrite, &c, 1);
  errno = saved;
}

class StopSignals {
 public:
  Status subscribe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return platform::fail(Error::fromErrno("pipe", errno));
    read_ = platform::UniqueFd(p[0]);
    write_ = platform::UniqueFd(p[1]);
    stopWrite = p[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT})
      if (::sigaction(sig, &sa, nullptr) != 0) return platform::fail(Error::fromErrno("sigaction", errno));
    subscribed_ = true;
    return {};
  }
  ~StopSignals() {
    if (!subscribed_) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    stopWrite = -1;
  }
  int fd() const { return read_.get(); }
  // Stops the reconciliation task as a signal would (a serving failure).
  void stop() { onStopSignal(0); }

 private:
  platform::UniqueFd read_, write_;
  bool subscribed_ = false;
};

// One pass a second until a stop arrives, then the graceful shutdown. A signal or
// a tick is only noticed between passes; a tick that falls due during a long pass
// starts the next one at once and the ones missed beyond it are dropped.
void reconcile(Server& server, int stopFd, http::Server& httpServer) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + kPeriod;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    pollfd p{stopFd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;
    if (Clock::now() < next) continue;
    if (!server.Reconcile(Context::background().withTimeout(kPassDeadline)))
      platform::logLine("network reconciliation unavailable");
    next += kPeriod;
    auto now = Clock::now();
    if (next <= now) next += std::chrono::floor<std::chrono::seconds>(now - next) / kPeriod * kPeriod;
  }
  httpServer.shutdown(kStopGrace);
}

struct RemoveControlSocket {
  ~RemoveControlSocket() { ::unlink(kControlSocket); }
};

int failed(const Error& e) {
  platform::logLine(e.message());
  return 1;
}

}  // namespace

int run(const DaemonOptions& opts) {
  if (::geteuid() != 0) {
    platform::logLine("kiv-network requires root");
    return 1;
  }
  auto group = groupID(kGroup);
  if (!group) return failed(group.error());
  if (auto s = prepareDirectory(kRuntimeDir, 0750, *group, "invalid network runtime directory"); !s)
    return failed(s.error());
  if (auto s = probeControlSocket(); !s) return failed(s.error());
  if (auto s = prepareDirectory(kStateDir, 0700, 0, "invalid network state directory"); !s)
    return failed(s.error());

  Server server{.StateDir = kStateDir, .EnableManagement = true};
  // No socket exists while recovery runs, so kiv-api finds the daemon unavailable.
  if (auto s = server.Recover(Context::background().withTimeout(kRecoveryDeadline)); !s)
    return failed(s.error());

  auto listener = http::listenUnix(kControlSocket);
  if (!listener) return failed(listener.error());
  RemoveControlSocket removeSocket;
  if (::chown(kControlSocket, 0, *group) != 0)
    return failed(Error::fromErrno(std::string("chown ") + kControlSocket, errno));
  if (::chmod(kControlSocket, 0660) != 0)
    return failed(Error::fromErrno(std::string("chmod ") + kControlSocket, errno));

  http::Limits limits;
  limits.readHeader = 5s;
  limits.readRequest = 15s;
  limits.write = 905s;
  limits.idle = 30s;
  limits.maxHeaderBytes = 8192;
  limits.maxConnections = 16384;
  http::Server httpServer(
      [&server, &opts](http::Request& req, http::Response& res) {
        if (opts.handler)
          opts.handler(server, req, res);
        else
          server.ServeHTTP(req, res);
      },
      limits);

  StopSignals signals;
  if (auto s = signals.subscribe(); !s) return failed(s.error());
  std::thread reconciler(reconcile, std::ref(server), signals.fd(), std::ref(httpServer));
  auto served = httpServer.serve(std::move(*listener));
  if (!served) signals.stop();
  reconciler.join();
  if (!served) return failed(served.error());
  return 0;
}

}  // namespace kiv::hostnetwork
