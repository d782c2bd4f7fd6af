// CSTP framing on the data path: 1296-byte data frames (the tunnel MTU)
// written to and read from an in-memory stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sslgateway/packet.h"

namespace kiv::sslgateway {
namespace {

// Writes append to `bytes`; reads hand it out again from the start, round and round.
class MemoryStream : public ByteStream {
 public:
  std::string bytes;
  std::size_t pos = 0;

  platform::Result<std::size_t> readSome(std::span<char> buffer) override {
    if (pos == bytes.size()) pos = 0;
    std::size_t n = std::min(buffer.size(), bytes.size() - pos);
    std::memcpy(buffer.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  }

  platform::Result<std::size_t> writeSome(std::span<const std::string_view> parts) override {
    std::size_t n = 0;
    for (auto p : parts) {
      bytes.append(p);
      n += p.size();
    }
    return n;
  }
};

const std::string kPacket(kMaxFramePayload, '\x45');

void BM_WriteFrame(benchmark::State& state) {
  MemoryStream s;
  s.bytes.reserve(1 << 20);
  for (auto _ : state) {
    if (s.bytes.size() > (1 << 20) - 2 * 1304) s.bytes.clear();
    if (!writeFrame(s, kFrameData, kPacket)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacket.size()));
}
BENCHMARK(BM_WriteFrame);

void BM_ReadFrame(benchmark::State& state) {
  MemoryStream s;
  // A whole number of frames, so reading wraps at a frame boundary.
  for (int i = 0; i < 64; ++i) (void)writeFrame(s, kFrameData, kPacket);
  BufferedReader in(s);
  Frame f;
  for (auto _ : state) {
    if (!readFrame(in, f)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f.payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacket.size()));
}
BENCHMARK(BM_ReadFrame);

void BM_CheckPacket(benchmark::State& state) {
  std::string p = kPacket;
  p[2] = static_cast<char>(p.size() >> 8);
  p[3] = static_cast<char>(p.size() & 0xff);
  p[6] = p[7] = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ipv4Packet(p));
}
BENCHMARK(BM_CheckPacket);

}  // namespace
}  // namespace kiv::sslgateway
