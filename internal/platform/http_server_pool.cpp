// The HTTP server's loops of requests and each one's pool of threads: the event
// loop's thread, the spares that take it over while a handler runs, the threads
// started for requests left waiting, and the end of them all after shutdown.
#include <openssl/crypto.h>
#include <sched.h>

#include "platform/http_server_state.h"

namespace kiv::platform::http {

namespace asio = boost::asio;

namespace {
// Loops of requests, one per core the process may run on: more cores than this
// are the handlers' and the taken-over connections'.
constexpr std::size_t kMaxLoops = 4;
// Threads in an event loop while it keeps up. One waits for every socket; more
// would wake each other at every event. A loop that finds work waiting turn
// after turn for kHandOver (a burst of handshakes or of new connections) calls
// in a parked spare, up to kMaxLooping in all, which parks again once it finds
// nothing to do. Only the requests left pending start threads, so the spares
// a burst needs are there from the start.
constexpr std::size_t kLoopThreads = 1;
constexpr std::ptrdiff_t kMaxLooping = 2;
// Spares kept however long they wait; beyond kMaxParked they end at once, and
// beyond kMinSpares after kIdleExit.
constexpr std::size_t kMinSpares = kMaxLooping - kLoopThreads;
constexpr std::size_t kMaxParked = 16;
constexpr auto kIdleExit = std::chrono::seconds(30);
// How long a handler may hold the loop's only thread before a spare takes the
// loop over, and how long the watcher keeps looking after the loop was last
// left alone.
constexpr auto kHandOver = std::chrono::milliseconds(2);
constexpr auto kWatchFor = std::chrono::seconds(1);
// After a thread failed to start, none is tried again before this pause, which
// grows up to kLongestSpawnPause while starts keep failing: a flood of requests
// without threads costs no more than their refusals.
constexpr auto kFirstSpawnPause = std::chrono::milliseconds(5);
constexpr auto kLongestSpawnPause = std::chrono::seconds(1);
}  // namespace

Status Server::State::startLoops() {
  std::lock_guard l(startMu);
  if (started) return {};
  watcher.start();
  idle.start();
  // The loops that cannot start their threads take no connections.
  std::size_t n = 0;
  while (n < loops.size() && loops[n]->start()) ++n;
  if (n == 0) return fail("cannot start the HTTP server's threads");
  running = n;
  started = true;
  return {};
}

namespace detail {

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::unique_ptr<RequestLoop>> makeLoops(Server::State& st) {
  std::vector<std::unique_ptr<RequestLoop>> loops;
  const std::size_t n = std::clamp<std::size_t>(usableCores(), 1, kMaxLoops);
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<RequestLoop>(st));
  return loops;
}

bool RequestLoop::start() {
  std::lock_guard l(pmu);
  workGuard.emplace(io.get_executor());
  // The loop's thread and its spares, which park at once.
  std::size_t started = 0;
  while (started < kMaxLooping && spawnLocked()) ++started;
  if (started == 0) workGuard.reset();
  return started != 0;
}

// A detached thread in the loop, started with pthread_create so that running out
// of threads is an error code here rather than an exception through std::thread.
// It holds the server's state, and through it this loop.
bool RequestLoop::spawnLocked() {
  struct Held {
    std::shared_ptr<Server::State> st;
    RequestLoop* loop;
  };
  auto* held = new (std::nothrow) Held{st.weak_from_this().lock(), this};
  if (held == nullptr || !held->st) {
    delete held;
    return false;
  }
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete held;
    return false;
  }
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int r = ::pthread_create(
      &id, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Held> owner(static_cast<Held*>(arg));
        owner->loop->run();
        return nullptr;
      },
      held);
  (void)::pthread_attr_destroy(&attr);
  if (r != 0) {
    delete held;
    return false;
  }
  ++threads;
  ++looping;
  return true;
}

namespace {
// A request waits this long for a thread back from a handler before the pool
// starts one more, at most kSpawnBurst at a time: handlers that wait (a daemon
// lock) never keep a quick route from being answered for long, and a burst of
// quick requests starts no crowd of threads.
constexpr auto kStarved = std::chrono::milliseconds(10);
constexpr std::size_t kSpawnBurst = 2;
}  // namespace

// The loop thread that read a request head runs its handler, as long as another
// stays in the loop or a spare is parked to take the loop over should the
// handler run long. Without either the request is left pending; it is refused
// when no thread can start. Pending requests go first and in the order they
// came: a new head waits behind them, and one tried again that must wait once
// more keeps its place at the front. While nothing waits and a spare already
// watches the loop, a request takes no lock on its way in.
RequestLoop::Entry RequestLoop::enterHandler(const std::shared_ptr<Connection>& c, bool retried) {
  if (!retried && waiting.load() == 0) {
    if (leaveLoop(2)) {
      ++entered;
      return Entry::kRun;
    }
    if (watching.load() && parked.load() > wakeups.load()) {
      leaveLoopAlone();
      ++entered;
      return Entry::kRun;
    }
  }
  std::unique_lock l(pmu);
  const bool turn = retried || pending.empty();
  if (turn && leaveLoop(2)) {
    ++entered;
    return Entry::kRun;
  }
  if (turn && parked.load() > wakeups.load()) {
    l.unlock();
    leaveLoopAlone();
    ++entered;
    return Entry::kRun;
  }
  if (poolStopped.load() || st.spawnPause.paused(Clock::now())) return Entry::kRefused;
  try {
    if (retried) {
      pending.push_front(c);
    } else {
      pending.push_back(c);
    }
  } catch (const std::bad_alloc&) {
    return Entry::kRefused;
  }
  waiting.store(pending.size());
  // A thread back from a handler that counted itself in the loop before this
  // request was seen waiting passes its place on here.
  std::shared_ptr<Connection> front;
  if (leaveLoop(2)) {
    ++entered;
    front = std::move(pending.front());
    pending.pop_front();
    waiting.store(pending.size());
    if (front == c) return Entry::kRun;
  }
  armTickLocked();
  l.unlock();
  if (front) retry(front, true);
  return Entry::kPending;
}

// Leaves the loop to `keep` - 1 others: false, leaving nothing, when fewer are
// in it.
bool RequestLoop::leaveLoop(std::ptrdiff_t keep) {
  std::ptrdiff_t n = looping.load();
  while (n >= keep) {
    if (looping.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Leaves the loop to the watching spare, which takes it over should the
// handler run long; one that stopped watching meanwhile is woken. The watcher
// clears `watching` before its last look at `looping`, and this thread leaves
// before its look at `watching`: one of the two sees the other.
void RequestLoop::leaveLoopAlone() {
  unattendedSince.store(Clock::now().time_since_epoch().count());
  --looping;
  if (watching.load()) return;
  std::lock_guard l(pmu);
  if (!watching.load()) pcv.notify_one();  // a spare takes up watching
}

// Back from a handler: when another thread stays in the loop, this thread's
// place in a handler passes straight to the oldest pending request, which runs
// at its connection's next turn and cannot be overtaken again. Otherwise the
// thread counts in the loop again, and the oldest pending request is tried when
// a spare could take the loop over. With nothing waiting it takes no lock.
void RequestLoop::leaveHandler() {
  ++looping;
  if (waiting.load() == 0) return;
  std::shared_ptr<Connection> next;
  bool placed = false;
  {
    std::lock_guard l(pmu);
    if (pending.empty()) return;
    if (leaveLoop(2)) {
      placed = true;
      ++entered;
    } else if (parked.load() <= wakeups.load()) {
      return;
    }
    next = std::move(pending.front());
    pending.pop_front();
    waiting.store(pending.size());
  }
  retry(next, placed);
}

// A place passed on to a request that no longer waits goes back to the loop.
void RequestLoop::returnPlace() { ++looping; }

// One more thread; when none can start, no other is tried before a pause that
// grows while starts keep failing.
bool RequestLoop::spawnOrPauseLocked() {
  if (!spawnLocked()) {
    st.spawnPause.failed(Clock::now());
    return false;
  }
  st.spawnPause.started();
  return true;
}

void SpawnPause::failed(Clock::time_point now) {
  std::lock_guard l(mu_);
  pause_ = pause_ == Duration::zero() ? Duration(kFirstSpawnPause) : std::min<Duration>(pause_ * 2, kLongestSpawnPause);
  until_.store((now + pause_).time_since_epoch().count());
}

void SpawnPause::started() {
  std::lock_guard l(mu_);
  pause_ = Duration::zero();
}

void RequestLoop::armTickLocked() {
  if (tickArmed || poolStopped) return;
  tickArmed = true;
  tick.expires_after(kStarved);
  tick.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onTick();
  });
}

// Pending requests that no handler's end took up for a while get threads of
// their own; when none can start, they are refused, and no thread is tried again
// for a pause that grows while starts keep failing.
void RequestLoop::onTick() {
  std::vector<std::shared_ptr<Connection>> go, refused;
  {
    std::lock_guard l(pmu);
    tickArmed = false;
    if (pending.empty()) return;
    const std::uint64_t begun = entered.load();
    const bool stuck = begun == lastEntered;
    lastEntered = begun;
    if (stuck && !poolStopped.load()) {
      std::size_t started = 0;
      while (started < kSpawnBurst && started < pending.size() && !st.spawnPause.paused(Clock::now())) {
        if (!spawnOrPauseLocked()) break;
        ++started;
      }
      if (started == 0) {
        refused.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
        pending.clear();
      } else {
        for (; started > 0 && !pending.empty(); --started) {
          go.push_back(std::move(pending.front()));
          pending.pop_front();
        }
      }
      waiting.store(pending.size());
    }
    if (!pending.empty()) armTickLocked();
  }
  if (!refused.empty()) st.logFailure("http: cannot start a thread for a request; request refused");
  for (auto& c : refused) refuseBusy(c);
  for (auto& c : go) retry(c);
}

// A parked spare until it is called into the loop (true; the caller counted it
// there), takes over a loop left alone too long (true), or is not needed any
// more (false). One spare at a time watches the loop while handlers leave it
// alone; the others wait to be called.
bool RequestLoop::parkLocked(std::unique_lock<std::mutex>& l) {
  if (parked.load() >= kMaxParked) return false;
  ++parked;
  bool watcher = false;
  bool called = false;
  auto idleSince = Clock::now();
  for (;;) {
    if (poolStopped.load()) break;
    if (wakeups.load() > 0) {
      --wakeups;
      called = true;
      break;
    }
    const auto now = Clock::now();
    // Whoever left the loop last set the time first.
    const bool empty = looping.load() <= 0;
    const auto alone = unattendedAt();
    if (empty && now - alone >= kHandOver) {
      ++looping;
      called = true;
      break;
    }
    if (!watching.load() && (empty || now - alone < kWatchFor)) watching = watcher = true;
    if (watcher) {
      if (!empty && now - alone >= kWatchFor) {
        watching = false;
        // A handler that left the loop meanwhile saw this spare watching.
        if (looping.load() <= 0) {
          watching = true;
          continue;
        }
        watcher = false;
        idleSince = now;
        continue;
      }
      if (empty) {
        pcv.wait_until(l, alone + kHandOver);
      } else {
        pcv.wait_for(l, kHandOver);
      }
      continue;
    }
    (void)pcv.wait_for(l, kIdleExit);
    if (parked.load() > kMinSpares && Clock::now() - idleSince >= kIdleExit) break;
  }
  if (watcher) watching = false;
  --parked;
  return called;
}

// A pool thread: turns of the event loop, each perhaps a whole handler. A turn
// that finds no work waiting blocks for the next event, or parks the thread when
// more than kLoopThreads are in the loop; a spare not called back for a while
// ends. A turn takes the pool's lock only to park or to call a spare in.
void RequestLoop::run() {
  bool inLoop = true;
  Clock::time_point busySince{};  // turns have found work waiting since
  auto turn = [&](bool wait) -> std::size_t {
    try {
      return wait ? io.run_one() : io.poll_one();
    } catch (const std::exception& e) {
      st.logFailure(std::string("http: ") + e.what());
      return 1;
    }
  };
  // Counted once the thread that started this one lets go of the pool.
  std::unique_lock l(pmu);
  l.unlock();
  for (;;) {
    std::size_t ran = turn(false);
    if (io.stopped()) break;
    if (ran == 0) {
      busySince = {};
      if (!poolStopped.load() && leaveLoop(kLoopThreads + 1)) {
        inLoop = false;
        l.lock();
        const bool back = parkLocked(l);
        l.unlock();
        if (!back) break;
        inLoop = true;  // the caller counted this thread in the loop again
        continue;
      }
      if (turn(true) == 0 || io.stopped()) break;
      continue;
    }
    const auto now = Clock::now();
    if (busySince == Clock::time_point{}) {
      busySince = now;
    } else if (now - busySince >= kHandOver && looping.load() < kMaxLooping && !poolStopped.load()) {
      busySince = now;
      std::lock_guard g(pmu);
      if (parked.load() > wakeups.load()) {
        ++wakeups;
        ++looping;
        pcv.notify_one();
      }
    }
  }
  l.lock();
  if (inLoop) --looping;
  const bool last = --threads == 0 && poolStopped.load();
  l.unlock();
  if (last) {
    // The loop was stopped with handlers still queued (closing connections, a
    // taken-over tunnel's last turn): they run here, so no connection stays
    // held by the stopped loop, and through it by this state.
    boost::system::error_code ignored;
    io.restart();
    try {
      io.poll(ignored);
    } catch (const std::exception& e) {
      st.logFailure(std::string("http: ") + e.what());
    }
  }
  // OpenSSL frees a thread's random generators only when the thread ends.
  OPENSSL_thread_stop();
  l.lock();
  pcv.notify_all();
}

// After shutdown: spares end, and the loop threads once the last connection they
// hold is closed; a handler that ignores its ended context keeps only its own
// thread, which leaves as soon as it returns.
void RequestLoop::finish() {
  std::vector<std::shared_ptr<Connection>> refused;
  {
    std::lock_guard l(pmu);
    poolStopped = true;
    tick.cancel();
    refused.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    pending.clear();
    waiting.store(0);
  }
  for (auto& c : refused) refuseBusy(c);
  refused.clear();
  {
    std::lock_guard l(pmu);
    workGuard.reset();
    pcv.notify_all();
  }
  // Every counted connection has ended by now; what is left are handlers that
  // took their connection over or ignore their ended context. The loop stops at
  // once and the last thread to leave runs what it left queued.
  io.stop();
}

}  // namespace detail

void Server::State::finishLoops() {
  watcher.stop();
  idle.stop();
  for (auto& loop : loops) loop->finish();
}

namespace detail {

TakenOverLoops::~TakenOverLoops() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
    // The last owner of the server may be a connection ending on its own loop.
    if (::pthread_equal(loop->thread, ::pthread_self()) != 0) {
      (void)::pthread_detach(loop->thread);
    } else {
      (void)::pthread_join(loop->thread, nullptr);
    }
  }
}

asio::io_context* TakenOverLoops::next() {
  std::lock_guard l(mu_);
  if (wanted_ == 0) wanted_ = std::min(usableCores(), kMaxTakenOverLoops);
  if (loops_.size() < wanted_ && turn_ >= loops_.size()) {
    try {
      auto loop = std::make_shared<Loop>();
      if (start(loop)) loops_.push_back(std::move(loop));
    } catch (const std::exception&) {
      // No memory for a loop: the connection goes to one that runs already.
    }
  }
  if (loops_.empty()) return nullptr;
  auto& loop = loops_[turn_ % loops_.size()];
  turn_ = (turn_ + 1) % wanted_;
  return &loop->io;
}

// Started with pthread_create, so that running out of threads is an answer
// here rather than an exception. The thread holds its loop: one that is left
// to end on its own still has it.
bool TakenOverLoops::start(const std::shared_ptr<Loop>& loop) {
  auto* held = new (std::nothrow) std::shared_ptr<Loop>(loop);
  if (held == nullptr) return false;
  int r = ::pthread_create(
      &loop->thread, nullptr,
      [](void* arg) -> void* {
        std::unique_ptr<std::shared_ptr<Loop>> owner(static_cast<std::shared_ptr<Loop>*>(arg));
        (void)::pthread_setname_np(::pthread_self(), "http-conn-loop");
        auto& io = (*owner)->io;
        while (!io.stopped()) {
          try {
            io.run();
          } catch (const std::exception&) {
            // A handler's failure ends that handler, not the loop.
          }
        }
        OPENSSL_thread_stop();
        return nullptr;
      },
      held);
  if (r != 0) {
    delete held;
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace kiv::platform::http
