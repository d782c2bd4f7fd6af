#pragma once
// FRR's zebra and bgpd run by hand in the sandbox, as the private units run
// them (pathspace "kiv", so their vty sockets are in /run/frr/kiv), fed with
// the FRR backend's renderings of a plan, for the live inspection tests and
// benchmark. No kernel VRF exists here; bgpd keeps each VRF's instance all the
// same and answers for it.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_plan.h"
#include "kivtest/network_manager.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testfrr {

// A plan of `count` VRFs (vrf0, vrf1, ...), each with one port, one address
// and an FRR BGP instance of one neighbour that never answers.
inline RoutingPlan plan(int count) {
  RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  p.managementCIDRs = {"192.168.100.0/24"};
  for (int v = 0; v < count; ++v) {
    p.vrfs.push_back(RoutingVRF{.name = fmt::format("vrf{}", v), .table = static_cast<std::uint32_t>(1000 + v),
                                .interfaces = {fmt::format("eth{}", v + 1)},
                                .addresses = {{fmt::format("eth{}", v + 1), fmt::format("10.{}.0.1/24", v)}}});
    p.bgp.push_back(RoutingBGP{.backend = "frr", .vrf = fmt::format("vrf{}", v), .localAS = 65000,
                               .routerID = fmt::format("10.{}.0.1", v),
                               .neighbors = {RoutingBGPNeighbor{.address = fmt::format("10.{}.0.2", v),
                                                                .remoteAS = static_cast<std::uint32_t>(65001 + v),
                                                                .maximumPrefix = 1000}}});
  }
  return p;
}

struct FRRHost {
  kivtest::BackgroundProcess zebra, bgpd;

  ~FRRHost() {
    bgpd.stop();
    zebra.stop();
  }

  // Writes the three files into `dir` (made readable to frr, up from the
  // state directory) and starts both daemons; ready once bgpd answers for the
  // plan's first VRF.
  platform::Status start(const std::string& stateDir, const std::string& dir, const RoutingPlan& p) {
    std::filesystem::create_directories(dir);
    // frr reads the files: open the test tree's folders to it.
    const std::filesystem::path tree = std::filesystem::path(stateDir).parent_path();
    for (std::filesystem::path at = dir; at != tree.parent_path(); at = at.parent_path()) ::chmod(at.c_str(), 0755);
    auto write = [&](const char* name, std::string_view text) {
      std::ofstream(dir + "/" + name, std::ios::binary) << text;
      ::chmod((dir + "/" + name).c_str(), 0644);
    };
    write("zebra.conf", kFRRZebraConf);
    write("vtysh.conf", kFRRVtyshConf);
    write("bgpd.conf", routingBGPConfigVersion(false, routingFRRPlan(p)));
    auto made = platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(10)),
                                     "/usr/bin/install", {"-d", "-o", "frr", "-g", "frr", "-m", "0755", "/run/frr/kiv"});
    if (made.error) return platform::fail("install /run/frr/kiv: " + made.output);
    KIV_TRY(zebra.start({"/usr/lib/frr/zebra", "-N", "kiv", "-P", "0", "-f", dir + "/zebra.conf"}, dir + "/zebra.log"));
    for (int i = 0; i < 200 && !std::filesystem::exists("/run/frr/kiv/zserv.api"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    KIV_TRY(bgpd.start({"/usr/lib/frr/bgpd", "-N", "kiv", "-P", "0", "-f", dir + "/bgpd.conf"}, dir + "/bgpd.log"));
    const std::string first = p.vrfs.empty() ? "" : p.vrfs[0].name;
    for (int i = 0; i < 400; ++i) {
      auto r = platform::runProcess(
          platform::Context::background().withTimeout(std::chrono::seconds(5)), kFRRVtysh,
          {"--vty_socket", "/run/frr/kiv", "--config_dir", dir, "-d", "bgpd", "-c",
           "show bgp vrf " + first + " ipv4 unicast summary json"},
          {.mergeOutput = false, .discardErrorOutput = true});
      if (!r.error && r.output.find("\"peers\"") != std::string::npos) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return platform::fail("bgpd never answered: " + bgpd.logTail() + zebra.logTail());
  }
};

}  // namespace kiv::hostnetwork::testfrr
