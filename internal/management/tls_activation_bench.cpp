// The checks of an SSL VPN activation that run under the server lock (the
// draft schema, the pool references, the SSL VPN view, both digests, the
// sixteen profile plans and kiv-network's rules over the whole tree) for a
// draft with the most profiles a gateway takes. While they run no other
// request of kiv-api is served.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "management/server_testing.h"
#include "management/tls_activation.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

namespace json = platform::json;

json::Value gateway(int third, bool certificate) {
  const std::string net = "10.20." + std::to_string(third) + ".";
  json::Value g{{"auth_mode", certificate ? "certificate" : "password"},
                {"pool_start", net + "10"},
                {"pool_end", net + "250"},
                {"dns", json::Value::array({"10.20.0.2"})},
                {"allowed_networks", json::Value::array({"10.20.0.0/16", "192.168.1.0/24"})},
                {"denied_networks", json::Value::array({"10.99.0.0/24", "10.10.0.0/24"})},
                {"max_sessions", 256},
                {"session_seconds", 3600}};
  if (certificate) g["certificate_policy"] = "ca";
  return g;
}

// Sixteen enabled profiles (ids 0 to 15, every other one by certificate), each
// with a pool of 241 addresses of its own.
std::string sixteenProfiles() {
  json::Value profiles = json::Value::array();
  for (int id = 0; id < 16; ++id) {
    profiles.push_back({{"id", id},
                        {"name", "profile-" + std::to_string(id)},
                        {"enabled", true},
                        {"inside_interface", "eth" + std::to_string(id)},
                        {"vrf", "blue"},
                        {"probe_address", "10.20." + std::to_string(id + 1) + ".1"},
                        {"gateway", gateway(id + 1, id % 2 == 1)}});
  }
  json::Value tls{{"enabled", true},
                  {"allow_management_web", true},
                  {"auth_backend", "local"},
                  {"listen", "203.0.113.5:443"},
                  {"certificate", "/etc/kiv/vpn/console-server.pem"},
                  {"private_key", "/etc/kiv/vpn/console-server.key"},
                  {"user_store", "/var/lib/kiv-vpn/console-users.json"},
                  {"tun_interface", "kivtls0"},
                  {"vrf", "blue"},
                  {"probe_address", "10.20.1.1"},
                  {"gateway", gateway(1, false)},
                  {"profiles", profiles}};
  json::Value d{{"name", "lab"},
                {"management", {{"interface", "mgmt0"}, {"allowed_cidrs", json::Value::array({"10.10.0.0/24"})}}},
                {"wan", {{"interface", "wan0"}}},
                {"vpn", {{"pool_network", "10.99.0.0/24"}}},
                {"routing", json::Value::object()},
                {"tls", tls}};
  return json::encode(d);
}

void BM_TLSActivationSixteenProfiles(benchmark::State& state) {
  const std::string draft = sixteenProfiles();
  testing::AcceptingCompiler compiler;
  std::size_t bodyBytes = 0;
  for (auto _ : state) {
    auto body = checkTLSDraft(compiler, platform::Context::background(), draft, 7);
    if (!body) {
      state.SkipWithError(("refused: " + body.error()).c_str());
      return;
    }
    bodyBytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["draftBytes"] = static_cast<double>(draft.size());
  state.counters["bodyBytes"] = static_cast<double>(bodyBytes);
}
BENCHMARK(BM_TLSActivationSixteenProfiles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv::management
