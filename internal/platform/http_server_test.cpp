#include "platform/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"

namespace kiv::platform::http {
namespace {

using namespace std::chrono_literals;

// A raw client, so the tests control every byte and every pause.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `needle` has arrived, the peer closes, or the time is up.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (got_.find(needle) == std::string::npos) {
      if (!readSome(until)) break;
    }
    return got_;
  }
  std::string readToEnd(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (readSome(until)) {
    }
    return got_;
  }
  bool closedByPeer() const { return eof_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(b, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
  bool eof_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(Handler h, Limits lim = {}) {
    path_ = tree_.path("s.sock");
    auto l = listenUnix(path_);
    ASSERT_TRUE(l) << l.error().message();
    server_ = std::make_unique<Server>(std::move(h), lim);
    serving_ = std::async(std::launch::async, [this, fd = std::move(*l)]() mutable {
      return server_->serve(std::move(fd));
    });
  }
  // Ends the server, so that start() may run another.
  void stop() {
    if (!server_) return;
    server_->shutdown(1s);
    auto r = serving_.get();
    EXPECT_TRUE(r) << r.error().message();
    server_.reset();
    ::unlink(path_.c_str());
  }
  void TearDown() override { stop(); }
  kivtest::TempTree tree_;
  std::string path_;
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
};

TEST_F(HttpServerTest, AnswersWithStatusHeadersAndLength) {
  start([](Request& req, Response& res) {
    res.setStatus(404);
    res.setHeader("Content-Type", "application/json");
    res.write(std::string(req.method()) + " " + std::string(req.path()) + " " +
              req.header("x-owner").value_or("-"));
  });
  Client c(path_);
  c.send("PUT /network/configure?x=1 HTTP/1.1\r\nHost: h\r\nX-Owner: abc\r\nConnection: close\r\n\r\n");
  auto got = c.readToEnd();
  EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 26"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nPUT /network/configure abc")) << got;
}

TEST_F(HttpServerTest, RequestsTellTheirHTTPVersion) {
  start([](Request& req, Response& res) { res.write(std::to_string(req.version())); });
  for (std::string version : {"1.0", "1.1"}) {
    Client c(path_);
    c.send("GET / HTTP/" + version + "\r\nConnection: close\r\n\r\n");
    auto got = c.readToEnd();
    EXPECT_TRUE(got.ends_with("\r\n\r\n1" + version.substr(2))) << got;
  }
}

TEST_F(HttpServerTest, BodyLimitTellsExactFromOver) {
  struct Case {
    std::size_t size;
    bool exceeded;
  };
  std::atomic<bool> exceeded{false};
  std::atomic<std::size_t> got{0};
  start([&](Request& req, Response& res) {
    const auto& b = req.readBody(100);
    exceeded = b.exceeded;
    got = b.bytes.size();
    res.write(b.error ? b.error->message() : "ok");
  });
  for (Case tc : {Case{0, false}, Case{99, false}, Case{100, false}, Case{101, true}, Case{5000, true}}) {
    Client c(path_);
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(tc.size) + "\r\n\r\n" +
           std::string(tc.size, 'a'));
    auto resp = c.readUntil("ok");
    EXPECT_TRUE(resp.ends_with("ok")) << tc.size << ": " << resp;
    EXPECT_EQ(exceeded.load(), tc.exceeded) << tc.size;
    EXPECT_EQ(got.load(), std::min<std::size_t>(tc.size, 100)) << tc.size;
  }
}

TEST_F(HttpServerTest, ChunkedBodyIsReadAndLimited) {
  std::string seen;
  std::mutex mu;
  start([&](Request& req, Response& res) {
    const auto& b = req.readBody(8);
    std::lock_guard l(mu);
    seen = b.bytes + (b.exceeded ? "+" : "");
    res.write("done");
  });
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  c.readUntil("done");
  std::lock_guard l(mu);
  EXPECT_EQ(seen, "hello wo+");
}

TEST_F(HttpServerTest, OversizedHeaderIsRefused) {
  start([](Request&, Response& res) { res.write("handled"); });
  Client c(path_);
  c.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n");
  auto got = c.readToEnd();
  EXPECT_NE(got.find("431"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.find("handled"), std::string::npos);
}

TEST_F(HttpServerTest, SilentClientIsDroppedAfterHeaderTime) {
  Limits lim;
  lim.readHeader = 200ms;
  start([](Request&, Response& res) { res.write("x"); }, lim);
  Client c(path_);
  auto t0 = std::chrono::steady_clock::now();
  c.send("GET / HTTP/1.1\r\n");  // never finishes the header
  c.readToEnd(3s);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(HttpServerTest, SlowBodyTimesOut) {
  Limits lim;
  lim.readRequest = 300ms;
  std::atomic<bool> timedOut{false};
  start(
      [&](Request& req, Response& res) {
        timedOut = req.readBody(100).timedOut;
        res.write("t");
      },
      lim);
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  c.readToEnd(3s);
  EXPECT_TRUE(timedOut.load());
}

TEST_F(HttpServerTest, KeepAliveCarriesSeveralRequests) {
  std::atomic<int> n{0};
  start([&](Request& req, Response& res) {
    req.readBody(10);
    res.write("n" + std::to_string(++n));
  });
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab");
  c.readUntil("n1");
  c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = c.readUntil("n2");
  EXPECT_NE(got.find("n2"), std::string::npos) << got;
}

// Requests that keep coming past the first request's header time and the idle
// time keep the connection; once they stop, it closes after the idle time
// counted from the last answer, not sooner.
TEST_F(HttpServerTest, IdleTimeCountsFromTheLastAnswer) {
  Limits lim;
  lim.readHeader = 300ms;
  lim.idle = 600ms;
  std::atomic<int> n{0};
  start([&](Request&, Response& res) { res.write("<" + std::to_string(++n) + ">"); }, lim);
  Client c(path_);
  for (int i = 1; i <= 8; ++i) {
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string want = "<" + std::to_string(i) + ">";
    ASSERT_NE(c.readUntil(want).find(want), std::string::npos) << "request " << i;
    std::this_thread::sleep_for(200ms);
  }
  auto last = std::chrono::steady_clock::now() - 200ms;
  c.readToEnd(5s);
  EXPECT_TRUE(c.closedByPeer());
  auto open = std::chrono::steady_clock::now() - last;
  EXPECT_GE(open, 550ms);
  EXPECT_LT(open, 4s);
}

TEST_F(HttpServerTest, UnreadBodyIsDrainedBeforeTheNextRequest) {
  std::atomic<int> n{0};
  start([&](Request&, Response& res) { res.write("r" + std::to_string(++n)); });
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  c.readUntil("r1");
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.readUntil("r2").find("r2"), std::string::npos);
}

TEST_F(HttpServerTest, SentAnswerArrivesBeforeTheHandlerReturns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  start([released](Request&, Response& res) {
    res.setStatus(202);
    res.write("accepted");
    ASSERT_TRUE(res.send());
    res.write("dropped");
    released.wait();
  });
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  auto got = c.readUntil("accepted", 3s);
  EXPECT_NE(got.find("HTTP/1.1 202"), std::string::npos) << got;
  release.set_value();
  EXPECT_EQ(c.readUntil("dropped", 300ms).find("dropped"), std::string::npos);
}

TEST_F(HttpServerTest, ExpectContinueIsAnswered) {
  start([](Request& req, Response& res) { res.write(req.readBody(100).bytes); });
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_NE(c.readUntil("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.send("body");
  EXPECT_TRUE(c.readUntil("body").ends_with("body"));
}

// Duration::max() as the write time means no deadline, not an overflow.
TEST_F(HttpServerTest, NoWriteLimit) {
  Limits lim;
  lim.write = Duration::max();
  start([](Request& req, Response& res) { res.write(req.readBody(100).bytes); }, lim);
  Client c(path_);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_NE(c.readUntil("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.send("body");
  EXPECT_TRUE(c.readUntil("body").ends_with("body"));
}

// Leaving while the handler runs, and leaving at once, before the server looks
// for a client that went away (it does so only for handlers that run a while).
TEST_F(HttpServerTest, ClientGoingAwayEndsTheRequestContext) {
  for (auto leaveAfter : {100ms, 0ms}) {
    SCOPED_TRACE(leaveAfter.count());
    std::promise<bool> ended;
    start([&](Request& req, Response&) {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (!req.context().done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ended.set_value(req.context().done());
    });
    auto c = std::make_unique<Client>(path_);
    c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(leaveAfter);
    c->close();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    stop();
  }
}

TEST_F(HttpServerTest, ShutdownLetsARunningRequestFinishAndClosesIdleOnes) {
  std::promise<void> entered;
  start([&](Request&, Response& res) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    res.write("finished");
  });
  Client idle(path_);
  Client busy(path_);
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_NE(busy.readUntil("finished", 1s).find("finished"), std::string::npos);
  idle.readToEnd(1s);
  EXPECT_TRUE(idle.closedByPeer());
}

TEST_F(HttpServerTest, ShutdownGivesUpOnARequestAfterTheGraceTime) {
  std::promise<void> entered;
  std::atomic<bool> canceled{false};
  start([&](Request& req, Response&) {
    entered.set_value();
    (void)req.context().sleep(10s);
    canceled = req.context().done();
  });
  Client busy(path_);
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(canceled.load());
}

TEST_F(HttpServerTest, SetHeaderReplacesAndAddHeaderAdds) {
  start([](Request&, Response& res) {
    res.setHeader("Content-Type", "application/json");
    res.setHeader("content-type", "text/html");
    res.addHeader("Set-Cookie", "a=1");
    res.addHeader("Set-Cookie", "b=2");
    res.write("x");
  });
  Client c(path_);
  c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto got = c.readToEnd();
  EXPECT_EQ(got.find("application/json"), std::string::npos) << got;
  EXPECT_NE(got.find("content-type: text/html"), std::string::npos) << got;
  EXPECT_NE(got.find("Set-Cookie: a=1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Set-Cookie: b=2\r\n"), std::string::npos) << got;
}

// A HEAD answer that carried its body would be read as the start of the next
// answer on a kept-alive connection.
TEST_F(HttpServerTest, HeadAnswerHasLengthButNoBody) {
  start([](Request& req, Response& res) {
    res.setStatus(404);
    res.write(std::string(req.method()) + " body");
  });
  Client c(path_);
  c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto got = c.readToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
  EXPECT_NE(got.find("Content-Length: 9\r\n\r\nHTTP/1.1 404"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nGET body")) << got;
  EXPECT_EQ(got.find("HEAD body"), std::string::npos) << got;
}

// The threads of this process.
int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// CPU time this process used, user and system.
std::chrono::microseconds cpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](timeval t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(HttpServerTest, IdleConnectionsHoldNoThread) {
  start([](Request&, Response& res) { res.write("ok"); });
  {
    Client warm(path_);
    warm.send(kGet);
    warm.readUntil("ok");
  }
  const int before = threadCount();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(path_));
  // Half of them sent a request and stay open for the next one.
  for (int i = 0; i < 150; ++i) idle[i]->send(kGet);
  for (int i = 0; i < 150; ++i) ASSERT_NE(idle[i]->readUntil("ok").find("ok"), std::string::npos);
  // The burst may have started some workers, which wait for the next one.
  EXPECT_LE(threadCount(), before + 20);
  Client c(path_);
  c.send(kGet);
  EXPECT_NE(c.readUntil("ok").find("ok"), std::string::npos);
}

// Clients quiet for a while, before their first request or between two, are
// served like any other when they come back, and count against the cap and at
// shutdown all the while.
TEST_F(HttpServerTest, QuietClientsAreServedWhenTheyComeBack) {
  Limits lim;
  lim.maxConnections = 40;
  start([](Request& req, Response& res) { res.write("[" + std::string(req.path()) + "]"); }, lim);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(path_));
  for (std::string path : {"/first", "/second"}) {
    std::this_thread::sleep_for(400ms);
    for (auto& c : clients) c->send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string want = "[" + path + "]";
    for (auto& c : clients) ASSERT_NE(c->readUntil(want).find(want), std::string::npos) << path;
  }
  std::this_thread::sleep_for(400ms);
  Client extra(path_);
  extra.send("GET /extra HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(extra.readUntil("[/extra]", 300ms).find("[/extra]"), std::string::npos);
  clients.pop_back();
  EXPECT_NE(extra.readUntil("[/extra]").find("[/extra]"), std::string::npos);
  std::this_thread::sleep_for(400ms);
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  for (auto& c : clients) {
    c->readToEnd(1s);
    EXPECT_TRUE(c->closedByPeer());
  }
  extra.readToEnd(1s);
  EXPECT_TRUE(extra.closedByPeer());
}

TEST_F(HttpServerTest, WaitingHandlersDoNotDelayAQuickRoute) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  start([&, released](Request& req, Response& res) {
    if (req.path() == "/wait") {
      ++waiting;
      released.wait();
    }
    res.write("done " + std::string(req.path()));
  });
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(path_));
    slow.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int i = 0; i < 500 && waiting.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), 20);
  Client quick(path_);
  quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(quick.readUntil("done /quick", 3s).find("done /quick"), std::string::npos);
  release.set_value();
  for (auto& c : slow) EXPECT_NE(c->readUntil("done /wait").find("done /wait"), std::string::npos);
}

TEST_F(HttpServerTest, ConnectionCapPausesAcceptingUntilOneEnds) {
  Limits lim;
  lim.maxConnections = 2;
  start([](Request&, Response& res) { res.write("ok"); }, lim);
  auto a = std::make_unique<Client>(path_);
  Client b(path_);
  a->send(kGet);
  ASSERT_NE(a->readUntil("ok").find("ok"), std::string::npos);
  b.send(kGet);
  ASSERT_NE(b.readUntil("ok").find("ok"), std::string::npos);
  // The third waits in the backlog while both stay open.
  Client third(path_);
  third.send(kGet);
  EXPECT_EQ(third.readUntil("ok", 300ms).find("ok"), std::string::npos);
  a.reset();
  EXPECT_NE(third.readUntil("ok").find("ok"), std::string::npos);
}

// A duration of no end (the largest, or too long to add to the clock) means no
// deadline, not an overflow into the past.
TEST_F(HttpServerTest, LimitsWithoutEndMeanNoDeadline) {
  for (Duration forever : {Duration::max(), Duration(std::chrono::hours(24 * 365 * 200)), Duration::max() - 1s}) {
    Limits lim;
    lim.readHeader = forever;
    lim.readRequest = forever;
    lim.write = forever;
    lim.idle = forever;
    start([](Request& req, Response& res) { res.write(std::string(req.method()) + " " + req.readBody(10).bytes); },
          lim);
    Client c(path_);
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    c.send("ab");
    EXPECT_NE(c.readUntil("POST ab").find("POST ab"), std::string::npos);
    c.send(kGet);
    EXPECT_NE(c.readUntil("GET ").find("GET "), std::string::npos);
    TearDown();
    server_.reset();
    ::unlink(path_.c_str());
  }
}

// Connections made and requests sent while this process may open no descriptor
// more (the server cannot accept them); the limit comes back with the object.
class OutOfDescriptors {
 public:
  explicit OutOfDescriptors(const std::string& path, int clients = 20) {
    for (int i = 0; i < clients; ++i) pending_.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    for (int fd : pending_) {
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      EXPECT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), ssize_t(kGet.size()));
    }
  }
  // Descriptors free again; then every waiting client is answered.
  void end() {
    if (ended_) return;
    ended_ = true;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
    for (int fd : fillers_) ::close(fd);
  }
  void expectAnswered() {
    end();
    for (int fd : pending_) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 5000), 1);
      char b[256];
      EXPECT_GT(::recv(fd, b, sizeof b, 0), 0);
    }
  }
  ~OutOfDescriptors() {
    end();
    for (int fd : pending_) ::close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> pending_;
  std::vector<int> fillers_;
  bool ended_ = false;
};

// Out of descriptors, the listener stays readable: accepting pauses instead of
// spinning, and resumes once descriptors are free again.
TEST_F(HttpServerTest, DescriptorExhaustionPausesAcceptingWithoutSpinning) {
  start([](Request&, Response& res) { res.write("ok"); });
  {
    OutOfDescriptors out(path_);
    auto cpu0 = cpuTime();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    auto used = cpuTime() - cpu0;
    auto wall = std::chrono::steady_clock::now() - t0;
    out.end();
    EXPECT_LT(used * 10, wall) << "a tenth of a core or more while out of descriptors";
    out.expectAnswered();
  }
  Client c(path_);
  c.send(kGet);
  EXPECT_NE(c.readUntil("ok").find("ok"), std::string::npos);
}

// What this process writes to its standard error meanwhile.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  std::string text() {
    restore();
    std::string out;
    char b[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd_, b, sizeof b, at)) > 0; at += n) out.append(b, size_t(n));
    return out;
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

// A quiet server reports nothing of the connections it refuses or cannot take;
// another says so, at most once a second.
TEST_F(HttpServerTest, QuietServerLogsNothing) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    Limits lim;
    lim.quiet = quiet;
    start([](Request&, Response& res) { res.write("ok"); }, lim);
    std::string logged;
    {
      StderrCapture err(tree_.path("stderr"));
      OutOfDescriptors out(path_);
      std::this_thread::sleep_for(1500ms);
      out.expectAnswered();
      logged = err.text();
    }
    if (quiet) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find("accepting paused"), std::string::npos) << logged;
      // 1.5 s of refusals: two lines at most.
      EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
    }
    TearDown();
    server_.reset();
    ::unlink(path_.c_str());
  }
}

// This process in a pids cgroup of its own while the object lives, so a test
// can cap the threads it may start.
class ThreadCap {
 public:
  ThreadCap() : group_("/sys/fs/cgroup/pids/kiv-http-test-" + std::to_string(::getpid())) {
    if (::mkdir(group_.c_str(), 0755) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    std::ofstream(group_ + "/cgroup.procs") << ::getpid();
  }
  ~ThreadCap() {
    if (!ok()) return;
    std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << ::getpid();
    ::rmdir(group_.c_str());
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Threads of this process, those running now included.
  void set(int threads) { std::ofstream(group_ + "/pids.max") << threads; }
  void lift() { std::ofstream(group_ + "/pids.max") << "max"; }

 private:
  std::string group_;
  std::string why_;
};

// Connections are dealt round the server's event loops; a loop that could start
// no thread takes none of them, so every one is served by the loops that run.
TEST_F(HttpServerTest, LoopsWithoutThreadsTakeNoConnections) {
  ThreadCap cap;
  if (!cap.ok()) GTEST_SKIP() << "no pids cgroup here: " << cap.why();
  // The serving thread and the first loop's two (its thread and a spare): the
  // other loops start none. Threads of the servers before this one may still be
  // on their way out.
  int settled = threadCount();
  for (auto since = std::chrono::steady_clock::now(), until = since + 3s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    if (const int now = threadCount(); now != settled) {
      settled = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 200ms) {
      break;
    }
  }
  cap.set(settled + 3);
  start([](Request&, Response& res) { res.write("ok"); });
  // One at a time, so no request waits for a thread of its loop.
  for (int i = 0; i < 8; ++i) {
    Client c(path_);
    c.send(kGet);
    EXPECT_NE(c.readUntil("ok", 3s).find("ok"), std::string::npos) << "connection " << i;
  }
  cap.lift();
}

// Where no thread can be started, a request that would leave the event loop
// without a thread is refused with 503; the server keeps serving once threads
// can start again.
TEST_F(HttpServerTest, NoThreadForARequestRefusesThatRequestOnly) {
  ThreadCap cap;
  if (!cap.ok()) GTEST_SKIP() << "no pids cgroup here: " << cap.why();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  start([&, released](Request& req, Response& res) {
    if (req.path() == "/wait") {
      ++entered;
      released.wait();
    }
    res.write("ok");
  });
  {
    Client warm(path_);
    warm.send(kGet);
    ASSERT_NE(warm.readUntil("ok").find("ok"), std::string::npos);
  }
  cap.set(threadCount());
  // Each waiting handler keeps the thread it runs on, until the last thread of
  // the loop would go: that request is refused.
  std::vector<std::unique_ptr<Client>> waiting;
  std::string refused;
  for (int i = 0; i < 16 && refused.empty(); ++i) {
    waiting.push_back(std::make_unique<Client>(path_));
    waiting.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    const int before = entered.load();
    for (int t = 0; t < 500 && entered.load() == before && refused.empty(); ++t) {
      refused = waiting.back()->readUntil("\r\n\r\n", 10ms);
      if (!refused.empty()) waiting.pop_back();
    }
  }
  ASSERT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_GE(entered.load(), 1);
  // Quick requests too, while the loop has no thread to spare.
  for (int i = 0; i < 3; ++i) {
    Client c(path_);
    c.send(kGet);
    auto got = c.readToEnd(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  }
  cap.lift();
  release.set_value();
  for (auto& w : waiting) EXPECT_NE(w->readUntil("ok").find("ok"), std::string::npos);
  // A request that comes before the released handlers' threads are back in the
  // loop may still find none to spare, and no thread is tried again for a pause
  // after the failed starts: within a second or so requests are served again.
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       got.find("ok") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    Client c(path_);
    c.send(kGet);
    got = c.readUntil("ok");
    if (got.find("ok") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(got.find("ok"), std::string::npos) << got;
}

TEST(ListenTest, TcpPortZeroAndBadAddresses) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  auto port = boundPort(l->get());
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "nohost:80"})
    EXPECT_FALSE(listenTCP(bad)) << bad;
  EXPECT_TRUE(listenTCP("[::1]:0"));
}

TEST(CookieValues, EveryMatchInOrderTrimmedAndUnquoted) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cookie", "a=1; kiv=first;\tkiv=\"second\" "},
      {"Accept", "kiv=not-a-cookie"},
      {"cookie", "kivx=other; kiv=third; kiv"},
  };
  EXPECT_EQ(cookieValues(headers, "kiv"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(cookieValues(headers, "missing").empty());
}

}  // namespace
}  // namespace kiv::platform::http
