#pragma once
// A simulated host for the SSL VPN data plane: the routing record's host in
// `ip` and nmcli listings with blue on table 1001, a TUN device the kernel
// would give its routes for, and firewalld and nft behind the runner seam.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_verify_testing.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testtls {

inline void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The routing record's host with blue on table 1001, and what the kernel does
// for a TUN device: its probe's local route in the VRF's table once it has the
// address in the VRF, its IPv6 link-local and multicast routes once it is up
// there, and everything of it gone with it.
struct SimulatedHost {
  testverify::Host host;
  FakeFirewalld fw;
  std::string base4, base6;
  std::map<std::string, std::string> extra4;  // dst|dev → entry
  std::map<std::string, std::string> extra6;
  bool active = true;                      // kiv-sslvpn.service
  std::set<std::string> failing;           // command lines that fail
  std::vector<std::string> changes;        // changing `ip` command lines

  SimulatedHost() {
    testverify::replace(host.links["blue"], R"("table":100})", R"("table":1001})");
    replaceAll(host.v4, R"("table":"100")", R"("table":"1001")");
    replaceAll(host.v6, R"("table":"100")", R"("table":"1001")");
    base4 = host.v4;
    base6 = host.v6;
  }

  nlohmann::json link(const std::string& name) { return nlohmann::json::parse(host.links.at(name)); }
  void setLink(const std::string& name, const nlohmann::json& l) { host.links[name] = l.dump(); }
  void refresh() {
    host.v4 = base4;
    for (const auto& [_, e] : extra4) host.v4 += "," + e;
    host.v6 = base6;
    for (const auto& [_, e] : extra6) host.v6 += "," + e;
  }
  static std::string entry(const std::string& type, const std::string& dst, const std::string& dev,
                           const std::string& table, const std::string& protocol) {
    nlohmann::json e = {{"dst", dst}, {"dev", dev}, {"table", table}, {"protocol", protocol}};
    if (!type.empty()) e["type"] = type;
    return e.dump();
  }
  // A route added by hand in the VRF's table.
  void addRoute(const std::string& dst, const std::string& dev, const std::string& protocol) {
    extra4[dst + "|" + dev + "|hand"] = entry("", dst, dev, "1001", protocol);
    refresh();
  }

  platform::CommandResult ip(const std::vector<std::string>& a, const std::string& line) {
    auto ok = [] { return platform::CommandResult{}; };
    auto bad = [](std::string why) { return platform::CommandResult{.output = why, .error = platform::Error("exit status 2")}; };
    if (a.size() == 6 && a[0] == "tuntap") {
      if (host.links.contains(a[3])) return bad("ioctl(TUNSETIFF): Device or resource busy");
      setLink(a[3], {{"ifname", a[3]}, {"flags", nlohmann::json::array()}, {"group", "0"}, {"linkinfo", {{"info_kind", "tun"}}}});
      host.addresses[a[3]] = "";
      return ok();
    }
    if (a.size() >= 5 && a[0] == "link" && a[1] == "set") {
      if (!host.links.contains(a[3])) return bad("Cannot find device");
      nlohmann::json l = link(a[3]);
      if (a[4] == "group") {
        l["group"] = a[5];
        l["ifalias"] = a[7];
      } else if (a[4] == "master") {
        l["master"] = a[5];
      } else if (a[4] == "mtu") {
        l["mtu"] = std::stoi(a[5]);
      } else if (a[4] == "up") {
        l["flags"] = {"UP"};
        if (l.value("master", "") == "blue") {
          extra6[a[3] + "|ll"] = entry("", "fe80::/64", a[3], "1001", "2");
          extra6[a[3] + "|lla"] = entry("2", "fe80::5efe:1", a[3], "1001", "2");
          extra6[a[3] + "|mc"] = entry("5", "ff00::/8", a[3], "1001", "2");
          host.addresses[a[3]] += std::string(host.addresses[a[3]].empty() ? "" : ",") +
                                  R"({"family":"inet6","local":"fe80::5efe:1","prefixlen":64,"scope":"link"})";
        }
      } else {
        return bad("unknown link change");
      }
      setLink(a[3], l);
      refresh();
      return ok();
    }
    if (a.size() == 5 && a[0] == "address" && a[1] == "replace") {
      const std::string addr = a[2].substr(0, a[2].find('/'));
      auto& list = host.addresses[a[4]];
      const std::string item = R"({"family":"inet","local":")" + addr + R"(","prefixlen":32,"scope":"global"})";
      if (list.find(item) == std::string::npos) list = item + (list.empty() ? "" : "," + list);
      if (link(a[4]).value("master", "") == "blue") extra4[addr + "|" + a[4]] = entry("2", addr, a[4], "1001", "2");
      refresh();
      return ok();
    }
    if (a.size() == 10 && a[1] == "route" && a[2] == "replace") {
      std::string dst = a[3];
      if (dst.ends_with("/32")) dst.resize(dst.size() - 3);  // as `ip` prints host routes
      extra4[dst + "|" + a[5]] = entry("", dst, a[5], a[9], a[7]);
      refresh();
      return ok();
    }
    if (a.size() == 4 && a[0] == "link" && a[1] == "delete") {
      if (!host.links.erase(a[3])) return bad("Cannot find device");
      host.addresses.erase(a[3]);
      // Keyed "dst|dev" (IPv4) or "dev|what" (IPv6).
      for (auto* m : {&extra4, &extra6}) {
        std::erase_if(*m, [&](const auto& kv) {
          return kv.first.starts_with(a[3] + "|") || kv.first.find("|" + a[3]) != std::string::npos;
        });
      }
      refresh();
      return ok();
    }
    ADD_FAILURE() << "unexpected " << line;
    return bad("unexpected");
  }

  platform::CommandResult operator()(const platform::Context& c, const std::string& program,
                                     const std::vector<std::string>& args) {
    const std::string line = FakeFirewalld::line(program, args);
    if (failing.contains(line)) return {.output = "refused", .error = platform::Error("exit status 1")};
    if (program == "/usr/bin/systemctl") {
      if (active) return {.output = "active\n"};
      return {.output = "inactive\n", .error = platform::Error("exit status 3")};
    }
    if (program == "/usr/sbin/ip") {
      const bool read = line.starts_with("ip -N ") || line.starts_with("ip -j address show");
      if (read) return host(program, args);
      changes.push_back(line);
      return ip(args, line);
    }
    if (program == kNmcli) return host(program, args);
    return fw(c, program, args);
  }

  Runner runner() {
    return [this](const platform::Context& c, const std::string& p, const std::vector<std::string>& a) {
      return (*this)(c, p, a);
    };
  }
};


// The host an activation meets: the simulated data plane with mgmt0 at
// 10.10.0.5/24 and the listener's 203.0.113.5 on wan0, IPv4 forwarding on,
// and kiv-sslvpn.service started and stopped by systemctl (stopped at first).
struct LifecycleHost {
  SimulatedHost sim;
  std::string forwarding = "1\n";
  std::set<std::string> failing;  // command lines that fail
  // Routes of table 1001 ("dst|dev|protocol") that appear once IPv4 forwarding
  // has been read: after the routing verification, before the pool check.
  std::vector<std::string> lateRoutes;

  LifecycleHost() {
    sim.active = false;
    sim.host.links["mgmt0"] = R"({"ifname":"mgmt0","flags":["UP"],"group":"0"})";
    sim.host.links["wan0"] = R"({"ifname":"wan0","flags":["UP"],"group":"0"})";
    sim.host.addresses["mgmt0"] = R"({"family":"inet","local":"10.10.0.5","prefixlen":24,"scope":"global"})";
    sim.host.addresses["wan0"] = R"({"family":"inet","local":"203.0.113.5","prefixlen":24,"scope":"global"})";
  }

  platform::CommandResult operator()(const platform::Context& c, const std::string& program,
                                     const std::vector<std::string>& args) {
    const std::string line = FakeFirewalld::line(program, args);
    if (failing.contains(line)) return {.output = "refused", .error = platform::Error("exit status 1")};
    if (program == "/usr/sbin/sysctl") {
      for (const auto& r : lateRoutes) {
        const auto bar = r.find('|'), last = r.rfind('|');
        sim.addRoute(r.substr(0, bar), r.substr(bar + 1, last - bar - 1), r.substr(last + 1));
      }
      return {.output = forwarding};
    }
    if (program == "/usr/bin/systemctl" && !args.empty() && (args[0] == "start" || args[0] == "stop")) {
      sim.changes.push_back(line);
      sim.active = args[0] == "start";
      return {};
    }
    return sim(c, program, args);
  }

  Runner runner() {
    return [this](const platform::Context& c, const std::string& p, const std::vector<std::string>& a) {
      return (*this)(c, p, a);
    };
  }
};

}  // namespace kiv::hostnetwork::testtls
