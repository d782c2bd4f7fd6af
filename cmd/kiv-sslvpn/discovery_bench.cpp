// One GET of the discovery document the way the listener serves it: a group of
// eight SSL profiles, and a committed IKEv2 plan of eight strongSwan groups
// (the most a plan may hold) with 32 profiles, read with the private-file checks
// and every group's control socket probed, as every request does.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "kiv-sslvpn/discovery.h"
#include "kivtest/tempdir.h"
#include "platform/http_server.h"
#include "sslgateway/gateway_testing.h"
#include "sslgateway/profiles.h"

namespace kiv::sslgateway {
namespace {

// Measures the time of one discovery request answered in process, with files and sockets that are
// real but live in a temporary tree. The benchmark writes a committed plan, opens one listening
// socket per plan group, and builds a profile group of gateway servers whose AdditionalDiscovery
// callback reads that plan. The timed loop then sends GETs through ServeHTTP, so the file reads,
// the JSON parsing and the socket probes all count. Setup, the final parse of the answer and the
// closing of the servers stay outside the timing.
constexpr int kGroups = 8;
constexpr int kProfilesPerGroup = 4;

// Listening sockets standing in for the strongSwan instances; each connection
// is accepted and closed at once, as a probe expects.
class Listeners {
 public:
  explicit Listeners(const kivtest::TempTree& tree) {
    for (int g = 0; g < kGroups; ++g) {
      auto l = platform::http::listenUnix(tree.path("charon" + std::to_string(g) + ".vici"));
      if (!l) std::abort();
      fds_.push_back(std::move(*l));
    }
    // Started only once fds_ is complete: the thread reads the vector without a lock, so nothing
    // may be added to it afterwards.
    thread_ = std::thread([this] {
      std::vector<pollfd> p;
      for (auto& fd : fds_) p.push_back({fd.get(), POLLIN, 0});
      while (!stop_) {
        // The 50 ms bound lets the thread see stop_ when no connection arrives, so the
        // destructor's join waits about that long at most.
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (auto& e : p) {
          if (e.revents & POLLIN) {
            int c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
          }
        }
      }
    });
  }
  ~Listeners() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<platform::UniqueFd> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_DiscoveryGET(benchmark::State& state) {
  kivtest::TempTree tree;
  Listeners listeners(tree);
  nlohmann::json profiles = nlohmann::json::array();
  nlohmann::json groups = nlohmann::json::array();
  for (int g = 0; g < kGroups; ++g) {
    // Eleven zeros and one digit give the 12 hexadecimal characters that groupID demands. This
    // holds only while kGroups is at most 10.
    std::string id = "00000000000" + std::to_string(g);
    nlohmann::json members = nlohmann::json::array();
    for (int p = 0; p < kProfilesPerGroup; ++p) {
      // Numbers run on across the groups: group 7, profile 3 gives 7 * 4 + 3 = p31, so no id
      // belongs to two groups.
      std::string pid = "p" + std::to_string(g * kProfilesPerGroup + p);
      members.push_back(pid);
      profiles.push_back({{"id", pid},
                          {"name", "Remote access " + pid},
                          {"enabled", true},
                          {"kind", "remote-access"},
                          {"outside_address", "203.0.113.5"},
                          {"inside_interface", "lan0"},
                          {"auth_method", p % 2 ? "certificate" : "eap-local"},
                          {"local_id", "vpn.example"},
                          {"remote_id", "%any"},
                          {"ike_proposal", "aes256gcm16-prfsha384-ecp384"},
                          {"esp_proposal", "aes256gcm16-ecp384"},
                          {"ppk", {{"mode", "disabled"}}}});
    }
    groups.push_back({{"id", id}, {"socket", "/run/kiv-vpn-profiles/" + id + "/charon.vici"}, {"profiles", members}});
  }
  tree.write("committed.json", nlohmann::json{{"plan", {{"profiles", profiles}, {"groups", groups}}}}.dump());

  std::vector<std::shared_ptr<Server>> servers;
  for (int i = 0; i < 8; ++i) {
    Config c = testing::gatewayConfig();
    c.ProfileName = "Profile " + std::to_string(i);
    c.PoolStart = "10.8." + std::to_string(i) + ".10";
    c.PoolEnd = "10.8." + std::to_string(i) + ".12";
    c.ProbeTarget = "10.8." + std::to_string(i) + ".1";
    auto s = New(std::make_shared<testing::TestAccounts>(), std::make_shared<testing::QueueDevice>(), c);
    if (!s) std::abort();
    servers.push_back(*s);
  }
  auto group = NewProfiles(servers);
  if (!group) std::abort();
  // The plan names the fixed socket paths; the probe reaches the stand-ins.
  auto probe = [&tree](const std::string& path) {
    // Takes the 12-character id out of the path and uses its last digit:
    // /run/kiv-vpn-profiles/000000000003/charon.vici leads to charon3.vici.
    const std::string id = path.substr(std::string("/run/kiv-vpn-profiles/").size(), 12);
    return probeSocket(tree.path("charon" + std::to_string(id.back() - '0') + ".vici"));
  };
  (*group)->AdditionalDiscovery = [&] {
    // The host part must equal the profiles' outside_address, or the catalog would drop them all
    // and the run would time an almost empty answer.
    return activeIKEProfilesFrom(tree.root(), "203.0.113.5:443", probe,
                                 [](const std::string&) { return std::string("192.168.10.1"); });
  };

  std::string last;
  for (auto _ : state) {
    testing::FakeRequest r("GET", kDiscoveryPath);
    testing::FakeResponse w;
    (*group)->ServeHTTP(w, r);
    if (w.status != 200) state.SkipWithError("discovery failed");
    // Keeps the latest body for the counters below, which are worked out after the timing ends.
    last = std::move(w.body);
    benchmark::DoNotOptimize(last);
  }
  auto doc = nlohmann::json::parse(last, nullptr, false);
  // Shows whether the plan's 32 profiles really were listed; a body that does not parse counts as
  // 0 instead of throwing.
  state.counters["entries"] = doc.is_discarded() ? 0.0 : static_cast<double>(doc["profiles"].size());
  state.counters["bytes"] = static_cast<double>(last.size());
  for (auto& s : servers) (void)s->Close();
}
BENCHMARK(BM_DiscoveryGET)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv::sslgateway
