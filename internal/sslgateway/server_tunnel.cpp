// CSTP tunnels: the CONNECT set-up with its ticket, capacity and address, the
// take-over of the connection, and the reader and writer that run a tunnel on
// the HTTP server's event loop: the reader handles every whole frame that has
// arrived, the writer drains a tunnel's queues into the connection, and neither
// ever waits for the client.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/http_server.h"
#include "sslgateway/packet.h"
#include "sslgateway/server.h"
#include "sslgateway/server_http.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {

namespace http = platform::http;
using platform::Status;

namespace {

constexpr auto kWriteWindow = std::chrono::seconds(10);
// Frames gathered into one write: every frame queued, so a burst from the device
// leaves in one system call. Each frame still travels in a TLS record of its
// own: clients such as openconnect take exactly one frame from each record.
constexpr std::size_t kGather = (kOutboundFrames + kControlFrames) * (kFrameHeaderSize + kMaxFramePayload);
static_assert(kGather <= http::kMaxWriteNow);
// Bytes a reader asks for at once: several TLS records, so a burst of frames
// costs one wake-up.
constexpr std::size_t kReadChunk = 32 * 1024;
// Writes, and reads, one callback makes before the other connections of its
// loop thread go first: a client that sends without pause holds a loop thread
// for at most this many chunks at a time.
constexpr int kWritesPerTurn = 4;
constexpr int kReadsPerTurn = 8;

// The first cookie of that name over every Cookie header, in order.
std::optional<std::string> firstCookie(const http::Request& r, std::string_view name) {
  auto values = http::cookieValues(r.headers(), name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// A point of the system clock on the steady clock the connection's deadlines use.
http::TimePoint steadyAt(SystemTime t) {
  auto left = t - systemNow();
  auto now = std::chrono::steady_clock::now();
  if (left > http::TimePoint::max() - now) return http::TimePoint::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

// Writes every part; a connection takes all of them at once or fails.
Status writeAll(http::Conn& c, std::span<const std::string_view> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  auto n = c.write(parts);
  if (!n) return std::unexpected(n.error());
  if (*n != total) return platform::fail("short write", kShortWrite);
  return {};
}

const char* readFailure(const platform::Error& e) {
  if (e.is(kInvalidFrame)) return "invalid_frame";
  if (e.is(http::kTimedOut)) return "read_timeout";
  if (e.is(kEndOfInput) || e.is(kUnexpectedEndOfInput)) return "peer_closed";
  return "read_failed";
}

}  // namespace

bool session::enqueue(std::uint8_t kind, std::string_view data) {
  {
    std::lock_guard l(mu);
    if (done) return false;
    if (kind != kFrameData ? !control.full() : !outbound.full()) {
      if (kind != kFrameData) {
        control.push(kind, data);
      } else {
        outbound.push(kind, data);
      }
      wakeWriterLocked();
      return true;
    }
  }
  if (kind != kFrameData) {
    stopWithReason("control_queue_full");
  } else if (!dropNotice.exchange(true) && packetDropped) {
    packetDropped("outbound_congestion");
  }
  return false;
}

void session::enqueuePackets(std::span<const std::string_view> packets) {
  std::size_t queued = 0;
  {
    std::lock_guard l(mu);
    if (done) return;
    for (auto p : packets) {
      if (outbound.full()) break;
      outbound.push(kFrameData, p);
      ++queued;
    }
    if (queued > 0) wakeWriterLocked();
  }
  if (queued < packets.size() && !dropNotice.exchange(true) && packetDropped) packetDropped("outbound_congestion");
}

void session::wakeWriterLocked() {
  if (server == nullptr || writing || done || !conn) return;
  writing = true;
  // A socket with room answers at once: this is the one hand-over of the burst.
  conn->setWriteDeadline(steadyAt(std::min(g.expires, systemNow() + kWriteWindow)));
  conn->whenReady(http::Ready::write, [srv = server, self = shared_from_this()](Status ready) {
    srv->writeSession(self, std::move(ready));
  });
}

void session::stop() {
  {
    std::lock_guard l(mu);
    if (done) return;
    done = true;
    if (conn) {
      auto now = std::chrono::steady_clock::now();
      conn->setReadDeadline(now);
      conn->setWriteDeadline(now);
      conn->close();
    }
  }
  ctx.cancel();
  life.cancel();
}

void session::stopWithReason(const char* reason) {
  const char* none = nullptr;
  closeReason.compare_exchange_strong(none, reason);
  stop();
}

void session::attach(std::unique_ptr<http::Conn> c) {
  std::lock_guard l(mu);
  if (done) c->close();
  conn = std::move(c);
}

bool session::stopped() {
  std::lock_guard l(mu);
  return done;
}

namespace {

// A callback of a tunnel's reader or writer in progress; none begins once the
// tunnel's end has, so the connection outlives every one of them. The last to
// leave a stopped tunnel whose monitor waits for it hands the end back to the
// monitor, behind itself on the loop.
class turn {
 public:
  explicit turn(session& s) : s_(s) {
    std::lock_guard l(s.mu);
    if (s.ended) return;
    ++s.running;
    entered_ = true;
  }
  ~turn() {
    if (!entered_) return;
    std::lock_guard l(s_.mu);
    if (--s_.running > 0 || !s_.endWaiting) return;
    s_.endWaiting = false;
    s_.conn->later([srv = s_.server, self = s_.shared_from_this()](Status) { srv->endWhenIdle(self); });
  }
  turn(const turn&) = delete;
  turn& operator=(const turn&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  session& s_;
  bool entered_ = false;
};

}  // namespace

void Server::connect(http::Response& w, http::Request& r) {
  const SystemTime now = systemNow();
  auto cookie = firstCookie(r, "webvpn");
  if (!cookie) return answerError(w, 401, "Authentication required");
  std::optional<grant> ticket;
  {
    std::lock_guard l(*mu);
    auto it = tickets.find(*cookie);
    if (it != tickets.end()) {
      ticket = std::move(it->second);
      tickets.erase(it);
    }
  }
  if (!ticket || !(now < ticket->expires) || clientHost(r) != ticket->peer ||
      fingerprint(r) != ticket->cert || !current(*ticket)) {
    return answerError(w, 401, "Authentication required");
  }
  if (r.header("X-CSTP-Version") != "1" || r.header("X-CSTP-Address-Type") != "IPv4") {
    return answerError(w, 400, "Unsupported tunnel");
  }

  auto s = std::make_shared<session>();
  s->g = std::move(*ticket);
  s->packetDropped = cfg.PacketDropped;
  s->ctx = r.context().withCancel();
  {
    std::lock_guard l(*mu);
    if (closed || sessions->size() >= static_cast<std::size_t>(cfg.MaxSessions)) {
      return answerError(w, 503, "Tunnel capacity reached");
    }
    auto free = std::find_if(addresses.begin(), addresses.end(),
                             [&](IPv4 a) { return !poolSessions->contains(a); });
    if (free == addresses.end()) return answerError(w, 503, "Tunnel capacity reached");
    s->address = *free;
    s->started = now;
    s->g.expires = now + std::chrono::seconds(cfg.SessionSeconds);
    if (grantAuth != nullptr) {
      SystemTime deadline = grantAuth->GrantDeadline(s->g.user, s->g.revision);
      if (deadline == SystemTime{} || !(now < deadline)) {
        s->stop();
        return answerError(w, 401, "Authentication required");
      }
      s->g.expires = std::min(s->g.expires, deadline);
    }
    if (cfg.AuthMode == "certificate" && r.tls() != nullptr) {
      s->g.expires = std::min(
          s->g.expires, certificatePeerDeadline(cfg.CertificateDeadline, connectionState(*r.tls())));
    }
    (*sessions)[s->address] = s;
    (*poolSessions)[s->address] = s;
    sessionsDone.add();
  }

  // Until the tunnel runs on the loop every way out ends it here, without a
  // report; from then on its monitor ends it.
  bool handedOn = false;
  struct Tail {
    std::function<void()> run;
    ~Tail() { run(); }
  } tail{[&] {
    if (!handedOn) endSession(s, false);
  }};

  if (accounting != nullptr && !startAccounting(accounting, *s)) {
    return answerError(w, 503, "Tunnel accounting unavailable");
  }

  auto taken = w.takeOver();
  if (!taken) {
    if (!w.sent()) answerError(w, 503, "Tunnel transport unavailable");
    return;
  }
  {
    std::lock_guard l(*mu);
    if (closed) {
      taken->conn->close();
      return;
    }
    s->attach(std::move(taken->conn));
  }
  http::Conn& conn = *s->conn;
  const SystemTime expires = s->g.expires;
  conn.setReadDeadline(steadyAt(expires));
  conn.setWriteDeadline(steadyAt(std::min(expires, systemNow() + kWriteWindow)));

  std::string head =
      "HTTP/1.1 200 CONNECTED\r\n"
      "X-CSTP-Version: 1\r\n"
      "X-CSTP-Address-Type: IPv4\r\n"
      "X-CSTP-Address: " +
      formatIPv4(s->address) +
      "\r\n"
      "X-CSTP-Netmask: 255.255.255.255\r\n"
      "X-CSTP-MTU: " +
      std::to_string(kMaxFramePayload) +
      "\r\n"
      "X-CSTP-Keepalive: 15\r\n"
      "X-CSTP-DPD: 30\r\n"
      "X-CSTP-Session-Timeout: " +
      std::to_string(advertisedSessionSeconds(*s)) + "\r\n";
  for (const auto& dns : *cfg.DNS) head += "X-CSTP-DNS: " + dns + "\r\n";
  for (const auto& n : allowed) {
    head += "X-CSTP-Split-Include: " + formatIPv4(n.address) + "/" + std::to_string(n.bits) + "\r\n";
  }
  head += "\r\n";
  std::string_view answer[] = {head};
  if (!writeAll(conn, answer)) return;

  // The reader's buffer holds a whole frame behind any part of one, and starts
  // with what the client sent along with its request.
  s->in.assign(std::max(kReadChunk, taken->buffered.size() + kFrameHeaderSize + kMaxFramePayload), '\0');
  std::copy(taken->buffered.begin(), taken->buffered.end(), s->in.begin());
  s->inEnd = taken->buffered.size();
  platform::wipe(taken->buffered);
  s->out.reserve(kGather + kFrameHeaderSize + kMaxFramePayload);

  // From here the monitor ends the tunnel, even one stopped before it reads.
  handedOn = true;
  startMonitor(s);
  {
    std::lock_guard l(s->mu);
    s->server = this;
    if (!s->control.empty() || !s->outbound.empty()) s->wakeWriterLocked();
  }
  readSession(s, {});
}

void Server::endSession(const std::shared_ptr<session>& s, bool report) {
  if (report && cfg.SessionClosed) {
    const char* recorded = s->closeReason.load();
    cfg.SessionClosed(recorded != nullptr ? recorded : "peer_closed", s->lastType.load());
  }
  s->stop();
  if (accounting != nullptr && !s->accountingID.empty()) stopAccounting(accounting, *s);
  {
    std::lock_guard l(*mu);
    for (auto* table : {sessions.get(), poolSessions.get()}) {
      auto it = table->find(s->address);
      if (it != table->end() && it->second == s) table->erase(it);
    }
  }
  // The connection and its TLS state end with the tunnel, before Close, which
  // waits for the count below, can return.
  std::unique_ptr<http::Conn> gone;
  {
    std::lock_guard l(s->mu);
    gone = std::move(s->conn);
  }
  gone.reset();
  sessionsDone.done();
}

namespace {

// Packets that passed their checks and wait for the device, written together
// under one hold of the device's write lock. Taken for each packet, the lock
// passed between the tunnels' loop threads at every write, and each hand-over
// cost a wake-up.
struct deviceWrites {
  static constexpr std::size_t kMax = 64;
  std::array<std::string_view, kMax> packets;
  std::size_t count = 0;
};

// Takes the device's write lock. Another tunnel holds it for a few writes at a
// time, a few microseconds: waiting for it in the kernel, and being woken, costs
// more than that, so the wait first spins a while.
constexpr int kDeviceLockSpins = 2000;
void lockDevice(std::mutex& m) {
  for (int i = 0; i < kDeviceLockSpins; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m.lock();
}

// Writes every waiting packet, one write each, in arrival order: nothing, or the
// reason the tunnel ends. The packets point into the reader's buffer, so this
// runs before the buffer moves.
const char* writeWaiting(Server& srv, session& s, deviceWrites& w) {
  if (w.count == 0) return nullptr;
  const char* failed = nullptr;
  std::uint64_t octets = 0;
  {
    lockDevice(*srv.deviceWrite);
    std::lock_guard l(*srv.deviceWrite, std::adopt_lock);
    for (std::size_t i = 0; i < w.count; ++i) {
      auto n = srv.device->Write(w.packets[i]);
      if (!n || *n != w.packets[i].size()) {
        failed = "packet_device_write_failed";
        break;
      }
      octets += w.packets[i].size();
    }
  }
  w.count = 0;
  s.inputOctets += octets;
  return failed;
}

// The reason a tunnel ends at a frame, once the packets before that frame are
// written: a failed write came first, so its reason wins.
const char* endAfterWaiting(Server& srv, session& s, deviceWrites& w, const char* reason) {
  const char* failed = writeWaiting(srv, s, w);
  return failed != nullptr ? failed : reason;
}

// What one frame from the client does: nothing (null) or the reason the tunnel
// ends. A packet for the device waits in `w`; whatever else a frame does happens
// after the packets before it have been written.
const char* handleFrame(Server& srv, session& s, deviceWrites& w, std::uint8_t type, std::string_view payload) {
  if (type != kFrameData) {
    if (const char* failed = writeWaiting(srv, s, w)) return failed;
  }
  s.lastType.store(type);
  if (!(systemNow() < s.g.expires) || !srv.current(s.g)) return endAfterWaiting(srv, s, w, "authorization_expired");
  switch (type) {
    case kFrameData: {
      if (auto drop = srv.clientPacketDrop(payload, s.address)) {
        if (s.drops.first(*drop) && srv.cfg.PacketDropped) srv.cfg.PacketDropped(*drop);
        return nullptr;
      }
      if (w.count == w.packets.size()) {
        if (const char* failed = writeWaiting(srv, s, w)) return failed;
      }
      w.packets[w.count++] = payload;
      return nullptr;
    }
    case kFrameDPDRequest:
      if (!payload.empty()) return "invalid_dpd_payload";
      if (!s.enqueue(kFrameDPDResponse, {})) return "session_queue_closed";
      return nullptr;
    case kFrameDPDResponse:
    case kFrameKeepalive:
      if (!payload.empty()) return "invalid_control_payload";
      return nullptr;
    case kFrameDisconnect:
    case kFrameDisconnectAlt:
      return "peer_disconnect";
    default:
      return "unsupported_frame_type";
  }
}

}  // namespace

void Server::readSession(const std::shared_ptr<session>& sp, Status ready) {
  session& s = *sp;
  turn in(s);
  if (!in) return;
  if (!ready) return s.stopWithReason(readFailure(ready.error()));
  http::Conn& conn = *s.conn;
  auto again = [&] {
    conn.whenReady(http::Ready::read, [this, sp](Status st) { readSession(sp, std::move(st)); });
  };
  // Until nothing more has arrived: what the TLS layer has taken off the socket
  // and not yet handed out would wake no wait. A turn that ends before comes
  // back without waiting, behind what else its loop thread has to do.
  deviceWrites waiting;
  for (int reads = 0;; ++reads) {
    for (;;) {
      const std::size_t have = s.inEnd - s.inBegin;
      if (have < kFrameHeaderSize) break;
      const char* at = s.in.data() + s.inBegin;
      auto length = frameLength(std::span<const char, kFrameHeaderSize>(at, kFrameHeaderSize));
      if (!length) return s.stopWithReason(endAfterWaiting(*this, s, waiting, "invalid_frame"));
      if (have < kFrameHeaderSize + *length) break;
      s.inBegin += kFrameHeaderSize + *length;
      const auto type = static_cast<std::uint8_t>(at[6]);
      if (const char* reason =
              handleFrame(*this, s, waiting, type, std::string_view(at + kFrameHeaderSize, *length))) {
        return s.stopWithReason(reason);
      }
    }
    if (const char* failed = writeWaiting(*this, s, waiting)) return s.stopWithReason(failed);
    if (s.inBegin == s.inEnd) {
      s.inBegin = s.inEnd = 0;
    } else if (s.in.size() - s.inEnd < kFrameHeaderSize + kMaxFramePayload) {
      std::copy(s.in.begin() + static_cast<std::ptrdiff_t>(s.inBegin),
                s.in.begin() + static_cast<std::ptrdiff_t>(s.inEnd), s.in.begin());
      s.inEnd -= s.inBegin;
      s.inBegin = 0;
    }
    if (reads == kReadsPerTurn) {
      return conn.later([this, sp](Status st) { readSession(sp, std::move(st)); });
    }
    auto n = conn.readNow(std::span(s.in.data() + s.inEnd, s.in.size() - s.inEnd));
    if (!n) {
      if (n.error().is(http::kWouldBlock)) return again();
      return s.stopWithReason(readFailure(n.error()));
    }
    if (*n == 0) return s.stopWithReason("peer_closed");
    s.inEnd += *n;
  }
}

void Server::writeSession(const std::shared_ptr<session>& sp, Status ready) {
  session& s = *sp;
  turn out(s);
  if (!out) return;
  auto failed = [&](const platform::Error& e) {
    s.stopWithReason(e.is(http::kTimedOut) ? "write_timeout" : "write_failed");
  };
  if (!ready) return failed(ready.error());
  http::Conn& conn = *s.conn;
  auto again = [&] {
    conn.whenReady(http::Ready::write, [this, sp](Status st) { writeSession(sp, std::move(st)); });
  };
  struct queued {
    std::uint8_t kind;
    std::size_t size;
  };
  std::array<queued, kOutboundFrames + kControlFrames> batch;
  std::array<std::string_view, kOutboundFrames + kControlFrames> parts;
  for (int writes = 0;; ++writes) {
    if (s.unsent) {
      auto left = conn.flush();
      if (!left) return failed(left.error());
      if (*left > 0) return again();
      s.unsent = false;
      s.outputOctets += s.unsentOctets;
    }
    if (writes == kWritesPerTurn) return again();
    std::size_t count = 0;
    s.out.clear();
    {
      std::lock_guard l(s.mu);
      if (s.done) return;
      // Control frames first; then as many packets as fit into one write.
      auto take = [&](auto& q) {
        while (!q.empty() &&
               (count == 0 || s.out.size() + kFrameHeaderSize + q.front().data.size() <= kGather)) {
          appendFrame(s.out, q.front().kind, q.front().data);
          batch[count++] = {q.front().kind, q.front().data.size()};
          q.pop();
        }
      };
      take(s.control);
      take(s.outbound);
      if (count == 0) {
        s.writing = false;
        return;
      }
    }
    // Every frame of the write passes the checks: taken once the frames are off
    // the queue and just before the write, the check holds for each of them, and
    // when it fails none of them leaves.
    if (!(systemNow() < s.g.expires) || !current(s.g)) return s.stopWithReason("authorization_expired");
    conn.setWriteDeadline(steadyAt(std::min(s.g.expires, systemNow() + kWriteWindow)));
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      parts[i] = std::string_view(s.out).substr(at, kFrameHeaderSize + batch[i].size);
      at += parts[i].size();
    }
    auto left = conn.writeNow(std::span(parts.data(), count));
    if (!left) return failed(left.error());
    std::uint64_t octets = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (batch[i].kind == kFrameData) octets += batch[i].size;
    }
    // What the socket did not take leaves once it has room; nothing more is
    // written before, and the packets count as sent once all of it has left.
    if (*left > 0) {
      s.unsent = true;
      s.unsentOctets = octets;
      return again();
    }
    s.outputOctets += octets;
  }
}

}  // namespace kiv::sslgateway
