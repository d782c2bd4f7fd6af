#pragma once
// The state the HTTP server's files share: the server's own state (its pool of
// event-loop threads, its connections and listeners), the watcher of requests
// inside their handlers and the rate-limited log. Only the server's .cpp files
// include it.

#include <pthread.h>
#include <sys/epoll.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/http_transport.h"
#include "platform/log.h"

namespace kiv::platform::http {
namespace detail {

namespace asio = boost::asio;

// A log line at most once a second, so a flood of refusals costs no more than that.
class RateLog {
 public:
  void operator()(bool quiet, std::string_view message) {
    if (quiet) return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = last_.load();
    if (last != kNever && now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
      return;
    if (!last_.compare_exchange_strong(last, now)) return;
    logLine(message);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_{kNever};
};

// A new epoll set that the loop watches through `desc`; -1 when none can be made.
inline int newEpollSet(asio::posix::stream_descriptor& desc) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  boost::system::error_code ec;
  desc.assign(ep, ec);
  if (!ec) return ep;
  ::close(ep);
  return -1;
}

// A request inside its handler, on the stack of the thread that runs it.
struct RunningRequest {
  int fd = -1;
  Context ctx = Context::background();
  Clock::time_point since{};
  std::uint64_t id = 0;  // its key in the watched set; 0 while not watched
  bool listed = false;
  RunningRequest* prev = nullptr;
  RunningRequest* next = nullptr;
};

// Knows the requests inside their handlers (shutdown's last resort closes their
// sockets) and cancels a request's context when its client goes away (closes or
// resets the connection) while the handler runs. One epoll set holds the
// watched requests and the event loop watches that set, so a request costs no
// watcher thread. A handler joins the set only once it has run for kWatchAfter:
// quick answers, nearly all of them, cost no system call here, and a client that
// left before then is seen at once when its socket joins.
class PeerWatcher {
 public:
  static constexpr auto kWatchAfter = std::chrono::milliseconds(10);

  explicit PeerWatcher(asio::io_context& io) : desc_(asio::make_strand(io)), tick_(desc_.get_executor()) {}

  void start() {
    std::lock_guard l(mu_);
    ep_ = newEpollSet(desc_);
    if (ep_ >= 0) arm();
  }

  // From the start of the handler until its end or until the socket changes hands.
  void begin(RunningRequest& r) {
    std::lock_guard l(mu_);
    r.since = Clock::now();
    r.prev = tail_;
    r.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &r;
    tail_ = &r;
    r.listed = true;
    if (!ticking_ && ep_ >= 0) armTick(r.since + kWatchAfter);
  }

  // Before the socket closes or changes hands; a second call does nothing.
  void end(RunningRequest& r) {
    std::lock_guard l(mu_);
    if (!r.listed) return;
    (r.prev != nullptr ? r.prev->next : head_) = r.next;
    (r.next != nullptr ? r.next->prev : tail_) = r.prev;
    r.listed = false;
    if (r.id == 0) return;
    if (ep_ >= 0) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
    contexts_.erase(std::exchange(r.id, 0));
  }

  // Ends the reads and writes of every running request (shutdown after its grace).
  void shutdownRunning() {
    std::lock_guard l(mu_);
    for (RunningRequest* r = head_; r != nullptr; r = r->next) ::shutdown(r->fd, SHUT_RDWR);
  }

  void stop() {
    asio::post(desc_.get_executor(), [this] {
      std::lock_guard l(mu_);
      boost::system::error_code ec;
      desc_.close(ec);
      tick_.cancel();
      ep_ = -1;
      contexts_.clear();
      for (RunningRequest* r = head_; r != nullptr; r = r->next) r->id = 0;
    });
  }

 private:
  // Under mu_.
  void armTick(Clock::time_point at) {
    ticking_ = true;
    tick_.expires_at(at);
    tick_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) onTick();
    });
  }

  // Handlers that have run for kWatchAfter join the watched set; the next look
  // comes when the oldest of the others gets there.
  void onTick() {
    std::lock_guard l(mu_);
    ticking_ = false;
    if (ep_ < 0) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (RunningRequest* r = head_; r != nullptr; r = r->next) {
      if (r->id != 0) continue;
      if (now - r->since < kWatchAfter) {
        if (!next) next = r->since + kWatchAfter;
        continue;
      }
      watchLocked(*r);
    }
    if (next) armTick(*next);
  }

  // A request that cannot be watched keeps a context that ends only with the
  // handler or the server.
  void watchLocked(RunningRequest& r) {
    std::uint64_t id = ++next_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    try {
      contexts_.emplace(id, r.ctx);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, r.fd, &ev) != 0) {
      contexts_.erase(id);
      return;
    }
    r.id = id;
  }

  void arm() {
    desc_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (!woke(ec, kicked_)) return;
      epoll_event events[64];
      std::vector<Context> gone;
      {
        std::lock_guard l(mu_);
        if (ep_ < 0) return;
        int n = ::epoll_wait(ep_, events, 64, 0);
        for (int i = 0; i < n; ++i) {
          // epoll_event is packed: copy the key out before binding a reference to it.
          const std::uint64_t key = events[i].data.u64;
          auto it = contexts_.find(key);
          if (it == contexts_.end()) continue;
          gone.push_back(std::move(it->second));
          contexts_.erase(it);
        }
        arm();
      }
      for (auto& c : gone) c.cancel();
    });
    kickIfReady(desc_, POLLIN, kicked_);
  }

  std::mutex mu_;
  asio::posix::stream_descriptor desc_;
  asio::steady_timer tick_;  // armed while a running handler is not yet watched
  bool ticking_ = false;
  int ep_ = -1;
  bool kicked_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Context> contexts_;
  RunningRequest* head_ = nullptr;  // oldest first
  RunningRequest* tail_ = nullptr;
};

// The loops of taken-over connections: each connection stays on one loop, each
// loop is one thread of its own, and connections are dealt round them in turn.
// A long-lived stream (a tunnel) so never waits behind the requests' handlers,
// and several of them use several cores. A loop's thread starts with the first
// connection dealt to it: up to one per core the process may run on, at most
// kMaxTakenOverLoops.
class TakenOverLoops {
 public:
  static constexpr std::size_t kMaxTakenOverLoops = 8;
  TakenOverLoops() = default;
  TakenOverLoops(const TakenOverLoops&) = delete;
  TakenOverLoops& operator=(const TakenOverLoops&) = delete;
  // Stops every loop and waits for its thread, unless that is the calling one.
  ~TakenOverLoops();
  // The loop for the next connection; null when no loop's thread can start and
  // none runs. The server's own loop stops at shutdown, which a taken-over
  // connection outlives, so it is no place for one.
  asio::io_context* next();

 private:
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    pthread_t thread{};
  };
  static bool start(const std::shared_ptr<Loop>& loop);

  std::mutex mu_;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::size_t wanted_ = 0;  // read off the process's cores at the first connection
  std::size_t turn_ = 0;
};

class Connection;
class Listener;

// Plain connections that have waited a while for their next request, held as a
// socket, its deadline and its listener in an epoll set of their own instead of
// as a whole connection on the loop: thousands of idle clients then cost little
// memory. A socket that becomes readable (or hangs up) turns back into a
// connection at once; one whose deadline passes is closed. Parked sockets stay
// counted by the server and their listener until they end.
class IdleSockets {
 public:
  IdleSockets(asio::io_context& io, Server::State& st)
      : st_(st), desc_(asio::make_strand(io)), tick_(desc_.get_executor()) {}

  void start();
  // Takes `fd` and `listener` and returns true, or leaves both with the caller
  // (shutting down, out of memory, no epoll set).
  bool park(UniqueFd& fd, std::shared_ptr<Listener>& listener, Clock::time_point deadline);
  // Shutdown: every parked socket closes and stops being counted; none parks after.
  void closeAll();
  void stop();

 private:
  struct Parked {
    UniqueFd fd;
    Clock::time_point deadline;
    std::shared_ptr<Listener> listener;
  };

  void arm();
  void armTickLocked(Clock::time_point at);
  void onTick();

  Server::State& st_;
  std::mutex mu_;
  asio::posix::stream_descriptor desc_;
  asio::steady_timer tick_;  // armed at the earliest deadline while any is parked
  bool ticking_ = false;
  Clock::time_point tickAt_{};
  bool kicked_ = false;
  bool closed_ = false;
  int ep_ = -1;
  std::uint64_t next_ = 0;
  // Keyed by the number the epoll set reports, and ordered by deadline.
  std::map<std::uint64_t, Parked> parked_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
};

// A counted socket made a connection: a new one, or a parked one whose request
// is here (`parked`: the deadline it was parked with); and the end of a parked
// one that never came back (http_server.cpp).
void adopt(Server::State& st, UniqueFd fd, std::shared_ptr<Listener> listener,
           std::optional<Clock::time_point> parked);
void endParked(Server::State& st, Listener& listener);

// A pending request tried again on its connection's strand, and one refused
// there for want of a thread (http_server.cpp).
void retry(const std::shared_ptr<Connection>& c, bool placed = false);
void refuseBusy(const std::shared_ptr<Connection>& c);

// After a thread failed to start, no loop tries another before `until`: threads
// run out for the whole process, so one loop's failure holds for all of them.
class SpawnPause {
 public:
  bool paused(Clock::time_point now) const { return now.time_since_epoch().count() < until_.load(); }
  void failed(Clock::time_point now);
  void started();

 private:
  std::mutex mu_;
  Duration pause_{};
  std::atomic<Clock::rep> until_{0};
};

// One event loop of requests: an io_context (an epoll set) and the pool of
// threads that run it. One thread is in the loop while it keeps up; the one that
// reads a whole request head runs its handler there and then, and a parked spare
// takes over the loop should the handler run long, so an answer costs no
// hand-off between threads. Each connection stays on one loop, and the loops
// share nothing but the server, so their threads never wait for each other.
// The threads are detached and hold the server's state while they run.
struct RequestLoop {
  explicit RequestLoop(Server::State& server) : st(server) {}
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  Server::State& st;
  // Declared before everything that waits on it, so it goes last.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;

  // The pool. Its counters are atomics, read and changed without the lock on
  // the way in and out of a quick handler; the lock guards the rest and the
  // spares' waits.
  std::mutex pmu;
  std::condition_variable pcv;
  std::size_t threads = 0;               // alive (under pmu)
  // In the event loop: neither in a handler nor parked. A thread whose place
  // passed to a waiting request is back in the loop uncounted until that
  // request's handler begins, and may leave it meanwhile: the count may then
  // drop below zero for a moment, and the loop counts as left alone.
  std::atomic<std::ptrdiff_t> looping{0};
  std::atomic<std::size_t> parked{0};    // spares waiting to be called back into the loop (changed under pmu)
  std::atomic<std::size_t> wakeups{0};   // calls not yet taken up by a parked thread (changed under pmu)
  // While the loop's only thread runs a handler, nobody is in the loop: a spare
  // (the watcher) looks every little while and takes the loop over once that
  // handler has run for kHandOver. It keeps looking for a while after the loop
  // was last left alone, so a run of quick handlers costs no wake-up each.
  std::atomic<bool> watching{false};  // changed under pmu
  std::atomic<Clock::rep> unattendedSince{0};  // the last time the loop was left alone
  Clock::time_point unattendedAt() const { return Clock::time_point(Clock::duration(unattendedSince.load())); }
  std::atomic<bool> poolStopped{false};
  // Requests whose head arrived when their thread was the loop's last: they wait
  // for a thread back from a handler, or for one more thread. Under pmu, with
  // their number in `waiting` for those that look without the lock.
  std::deque<std::shared_ptr<Connection>> pending;
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::uint64_t> entered{0};  // handlers begun so far
  std::uint64_t lastEntered = 0;          // at the last starvation check (under pmu)
  bool tickArmed = false;
  asio::steady_timer tick{asio::make_strand(io)};

  // Its threads: false when none could start.
  bool start();
  // Shutdown: pending requests are refused, spares end, and the loop stops.
  void finish();
  bool spawnLocked();
  bool spawnOrPauseLocked();
  enum class Entry { kRun, kPending, kRefused };
  Entry enterHandler(const std::shared_ptr<Connection>& c, bool retried);
  bool leaveLoop(std::ptrdiff_t keep);
  void leaveLoopAlone();
  void leaveHandler();
  void returnPlace();
  bool parkLocked(std::unique_lock<std::mutex>& l);
  void armTickLocked();
  void onTick();
  void run();
};

// The loops of a server: one per core the process may run on, at most four.
std::vector<std::unique_ptr<RequestLoop>> makeLoops(Server::State& st);
std::size_t usableCores();

}  // namespace detail

namespace asio = boost::asio;
using detail::Clock;
using detail::Connection;
using detail::Listener;

// Shared by the server object, its loops' threads and every connection, so a
// connection that outlives shutdown() (a handler that ignores its ended context)
// never touches freed state.
struct Server::State : std::enable_shared_from_this<Server::State> {
  Handler handler;
  Limits limits;
  UniqueFd killFd;  // eventfd: readable once the grace time is over (abort everything)
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  int connections = 0;          // accepted and neither ended nor taken over
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open;
  std::vector<std::shared_ptr<Listener>> listeners;
  Context base = Context::background().withCancel();
  SSL_CTX* tlsCtx = nullptr;  // our own reference; null: plain connections
  detail::RateLog log;

  // Declared before everything that waits on them, so they go last.
  std::vector<std::unique_ptr<detail::RequestLoop>> loops = detail::makeLoops(*this);
  detail::PeerWatcher watcher{loops.front()->io};
  detail::IdleSockets idle{loops.front()->io, *this};
  detail::TakenOverLoops takenOverLoops;

  std::mutex startMu;
  bool started = false;     // under startMu
  std::size_t running = 0;  // loops that started: set before the first listener
  std::atomic<std::size_t> dealt{0};
  detail::SpawnPause spawnPause;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (tlsCtx != nullptr) SSL_CTX_free(tlsCtx);
  }

  void logFailure(std::string_view message) { log(limits.quiet, message); }
  Status startLoops();
  void finishLoops();
  // The loop for the next connection, in turn.
  detail::RequestLoop& nextLoop() { return *loops[dealt.fetch_add(1, std::memory_order_relaxed) % running]; }
};

}  // namespace kiv::platform::http
