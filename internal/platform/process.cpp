#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace kiv::platform {

namespace {

using Clock = Context::Clock;

// Cancellation from another thread cannot wake poll(), so the wait is cut into
// slices of this length and the context is asked after each.
constexpr std::chrono::milliseconds kSlice{50};
// After the program itself has exited, a process it left behind may still hold
// our pipes open; what the program wrote is already in the pipe by then, so we
// wait only this long for the end of the output.
constexpr std::chrono::milliseconds kExitGrace{200};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The child's standard descriptors are set with dup2; a descriptor of ours that
// already sits at 0, 1 or 2 (a daemon started with them closed) would be
// clobbered or left close-on-exec, so ours are kept at 3 and above. Takes
// ownership of `fd` in every case.
Result<Fd> aboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(Error::fromErrno("fcntl", e));
  return Fd(moved);
}

Status setNonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
    return std::unexpected(Error::fromErrno("fcntl", errno));
  return {};
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return std::unexpected(Error::fromErrno("pipe", errno));
  auto r = aboveStdio(p[0]);
  auto w = aboveStdio(p[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// The standard input fed from a buffer is a socket pair rather than a pipe: a
// reader that quits early then gives EPIPE through send(MSG_NOSIGNAL) instead
// of a SIGPIPE that would end the whole daemon.
Result<Pipe> makeInputPair() {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) < 0)
    return std::unexpected(Error::fromErrno("socketpair", errno));
  auto o = aboveStdio(p[0]);
  auto t = aboveStdio(p[1]);
  if (!o) return std::unexpected(o.error());
  if (!t) return std::unexpected(t.error());
  ::shutdown(t->get(), SHUT_WR);
  return Pipe{std::move(*t), std::move(*o)};  // read: the child's end, write: ours
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment without the names that `add` sets, then `add` with
// only the last entry of each name.
std::vector<std::string> buildEnv(const std::vector<std::string>& add) {
  auto addedLater = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < add.size(); ++i)
      if (envName(add[i]) == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!addedLater(envName(entry), 0)) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < add.size(); ++i)
    if (!addedLater(envName(add[i]), i + 1)) env.push_back(add[i]);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (okActions_) ::posix_spawn_file_actions_destroy(&actions_);
    if (okAttr_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return okActions_ && okAttr_; }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;

 private:
  bool okActions_ = false;
  bool okAttr_ = false;
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string text = d != nullptr ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

// One stream of the child's output being collected.
struct Sink {
  Fd fd;
  std::string* out = nullptr;
  std::size_t limit = 0;
  bool* truncated = nullptr;

  // Reads what is there now; false at the end of the stream or on an error.
  bool drain(std::string& buf) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        std::size_t keep = static_cast<std::size_t>(n);
        if (limit != 0) keep = std::min(keep, limit - std::min(limit, out->size()));
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        out->append(buf.data(), keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

int pollTimeout(Clock::time_point now, std::optional<Clock::time_point> until,
                std::chrono::milliseconds slice) {
  auto wait = slice;
  if (until) {
    if (*until <= now) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    wait = std::min(wait, left);
  }
  return static_cast<int>(wait.count());
}

}  // namespace

ProcessResult runProcess(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& opts) {
  ProcessResult res;
  auto failStart = [&](Error e) {
    res.error = std::move(e);
    return res;
  };
  if (auto e = ctx.err()) return failStart(*e);
  if (program.empty() || program.front() != '/')
    return failStart(Error("fork/exec " + program + ": program path is not absolute"));

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  auto argv = pointers(argStore);
  auto envStore = buildEnv(opts.addEnv);
  auto envp = pointers(envStore);

  auto out = makePipe();
  if (!out) return failStart(out.error());
  std::optional<Pipe> err;
  if (!opts.mergeOutput && !opts.discardErrorOutput) {
    auto p = makePipe();
    if (!p) return failStart(p.error());
    err = std::move(*p);
  }
  std::optional<Pipe> in;
  if (opts.input) {
    auto p = makeInputPair();
    if (!p) return failStart(p.error());
    in = std::move(*p);
  }

  SpawnSetup s;
  if (!s.ok()) return failStart(Error("fork/exec " + program + ": cannot prepare the start"));
  int rc = 0;
  if (in)
    rc = ::posix_spawn_file_actions_adddup2(&s.actions_, in->read.get(), 0);
  else
    rc = ::posix_spawn_file_actions_addopen(&s.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions_, out->write.get(), 1);
  if (rc == 0 && !opts.mergeOutput && opts.discardErrorOutput)
    rc = ::posix_spawn_file_actions_addopen(&s.actions_, 2, "/dev/null", O_WRONLY, 0);
  else if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(&s.actions_, err ? err->write.get() : out->write.get(),
                                            2);
  // Its own process group, so that a kill reaches whatever it started; default
  // signal dispositions and an empty mask whatever this thread has set.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&s.attr_, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr_, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr_, &all);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(
        &s.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return failStart(Error::fromErrno("fork/exec " + program, rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &s.actions_, &s.attr_, argv.data(), envp.data());
  if (rc != 0) return failStart(Error::fromErrno("fork/exec " + program, rc));

  // Only the child holds its ends from here on, so the end of its output is seen.
  out->write.reset();
  if (err) err->write.reset();
  if (in) in->read.reset();

  // A pidfd wakes the poll when the child exits; without one the wait is sliced.
  // (Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::vector<Sink> sinks;
  sinks.push_back(Sink{std::move(out->read), &res.output, opts.outputLimit, &res.truncated});
  if (err)
    sinks.push_back(Sink{std::move(err->read), &res.errorOutput, opts.outputLimit, &res.truncated});
  for (auto& k : sinks) (void)setNonblocking(k.fd.get());
  Fd input;
  std::string_view pending;
  if (in) {
    input = std::move(in->write);
    (void)setNonblocking(input.get());
    pending = *opts.input;
    if (pending.empty()) input.reset();
  }

  std::string buf(64 * 1024, '\0');
  bool reaped = false;
  int status = 0;
  std::optional<Clock::time_point> graceEnd;

  auto reap = [&](int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        reaped = true;
        pidfd.reset();
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Reaped by someone else (SIGCHLD ignored): nothing is known of its end.
        reaped = true;
        status = -1;
        pidfd.reset();
      }
      return;
    }
  };

  for (;;) {
    bool outputOpen =
        std::any_of(sinks.begin(), sinks.end(), [](const Sink& k) { return k.fd.valid(); });
    if (reaped && !outputOpen) break;
    auto now = Clock::now();
    if (reaped && graceEnd && now >= *graceEnd) break;

    if (auto e = ctx.err()) {
      // The program has already ended: its own status stands, only the wait
      // for leftover holders of the pipe is cut short.
      if (reaped) break;
      ::killpg(pid, SIGKILL);
      ::kill(pid, SIGKILL);  // should the group not have been made
      reap(0);
      for (auto& k : sinks)
        if (k.fd.valid()) k.drain(buf);
      res.error = *e;
      return res;
    }

    std::vector<pollfd> pfds;
    for (auto& k : sinks)
      if (k.fd.valid()) pfds.push_back({k.fd.get(), POLLIN, 0});
    std::size_t inputAt = pfds.size();
    if (input.valid()) pfds.push_back({input.get(), POLLOUT, 0});
    std::size_t pidAt = pfds.size();
    if (pidfd.valid()) pfds.push_back({pidfd.get(), POLLIN, 0});

    std::optional<Clock::time_point> until = ctx.deadline();
    if (graceEnd && (!until || *graceEnd < *until)) until = graceEnd;
    auto slice = pidfd.valid() || reaped ? kSlice : std::chrono::milliseconds(10);
    int n = ::poll(pfds.data(), pfds.size(), pollTimeout(now, until, slice));
    if (n < 0 && errno != EINTR) {
      res.error = Error::fromErrno("poll", errno);
      break;
    }

    for (auto& k : sinks)
      if (k.fd.valid()) k.drain(buf);

    if (input.valid() && n > 0 && pfds[inputAt].revents != 0) {
      while (!pending.empty()) {
        ssize_t w = ::send(input.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (w > 0) {
          pending.remove_prefix(static_cast<std::size_t>(w));
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        pending = {};  // the child stopped reading: the rest is not wanted
      }
      if (pending.empty()) input.reset();
    }

    if (!reaped && (!pidfd.valid() || (n > 0 && pfds[pidAt].revents != 0))) {
      reap(WNOHANG);
      if (reaped) {
        input.reset();
        graceEnd = Clock::now() + kExitGrace;
      }
    }
  }

  if (!reaped) {
    // Only a failed poll leaves the loop early: do not leave the child behind.
    ::killpg(pid, SIGKILL);
    reap(0);
  }
  if (res.error) return res;
  if (status == -1) {
    res.error = Error("wait " + program + ": exit status unknown");
    return res;
  }
  if (WIFEXITED(status)) res.exitStatus = WEXITSTATUS(status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) res.error = Error(exitText(status));
  return res;
}

}  // namespace kiv::platform
