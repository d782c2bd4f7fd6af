/*
 * Encodes and decodes VICI messages and packets and runs request and answer exchanges over a Unix
 * socket. Encoding takes two passes: one checks the limits and adds up the size, the next writes
 * into a buffer reserved once. Decoding reads elements from a shrinking view and recurses into
 * sections. The client sends an encoded packet, reads a four-byte length and then that many bytes,
 * and drops its descriptor when an exchange fails, so a connection must be made anew after that.
 */
#include "platform/vici.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/crypto.h"
#include "platform/socket.h"

namespace kiv::platform {

namespace {

// The tag byte in front of each element. A value named "a" holding "b" is 03 01 61 00 01 62: tag,
// name length, name, two-byte value length, value. The two end tags stand alone.
enum Element : std::uint8_t {
  kSectionStart = 1,
  kSectionEnd = 2,
  kKeyValue = 3,
  kListStart = 4,
  kListItem = 5,
  kListEnd = 6,
};

// The search stops at the first match, so a later member of the same name stays hidden even if the
// first is of another kind. The pointer leads into msg.members and may dangle once members are
// added.
const ViciMember* findMember(const ViciMessage& msg, std::string_view name) {
  for (const auto& m : msg.members)
    if (m.name == name) return &m;
  return nullptr;
}

// ---- encoding ----

// The encoded size of a message, checking every limit on the way, so that the
// writer can size its buffer once.
Result<std::size_t> measure(const ViciMessage& msg, std::size_t depth) {
  std::size_t n = 0;
  for (const auto& m : msg.members) {
    if (m.name.size() > kViciMaxName) return fail("VICI member name is too long");
    // The tag and the name length take one byte each. These sums must match what write puts out,
    // byte for byte, or the reserved buffer would be the wrong size.
    n += 2 + m.name.size();
    switch (m.kind) {
      case ViciMember::Kind::kValue:
        if (m.value.size() > kViciMaxValue) return fail("VICI value is too long");
        n += 2 + m.value.size();
        break;
      case ViciMember::Kind::kList:
        for (const auto& item : m.items) {
          if (item.size() > kViciMaxValue) return fail("VICI list item is too long");
          // Item tag and two-byte length; the list's closing tag is added after the loop.
          n += 3 + item.size();
        }
        n += 1;
        break;
      case ViciMember::Kind::kSection: {
        // The top level has depth 0, so sixteen nested sections pass and a seventeenth fails.
        if (depth + 1 > kViciMaxDepth) return fail("VICI sections are nested too deeply");
        auto inner = measure(m.section, depth + 1);
        if (!inner) return inner;
        n += *inner + 1;
        break;
      }
    }
  }
  return n;
}

void putByte(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }
// The cast keeps eight bits, so the length must be checked beforehand: a name of 256 bytes would
// announce 0.
void putName(std::string& out, std::string_view name) {
  putByte(out, static_cast<std::uint8_t>(name.size()));
  out.append(name);
}
// The length goes out high byte first, so 300 bytes are announced as 01 2c. As with names, the
// limit has to be checked earlier.
void putValue(std::string& out, std::string_view value) {
  putByte(out, static_cast<std::uint8_t>(value.size() >> 8));
  putByte(out, static_cast<std::uint8_t>(value.size() & 0xff));
  out.append(value);
}

// Writes a message already measured.
void write(std::string& out, const ViciMessage& msg) {
  for (const auto& m : msg.members) {
    switch (m.kind) {
      case ViciMember::Kind::kValue:
        putByte(out, kKeyValue);
        putName(out, m.name);
        putValue(out, m.value);
        break;
      case ViciMember::Kind::kList:
        putByte(out, kListStart);
        putName(out, m.name);
        for (const auto& item : m.items) {
          putByte(out, kListItem);
          putValue(out, item);
        }
        putByte(out, kListEnd);
        break;
      case ViciMember::Kind::kSection:
        putByte(out, kSectionStart);
        putName(out, m.name);
        write(out, m.section);
        putByte(out, kSectionEnd);
        break;
    }
  }
}

// ---- decoding ----

class Reader {
 public:
  // Only a view is held, so the bytes must outlive the Reader; the strings it fills are copies.
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return data_.empty(); }
  bool byte(std::uint8_t& b) {
    if (data_.empty()) return false;
    b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return true;
  }
  // A failure here consumes nothing, but name and value have already taken their length bytes by
  // then, so a failed read cannot be retried.
  bool bytes(std::size_t n, std::string& out) {
    if (data_.size() < n) return false;
    out.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool name(std::string& out) {
    std::uint8_t n = 0;
    return byte(n) && bytes(n, out);
  }
  bool value(std::string& out) {
    std::uint8_t hi = 0, lo = 0;
    // Short-circuiting keeps the reads in wire order and stops at the first that fails.
    return byte(hi) && byte(lo) && bytes(static_cast<std::size_t>(hi) << 8 | lo, out);
  }

 private:
  std::string_view data_;
};

std::unexpected<Error> malformed(std::string_view why) {
  return fail("malformed VICI message: " + std::string(why));
}

// Reads members into `msg` until the end of the data (top level) or the end of
// the section (`depth` > 0).
Status readMembers(Reader& r, ViciMessage& msg, std::size_t depth) {
  for (;;) {
    std::uint8_t type = 0;
    if (!r.byte(type)) {
      if (depth > 0) return malformed("section not closed");
      return {};
    }
    ViciMember m;
    switch (type) {
      case kSectionEnd:
        if (depth == 0) return malformed("section end without a section");
        return {};
      case kKeyValue:
        // kind keeps its default, kValue.
        if (!r.name(m.name) || !r.value(m.value)) return malformed("value cut off");
        break;
      case kSectionStart:
        // Tested before the recursive call, so the input cannot drive the call stack past
        // kViciMaxDepth sections.
        if (depth + 1 > kViciMaxDepth) return malformed("sections nested too deeply");
        if (!r.name(m.name)) return malformed("section name cut off");
        m.kind = ViciMember::Kind::kSection;
        KIV_TRY(readMembers(r, m.section, depth + 1));
        break;
      case kListStart: {
        if (!r.name(m.name)) return malformed("list name cut off");
        m.kind = ViciMember::Kind::kList;
        for (;;) {
          std::uint8_t t = 0;
          if (!r.byte(t)) return malformed("list not closed");
          if (t == kListEnd) break;
          if (t != kListItem) return malformed("unexpected element in a list");
          // The item is appended empty and filled in place; if it is cut off, the whole member is
          // discarded with the error.
          if (!r.value(m.items.emplace_back())) return malformed("list item cut off");
        }
        break;
      }
      default:
        return malformed("unknown element type");
    }
    msg.members.push_back(std::move(m));
  }
}

// The encoder and the decoder both ask this function and carriesMessage, which keeps the two
// layouts in step. A new packet type has to be added to whichever applies.
bool named(ViciPacketType t) {
  return t == ViciPacketType::kCmdRequest || t == ViciPacketType::kEventRegister ||
         t == ViciPacketType::kEventUnregister || t == ViciPacketType::kEvent;
}
bool carriesMessage(ViciPacketType t) {
  return t == ViciPacketType::kCmdRequest || t == ViciPacketType::kCmdResponse ||
         t == ViciPacketType::kEvent;
}

// ---- stream I/O bounded by a context ----

// Waits until the socket is ready for `events` or the context ends; polls in
// short slices so that a cancellation is seen without a deadline.
Status waitReady(const Context& ctx, int fd, short events) {
  using namespace std::chrono;
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    // The longest wait, in milliseconds, before the context is looked at again.
    long long slice = 100;
    if (auto d = ctx.deadline()) {
      // Rounding up makes 0.4 ms left a wait of 1 ms; rounding down would spin with zero timeouts
      // until the deadline. Time already past clamps to 0, as a negative timeout would make poll
      // wait without end.
      auto left = ceil<milliseconds>(*d - Context::Clock::now()).count();
      slice = std::clamp<long long>(left, 0, slice);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll VICI socket", errno));
    }
    // Errors and hang-ups count as ready: the following call reports them.
    if (n > 0) return {};
  }
}

Status sendAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    KIV_TRY(waitReady(ctx, fd, POLLOUT));
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. With MSG_DONTWAIT a
    // call that cannot proceed returns EAGAIN, so blocking happens only in waitReady, where the
    // context is seen.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::fromErrno("write VICI socket", errno));
    }
    // send may take only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Asks for no more than len bytes in total, so the start of a following packet stays in the
// socket.
Status recvExact(const Context& ctx, int fd, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    KIV_TRY(waitReady(ctx, fd, POLLIN));
    ssize_t n = ::recv(fd, buf + got, len - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::fromErrno("read VICI socket", errno));
    }
    // Zero means end of stream, even in the middle of a packet; without this test the loop would
    // never finish.
    if (n == 0) return fail("VICI connection closed by the daemon");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Appends even when the name exists already, and returns the message itself so that calls can be
// chained.
ViciMessage& ViciMessage::add(std::string name, std::string value) {
  ViciMember m;
  m.name = std::move(name);
  m.value = std::move(value);
  members.push_back(std::move(m));
  return *this;
}

ViciMessage& ViciMessage::addList(std::string name, std::vector<std::string> items) {
  ViciMember m;
  m.name = std::move(name);
  m.kind = ViciMember::Kind::kList;
  m.items = std::move(items);
  members.push_back(std::move(m));
  return *this;
}

ViciMessage& ViciMessage::addSection(std::string name, ViciMessage section) {
  ViciMember m;
  m.name = std::move(name);
  m.kind = ViciMember::Kind::kSection;
  m.section = std::move(section);
  members.push_back(std::move(m));
  return *this;
}

// An empty value still gives a pointer, to an empty string, so null means no value member was
// found first under that name.
const std::string* ViciMessage::value(std::string_view name) const {
  const ViciMember* m = findMember(*this, name);
  return m != nullptr && m->kind == ViciMember::Kind::kValue ? &m->value : nullptr;
}

const std::vector<std::string>* ViciMessage::list(std::string_view name) const {
  const ViciMember* m = findMember(*this, name);
  return m != nullptr && m->kind == ViciMember::Kind::kList ? &m->items : nullptr;
}

const ViciMessage* ViciMessage::section(std::string_view name) const {
  const ViciMember* m = findMember(*this, name);
  return m != nullptr && m->kind == ViciMember::Kind::kSection ? &m->section : nullptr;
}

// Goes through nested sections as well and clears the fields whatever the member's kind; names are
// left. The qualified call is needed because this method hides the free function of the same name.
void ViciMessage::wipe() {
  for (auto& m : members) {
    platform::wipe(m.value);
    for (auto& item : m.items) platform::wipe(item);
    m.section.wipe();
  }
}

// Order counts: the same members in another sequence are unequal. The comparison needs ViciMember
// complete, which it is not yet where ViciMessage is defined.
bool operator==(const ViciMessage& a, const ViciMessage& b) { return a.members == b.members; }

Result<std::string> encodeViciMessage(const ViciMessage& msg) {
  // Must come before write, which checks nothing itself. The packet size limit is not applied
  // here, only those on names, values and depth.
  auto size = measure(msg, 0);
  if (!size) return std::unexpected(size.error());
  std::string out;
  out.reserve(*size);
  write(out, msg);
  return out;
}

Result<ViciMessage> decodeViciMessage(std::string_view data) {
  Reader r(data);
  ViciMessage msg;
  // At depth 0 this succeeds only once all the data is used up, so no trailing bytes can remain.
  KIV_TRY(readMembers(r, msg, 0));
  return msg;
}

Result<std::string> encodeViciPacket(ViciPacketType type, std::string_view name,
                                     const ViciMessage& msg) {
  if (static_cast<std::uint8_t>(type) > static_cast<std::uint8_t>(ViciPacketType::kEvent))
    return fail("unknown VICI packet type");
  if (named(type) ? name.empty() || name.size() > kViciMaxName : !name.empty())
    return fail("VICI packet name does not fit its type");
  if (!carriesMessage(type) && !msg.members.empty())
    return fail("VICI packet type carries no message");
  // Counts what follows the length field, as does the limit below. A request for "get-shared" with
  // an empty message has 1 + 1 + 10 = 12 bytes, so the packet starts 00 00 00 0c.
  std::size_t size = 1 + (named(type) ? 1 + name.size() : 0);
  if (carriesMessage(type)) {
    auto body = measure(msg, 0);
    if (!body) return std::unexpected(body.error());
    size += *body;
  }
  if (size > kViciMaxPacket) return fail("VICI packet is too large");
  std::string out;
  out.reserve(4 + size);
  for (int shift = 24; shift >= 0; shift -= 8)
    putByte(out, static_cast<std::uint8_t>(size >> shift));
  putByte(out, static_cast<std::uint8_t>(type));
  if (named(type)) putName(out, name);
  if (carriesMessage(type)) write(out, msg);
  return out;
}

Result<ViciPacket> decodeViciPacket(std::string_view data) {
  Reader r(data);
  std::uint8_t t = 0;
  if (!r.byte(t)) return fail("empty VICI packet");
  // Checked before the cast, so p.type always holds one of the listed types.
  if (t > static_cast<std::uint8_t>(ViciPacketType::kEvent))
    return fail("unknown VICI packet type");
  ViciPacket p;
  p.type = static_cast<ViciPacketType>(t);
  if (named(p.type) && !r.name(p.name)) return fail("VICI packet name cut off");
  // As encodeViciPacket: a named packet's name has 1 to 255 bytes.
  if (named(p.type) && p.name.empty()) return fail("VICI packet without a name");
  if (carriesMessage(p.type)) {
    KIV_TRY(readMembers(r, p.message, 0));
  } else if (!r.done()) {
    return fail("unexpected data after VICI packet");
  }
  return p;
}

Result<ViciClient> ViciClient::connect(const Context& ctx, const std::string& path,
                                       std::chrono::milliseconds limit) {
  using namespace std::chrono;
  if (auto e = ctx.err()) return fail(*e);
  if (auto d = ctx.deadline()) {
    // Rounded up, so a fraction of a millisecond still leaves 1 ms for the attempt. The context
    // can only shorten limit.
    auto left = ceil<milliseconds>(*d - Context::Clock::now());
    if (left <= milliseconds::zero())
      return fail(Error("context deadline exceeded", kDeadlineExceeded));
    limit = std::min(limit, left);
  }
  auto fd = connectUnix(path, limit);
  if (!fd) return std::unexpected(fd.error());
  return ViciClient(std::move(*fd));
}

Result<ViciMessage> ViciClient::request(const Context& ctx, std::string_view command,
                                        const ViciMessage& req) {
  if (!fd_.valid()) return fail("VICI connection is closed");
  auto out = encodeViciPacket(ViciPacketType::kCmdRequest, command, req);
  if (!out) return std::unexpected(out.error());
  ViciPacket answer;
  auto st = exchange(ctx, *out, answer);
  // Done before the status is looked at, so the encoded request is cleared after a failure too.
  wipe(*out);
  if (!st) {
    // Part of a packet may be on its way in either direction: nothing later on
    // this stream could be trusted to answer the next request.
    fd_ = UniqueFd();
    return std::unexpected(st.error());
  }
  switch (answer.type) {
    case ViciPacketType::kCmdResponse:
      return std::move(answer.message);
    case ViciPacketType::kCmdUnknown:
      // The exchange itself was complete, so the connection stays open for further commands.
      return fail("VICI command " + std::string(command) + " is unknown to the daemon");
    default:
      // A well-formed packet of the wrong type, such as an event, also breaks the pairing of
      // answers with requests, so the connection is given up.
      fd_ = UniqueFd();
      return fail("unexpected VICI packet in answer to " + std::string(command));
  }
}

Status ViciClient::exchange(const Context& ctx, std::string& out, ViciPacket& answer) {
  KIV_TRY(sendAll(ctx, fd_.get(), out));
  unsigned char header[4];
  KIV_TRY(recvExact(ctx, fd_.get(), reinterpret_cast<char*>(header), sizeof header));
  // The bytes are unsigned and widened before the shift; a top byte of 0x80 or more would
  // otherwise reach the sign bit of an int.
  const std::size_t len = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                          std::size_t{header[2]} << 8 | header[3];
  // Tested before the buffer is allocated, so a wrong length cannot ask for up to 4 GiB. Zero is
  // refused because even the shortest packet has a type byte.
  if (len == 0 || len > kViciMaxPacket) return fail("VICI answer has an invalid length");
  std::string data(len, '\0');
  KIV_TRY(recvExact(ctx, fd_.get(), data.data(), len));
  auto p = decodeViciPacket(data);
  if (!p) return std::unexpected(p.error());
  // answer is assigned only after the whole packet has been decoded.
  answer = std::move(*p);
  return {};
}

// Closing a client that never connected, or that gave up its connection, succeeds without doing
// anything.
Status ViciClient::close() {
  if (!fd_.valid()) return {};
  return fd_.close();
}

}  // namespace kiv::platform
