// The gateway against real peers: curl signs in through the XML exchange,
// openconnect opens the tunnel with the ticket from a client namespace, and ping
// and iperf3 reach a namespace behind the gateway's TUN device.
//
//   client ns  cl0 10.99.0.2 ── gw0 10.99.0.1 (gateway, this process) gw1 10.98.0.1 ── bh0 10.98.0.2  behind ns
//                                        kivtun0: pool 10.200.0.0/24
//
// The throughput case of the library alone is disabled here; it runs with
// KIV_TUNNEL_SECONDS set and --gtest_also_run_disabled_tests from a release build.
// bench/tunnel_throughput.sh measures the whole program the same way.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "kivtest/openconnect.h"
#include "kivtest/tempdir.h"
#include "sslgateway/accounts.h"
#include "sslgateway/gateway_testing.h"
#include "kiv-sslvpn/tun_linux.h"
#include "vpnusers/store.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using kivtest::kIP;
using kivtest::must;

const std::string kPassword = "a long enough password";
const std::string kURL = "https://10.99.0.1/";

class PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // /sys must show this namespace's interfaces for the TUN checks.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
  }

  void SetUp() override {
    if (auto tool = kivtest::missingTunnelTool(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
    kivtest::addTunnelNetwork();
    // The device as kiv-network prepares it: persistent TUN without packet
    // information, up, with the pool routed into it.
    must({kIP, "tuntap", "add", "dev", "kivtun0", "mode", "tun"});
    must({kIP, "link", "set", "kivtun0", "up"});
    must({kIP, "route", "add", "10.200.0.0/24", "dev", "kivtun0"});

    auto store = vpnusers::Create(tree_.path("users.json"));
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    ASSERT_TRUE(store_->Upsert("alice", kPassword, {"tls-password"}));
    cert_ = testing::makeCert("vpn.example", true);
    client_ = std::make_unique<kivtest::VPNClient>("client", kURL, cert_.certPEM, tree_);
  }

  void TearDown() override {
    if (client_) client_->stopAll();
    stopGateway();
    kivtest::removeTunnelNetwork();
    (void)kivtest::runFor({kIP, "link", "del", "kivtun0"});
  }

  void startGateway(std::int64_t maxSessions = 4) {
    Config c = testing::peersConfig();
    c.MaxSessions = maxSessions;
    c.SessionClosed = [this](std::string_view reason, int type) {
      std::lock_guard l(mu_);
      closed_.emplace_back(std::string(reason), type);
      cv_.notify_all();
    };
    auto device = openTUN("kivtun0");
    ASSERT_TRUE(device) << device.error().message();
    auto s = New(std::make_shared<accounts>(store_), *device, std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    tls_ = testing::serverTLS(cert_);
    auto l = platform::http::listenTCP("10.99.0.1:443");
    ASSERT_TRUE(l) << l.error().message();
    platform::http::Limits lim;
    lim.readHeader = 10s;
    lim.readRequest = 20s;
    lim.write = std::chrono::hours(24);
    lim.idle = 30s;
    lim.maxHeaderBytes = 16384;
    http_ = std::make_unique<platform::http::Server>(
        [srv = server_](platform::http::Request& r, platform::http::Response& w) { srv->ServeHTTP(w, r); }, lim,
        platform::http::TLS{tls_.nativeHandle()});
    serving_ = std::async(std::launch::async, [this, fd = std::move(*l)]() mutable { return http_->serve(std::move(fd)); });
    running_ = std::async(std::launch::async, [this] { return server_->Run(runCtx_); });
  }

  // As the program stops: the HTTP server first, then the profile.
  void stopGateway() {
    if (!http_) return;
    http_->shutdown(0s);
    (void)serving_.get();
    closeResult_ = server_->Close();
    runCtx_.cancel();
    (void)running_.get();
    http_.reset();
  }

  std::vector<std::pair<std::string, int>> waitClosed(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return closed_.size() >= n; });
    return closed_;
  }

  std::pair<std::string, int> post(const std::string& xml) { return client_->post(xml); }
  std::pair<std::string, int> connectWith(const std::string& ticket) { return client_->connectWith(ticket); }
  std::string login(const std::string& password = kPassword) { return client_->login("alice", password); }
  kivtest::Background& openconnect(const std::string& ticket, const std::string& iface,
                                   std::vector<std::string> extra = {}) {
    return client_->openconnect(ticket, iface, std::move(extra));
  }
  bool up(const std::string& iface) { return client_->up(iface, "10.200.0."); }
  bool ping(const std::string& iface = "") { return client_->ping("10.98.0.2", iface); }
  using Rate = kivtest::VPNClient::Rate;
  Rate iperf(int seconds, bool reverse, const std::string& congestion = "") {
    return client_->iperf("behind", "10.98.0.2", seconds, reverse, congestion);
  }

  kivtest::TempTree tree_;
  std::unique_ptr<kivtest::VPNClient> client_;
  std::shared_ptr<vpnusers::Store> store_;
  testing::TestCert cert_;
  std::shared_ptr<Server> server_;
  TLSServerConfig tls_;
  std::unique_ptr<platform::http::Server> http_;
  std::future<platform::Status> serving_;
  Context runCtx_ = Context::background().withCancel();
  std::future<platform::Status> running_;
  platform::Status closeResult_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int>> closed_;
};

TEST_F(PeersTest, ExchangeTicketsAndTheFixedAnswers) {
  startGateway();
  std::string ticket = login();
  ASSERT_EQ(ticket.size(), 64u);
  EXPECT_TRUE(login("a wrong password!!").empty());

  auto [bad, status] = post("<config-auth type=\"init\"><unclosed></config-auth>");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad, "Invalid authentication request\n");

  auto& oc = openconnect(ticket, "oc0");
  ASSERT_TRUE(up("oc0")) << oc.stop().output;
  // The ticket opened one tunnel; presenting it again is refused.
  auto [again, status2] = connectWith(ticket);
  EXPECT_EQ(status2, 401);
  EXPECT_EQ(again, "Authentication required\n");
}

TEST_F(PeersTest, TunnelCarriesPingAndIperfAndAnswersDPD) {
  startGateway();
  auto& oc = openconnect(login(), "oc0", {"--force-dpd=1"});
  ASSERT_TRUE(up("oc0")) << oc.stop().output;
  EXPECT_TRUE(ping("oc0"));
  EXPECT_GT(iperf(2, false).bps, 1e6);
  EXPECT_GT(iperf(2, true).bps, 1e6);
  // Idle for a few DPD intervals: each request is answered and the tunnel stays.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(ping("oc0"));
  auto out = oc.stop().output;
  EXPECT_NE(out.find("Got CSTP DPD response"), std::string::npos) << out;
  EXPECT_EQ(out.find("Dead Peer Detection detected dead peer"), std::string::npos) << out;
}

TEST_F(PeersTest, DisabledAccountEndsTheTunnelAtItsNextFrame) {
  startGateway();
  auto& oc = openconnect(login(), "oc0");
  ASSERT_TRUE(up("oc0")) << oc.stop().output;
  ASSERT_TRUE(ping("oc0"));
  ASSERT_TRUE(store_->Disable("alice"));
  EXPECT_FALSE(ping("oc0"));
  auto closed = waitClosed(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].first, "authorization_expired");
  EXPECT_EQ(closed[0].second, kFrameData);
  // openconnect's attempt to come back with the spent ticket is refused.
  EXPECT_TRUE(oc.ended(30s));
}

TEST_F(PeersTest, SessionLimitRefusesTheSecondClient) {
  startGateway(1);
  auto& first = openconnect(login(), "oc0");
  ASSERT_TRUE(up("oc0")) << first.stop().output;
  auto& second = openconnect(login(), "oc1");
  ASSERT_TRUE(second.ended(30s));
  auto out = second.stop();
  EXPECT_TRUE(out.error);
  // openconnect's words for a 503 answer to CONNECT.
  EXPECT_NE(out.output.find("VPN service unavailable"), std::string::npos) << out.output;
  auto [answer, status] = connectWith(login());
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer, "Tunnel capacity reached\n");
  EXPECT_TRUE(ping("oc0"));
}

TEST_F(PeersTest, ClosingTheGatewayEndsEveryTunnel) {
  startGateway();
  auto& a = openconnect(login(), "oc0");
  auto& b = openconnect(login(), "oc1");
  ASSERT_TRUE(up("oc0")) << a.stop().output;
  ASSERT_TRUE(up("oc1")) << b.stop().output;
  stopGateway();
  EXPECT_TRUE(closeResult_) << closeResult_.error().message();
  auto closed = waitClosed(2);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].first, "server_shutdown");
  EXPECT_EQ(closed[1].first, "server_shutdown");
}

// Throughput through the tunnel beside plain forwarding over the same veth path,
// in the same run, from a release build.
// KIV_TUNNEL_CC picks the iperf3 flows' congestion control: the machine's
// default matters a great deal here, since BBR paces to a bottleneck estimate
// that a shallow tunnel queue and a few thread wake-ups per packet mislead.
TEST_F(PeersTest, DISABLED_Throughput) {
  const char* env = std::getenv("KIV_TUNNEL_SECONDS");
  if (env == nullptr) GTEST_SKIP() << "a measurement: set KIV_TUNNEL_SECONDS";
  const int seconds = std::max(1, std::atoi(env));
  const char* ccEnv = std::getenv("KIV_TUNNEL_CC");
  const std::string cc = ccEnv != nullptr ? ccEnv : "";
  startGateway();
  must({kIP, "-n", "client", "route", "add", "10.98.0.0/24", "via", "10.99.0.1"});
  Rate plainUp = iperf(seconds, false, cc);
  Rate plainDown = iperf(seconds, true, cc);
  must({kIP, "-n", "client", "route", "del", "10.98.0.0/24", "via", "10.99.0.1"});
  auto& oc = openconnect(login(), "oc0");
  ASSERT_TRUE(up("oc0")) << oc.stop().output;
  Rate tunnelUp = iperf(seconds, false, cc);
  Rate tunnelDown = iperf(seconds, true, cc);
  std::string load, defaultCC;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::getline(std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control"), defaultCC);
  std::printf("iperf3, %d s per run, congestion control %s, load average %s\n", seconds,
              cc.empty() ? defaultCC.c_str() : cc.c_str(), load.c_str());
  auto line = [](const char* what, Rate plain, Rate tunnel) {
    std::printf("%-34s plain %6.2f Gbit/s  tunnel %6.3f Gbit/s (%ld retransmits)  ratio %.3f\n", what,
                plain.bps / 1e9, tunnel.bps / 1e9, tunnel.retransmits, plain.bps > 0 ? tunnel.bps / plain.bps : 0.0);
  };
  line("client to behind (gateway reads)", plainUp, tunnelUp);
  line("behind to client (gateway writes)", plainDown, tunnelDown);
  std::fflush(stdout);
  RecordProperty("tunnel_up_bps", std::to_string(tunnelUp.bps));
  RecordProperty("tunnel_down_bps", std::to_string(tunnelDown.bps));
  RecordProperty("plain_up_bps", std::to_string(plainUp.bps));
  RecordProperty("plain_down_bps", std::to_string(plainDown.bps));
}

}  // namespace
}  // namespace kiv::sslgateway
