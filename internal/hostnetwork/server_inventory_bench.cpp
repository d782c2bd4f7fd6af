// What GET /network costs on an appliance whose nmcli takes 50 ms a run: 4, 16
// and 32 managed Ethernet interfaces (half of them running their profile, the
// others found by matching every saved profile) among 8 or 64 saved profiles.
// The interfaces are veths of this namespace whose peers live in another; `ip`
// answers at once, nmcli after 50 ms. Reports the nmcli runs of one inventory.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;

class Capture final : public platform::http::Response {
 public:
  void setHeader(std::string, std::string) override {}
  void setStatus(int s) override { status = s; }
  void write(std::string_view bytes) override { body += bytes; }
  platform::Status send() override { return {}; }
  bool sent() const override { return false; }
  void closeAfter() override {}
  int status = 200;
  std::string body;
};

std::string uuid(int n) { return fmt::format("6b1c2d3e-4f50-4172-8394-{:012x}", n); }
std::string name(int n) { return fmt::format("kb{}", n); }

// The host the fake answers for: interfaces kb0.. with profiles 0.. bound to
// them, the even ones running theirs; the other profiles are bound elsewhere.
Runner fakeHost(int interfaces, int profiles, std::atomic<int>& spawns) {
  std::string links = R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"]})";
  std::string devices;
  for (int i = 0; i < interfaces; ++i) {
    links += fmt::format(R"(,{{"ifindex":{},"ifname":"{}","address":"02:00:00:00:00:{:02x}","operstate":"UP"}})",
                         i + 2, name(i), i);
    devices += name(i) + ":ethernet:connected\n";
  }
  links += "]";
  std::string list;
  for (int p = 0; p < profiles; ++p) list += uuid(p) + "\n";
  return [=, &spawns](const Context&, const std::string& program, const std::vector<std::string>& a) -> CommandResult {
    if (program == "/usr/sbin/ip") {
      if (a.size() == 5 && a[3] == "link") return {links, std::nullopt};
      return {"[]", std::nullopt};
    }
    ++spawns;
    std::this_thread::sleep_for(50ms);
    if (a == std::vector<std::string>{"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}) return {devices, std::nullopt};
    if (a == std::vector<std::string>{"-g", "UUID", "connection", "show"}) return {list, std::nullopt};
    if (a.size() == 5 && a[0] == "-g" && a[1] == "GENERAL.CON-UUID") {
      const int i = std::stoi(a[4].substr(2));
      return {i % 2 == 0 ? uuid(i) + "\n" : "\n", std::nullopt};
    }
    const int p = std::stoi(a.back().substr(24), nullptr, 16);
    if (a[1] == "connection.interface-name,connection.type")
      return {(p < interfaces ? name(p) : fmt::format("other{}", p)) + "\n802-3-ethernet\n", std::nullopt};
    if (a[1] == "connection.type,connection.master,connection.slave-type") return {"802-3-ethernet\n\n\n", std::nullopt};
    return {"ipv4.method:auto\nipv4.addresses:\nipv4.gateway:\nipv4.dns:\nipv4.ignore-auto-dns:no\nipv4.routes:\n",
            std::nullopt};
  };
}

void ip(const std::vector<std::string>& args) {
  (void)platform::runProcess(Context::background().withTimeout(30s), "/usr/sbin/ip", args);
}

void BM_Inventory(benchmark::State& state) {
  const int interfaces = static_cast<int>(state.range(0));
  const int profiles = static_cast<int>(state.range(1));
  ip({"netns", "add", "kivbench"});
  for (int i = 0; i < interfaces; ++i)
    ip({"link", "add", name(i), "type", "veth", "peer", "name", fmt::format("kbp{}", i), "netns", "kivbench"});
  std::atomic<int> spawns{0};
  Server server;
  server.StateDir = "/run";
  server.Run = fakeHost(interfaces, profiles, spawns);
  int runs = 0;
  for (auto _ : state) {
    Capture res;
    server.inventory(Context::background().withTimeout(20s), res, std::nullopt, std::string(64, 'a'), false);
    ++runs;
    if (res.status != 200 || res.body.find("\"editable\":true") == std::string::npos)
      state.SkipWithError(("inventory failed: " + res.body.substr(0, 200)).c_str());
  }
  state.counters["nmcli_runs"] = runs ? static_cast<double>(spawns) / runs : 0;
  state.counters["interfaces"] = interfaces;
  state.counters["profiles"] = profiles;
  ip({"netns", "del", "kivbench"});
  for (int i = 0; i < interfaces; ++i) ip({"link", "del", name(i)});
}
BENCHMARK(BM_Inventory)
    ->ArgsProduct({{4, 16, 32}, {8, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace kiv::hostnetwork
