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
#include <mutex>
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

// A started child and our ends of its pipes.
struct Child {
  pid_t pid = -1;
  Pipe out;
  std::optional<Pipe> err;
  std::optional<Pipe> in;
};

// Starts `program` in a process group of its own with the descriptors `opts`
// asks for; the child's ends of the pipes are still open in the result.
Result<Child> spawnChild(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  if (program.empty() || program.front() != '/')
    return std::unexpected(Error("fork/exec " + program + ": program path is not absolute"));

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  auto argv = pointers(argStore);
  auto envStore = buildEnv(opts.addEnv);
  auto envp = pointers(envStore);

  Child c;
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  c.out = std::move(*out);
  if (!opts.mergeOutput && !opts.discardErrorOutput) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    c.err = std::move(*p);
  }
  if (opts.input) {
    auto p = makeInputPair();
    if (!p) return std::unexpected(p.error());
    c.in = std::move(*p);
  }

  SpawnSetup s;
  if (!s.ok()) return std::unexpected(Error("fork/exec " + program + ": cannot prepare the start"));
  int rc = 0;
  if (c.in)
    rc = ::posix_spawn_file_actions_adddup2(&s.actions_, c.in->read.get(), 0);
  else
    rc = ::posix_spawn_file_actions_addopen(&s.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions_, c.out.write.get(), 1);
  if (rc == 0 && !opts.mergeOutput && opts.discardErrorOutput)
    rc = ::posix_spawn_file_actions_addopen(&s.actions_, 2, "/dev/null", O_WRONLY, 0);
  else if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(&s.actions_, c.err ? c.err->write.get() : c.out.write.get(), 2);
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
  if (rc != 0) return std::unexpected(Error::fromErrno("fork/exec " + program, rc));

  rc = ::posix_spawn(&c.pid, program.c_str(), &s.actions_, &s.attr_, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(Error::fromErrno("fork/exec " + program, rc));
  return c;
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
  auto child = spawnChild(program, args, opts);
  if (!child) return failStart(child.error());
  const pid_t pid = child->pid;
  Pipe* out = &child->out;
  std::optional<Pipe>& err = child->err;
  std::optional<Pipe>& in = child->in;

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

    // The end of the output mostly means the program is exiting: by the time
    // we run again it has usually ended, and asking now saves a wake-up of
    // its own for the pidfd.
    const bool outputEnded =
        std::none_of(sinks.begin(), sinks.end(), [](const Sink& k) { return k.fd.valid(); });
    if (!reaped && (!pidfd.valid() || outputEnded || (n > 0 && pfds[pidAt].revents != 0))) {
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

// ---- A started process ----

struct StartedProcess::State {
  Context ctx = Context::background();
  std::string program;
  pid_t pid = -1;
  Fd out;
  Fd pidfd;
  std::mutex mu;  // guards the fields below: read() and wait() may run on two threads
  bool reaped = false;
  bool killed = false;  // killed at the context's end while it still ran
  int status = 0;

  // Reaps without waiting when the child has ended; under mu.
  void reapNow() {
    if (reaped) return;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        if (r < 0) status = -1;
        reaped = true;
        pidfd.reset();
        return;
      }
      if (r == 0) return;
    }
  }

  // Nothing is left running or unreaped behind a process given up on.
  ~State() {
    if (reaped) return;
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // At the context's end: kills the group unless the program has already ended
  // (its own status then stands). The pid stays ours until reaped, so the group
  // named by it is still the program's.
  void endWithContext() {
    std::lock_guard held(mu);
    reapNow();
    if (reaped || killed) return;
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  }
};

StartedProcess::StartedProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Result<std::size_t> StartedProcess::read(char* buf, std::size_t n) {
  std::optional<Clock::time_point> graceEnd;
  for (;;) {
    if (!s_->out.valid()) return 0;
    if (s_->ctx.done()) {
      s_->endWithContext();
      // Only something the program left behind in another group can hold the
      // pipe open past this.
      if (!graceEnd) graceEnd = Clock::now() + kExitGrace;
    }
    ssize_t got = ::read(s_->out.get(), buf, n);
    if (got >= 0) {
      if (got == 0) s_->out.reset();
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      s_->out.reset();
      return std::unexpected(Error::fromErrno("read " + s_->program + " output", e));
    }
    auto now = Clock::now();
    if (graceEnd && now >= *graceEnd) {
      s_->out.reset();
      return 0;
    }
    pollfd p{s_->out.get(), POLLIN, 0};
    auto until = graceEnd ? graceEnd : s_->ctx.deadline();
    if (::poll(&p, 1, pollTimeout(now, until, kSlice)) < 0 && errno != EINTR)
      return std::unexpected(Error::fromErrno("poll", errno));
  }
}

std::optional<Error> StartedProcess::wait() {
  for (;;) {
    if (s_->ctx.done()) s_->endWithContext();
    std::unique_lock held(s_->mu);
    if (s_->killed) {
      while (::waitpid(s_->pid, &s_->status, 0) < 0 && errno == EINTR) {
      }
      s_->reaped = true;
      s_->pidfd.reset();
      return s_->ctx.err();
    }
    s_->reapNow();
    if (s_->reaped) break;
    const int pidfd = s_->pidfd.get();
    held.unlock();
    auto now = Clock::now();
    int timeout = pollTimeout(now, s_->ctx.deadline(), pidfd >= 0 ? kSlice : std::chrono::milliseconds(10));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, timeout);
    } else {
      ::usleep(static_cast<useconds_t>(timeout) * 1000);
    }
  }
  const int status = s_->status;
  if (status == -1) return Error("wait " + s_->program + ": exit status unknown");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return Error(exitText(status));
}

Result<StartedProcess> startProcess(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const ProcessOptions& opts) {
  if (auto e = ctx.err()) return std::unexpected(*e);
  ProcessOptions o = opts;
  o.input.reset();
  if (!o.mergeOutput) o.discardErrorOutput = true;
  auto child = spawnChild(program, args, o);
  if (!child) return std::unexpected(child.error());
  auto s = std::make_unique<StartedProcess::State>();
  s->ctx = ctx;
  s->program = program;
  s->pid = child->pid;
  s->out = std::move(child->out.read);
  child->out.write.reset();
  (void)setNonblocking(s->out.get());
  s->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0)));
  return StartedProcess(std::move(s));
}

}  // namespace kiv::platform
