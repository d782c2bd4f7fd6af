/*
 * Checks the CSTP frame reader and writer, the IPv4 text and packet checks and the drop reports
 * against tables of inputs and expected results. An in-memory stream stands in for the connection:
 * it cuts reads and writes into scripted portions, counts the calls and can fail on demand. Two
 * helpers build the expected wire bytes by hand, so the frame code is compared with an independent
 * encoding, and one test feeds the writer's output back to the reader. Stream tests build a new
 * stream per test or table row, so counters and positions start from zero.
 */
#include "sslgateway/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kiv::sslgateway {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

// An in-memory stream that hands out and accepts bytes in scripted portions.
class FakeStream : public ByteStream {
 public:
  std::string input;
  // Only readSome moves it, and not past input.size(), so the subtraction there cannot wrap
  // around.
  std::size_t pos = 0;
  std::vector<std::size_t> readLimits;   // most bytes per readSome call, in turn; empty: no limit
  std::vector<std::size_t> writeLimits;  // bytes taken per writeSome call, in turn; empty: all
  std::optional<Error> readError;        // returned once the input is used up
  std::optional<Error> writeError;
  std::string written;
  int reads = 0;
  int writes = 0;

  Result<std::size_t> readSome(std::span<char> buffer) override {
    // The call count picks the limit and wraps around: {3, 5, 700} gives 3, 5, 700, 3 and so on.
    // It is used before the increment here, whereas writeSome increments first and therefore
    // subtracts one.
    std::size_t limit = readLimits.empty() ? buffer.size() : readLimits[reads % readLimits.size()];
    ++reads;
    // The error waits until all input bytes have been handed out. Without one, the minimum below
    // is 0 at that point, and a read of 0 bytes tells the reader that the input has ended.
    if (pos == input.size() && readError) return std::unexpected(*readError);
    std::size_t n = std::min({limit, buffer.size(), input.size() - pos});
    std::copy_n(input.data() + pos, n, buffer.data());
    pos += n;
    return n;
  }

  Result<std::size_t> writeSome(std::span<const std::string_view> parts) override {
    ++writes;
    // The failed call is still counted, but written stays as it was.
    if (writeError) return std::unexpected(*writeError);
    std::size_t limit =
        writeLimits.empty() ? SIZE_MAX : writeLimits[(writes - 1) % writeLimits.size()];
    std::size_t taken = 0;
    for (auto p : parts) {
      std::size_t n = std::min(limit - taken, p.size());
      written.append(p.substr(0, n));
      taken += n;
      // A part that does not fit ends the call, so bytes are taken in order without a gap: a limit
      // of 10 takes an 8-byte header and 2 payload bytes.
      if (n < p.size()) break;
    }
    return taken;
  }
};

// Encodes the length high byte first: 1296 is 0x0510, giving 0x05 and 0x10. The braced list keeps
// the zero bytes, at which a string made from a plain literal would end. Lengths above the frame
// limit are encoded as given, so bad frames can be built too.
std::string header(std::size_t length, std::uint8_t type) {
  return std::string{'S',
                     'T',
                     'F',
                     0x01,
                     static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff),
                     static_cast<char>(type),
                     0x00};
}

// Payload byte i is i * 7 + 1 cut to eight bits: 1, 8, 15 and on. Neighbouring bytes differ and
// the pattern repeats only after 256, so a doubled or shifted portion shows in the comparison.
std::string frame(std::size_t length, std::uint8_t type) {
  std::string payload(length, '\0');
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7 + 1);
  return header(length, type) + payload;
}

// Rows that expect an error leave type and length at their defaults; the two are compared only
// when the frame is read.
struct ReadCase {
  std::string name;
  std::string input;
  std::vector<std::size_t> readLimits;
  ErrorKind want;  // kNoKind: the frame is read
  std::uint8_t type = 0;
  std::size_t length = 0;
};

// 1296 is the largest length accepted and 1297 is refused. Input that ends on a boundary, before
// the header or between header and payload, must give kEndOfInput; input that ends inside either
// part must give kUnexpectedEndOfInput. So header(10, 0) alone and the first 12 bytes of frame(10,
// 0), which hold 4 payload bytes, expect different kinds.
TEST(CSTPReadFrame, CasesFromTheWire) {
  auto withByte = [](std::size_t at, char value) {
    // Starts from a valid empty frame and changes one byte, so that byte alone causes the refusal.
    std::string h = header(0, 0);
    h[at] = value;
    return h;
  };
  const std::vector<ReadCase> cases = {
      {"largest payload", frame(1296, 0), {}, platform::kNoKind, 0, 1296},
      {"largest payload one byte at a time", frame(1296, 0), {1}, platform::kNoKind, 0, 1296},
      {"payload in odd portions", frame(1000, 0), {3, 5, 700}, platform::kNoKind, 0, 1000},
      {"empty keepalive reads nothing more", header(0, 7), {}, platform::kNoKind, 7, 0},
      {"length 1297", frame(1297, 0), {}, kInvalidFrame},
      {"length 0xffff", header(0xffff, 0), {}, kInvalidFrame},
      {"wrong first letter", withByte(0, 'X'), {}, kInvalidFrame},
      {"wrong third letter", withByte(2, 'G'), {}, kInvalidFrame},
      {"version byte 0x02", withByte(3, 0x02), {}, kInvalidFrame},
      {"version byte 0x00", withByte(3, 0x00), {}, kInvalidFrame},
      {"last byte 0x01", withByte(7, 0x01), {}, kInvalidFrame},
      {"end before the header", "", {}, kEndOfInput},
      {"end inside the header", header(4, 0).substr(0, 5), {}, kUnexpectedEndOfInput},
      {"end after seven header bytes", header(4, 0).substr(0, 7), {1}, kUnexpectedEndOfInput},
      {"end before a non-empty payload", header(10, 0), {}, kEndOfInput},
      {"end inside the payload", frame(10, 0).substr(0, 12), {}, kUnexpectedEndOfInput},
      {"end inside the payload, partial reads",
       frame(10, 0).substr(0, 17),
       {2},
       kUnexpectedEndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    s.input = c.input;
    s.readLimits = c.readLimits;
    BufferedReader in(s);
    Frame f;
    auto r = readFrame(in, f);
    if (c.want == platform::kNoKind) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(f.type, c.type);
      EXPECT_EQ(f.payload, c.input.substr(8));
      EXPECT_EQ(f.payload.size(), c.length);
    } else {
      // ASSERT leaves the test if the read succeeded, since error() must not be called on a result
      // that holds a value.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
      if (c.want == kInvalidFrame) {
        EXPECT_EQ(r.error().message(), "invalid CSTP frame");
      }
    }
  }
}

TEST(CSTPReadFrame, StreamErrorComesBackUnchanged) {
  constexpr ErrorKind kBroken{"broken"};
  // The stream fails before the header, inside it, between header and payload, and 3 bytes into
  // the payload. In all four places the stream's own error must win over the reader's end-of-input
  // kinds.
  for (std::size_t have : {0, 3, 8, 11}) {
    SCOPED_TRACE(have);
    FakeStream s;
    s.input = frame(10, 0).substr(0, have);
    s.readError = Error("connection reset by peer", kBroken, 104);
    BufferedReader in(s);
    Frame f;
    auto r = readFrame(in, f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kBroken));
    EXPECT_EQ(r.error().message(), "connection reset by peer");
    EXPECT_EQ(r.error().sysErrno(), 104);
  }
}

// The frames take 8 + 48 + 8 + 1304 = 1368 bytes, so the read count at the end holds only while
// the reader's default buffer is at least that large.
TEST(CSTPReadFrame, SmallFramesComeFromOneStreamRead) {
  FakeStream s;
  s.input = header(0, 3) + frame(40, 0) + header(0, 7) + frame(1296, 0);
  BufferedReader in(s);
  Frame f;
  std::vector<std::pair<int, std::size_t>> got;
  for (;;) {
    auto r = readFrame(in, f);
    if (!r) {
      EXPECT_TRUE(r.error().is(kEndOfInput)) << r.error().message();
      break;
    }
    got.emplace_back(f.type, f.payload.size());
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::size_t>>{{3, 0}, {0, 40}, {7, 0}, {0, 1296}}));
  // One read filled the buffer with all four frames; the second found the end.
  EXPECT_EQ(s.reads, 2);
}

TEST(CSTPReadFrame, BytesTheHTTPLayerAlreadyReadComeFirst) {
  // 38 + 8 = 46 bytes. The first 20, a header and 12 payload bytes, are given to the reader up
  // front; the stream supplies the other 18 payload bytes and the second header.
  std::string wire = frame(30, 0) + header(0, 5);
  FakeStream s;
  s.input = wire.substr(20);
  BufferedReader in(s, std::string_view(wire).substr(0, 20));
  Frame f;
  ASSERT_TRUE(readFrame(in, f));
  EXPECT_EQ(f.payload, wire.substr(8, 30));
  ASSERT_TRUE(readFrame(in, f));
  EXPECT_EQ(f.type, 5);
}

struct WriteCase {
  std::string name;
  std::size_t length;
  std::vector<std::size_t> writeLimits;
  int wantWrites;
};

// wantWrites fixes the number of stream calls: 108 bytes at 5 a call take 22, the last with 3;
// limits of 8, 60 and 1000 take 8, 60 and the remaining 40. Without a limit, one call must carry
// header and payload together.
TEST(CSTPWriteFrame, SameBytesWhateverTheStreamTakes) {
  const std::vector<WriteCase> cases = {
      {"empty payload: the header alone", 0, {}, 1},
      {"header and payload in one gathered write", 100, {}, 1},
      {"largest payload in one write", 1296, {}, 1},
      {"header split", 100, {5}, 22},
      {"one byte at a time", 20, {1}, 28},
      {"header whole, payload split", 100, {8, 60, 1000}, 3},
      {"partial across the boundary", 100, {10, 1000}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = frame(c.length, 0);
    FakeStream s;
    s.writeLimits = c.writeLimits;
    ASSERT_TRUE(writeFrame(s, 0, std::string_view(want).substr(8)));
    EXPECT_EQ(s.written, want);
    EXPECT_EQ(s.writes, c.wantWrites);
  }
}

TEST(CSTPWriteFrame, EmptyDPDResponseIsExactlyTheHeader) {
  FakeStream s;
  ASSERT_TRUE(writeFrame(s, kFrameDPDResponse, ""));
  // The explicit length of 8 is needed because the text holds zero bytes; without it the string
  // would end after the fourth byte.
  EXPECT_EQ(s.written, std::string("STF\x01\x00\x00\x04\x00", 8));
}

TEST(CSTPWriteFrame, OversizedPayloadWritesNothing) {
  FakeStream s;
  auto r = writeFrame(s, 0, std::string(1297, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kOversizedFrame));
  EXPECT_EQ(r.error().message(), "oversized CSTP frame");
  // Not even the header may go out: the length has to be refused before the stream is touched, or
  // the peer would be left with half a frame.
  EXPECT_EQ(s.writes, 0);
}

// A stream that takes 0 bytes must end the write with an error, or a writer that retries could
// loop for ever. The second script takes 3 header bytes first, so the rule is also tested part-way
// through a frame.
TEST(CSTPWriteFrame, WriteThatTakesNothingIsAShortWrite) {
  for (auto limits : {std::vector<std::size_t>{0}, std::vector<std::size_t>{3, 0}}) {
    FakeStream s;
    s.writeLimits = limits;
    auto r = writeFrame(s, 0, "payload");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kShortWrite));
  }
}

TEST(CSTPWriteFrame, StreamErrorComesBackUnchanged) {
  constexpr ErrorKind kBroken{"broken"};
  FakeStream s;
  s.writeError = Error("broken pipe", kBroken, 32);
  auto r = writeFrame(s, 0, "payload");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kBroken));
  EXPECT_EQ(r.error().message(), "broken pipe");
}

TEST(CSTPFrames, WrittenFramesReadBack) {
  FakeStream s;
  // The limits keep cycling across the frames, as the call count is not reset. The first frame,
  // 1304 bytes, takes 14 calls, so the second starts at the limit of 2.
  s.writeLimits = {7, 300, 2};
  const std::vector<std::pair<std::uint8_t, std::string>> frames = {
      {0, std::string(1296, 'a')}, {4, ""}, {0, "x"}, {0, std::string(600, 'b')}};
  for (const auto& [type, payload] : frames) ASSERT_TRUE(writeFrame(s, type, payload));
  // pos is still 0 because nothing has been read, so the stream now replays its own output from
  // the start.
  s.input = s.written;
  s.readLimits = {13};
  BufferedReader in(s);
  // One Frame serves all reads, so the empty second payload must replace the 1296 bytes of the
  // first.
  Frame f;
  for (const auto& [type, payload] : frames) {
    ASSERT_TRUE(readFrame(in, f));
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(f.payload, payload);
  }
  EXPECT_TRUE(readFrame(in, f).error().is(kEndOfInput));
}

TEST(IPv4Text, ParsesDottedDecimalOnly) {
  const std::vector<std::pair<std::string, std::optional<IPv4>>> cases = {
      {"10.1.2.3", 0x0a010203},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"010.1.2.3", std::nullopt},
      {"10.1.2.03", std::nullopt},
      {"10.1.2.00", std::nullopt},
      {"256.1.2.3", std::nullopt},
      {"1000.1.2.3", std::nullopt},
      {"10.1.2", std::nullopt},
      {"10.1.2.3.4", std::nullopt},
      {"10.1.2.3 ", std::nullopt},
      {" 10.1.2.3", std::nullopt},
      {"10..2.3", std::nullopt},
      {"::ffff:10.1.2.3", std::nullopt},
      {"::1", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseIPv4(text), want) << text;
    if (want) {
      EXPECT_EQ(formatIPv4(*want), text);
    }
  }
}

TEST(IPv4Text, ParsesPrefixes) {
  struct Case {
    std::string text;
    bool ok;
    bool canonical = false;
  };
  const std::vector<Case> cases = {
      {"10.1.2.0/24", true, true}, {"10.1.2.3/24", true, false}, {"0.0.0.0/0", true, true},
      {"10.1.2.3/32", true, true}, {"10.0.0.0/33", false},       {"10.0.0.0/08", false},
      {"10.0.0.0/", false},        {"10.0.0.0", false},          {"/8", false},
      {"10.0.0.0/-1", false},      {"10.0.0.0/8/8", false},      {"010.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    auto p = parseIPv4Prefix(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->canonical(), c.canonical) << c.text;
    }
  }
  auto p = parseIPv4Prefix("192.0.2.0/24");
  EXPECT_TRUE(p->contains(*parseIPv4("192.0.2.255")));
  EXPECT_FALSE(p->contains(*parseIPv4("192.0.3.0")));
  // Length 0 is the edge case: shifting a 32-bit value by 32 to build its mask would be undefined
  // behaviour in C++.
  EXPECT_TRUE(parseIPv4Prefix("0.0.0.0/0")->contains(0xffffffff));
}

TEST(IPv4Text, GlobalUnicast) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},         {"192.168.1.1", true},      {"8.8.8.8", true},
      {"223.255.255.255", true},  {"169.253.255.255", true},  {"0.0.0.0", false},
      {"0.0.0.1", true},          {"255.255.255.255", false}, {"127.0.0.1", false},
      {"127.255.255.254", false}, {"169.254.0.1", false},     {"224.0.0.1", false},
      {"239.255.255.255", false}, {"240.0.0.1", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(globalUnicast(*parseIPv4(text)), want) << text;
}

// A 20-byte IPv4 header (no payload) from 10.0.0.2 to 192.0.2.1 of `size` bytes.
std::string packet(std::size_t size, std::uint8_t first = 0x45, std::uint16_t flags = 0) {
  std::string p(size, '\0');
  // 0x45 means version 4 and a header of 5 words of 4 bytes, 20 bytes in all.
  p[0] = static_cast<char>(first);
  p[2] = static_cast<char>(size >> 8);
  p[3] = static_cast<char>(size & 0xff);
  // The top three bits are reserved (0x8000), don't fragment (0x4000) and more fragments (0x2000);
  // the low 13 are the fragment offset.
  p[6] = static_cast<char>(flags >> 8);
  p[7] = static_cast<char>(flags & 0xff);
  p[8] = 64;
  // Protocol 17 is UDP. The header checksum in bytes 10 and 11 stays zero, so the accepted cases
  // rely on ipv4Packet not verifying it.
  p[9] = 17;
  const unsigned char addrs[] = {10, 0, 0, 2, 192, 0, 2, 1};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  return p;
}

TEST(IPv4Packet, Checks) {
  // Makes the total length field disagree with the real size, by one byte in either direction in
  // the cases below.
  auto withLength = [](std::size_t size, std::uint16_t total) {
    std::string p = packet(size);
    p[2] = static_cast<char>(total >> 8);
    p[3] = static_cast<char>(total & 0xff);
    return p;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bare header", packet(20), true},
      {"largest", packet(1296), true},
      {"don't-fragment only", packet(60, 0x45, 0x4000), true},
      {"19 bytes", packet(19), false},
      {"1297 bytes", packet(1297), false},
      {"version 6", packet(40, 0x65), false},
      {"header length 6 (options)", packet(24, 0x46), false},
      {"header length 4", packet(20, 0x44), false},
      {"more fragments", packet(60, 0x45, 0x2000), false},
      {"fragment offset", packet(60, 0x45, 0x0001), false},
      {"don't-fragment and an offset", packet(60, 0x45, 0x4001), false},
      {"reserved bit", packet(60, 0x45, 0x8000), false},
      {"total length below the size", withLength(60, 59), false},
      {"total length above the size", withLength(60, 61), false},
  };
  for (const auto& c : cases) {
    auto r = ipv4Packet(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->source, *parseIPv4("10.0.0.2")) << c.name;
      EXPECT_EQ(r->destination, *parseIPv4("192.0.2.1")) << c.name;
    }
  }
}

// Both destination reasons, denied and management service, count as one group, so whichever comes
// second goes unreported.
TEST(CSTPDropReports, OncePerGroupAndSession) {
  struct Case {
    std::string name;
    std::vector<std::string> drops;
    std::vector<bool> reported;
  };
  const std::vector<Case> cases = {
      {"two wrong sources", {"source_address_mismatch", "source_address_mismatch"}, {true, false}},
      {"denied, then management service",
       {"destination_not_allowed", "management_service_not_allowed"},
       {true, false}},
      {"management service, then denied",
       {"management_service_not_allowed", "destination_not_allowed"},
       {true, false}},
      {"each group once",
       {"invalid_ipv4_packet", "source_address_mismatch", "destination_not_allowed",
        "invalid_ipv4_packet", "source_address_mismatch", "management_service_not_allowed"},
       {true, true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    // A new object per case plays the part of a new session; reusing one would carry reported
    // groups over.
    DropReports r;
    std::vector<bool> got;
    for (const auto& d : c.drops) got.push_back(r.first(d));
    EXPECT_EQ(got, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace kiv::sslgateway
