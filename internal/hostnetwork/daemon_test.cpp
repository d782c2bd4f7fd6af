/*
 * Exercises kiv-network from the outside as a separate process, judging it by its exit status, its
 * log, its answers over the control socket and the files it leaves. A Daemon object forks the
 * process, which either executes the real program or calls run() with a handler of the test's own.
 * Most tests wait for serving(), send requests with curl and end with stop(); the start-up
 * refusals go straight to wait(). The paths under /run and /var/lib are fixed, so two tests
 * sharing one file system view cannot run at the same time.
 */
#include "hostnetwork/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostnetwork/safety.h"
#include "kivtest/openconnect.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"
#include "platform/socket.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;

constexpr char kRuntimeDir[] = "/run/kiv-network";
constexpr char kSocket[] = "/run/kiv-network/control.sock";
// 64 characters, 32 zeros and then 32 times "e". The daemon accepts this form; with the last
// character replaced by "E" it refuses it.
const std::string kOwner = std::string(32, '0') + std::string(32, 'e');

// One kiv-network process of the test, its standard error kept in a file.
class Daemon {
 public:
  // Runs the real program (after `prefix`, e.g. a user switch).
  explicit Daemon(std::string log, std::vector<std::string> prefix = {}) : log_(std::move(log)) {
    // The program comes last, so a prefix such as prlimit or setpriv takes it as the command to
    // run; with no prefix it is argv[0] itself.
    prefix.push_back(KIV_NETWORK_BINARY);
    start([&] {
      // The pointers lead into the strings of `prefix`, which stay alive because this body runs in
      // the forked child before the constructor returns there. execv needs the closing null
      // pointer.
      std::vector<char*> argv;
      for (auto& a : prefix) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // Reached only when execv fails, since a successful one never returns. 127 is the shell's
      // status for a command not found, and RequiresRoot skips on it.
      return 127;
    });
  }
  // Runs the daemon's code in a child of the test with a handler of the test's own.
  Daemon(std::string log, DaemonOptions opts) : log_(std::move(log)) {
    // The handler runs in the child's copy of memory, so nothing it writes to captured variables
    // reaches the test. Handlers report through files instead.
    start([&] { return run(opts); });
  }
  // Kills and reaps a child that a failed assertion left running, so that it does not hold the
  // control socket into the next test. After a successful wait() pid_ is -1 and nothing is
  // signalled.
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ends within `limit`, -1 when it does not
  // (or is killed by a signal).
  int wait(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG makes this a poll that gives 0 while the child still runs; a blocking waitpid
      // could not keep to the limit.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // The child is reaped and its pid may be reused, so the destructor must not signal it any
        // more.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Asks for the orderly stop and returns wait()'s result: the exit status, or -1 if the process
  // is still there after 30 seconds. Call it before the child has been reaped, because wait() then
  // leaves -1 in pid_, which kill does not take as a single process.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  pid_t pid() const { return pid_; }
  // Reads the file afresh at each call, so it also shows what a daemon that is still running has
  // written so far.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Forks and runs `body` in the child, whose result becomes the exit status. The child leaves
  // through _exit, so the exit handlers and buffered output inherited from the test program are
  // not run or written a second time.
  template <class F>
  void start(F body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened before any prefix switches the user, so an unprivileged program can still write its
      // log. O_TRUNC drops the text of an earlier daemon with the same path, and the copy on
      // descriptor 2 survives execv although this descriptor is closed by it.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      ::_exit(body());
    }
  }

  std::string log_;
  pid_t pid_ = -1;
};

// Waits until a connection succeeds. Looking for the socket file would not do, since a stale file
// can lie there with nobody listening.
bool serving(std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (platform::connectUnix(kSocket, 100ms)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// curl's answer body followed by the status code.
std::string curl(const std::string& path, std::vector<std::string> extra = {}) {
  // The status code follows the body directly, so the newline before it in expected answers
  // belongs to the body. Without any HTTP response curl writes 000 as the code.
  std::vector<std::string> args = {"-s", "-w", "%{http_code}", "--unix-socket", kSocket};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://kiv" + path);
  return platform::runProcess(platform::Context::background().withTimeout(30s), "/usr/bin/curl", args)
      .output;
}

std::vector<std::string> owner(const std::string& digest) { return {"-H", "X-KIV-Network-Owner: " + digest}; }

// Checks permission bits, root as owner and the group. It uses lstat, so a link at the path is
// judged itself and not its target.
void expectMode(const char* path, mode_t perm, gid_t gid) {
  auto info = platform::lstatPath(path);
  ASSERT_TRUE(info) << path;
  EXPECT_EQ(info->perm(), perm) << path;
  EXPECT_EQ(info->uid, 0u) << path;
  EXPECT_EQ(info->gid, gid) << path;
}

TEST(KivNetwork, ServesTheControlSocketAndStopsOnSIGTERM) {
  kivtest::TempTree tree;
  Daemon d(tree.path("log"));
  ASSERT_TRUE(serving()) << d.log();
  auto kiv = groupID("kiv");
  ASSERT_TRUE(kiv);
  expectMode(kRuntimeDir, 0750, *kiv);
  expectMode(kSocket, 0660, *kiv);
  EXPECT_TRUE(platform::lstatPath(kSocket)->isSocket());
  expectMode("/var/lib/kiv-network", 0700, 0);

  // With a valid owner an unknown path gives 404; the same path without one gives 403, which shows
  // that the owner is checked before the operation is looked up.
  const std::string unknown = "{\"error\":\"unknown network operation\"}\n404";
  const std::string refused = "{\"error\":\"authenticated network owner required\"}\n403";
  EXPECT_EQ(curl("/network/nothing", owner(kOwner)), unknown);
  EXPECT_EQ(curl("/network/configure", {"-X", "PUT", "-H", "X-KIV-Network-Owner: " + kOwner}), unknown);
  EXPECT_EQ(curl("/network/nothing"), refused);
  // 63 characters plus "E" keep the length at 64, so the refusal is due to the upper-case letter
  // alone.
  EXPECT_EQ(curl("/network/nothing", owner(kOwner.substr(0, 63) + "E")), refused);

  EXPECT_EQ(d.stop(), 0) << d.log();
  EXPECT_FALSE(platform::lstatPath(kSocket).has_value());
}

// Hundreds of connections, idle or with a request, while no thread more can
// start (a pids cgroup) or no descriptor more can open: the daemon keeps its
// listener, spends next to no CPU holding them, answers once the flood ends and
// stops cleanly.
TEST(KivNetwork, FloodUnderThreadAndDescriptorLimitsLeavesItServing) {
  struct Case {
    const char* name;
    bool pids;
    std::vector<std::string> prefix;
  };
  const std::string unknown = "{\"error\":\"unknown network operation\"}\n404";
  const std::string request = "GET /network/nothing HTTP/1.1\r\nHost: kiv\r\nX-KIV-Network-Owner: " + kOwner + "\r\n\r\n";
  // The descriptor limit is set by prlimit before it executes the daemon and is inherited. The
  // thread limit is applied further down, once the daemon is serving.
  for (const Case& c : {Case{"pids.max 150", true, {}}, Case{"nofile 64", false, {"/usr/bin/prlimit", "--nofile=64", "--"}}}) {
    SCOPED_TRACE(c.name);
    kivtest::TempTree tree;
    Daemon d(tree.path("log"), c.prefix);
    ASSERT_TRUE(serving()) << d.log();
    // One request first: the sanitizers' runtime needs descriptors of its own
    // the first time it checks a type.
    EXPECT_EQ(curl("/network/nothing", owner(kOwner)), unknown);
    const std::string group = "/sys/fs/cgroup/pids/kiv-network-test-" + std::to_string(::getpid());
    if (c.pids) {
      ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << std::strerror(errno);
      // The temporary stream is flushed and closed at the end of the statement, so the limit
      // stands before the next line moves the daemon, with all its threads, into the group.
      std::ofstream(group + "/pids.max") << 150;
      std::ofstream(group + "/cgroup.procs") << d.pid();
    }
    std::vector<platform::UniqueFd> clients;
    // 400 connections exceed both limits, 150 tasks and 64 descriptors.
    for (int i = 0; i < 400; ++i) {
      platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, kSocket, sizeof a.sun_path - 1);
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      // Even-numbered clients send a whole request and odd ones stay idle, 200 of each.
      // MSG_NOSIGNAL turns a connection closed by the daemon into an error instead of a SIGPIPE
      // that would end the test.
      if (i % 2 == 0) (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
      clients.push_back(std::move(fd));
    }
    std::vector<int> fds;
    for (const auto& fd : clients) fds.push_back(fd.get());
    auto held = kivtest::heldFloodCost(d.pid(), fds);
    // CPU time must stay below a twentieth of the time held: over 2000 ms, less than 100 ms. A
    // loop that keeps retrying accept without a pause would exceed that.
    EXPECT_LT(held.cpu * 20, held.wall) << held.cpu.count() << " ms of CPU while the flood was held";
    clients.clear();
    EXPECT_EQ(curl("/network/nothing", owner(kOwner)), unknown) << d.log();
    EXPECT_EQ(d.stop(), 0) << d.log();
    EXPECT_FALSE(platform::lstatPath(kSocket).has_value());
    if (c.pids) {
      // A cgroup can be removed only when no process is left in it, so this has to follow the
      // stop.
      EXPECT_EQ(::rmdir(group.c_str()), 0) << std::strerror(errno);
    }
  }
}

TEST(KivNetwork, SecondStartLeavesTheFirstServing) {
  kivtest::TempTree tree;
  Daemon first(tree.path("first"));
  ASSERT_TRUE(serving()) << first.log();
  Daemon second(tree.path("second"));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.log().find("network helper already running"), std::string::npos) << second.log();
  // The first daemon still answers at the same path, so the refused start neither removed nor
  // replaced its socket.
  EXPECT_EQ(curl("/network/nothing", owner(kOwner)), "{\"error\":\"unknown network operation\"}\n404");
  EXPECT_EQ(first.stop(), 0);
}

// A daemon that accepts no connection more (at its connection cap, or here out of
// descriptors) lets its listener's queue fill: a second start still finds it
// running and leaves it alone.
TEST(KivNetwork, SecondStartFindsTheFirstRunningWhenItsQueueIsFull) {
  kivtest::TempTree tree;
  Daemon first(tree.path("first"), {"/usr/bin/prlimit", "--nofile=64", "--"});
  ASSERT_TRUE(serving()) << first.log();
  // One request first: the sanitizers' runtime needs descriptors of its own the
  // first time it checks a type.
  EXPECT_EQ(curl("/network/nothing", owner(kOwner)), "{\"error\":\"unknown network operation\"}\n404");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  // Each client below takes a descriptor of the test itself, up to 12000 of them. The soft limit
  // is raised for that, but not beyond the hard limit, and is put back before the test ends.
  raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 16384);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<platform::UniqueFd> clients;
  bool full = false;
  while (!full && clients.size() < 12000) {
    // Non-blocking, because a blocking connect would wait for room in the full queue instead of
    // reporting it.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kSocket, sizeof a.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // EAGAIN is how Linux reports a full queue for a non-blocking Unix socket; any other error
      // means something else went wrong.
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      full = true;
    }
    clients.push_back(std::move(fd));
  }
  ASSERT_TRUE(full) << clients.size() << " connections and the queue still takes more";
  Daemon second(tree.path("second"));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.log().find("network helper already running"), std::string::npos) << second.log();
  EXPECT_TRUE(platform::lstatPath(kSocket).has_value());
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Answered once the daemon has worked through the queue of closed connections.
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    answer = curl("/network/nothing", owner(kOwner));
    // "000" means that no HTTP response came, so the request is repeated. Any real answer ends the
    // loop and is compared below.
    if (answer != "000") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer, "{\"error\":\"unknown network operation\"}\n404") << first.log();
  EXPECT_EQ(first.stop(), 0) << first.log();
}

TEST(KivNetwork, ReplacesAStaleSocketAndRepairsTheRuntimeDirectoryMode) {
  kivtest::TempTree tree;
  // Must succeed, so the directory may not exist beforehand. Mode 0700 differs from the expected
  // 0750, which makes the repair visible.
  ASSERT_EQ(::mkdir(kRuntimeDir, 0700), 0);
  {
    // Bound, then closed: the file of a crashed instance that nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kSocket, sizeof a.sun_path - 1);
    // bind creates the socket file and closing the descriptor does not remove it, so a later
    // connect finds the file but no listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  Daemon d(tree.path("log"));
  ASSERT_TRUE(serving()) << d.log();
  auto kiv = groupID("kiv");
  ASSERT_TRUE(kiv);
  expectMode(kRuntimeDir, 0750, *kiv);
  expectMode(kSocket, 0660, *kiv);
  EXPECT_EQ(curl("/network/nothing", owner(kOwner)), "{\"error\":\"unknown network operation\"}\n404");
  EXPECT_EQ(d.stop(), 0);
}

TEST(KivNetwork, RefusesToStartOnAnUnsafeRuntimePath) {
  kivtest::TempTree tree;
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;
    mode_t dirPerm;  // the runtime directory's bits afterwards: never repaired first
  };
  // The second case sets its mode again with chmod because mkdir's mode is reduced by the umask;
  // with 022, 0777 would become 0755. The third expects 0777 because that is what lstat reports
  // for a link itself on Linux.
  const std::vector<Case> cases = {
      {"regular file at the socket path",
       [] {
         ::mkdir(kRuntimeDir, 0750);
         std::ofstream(kSocket) << "not a socket";
       },
       "control path is not a socket", 0750},
      {"runtime directory writable by all",
       [] {
         ::mkdir(kRuntimeDir, 0777);
         ::chmod(kRuntimeDir, 0777);
       },
       "host-control path is writable by another account", 0777},
      {"runtime directory a link",
       [] {
         ::mkdir("/run/kiv-network-real", 0750);
         ::symlink("/run/kiv-network-real", kRuntimeDir);
       },
       "redirected host-control path", 0777},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. For a link this removes the link and not the directory
    // it points to.
    std::filesystem::remove_all(kRuntimeDir);
    c.arrange();
    auto before = platform::lstatPath(kSocket);
    Daemon d(tree.path("log"));
    EXPECT_EQ(d.wait(), 1) << c.what;
    EXPECT_NE(d.log().find(c.message), std::string::npos) << c.what << ": " << d.log();
    // Nothing it found is changed or removed.
    auto after = platform::lstatPath(kSocket);
    EXPECT_EQ(before.has_value(), after.has_value()) << c.what;
    if (before && after) {
      EXPECT_TRUE(after->isRegular()) << c.what;
    }
    auto dir = platform::lstatPath(kRuntimeDir);
    ASSERT_TRUE(dir) << c.what;
    EXPECT_EQ(dir->perm(), c.dirPerm) << c.what;
  }
}

TEST(KivNetwork, RequiresRoot) {
  kivtest::TempTree tree;
  ::chmod(tree.root().c_str(), 0755);
  Daemon d(tree.path("log"),
           std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  int status = d.wait();
  // 126 and 127 say that the program could not be executed at all, for instance because this user
  // cannot reach its path, so they tell nothing about the root check.
  if (status == 127 || status == 126) GTEST_SKIP() << "the unprivileged user cannot run the program here";
  EXPECT_EQ(status, 1);
  EXPECT_NE(d.log().find("kiv-network requires root"), std::string::npos) << d.log();
  EXPECT_FALSE(platform::lstatPath(kRuntimeDir).has_value());
}

TEST(KivNetwork, RequestHoldingTheDaemonLockIsAnsweredBeforeTheStop) {
  kivtest::TempTree tree;
  const std::string holding = tree.path("holding");
  DaemonOptions opts;
  // The handler holds the Server's own lock for three seconds and creates the file only once it
  // has it. The file tells the test process when to send the signal.
  opts.handler = [&holding](Server& s, platform::http::Request& req, platform::http::Response& res) {
    if (req.path() != "/test/hold") return s.ServeHTTP(req, res);
    std::lock_guard held(s.mu);
    std::ofstream(holding) << "";
    std::this_thread::sleep_for(3s);
    reply(res, 200, platform::json::Value{{"held", true}});
  };
  Daemon d(tree.path("log"), opts);
  ASSERT_TRUE(serving()) << d.log();

  std::string answer;
  std::thread client([&] { answer = curl("/test/hold"); });
  // Waits at most 500 times 10 ms, five seconds, for the handler to hold the lock; a signal sent
  // earlier might arrive before the request.
  for (int i = 0; i < 500 && !platform::lstatPath(holding).has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(platform::lstatPath(holding).has_value());
  auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(), 0) << d.log();
  client.join();
  EXPECT_EQ(answer, "{\"held\":true}\n200");
  // The three-second hold ends well within the ten-second grace, so reaching this limit would mean
  // that the stop did not end with the request.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  EXPECT_FALSE(platform::lstatPath(kSocket).has_value());
}

TEST(KivNetwork, RequestLongerThanTheGraceIsCutOffAfterTenSeconds) {
  kivtest::TempTree tree;
  const std::string started = tree.path("started");
  DaemonOptions opts;
  opts.handler = [&started](Server& s, platform::http::Request& req, platform::http::Response& res) {
    if (req.path() != "/test/long") return s.ServeHTTP(req, res);
    std::ofstream(started) << "";
    // Much longer than the grace and than the test's upper bound, so the stop can only be in time
    // if it does not wait for this handler.
    std::this_thread::sleep_for(60s);
    reply(res, 200, platform::json::Value{{"late", true}});
  };
  Daemon d(tree.path("log"), opts);
  ASSERT_TRUE(serving()) << d.log();

  std::thread client([] { (void)curl("/test/long", {"--max-time", "40"}); });
  for (int i = 0; i < 500 && !platform::lstatPath(started).has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(platform::lstatPath(started).has_value());
  auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(), 0) << d.log();
  auto took = std::chrono::steady_clock::now() - signalled;
  // The lower bound shows that the request was given its ten seconds, with half a second of
  // tolerance; the upper one shows that its 60 seconds were not waited out. The exit status is 0
  // even so.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(platform::lstatPath(kSocket).has_value());
  client.join();
}

TEST(KivNetwork, MissingGroupStopsTheStartBeforeAnyDirectory) {
  kivtest::TempTree tree;
  // The sandbox's /etc is an overlay of the test's own.
  std::ifstream in("/etc/group");
  std::string line, kept;
  // Keeps every line but the one of group kiv. The colon in the comparison spares groups whose
  // names merely begin with those letters.
  while (std::getline(in, line))
    if (!line.starts_with("kiv:")) kept += line + "\n";
  in.close();
  std::ofstream("/etc/group", std::ios::trunc) << kept;

  Daemon d(tree.path("log"));
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.log().find("unknown group kiv"), std::string::npos) << d.log();
  // Neither directory exists, so the group is looked up before anything is created.
  EXPECT_FALSE(platform::lstatPath(kRuntimeDir).has_value());
  EXPECT_FALSE(platform::lstatPath("/var/lib/kiv-network").has_value());
}

}  // namespace
}  // namespace kiv::hostnetwork
