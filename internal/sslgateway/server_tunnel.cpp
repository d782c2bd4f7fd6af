// CSTP tunnels: the CONNECT set-up with its ticket, capacity and address, the
// take-over of the connection, the read loop of the request's task and the
// writer task that drains a tunnel's queues into the connection.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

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

// The taken-over connection as the byte stream frames are read from.
class connStream final : public ByteStream {
 public:
  explicit connStream(http::Conn& c) : c_(c) {}
  platform::Result<std::size_t> readSome(std::span<char> buffer) override { return c_.read(buffer); }
  platform::Result<std::size_t> writeSome(std::span<const std::string_view> parts) override {
    return c_.write(parts);
  }

 private:
  http::Conn& c_;
};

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
    std::unique_lock l(mu);
    if (done) return false;
    if (kind != kFrameData ? !control.full() : !outbound.full()) {
      if (kind != kFrameData) {
        control.push(kind, data);
      } else {
        outbound.push(kind, data);
      }
      l.unlock();
      cv.notify_one();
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
  }
  if (queued > 0) cv.notify_one();
  if (queued < packets.size() && !dropNotice.exchange(true) && packetDropped) packetDropped("outbound_congestion");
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
  cv.notify_all();
  ctx.cancel();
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

  // From here every way out runs the tail: the report and the tasks only for a
  // tunnel that got that far, the accounting stop whenever an id was made, the
  // removal always.
  std::thread writer, monitor;
  bool reading = false;
  int lastType = -1;
  const char* loopReason = "peer_closed";
  struct Tail {
    std::function<void()> run;
    ~Tail() { run(); }
  } tail{[&] {
    if (reading && cfg.SessionClosed) {
      const char* recorded = s->closeReason.load();
      cfg.SessionClosed(recorded != nullptr ? recorded : loopReason, lastType);
    }
    if (monitor.joinable() || writer.joinable()) s->stop();
    if (monitor.joinable()) monitor.join();
    if (writer.joinable()) writer.join();
    if (accounting != nullptr && !s->accountingID.empty()) stopAccounting(accounting, *s);
    {
      std::lock_guard l(*mu);
      for (auto* table : {sessions.get(), poolSessions.get()}) {
        auto it = table->find(s->address);
        if (it != table->end() && it->second == s) table->erase(it);
      }
    }
    s->stop();
    // The connection and its TLS state end with the tunnel, before Close, which
    // waits for the count below, can return.
    std::unique_ptr<http::Conn> gone;
    {
      std::lock_guard l(s->mu);
      gone = std::move(s->conn);
    }
    gone.reset();
    sessionsDone.done();
  }};

  if (accounting != nullptr && !startAccounting(accounting, *s)) {
    return answerError(w, 503, "Tunnel accounting unavailable");
  }

  auto taken = w.takeOver();
  if (!taken) {
    if (taken.error().is(http::kNoTakeOver)) answerError(w, 503, "Tunnel transport unavailable");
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

  // A tunnel that cannot start its tasks (no thread to be had) ends before its
  // read loop, as any tunnel that fails to start does; the gateway serves on.
  try {
    writer = std::thread([this, s] { writeSession(*s); });
    monitor = std::thread([this, s] { monitorSession(s->ctx, *s, accounting); });
  } catch (const std::system_error&) {
    return;
  }

  connStream stream(conn);
  BufferedReader in(stream, taken->buffered);
  platform::wipe(taken->buffered);
  Frame frame;
  DropReports drops;
  reading = true;
  for (bool running = true; running;) {
    if (auto got = readFrame(in, frame); !got) {
      loopReason = readFailure(got.error());
      break;
    }
    lastType = frame.type;
    if (!(systemNow() < s->g.expires) || !current(s->g)) {
      loopReason = "authorization_expired";
      break;
    }
    switch (frame.type) {
      case kFrameData: {
        if (auto drop = clientPacketDrop(frame.payload, s->address)) {
          if (drops.first(*drop) && cfg.PacketDropped) cfg.PacketDropped(*drop);
          break;
        }
        platform::Result<std::size_t> n;
        {
          std::lock_guard l(*deviceWrite);
          n = device->Write(frame.payload);
        }
        if (!n || *n != frame.payload.size()) {
          loopReason = "packet_device_write_failed";
          running = false;
          break;
        }
        s->inputOctets += frame.payload.size();
        break;
      }
      case kFrameDPDRequest:
        if (!frame.payload.empty()) {
          loopReason = "invalid_dpd_payload";
          running = false;
        } else if (!s->enqueue(kFrameDPDResponse, {})) {
          loopReason = "session_queue_closed";
          running = false;
        }
        break;
      case kFrameDPDResponse:
      case kFrameKeepalive:
        if (!frame.payload.empty()) {
          loopReason = "invalid_control_payload";
          running = false;
        }
        break;
      case kFrameDisconnect:
      case kFrameDisconnectAlt:
        loopReason = "peer_disconnect";
        running = false;
        break;
      default:
        loopReason = "unsupported_frame_type";
        running = false;
        break;
    }
  }
}

void Server::writeSession(session& s) {
  struct queued {
    std::uint8_t kind;
    std::size_t size;
  };
  std::array<queued, kOutboundFrames + kControlFrames> batch;
  std::array<std::string_view, kOutboundFrames + kControlFrames> parts;
  std::string out;
  out.reserve(kGather + kFrameHeaderSize + kMaxFramePayload);
  for (;;) {
    std::size_t count = 0;
    out.clear();
    {
      std::unique_lock l(s.mu);
      s.cv.wait(l, [&] { return s.done || !s.control.empty() || !s.outbound.empty(); });
      if (s.done) break;
      // Control frames first; then as many packets as fit into one record.
      auto take = [&](auto& q) {
        while (!q.empty() &&
               (count == 0 || out.size() + kFrameHeaderSize + q.front().data.size() <= kGather)) {
          appendFrame(out, q.front().kind, q.front().data);
          batch[count++] = {q.front().kind, q.front().data.size()};
          q.pop();
        }
      };
      take(s.control);
      take(s.outbound);
    }
    // Every frame of the write passes the checks: taken once the frames are off
    // the queue and just before the write, the check holds for each of them, and
    // when it fails none of them leaves.
    if (!(systemNow() < s.g.expires) || !current(s.g)) {
      s.stopWithReason("authorization_expired");
      break;
    }
    s.conn->setWriteDeadline(steadyAt(std::min(s.g.expires, systemNow() + kWriteWindow)));
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      parts[i] = std::string_view(out).substr(at, kFrameHeaderSize + batch[i].size);
      at += parts[i].size();
    }
    if (auto wrote = writeAll(*s.conn, std::span(parts.data(), count)); !wrote) {
      s.stopWithReason(wrote.error().is(http::kTimedOut) ? "write_timeout" : "write_failed");
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (batch[i].kind == kFrameData) s.outputOctets += batch[i].size;
    }
  }
  s.stop();
}

}  // namespace kiv::sslgateway
