#pragma once
// One tunnel: its grant and address, the connection taken over from the HTTP
// layer, the two queues toward the client and the once-only stop. Its reader and
// writer run on the HTTP server's event-loop threads, called back when the
// connection is ready, and never wait themselves; its monitor, an alarm on the
// same loop, re-checks the grant and, once the tunnel has stopped and neither of
// them is running, ends it. Only the accounting calls, which wait for their
// answer, run on a thread of their own. Any of them, Close and a full control
// queue may stop it, and the first reason recorded is the one reported.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/http_server.h"
#include "sslgateway/packet.h"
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

struct session : std::enable_shared_from_this<session> {
  grant g;  // from the ticket; g.expires is the end of the tunnel's life
  IPv4 address = 0;

  // Guards conn's attachment, the queues, `done` and the loop state below.
  std::mutex mu;
  std::unique_ptr<platform::http::Conn> conn;
  frameQueue<kOutboundFrames> outbound;
  frameQueue<kControlFrames> control;
  bool done = false;
  // Set once the tunnel runs on the loop: queued frames then call its writer.
  Server* server = nullptr;
  bool writing = false;  // the writer is running or waiting for the connection
  int running = 0;       // callbacks of the reader and writer in progress
  bool ended = false;    // the monitor has begun the end: no callback acts any more
  bool endWaiting = false;  // the monitor waits for the callbacks in progress to leave

  // The monitor's own state: when it next re-checks the grant and sends interim
  // accounting.
  std::chrono::steady_clock::time_point nextCheck{};
  std::chrono::steady_clock::time_point nextInterim{};

  // The reader's own state: bytes read and not yet a whole frame.
  std::string in;
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  DropReports drops;
  std::atomic<int> lastType{-1};
  // The writer's own state: the frames of the write in progress.
  std::string out;
  bool unsent = false;  // the connection still holds bytes of the last write
  std::uint64_t unsentOctets = 0;  // the packet octets of that write

  std::atomic<const char*> closeReason{nullptr};
  std::atomic<bool> dropNotice{false};
  std::function<void(std::string_view)> packetDropped;
  platform::Context ctx = platform::Context::background();  // the set-up's, from the request; ends with the tunnel
  platform::Context life = platform::Context::background().withCancel();  // ends with the tunnel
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
  // Under mu: starts the writer on the loop unless it is already going.
  void wakeWriterLocked();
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
