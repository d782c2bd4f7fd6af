#pragma once
// One tunnel: its grant and address, the connection taken over from the HTTP
// layer, the two queues toward the client and the once-only stop. The request's
// own task reads frames, a writer task drains the queues into the connection and
// a monitor task re-checks the grant; any of them, Close and a full control
// queue may stop it, and the first reason recorded is the one reported.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/http_server.h"
#include "sslgateway/server.h"

namespace kiv::sslgateway {

// A frame waiting for the writer.
struct outboundFrame {
  std::uint8_t kind = 0;
  std::string data;
};

// A fixed number of frames in arrival order. Each slot keeps its storage from
// frame to frame, so a busy tunnel queues without allocating.
template <std::size_t N>
class frameQueue {
 public:
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == N; }
  std::size_t size() const { return count_; }
  void push(std::uint8_t kind, std::string_view data) {
    auto& slot = slots_[(head_ + count_) % N];
    slot.kind = kind;
    slot.data.assign(data);
    ++count_;
  }
  const outboundFrame& front() const { return slots_[head_]; }
  void pop() {
    head_ = (head_ + 1) % N;
    --count_;
  }

 private:
  std::array<outboundFrame, N> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

inline constexpr std::size_t kOutboundFrames = 32;
inline constexpr std::size_t kControlFrames = 4;

struct session {
  grant g;  // from the ticket; g.expires is the end of the tunnel's life
  IPv4 address = 0;

  // Guards conn's attachment, the queues and `done`; the writer waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<platform::http::Conn> conn;
  frameQueue<kOutboundFrames> outbound;
  frameQueue<kControlFrames> control;
  bool done = false;

  std::atomic<const char*> closeReason{nullptr};
  std::atomic<bool> dropNotice{false};
  std::function<void(std::string_view)> packetDropped;
  platform::Context ctx = platform::Context::background();  // ends with the tunnel
  std::atomic<std::uint64_t> inputOctets{0};
  std::atomic<std::uint64_t> outputOctets{0};
  SystemTime started{};
  std::string accountingID;

  // Queues a copy of a frame without waiting: control frames (kind not 0) on the
  // control queue, packets on the outbound queue. False when the tunnel has
  // stopped or the queue was full: a full control queue stops the tunnel with
  // "control_queue_full", a full outbound queue drops the packet and reports
  // "outbound_congestion" once.
  bool enqueue(std::uint8_t kind, std::string_view data);
  // Queues a burst of packets from the device as enqueue does each, with one
  // wake-up of the writer for all of them.
  void enqueuePackets(std::span<const std::string_view> packets);
  // Once only: raises done, ends ctx, and closes an attached connection.
  void stop();
  // Records the reason unless one is recorded already, then stops.
  void stopWithReason(const char* reason);
  // Attaches the taken-over connection; a tunnel stopped meanwhile closes it at once.
  void attach(std::unique_ptr<platform::http::Conn> c);
  bool stopped();
};

// The totals of a tunnel for accounting: input octets, output octets, whole seconds
// since its start (0 when the clock went backwards).
struct accountingTotalsResult {
  std::uint64_t inputOctets = 0;
  std::uint64_t outputOctets = 0;
  std::uint32_t seconds = 0;
};
accountingTotalsResult accountingTotals(const session& s);

}  // namespace kiv::sslgateway
