// One call to kiv-network costs a fresh connection on the control socket; a
// labelled inventory costs a parse, the label file and an encode of the answer.
#include <benchmark/benchmark.h>

#include "kivtest/tempdir.h"
#include "management/interface_labels.h"
#include "management/network.h"
#include "management/network_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

namespace json = platform::json;

// Times the whole client path, from connecting to the syntax check of the answer. The socket
// replies with a fixed text, so no work of kiv-network is counted.
void BM_NetworkCall(benchmark::State& state) {
  kivtest::TempTree tree;
  const std::string path = tree.path("control.sock");
  // Declared after the tree, so it is destroyed before the directory that holds its path.
  testing::ScriptedSocket socket(path, [](const testing::Received&) {
    return testing::ScriptedSocket::Answer{200, R"({"networkBusy":false,"interfaces":[]})"};
  });
  NetworkClient client(path);
  const std::string owner(64, 'a');
  for (auto _ : state) {
    auto reply = client.Request(platform::Context::background(), "", owner, "");
    if (!reply || reply->status != 200) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_NetworkCall)->Unit(benchmark::kMicrosecond);

// An inventory of about 256 KiB: interfaces with the members kiv-network
// reports, every name labelled up to the store's 256 entries.
void BM_DecorateInventory(benchmark::State& state) {
  kivtest::TempTree tree;
  Server s;
  s.options.StateDir = tree.mkdir("state");
  // Holds a map from the start, because the loop below dereferences Labels.
  interfaceLabelStore labels{.Format = 1, .Labels = {{}}};
  json::Value interfaces = json::Value::array();
  std::string text;
  // Stops once the encoded text reaches 261120 bytes. The text is renewed in batches, so it can
  // pass that by part of a batch.
  for (int i = 0; text.size() < 256 * 1024 - 1024; ++i) {
    const std::string name = "eth" + std::to_string(i);
    // Seventeen characters and the terminating zero.
    char mac[18];
    // The last two bytes hold i, so 300 gives 02:00:00:00:01:2c and each interface has its own
    // address.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    interfaces.push_back(json::Value{{"name", name},
                                     {"mac", mac},
                                     {"state", "connected"},
                                     {"addresses", {"10.0." + std::to_string(i % 256) + ".1/24"}},
                                     {"mtu", 1500},
                                     {"profile", json::Value{{"uuid", "00000000-0000-4000-8000-000000000000"},
                                                             {"method", "static"},
                                                             {"gateway", "10.0.0.254"}}}});
    // Stores the same address as the interface has. Interfaces past the capacity stay unlabelled.
    if (labels.Labels->size() < kInterfaceLabelCapacity) (*labels.Labels)[name] = {mac, "Port " + std::to_string(i)};
    // Encodes at i = 15, 31 and so on, since encoding the growing array each time would be slow.
    // The loop can end only after an encode, so the text holds every interface built.
    if (i % 16 == 15) text = json::encode(json::Value{{"interfaces", interfaces}, {"networkBusy", false}});
  }
  // Done before the timed loop, so writing the labels is not measured.
  if (!saveInterfaceLabels(s, labels)) state.SkipWithError("cannot save labels");
  for (auto _ : state) {
    auto decorated = decorateInterfaceLabels(s, text);
    if (!decorated) state.SkipWithError("decoration failed");
    benchmark::DoNotOptimize(decorated);
  }
  // Counts the bytes of the inventory put in, not of the longer labelled result.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["inventory_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecorateInventory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::management
