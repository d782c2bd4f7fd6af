/*
 * Answers the command lines of four programs (firewall-cmd, busctl, nft and ip) from the fields of
 * one object, which a test may edit before or between calls. The runner passes each call to
 * operator(), which logs and counts it, applies forced failures and then fixed replies, and only
 * after that lets the program's handler touch the state. firewall-cmd and busctl work on the same
 * scopes, so rich rules written through one are listed by the other. Nothing is started and
 * nothing outside the object changes; the one thing read from disk is the document of an nft load.
 */
#pragma once
// A small simulated firewalld and nftables behind the runner seam, for the
// tests of the SSL VPN firewall: zones and policies with their runtime lists,
// interface bindings, the busctl settings calls, the direct rules and active
// policies, and nft tables loaded from JSON files. Reads are answered from the
// state the way the default runner answers them (firewall-cmd's words); changes
// update it and are recorded in order; any command line can be made to fail,
// from its first or a later call on.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "hostnetwork/command.h"
#include "platform/process.h"

// The test goes on past a failed result, naming the expression and its sentence.
#ifndef EXPECT_OK
#define EXPECT_OK(expr)                                         \
  do {                                                          \
    auto ok_ = (expr);                                          \
    EXPECT_TRUE(ok_) << #expr << ": " << ok_.error().message(); \
  } while (0)
#endif

namespace kiv::hostnetwork::testtls {

// One shape serves zones and policies, so both handlers can pick a map and then treat the entry
// alike. The target is reported for both kinds, the priority for policies alone.
struct FakeScope {
  std::vector<std::string> interfaces, sources, services, ports, protocols, forwardPorts, rich;
  std::vector<std::string> ingress, egress;  // policies only
  std::string target = "default";
  int priority = 0;
};

struct FakeFirewalld {
  std::map<std::string, FakeScope> zones;
  std::map<std::string, FakeScope> policies;
  // Answers --get-zone-of-interface, while --list-interfaces reads the zone's own list. Adding or
  // removing an interface updates both; the constructor fills just this map, so a test that needs
  // the list too sets it itself.
  std::map<std::string, std::string> zoneOf;  // interface → zone
  std::string defaultZone = "public";
  std::string direct, passthroughs;
  // Fixed text that is not derived from the policies map: a test that wants another policy active
  // has to write it here.
  std::string activePolicies = "allow-host-ipv6\n  ingress-zones: ANY\n  egress-zones: HOST\n";
  std::map<std::string, std::string> tables;   // nft table name → `-j list table` answer
  std::string links;                           // `ip -N -d -j link show` answer
  // Keys have the form line() gives, program name without its directory, for example "nft -j list
  // table inet kiv_tls_ingress". A reply bypasses the handler, so a change answered this way
  // alters no state and is missing from changes.
  std::map<std::string, std::string> replies;  // command line → output given instead (success)
  // With the value 2 the first call goes through and the second and later ones are refused.
  std::map<std::string, int> failFrom;         // command line → the call (1 = first) from which it fails
  std::map<std::string, int> seen;
  // Runs after each busctl rich rule replacement, as another writer would.
  std::function<void(FakeFirewalld&)> afterSet;
  std::vector<std::string> calls;    // every command line
  std::vector<std::string> changes;  // the changing ones, in order

  FakeFirewalld() {
    // Indexing a missing key creates a default scope, so these five zones start empty with the
    // target "default".
    for (const char* z : {"block", "external", "internal", "public", "trusted"}) zones[z];
    zones["kiv-tls"].target = "DROP";
    auto& p = policies["kiv-tls-forward"];
    p.target = "CONTINUE";
    p.priority = -20000;
    p.ingress = {"kiv-tls"};
    p.egress = {"ANY"};
    // Designated initializers must follow the order of the members in FakeScope, so moving a field
    // there can break this line.
    policies["allow-host-ipv6"] = FakeScope{.ingress = {"ANY"}, .egress = {"HOST"}, .target = "CONTINUE"};
    zoneOf = {{"wan0", "external"}, {"blue", "trusted"}, {"mgmt0", "internal"}};
    links = R"([{"ifindex":1,"ifname":"mgmt0","flags":["UP"]},{"ifindex":2,"ifname":"wan0","flags":["UP"]}])";
  }

  // Arguments are joined without quoting, so an argument containing a space looks like two. A
  // program without a slash keeps its whole name, because npos + 1 wraps to 0.
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program.substr(program.rfind('/') + 1);
    for (const auto& a : args) out += " " + a;
    return out;
  }

  // Counts exact matches of the full line, refused calls included; a prefix matches nothing.
  std::size_t count(const std::string& l) const { return std::count(calls.begin(), calls.end(), l); }

  static std::string join(const std::vector<std::string>& v, const char* sep = " ") {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
    return out;
  }

  static platform::CommandResult ok(std::string out) { return {std::move(out), std::nullopt}; }
  // Carries both an output and an error, since callers may look at the printed text as well as at
  // the failure.
  static platform::CommandResult bad(std::string out, std::string why = "exit status 1") {
    return {std::move(out), platform::Error(why)};
  }

  // An empty result means either that the prefix is absent or that nothing follows it. Callers
  // treat the two alike, so "--add-interface=" with no name ends as an unknown question.
  static std::string after(const std::string& a, const std::string& prefix) {
    return a.starts_with(prefix) ? a.substr(prefix.size()) : std::string();
  }

  // Takes the questions without a scope first, then the direct ones, and reads all others as a
  // scope followed by one question or change. Names come out in alphabetical order because the
  // maps are sorted.
  platform::CommandResult firewallCmd(const std::vector<std::string>& a) {
    if (a.size() == 1) {
      if (a[0] == "--get-zones") {
        std::vector<std::string> names;
        for (const auto& [n, _] : zones) names.push_back(n);
        return ok(join(names));
      }
      if (a[0] == "--get-policies") {
        std::vector<std::string> names;
        for (const auto& [n, _] : policies) names.push_back(n);
        return ok(join(names));
      }
      if (a[0] == "--get-default-zone") return ok(defaultZone);
      if (a[0] == "--get-active-policies") return ok(activePolicies);
      if (auto i = after(a[0], "--get-zone-of-interface="); !i.empty()) {
        auto z = zoneOf.find(i);
        if (z == zoneOf.end()) return bad("no zone", "interface has no firewall zone");
        return ok(z->second);
      }
    }
    if (a.size() == 2 && a[0] == "--direct") {
      if (a[1] == "--get-all-rules") return ok(direct);
      if (a[1] == "--get-all-passthroughs") return ok(passthroughs);
    }
    if (a.size() != 2) return bad("unknown question");
    const bool policy = a[0].starts_with("--policy=");
    // An argument with neither prefix leaves the name empty, which finds no scope and is answered
    // as an invalid zone.
    const std::string name = policy ? after(a[0], "--policy=") : after(a[0], "--zone=");
    auto& scopes = policy ? policies : zones;
    auto it = scopes.find(name);
    if (it == scopes.end()) return bad("Error: INVALID_ZONE: " + name);
    FakeScope& s = it->second;
    const std::string& q = a[1];
    if (q == "--list-interfaces") return ok(join(s.interfaces));
    if (q == "--list-sources") return ok(join(s.sources));
    if (q == "--list-services") return ok(join(s.services));
    if (q == "--list-ports") return ok(join(s.ports));
    if (q == "--list-protocols") return ok(join(s.protocols));
    if (q == "--list-forward-ports") return ok(join(s.forwardPorts));
    if (q == "--list-rich-rules") return ok(join(s.rich, "\n"));
    if (q == "--list-ingress-zones") return ok(join(s.ingress));
    if (q == "--list-egress-zones") return ok(join(s.egress));
    // Adding a value already there or removing one that is not leaves the list alone and still
    // reports success, so repeated changes create no duplicates.
    auto change = [&](std::vector<std::string>& list, const std::string& v, bool add) {
      auto at = std::find(list.begin(), list.end(), v);
      if (add && at == list.end()) list.push_back(v);
      if (!add && at != list.end()) list.erase(at);
      return ok("success");
    };
    if (auto i = after(q, "--add-interface="); !i.empty()) {
      // An interface must leave its old zone before it can join another; adding it again to the
      // zone it is in succeeds.
      if (zoneOf.contains(i) && zoneOf[i] != name) return bad("Error: ZONE_CONFLICT: " + i);
      zoneOf[i] = name;
      return change(s.interfaces, i, true);
    }
    if (auto i = after(q, "--remove-interface="); !i.empty()) {
      if (zoneOf[i] != name) return bad("Error: UNKNOWN_INTERFACE: " + i);
      zoneOf.erase(i);
      return change(s.interfaces, i, false);
    }
    if (auto z = after(q, "--add-ingress-zone="); !z.empty()) return change(s.ingress, z, true);
    if (auto z = after(q, "--remove-ingress-zone="); !z.empty()) return change(s.ingress, z, false);
    return bad("unknown question");
  }

  // Positions are fixed: the method is argument 6 and the scope name argument 8. A write also has
  // the number of rules at 12 and the rule texts from 13 on.
  platform::CommandResult busctl(const std::vector<std::string>& a) {
    if (a.size() < 9) return bad("short call");
    const std::string& method = a[6];
    const bool policy = method == "getPolicySettings" || method == "setPolicySettings";
    auto& scopes = policy ? policies : zones;
    auto it = scopes.find(a[8]);
    if (it == scopes.end()) return bad("Call failed: INVALID_ZONE");
    FakeScope& s = it->second;
    if (method == "getZoneSettings2" || method == "getPolicySettings") {
      // Each setting is wrapped as a type and its data, the way busctl prints a variant in JSON.
      nlohmann::json m = {{"target", {{"type", "s"}, {"data", s.target}}}};
      if (policy) m["priority"] = {{"type", "i"}, {"data", s.priority}};
      return ok(nlohmann::json{{"type", "a{sv}"}, {"data", {m}}}.dump());
    }
    // sa{sv} NAME 1 key as N texts...
    if (a.size() < 13) return bad("short call");
    const std::size_t n = std::stoul(a[12]);
    // The announced number must match the texts given: two rules need exactly 15 arguments.
    if (a.size() != 13 + n) return bad("wrong count");
    // Replaces the whole list, so a rule the caller leaves out is gone, and a count of 0 empties
    // the scope.
    s.rich.assign(a.begin() + 13, a.end());
    if (afterSet) afterSet(*this);
    return ok("");
  }

  platform::CommandResult nft(const std::vector<std::string>& a) {
    if (a.size() == 5 && a[0] == "-j" && a[1] == "list") {
      auto t = tables.find(a[4]);
      if (t == tables.end()) return bad("Error: No such file or directory\nlist table inet " + a[4] + "\n");
      return ok(t->second);
    }
    // Accepts the document without opening it; an unreadable file is noticed only by the load.
    if (a.size() == 4 && a[0] == "--check") return ok("");
    if (a.size() == 3 && a[0] == "-j" && a[1] == "-f") {
      std::ifstream in(a[2]);
      if (!in) return bad("Error: cannot read");
      // The listing a loaded document gives: metainfo first, handles added.
      nlohmann::json d = nlohmann::json::parse(in);
      nlohmann::json list = nlohmann::json::array({{{"metainfo", {{"json_schema_version", 1}}}}});
      std::string name;
      int handle = 0;
      // Iterates over copies, so the handles go into the listing and not into the parsed document.
      // They count up across all objects: a table, a chain and a rule in that order get 1, 2 and
      // 3.
      for (auto o : d["nftables"]) {
        for (auto& [k, v] : o.items()) {
          v["handle"] = ++handle;
          if (k == "table") name = v["name"];
        }
        list.push_back(o);
      }
      // A second load under the same name replaces the stored listing; it does not append to it.
      tables[name] = nlohmann::json{{"nftables", list}}.dump();
      return ok("");
    }
    if (a.size() == 4 && a[0] == "delete") {
      if (!tables.erase(a[3])) return bad("Error: No such file or directory");
      return ok("");
    }
    return bad("unknown nft call");
  }

  platform::CommandResult operator()(const platform::Context&, const std::string& program,
                                     const std::vector<std::string>& args) {
    const std::string l = line(program, args);
    calls.push_back(l);
    // Counted before the failure check, so the current call is included and a failFrom value of 1
    // refuses the very first one.
    const int n = ++seen[l];
    // Comes ahead of replies, so a line present in both maps fails once its call number is
    // reached. A refused call stays in calls but reaches neither changes nor the state.
    if (auto f = failFrom.find(l); f != failFrom.end() && n >= f->second) return bad("refused");
    if (auto r = replies.find(l); r != replies.end()) return ok(r->second);
    // Decided from the arguments alone: "nft -j -f FILE" and "nft delete table ..." count as
    // changes, "nft -j list ..." and "nft --check ..." do not, and for busctl the method has to
    // begin with "set".
    const bool changing = program == kBusctl ? args.size() > 6 && args[6].starts_with("set")
                          : program == "/usr/sbin/nft"
                              ? args.size() > 1 && args[1] != "list" && args[0] != "--check"
                              : l.find("--add-") != std::string::npos || l.find("--remove-") != std::string::npos;
    // Recorded before the handler runs, so a change the handler turns down, such as a zone
    // conflict, is listed as well.
    if (changing) changes.push_back(l);
    if (program == kFirewallCmd) return firewallCmd(args);
    if (program == kBusctl) return busctl(args);
    if (program == "/usr/sbin/nft") return nft(args);
    if (program == "/usr/sbin/ip") return ok(links);
    return bad("unknown program");
  }

  // The closure holds a pointer to this object, so the fake must outlive every copy of the runner
  // and stay where it is. All copies share the one state and the one log.
  Runner runner() {
    return [this](const platform::Context& c, const std::string& p, const std::vector<std::string>& a) {
      return (*this)(c, p, a);
    };
  }
};

}  // namespace kiv::hostnetwork::testtls
