#pragma once
// A small simulated host for the interface firewall's tests: links and
// addresses as `ip -j` lists them, firewalld's zones as firewall-cmd and
// busctl see and change them, the nft table (loaded from the candidate file,
// listed with its comment and one counter per compiled line) and systemctl.
// Every call is written down; a test breaks one step by naming it in `fail`.

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostnetwork/command.h"
#include "platform/json.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testfirewall {

namespace json = platform::json;

struct Link {
  std::string name;
  std::string kind;    // "", "vrf", "bridge", "vlan", "veth"
  std::string master;  // "" for none
  std::string parent;  // "link"
  std::vector<std::string> addresses;  // "10.0.0.1/24" or IPv6
};

class FakeHost {
 public:
  std::vector<Link> links;
  std::map<std::string, std::string> zones;  // device → zone; absent: no zone
  std::string trustedTarget = "ACCEPT";
  bool masquerade = false;
  std::string richRules, forwardPorts;
  bool table = false, owned = true;
  int tableLoads = 0;  // each load is a new table: new handles, counters at zero
  std::string tableText;
  int validLifetime = 300;  // counts down as a DHCP address's does
  // Calls that fail: the program's path and its first arguments joined by
  // spaces, matched as a prefix of the call so written.
  std::set<std::string> fail;
  std::vector<std::string> calls;

  Runner runner() {
    return [this](const platform::Context&, const std::string& program, const std::vector<std::string>& args) {
      return run(program, args);
    };
  }

  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }

  platform::CommandResult run(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    for (const auto& f : fail)
      if (line.starts_with(f)) return {"Error: injected failure", platform::Error("exit status 1")};
    auto ok = [](std::string out) { return platform::CommandResult{std::move(out), std::nullopt}; };
    auto failed = [](std::string out) { return platform::CommandResult{std::move(out), platform::Error("exit status 1")}; };

    if (program == "/usr/sbin/ip") {
      if (args == std::vector<std::string>{"-N", "-d", "-j", "link", "show"}) return ok(linkListing());
      if (args.size() >= 3 && args[0] == "-j" && args[1] == "address" && args[2] == "show")
        return ok(addressListing(args.size() == 5 ? args[4] : ""));
    }
    if (program == "/usr/bin/firewall-cmd") {
      if (args == std::vector<std::string>{"--zone=trusted", "--list-all"})
        return ok("trusted (active)\n  target: " + trustedTarget + "\n  interfaces: \n  masquerade: " +
                  (masquerade ? "yes" : "no") + "\n  forward-ports: " + forwardPorts + "\n");
      if (args == std::vector<std::string>{"--zone=trusted", "--list-rich-rules"}) return ok(richRules + "\n");
      if (args == std::vector<std::string>{"--zone=trusted", "--list-forward-ports"}) return ok(forwardPorts + "\n");
      if (args.size() == 1 && args[0].starts_with("--get-zone-of-interface=")) {
        auto it = zones.find(args[0].substr(24));
        return it == zones.end() ? failed("no zone\n") : ok(it->second + "\n");
      }
    }
    if (program == "/usr/bin/busctl" && args.size() == 9) {
      if (args[5] == "changeZoneOfInterface") {
        zones[args[8]] = args[7];
        return ok("s \"" + args[7] + "\"\n");
      }
      if (args[5] == "removeInterface") {
        if (zones[args[8]] != args[7]) return failed("Call failed: UNKNOWN_INTERFACE");
        zones.erase(args[8]);
        return ok("s \"" + args[7] + "\"\n");
      }
    }
    if (program == "/usr/sbin/nft") {
      const std::vector<std::string> jsonList = {"-j", "list", "table", "inet", "kiv_interface_acl"};
      if (args == jsonList) {
        if (!table) return failed("Error: No such file or directory\nlist table inet kiv_interface_acl\n");
        return ok(tableListing());
      }
      if (args == std::vector<std::string>{"list", "table", "inet", "kiv_interface_acl"})
        return table ? ok(tableText) : failed("Error: No such file or directory\n");
      if (args.size() == 3 && args[0] == "--check") return ok("");
      if (args.size() == 2 && args[0] == "-f") {
        std::ifstream in(args[1]);
        std::stringstream text;
        text << in.rdbuf();
        tableText = text.str();
        table = true;
        owned = true;
        ++tableLoads;
        return ok("");
      }
    }
    if (program == "/usr/bin/systemctl" || program == "/usr/sbin/restorecon") return ok("");
    return failed("unexpected command: " + line);
  }

  std::string linkListing() const {
    json::Value list = json::Value::array();
    int index = 1;
    for (const auto& l : links) {
      json::Value v{{"ifindex", index++}, {"ifname", l.name}, {"flags", json::Value::array({"UP"})},
                    {"operstate", "UP"}, {"group", "default"}};
      if (!l.master.empty()) v["master"] = l.master;
      if (!l.parent.empty()) v["link"] = l.parent;
      if (!l.kind.empty()) v["linkinfo"] = {{"info_kind", l.kind}};
      list.push_back(v);
    }
    return json::encode(list);
  }

  std::string addressListing(const std::string& only) const {
    json::Value list = json::Value::array();
    for (const auto& l : links) {
      if (!only.empty() && l.name != only) continue;
      json::Value info = json::Value::array();
      for (const auto& a : l.addresses) {
        const auto slash = a.find('/');
        const bool v6 = a.find(':') != std::string::npos;
        info.push_back({{"family", v6 ? "inet6" : "inet"},
                        {"local", a.substr(0, slash)},
                        {"prefixlen", std::stoi(a.substr(slash + 1))},
                        {"scope", "global"},
                        {"valid_life_time", validLifetime},
                        {"preferred_life_time", validLifetime}});
      }
      list.push_back({{"ifname", l.name}, {"addr_info", info}});
    }
    return json::encode(list);
  }

  // nft's listing of the loaded table: its comment when owned and one rule
  // with a counter for every compiled line that carries a comment.
  std::string tableListing() const {
    json::Value table{{"family", "inet"}, {"name", "kiv_interface_acl"}, {"handle", tableLoads}};
    if (owned) table["comment"] = "KIV interface firewall v1";
    json::Value entries = json::Value::array({{{"table", table}}});
    std::istringstream in(tableText);
    for (std::string line; std::getline(in, line);) {
      const auto iif = line.find("iifname \"");
      const auto comment = line.rfind("comment \"");
      if (iif == std::string::npos || comment == std::string::npos || line.find(" counter ") == std::string::npos)
        continue;
      const std::string name = line.substr(iif + 9, line.find('"', iif + 9) - iif - 9);
      const std::string text = line.substr(comment + 9, line.find('"', comment + 9) - comment - 9);
      json::Value expr = json::Value::array(
          {{{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", name}}}},
           {{"counter", {{"packets", 3}, {"bytes", 180}}}}});
      entries.push_back({{"rule", {{"family", "inet"}, {"table", "kiv_interface_acl"}, {"chain", "ingress"},
                                   {"comment", text}, {"expr", expr}}}});
    }
    return json::encode(json::Value{{"nftables", entries}});
  }
};

}  // namespace kiv::hostnetwork::testfirewall
