// One tunnel's data path inside the gateway, without a kernel device or a real
// client: 1296-byte packets from a TLS client on loopback to the packet device
// (the read loop), and from the device to the client (the device reader and the
// writer task). The grant is re-checked on every frame against accounts in
// memory: the store's own check (one lstat) is not part of these figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kivtest/tempdir.h"
#include "sslgateway/accounts.h"
#include "sslgateway/gateway_testing.h"

namespace kiv::sslgateway {
namespace {

using testing::Client;
using testing::Gateway;
using testing::ip;
using testing::ipv4;

// Counts what the gateway writes; reads hand out the same packet whenever the
// benchmark has granted one, so the device never outruns the tunnel's queue.
class CountingDevice : public PacketDevice {
 public:
  explicit CountingDevice(std::string packet) : packet_(std::move(packet)) {}
  platform::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  platform::Result<std::size_t> Read(std::span<char> buffer) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || credits_ > 0; });
    if (closed_) return platform::fail("closed");
    --credits_;
    std::memcpy(buffer.data(), packet_.data(), packet_.size());
    return packet_.size();
  }
  platform::Result<std::size_t> Write(std::string_view p) override {
    written.fetch_add(1, std::memory_order_relaxed);
    return p.size();
  }
  void grant(int n) {
    std::lock_guard l(mu_);
    credits_ += n;
    cv_.notify_all();
  }

  std::atomic<std::uint64_t> written{0};

 private:
  std::string packet_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int credits_ = 0;
};

struct Bench {
  Bench() {
    device = std::make_shared<CountingDevice>(ipv4(ip("10.1.2.3"), ip("10.8.0.10"), kMaxFramePayload));
    gw = std::make_unique<Gateway>(testing::gatewayConfig(), accounts, device);
    client = std::make_unique<Client>(gw->port);
    (void)client->connect(client->login(accounts->user, accounts->password));
  }
  ~Bench() {
    client.reset();
    gw.reset();
  }
  std::shared_ptr<testing::TestAccounts> accounts = std::make_shared<testing::TestAccounts>();
  std::shared_ptr<CountingDevice> device;
  std::unique_ptr<Gateway> gw;
  std::unique_ptr<Client> client;
};

// Client to device: one frame per TLS record, as openconnect sends them.
void BM_TunnelToDevice(benchmark::State& state) {
  Bench b;
  const std::string frame = Client::frame(kFrameData, ipv4(ip("10.8.0.10"), ip("10.1.2.3"), kMaxFramePayload));
  constexpr int kBurst = 64;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) b.client->send(frame);
    sent += kBurst;
    while (b.device->written.load() + 2 * kBurst < sent) std::this_thread::yield();
  }
  while (b.device->written.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kMaxFramePayload));
}
BENCHMARK(BM_TunnelToDevice)->UseRealTime();

// Device to client: at most 16 packets on their way, well inside the tunnel's
// queue of 32, so nothing is dropped.
void BM_DeviceToTunnel(benchmark::State& state) {
  Bench b;
  b.device->grant(16);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto f = b.client->readFrame();
    if (!f) {
      state.SkipWithError("tunnel ended");
      break;
    }
    b.device->grant(1);
    ++frames;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * kMaxFramePayload));
}
BENCHMARK(BM_DeviceToTunnel)->UseRealTime();

// The per-frame question of the local accounts against a real store: answered
// after a look at the inotify watch (0), or after an lstat of the store (1).
void BM_AccountCheck(benchmark::State& state) {
  kivtest::TempTree tree;
  auto store = vpnusers::Create(tree.path("users.json"));
  if (!store || !(*store)->Upsert("alice", "a long enough password", {"tls-password"})) {
    state.SkipWithError("no store");
    return;
  }
  accounts a(*store, state.range(0) == 0 ? accounts::changes::watch : accounts::changes::identity);
  for (auto _ : state) benchmark::DoNotOptimize(a.ActiveRevision("alice", false));
}
BENCHMARK(BM_AccountCheck)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kiv::sslgateway
