#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sslgateway/gateway_testing.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Gateway;
using testing::ip;
using testing::ipv4;
using testing::QueueDevice;
using testing::TestAccounts;

class TunnelTest : public ::testing::Test {
 protected:
  void start(Config c = testing::gatewayConfig(), std::function<void(Server&)> adjust = {}) {
    gw_ = std::make_unique<Gateway>(std::move(c), accounts_, device_, std::move(adjust));
  }
  // A signed-in client with its tunnel open; the answer to CONNECT in `head`.
  std::unique_ptr<Client> open(std::string* head = nullptr, const std::string& after = "",
                               const std::string& source = "") {
    auto c = std::make_unique<Client>(gw_->port, "127.0.0.1", source);
    std::string ticket = c->login("alice", accounts_->password);
    EXPECT_EQ(ticket.size(), 64u);
    auto a = c->connect(ticket, after);
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    if (head != nullptr) *head = a.head;
    return c;
  }

  std::shared_ptr<TestAccounts> accounts_ = std::make_shared<TestAccounts>();
  std::shared_ptr<QueueDevice> device_ = std::make_shared<QueueDevice>();
  std::unique_ptr<Gateway> gw_;
};

TEST_F(TunnelTest, ConnectAnswersTheTunnelParameters) {
  start();
  std::string head;
  auto c = open(&head);
  EXPECT_EQ(head,
            "HTTP/1.1 200 CONNECTED\r\n"
            "X-CSTP-Version: 1\r\n"
            "X-CSTP-Address-Type: IPv4\r\n"
            "X-CSTP-Address: 10.8.0.10\r\n"
            "X-CSTP-Netmask: 255.255.255.255\r\n"
            "X-CSTP-MTU: 1296\r\n"
            "X-CSTP-Keepalive: 15\r\n"
            "X-CSTP-DPD: 30\r\n"
            "X-CSTP-Session-Timeout: 600\r\n"
            "X-CSTP-DNS: 10.1.0.53\r\n"
            "X-CSTP-DNS: 10.1.0.54\r\n"
            "X-CSTP-Split-Include: 10.1.0.0/16\r\n"
            "X-CSTP-Split-Include: 192.0.2.0/24\r\n"
            "\r\n");
}

TEST_F(TunnelTest, CarriesPacketsBothWaysAndAnswersDPD) {
  start();
  auto c = open();
  const IPv4 client = ip("10.8.0.10");
  const std::string up = ipv4(client, ip("10.1.2.3"), 100);
  c->sendFrame(kFrameData, up);
  auto written = device_->waitWritten(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], up);

  const std::string down = ipv4(ip("10.1.2.3"), client, 1296);
  device_->inject(down);
  auto f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kFrameData);
  EXPECT_EQ(f->payload, down);

  c->sendFrame(kFrameKeepalive, "");
  c->sendFrame(kFrameDPDRequest, "");
  f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kFrameDPDResponse);
  EXPECT_TRUE(f->payload.empty());

  // A packet for an address without a tunnel goes nowhere.
  device_->inject(ipv4(ip("10.1.2.3"), ip("10.8.0.11")));
  device_->inject(down);
  f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, down);
}

// Frames sent in one go arrive many TLS records at a time, frames split across
// records and reads: every one reaches the device, whole and in order, and a
// DPD request behind them is still answered.
TEST_F(TunnelTest, ABurstOfFramesInOneWriteReachesTheDeviceInOrder) {
  start();
  auto c = open();
  const IPv4 client = ip("10.8.0.10");
  std::vector<std::string> sent;
  std::string burst;
  for (std::size_t i = 0; i < 300; ++i) {
    sent.push_back(ipv4(client, ip("10.1.2.3"), 28 + (i * 97) % (kMaxFramePayload - 27)));
    burst += Client::frame(kFrameData, sent.back());
  }
  burst += Client::frame(kFrameDPDRequest, "");
  c->send(burst);
  auto f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kFrameDPDResponse);
  EXPECT_EQ(device_->waitWritten(sent.size()), sent);
}

// Frames that arrive together: the packets before an ending frame still reach
// the device, and a failed write ends the tunnel with nothing after it done.
TEST_F(TunnelTest, PacketsBeforeAnEndingFrameReachTheDeviceFirst) {
  const IPv4 client = ip("10.8.0.10");
  const std::string a = ipv4(client, ip("10.1.2.3"), 100);
  const std::string b = ipv4(client, ip("10.1.2.4"), 200);
  const std::string c = ipv4(client, ip("10.1.2.5"), 300);
  auto data = [](const std::string& p) { return Client::frame(kFrameData, p); };
  struct Case {
    const char* name;
    std::optional<std::size_t> writesBeforeFailure;
    std::string frames;
    std::vector<std::string> written;
    const char* reason;
    int type;
  };
  const Case cases[] = {
      {"disconnect", std::nullopt, data(a) + data(b) + Client::frame(kFrameDisconnect, ""), {a, b},
       "peer_disconnect", kFrameDisconnect},
      {"bad header", std::nullopt, data(a) + data(b) + "STF\x02" + std::string(4, '\0'), {a, b},
       "invalid_frame", kFrameData},
      {"failed write before a DPD request", 1, data(a) + data(b) + data(c) + Client::frame(kFrameDPDRequest, ""),
       {a}, "packet_device_write_failed", kFrameData},
      {"failed write before a disconnect", 1, data(a) + data(b) + Client::frame(kFrameDisconnect, ""), {a},
       "packet_device_write_failed", kFrameData},
  };
  for (const auto& tc : cases) {
    device_ = std::make_shared<QueueDevice>();
    start();
    auto cl = open();
    if (tc.writesBeforeFailure) device_->failWritesAfter(*tc.writesBeforeFailure);
    cl->send(tc.frames);
    auto closed = gw_->waitClosed(1);
    ASSERT_EQ(closed.size(), 1u) << tc.name;
    EXPECT_EQ(closed.back(), std::pair(std::string(tc.reason), tc.type)) << tc.name;
    EXPECT_EQ(device_->waitWritten(tc.written.size(), 100ms), tc.written) << tc.name;
    // No DPD answer left before the tunnel ended.
    auto f = cl->readFrame();
    EXPECT_FALSE(f && f->type == kFrameDPDResponse) << tc.name;
    gw_.reset();
  }
}

TEST_F(TunnelTest, BytesSentWithTheRequestAreTunnelData) {
  start();
  auto c = open(nullptr, Client::frame(kFrameDPDRequest, ""));
  auto f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kFrameDPDResponse);
}

TEST_F(TunnelTest, FrameRulesEndTheTunnel) {
  struct Case {
    const char* name;
    std::string frames;
    const char* reason;
    int type;
  };
  const Case cases[] = {
      {"dpd with payload", Client::frame(kFrameDPDRequest, "x"), "invalid_dpd_payload", 3},
      {"keepalive with payload", Client::frame(kFrameKeepalive, "x"), "invalid_control_payload", 7},
      {"dpd answer with payload", Client::frame(kFrameDPDResponse, "x"), "invalid_control_payload", 4},
      {"type 2", Client::frame(2, ""), "unsupported_frame_type", 2},
      {"type 8", Client::frame(8, ""), "unsupported_frame_type", 8},
      {"disconnect", Client::frame(kFrameDisconnect, "bye"), "peer_disconnect", 5},
      {"disconnect 9", Client::frame(kFrameKeepalive, "") + Client::frame(kFrameDisconnectAlt, ""),
       "peer_disconnect", 9},
      {"bad header", "STF\x02" + std::string(4, '\0'), "invalid_frame", -1},
  };
  start();
  std::size_t n = 0;
  for (const auto& tc : cases) {
    auto c = open();
    c->send(tc.frames);
    auto closed = gw_->waitClosed(++n);
    ASSERT_EQ(closed.size(), n) << tc.name;
    EXPECT_EQ(closed.back(), std::pair(std::string(tc.reason), tc.type)) << tc.name;
    EXPECT_TRUE(c->ended()) << tc.name;
  }
}

TEST_F(TunnelTest, ClientClosingReportsPeerClosedWithTheLastFrameType) {
  start();
  auto c = open();
  c->shutdownWrite();
  EXPECT_EQ(gw_->waitClosed(1).back(), std::pair(std::string("peer_closed"), -1));
  c = open();
  c->sendFrame(kFrameKeepalive, "");
  c.reset();
  EXPECT_EQ(gw_->waitClosed(2).back(), std::pair(std::string("peer_closed"), 7));
}

TEST_F(TunnelTest, DroppedPacketsAreReportedOncePerGroup) {
  start();
  auto c = open();
  const IPv4 client = ip("10.8.0.10");
  c->sendFrame(kFrameData, ipv4(ip("10.8.0.99"), ip("10.1.2.3")));  // wrong source
  c->sendFrame(kFrameData, ipv4(ip("10.8.0.99"), ip("10.1.2.3")));
  c->sendFrame(kFrameData, ipv4(client, ip("10.1.99.1")));  // denied
  std::string options = ipv4(client, ip("10.1.2.3"), 28);
  options[0] = 0x46;
  c->sendFrame(kFrameData, options);
  const std::string good = ipv4(client, ip("10.1.2.4"));
  c->sendFrame(kFrameData, good);
  auto written = device_->waitWritten(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], good);
  EXPECT_EQ(gw_->dropped(), (std::vector<std::string>{"source_address_mismatch", "destination_not_allowed",
                                                       "invalid_ipv4_packet"}));
}

TEST_F(TunnelTest, TicketIsSingleUseAndBoundToItsChecks) {
  start();
  Client c(gw_->port);
  std::string ticket = c.login("alice", accounts_->password);
  // A refused tunnel still spends its ticket.
  auto bad = c.connect(ticket, "", "X-CSTP-Version: 2\r\nX-CSTP-Address-Type: IPv4\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Unsupported tunnel\n");
  auto again = c.connect(ticket);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "Authentication required\n");

  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"no address type", "X-CSTP-Version: 1\r\n", 400},
      {"IPv6 too", "X-CSTP-Version: 1\r\nX-CSTP-Address-Type: IPv6,IPv4\r\n", 400},
      {"no cookie", "", 401},
  };
  for (const auto& tc : cases) {
    Client k(gw_->port);
    std::string t = k.login("alice", accounts_->password);
    std::string headers = tc.headers;
    if (tc.status == 401) {
      k.send("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: vpn\r\nX-CSTP-Version: 1\r\nX-CSTP-Address-Type: IPv4\r\n\r\n");
      EXPECT_EQ(k.answer().status, 401) << tc.name;
      continue;
    }
    EXPECT_EQ(k.connect(t, "", headers).status, tc.status) << tc.name;
  }

  // A grant that is no longer current: the account changed after sign-in.
  std::string stale = c.login("alice", accounts_->password);
  accounts_->set(8);
  EXPECT_EQ(c.connect(stale).status, 401);
  accounts_->set(7);

  // Expired: the ticket's 30 s have passed.
  std::string old = c.login("alice", accounts_->password);
  {
    std::lock_guard l(*gw_->server->mu);
    gw_->server->tickets[old].expires = SystemTime(std::chrono::system_clock::now()) - 1s;
  }
  EXPECT_EQ(c.connect(old).status, 401);
}

TEST_F(TunnelTest, CapacityAndTheLowestFreeAddress) {
  Config cfg = testing::gatewayConfig();
  cfg.MaxSessions = 2;
  start(cfg);
  std::string h1, h2;
  auto a = open(&h1);
  auto b = open(&h2);
  EXPECT_NE(h1.find("X-CSTP-Address: 10.8.0.10\r\n"), std::string::npos);
  EXPECT_NE(h2.find("X-CSTP-Address: 10.8.0.11\r\n"), std::string::npos);
  Client third(gw_->port);
  auto refused = third.connect(third.login("alice", accounts_->password));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Tunnel capacity reached\n");
  EXPECT_NE(refused.head.find("Cache-Control: no-store"), std::string::npos);

  a->sendFrame(kFrameDisconnect, "");
  gw_->waitClosed(1);
  // The freed address is the lowest again; wait until its tunnel has left the tables.
  for (int i = 0; i < 100; ++i) {
    std::lock_guard l(*gw_->server->mu);
    if (gw_->server->sessions->size() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  std::string h3;
  auto c = open(&h3);
  EXPECT_NE(h3.find("X-CSTP-Address: 10.8.0.10\r\n"), std::string::npos);
}

TEST_F(TunnelTest, PoolExhaustionIsCapacityToo) {
  Config cfg = testing::gatewayConfig();
  cfg.PoolEnd = cfg.PoolStart;
  start(cfg);
  auto a = open();
  Client b(gw_->port);
  EXPECT_EQ(b.connect(b.login("alice", accounts_->password)).status, 503);
}

TEST_F(TunnelTest, RevokedAccountEndsTheTunnelAtItsNextFrame) {
  start();
  auto c = open();
  accounts_->set(std::nullopt);
  c->sendFrame(kFrameKeepalive, "");
  // Well before the 5 s re-check of the monitor could have ended it.
  EXPECT_EQ(gw_->waitClosed(1, 4s).back(), std::pair(std::string("authorization_expired"), 7));
  EXPECT_TRUE(c->ended());
}

TEST_F(TunnelTest, RevokedAccountEndsTheTunnelAtItsNextOutboundFrame) {
  start();
  auto c = open();
  accounts_->set(8);
  device_->inject(ipv4(ip("10.1.2.3"), ip("10.8.0.10")));
  EXPECT_TRUE(c->ended());
  EXPECT_EQ(gw_->waitClosed(1).back().first, "authorization_expired");
}

TEST_F(TunnelTest, CloseEndsEveryTunnelWithServerShutdown) {
  start();
  auto a = open();
  auto b = open();
  gw_->stop();
  EXPECT_TRUE(gw_->closeResult) << gw_->closeResult.error().message();
  auto closed = gw_->waitClosed(2);
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& c : closed) EXPECT_EQ(c.first, "server_shutdown");
  EXPECT_TRUE(a->ended());
  EXPECT_TRUE(b->ended());
  EXPECT_EQ(device_->closes(), 1);
  EXPECT_TRUE(gw_->server->Close());  // a later Close only waits for the first
  EXPECT_EQ(device_->closes(), 1);
}

TEST_F(TunnelTest, CloseGivesUpOnATunnelThatDoesNotEnd) {
  start();
  auto c = open();
  device_->holdWrites(true);
  c->sendFrame(kFrameData, ipv4(ip("10.8.0.10"), ip("10.1.2.3")));
  device_->waitWritten(1, 200ms);  // the reader is now stuck in the device
  auto t0 = std::chrono::steady_clock::now();
  auto r = gw_->server->Close();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VPN session cleanup timed out");
  EXPECT_TRUE(gw_->server->Close());
  device_->holdWrites(false);
  EXPECT_EQ(gw_->waitClosed(1).back().first, "server_shutdown");
}

// The threads of this process, by name.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// A tunnel takes no thread of its own: its reader, writer and monitor share the
// loop threads, one per core and eight at most, whatever the number of
// tunnels. Once the profile is gone, with tunnels open at its close,
// every thread it started is gone too. Several rounds, since a thread left
// running ends soon after.
TEST_F(TunnelTest, TunnelsTakeNoThreadEachAndLeaveNoneBehind) {
  const std::size_t before = threadNames().size();
  Config c = testing::gatewayConfig();
  c.PoolEnd = "10.8.0.60";
  c.MaxSessions = 40;
  for (int round = 0; round < 3; ++round) {
    device_ = std::make_shared<QueueDevice>();  // a profile's close closes its device
    start(c);
    std::vector<std::unique_ptr<Client>> clients;
    // The first ones start every loop thread there will be.
    // From addresses of their own: sign-ins from one address are limited.
    auto from = [](int i) { return "127.0.1." + std::to_string(1 + i); };
    for (int i = 0; i < 8; ++i) clients.push_back(open(nullptr, "", from(i)));
    const std::size_t first = threadNames().size();
    for (int i = 8; i < 32; ++i) clients.push_back(open(nullptr, "", from(i)));
    // A thread each would be 24 more; the HTTP server's pool may add a spare.
    EXPECT_LT(threadNames().size(), first + 4) << "round " << round;
    EXPECT_EQ(std::ranges::count(threadNames(), kAccountingThreadName), 0) << "round " << round;
    gw_.reset();
    for (auto& client : clients) EXPECT_TRUE(client->ended()) << "round " << round;
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (threadNames().size() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadNames().size(), before);
}

TEST(TunnelClose, SharedDeviceStaysOpen) {
  auto device = std::make_shared<QueueDevice>();
  for (bool shared : {false, true}) {
    auto s = New(std::make_shared<TestAccounts>(), device, testing::gatewayConfig());
    ASSERT_TRUE(s);
    (*s)->sharedDevice = shared;
    EXPECT_TRUE((*s)->Close());
  }
  EXPECT_EQ(device->closes(), 1);
}

TEST_F(TunnelTest, DeviceFailureClosesTheProfile) {
  start();
  auto c = open();
  device_->fail();
  EXPECT_EQ(gw_->waitClosed(1).back().first, "server_shutdown");
  Client late(gw_->port);
  EXPECT_EQ(late.post("<config-auth type=\"init\"/>").status, 429);
}

TEST(TunnelRun, ReportsTheDeviceFailureOrTheContextEnd) {
  auto device = std::make_shared<QueueDevice>();
  auto s = New(std::make_shared<TestAccounts>(), device, testing::gatewayConfig());
  ASSERT_TRUE(s);
  device->fail();
  auto r = (*s)->Run(platform::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VPN packet device failed");
  EXPECT_TRUE((*s)->closed);

  auto device2 = std::make_shared<QueueDevice>();
  auto s2 = New(std::make_shared<TestAccounts>(), device2, testing::gatewayConfig());
  ASSERT_TRUE(s2);
  auto ctx = platform::Context::background().withCancel();
  auto running = std::async(std::launch::async, [&] { return (*s2)->Run(ctx); });
  std::this_thread::sleep_for(50ms);
  ctx.cancel();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto r2 = running.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(platform::kCanceled)) << r2.error().message();
  EXPECT_EQ(device2->closes(), 1);
}

// A burst read from the device at once reaches each tunnel whole and in order,
// and what belongs to no tunnel is left out.
TEST_F(TunnelTest, BurstFromTheDeviceReachesEachTunnelInOrder) {
  start();
  auto a = open();  // 10.8.0.10
  auto b = open();  // 10.8.0.11
  std::vector<std::string> burst, toA, toB;
  for (std::size_t i = 0; i < 12; ++i) {
    const char* to = i % 3 == 0 ? "10.8.0.11" : i % 3 == 1 ? "10.8.0.10" : "10.8.0.12";
    burst.push_back(ipv4(ip("10.1.2.3"), ip(to), 28 + i));
    if (i % 3 == 0) toB.push_back(burst.back());
    if (i % 3 == 1) toA.push_back(burst.back());
  }
  device_->injectAll(burst);
  for (auto [client, expected] : {std::pair{a.get(), &toA}, std::pair{b.get(), &toB}}) {
    for (const auto& want : *expected) {
      auto f = client->readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->type, kFrameData);
      EXPECT_EQ(f->payload, want);
    }
  }
  EXPECT_TRUE(gw_->dropped().empty());
}

// A client that stops reading fills only its own socket and its own 32 frames:
// its packets are then dropped with "outbound_congestion", reported once, while
// the tunnel beside it keeps receiving every packet of its own, in order, and
// neither tunnel ends.
TEST_F(TunnelTest, StalledClientFillsOnlyItsOwnQueue) {
  start();
  auto stalled = open();  // 10.8.0.10; never reads again
  auto running = open();  // 10.8.0.11
  std::shared_ptr<session> blocked;
  {
    std::lock_guard l(*gw_->server->mu);
    blocked = gw_->server->sessions->at(ip("10.8.0.10"));
  }
  const std::string toStalled = ipv4(ip("10.1.2.3"), ip("10.8.0.10"), kMaxFramePayload);
  // Until the stalled tunnel's writer no longer gets anything out, however much
  // waits for it: its socket is full. A closed window still opens a little at
  // the kernel's probes, 200 ms apart and then further, so the stillness must
  // last most of a second.
  std::uint64_t sent = 0;
  for (int still = 0, round = 0; still < 40; ++round) {
    ASSERT_LT(round, 2000) << "the stalled client's socket never filled";
    device_->injectAll(std::vector<std::string>(64, toStalled));
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = blocked->outputOctets.load();
    still = now == sent && now > 0 ? still + 1 : 0;
    sent = now;
  }
  ASSERT_EQ(gw_->dropped(), std::vector<std::string>{"outbound_congestion"});

  for (std::size_t round = 0; round < 100; ++round) {
    std::vector<std::string> burst, mine;
    for (std::size_t i = 0; i < 16; ++i) {
      burst.push_back(toStalled);
      mine.push_back(ipv4(ip("10.1.2.3"), ip("10.8.0.11"), 28 + (round * 16 + i) % 1200));
      burst.push_back(mine.back());
    }
    device_->injectAll(burst);
    for (const auto& want : mine) {
      auto f = running->readFrame();
      ASSERT_TRUE(f) << "round " << round;
      ASSERT_EQ(f->payload, want) << "round " << round;
    }
  }
  EXPECT_EQ(blocked->outputOctets.load(), sent);
  // The running tunnel never lost a packet: the one report is the stalled tunnel's.
  EXPECT_EQ(gw_->dropped(), std::vector<std::string>{"outbound_congestion"});
  EXPECT_TRUE(gw_->waitClosed(1, 0ms).empty());
}

// A client that sends without pause, faster than its packets can leave for the
// device, holds its loop thread only a turn at a time: the tunnel beside it keeps
// being answered while the flood goes on.
TEST_F(TunnelTest, AClientSendingWithoutPauseLeavesItsLoopThreadToTheOthers) {
  start();
  auto flooding = open();  // 10.8.0.10
  auto other = open();     // 10.8.0.11
  device_->slowWrites(100us);
  std::string chunk;
  for (int i = 0; i < 40; ++i) {
    chunk += Client::frame(kFrameData, ipv4(ip("10.8.0.10"), ip("10.1.2.3"), kMaxFramePayload));
  }
  std::jthread sender([&](std::stop_token flood) {
    while (!flood.stop_requested()) flooding->send(chunk);
  });
  ASSERT_GE(device_->waitWritten(200).size(), 200u) << "the flood never reached the device";
  for (int round = 0; round < 5; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    other->sendFrame(kFrameDPDRequest, "");
    auto f = other->readFrame();
    ASSERT_TRUE(f) << "round " << round << ": no answer while the flood went on";
    EXPECT_EQ(f->type, kFrameDPDResponse);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "round " << round;
  }
  sender.request_stop();
  sender.join();
  EXPECT_TRUE(gw_->waitClosed(1, 0ms).empty());
}

TEST(TunnelQueues, ControlQueueFullStopsOutboundFullDropsOnce) {
  session s;
  std::vector<std::string> dropped;
  s.packetDropped = [&](std::string_view r) { dropped.emplace_back(r); };
  for (std::size_t i = 0; i < kOutboundFrames; ++i) EXPECT_TRUE(s.enqueue(kFrameData, "p"));
  EXPECT_FALSE(s.enqueue(kFrameData, "p"));
  EXPECT_FALSE(s.enqueue(kFrameData, "p"));
  EXPECT_EQ(dropped, std::vector<std::string>{"outbound_congestion"});
  EXPECT_FALSE(s.stopped());
  for (std::size_t i = 0; i < kControlFrames; ++i) EXPECT_TRUE(s.enqueue(kFrameDPDResponse, ""));
  EXPECT_FALSE(s.enqueue(kFrameDPDResponse, ""));
  EXPECT_TRUE(s.stopped());
  EXPECT_STREQ(s.closeReason.load(), "control_queue_full");
  s.stopWithReason("server_shutdown");  // the first reason stays
  EXPECT_STREQ(s.closeReason.load(), "control_queue_full");
  EXPECT_FALSE(s.enqueue(kFrameData, "p"));
}

// A burst larger than the room left queues what fits, in order, and reports the
// drop once per tunnel.
TEST(TunnelQueues, BurstQueuesWhatFitsAndReportsTheDropOnce) {
  session s;
  std::vector<std::string> dropped;
  s.packetDropped = [&](std::string_view r) { dropped.emplace_back(r); };
  ASSERT_TRUE(s.enqueue(kFrameData, "first"));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kOutboundFrames + 3; ++i) texts.push_back("p" + std::to_string(i));
  std::vector<std::string_view> burst(texts.begin(), texts.end());
  s.enqueuePackets(burst);
  s.enqueuePackets(std::span(burst).first(2));
  EXPECT_EQ(dropped, std::vector<std::string>{"outbound_congestion"});
  ASSERT_EQ(s.outbound.size(), kOutboundFrames);
  EXPECT_EQ(s.outbound.front().data, "first");
  s.outbound.pop();
  for (std::size_t i = 0; i + 1 < kOutboundFrames; ++i) {
    EXPECT_EQ(s.outbound.front().data, texts[i]);
    s.outbound.pop();
  }
  s.stop();
  s.enqueuePackets(burst);  // a stopped tunnel takes nothing
  EXPECT_TRUE(s.outbound.empty());
}

}  // namespace
}  // namespace kiv::sslgateway
