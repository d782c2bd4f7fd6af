/*
 * Sets up real adapters, builds routing activations for them and checks how the routing service in
 * the guest carries them out. A test first prepares the ports, then sends a plan's body over the
 * control socket and polls the status until the change is applied or rolled back. The settling and
 * confirming helpers accept either the wanted outcome or a rollback caused by the time limit; they
 * check that rollback in full and return which one it was, so the caller knows whether to go on.
 * Another group rewrites the journal and a table's blackholes to an earlier protocol number and
 * checks that both are moved to 200.
 */
#include "routing_image_plans.h"

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_support.h"
#include "kivtest/network_manager.h"
#include "platform/json.h"

namespace kiv::vmtest {

using namespace std::chrono_literals;
namespace hn = kiv::hostnetwork;

namespace {

// A saved plain Ethernet profile bound to `port` by name.
std::string saveProfile(const std::string& port, const std::string& name, const std::string& address) {
  // Autoconnect is off so that NetworkManager doesn't bring the profile up by itself: which ports
  // are active is decided by the explicit "connection up" calls in preparePorts.
  std::vector<std::string> args = {"connection", "add", "type", "ethernet", "ifname", port, "con-name", name,
                                   "connection.autoconnect", "no", "ipv6.method", "disabled"};
  if (address.empty()) {
    args.insert(args.end(), {"ipv4.method", "disabled"});
  } else {
    args.insert(args.end(), {"ipv4.method", "manual", "ipv4.addresses", address});
  }
  nmcli(args);
  // Looked up by name, so the name must be unique among the saved profiles; -g prints the bare
  // value, and trimming removes its newline.
  return trimmed(nmcli({"-g", "connection.uuid", "connection", "show", "id", name}));
}

}  // namespace

void preparePorts(const std::array<std::string, 3>& macs, const std::string& addressA,
                  const std::string& addressC, Ports& out) {
  out.a = adapter(macs[0]);
  out.b = adapter(macs[1]);
  out.c = adapter(macs[2]);
  ASSERT_FALSE(out.a.empty() || out.b.empty() || out.c.empty()) << run("/usr/sbin/ip", {"link", "show"});
  // A fatal failure inside a called function leaves only that function, hence the wrapper, without
  // which the setup would carry on. Callers of preparePorts need the same care before they use
  // `out`.
  ASSERT_NO_FATAL_FAILURE(resetNetworkManager({out.a, out.b, out.c}));
  out.uuidA = saveProfile(out.a, "lan-a", addressA);
  out.uuidB = saveProfile(out.b, "lan-b", "");
  out.uuidC = saveProfile(out.c, "lan-c", addressC);
  ASSERT_FALSE(out.uuidA.empty() || out.uuidB.empty() || out.uuidC.empty());
  // Only a and c are brought up. b keeps a saved but inactive profile, which the check for an
  // empty profile below confirms.
  nmcli({"--wait", "60", "connection", "up", "uuid", out.uuidA, "ifname", out.a});
  nmcli({"--wait", "60", "connection", "up", "uuid", out.uuidC, "ifname", out.c});
  ASSERT_EQ(portState(out.a).profile, out.uuidA);
  ASSERT_EQ(portState(out.c).profile, out.uuidC);
  ASSERT_EQ(portState(out.b).profile, "");
  for (const auto& [port, address] : {std::pair{out.a, addressA}, std::pair{out.c, addressC}}) {
    // Compares the whole address string, so an extra address also keeps this waiting. For a port
    // without an address, "" matches as soon as the port has none.
    auto addressed = kivtest::waitFor([&] { return portState(port).addresses == address; }, 60s, port + " addressed",
                                      kServicePoll);
    ASSERT_TRUE(addressed) << describe(portState(port));
  }
}

// Combines two nmcli answers with two kernel listings, taken one after another, so a port that is
// changing can give a mixed picture; poll it as preparePorts does.
PortState portState(const std::string& port) {
  PortState s;
  auto managed = tryRun("/usr/bin/nmcli", {"-g", "GENERAL.NM-MANAGED", "device", "show", port});
  s.managed = trimmed(managed.output);
  auto profile = tryRun("/usr/bin/nmcli", {"-g", "GENERAL.CON-UUID", "device", "show", port});
  s.profile = trimmed(profile.output);
  // With exceptions turned off, unreadable output becomes a discarded value that is no array, and
  // the link fields keep their defaults: no master, index 0, down.
  auto link = nlohmann::json::parse(run("/usr/sbin/ip", {"-j", "link", "show", "dev", port}), nullptr, false);
  if (link.is_array() && !link.empty()) {
    s.master = link[0].value("master", "");
    s.index = link[0].value("ifindex", 0);
    for (const auto& f : link[0].value("flags", nlohmann::json::array()))
      if (f == "UP") s.up = true;
  }
  auto addresses =
      nlohmann::json::parse(run("/usr/sbin/ip", {"-j", "-4", "address", "show", "dev", port, "scope", "global"}),
                            nullptr, false);
  if (addresses.is_array() && !addresses.empty() && addresses[0].contains("addr_info")) {
    for (const auto& a : addresses[0]["addr_info"]) {
      if (!s.addresses.empty()) s.addresses += " ";
      s.addresses += a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0));
    }
  }
  return s;
}

std::string describe(const PortState& s) {
  return "managed=" + s.managed + " profile=" + s.profile + " master=" + s.master + " up=" +
         (s.up ? "yes" : "no") + " index=" + std::to_string(s.index) + " addresses=" + s.addresses;
}

// The revision goes into both the request and its ownership, which therefore agree. The digests
// are fixed fillers of 64 characters and don't change with the plan, so two requests can't be told
// apart by them.
hn::RoutingRequest bluePlan(const Ports& p, std::int64_t revision) {
  hn::RoutingRequest r;
  r.revision = revision;
  r.configDigest = std::string(64, 'c');
  r.renderDigest = std::string(64, 'd');
  r.ownership = {1, "standalone", "local", revision};
  r.plan.management = "mgmt0";
  r.plan.wan = "wan0";
  r.plan.managementCIDRs = {"192.168.100.0/24"};
  r.plan.vrfs = {hn::RoutingVRF{.name = "blue", .table = 100, .interfaces = {p.a},
                                .addresses = {{p.a, "10.1.0.1/24"}}}};
  r.plan.vlans = {hn::RoutingVLAN{.name = "vl10", .parent = p.b, .id = 10, .vrf = "blue",
                                  .addresses = {"10.10.0.1/24"}}};
  r.plan.staticRoutes = hn::PlanList<hn::RoutingStaticRoute>::emptyList();
  r.plan.bgp = hn::PlanList<hn::RoutingBGP>::emptyList();
  return r;
}

hn::RoutingRequest blueRedPlan(const Ports& p, std::int64_t revision) {
  hn::RoutingRequest r = bluePlan(p, revision);
  // Appended after blue, which stays at vrfs[0] unchanged; going from bluePlan to this one adds
  // only red and port c.
  r.plan.vrfs.push_back(hn::RoutingVRF{.name = "red", .table = 200, .interfaces = {p.c},
                                       .addresses = {{p.c, "10.2.0.1/24"}}});
  return r;
}

nlohmann::json routingStatus(const std::string& socket, const std::string& owner) {
  Answer a = call(socket, owner, "GET", "/network/routing");
  // Not fatal, and the body is returned anyway. As waitRouting polls through here, a single answer
  // other than 200 fails the test even if a later one is good.
  EXPECT_EQ(a.status, 200) << a.raw;
  return a.body;
}

nlohmann::json waitRouting(const std::string& socket, const std::string& owner,
                           const std::function<bool(const nlohmann::json&)>& done, const std::string& what,
                           const std::function<std::string()>& context, std::chrono::seconds limit) {
  // Lives outside the lambda so that the latest answer is there for the failure message and the
  // return value. After a timeout the caller still gets it and runs on, so its own checks have to
  // cope with a status that never satisfied `done`.
  nlohmann::json last;
  auto r = kivtest::waitFor(
      [&] {
        last = routingStatus(socket, owner);
        return last.is_object() && done(last);
      },
      limit, what, kRoutingStatusPoll);
  EXPECT_TRUE(r) << r.error().message() << "\n" << last.dump() << "\n" << (context ? context() : "");
  return last;
}

void writeJournal(const std::string& path, const nlohmann::json& journal) {
  // The quoted 'EOF' keeps the shell from expanding anything in the JSON, and dump() writes a
  // single line, so no line of it can end the document early. Mode and content are complete before
  // the rename, so a reader of `path` sees either the old journal or the whole new one. The path
  // stands unquoted in the script and must hold no spaces or shell characters.
  sh("cat > " + path + ".new <<'EOF'\n" + journal.dump() + "\nEOF\nchmod 0600 " + path + ".new\nmv " + path +
     ".new " + path + "\n");
}

void leaveAsAnOlderVersion(const std::string& path, nlohmann::json journal, std::uint32_t table) {
  ASSERT_TRUE(journal.is_object() && journal["active"].is_object()) << journal.dump();
  // These point into the local copy of the journal, so erasing through them changes what is
  // written below and leaves the caller's value alone.
  std::vector<nlohmann::json*> records = {&journal["active"]};
  if (journal.contains("transaction") && journal["transaction"].is_object()) {
    for (const char* k : {"request", "previous"}) {
      // contains() comes first because operator[] would insert a null under a missing key, and
      // that null would end up in the written journal.
      if (journal["transaction"].contains(k)) records.push_back(&journal["transaction"][k]);
    }
  }
  for (nlohmann::json* r : records) {
    // A record may be present but null, such as a `previous` with nothing before it; erase by key
    // would throw on it.
    if (!r->is_object()) continue;
    r->erase("routeProtocol");
    r->erase("routeProtocolMigration");
  }
  ASSERT_NO_FATAL_FAILURE(writeJournal(path, journal));
  for (const char* family : {"-4", "-6"}) {
    // Replace goes by destination and metric, so a default already there with this metric changes
    // its protocol and no second one appears. The check after it wants exactly one route under
    // 196.
    ip({family, "route", "replace", "blackhole", "default", "metric", "4278198272", "proto", "196", "table",
        std::to_string(table)});
    ASSERT_EQ(routeProtocols(family, table)["196"], 1) << family << " " << ip({family, "route", "show", "table",
                                                                               std::to_string(table)});
  }
}

std::map<std::string, int> routeProtocols(const std::string& family, std::uint32_t table) {
  auto routes =
      nlohmann::json::parse(ip({"-N", family, "-j", "route", "show", "table", std::to_string(table)}), nullptr, false);
  // Example: three kernel routes and one of protocol 200 give {"2": 3, "200": 1}. A route without
  // a protocol counts under "", and unreadable output gives an empty map.
  std::map<std::string, int> n;
  if (routes.is_array())
    for (const auto& r : routes) ++n[r.value("protocol", "")];
  return n;
}

void expectMovedToProtocol200(const std::string& path, std::uint32_t table) {
  for (const char* family : {"-4", "-6"}) {
    const std::string listing = ip({"-N", family, "-j", "route", "show", "table", std::to_string(table)});
    const auto routes = nlohmann::json::parse(listing, nullptr, false);
    ASSERT_TRUE(routes.is_array()) << listing;
    // -N numbers the route types too: 6 is a blackhole.
    int blackholes = 0;
    for (const auto& r : routes) {
      const std::string protocol = r.value("protocol", "");
      // Any other number fails, so a route still under 196 is caught even when the new blackhole
      // is already in place beside it.
      EXPECT_TRUE(protocol == "2" || protocol == "200") << family << " protocol " << protocol << ": " << listing;
      if (r.value("type", "") == "6" && r.value("dst", "") == "default" && protocol == "200") ++blackholes;
    }
    EXPECT_EQ(blackholes, 1) << family << ": " << listing;
  }
  const auto journal = nlohmann::json::parse(readFile(path), nullptr, false);
  EXPECT_EQ(at(journal, {"active", "routeProtocol"}), 200) << journal.dump();
  EXPECT_TRUE(at(journal, {"active", "routeProtocolMigration"}).is_null()) << journal.dump();
}

// Only a JSON true counts; null or a value of another type compares unequal and gives false.
bool routingApplied(const nlohmann::json& status) { return at(status, {"activation", "applied"}) == true; }

void took(const std::string& what, std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Divided as a floating-point number to keep the fraction: 1534 ms prints as 1.534 s. endl
  // flushes, so the line is out before whatever the test does next.
  std::cout << "timed: " << what << " after " << ms.count() / 1000.0 << " s" << std::endl;
}

void expectRolledBackTo(const nlohmann::json& s, const std::string& id, std::int64_t previous,
                        const std::string& context) {
  EXPECT_EQ(at(s, {"activation", "id"}), id) << s.dump();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump() << context;
  // Revision 0 stands for no earlier record, so `active` must be null then and not a record
  // numbered 0.
  if (previous == 0) {
    EXPECT_TRUE(at(s, {"active"}).is_null()) << s.dump();
  } else {
    EXPECT_EQ(at(s, {"active", "revision"}), previous) << s.dump();
  }
  EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump() << context;
  EXPECT_EQ(at(s, {"routingBusy"}), false) << s.dump();
}

bool settlePending(const std::string& socket, const std::string& owner, const std::string& id,
                   std::int64_t previous, const std::string& what, std::chrono::steady_clock::time_point started,
                   const std::function<std::string()>& log, const std::function<std::string()>& context) {
  auto all = [&] { return log() + (context ? context() : ""); };
  nlohmann::json s = waitRouting(
      socket, owner,
      [](const nlohmann::json& v) { return routingApplied(v) || at(v, {"activation", "status"}) != "pending"; },
      what, all, kApplyThenRollback);
  took(what, started);
  if (routingApplied(s)) return true;
  std::cout << what << ": ran out of kiv-network's time and was rolled back" << std::endl;
  expectRolledBackTo(s, id, previous, all());
  // Only a timeout is an accepted reason. A rollback for another cause fails here, and the log has
  // to name the timeout as well.
  EXPECT_TRUE(text(s, {"activation", "error"}).starts_with("standalone routing activation ran out of time"))
      << s.dump() << all();
  EXPECT_NE(log().find("ran out of time"), std::string::npos) << log();
  // False doesn't mean that a check failed: the change is gone in an orderly way, and the caller
  // must skip the steps that build on it.
  return false;
}

bool confirmOrDeadlineRollback(const std::string& socket, const std::string& owner, const std::string& id,
                               std::int64_t previous, const std::string& what,
                               const std::function<std::string()>& context) {
  const Answer c = call(socket, owner, "POST", "/network/routing/confirm", nlohmann::json{{"id", id}}.dump());
  if (c.status == 200) {
    EXPECT_EQ(at(c.body, {"status"}), "confirmed") << c.raw;
    return true;
  }
  // Applied so late that the margin before the deadline was gone: refused
  // while the deadline's rollback is on its way, or after it.
  std::cout << what << ": confirmed too close to its deadline: " << c.raw << std::endl;
  EXPECT_EQ(c.status, 409) << c.raw << (context ? context() : "");
  const std::string error = text(c.body, {"error"});
  // The first text is for a refusal while the change is still pending, the second for one that
  // arrives once the rollback has ended that state. Which one comes depends on timing, so both
  // pass.
  EXPECT_TRUE(error == "activation not ready or deadline too close" ||
              error == "routing activation is no longer pending")
      << c.raw;
  const nlohmann::json s = waitRouting(
      socket, owner, [](const nlohmann::json& v) { return at(v, {"activation", "status"}) != "pending"; },
      what + ": the deadline's rollback", context, kApplyThenRollback);
  expectRolledBackTo(s, id, previous, context ? context() : "");
  return false;
}

std::string activateBody(const hn::RoutingRequest& r, bool commitImmediately) {
  // Encoded by the service's own serializer, then parsed again so that one more key can be added.
  // When commitImmediately is false the key is left out, not sent as false.
  auto body = nlohmann::json::parse(platform::json::encode(hn::toValue(r)));
  if (commitImmediately) body["commitImmediately"] = true;
  return body.dump();
}

}  // namespace kiv::vmtest
