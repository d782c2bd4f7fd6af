// The collector reads the monitor's output while the capture runs: at its
// bounds (5 marked packets a second, but every other packet's events too) it
// must keep up with a busy rule set. Here 10,000 monitor lines of each form,
// a quarter of them of the traced packets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "hostnetwork/packet_trace.h"

namespace kiv::hostnetwork {
namespace {

constexpr char kTable[] = "kiv_trace_0123456789abcdef";
constexpr int kLines = 10000;

std::string jsonLines() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    const bool ours = i % 4 == 0;
    const long id = 3184947241 + (ours ? i % 16 : i);
    text += R"({"nftables": [{"trace": {"id": )" + std::to_string(id) + R"(, "family": "inet", "table": ")" +
            (ours && i % 8 == 0 ? kTable : "filter") +
            R"(", "chain": "input", "type": "rule", "rule_handle": 7, "verdict": "accept", "iif": "lan1", )"
            R"("ip": {"saddr": "10.1.0.2", "daddr": "10.1.0.1", "protocol": "icmp"}}}]})"
            "\n";
  }
  return text;
}

std::string textLines() {
  std::string text;
  char id[16];
  for (int i = 0; i < kLines; ++i) {
    const bool ours = i % 4 == 0;
    std::snprintf(id, sizeof id, "%08x", 0x6ba40000u + static_cast<unsigned>(ours ? i % 16 : i));
    text += std::string("trace id ") + id + " inet " + (ours && i % 8 == 0 ? kTable : "filter") +
            " input rule iifname \"lan1\" ip saddr 10.1.0.2 ip daddr 10.1.0.1 counter packets 1 bytes 84 (verdict "
            "accept)\n";
  }
  return text;
}

void collect(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t at = 0;
    auto read = [&](char* buf, std::size_t n) -> platform::Result<std::size_t> {
      std::size_t k = std::min(n, text.size() - at);
      std::copy_n(text.data() + at, k, buf);
      at += k;
      return k;
    };
    auto got = collectTrace(read, kTable);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_CollectTraceJSON(benchmark::State& state) {
  static const std::string text = jsonLines();
  collect(state, text);
}
BENCHMARK(BM_CollectTraceJSON)->Unit(benchmark::kMillisecond);

void BM_CollectTraceText(benchmark::State& state) {
  static const std::string text = textLines();
  collect(state, text);
}
BENCHMARK(BM_CollectTraceText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::hostnetwork
