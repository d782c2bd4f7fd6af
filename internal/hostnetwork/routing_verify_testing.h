/*
 * Plays a host for the verification tests, with its state held as JSON text that a case edits
 * before the server runs. The server's commands reach the call operator, which logs each one and
 * builds the answer from that text at that moment, so later edits show in later answers. linkMap()
 * decodes the same link text for the callers that must pass links in. An edit has to match the
 * stored text exactly, spacing included, and replace() fails the test when it does not.
 */
#pragma once
// hostRecord() as its apply leaves the host, answered as `ip` and nmcli give
// it: a small model of the host that each case of a verification test
// changes in one place.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_links.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testverify {

// A list fragment without brackets, one entry for each VRF table, 100 and 200. Both families start
// with it, and each Host copies it, so an edit to one family leaves the other alone.
inline const std::string kBlackholes =
    R"({"type":"6","dst":"default","table":"100","protocol":"200","metric":4278198272},)"
    R"({"type":"6","dst":"default","table":"200","protocol":"200","metric":4278198272})";

// hostRecord() as its apply leaves the host, in the listings `ip` and nmcli give.
struct Host {
  // The links form a small tree: eth4 and eth5 are ports of the bridge kivv20, which is itself in
  // red, and vlan5 sits on eth3 but belongs to blue. The table numbers of blue and red must match
  // those in the routes below.
  std::map<std::string, std::string> links = {
      {"eth1", R"({"ifname":"eth1","flags":["UP"],"group":"0","master":"blue"})"},
      {"eth2", R"({"ifname":"eth2","flags":["UP"],"group":"0","master":"red"})"},
      {"eth3", R"({"ifname":"eth3","flags":["UP"],"group":"0"})"},
      {"eth4", R"({"ifname":"eth4","flags":["UP"],"group":"0","master":"kivv20"})"},
      {"eth5", R"({"ifname":"eth5","flags":["UP"],"group":"0","master":"kivv20"})"},
      {"blue", R"({"ifname":"blue","flags":["UP"],"group":"31999","ifalias":"kiv:standalone:v1","linkinfo":{"info_kind":"vrf","info_data":{"table":100}}})"},
      {"red", R"({"ifname":"red","flags":["UP"],"group":"31999","ifalias":"kiv:standalone:v1","linkinfo":{"info_kind":"vrf","info_data":{"table":200}}})"},
      {"vlan5", R"({"ifname":"vlan5","flags":["UP"],"group":"31999","master":"blue","link":"eth3","linkinfo":{"info_kind":"vlan","info_data":{"id":5}}})"},
      {"kivv20", R"({"ifname":"kivv20","flags":["UP"],"group":"31999","master":"red","linkinfo":{"info_kind":"bridge"}})"},
  };
  std::string v4 =
      kBlackholes +
      R"(,{"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"200","metric":10})"
      R"(,{"dst":"10.1.0.0/24","dev":"eth1","table":"100","protocol":"2","scope":"253","prefsrc":"10.1.0.1"})"
      R"(,{"type":"2","dst":"10.1.0.1","dev":"eth1","table":"100","protocol":"2","scope":"254"})"
      R"(,{"type":"3","dst":"10.1.0.255","dev":"eth1","table":"100","protocol":"2","scope":"253"})"
      R"(,{"dst":"10.5.0.0/24","dev":"vlan5","table":"100","protocol":"2","scope":"253"})"
      R"(,{"dst":"10.20.0.0/24","dev":"kivv20","table":"200","protocol":"kernel","scope":"253"})"
      R"(,{"dst":"default","gateway":"192.168.100.1","dev":"mgmt0","protocol":"3"})";
  std::string v6 =
      kBlackholes +
      R"(,{"dst":"fe80::/64","dev":"eth1","table":"100","protocol":"2","metric":256})"
      R"(,{"type":"5","dst":"ff00::/8","dev":"eth1","table":"100","protocol":"2","metric":256})";
  // None of these rules points to table 100 or 200, so the audit accepts them. The text starts
  // with the rule of priority 0, in front of which a case can insert its own.
  std::string rules = R"([{"priority":0,"src":"all","table":"255"},{"priority":1000,"l3mdev":true,"table":"l3mdev"},)"
                      R"({"priority":32766,"src":"all","table":"254"},{"priority":32767,"src":"all","table":"253"}])";
  // A port without an entry, such as eth3, has no addresses, which is a valid state and not an
  // error.
  std::map<std::string, std::string> addresses = {
      {"eth1", R"({"family":"inet","local":"10.1.0.1","prefixlen":24,"scope":"global"},)"
               R"({"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"})"},
      {"eth2", R"({"family":"inet","local":"10.2.0.1","prefixlen":24,"scope":"global"})"},
      {"vlan5", R"({"family":"inet","local":"10.5.0.1","prefixlen":24,"scope":"global"})"},
      {"kivv20", R"({"family":"inet","local":"10.20.0.1","prefixlen":24,"scope":"global"})"},
  };
  std::map<std::string, std::string> managed;  // absent: "no"
  std::string failNM;                          // a device whose nmcli read fails
  // Every command in order, failed and unexpected ones included, with the program's path shortened
  // to "nmcli" or "ip".
  std::vector<std::string> calls;

  // Matches the exact command line for the listings, so a changed option in the server's command
  // falls through to the failure at the end.
  platform::CommandResult operator()(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program == kNmcli ? "nmcli" : "ip";
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    auto ok = [](std::string out) { return platform::CommandResult{.output = std::move(out)}; };
    if (program == kNmcli && args.size() == 5 && args[1] == "GENERAL.NM-MANAGED") {
      // Only the read for this device fails; the others still answer.
      if (args[4] == failNM) return {.output = "Error", .error = platform::Error("exit status 10")};
      auto it = managed.find(args[4]);
      return ok((it == managed.end() ? "no" : it->second) + "\n");
    }
    if (line == "ip -N -4 -j route show table all") return ok("[" + v4 + "]");
    if (line == "ip -N -6 -j route show table all") return ok("[" + v6 + "]");
    if (line == "ip -N -j rule show") return ok(rules);
    if (line == "ip -N -d -j link show") {
      std::string out;
      for (const auto& [name, l] : links) out += (out.empty() ? "" : ",") + l;
      return ok("[" + out + "]");
    }
    if (args.size() == 5 && args[0] == "-j" && args[1] == "address") {
      // Links decide whether a device exists, as with the real command: a port erased from links
      // fails here even if its addresses are still in the map.
      if (!links.contains(args[4])) return {.output = "Device does not exist", .error = platform::Error("exit status 1")};
      // Doubled braces are literal ones in fmt. For eth3 this gives
      // [{"ifname":"eth3","addr_info":[]}].
      return ok(fmt::format(R"([{{"ifname":"{}","addr_info":[{}]}}])", args[4], addresses[args[4]]));
    }
    // Fails the test but still returns an error, so the server gets an answer and the case can run
    // to its end.
    ADD_FAILURE() << "unexpected " << line;
    return {.error = platform::Error("unexpected command")};
  }

  // Goes through decodeRoutingLinks, so the text must be a listing it accepts. It leaves no entry
  // in calls, and after a decoding failure it returns an empty map with the test already marked as
  // failed.
  routingLinkMap linkMap() {
    std::string out;
    for (const auto& [name, l] : links) out += (out.empty() ? "" : ",") + l;
    auto m = decodeRoutingLinks("[" + out + "]");
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : routingLinkMap{};
  }
};

// Changes the first match only. A missing text fails the test, since the case would otherwise run
// on an unchanged host and prove nothing.
inline void replace(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

}  // namespace kiv::hostnetwork::testverify
