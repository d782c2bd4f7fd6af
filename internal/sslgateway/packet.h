#pragma once
// CSTP frames on a tunnel's byte stream, and the IPv4 address and packet checks
// that decide what a tunnel may carry.
//
// A frame is an 8-byte header ("STF", 0x01, payload length big-endian, type,
// 0x00) followed by at most 1296 payload bytes. Frames are read through a
// BufferedReader so a header never costs a read of its own, and written with one
// gathered write of header and payload where the stream takes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/ipv4.h"

namespace kiv::sslgateway {

// Largest payload of a frame: the tunnel MTU the gateway announces.
inline constexpr std::size_t kMaxFramePayload = 1296;
inline constexpr std::size_t kFrameHeaderSize = 8;

// Frame types.
inline constexpr std::uint8_t kFrameData = 0;
inline constexpr std::uint8_t kFrameDPDRequest = 3;
inline constexpr std::uint8_t kFrameDPDResponse = 4;
inline constexpr std::uint8_t kFrameDisconnect = 5;
inline constexpr std::uint8_t kFrameKeepalive = 7;
inline constexpr std::uint8_t kFrameDisconnectAlt = 9;

// "invalid CSTP frame" (errCSTPFrame): a malformed header or a length over 1296.
inline constexpr platform::ErrorKind kInvalidFrame{"invalid CSTP frame"};
// The peer ended the stream cleanly before a header or before a non-empty payload.
inline constexpr platform::ErrorKind kEndOfInput{"end of input"};
// The peer ended the stream inside a header or inside a payload.
inline constexpr platform::ErrorKind kUnexpectedEndOfInput{"unexpected end of input"};
// writeFrame with a payload over 1296 bytes ("oversized CSTP frame").
inline constexpr platform::ErrorKind kOversizedFrame{"oversized CSTP frame"};
// A write that accepted no bytes and reported no error.
inline constexpr platform::ErrorKind kShortWrite{"short write"};

// The byte stream a tunnel runs on (the TLS connection, or a fake in tests).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one and at most buffer.size() bytes; 0 means end of input.
  virtual platform::Result<std::size_t> readSome(std::span<char> buffer) = 0;
  // Writes a leading part of the concatenation of `parts` and says how many
  // bytes it took; fewer than all is allowed.
  virtual platform::Result<std::size_t> writeSome(std::span<const std::string_view> parts) = 0;
};

// Reads a stream through one buffer, so small reads (frame headers) are served
// from memory.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 16384;

  // `buffered`: bytes already read from the stream by someone else (the HTTP
  // layer before the tunnel took the connection over); they come first.
  explicit BufferedReader(ByteStream& stream, std::string_view buffered = {},
                          std::size_t size = kDefaultSize);

  // Fills `out` completely. kEndOfInput when the stream ended before the first
  // byte, kUnexpectedEndOfInput when it ended after some; a stream error as it came.
  platform::Status readFull(std::span<char> out);

  // Bytes read from the stream and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  ByteStream& stream_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One frame. readFrame reuses the payload's storage from frame to frame.
struct Frame {
  std::uint8_t type = 0;
  std::string payload;
};

// The length of the payload a frame header announces; kInvalidFrame for a
// malformed header.
platform::Result<std::size_t> frameLength(std::span<const char, kFrameHeaderSize> header);

// Reads one frame: kInvalidFrame for a malformed header; kEndOfInput or
// kUnexpectedEndOfInput as readFull says (a zero-length payload reads nothing).
platform::Status readFrame(BufferedReader& in, Frame& frame);

// Writes header and payload, continuing after partial writes, in one gathered
// write where the stream takes it all. A payload over 1296 bytes fails with
// kOversizedFrame before anything is written; a stream error is returned as it came.
platform::Status writeFrame(ByteStream& out, std::uint8_t type, std::string_view payload);

// Appends one frame, header and payload, to `out`: how a writer gathers several
// frames into one write. The payload must not exceed 1296 bytes.
void appendFrame(std::string& out, std::uint8_t type, std::string_view payload);

// IPv4 addresses are host-order 32-bit numbers here.
using IPv4 = std::uint32_t;

// Dotted decimal only: four decimal octets, no leading zeros, nothing else
// (every IPv6 form, IPv4-mapped ones included, is refused).
using platform::formatIPv4;
using platform::parseIPv4;

struct IPv4Prefix {
  IPv4 address = 0;
  int bits = 0;

  IPv4 mask() const { return bits == 0 ? 0 : ~IPv4{0} << (32 - bits); }
  bool contains(IPv4 a) const { return (a & mask()) == (address & mask()); }
  // The address has no bits set beyond the prefix length.
  bool canonical() const { return (address & mask()) == address; }
};

// An address as parseIPv4, "/", and a prefix length 0 to 32 in decimal without
// leading zeros.
std::optional<IPv4Prefix> parseIPv4Prefix(std::string_view text);

// Any IPv4 address except 0.0.0.0, 255.255.255.255, 127.0.0.0/8, 169.254.0.0/16
// and 224.0.0.0/4; private ranges count as global unicast.
constexpr bool globalUnicast(IPv4 address) { return platform::isGlobalUnicastIPv4(address); }
bool loopback(IPv4 address);

// The addresses of an IPv4 packet that passed the checks (ipv4Packet).
struct PacketAddresses {
  IPv4 source = 0;
  IPv4 destination = 0;
};

// 20 to 1296 bytes, version 4 with a 20-byte header (no options), a total
// length equal to the size, and no fragment bits (only don't-fragment may be
// set); nothing otherwise.
std::optional<PacketAddresses> ipv4Packet(std::string_view packet);

// The protocol number of TCP in the IPv4 header.
inline constexpr std::uint8_t kProtocolTCP = 6;

// Whether a checked packet is TCP of at least 40 bytes whose port at `portOffset`
// (20: source, 22: destination) is 443: the only traffic a management HTTPS
// address may carry.
bool managementHTTPSPacket(std::string_view packet, std::size_t portOffset);

// The per-session drop reports of a tunnel: each of the three report groups
// ("invalid_ipv4_packet"; "source_address_mismatch"; "destination_not_allowed"
// with "management_service_not_allowed") is reported once per session. Owned
// by the session's reading task, so it needs no lock.
class DropReports {
 public:
  // True when `reason` is the first drop of its group in this session.
  bool first(std::string_view reason);

 private:
  bool invalid_ = false;
  bool source_ = false;
  bool destination_ = false;
};

}  // namespace kiv::sslgateway
