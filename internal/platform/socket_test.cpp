/*
 * Binds real Unix sockets in a temporary tree and runs connectUnix against a live listener, paths
 * that nobody serves, and a listener whose queue is full. Failures are told apart by the errno
 * kept in the returned error.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// A socket bound at `path`, listening with `backlog` unless negative.
UniqueFd bound(const std::string& path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of a{} in place, so the path
  // stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
  }
  return fd;
}

TEST(ConnectUnix, ReachesAListener) {
  kivtest::TempTree tree;
  auto path = tree.path("live.sock");
  // Must outlive the connect. Nobody calls accept: a place in the listener's queue is enough for
  // connect to succeed.
  auto listener = bound(path, 4);
  auto c = connectUnix(path, 1000ms);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->valid());
}

TEST(ConnectUnix, TellsWhyItFailed) {
  kivtest::TempTree tree;
  auto stale = tree.path("stale.sock");
  { auto gone = bound(stale, 4); }  // the file stays, nobody listens
  auto notListening = tree.path("bound.sock");
  // Stays open but never listens, so this case differs from the stale file, whose socket is
  // closed; both must give ECONNREFUSED.
  auto quiet = bound(notListening, -1);

  struct Case {
    std::string path;
    int err;
  };
  for (const auto& c : std::vector<Case>{{stale, ECONNREFUSED}, {notListening, ECONNREFUSED},
                                         {tree.path("missing.sock"), ENOENT}}) {
    auto r = connectUnix(c.path, 1000ms);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().sysErrno(), c.err) << c.path << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.path), std::string::npos);
  }
}

TEST(ConnectUnix, GivesUpWhenTheListenerQueueStaysFull) {
  kivtest::TempTree tree;
  auto path = tree.path("busy.sock");
  // Even a backlog of 0 can admit a connection, so the loop below finds the real limit instead of
  // assuming one.
  auto listener = bound(path, 0);
  // Never accepted: fill the queue until a non-blocking connect is refused for room.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that a full queue answers EAGAIN at once instead of stalling the loop.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EAGAIN) break;
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    queued.push_back(std::move(fd));
  }
  auto start = std::chrono::steady_clock::now();
  auto r = connectUnix(path, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ETIMEDOUT) << r.error().message();
  // The lower bound shows that the call waited instead of failing at once, with 50 ms of slack
  // under the 300 ms asked for; the upper one catches a wait that ignores the time-out.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace kiv::platform
