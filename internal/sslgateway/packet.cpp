/*
 * Moves CSTP frames between a byte stream and memory, and checks the IPv4 packets inside them.
 * Reading goes from the stream through BufferedReader to readFrame, which has frameLength vet the
 * header before the payload is fetched; writing goes through writeFrame, or through appendFrame
 * when frames are gathered first. ipv4Packet comes before managementHTTPSPacket, which relies on
 * the fixed header it enforces.
 */
#include "sslgateway/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kiv::sslgateway {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// The buffer grows when more than size bytes are handed in: 20000 bytes get a 20000-byte buffer,
// not 16384.
BufferedReader::BufferedReader(ByteStream& stream, std::string_view buffered, std::size_t size)
    : stream_(stream), buf_(std::max(size, buffered.size()), '\0') {
  if (!buffered.empty()) std::memcpy(buf_.data(), buffered.data(), buffered.size());
  end_ = buffered.size();
}

Status BufferedReader::readFull(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Refilling only an empty buffer means unread bytes are never overwritten.
    if (begin_ == end_) {
      begin_ = end_ = 0;
      auto n = stream_.readSome(std::span<char>(buf_.data(), buf_.size()));
      if (!n) return fail(std::move(n).error());
      if (*n == 0) {
        if (got == 0) return fail("end of input", kEndOfInput);
        return fail("unexpected end of input", kUnexpectedEndOfInput);
      }
      end_ = *n;
    }
    // With 3 bytes buffered and 8 wanted, this takes 3, refills and then takes 5.
    std::size_t take = std::min(out.size() - got, end_ - begin_);
    std::memcpy(out.data() + got, buf_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  return {};
}

Result<std::size_t> frameLength(std::span<const char, kFrameHeaderSize> h) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(h[i]); };
  std::size_t length = std::size_t{b(4)} << 8 | b(5);
  if (h[0] != 'S' || h[1] != 'T' || h[2] != 'F' || b(3) != 0x01 || b(7) != 0x00 ||
      length > kMaxFramePayload) {
    return fail("invalid CSTP frame", kInvalidFrame);
  }
  return length;
}

Status readFrame(BufferedReader& in, Frame& frame) {
  std::array<char, kFrameHeaderSize> h;
  KIV_TRY(in.readFull(h));
  auto length = frameLength(h);
  if (!length) return fail(std::move(length).error());
  frame.type = static_cast<std::uint8_t>(h[6]);
  // The length is already checked, so a peer can make this grow to 1296 bytes at most.
  frame.payload.resize(*length);
  if (*length == 0) return {};
  return in.readFull(frame.payload);
}

namespace {

std::array<char, kFrameHeaderSize> frameHeader(std::uint8_t type, std::size_t length) {
  return {'S', 'T', 'F', 0x01, static_cast<char>(length >> 8), static_cast<char>(length & 0xff),
          static_cast<char>(type), 0x00};
}

}  // namespace

void appendFrame(std::string& out, std::uint8_t type, std::string_view payload) {
  const auto header = frameHeader(type, payload.size());
  out.append(header.data(), header.size());
  out.append(payload);
}

Status writeFrame(ByteStream& out, std::uint8_t type, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return fail("oversized CSTP frame", kOversizedFrame);
  const auto header = frameHeader(type, payload.size());
  std::array<std::string_view, 2> parts{std::string_view(header.data(), header.size()), payload};
  std::size_t first = 0;
  // An empty payload must not count as a part: writing it alone would take 0 bytes and be reported
  // as a short write.
  std::size_t count = payload.empty() ? 1 : 2;
  while (first < count) {
    auto n = out.writeSome(std::span<const std::string_view>(parts.data() + first, count - first));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return fail("short write", kShortWrite);
    std::size_t left = *n;
    // If 50 bytes of an 8-byte header and a 100-byte payload are taken, the header is done and 58
    // payload bytes remain.
    while (left > 0 && first < count) {
      std::size_t take = std::min(left, parts[first].size());
      parts[first].remove_prefix(take);
      left -= take;
      if (parts[first].empty()) ++first;
    }
  }
  return {};
}

std::optional<IPv4Prefix> parseIPv4Prefix(std::string_view text) {
  std::size_t i = 0;
  IPv4 address = 0;
  // readIPv4 moves i past the address, so a slash must stand there.
  if (!platform::readIPv4(text, i, address) || i == text.size() || text[i] != '/') return std::nullopt;
  auto bits = platform::readIPv4PrefixLength(text.substr(i + 1));
  if (!bits) return std::nullopt;
  return IPv4Prefix{address, *bits};
}

bool loopback(IPv4 a) { return (a >> 24) == 127; }

namespace {

std::uint32_t be16(std::string_view p, std::size_t at) {
  // Without the casts a byte such as 0xff could become negative and spoil the upper bits.
  return std::uint32_t{static_cast<std::uint8_t>(p[at])} << 8 |
         static_cast<std::uint8_t>(p[at + 1]);
}

IPv4 be32(std::string_view p, std::size_t at) { return be16(p, at) << 16 | be16(p, at + 2); }

}  // namespace

std::optional<PacketAddresses> ipv4Packet(std::string_view p) {
  // Checked first, since the reads below use fixed offsets within 20 bytes.
  if (p.size() < 20 || p.size() > kMaxFramePayload) return std::nullopt;
  if (static_cast<std::uint8_t>(p[0]) != 0x45) return std::nullopt;
  if (be16(p, 2) != p.size()) return std::nullopt;
  // Masks out don't-fragment: 0x4000 passes, while 0x2000 (more fragments) or any offset is
  // refused.
  if ((be16(p, 6) & ~std::uint32_t{0x4000}) != 0) return std::nullopt;
  return PacketAddresses{be32(p, 12), be32(p, 16)};
}

bool managementHTTPSPacket(std::string_view p, std::size_t portOffset) {
  // 40 bytes are the IPv4 and TCP headers at 20 each.
  return p.size() >= 40 && static_cast<std::uint8_t>(p[9]) == kProtocolTCP &&
         be16(p, portOffset) == 443;
}

bool DropReports::first(std::string_view reason) {
  bool* flag = nullptr;
  if (reason == "invalid_ipv4_packet") {
    flag = &invalid_;
  } else if (reason == "source_address_mismatch") {
    flag = &source_;
  } else if (reason == "destination_not_allowed" || reason == "management_service_not_allowed") {
    // Both reasons share a flag, so reporting one silences the other.
    flag = &destination_;
  } else {
    // Unknown reasons are reported every time.
    return true;
  }
  // exchange sets the flag and returns its old value, false only the first time.
  return !std::exchange(*flag, true);
}

}  // namespace kiv::sslgateway
