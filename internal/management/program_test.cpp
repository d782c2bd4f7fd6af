// The program as the service manager runs it: the command line, start-up
// failures, curl over TCP and over the Unix socket, and the stop on a signal.
#include "management/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "kivtest/openconnect.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "management/config.h"
#include "management/program_testing.h"
#include "management/renderer.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using testing::Api;
using testing::Env;
using testing::kOrigin;
using testing::serving;
using testing::slurp;
using testing::tcpConnects;

// A fixed path outside the temporary tree: tests that use it need a /run they may write to,
// without a kiv-api directory left from before.
constexpr char kSocket[] = "/run/kiv-api/api.sock";

// Tries up to 1500 times with 20 ms between tries, so about 30 s of waiting plus the time the
// connects take. False means the program did not come up, and callers then print its error output.
bool unixServing() {
  for (int i = 0; i < 1500; ++i) {
    if (platform::connectUnix(kSocket, 100ms)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// `status` stays 0 when the output has no HTTP/1.1 status line, so a garbled answer fails every
// comparison with a real code.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One curl run; `extra` goes before the URLs. Several URLs reuse one connection.
std::string curlRaw(std::vector<std::string> args) {
  // Standard error is kept apart, so that curl's messages cannot mix with the answers or status
  // codes that tests compare exactly.
  auto r = platform::runProcess(platform::Context::background().withTimeout(60s), "/usr/bin/curl", args,
                                {.mergeOutput = false});
  EXPECT_EQ(r.exitStatus, 0) << r.errorOutput;
  return r.output;
}

Answer curl(std::string path, std::vector<std::string> extra = {}, bool overUnix = false) {
  std::vector<std::string> args = {"-sS", "-i"};
  if (overUnix) {
    args.push_back("--unix-socket");
    args.push_back(kSocket);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:8080" + path);
  auto out = curlRaw(args);
  Answer a;
  auto split = out.find("\r\n\r\n");
  // Without a blank line `split` is npos, so all the output becomes the head and the body is
  // empty. Otherwise the 4 skipped bytes are the two line ends. The last header line thus loses
  // its own line end in the head.
  a.head = out.substr(0, split);
  a.body = split == std::string::npos ? "" : out.substr(split + 4);
  RE2::PartialMatch(a.head, "^HTTP/1.1 (\\d+)", &a.status);
  return a;
}

class ProgramTest : public ::testing::Test {
 protected:
  // The smallest environment the program starts with. Tests add or replace entries in env_ before
  // they build an Api from it.
  void SetUp() override {
    env_ = {{"KIV_DEFAULT_CONFIG", tree_.write("draft.json", std::string(testing::kValidDraft))},
            {"KIV_ORIGIN", kOrigin},
            {"KIV_RENDERER", std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py"}};
  }
  kivtest::TempTree tree_;
  Env env_;
};

TEST_F(ProgramTest, CheckStateOnAFreshStateDirectory) {
  // One hyphen, two hyphens and an explicit value all mean the same. In the second form reading
  // stops at "extra", so "-unknown" after it is not reported as an unknown option.
  for (std::vector<std::string> args : {std::vector<std::string>{"kiv-api", "-check-state"},
                                        {"kiv-api", "--check-state", "extra", "-unknown"},
                                        {"kiv-api", "-check-state=true"}}) {
    // The order of the runs matters: the first must find no state directory and creates it, and
    // the other two find it there. It is a fixed path, so the test also fails if something made
    // the directory earlier.
    ASSERT_EQ(::access("/var/lib/kiv", F_OK), args[1] == "-check-state" ? -1 : 0);
    Api api(tree_, env_, args);
    EXPECT_EQ(api.wait(), 0) << api.err();
    EXPECT_EQ(api.out(), "initialized=false\n");
    EXPECT_EQ(api.err(), "");
    struct stat st {};
    ASSERT_EQ(::lstat("/var/lib/kiv", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(ProgramTest, UnknownOptionPrintsUsage) {
  // The first is refused as an unknown option, the second because "maybe" is no boolean. Both end
  // with status 2 and the usage on standard error, which leaves standard output empty for scripts
  // that read it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"kiv-api", "-verbose"}, {"kiv-api", "--check-state=maybe"}}) {
    Api api(tree_, env_, args);
    EXPECT_EQ(api.wait(), 2);
    EXPECT_NE(api.err().find("validate state and print initialization status without secrets"),
              std::string::npos)
        << api.err();
    EXPECT_EQ(api.out(), "");
  }
  // A request for help is no failure.
  Api help(tree_, env_, {"kiv-api", "-help"});
  // Help goes to standard error as well; only the exit status tells it from a bad command line.
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.err().find("-check-state"), std::string::npos) << help.err();
}

TEST_F(ProgramTest, StartFailures) {
  // Made up front so that the socket cases fail for the reason they name and not for a missing
  // directory.
  ASSERT_EQ(::mkdir("/run/kiv-api", 0755), 0);
  tree_.write("kiv-api-file", "");
  // `env` is laid over the fixture's environment. `prepare` does nothing unless a case sets it, so
  // the loop can call it without a check.
  struct Case {
    Env env;
    std::string message;
    std::function<void()> prepare = [] {};
  };
  // Each entry breaks one setting. For the incomplete draft the expected text is taken from
  // validateShape itself, so the case checks that the program passes that message on unchanged.
  const Case cases[] = {
      {{{"KIV_LISTEN", "localhost:8080"}}, "KIV_LISTEN must use a numeric loopback address"},
      {{{"KIV_DEFAULT_CONFIG", "/nonexistent.json"}}, "cannot read default configuration"},
      {{{"KIV_DEFAULT_CONFIG", tree_.write("partial.json", R"({"name":"lab"})")}},
       validateShape(R"({"name":"lab"})").error().message()},
      {{{"KIV_RENDERER", "/nonexistent/kivctl.py"}}, std::string(kCompilerFailed)},
      {{{"KIV_ORIGIN", "https://192.0.2.10/"}}, "KIV_ORIGIN must be one exact origin without a path"},
      {{{"KIV_ORIGIN", "http://192.0.2.10"}}, "KIV_ORIGIN requires HTTPS (development HTTP requires a loopback origin)"},
      {{{"KIV_ORIGIN", "https://192.0.2.10"}, {"KIV_DEV_HTTP", "true"}}, "development origin must be loopback"},
      {{{"KIV_STATE_DIR", tree_.path("open")}},
       "state directory must be private (0700), not a symlink",
       [&] { tree_.mkdir("open", 0750); }},
      {{{"KIV_POWER_REQUEST", "/tmp/power.json"}}, "host power control requires the appliance state path and HTTPS"},
      {{{"KIV_UNIX_LISTEN", "/run/kiv-api/other.sock"}}, "unsupported API socket"},
      {{{"KIV_UNIX_LISTEN", kSocket}},
       "API socket path is not a socket",
       [] { std::ofstream(kSocket) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Runs just before its own case and not when the table is built, so the plain file at the
    // socket path does not exist during the cases before it.
    c.prepare();
    // A new copy for each case, or one case's bad setting would carry over into the next.
    Env env = env_;
    for (const auto& [k, v] : c.env) env[k] = v;
    Api api(tree_, env);
    EXPECT_EQ(api.wait(), 1);
    // Other log lines may come first: Main logs that it is listening before it opens the listener.
    // The pattern therefore ties the message to the end of the output, and quotes it so that dots
    // and parentheses match only themselves.
    auto err = api.err();
    // The last line is the message after the log prefix.
    EXPECT_TRUE(RE2::PartialMatch(err, "(?m)^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + RE2::QuoteMeta(c.message) +
                                           "\\n\\z"))
        << err;
  }
  EXPECT_EQ(slurp(kSocket), "x") << "a file that is not a socket is left alone";
}

// Hundreds of connections, idle or with a request, while no thread more can start
// (a pids cgroup) or no descriptor more can open: kiv-api keeps its listener,
// spends little CPU meanwhile, answers once the flood ends and stops cleanly.
TEST_F(ProgramTest, FloodUnderThreadAndDescriptorLimitsLeavesItServing) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 192.0.2.10\r\n\r\n";
  // The first round limits threads, the second descriptors. Each round has its own process, since
  // the limits stay on a process once set.
  for (bool pids : {true, false}) {
    SCOPED_TRACE(pids ? "pids.max 150" : "nofile 64");
    kivtest::TempTree tree;
    Api api(tree, env_);
    ASSERT_TRUE(serving()) << api.err();
    // One request first: the sanitizers' runtime needs descriptors of its own
    // the first time it checks a type.
    EXPECT_EQ(curl("/health", {"-H", "Host: 192.0.2.10"}).status, 200);
    // This is the path of a version 1 pids hierarchy, and the test must be allowed to create
    // groups there. The test's own process ID keeps the name unique among running tests.
    const std::string group = "/sys/fs/cgroup/pids/kiv-api-test-" + std::to_string(::getpid());
    if (pids) {
      ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << std::strerror(errno);
      std::ofstream(group + "/pids.max") << 150;
      // Moving the process by its ID takes all its threads along. The limit is written first, so
      // it holds from the moment of the move.
      std::ofstream(group + "/cgroup.procs") << api.pid();
    } else {
      // Sets the soft and the hard limit of the running process. Descriptors it already has stay
      // open; only new ones are refused.
      rlimit low{64, 64};
      ASSERT_EQ(::prlimit(api.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    }
    std::vector<int> clients;
    // 400 connections are more than either limit, 150 threads or 64 descriptors, can serve at
    // once. A connect succeeds once the kernel has finished the handshake, so it does not show
    // that the program accepted it.
    for (int i = 0; i < 400; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8080);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      // Half of the clients send a request and half stay silent. The result is ignored, and
      // MSG_NOSIGNAL keeps a connection closed by the server from killing the test with SIGPIPE.
      if (i % 2 == 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    auto held = kivtest::heldFloodCost(api.pid(), clients);
    // Allows less than a fifth of one core: for 1000 ms of holding, under 200 ms of CPU. A loop
    // that retried accept without a pause would use far more.
    EXPECT_LT(held.cpu * 5, held.wall) << held.cpu.count() << " ms of CPU while the flood was held";
    for (int fd : clients) ::close(fd);
    // Any answer will do: the flood has used up the window of requests.
    auto after = curl("/health", {"-H", "Host: 192.0.2.10"});
    EXPECT_TRUE(after.status == 200 || after.status == 429) << after.head;
    api.signal(SIGTERM);
    EXPECT_EQ(api.wait(), 0) << api.err();
    if (pids) {
      // A group can be removed only when no process is left in it, so this has to come after the
      // wait.
      EXPECT_EQ(::rmdir(group.c_str()), 0) << std::strerror(errno);
    }
  }
}

TEST_F(ProgramTest, CurlOverTCP) {
  Api api(tree_, env_);
  ASSERT_TRUE(serving()) << api.err();
  EXPECT_TRUE(RE2::PartialMatch(
      api.err(), "KIV management API listening on 127\\.0\\.0\\.1:8080; powerControl=false; networkControl=false; "
                 "standalone VRF/VLAN activation uses the fixed root helper\\n"))
      << api.err();

  auto health = curl("/health", {"-H", "Host: 192.0.2.10"});
  EXPECT_EQ(health.status, 200) << health.head;
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
  for (std::string h : {"Content-Type: application/json", "Cache-Control: no-store", "X-Content-Type-Options: nosniff"})
    EXPECT_NE(health.head.find(h + "\r\n"), std::string::npos) << h << "\n" << health.head;

  // curl takes the Host header from the URL when none is given, and that is not the host of the
  // configured origin.
  auto foreign = curl("/health");  // Host: 127.0.0.1:8080
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"unrecognized management host\"}\n");

  // A request without a cookie starts an anonymous session. Its cookie and the CSRF token from the
  // body are both needed by the POST requests below.
  auto status = curl("/api/status", {"-H", "Host: 192.0.2.10"});
  EXPECT_EQ(status.status, 200);
  std::string token, csrf;
  EXPECT_TRUE(RE2::PartialMatch(status.head,
                                "\\r\\nSet-Cookie: __Host-kiv-session=([A-Z2-7]{26}); Path=/; Max-Age=900; HttpOnly; "
                                "Secure; SameSite=Strict\\r\\n",
                                &token))
      << status.head;
  EXPECT_TRUE(RE2::PartialMatch(status.body, "\"csrfToken\":\"([A-Z2-7]{26})\"", &csrf)) << status.body;
  EXPECT_TRUE(status.body.ends_with("}\n"));

  // The cookie is passed as a plain header, so its Secure attribute does not keep curl from
  // sending it over HTTP.
  const std::vector<std::string> session = {"-H", "Host: 192.0.2.10", "-H", "Cookie: __Host-kiv-session=" + token,
                                            "-H", "Content-Type: application/json"};
  // Copies the session headers for each call, so what one request adds does not reach the next.
  auto with = [&](std::vector<std::string> more) {
    auto all = session;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The three posts go through the gate one step at a time. This one has a good token and no
  // Origin, the next an Origin and no token, and the last has both and reaches the sign-in.
  auto noOrigin = curl("/api/login", with({"-H", "X-CSRF-Token: " + csrf, "--data", "{}"}));
  EXPECT_EQ(noOrigin.status, 403);
  EXPECT_EQ(noOrigin.body, "{\"error\":\"exact origin required\"}\n");
  auto noToken = curl("/api/login", with({"-H", std::string("Origin: ") + kOrigin, "--data", "{}"}));
  EXPECT_EQ(noToken.status, 403);
  EXPECT_EQ(noToken.body, "{\"error\":\"CSRF token required; refresh the page\"}\n");
  auto passed = curl("/api/login", with({"-H", std::string("Origin: ") + kOrigin, "-H", "X-CSRF-Token: " + csrf,
                                         "--data", "{}"}));
  EXPECT_EQ(passed.status, 400) << "through the gate to the sign-in, which refuses the empty credentials";

  // HEAD: the answer's length, no body, and the connection stays usable.
  auto head = curlRaw({"-sS", "-I", "-H", "Host: 192.0.2.10", "http://127.0.0.1:8080/health", "-o", "/dev/null",
                       "--next", "-sS", "-H", "Host: 192.0.2.10", "http://127.0.0.1:8080/health"});
  EXPECT_EQ(head, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
}

// The one window of the service: 240 requests in 60 s, whoever sends them.
TEST_F(ProgramTest, RequestLimitOverTCP) {
  Api api(tree_, env_);
  ASSERT_TRUE(serving()) << api.err();
  std::vector<std::string> args = {"-s", "-w", "%{http_code}\\n", "-H", "Host: 192.0.2.10"};
  // Each URL needs its own -o, or its body would be printed among the status codes.
  for (int i = 0; i < 240; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back("http://127.0.0.1:8080/health");
  }
  auto codes = curlRaw(args);
  std::string expected;
  for (int i = 0; i < 240; ++i) expected += "200\n";
  // The whole text is compared, so the 240th request must still pass. The one after it is the
  // first refused.
  EXPECT_EQ(codes, expected);
  // A new connection and another path, yet still refused: the count belongs to the service.
  auto limited = curl("/api/status", {"-H", "Host: 192.0.2.10"});
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.head.find("\r\nRetry-After: 60\r\n"), std::string::npos) << limited.head;
  EXPECT_EQ(limited.body, "{\"error\":\"request limit exceeded\"}\n");
  // No cookie, so a refused request is not given a new session.
  EXPECT_EQ(limited.head.find("Set-Cookie"), std::string::npos);
}

// Ten sign-in attempts in the window; the eleventh is refused before its
// credentials count, even good ones that would set the appliance up.
TEST_F(ProgramTest, SignInAttemptLimitOverTCP) {
  Api api(tree_, env_);
  ASSERT_TRUE(serving()) << api.err();
  // All the attempts share this one anonymous session, whose cookie and token take them through
  // the gate.
  const auto anonymous = testing::signedIn(testing::curl("GET", "/api/status", {}));
  for (int i = 0; i < 10; ++i) {
    auto login = testing::curl("POST", "/api/login", anonymous, testing::credentials("admin1"));
    // Only 429 is ruled out. The appliance has no administrator yet, so the sign-ins may fail in
    // their own way and still count.
    EXPECT_NE(login.status, 429) << i;
  }
  // Setup counts in the same window as sign-in, so this is the eleventh attempt although it is the
  // first to this path.
  auto setup = testing::curl("POST", "/api/setup", anonymous, testing::credentials("admin1"));
  EXPECT_EQ(setup.status, 429);
  EXPECT_NE(setup.head.find("\r\nRetry-After: 60\r\n"), std::string::npos) << setup.head;
  EXPECT_EQ(setup.body, "{\"error\":\"authentication limit exceeded\"}\n");
  auto status = testing::curl("GET", "/api/status", anonymous);
  EXPECT_EQ(status.status, 200) << "other requests go on";
  // Still uninitialized, so the refused setup changed nothing.
  EXPECT_NE(status.body.find("\"initialized\":false"), std::string::npos) << status.body;
}

TEST_F(ProgramTest, UnixSocketAndStop) {
  ASSERT_EQ(::mkdir("/run/kiv-api", 0755), 0);
  // A socket left by an earlier run is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kSocket);
    // bind creates the file, and closing the descriptor does not remove it. What stays is a socket
    // that nobody listens on, as after a killed process.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  env_["KIV_UNIX_LISTEN"] = kSocket;
  Api api(tree_, env_);
  ASSERT_TRUE(unixServing()) << api.err();
  struct stat st {};
  ASSERT_EQ(::lstat(kSocket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Owner and group may connect and others may not. The group is looked up by name, so kiv-web
  // must exist on the machine running the test.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto* group = ::getgrnam("kiv-web");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(st.st_gid, group->gr_gid);
  // The log line names the TCP address even now, because Main prints settings->listen whichever
  // listener is used. The next check shows that nothing answers there.
  EXPECT_NE(api.err().find("listening on 127.0.0.1:8080;"), std::string::npos) << api.err();
  EXPECT_FALSE(tcpConnects()) << "the Unix socket instead of TCP";

  auto health = curl("/health", {"-H", "Host: 192.0.2.10"}, true);
  EXPECT_EQ(health.status, 200) << health.head;
  auto status = curl("/api/status", {"-H", "Host: 192.0.2.10"}, true);
  EXPECT_NE(status.head.find("Set-Cookie: __Host-kiv-session="), std::string::npos) << status.head;

  // An idle kept-alive connection does not hold the stop.
  auto idle = platform::connectUnix(kSocket, 1s);
  ASSERT_TRUE(idle);
  auto t0 = std::chrono::steady_clock::now();
  api.signal(SIGTERM);
  EXPECT_EQ(api.wait(5s), 0) << api.err();
  // Main gives a stop 5 s of grace. Ending sooner shows that the idle connection was dropped and
  // not waited for until the grace ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_NE(::access(kSocket, F_OK), 0) << "the socket file goes with the listener";
}

TEST_F(ProgramTest, StopOnSignalOverTCP) {
  // One process for each signal, since the first signal already ends the program. Both must lead
  // to exit status 0 and not to death by the signal.
  for (int sig : {SIGTERM, SIGINT}) {
    Api api(tree_, env_);
    ASSERT_TRUE(serving()) << api.err();
    // A finished request first, so the stop meets a server that has already done work.
    EXPECT_EQ(curl("/health", {"-H", "Host: 192.0.2.10"}).status, 200);
    auto t0 = std::chrono::steady_clock::now();
    api.signal(sig);
    EXPECT_EQ(api.wait(5s), 0) << sig << ": " << api.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

}  // namespace
}  // namespace kiv::management
