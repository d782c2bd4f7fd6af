/*
 * Checks dialling and name lookup over a real link, from both ends: the returned socket's options
 * and error texts on this side, the client addresses and query counts noted by the Peer on the
 * other. VethTest builds the link, a second network namespace and the Peer for each test and takes
 * them down again. This replaces /etc/resolv.conf and the file at kContextPath and needs the right
 * to create links and namespaces, so it has to run in a sandbox. BadDialTest needs no link, as it
 * compares only the errors of addresses that cannot be dialled.
 */
#include "servicecontext/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/process.h"
#include "servicecontext/context.h"
#include "servicecontext/dial_testing.h"

namespace kiv::servicecontext {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

// The sandbox's side of the veth pair carries the name a VRF device would have.
// Its address is added without a prefix route, so the main table has no way to
// the peer: only a socket bound to the device reaches it.
constexpr const char* kDevice = "vrf-mgmt";
constexpr const char* kLocal = "10.200.0.1";
constexpr const char* kPeer = "10.200.0.2";
constexpr const char* kSilent = "10.200.0.3";  // on the link, never answers (see SetUp)
// Served only as AAAA data: SetUp gives neither end of the link this address, so a connection by
// name has to come about through kPeer.
constexpr const char* kPeerV6 = "fd00:200::2";
constexpr const char* kPeerNs = "kiv-peer";

// When getsockopt fails, v keeps its -1, which matches none of the values expected below.
int intOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, option, &v, &len);
  return v;
}

class VethTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the namespace must exist before the link's other end can be created in
    // it, and an address needs its device. The commands with "-n" act inside the peer's namespace.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"netns", "add", kPeerNs},
             {"link", "add", kDevice, "type", "veth", "peer", "name", "peer0", "netns", kPeerNs},
             {"addr", "add", std::string(kLocal) + "/24", "dev", kDevice, "noprefixroute"},
             {"link", "set", kDevice, "up"},
             {"-n", kPeerNs, "addr", "add", std::string(kPeer) + "/24", "dev", "peer0"},
             {"-n", kPeerNs, "link", "set", "peer0", "up"},
             {"-n", kPeerNs, "link", "set", "lo", "up"},
             // Frames to the silent address go to a hardware address nobody has.
             {"neigh", "add", kSilent, "lladdr", "02:00:00:00:00:99", "dev", kDevice, "nud",
              "permanent"}}) {
      auto r = platform::runProcess(platform::Context::background().withTimeout(10s),
                                    "/usr/sbin/ip", args);
      // A failure here leaves SetUp at once. The test body is then skipped, but TearDown still
      // runs, with peer_ null and perhaps only some of the devices made.
      ASSERT_FALSE(r.error) << "ip " << args[0] << " " << args[1] << ": " << r.output;
    }
    // The host's resolver configuration names only the peer.
    ::unlink("/etc/resolv.conf");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before any lookup. One attempt of one second keeps a lookup without an answer short.
    std::ofstream("/etc/resolv.conf")
        << "nameserver " << kPeer << "\noptions timeout:1 attempts:1\n";
    // The constructor returns only after the sockets are open or have failed, so no test has to
    // wait for the servers to come up.
    peer_ = std::make_unique<Peer>(kPeerNs, kPeer, std::map<std::string, Record>{
        {"svc.kiv.test", {{kPeer}, {kPeerV6}, false}},
        {"big.kiv.test", {{kPeer, "10.200.0.4"}, {}, true}},
        {"v6only.kiv.test", {{}, {kPeerV6}, false}},
    });
    ASSERT_EQ(peer_->startError(), "");
  }

  void TearDown() override {
    // The Peer goes first: its thread runs inside the namespace and would keep it alive after its
    // name is deleted.
    peer_.reset();
    ::unlink(std::string(kContextPath).c_str());
    // Deleting the link here is immediate; the namespace's own teardown is not.
    platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip",
                         {"link", "del", kDevice});
    // Neither result is checked, so what a broken-off SetUp did create is still removed.
    platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip",
                         {"netns", "del", kPeerNs});
  }

  // Each call starts ten fresh seconds, so several lookups in one test do not share a limit.
  static platform::Context ctx() { return platform::Context::background().withTimeout(10s); }

  std::unique_ptr<Peer> peer_;
};

TEST_F(VethTest, BoundResolverAsksThroughTheDevice) {
  auto r = Dialer(kDevice).resolve(ctx(), "ip", "svc.kiv.test");
  ASSERT_TRUE(r) << r.error().message();
  // The order is compared too: the IPv4 address comes before the IPv6 one.
  EXPECT_EQ(*r, (std::vector<std::string>{kPeer, kPeerV6}));
  // A lower bound, since a repeated query would be counted as well.
  EXPECT_GE(peer_->udpQueries(), 2);  // A and AAAA
}

TEST_F(VethTest, ResolverFamilies) {
  Dialer d(kDevice);
  auto v4 = d.resolve(ctx(), "ip4", "svc.kiv.test");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<std::string>{kPeer});
  auto v6 = d.resolve(ctx(), "ip6", "svc.kiv.test");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, std::vector<std::string>{kPeerV6});
  // The name exists but has no A record, so the Peer answers without an error code and with zero
  // records. The unknown name below gets code 3 instead; both must end in the same message.
  auto none = d.resolve(ctx(), "ip4", "v6only.kiv.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lookup v6only.kiv.test: no such host");
  auto unknown = d.resolve(ctx(), "ip", "nothing.kiv.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "lookup nothing.kiv.test: no such host");
}

// Without the binding the same query has no way to the name server: the main
// table holds no route to it.
TEST_F(VethTest, UnboundResolverUsesTheMainTable) {
  auto r = Dialer("").resolve(ctx(), "ip", "svc.kiv.test");
  EXPECT_FALSE(r);
  // Zero on both counters shows that the query never arrived, not merely that its answer was lost.
  EXPECT_EQ(peer_->udpQueries() + peer_->tcpQueries(), 0);
}

TEST_F(VethTest, TruncatedAnswerIsAskedAgainOverTCP) {
  auto r = Dialer(kDevice).resolve(ctx(), "ip4", "big.kiv.test");
  ASSERT_TRUE(r) << r.error().message();
  // The truncated UDP answer carries no records at all, so both addresses can only have come from
  // the answer over TCP.
  EXPECT_EQ(*r, (std::vector<std::string>{kPeer, "10.200.0.4"}));
  EXPECT_GE(peer_->udpQueries(), 1);
  EXPECT_GE(peer_->tcpQueries(), 1);
}

TEST_F(VethTest, LiteralResolvesToItselfWithoutQueries) {
  Dialer d(kDevice);
  auto v4 = d.resolve(ctx(), "ip", "192.0.2.7");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<std::string>{"192.0.2.7"});
  auto v6 = d.resolve(ctx(), "ip", "2001:DB8::1");
  ASSERT_TRUE(v6) << v6.error().message();
  // The literal comes back in canonical form, with its hexadecimal digits in lower case.
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::1"});
  // A literal of the wrong family is an error and is not looked up as a name, as the query count
  // below confirms.
  EXPECT_FALSE(d.resolve(ctx(), "ip4", "2001:db8::1"));
  EXPECT_EQ(peer_->udpQueries(), 0);
}

TEST_F(VethTest, BoundDialByNameConnectsThroughTheDevice) {
  auto fd = Dialer(kDevice).dial(ctx(), "tcp", "svc.kiv.test:8443");
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(boundDevice(fd->get()), kDevice);
  EXPECT_EQ(intOption(fd->get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  // Both times are in seconds.
  EXPECT_EQ(intOption(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(fd->get(), IPPROTO_TCP, TCP_KEEPINTVL), 30);
  int flags = fcntl(fd->get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0) << "handed back in blocking mode";
  EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  // The kernel completes the handshake from the listen queue, so the dial may return before the
  // Peer's thread has accepted. Waits up to 100 times 10 ms, one second in all.
  for (int i = 0; i < 100 && peer_->serviceClients().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_->serviceClients(), std::vector<std::string>{kLocal});
}

TEST_F(VethTest, UnboundDialBindsNothingAndUsesTheMainTable) {
  Dialer d("");
  auto far = d.dial(ctx(), "tcp", std::string(kPeer) + ":8443");
  ASSERT_FALSE(far);
  // The route lookup inside connect fails at once, so this does not wait for a time-out.
  EXPECT_EQ(far.error().sysErrno(), ENETUNREACH) << far.error().message();
  EXPECT_EQ(far.error().message(), "dial tcp 10.200.0.2:8443: connect: Network is unreachable");

  // A listener in the main table's reach (loopback) is dialled as usual.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the dial.
  // Nothing needs to accept: the listen queue is enough for the connection.
  auto a = inet4("127.0.0.1", 0);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  auto near = d.dial(ctx(), "tcp4", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ::close(l);
  ASSERT_TRUE(near) << near.error().message();
  // Empty means not bound; a failed query would give "<error>" instead.
  EXPECT_EQ(boundDevice(near->get()), "");
  EXPECT_EQ(intOption(near->get(), SOL_SOCKET, SO_KEEPALIVE), 1);
}

// The RADIUS client's use: a datagram socket from a set source address.
TEST_F(VethTest, UDP4FromLocalAddress) {
  Dialer d(kDevice);
  d.setLocalAddress(kLocal);
  auto fd = d.dial(ctx(), "udp4", std::string(kPeer) + ":1812");
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(boundDevice(fd->get()), kDevice);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&self), &len), 0);
  EXPECT_EQ(peerText(self), kLocal);

  // A plain send without a destination works only because the dial has connected the datagram
  // socket.
  ASSERT_EQ(::send(fd->get(), "access", 6, 0), 6);
  pollfd p{fd->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[16];
  ASSERT_EQ(::recv(fd->get(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "access");
  EXPECT_EQ(peer_->echoClients(), std::vector<std::string>{kLocal});
}

TEST_F(VethTest, LocalAddressOfOtherFamilyFindsNoAddress) {
  Dialer d(kDevice);
  d.setLocalAddress("fd00:200::1");
  // The only target is IPv4 and the source is IPv6, so no pair of one family is left. That
  // fd00:200::1 is on no device plays no part, since the dial fails before any bind error could be
  // reported.
  auto fd = d.dial(ctx(), "udp", std::string(kPeer) + ":1812");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial udp 10.200.0.2:1812: no suitable address found");
}

TEST_F(VethTest, MissingDeviceFailsTheDialAndTheLookup) {
  Dialer d("kiv-nodev");
  auto fd = d.dial(ctx(), "tcp", std::string(kPeer) + ":8443");
  ASSERT_FALSE(fd);
  // The dial must fail when it cannot bind; going on unbound would send the traffic by the main
  // table.
  EXPECT_EQ(fd.error().sysErrno(), ENODEV);
  EXPECT_EQ(fd.error().message(), "dial tcp 10.200.0.2:8443: setsockopt: No such device");

  auto names = d.resolve(ctx(), "ip", "svc.kiv.test");
  ASSERT_FALSE(names);
  // The lookup reports the failed binding itself, so it cannot be mistaken for a name that does
  // not exist.
  EXPECT_EQ(names.error().message(), "lookup svc.kiv.test: setsockopt: No such device");
  EXPECT_EQ(peer_->udpQueries() + peer_->tcpQueries(), 0);
}

TEST_F(VethTest, DialEndsAtTheContextDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto fd = Dialer(kDevice).dial(platform::Context::background().withTimeout(300ms), "tcp",
                                 std::string(kSilent) + ":8443");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().is(platform::kDeadlineExceeded)) << fd.error().message();
  // Well above the 300 ms allowed, yet below the dialer's own limit tested next, so only the
  // context can have ended the dial in time.
  EXPECT_LT(took, 2s);
}

// The context has no deadline here, so only the dialer's own limit can end the wait. The permanent
// neighbour entry for kSilent is needed for this: without it address resolution would fail first
// and the error would be an unreachable host, not a time-out.
TEST_F(VethTest, DialGivesUpAfterItsOwnLimit) {
  auto start = std::chrono::steady_clock::now();
  auto fd =
      Dialer(kDevice).dial(platform::Context::background(), "tcp", std::string(kSilent) + ":8443");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp 10.200.0.3:8443: i/o timeout");
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s);
}

void writeContext(const std::string& content, mode_t mode) {
  ::mkdir("/run/kiv-network", 0750);
  // The content is written elsewhere and renamed into place, so a reader finds either no file or a
  // whole one with the wanted mode. Rename works only within one file system.
  kivtest::TempTree tree;
  auto staged = tree.write("ctx.json", content, mode);
  ASSERT_EQ(::rename(staged.c_str(), std::string(kContextPath).c_str()), 0);
}

TEST_F(VethTest, ManagementDialFollowsTheContextFile) {
  auto none = ManagementDialer();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->vrf(), "");
  // With no context file the dialer is unbound, and the main table leads neither to the name
  // server nor to the service.
  EXPECT_FALSE(DialManagement(ctx(), "tcp", "svc.kiv.test:8443"));

  writeContext(R"({"managementVRF":"vrf-mgmt","wanVRF":"","generation":"g1"})", 0640);
  auto bound = ManagementDialer();
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->vrf(), kDevice);
  // The same process gave an unbound dialer a moment ago, so the file must be read anew for each
  // dial and not remembered.
  auto fd = DialManagement(ctx(), "tcp", "svc.kiv.test:8443");
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(boundDevice(fd->get()), kDevice);
}

TEST_F(VethTest, RefusedContextFileStopsTheManagementDial) {
  // Content is the same as in the test above; only the group's write bit differs, 0660 against
  // 0640, and that alone must get the file refused.
  writeContext(R"({"managementVRF":"vrf-mgmt","wanVRF":"","generation":"g1"})", 0660);
  auto d = ManagementDialer();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "untrusted service context");
  auto fd = DialManagement(ctx(), "tcp", "svc.kiv.test:8443");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "untrusted service context");
  // A refused file must not be treated like an absent one: there is no lookup and no unbound
  // connection.
  EXPECT_EQ(peer_->udpQueries(), 0);
  EXPECT_TRUE(peer_->serviceClients().empty());
}

struct BadDial {
  std::string network, address, error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadDial.
void PrintTo(const BadDial& c, std::ostream* os) { *os << c.address; }

class BadDialTest : public ::testing::TestWithParam<BadDial> {};

TEST_P(BadDialTest, RefusedBeforeAnySocket) {
  auto fd =
      Dialer("").dial(platform::Context::background(), GetParam().network, GetParam().address);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), GetParam().error);
}

// Most cases fail while the network or address is parsed: 65536 is one past the highest port, and
// an IPv6 address without brackets leaves the port's colon ambiguous. The last one is well formed
// and fails only because udp4 cannot use an IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDialTest,
    ::testing::Values(
        BadDial{"sctp", "192.0.2.1:1", "dial sctp: unknown network sctp"},
        BadDial{"tcp5", "192.0.2.1:1", "dial tcp5: unknown network tcp5"},
        BadDial{"tcp", "192.0.2.1", "dial tcp: address 192.0.2.1: missing port in address"},
        BadDial{"tcp", "2001:db8::1:80",
                "dial tcp: address 2001:db8::1:80: too many colons in address"},
        BadDial{"tcp", "[2001:db8::1", "dial tcp: address [2001:db8::1: missing ']' in address"},
        BadDial{"tcp", "192.0.2.1:http", "dial tcp: address 192.0.2.1:http: invalid port"},
        BadDial{"tcp", "192.0.2.1:65536", "dial tcp: address 192.0.2.1:65536: invalid port"},
        BadDial{"udp4", "[2001:db8::1]:53", "dial udp4: lookup 2001:db8::1: no suitable address"}));

}  // namespace
}  // namespace kiv::servicecontext
