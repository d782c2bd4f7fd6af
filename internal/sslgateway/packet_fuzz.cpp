// Fuzz target of the CSTP frame reader and the packet checks. The input holds
// the bytes the HTTP layer had buffered before the take-over, how the stream
// cuts the rest into reads, and the stream itself. The frames read must be
// exactly the stream's leading bytes, written back the same by both writers; each
// data frame's packet goes through the gateway's checks in both directions.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sslgateway/gateway_testing.h"
#include "sslgateway/packet.h"

namespace gw = kiv::sslgateway;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Serves the stream in reads whose sizes a small generator draws from the input.
class ChunkedStream final : public gw::ByteStream {
 public:
  ChunkedStream(std::string_view data, std::uint32_t seed, bool failAtEnd)
      : data_(data), state_(seed | 1), failAtEnd_(failAtEnd) {}
  kiv::platform::Result<std::size_t> readSome(std::span<char> buffer) override {
    if (data_.empty()) {
      if (failAtEnd_) return kiv::platform::fail("connection reset");
      return 0;
    }
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const std::size_t want = 1 + state_ % (state_ & 0x100 ? 3000 : 9);
    const std::size_t n = std::min({want, buffer.size(), data_.size()});
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  kiv::platform::Result<std::size_t> writeSome(std::span<const std::string_view>) override {
    return kiv::platform::fail("read only");
  }

 private:
  std::string_view data_;
  std::uint32_t state_;
  bool failAtEnd_;
};

// Takes at most `step` bytes per write, so writers must continue.
class ShortWriter final : public gw::ByteStream {
 public:
  explicit ShortWriter(std::size_t step) : step_(step) {}
  kiv::platform::Result<std::size_t> readSome(std::span<char>) override { return 0; }
  kiv::platform::Result<std::size_t> writeSome(std::span<const std::string_view> parts) override {
    std::size_t n = 0;
    for (auto p : parts) {
      const std::size_t take = std::min(p.size(), step_ - n);
      out.append(p.substr(0, take));
      n += take;
      if (n == step_) break;
    }
    return n;
  }
  std::string out;

 private:
  std::size_t step_;
};

std::shared_ptr<gw::Server> gateway() {
  static std::shared_ptr<gw::Server> s = [] {
    auto made = gw::New(std::make_shared<gw::testing::TestAccounts>(),
                        std::make_shared<gw::testing::QueueDevice>(), gw::testing::gatewayConfig());
    check(made.has_value());
    return *made;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::size_t bufferedLength = std::min<std::size_t>(data[0], size - 6);
  static constexpr std::size_t kSizes[] = {gw::BufferedReader::kDefaultSize, 1, 8, 9, 1304, 4096};
  const std::size_t readerSize = kSizes[data[1] % 6];
  std::uint32_t seed;
  std::memcpy(&seed, data + 2, 4);
  const std::string_view rest(reinterpret_cast<const char*>(data + 6), size - 6);
  const std::string_view buffered = rest.substr(0, bufferedLength);
  const std::string_view stream = rest.substr(bufferedLength);

  ChunkedStream in(stream, seed, (data[1] & 0x80) != 0);
  gw::BufferedReader reader(in, buffered, readerSize);
  const std::string whole = std::string(buffered) + std::string(stream);
  std::string framed;
  gw::Frame frame;
  auto s = gateway();
  const gw::IPv4 assigned = gw::testing::ip("10.8.0.10");
  for (;;) {
    auto r = gw::readFrame(reader, frame);
    if (!r) break;
    check(frame.payload.size() <= gw::kMaxFramePayload);
    gw::appendFrame(framed, frame.type, frame.payload);
    ShortWriter w(1 + seed % 7);
    check(gw::writeFrame(w, frame.type, frame.payload).has_value());
    check(w.out == framed.substr(framed.size() - w.out.size()));
    if (frame.type == gw::kFrameData) {
      if (auto a = gw::ipv4Packet(frame.payload)) {
        (void)gw::managementHTTPSPacket(frame.payload, 20);
        (void)gw::managementHTTPSPacket(frame.payload, 22);
        (void)gw::globalUnicast(a->destination);
      }
      (void)s->clientPacketDrop(frame.payload, assigned);
      (void)s->devicePacketDestination(frame.payload);
    }
  }
  check(whole.compare(0, framed.size(), framed) == 0);
  return 0;
}
