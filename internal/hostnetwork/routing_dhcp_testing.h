/*
 * Keeps a small host in memory and answers `nmcli` and `ip` command lines from it, so code under
 * test sees its own changes in later listings. A test sets up state with `owned`, `saved` and
 * `lease`, then passes on `dhcpRunner`; each command reaches `dhcpAnswer`, which splits by program
 * and falls back to the base's `answer` for what it does not handle. Devices, links, addresses and
 * routes are shared: taking a connection down calls `release`, and the next listings show the
 * loss. Call `owned` before `lease`, because the lease takes its table and VRF from what `owned`
 * stored.
 */
#pragma once
// A simulated NetworkManager, DHCP server and kernel behind the runner seam
// for the tests of the DHCP VLAN steps: saved profiles, devices with their
// active connection, state, lease and options, owned links, and the routes
// of every table with the kernel's own routes of each lease. `connection up`
// runs `onUp` (by default the device starts activating and no lease comes).

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership_testing.h"

namespace kiv::hostnetwork::testhost {

// The defaulted equality covers every field, so a lookup or a delete must name the same gateway,
// protocol and metric too. Tables and protocols are decimal text and compare as text: "main" would
// not equal "254".
struct Route {
  std::string type;  // "" unicast, "2" local, "3" broadcast, "6" blackhole
  std::string dst, gateway, dev, protocol, table;
  std::uint64_t metric = 0;
  bool v6 = false;
  friend bool operator==(const Route&, const Route&) = default;
};

struct DHCPHost : FakeHost {
  std::vector<Route> routes;
  // Down and delete still report success for these UUIDs, but the device keeps its connection and
  // lease; a delete removes the profile all the same.
  std::set<std::string> stubborn;  // profile UUIDs NetworkManager keeps active
  std::map<std::string, std::string> tables;  // device → table of its kernel routes
  // Runs once the device is already marked as connecting, so a hook that calls `lease` moves it on
  // to activated.
  std::function<void(const std::string& uuid, const std::string& device)> onUp;
  std::function<void(const std::vector<std::string>& args)> onIP;  // before every ip command
  int linkReads = 0;
  std::function<void(int)> onLinks;  // before the n-th link listing is answered

  // An owned VRF on `table` and an owned VLAN `name` of `parent` in it (no
  // VRF: the main table), its device disconnected.
  void owned(const std::string& vrfName, std::uint32_t table, const std::string& name, std::int64_t id,
             const std::string& parent = "eth3") {
    if (!vrfName.empty()) vrf(vrfName, table);
    links[name] = Link{.name = name, .kind = "vlan", .master = vrfName, .group = "31999",
                       .alias = "kiv:standalone:v1", .parent = parent, .vlanID = id};
    tables[name] = std::to_string(vrfName.empty() ? 254 : table);
    devices[name]["GENERAL.CON-UUID"] = "--";
    devices[name]["GENERAL.STATE"] = "30 (disconnected)";
  }

  // The owned profile of `vlan` under `record`, saved with its 24 values.
  void saved(const routingRecord& record, const RoutingVLAN& vlan) {
    Profile p;
    // Keys and values pair up by position, and value 1 is the UUID under which the profile is
    // stored; a change of order in either list breaks both.
    const auto values = dhcpProfileValues(record, vlan);
    for (std::size_t i = 0; i < values.size(); ++i) p.values[dhcpProfileKeys()[i]] = values[i];
    profiles[values[1]] = p;
  }

  // The device runs `uuid` with this lease: address, DHCP options, the
  // kernel's connected, local and broadcast routes in its table, attached.
  void lease(const std::string& device, const std::string& uuid, const std::string& address,
             const std::string& router = "") {
    // Dropping the old lease first keeps a second lease on the device from leaving the routes of
    // the previous address behind.
    release(device);
    auto& d = devices[device];
    d["GENERAL.CON-UUID"] = uuid;
    d["GENERAL.STATE"] = "100 (activated)";
    d["IP4.ADDRESS"] = address;
    auto p = parsePrefix4(address);
    // A shift by 32 is undefined for a 32-bit value, so /0 gets its mask directly. For /24 the
    // shift is 8, which gives 255.255.255.0.
    const std::uint32_t mask = p->bits == 0 ? 0 : ~std::uint32_t{0} << (32 - p->bits);
    const std::string local = address.substr(0, address.find('/'));
    d["DHCP4.OPTION"] = fmt::format("ip_address = {} | subnet_mask = {}.{}.{}.{}{}", local, mask >> 24,
                                    (mask >> 16) & 255, (mask >> 8) & 255, mask & 255,
                                    router.empty() ? "" : " | routers = " + router);
    addresses[device] = fmt::format(
        R"([{{"ifname":"{}","addr_info":[{{"family":"inet","local":"{}","prefixlen":{},"scope":"global"}}]}}])",
        device, local, p->bits);
    const std::uint32_t net = p->addr & mask;
    auto text = [](std::uint32_t a) {
      return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    };
    const std::string table = tables.contains(device) ? tables[device] : "254";
    // Protocol "2" marks a route as the kernel's own; `release` finds the routes of a lease by it.
    routes.push_back(Route{.dst = text(net) + "/" + std::to_string(p->bits), .dev = device, .protocol = "2",
                           .table = table});
    routes.push_back(Route{.type = "2", .dst = local, .dev = device, .protocol = "2", .table = table});
    // A /31 or /32 has no broadcast address, so /30 is the longest prefix that gets this route.
    if (p->bits <= 30)
      routes.push_back(Route{.type = "3", .dst = text(net | ~mask), .dev = device, .protocol = "2", .table = table});
    // `release` has cleared the master, so it is found again through the device's table, as if
    // NetworkManager had put the device back into its VRF.
    const std::string vrfName = links[device].master.empty() ? master(device) : links[device].master;
    links[device].master = vrfName;
  }

  // The device's client stopped: no connection, no address, no kernel route,
  // and NetworkManager has let it out of its VRF.
  void release(const std::string& device) {
    auto& d = devices[device];
    d["GENERAL.CON-UUID"] = "--";
    d["GENERAL.STATE"] = "30 (disconnected)";
    d["IP4.ADDRESS"] = "";
    d["DHCP4.OPTION"] = "";
    addresses.erase(device);
    // Only kernel routes go. A default or static route through the device stays until an `ip
    // route` command deletes or replaces it.
    std::erase_if(routes, [&](const Route& r) { return r.dev == device && r.protocol == "2"; });
    links[device].master.clear();
  }

  // The VRF a VLAN device belongs in, by its table.
  std::string master(const std::string& device) const {
    // The result is empty for a device without a table and for a table no VRF has, as with "254"
    // for a VLAN outside every VRF.
    auto t = tables.find(device);
    if (t == tables.end()) return {};
    for (const auto& [name, l] : links) {
      if (l.kind == "vrf" && std::to_string(l.table) == t->second) return name;
    }
    return {};
  }

  bool has(const Route& r) const { return std::find(routes.begin(), routes.end(), r) != routes.end(); }

  // The owned default route through `gateway` that the lease route installs.
  static Route defaultVia(const std::string& gateway, const std::string& dev, const std::string& table,
                          std::uint64_t metric = 100) {
    return Route{.dst = "0.0.0.0/0", .gateway = gateway, .dev = dev, .protocol = "200", .table = table,
                 .metric = metric};
  }

  std::string routeListing(bool v6) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : routes) {
      if (r.v6 != v6) continue;
      // Both families list their default as "default": IPv4 is translated here, IPv6 is already
      // stored that way. Empty fields and a zero metric are left out below, so a reader meets a
      // missing key and not an empty one.
      nlohmann::json e = {{"dst", r.dst == "0.0.0.0/0" ? "default" : r.dst},
                          {"table", r.table},
                          {"protocol", r.protocol},
                          {"flags", nlohmann::json::array()}};
      if (!r.type.empty()) e["type"] = r.type;
      if (!r.gateway.empty()) e["gateway"] = r.gateway;
      if (!r.dev.empty()) e["dev"] = r.dev;
      if (r.metric) e["metric"] = r.metric;
      list.push_back(e);
    }
    return list.dump();
  }

  platform::CommandResult ran(const std::string& l, std::string out = "") {
    calls.push_back(l);
    return {std::move(out), std::nullopt};
  }
  // The line lands in `changes` and, through `ran`, in `calls`; plain reads land in `calls` only,
  // which lets a test assert that nothing was changed.
  platform::CommandResult changed(const std::string& l) {
    changes.push_back(l);
    return ran(l);
  }

  platform::CommandResult dhcpAnswer(const std::string& program, const std::vector<std::string>& a) {
    const std::string l = line(program, a);
    // Comes before the hooks and the simulation, so a command set to fail leaves the state kept
    // here untouched.
    if (failing.contains(l)) return answer(program, a);
    if (program == kNmcli) return nmcli(l, a);
    if (program == "/usr/sbin/ip") {
      if (onIP) onIP(a);
      return ip(l, a);
    }
    return answer(program, a);
  }

  platform::CommandResult nmcli(const std::string& l, const std::vector<std::string>& a) {
    if (a == std::vector<std::string>{"-g", "UUID", "connection", "show", "--active"}) {
      std::string out;
      // Gives one line per connected device, in order of device name; both "--" and an empty value
      // mean no connection.
      for (const auto& [name, d] : devices) {
        auto u = d.find("GENERAL.CON-UUID");
        if (u != d.end() && u->second != "--" && !u->second.empty()) out += u->second + "\n";
      }
      return ran(l, out);
    }
    if (a.size() == 6 && a[0] == "-g" && a[2] == "connection" && a[4] == "uuid") {
      auto p = profiles.find(a[5]);
      if (p == profiles.end()) return answer(kNmcli, a);
      std::string out;
      std::string keys = a[1];
      // Splits the comma list and prints one line per key in the order asked: "a,b" gives the
      // value of a, then that of b. A key the profile lacks yields an empty line, so the later
      // lines keep their positions.
      for (std::size_t b = 0;;) {
        const std::size_t e = keys.find(',', b);
        out += p->second.values[keys.substr(b, e == std::string::npos ? e : e - b)] + "\n";
        if (e == std::string::npos) break;
        b = e + 1;
      }
      return ran(l, out);
    }
    if (a.size() == 5 && a[0] == "-g" && a[1] == "GENERAL.CON-UUID,GENERAL.STATE") {
      auto d = devices.find(a[4]);
      if (d == devices.end()) return answer(kNmcli, a);
      return ran(l, d->second["GENERAL.CON-UUID"] + "\n" + d->second["GENERAL.STATE"] + "\n");
    }
    if (a.size() == 5 && a[0] == "device" && a[1] == "set") return changed(l);
    if (a.size() == 8 && a[0] == "--wait" && a[1] == "0" && a[3] == "up") {
      changed(l);
      // With `--wait 0` the command returns at once, so it succeeds while the device is still
      // connecting; without a hook it stays so.
      auto& d = devices[a[7]];
      d["GENERAL.CON-UUID"] = a[5];
      d["GENERAL.STATE"] = "70 (connecting (getting IP configuration))";
      if (onUp) onUp(a[5], a[7]);
      return {"", std::nullopt};
    }
    if (a.size() == 6 && a[0] == "--wait" && a[1] == "5" && (a[3] == "down" || a[3] == "delete")) {
      changed(l);
      for (const auto& [name, d] : devices) {
        auto u = d.find("GENERAL.CON-UUID");
        // `release` edits the entry in place and the loop stops there, so at most one device loses
        // the connection.
        if (u != d.end() && u->second == a[5] && !stubborn.contains(a[5])) {
          release(name);
          break;
        }
      }
      if (a[3] == "delete") profiles.erase(a[5]);
      return {"", std::nullopt};
    }
    return answer(kNmcli, a);
  }

  platform::CommandResult ip(const std::string& l, const std::vector<std::string>& a) {
    if (a == std::vector<std::string>{"-N", "-d", "-j", "link", "show"}) {
      // Counted before the hook, so the first listing is number 1; changes made by the hook appear
      // in this very listing.
      ++linkReads;
      if (onLinks) onLinks(linkReads);
      return ran(l, linkListing());
    }
    if (a.size() == 7 && a[0] == "-N" && a[2] == "-j" && a[3] == "route") return ran(l, routeListing(a[1] == "-6"));
    if (a == std::vector<std::string>{"-N", "-j", "rule", "show"}) return ran(l, "[]");
    // Address changes are recorded but not applied: `addresses` stays as it was.
    if (a.size() == 5 && a[0] == "address" && (a[1] == "add" || a[1] == "delete")) return changed(l);
    if (a.size() == 6 && a[0] == "link" && a[1] == "set" && a[4] == "master") {
      links[a[3]].master = a[5];
      return changed(l);
    }
    std::size_t at = 0;
    bool v6 = false;
    if (!a.empty() && (a[0] == "-4" || a[0] == "-6")) {
      v6 = a[0] == "-6";
      at = 1;
    }
    if (a.size() > at + 2 && a[at] == "route") {
      const std::string verb = a[at + 1];
      Route r{.v6 = v6};
      std::size_t i = at + 2;
      if (a[i] == "blackhole") {
        r.type = "6";
        ++i;
      }
      r.dst = a[i] == "default" ? (v6 ? "default" : "0.0.0.0/0") : a[i];
      for (++i; i + 1 < a.size(); i += 2) {
        if (a[i] == "via") r.gateway = a[i + 1];
        if (a[i] == "metric") r.metric = std::stoull(a[i + 1]);
        if (a[i] == "protocol") r.protocol = a[i + 1];
        if (a[i] == "table") r.table = a[i + 1];
        if (a[i] == "dev") r.dev = a[i + 1];
      }
      // Recorded before the outcome is known, so a refused add or delete shows up in `changes` as
      // well.
      changed(l);
      if (verb == "delete") {
        auto it = std::find(routes.begin(), routes.end(), r);
        if (it == routes.end()) return {"RTNETLINK answers: No such process", platform::Error("exit status 2")};
        routes.erase(it);
      } else if (verb == "replace") {
        // Family, destination, table and metric identify the route to replace; its gateway,
        // device, protocol and type may differ.
        std::erase_if(routes, [&](const Route& x) {
          return x.v6 == r.v6 && x.dst == r.dst && x.table == r.table && x.metric == r.metric;
        });
        routes.push_back(r);
      } else {
        // Any other verb acts as an add, and only an identical route is refused.
        if (has(r)) return {"RTNETLINK answers: File exists", platform::Error("exit status 2")};
        routes.push_back(r);
      }
      return {"", std::nullopt};
    }
    return answer("/usr/sbin/ip", a);
  }

  // The runner holds a pointer to this host, so the host must outlive it and stay in place.
  Runner dhcpRunner() {
    return [this](const platform::Context&, const std::string& program, const std::vector<std::string>& args) {
      return dhcpAnswer(program, args);
    };
  }
};

}  // namespace kiv::hostnetwork::testhost

namespace kiv::hostnetwork::testrecords {

// d20 on eth3 in blue (table 100) taking its default route from the lease,
// d21 on eth3 in red (table 200) without, and a static route in blue through
// d20 to 198.51.100.0/24 via 192.0.2.254; profiles uuid(20) and uuid(21).
inline routingRecord dhcpRecord() {
  RoutingPlan p = testplans::basic();
  RoutingVLAN d20 = testplans::vlan("d20", "eth3", 20, "blue");
  d20.ipv4Method = "dhcp";
  d20.dhcpDefaultRoute = true;
  RoutingVLAN d21 = testplans::vlan("d21", "eth3", 21, "red");
  d21.ipv4Method = "dhcp";
  // Replaces whatever VLANs the basic plan had, so the record holds just these two.
  p.vlans = {d20, d21};
  p.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .interface = "d20", .destination = "198.51.100.0/24",
                                       .nextHop = "192.0.2.254", .metric = 10}};
  routingRecord r = record(std::move(p));
  r.dhcp["d20"] = {.uuid = uuid(20)};
  r.dhcp["d21"] = {.uuid = uuid(21)};
  return r;
}

// Returns a reference into the record, which must outlive it; a misspelt name throws, so the test
// stops there.
inline const RoutingVLAN& vlanOf(const routingRecord& r, std::string_view name) {
  for (const auto& v : r.plan.vlans) {
    if (v.name == name) return v;
  }
  throw std::logic_error("no such VLAN in the test record");
}

}  // namespace kiv::hostnetwork::testrecords
