/*
 * Stands in for the commands the membership steps run: the runner hands a program and its
 * arguments to one answering function, which recognises them by program, argument count and fixed
 * positions and replies from in-memory maps. A test seeds the maps with the builder methods,
 * passes the runner to the code it exercises, then looks at the recorded command lines or the
 * changed maps. The maps are joined by names: activating a profile follows its controller value to
 * a second profile, whose interface name becomes the master of the link. The runner holds a
 * pointer to the host, so the host must outlive it and must not be moved. There is no locking, so
 * calls have to come one at a time.
 */
#pragma once
// A small simulated NetworkManager and kernel behind the runner seam, for the
// tests of the VRF membership steps: saved profiles with their settings and
// D-Bus flags, device fields, the `ip -j` link and address listings. Reads are
// answered from the state; changes update it where the steps read them back
// and are recorded in order; any command line can be made to fail.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership.h"

namespace kiv::hostnetwork::testhost {

struct Profile {
  std::map<std::string, std::string> values;  // key → value as nmcli prints it
  // Served by the busctl property read. An added profile starts at 0, so a test that needs another
  // value sets it directly.
  std::uint32_t flags = 0;
};

struct Link {
  std::string name;
  std::string kind;
  std::string master;
  bool up = true;
  std::string group;  // empty: not printed
  std::string alias;
  // Reaches the listing only when kind is "vrf", just as vlanID does only for "vlan".
  std::uint32_t table = 0;
  std::string parent;
  std::int64_t vlanID = 0;
};

struct FakeHost {
  std::map<std::string, Profile> profiles;                           // by UUID, in inventory order
  std::map<std::string, std::map<std::string, std::string>> devices;  // name → field → value
  std::map<std::string, Link> links;
  std::map<std::string, std::string> addresses;  // `ip -j address show dev` answer by name
  // Compared with the whole line as built by line(), without the program's directory, for example
  // "ip link set eth1 up".
  std::set<std::string> failing;                 // command lines (joined by " ") that fail
  // Written before the change is looked at, so a refused or unrecognised change is listed too, but
  // not one named in failing.
  std::vector<std::string> changes;              // changing command lines, in order
  std::vector<std::string> calls;                // every command line

  // Keeps the program's base name: "/usr/sbin/ip" becomes "ip". Without a slash rfind gives npos,
  // and npos + 1 wraps to 0, so the whole name stays.
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program.substr(program.rfind('/') + 1);
    for (const auto& a : args) out += " " + a;
    return out;
  }

  std::string linkListing() const {
    nlohmann::json list = nlohmann::json::array();
    // Indexes count from 1 in name order on each listing, so adding a link whose name sorts
    // earlier shifts the indexes of those after it.
    int index = 0;
    for (const auto& [name, l] : links) {
      nlohmann::json e = {{"ifindex", ++index}, {"ifname", name}, {"flags", nlohmann::json::array()}};
      if (l.up) e["flags"].push_back("UP");
      if (!l.master.empty()) e["master"] = l.master;
      if (!l.group.empty()) e["group"] = l.group;
      if (!l.alias.empty()) e["ifalias"] = l.alias;
      if (!l.parent.empty()) e["link"] = l.parent;
      if (!l.kind.empty()) {
        e["linkinfo"] = {{"info_kind", l.kind}, {"info_data", nlohmann::json::object()}};
        if (l.kind == "vrf") e["linkinfo"]["info_data"]["table"] = l.table;
        if (l.kind == "vlan") e["linkinfo"]["info_data"]["id"] = l.vlanID;
      }
      list.push_back(e);
    }
    return list.dump();
  }

  // Sets key/value pairs of a profile from an nmcli argument list.
  void set(Profile& p, const std::vector<std::string>& args, std::size_t from) {
    // Stops one short of the end, so a last key without a value is dropped: with from 4 and seven
    // arguments, 4 and 5 form a pair and 6 is ignored.
    for (std::size_t i = from; i + 1 < args.size(); i += 2) p.values[args[i]] = args[i + 1];
  }

  platform::CommandResult answer(const std::string& program, const std::vector<std::string>& a) {
    const std::string l = line(program, a);
    calls.push_back(l);
    // Checked after the call is logged but before the state or changes are touched, so a forced
    // failure leaves the host as it was.
    if (failing.contains(l)) return {"failed", platform::Error("command failed: " + l)};
    auto ok = [](std::string out) { return platform::CommandResult{std::move(out), std::nullopt}; };
    auto bad = [&](std::string why) { return platform::CommandResult{why, platform::Error(why)}; };
    if (program == kNmcli) {
      if (a.size() == 8 && a[0] == "--escape" && a[4] == "connection") {
        auto p = profiles.find(a[7]);
        if (p == profiles.end()) return bad("Error: " + a[7] + " - no such connection profile.");
        std::string out;
        std::string keys = a[3];
        // Gives one output line per requested key, in the order asked. A key the profile lacks
        // still yields an empty line, because the reader matches values to keys by position. For
        // "ipv4.method,ipv6.method" the first pass takes characters 0 to 10 and the second starts
        // at 12 and runs to the end.
        for (std::size_t b = 0;;) {
          const std::size_t e = keys.find(',', b);
          const std::string k = keys.substr(b, e == std::string::npos ? e : e - b);
          auto v = p->second.values.find(k);
          out += (v == p->second.values.end() ? "" : v->second) + "\n";
          if (e == std::string::npos) break;
          b = e + 1;
        }
        return ok(out);
      }
      if (a == std::vector<std::string>{"-g", "UUID", "connection", "show"}) {
        std::string out;
        for (const auto& [u, p] : profiles) out += u + "\n";
        return ok(out);
      }
      // Both shapes end with the device name and have the field four places from the end: a[1] of
      // five arguments, a[3] of seven.
      if ((a.size() == 5 && a[0] == "-g" && a[2] == "device") ||
          (a.size() == 7 && a[0] == "--escape" && a[4] == "device")) {
        const std::string& name = a.back();
        const std::string& field = a[a.size() - 4];
        auto d = devices.find(name);
        if (d == devices.end()) return bad("Error: Device '" + name + "' not found.");
        auto f = d->second.find(field);
        // A known device without the field answers with an empty line; only an unknown device is
        // an error.
        return ok((f == d->second.end() ? "" : f->second) + "\n");
      }
      // The reads have returned by now, so whatever nmcli call gets here is recorded as a change.
      changes.push_back(l);
      if (a.size() > 4 && a[0] == "connection" && a[1] == "modify") {
        auto p = profiles.find(a[3]);
        if (p == profiles.end()) return bad("no such profile");
        set(p->second, a, 4);
        if (a[4] == "connection.interface-name") p->second.flags = 0;  // saved by the edit
        return ok("");
      }
      if (a.size() > 6 && a[0] == "connection" && a[1] == "add") {
        Profile p;
        set(p, a, 6);
        // Filed under the UUID given among the arguments, since later calls look profiles up by
        // that key.
        profiles[p.values["connection.uuid"]] = p;
        return ok("");
      }
      if (a.size() == 4 && a[0] == "connection" && a[1] == "delete") {
        // Deleting an unknown UUID also succeeds, and a device that was running the profile keeps
        // its GENERAL.CON-UUID.
        profiles.erase(a[3]);
        return ok("");
      }
      if (a.size() == 8 && a[0] == "--wait" && a[3] == "up") {
        devices[a[7]]["GENERAL.CON-UUID"] = a[5];
        // NetworkManager enslaves a port whose profile names a controller.
        auto p = profiles.find(a[5]);
        // The link test keeps the indexing below from inventing a link for a device that has none.
        if (p != profiles.end() && links.contains(a[7])) {
          const std::string master = p->second.values["connection.master"];
          auto c = profiles.find(master);
          // The controller value is looked up as a profile UUID. If it matches no profile, the
          // master is cleared, so activating a plain profile also releases the port from its VRF.
          links[a[7]].master = c == profiles.end() ? "" : c->second.values["connection.interface-name"];
        }
        return ok("");
      }
      if (a.size() == 3 && a[0] == "device" && a[1] == "disconnect") {
        devices[a[2]]["GENERAL.CON-UUID"] = "--";
        links[a[2]].master.clear();
        return ok("");
      }
      return bad("unexpected nmcli call: " + l);
    }
    if (program == kBusctl) {
      if (a.size() == 8 && a[3] == "/org/freedesktop/NetworkManager/Settings") {
        auto p = profiles.find(a[7]);
        if (p == profiles.end()) return bad("Call failed: No connection with the UUID was found.");
        // The object number is the profile's 1-based place in UUID order, and the property read
        // below undoes it: the third profile is .../Settings/3, reached by stepping 2 from the
        // start. Adding or deleting a profile can renumber the others, so a path holds only until
        // the next such change.
        const auto n = std::distance(profiles.begin(), p) + 1;
        return ok(fmt::format("o \"/org/freedesktop/NetworkManager/Settings/{}\"\n", n));
      }
      if (a.size() == 6 && a[1] == "get-property") {
        const std::string prefix = "/org/freedesktop/NetworkManager/Settings/";
        const long n = std::stol(a[3].substr(prefix.size()));
        auto p = profiles.begin();
        std::advance(p, n - 1);
        // busctl prints a property as its type letter followed by the value; u is an unsigned
        // 32-bit integer.
        return ok(fmt::format("u {}\n", p->second.flags));
      }
      return bad("unexpected busctl call: " + l);
    }
    if (program == "/usr/sbin/ip") {
      if (a == std::vector<std::string>{"-N", "-d", "-j", "link", "show"}) return ok(linkListing());
      if (a.size() == 5 && a[0] == "-j" && a[1] == "address") {
        auto it = addresses.find(a[4]);
        // A name without a canned answer is shown as an interface with no addresses. The doubled
        // braces are how fmt writes single ones.
        return ok(it == addresses.end() ? fmt::format(R"([{{"ifname":"{}","addr_info":[]}}])", a[4])
                                        : it->second);
      }
      changes.push_back(l);
      if (a.size() == 5 && a[0] == "link" && a[1] == "set") {
        Link& link = links[a[3]];
        if (a[4] == "up" || a[4] == "down") link.up = a[4] == "up";
        return ok("");
      }
      if (a.size() == 6 && a[0] == "link" && a[1] == "set") {
        Link& link = links[a[3]];
        if (a[4] == "group") link.group = a[5];
        if (a[4] == "alias") link.alias = a[5];
        return ok("");
      }
      return bad("unexpected ip call: " + l);
    }
    return bad("unexpected program: " + l);
  }

  Runner runner() {
    // The context is not consulted, so deadlines and cancellation have no effect on simulated
    // commands.
    return [this](const platform::Context&, const std::string& program, const std::vector<std::string>& args) {
      return answer(program, args);
    };
  }

  // A saved Ethernet profile bound to `name` with a static address, every
  // policy key present, and no membership values.
  void ethernet(const std::string& uuid, const std::string& name, const std::string& address) {
    Profile p;
    // The blanks go in first; done later, this loop would wipe the values set below.
    for (const auto& k : membershipPolicyKeys()) p.values[k] = "";
    p.values["connection.id"] = name;
    p.values["connection.type"] = "802-3-ethernet";
    p.values["connection.interface-name"] = name;
    p.values["connection.autoconnect"] = "no";
    p.values["ipv4.method"] = "manual";
    p.values["ipv4.addresses"] = address;
    p.values["ipv6.method"] = "disabled";
    p.values["ipv4.route-table"] = "0";
    p.values["ipv6.route-table"] = "0";
    profiles[uuid] = p;
  }

  // A managed veth port running `active` (empty: none).
  void port(const std::string& name, const std::string& active, bool up = true) {
    // Replaces the whole link, so a master, group or alias from before is gone, while other fields
    // of the device entry are kept.
    links[name] = Link{.name = name, .kind = "veth", .up = up};
    devices[name]["GENERAL.NM-MANAGED"] = "yes";
    devices[name]["GENERAL.CON-UUID"] = active.empty() ? "--" : active;
  }

  // An owned VRF link as host apply leaves it.
  void vrf(const std::string& name, std::uint32_t table) {
    links[name] = Link{.name = name, .kind = "vrf", .group = "31999", .alias = "kiv:standalone:v1", .table = table};
    devices[name]["GENERAL.NM-MANAGED"] = "yes";
    devices[name]["GENERAL.CON-UUID"] = "--";
  }

  std::vector<std::string> policy(const std::string& uuid) {
    std::vector<std::string> out;
    for (const auto& k : membershipPolicyKeys()) out.push_back(profiles[uuid].values[k]);
    // The first policy key's value picks the additional keys, so the result depends on the order
    // of membershipPolicyKeys().
    for (const auto& k : membershipTypeKeys(out[0])) out.push_back(profiles[uuid].values[k]);
    return out;
  }
};

}  // namespace kiv::hostnetwork::testhost
