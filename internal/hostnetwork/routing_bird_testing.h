#pragma once
// BIRD as the BIRD backend and key store tests meet it: a runner that scripts
// systemctl and hands BIRD's own parse check, daemon and client the files the
// code wrote. BIRD 2.0.12 (Debian 12) refuses two statements the target's
// BIRD takes, "learn all;" and "authentication md5;", so every real run reads
// 2.0.12-bound copies with those two undone; the files under test stay in
// the target's form.

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_plan_testing.h"
#include "kivtest/network_manager.h"
#include "platform/context.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testbird {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2.0.12-bound: the target's statements BIRD 2.0.12 cannot read, undone.
inline std::string bound2012(std::string text) {
  for (std::string::size_type at; (at = text.find("learn all;")) != std::string::npos;)
    text.replace(at, 10, "learn;");
  for (std::string::size_type at; (at = text.find("authentication md5;\n")) != std::string::npos;)
    text.erase(at, 20);
  return text;
}

// Writes the 2.0.12-bound copy of the configuration `path` into `dir` as
// bird.conf, each included credential file copied beside it and the include
// pointed there; returns the copy's path.
inline std::string copyFor2012(const std::string& path, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string text = slurp(path);
  std::string out;
  std::size_t last = 0;
  static constexpr std::string_view open = "include \"";
  for (std::size_t at; (at = text.find(open, last)) != std::string::npos;) {
    const std::size_t begin = at + open.size();
    const std::size_t end = text.find('"', begin);
    const std::string source = text.substr(begin, end - begin);
    const std::string copy = dir + "/cred-" + std::filesystem::path(source).filename().string();
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bound2012(slurp(source));
    out += text.substr(last, at - last) + "include \"" + copy + "\"";
    last = end + 1;
  }
  out += text.substr(last);
  const std::string conf = dir + "/bird.conf";
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << bound2012(out);
  return conf;
}

// The programs of the BIRD backend: systemctl scripted unless `daemon` is
// set, when `systemctl start kiv-bird.service` starts a real BIRD on the
// control socket, `is-active` and `stop` ask and stop it, and birdc answers
// for real (its configure re-reads refreshed copies). `bird -p` is always the
// real parse check on a copy.
struct BIRDHost {
  std::string copies;  // where the 2.0.12-bound copies go
  std::string birdDir; // the backend's directory (the daemon's bird.conf)
  bool daemon = false;
  std::mutex mu;
  std::vector<std::string> calls;
  platform::CommandResult isActive{"inactive\n", platform::Error("exit status 3")};
  platform::CommandResult start, stop;
  std::optional<platform::CommandResult> parse, configure;
  std::deque<platform::CommandResult> statuses;  // `show status` answers; ok when none left
  std::string parsed;                            // what the last parse check read
  std::vector<std::string> outputs;              // what the real birdc answered
  kivtest::BackgroundProcess bird;

  platform::CommandResult run(const platform::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    {
      std::lock_guard held(mu);
      calls.push_back(line);
    }
    if (program == "/usr/bin/systemctl" && args.size() == 2) {
      if (args[0] == "is-active" && daemon && args[1] == kBIRDUnit)
        return bird.running() ? platform::CommandResult{"active\n", std::nullopt} : isActive;
      if (args[0] == "is-active") return isActive;
      if (args[0] == "start" && daemon) return startDaemon();
      if (args[0] == "start") return start;
      if (args[0] == "stop" && daemon) {
        bird.stop();
        return {};
      }
      if (args[0] == "stop") return stop;
    }
    if (program == kBIRDPlainBinary && args.size() == 3 && args[0] == "-p") {
      parsed = slurp(args[2]);
      if (parse) return *parse;
      return commandProcess(ctx, kBIRDPlainBinary, {"-p", "-c", copyFor2012(args[2], copies + "/parse")});
    }
    if (program == kBIRDPlainClient) {
      if (args.size() == 3 && args[2] == "configure") {
        if (configure) return *configure;
        if (daemon) copyFor2012(birdDir + "/bird.conf", copies + "/daemon");
      }
      if (!daemon && args.size() == 4 && args[2] == "show") {
        if (statuses.empty()) return {};
        auto r = statuses.front();
        statuses.pop_front();
        return r;
      }
      if (daemon) {
        auto r = commandProcess(ctx, kBIRDPlainClient, args);
        std::lock_guard held(mu);
        outputs.push_back(r.output);
        return r;
      }
    }
    return {"unexpected", platform::Error("unexpected program " + line)};
  }

  platform::CommandResult startDaemon() {
    if (bird.running()) return {};
    const std::string conf = copyFor2012(birdDir + "/bird.conf", copies + "/daemon");
    std::filesystem::create_directories("/run/kiv-bird");
    auto started = bird.start({kBIRDPlainBinary, "-f", "-c", conf, "-s", kBIRDSocket, "-P", copies + "/bird.pid"},
                              copies + "/bird.log");
    if (!started) return {"", started.error()};
    return {};
  }

  bool ran(std::string_view prefix) {
    std::lock_guard held(mu);
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// A plan with one BIRD instance in VRF blue: neighbour 10.1.0.2 authenticated
// with the MD5 keychain "edge", and an FRR-free rest.
inline RoutingPlan birdPlan(std::string mode = "md5", std::string chain = "edge") {
  RoutingPlan p = testplans::basic();
  RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2", 65001);
  n.authentication = BGPAuthentication{std::move(mode), std::move(chain)};
  n.importPrefixes = {"203.0.113.0/24"};
  n.exportPrefixes = {"198.51.100.0/24"};
  p.bgp = {RoutingBGP{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                      .networks = {"198.51.100.0/24"}, .neighbors = {n}}};
  return p;
}

// A journaled record of `plan` with the peer rules its BGP neighbours need.
inline routingRecord record(RoutingPlan plan) {
  routingRecord r = testrecords::record(std::move(plan));
  for (const auto& e : routingPeerEndpoints(r.plan))
    r.firewall.push_back(routingFirewallRule{.zone = "public", .source = e.source, .destination = e.destination});
  return r;
}

}  // namespace kiv::hostnetwork::testbird
