// The host context's Dialer on a real VRF device (Debian's kernel in the
// minimal guest; the build machine's kernel has no VRF). The name server and
// the service sit behind a veth port of VRF "blue" (table 100, with the owned
// blackhole default): reachable only through the VRF. Every case runs in its
// own network namespace (kiv-sandbox), so each builds the topology afresh.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "servicecontext/dial.h"
#include "servicecontext/dial_testing.h"
#include "vrf_peer_testing.h"

namespace {

using namespace std::chrono_literals;
using kiv::servicecontext::Dialer;
using namespace kiv::servicecontext::testpeer;
using namespace kiv::vmtest;

constexpr const char* kName = "svc.kiv.test";

// The VRF and its peer (vrf_peer_testing.h).
class VrfDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vrfWithPeer());
    // The host's resolver configuration (the sandbox's own /etc) names only the
    // name server behind the VRF.
    unlink("/etc/resolv.conf");
    std::ofstream("/etc/resolv.conf") << "nameserver " << kPeer << "\noptions timeout:2 attempts:2\n";
    // kName's A record is kPeer; other questions about it have no data, other
    // names do not exist.
    peer_.emplace("peer", kPeer, std::map<std::string, Record>{{kName, {{kPeer}, {}, false}}});
    ASSERT_EQ(peer_->startError(), "");
  }

  std::optional<Peer> peer_;
};

TEST_F(VrfDialTest, BoundResolverAsksTheNameServerThroughTheVrf) {
  auto r = Dialer(kVrf).resolve(ctx(), "ip4", kName);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{kPeer});
  ASSERT_FALSE(peer_->queryClients().empty());
  EXPECT_EQ(peer_->queryClients().front(), kLocal) << "the query left through another device";
}

TEST_F(VrfDialTest, BoundDialByNameConnectsThroughTheVrf) {
  auto fd = Dialer(kVrf).dial(ctx(), "tcp", std::string(kName) + ":" + std::to_string(kServicePort));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(boundDevice(fd->get()), kVrf);
  for (int i = 0; i < 500 && peer_->serviceClients().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_->serviceClients(), std::vector<std::string>{kLocal});
}

// Unbound, neither the name server nor the service is reachable: the main
// table has no way to them, and nothing of the VRF leaks into it.
TEST_F(VrfDialTest, UnboundDialerReachesNothingBehindTheVrf) {
  Dialer d("");
  EXPECT_FALSE(d.resolve(ctx(), "ip4", kName));
  auto fd = d.dial(ctx(), "tcp", std::string(kPeer) + ":" + std::to_string(kServicePort));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().sysErrno(), ENETUNREACH) << fd.error().message();
  EXPECT_TRUE(peer_->queryClients().empty());
  EXPECT_TRUE(peer_->serviceClients().empty());
}

}  // namespace
