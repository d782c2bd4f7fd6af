// The host checks before a routing change against a simulated NetworkManager
// and kernel: each check's refusal, the baselines of ports taken over now, and
// owned ports keeping the baseline of their takeover. Nothing may change.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/profiles.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testrecords::uuid;

// The 30 seconds start when ctx() is called, so each routingPreflight(ctx(), ...) in the loops
// below has its own deadline instead of sharing one across dozens of cases.
Context ctx() { return Context::background().withTimeout(30s); }

const std::string U4 = uuid(40);  // eth4's profile

// The membership fake with the route and rule listings and the profile field
// reads the preflight adds; `answers` replaces the answer of one command line.
struct Host : testhost::FakeHost {
  // The listing's elements without the enclosing brackets, which preflightAnswer() adds. A case
  // can therefore append a route with a leading comma, and clearing the string gives an empty
  // array. The two blackhole defaults are what tables 100 and 200 of the active plan hold; table
  // 254 carries the management port's default route.
  std::string v4 =
      R"({"type":"blackhole","dst":"default","table":"100","protocol":"200","metric":4278198272},)"
      R"({"type":"blackhole","dst":"default","table":"200","protocol":"200","metric":4278198272},)"
      R"({"dst":"default","gateway":"192.168.100.1","dev":"mgmt0","table":"254","protocol":"3"})";
  std::string v6 =
      R"({"type":"blackhole","dst":"default","table":"100","protocol":"200","metric":4278198272},)"
      R"({"type":"blackhole","dst":"default","table":"200","protocol":"200","metric":4278198272})";
  // Unlike the route strings this is the whole JSON document, so that a case can swap in broken or
  // misshapen text. The l3mdev rule names its table with a word, which the check has to let
  // through for the passing tests to pass.
  std::string rules = R"([{"priority":0,"src":"all","table":"255"},{"priority":1000,"l3mdev":true,"table":"l3mdev"},)"
                      R"({"priority":32766,"src":"all","table":"254"},{"priority":32767,"src":"all","table":"253"}])";
  // The key is the full command line as line() renders it, for example "ip -N -d -j link show",
  // and it has to match exactly.
  std::map<std::string, std::string> answers;

  // The order of the branches matters: a failing line wins over everything, then a replaced
  // answer, then the listings kept here. Whatever is left goes to the membership fake's own
  // answer().
  platform::CommandResult preflightAnswer(const std::string& program, const std::vector<std::string>& a) {
    const std::string l = line(program, a);
    // Lines answered here do not reach answer(), so they are recorded here; otherwise called()
    // would miss them.
    auto ok = [&](std::string out) {
      calls.push_back(l);
      return platform::CommandResult{std::move(out), std::nullopt};
    };
    if (failing.contains(l)) return answer(program, a);
    if (auto it = answers.find(l); it != answers.end()) return ok(it->second);
    if (l == "ip -N -4 -j route show table all") return ok("[" + v4 + "]");
    if (l == "ip -N -6 -j route show table all") return ok("[" + v6 + "]");
    if (l == "ip -N -j rule show") return ok(rules);
    // The shape is nmcli -g FIELDS connection show uuid ID: a[1] holds the comma-separated fields
    // and a[5] the profile.
    if (program == kNmcli && a.size() == 6 && a[0] == "-g" && a[2] == "connection" && a[4] == "uuid") {
      auto p = profiles.find(a[5]);
      if (p == profiles.end()) return answer(program, a);
      std::string out;
      std::string_view keys = a[1];
      // Prints one line per requested field in the order asked. A field the profile lacks becomes
      // an empty line and not a skipped one, so the reader can go by position: type and master of
      // a profile without a master come out as the type, a newline and another newline.
      for (;;) {
        const auto comma = keys.find(',');
        // For the last field comma is npos, and substr(0, npos) takes all that is left.
        out += p->second.values[std::string(keys.substr(0, comma))] + "\n";
        if (comma == std::string_view::npos) break;
        keys.remove_prefix(comma + 1);
      }
      return ok(out);
    }
    return answer(program, a);
  }

  // The lambda keeps a pointer to this Host. Tests reset the fake by assigning a new Host to the
  // same object, which leaves that pointer valid; a Host that is moved elsewhere would need a new
  // runner.
  Runner runner() {
    return [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      return preflightAnswer(program, args);
    };
  }

  // A physical port that NetworkManager manages with the saved profile `uuid`,
  // running it when `active`.
  void fresh(const std::string& name, const std::string& id, bool active = true, bool up = true) {
    links[name] = testhost::Link{.name = name, .up = up};
    ethernet(id, name, "");
    devices[name]["GENERAL.NM-MANAGED"] = "yes";
    // The two dashes stand for a device that runs no profile. The profile itself stays saved,
    // which is how a port can be inactive and still be taken over.
    devices[name]["GENERAL.CON-UUID"] = active ? id : "--";
  }

  // A port the routing engine took over: released by NetworkManager.
  void owned(const std::string& name, const std::string& master) {
    // An empty master is right for a VLAN trunk: the VLAN on top belongs to a VRF, the port below
    // it does not.
    links[name] = testhost::Link{.name = name, .master = master};
    devices[name]["GENERAL.NM-MANAGED"] = "no";
    devices[name]["GENERAL.CON-UUID"] = "--";
  }

  // Matching by prefix lets "ip -j address show" stand for the address listing of whichever
  // device, while a longer prefix picks out a single port.
  bool called(std::string_view prefix) const {
    return std::ranges::any_of(calls, [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// Changes the first occurrence only. The assertion keeps a case from running on an unchanged
// listing: without it, a changed default string would turn the case into a test of nothing.
void replace(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// blue (table 100) on eth1 with vlan5 on eth3; red (200) on eth2 with the
// access VLAN kivv20 on eth5.
RoutingPlan activePlan() {
  RoutingPlan p = testplans::basic();
  p.vlans = {testplans::vlan("vlan5", "eth3", 5, "blue", {"10.5.0.1/24"})};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv20", .id = 20, .vrf = "red", .ports = {"eth5"},
                                     .addresses = {"10.20.0.1/24"}}};
  p.portModes = {{"eth5", "access"}};
  return p;
}

// activePlan() and green (300) on eth4, which is taken over now.
RoutingRequest nextRequest() {
  RoutingPlan p = activePlan();
  p.vrfs.push_back(RoutingVRF{.name = "green", .table = 300, .interfaces = {"eth4"},
                              .addresses = {{"eth4", "10.4.0.1/24"}}});
  return testrecords::record(p, 2);
}

// Only the active record is filled in. Its plan has to describe the host that applied() builds,
// because the drift checks compare the two.
routingState activeState() {
  routingState s;
  s.active = testrecords::record(activePlan());
  return s;
}

class PreflightTest : public ::testing::Test {
 protected:
  // Both plans are validated first, so that a refusal in a test comes from the host checks and not
  // from a plan that was wrong to begin with.
  void SetUp() override {
    ASSERT_TRUE(activePlan().Validate());
    ASSERT_TRUE(nextRequest().plan.Validate());
    server.Run = host.runner();
  }

  // activePlan() as its apply left the host, with eth4 still NetworkManager's.
  void applied() {
    host.vrf("blue", 100);
    host.vrf("red", 200);
    // The group and alias are part of what marks the link as owned: the case that changes only
    // kivv20's alias is refused as drift.
    host.links["vlan5"] = testhost::Link{.name = "vlan5", .kind = "vlan", .master = "blue", .group = "31999",
                                         .alias = "kiv:standalone:v1", .parent = "eth3", .vlanID = 5};
    host.links["kivv20"] = testhost::Link{.name = "kivv20", .kind = "bridge", .master = "red", .group = "31999",
                                          .alias = "kiv:standalone:v1"};
    host.owned("eth1", "blue");
    host.owned("eth2", "red");
    host.owned("eth3", "");
    // The access port's master is the bridge kivv20, and the bridge in turn is in red. Putting the
    // port directly into red counts as a changed master.
    host.owned("eth5", "kivv20");
    host.fresh("eth4", U4);
  }

  // A host the routing engine has never touched.
  void untouched() {
    int n = 0;
    // The counter gives eth1 uuid(10), eth2 uuid(20) and so on, so eth4 gets uuid(40), the same as
    // U4. Cases that name U4 thus fit both kinds of host.
    for (const char* port : {"eth1", "eth2", "eth3", "eth4", "eth5"}) host.fresh(port, uuid(++n * 10));
    // The blackhole defaults go away here because tables 100 and 200 are new to an empty state,
    // and routes found in a new table are refused.
    host.v4 = R"({"dst":"default","gateway":"192.168.100.1","dev":"mgmt0","table":"254","protocol":"3"})";
    host.v6.clear();
  }

  // Declared before the server so that it is destroyed after it: server.Run points into this
  // object.
  Host host;
  Server server;
};

TEST_F(PreflightTest, OwnedPortsKeepTheirBaselinesAndANewPortGetsItsStateNow) {
  applied();
  const routingState state = activeState();
  auto got = server.routingPreflight(ctx(), state, nextRequest());
  // The message is streamed only when the assertion fails, so error() is not read on a successful
  // result.
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, routingBaseline> want = state.active->baselines;
  // The fields are the saved profile's UUID, whether that profile was running, and whether the
  // link was up. fresh() leaves eth4 running and up, hence true and true.
  want["eth4"] = {U4, true, true};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(host.changes.empty());
  // An active profile's addresses are its own: not inspected.
  EXPECT_FALSE(host.called("ip -j address show"));
  // Owned ports are asked whether NetworkManager left them alone.
  EXPECT_TRUE(host.called("nmcli -g GENERAL.NM-MANAGED device show eth5"));
}

TEST_F(PreflightTest, FirstActivationTakesEveryPortOverWithItsOwnState) {
  untouched();
  host.devices["eth4"]["GENERAL.CON-UUID"] = "--";  // saved but not running
  host.links["eth4"].up = false;
  host.links["eth3"].up = false;
  auto got = server.routingPreflight(ctx(), routingState{}, nextRequest());
  ASSERT_TRUE(got) << got.error().message();
  // The two flags are read independently: eth3 is down while its profile runs and gives true,
  // false; eth4 is down without a running profile and gives false, false.
  const std::map<std::string, routingBaseline> want = {
      {"eth1", {uuid(10), true, true}}, {"eth2", {uuid(20), true, true}}, {"eth3", {uuid(30), true, false}},
      {"eth4", {uuid(40), false, false}}, {"eth5", {uuid(50), true, true}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(host.changes.empty());
  // Only the port whose profile is not running has its addresses read.
  EXPECT_TRUE(host.called("ip -j address show dev eth4"));
  EXPECT_FALSE(host.called("ip -j address show dev eth1"));
}

TEST_F(PreflightTest, PassesWhatTheActiveRecordExplains) {
  struct Case {
    std::string name;
    std::function<void(Host&)> change;
    std::function<void(RoutingPlan&)> plan;
  };
  const std::vector<Case> cases = {
      {"an owned link missing is for the apply to recreate",
       [](Host& h) { h.links.erase("vlan5"); }, [](RoutingPlan&) {}},
      {"a VRF renamed on its table skips the table checks",
       [](Host&) {},
       [](RoutingPlan& p) {
         // vrfs[0] is blue on table 100, which still holds its blackhole default. A check that
         // took azure for a VRF on a new table would refuse that route. The VLAN has to follow the
         // new name or the plan no longer validates.
         p.vrfs[0].name = "azure";
         p.vlans[0].vrf = "azure";
       }},
      {"a policy rule whose table only begins with the new number", [](Host& h) {
         // Green's table is 300. Reading digits up to the first other character would turn "300x"
         // into 300 and refuse, so the table has to be compared as a whole.
         replace(h.rules, R"({"priority":32766)", R"({"priority":100,"src":"all","table":"300x"},{"priority":32766)");
       }, [](RoutingPlan&) {}},
      {"an active profile carries a global address",
       [](Host& h) {
         // The same address makes the preflight refuse when the profile is not running, as the
         // inactive cases of the next test show.
         h.addresses["eth4"] = R"([{"ifname":"eth4","addr_info":[{"family":"inet","local":"10.4.0.7","prefixlen":24,"scope":"global"}]}])";
       },
       [](RoutingPlan&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so everything the previous one changed or recorded is dropped
    // here. Assigning in place keeps the runner that SetUp() handed to the server working.
    host = Host{};
    applied();
    c.change(host);
    RoutingRequest req = nextRequest();
    c.plan(req.plan);
    ASSERT_TRUE(req.plan.Validate());
    auto got = server.routingPreflight(ctx(), activeState(), req);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(host.changes.empty());
  }
}

TEST_F(PreflightTest, EachCheckRefusesWithItsOwnSentence) {
  // The field order is part of the text: failing and answers are looked up by the whole line, so a
  // preflight that asked for the same fields in another order would not meet these cases.
  const std::string nmShape =
      "nmcli -g connection.type,connection.master,connection.slave-type,connection.interface-name connection "
      "show uuid " + U4;
  const std::string busCall =
      "busctl --system call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/Settings "
      "org.freedesktop.NetworkManager.Settings GetConnectionByUuid s " + U4;
  // The path ends in the number of the settings object. This line is used only with applied(),
  // where eth4's profile is the one that fresh() registers.
  const std::string flags = "busctl --system get-property org.freedesktop.NetworkManager "
                            "/org/freedesktop/NetworkManager/Settings/1 "
                            "org.freedesktop.NetworkManager.Settings.Connection Flags";
  // The link-local address comes first and the global one second, so a check that looked only at
  // the first entry would miss it.
  const std::string global =
      R"([{"ifname":"eth4","addr_info":[{"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"},)"
      R"({"family":"inet","local":"10.4.0.7","prefixlen":24,"scope":"global"}]}])";
  // Takes the running profile away and leaves the saved one, which is the state in which a port's
  // addresses are inspected.
  auto inactive = [](Host& h) { h.devices["eth4"]["GENERAL.CON-UUID"] = "--"; };
  struct Case {
    std::string name;
    bool active;  // applied() with an active record, else untouched()
    std::function<void(Host&)> change;
    std::string want;  // the error, or its beginning when it ends in "..."
  };
  // Each case spoils one thing on a host that otherwise passes, so the expected sentence also pins
  // down which check answers when several could look at the same port.
  const std::vector<Case> cases = {
      {"links unreadable", true, [](Host& h) { h.failing.insert("ip -N -d -j link show"); },
       "cannot inspect kernel links"},
      {"links not JSON", false, [](Host& h) { h.answers["ip -N -d -j link show"] = "[{"; },
       "cannot inspect kernel links"},
      // The owned tables of the active record.
      {"hand-added route in an owned table", true,
       [](Host& h) { h.v4 += R"(,{"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100"})"; },
       "owned routing table contains an unowned route; console reconciliation required: table=100 ..."},
      {"policy rule into an owned table", true,
       [](Host& h) { h.rules = R"([{"priority":10,"src":"all","table":"200"}])"; },
       "owned table has an external policy rule; console reconciliation required"},
      // Drift of owned links.
      {"owned VRF on another table", true, [](Host& h) { h.links["blue"].table = 101; },
       "owned interface drift requires console recovery: blue"},
      {"owned VLAN on another parent", true, [](Host& h) { h.links["vlan5"].parent = "eth2"; },
       "owned interface drift requires console recovery: vlan5"},
      {"owned bridge relabelled", true, [](Host& h) { h.links["kivv20"].alias = "other"; },
       "owned interface drift requires console recovery: kivv20"},
      // Collisions.
      {"new VRF name taken, marks or not", true,
       [](Host& h) { h.vrf("green", 300); }, "refusing unmanaged interface collision: green"},
      {"first activation over a marked VRF", false, [](Host& h) { h.vrf("blue", 100); },
       "refusing unmanaged interface collision: blue"},
      {"first activation over a link named like the VLAN", false,
       [](Host& h) { h.links["vlan5"] = testhost::Link{.name = "vlan5", .kind = "dummy"}; },
       "refusing unmanaged interface collision: vlan5"},
      {"first activation over a link named like the access VLAN", false,
       [](Host& h) { h.links["kivv20"] = testhost::Link{.name = "kivv20", .kind = "bridge"}; },
       "refusing unmanaged interface collision: kivv20"},
      // The new table.
      {"IPv4 route in the new table", true,
       [](Host& h) { h.v4 += R"(,{"dst":"10.9.0.0/24","dev":"eth4","table":"300","protocol":"2"})"; },
       "refusing a routing table with unowned routes"},
      {"IPv4 route in a new table printed as a number", false,
       [](Host& h) { h.v4 += R"(,{"type":"blackhole","dst":"default","table":200,"protocol":200,"metric":4278198272})"; },
       "refusing a routing table with unowned routes"},
      {"IPv4 routes unreadable", false, [](Host& h) { h.failing.insert("ip -N -4 -j route show table all"); },
       "cannot inspect routing table"},
      {"IPv6 route in the new table", true,
       [](Host& h) { h.v6 += R"(,{"dst":"2001:db8::/64","dev":"eth4","table":"300","protocol":"2"})"; },
       "refusing an unavailable or unowned IPv6 routing table"},
      {"IPv6 routes unreadable", false, [](Host& h) { h.failing.insert("ip -N -6 -j route show table all"); },
       "refusing an unavailable or unowned IPv6 routing table"},
      {"policy rule into the new table", true,
       [](Host& h) { replace(h.rules, R"("table":"254")", R"("table":"254"},{"priority":100,"iif":"eth4","table":"300")"); },
       "refusing routing table referenced by an existing policy rule"},
      {"policy rule into the new table printed as a number", false,
       [](Host& h) { h.rules = R"([{"priority":100,"table":100}])"; },
       "refusing routing table referenced by an existing policy rule"},
      {"policy rules unreadable", false, [](Host& h) { h.failing.insert("ip -N -j rule show"); },
       "cannot inspect policy rules"},
      {"policy rules not JSON", false, [](Host& h) { h.rules = "[{"; }, "cannot inspect policy rules"},
      {"policy rules not an array", false, [](Host& h) { h.rules = R"({"table":"100"})"; },
       "cannot inspect policy rules"},
      {"policy rule that is no object", false, [](Host& h) { h.rules = R"(["100"])"; },
       "cannot inspect policy rules"},
      {"policy rule table no scalar", false, [](Host& h) { h.rules = R"([{"table":{"id":100}}])"; },
       "cannot inspect policy rules"},
      // Data ports.
      {"data port missing", true, [](Host& h) { h.links.erase("eth4"); },
       "data ports and VLAN trunks must be assigned physical LAN interfaces"},
      {"data port is a veth", true, [](Host& h) { h.links["eth4"].kind = "veth"; },
       "data ports and VLAN trunks must be assigned physical LAN interfaces"},
      {"VLAN trunk is itself a VLAN", false, [](Host& h) { h.links["eth3"].kind = "vlan"; },
       "data ports and VLAN trunks must be assigned physical LAN interfaces"},
      // Owned ports.
      {"owned port lost its VRF", true, [](Host& h) { h.links["eth1"].master.clear(); },
       "owned LAN master changed; console reconciliation required"},
      {"owned port in the other VRF", true, [](Host& h) { h.links["eth2"].master = "blue"; },
       "owned LAN master changed; console reconciliation required"},
      {"owned access port out of its bridge", true, [](Host& h) { h.links["eth5"].master = "red"; },
       "owned LAN master changed; console reconciliation required"},
      {"owned trunk given a master", true, [](Host& h) { h.links["eth3"].master = "blue"; },
       "owned LAN master changed; console reconciliation required"},
      {"owned port managed again", true, [](Host& h) { h.devices["eth1"]["GENERAL.NM-MANAGED"] = "yes"; },
       "owned LAN NetworkManager state changed; console reconciliation required"},
      {"owned port's state unreadable", true,
       [](Host& h) { h.failing.insert("nmcli -g GENERAL.NM-MANAGED device show eth3"); },
       "owned LAN NetworkManager state changed; console reconciliation required"},
      // Ports taken over now.
      {"new port already in a bridge", true, [](Host& h) { h.links["eth4"].master = "kivv20"; },
       "refusing a LAN port already attached to another master"},
      {"new port unmanaged", true, [](Host& h) { h.devices["eth4"]["GENERAL.NM-MANAGED"] = "no"; },
       "LAN takeover requires an originally NetworkManager-managed port"},
      {"new port's state unreadable", true,
       [](Host& h) { h.failing.insert("nmcli -g GENERAL.NM-MANAGED device show eth4"); },
       "LAN takeover requires an originally NetworkManager-managed port"},
      {"new port without a saved profile", true,
       [](Host& h) {
         // The device has to stop naming the profile too; otherwise it would still report a
         // running one that no longer exists.
         h.profiles.erase(U4);
         h.devices["eth4"]["GENERAL.CON-UUID"] = "--";
       },
       std::string(errMissingEthernetProfile.name)},
      {"profile with a master", true, [](Host& h) { h.profiles[U4].values["connection.master"] = "blue"; },
       "standalone routing requires a saved plain Ethernet LAN profile"},
      {"profile with a slave type", true, [](Host& h) { h.profiles[U4].values["connection.slave-type"] = "vrf"; },
       "standalone routing requires a saved plain Ethernet LAN profile"},
      {"running profile bound to another name", true,
       [](Host& h) { h.profiles[U4].values["connection.interface-name"] = "eth9"; },
       "standalone routing requires a saved plain Ethernet LAN profile"},
      {"running profile of another type", true,
       [](Host& h) { h.profiles[U4].values["connection.type"] = "802-11-wireless"; },
       "standalone routing requires a saved plain Ethernet LAN profile"},
      {"profile fields unreadable", true, [nmShape](Host& h) { h.failing.insert(nmShape); },
       "command failed: " + nmShape},
      {"profile fields a line short", true,
       [nmShape](Host& h) { h.answers[nmShape] = "802-3-ethernet\n\n\n"; },
       "standalone routing requires a saved plain Ethernet LAN profile"},
      {"profile unsaved", true, [](Host& h) { h.profiles[U4].flags = 1; },
       "LAN takeover requires a saved unmodified NetworkManager profile"},
      {"profile flags unreadable", true, [flags](Host& h) { h.failing.insert(flags); },
       "LAN takeover requires a saved unmodified NetworkManager profile"},
      {"profile unknown on the bus", true, [busCall](Host& h) { h.failing.insert(busCall); },
       "command failed: " + busCall},
      {"profile path outside the settings", true,
       [busCall](Host& h) { h.answers[busCall] = "o \"/org/freedesktop/NetworkManager/Devices/3\"\n"; },
       "invalid NetworkManager path"},
      {"running profile unreadable", true,
       [](Host& h) { h.failing.insert("nmcli -g GENERAL.CON-UUID device show eth4"); },
       "command failed: nmcli -g GENERAL.CON-UUID device show eth4"},
      {"inactive port with a global address", true,
       [&](Host& h) {
         // Without this the profile counts as running, its addresses are taken as its own, and the
         // address would not be refused.
         inactive(h);
         h.addresses["eth4"] = global;
       },
       "inactive LAN has manual global addresses; reconcile its saved profile first"},
      {"inactive port's addresses unreadable", true,
       [&](Host& h) {
         inactive(h);
         h.failing.insert("ip -j address show dev eth4");
       },
       "command failed: ip -j address show dev eth4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = Host{};
    if (c.active) {
      applied();
    } else {
      untouched();
    }
    c.change(host);
    // The host and the state have to be chosen together: with an empty state the links of
    // applied() would be collisions, and with an active record the bare ports of untouched() would
    // be drift.
    auto got = server.routingPreflight(ctx(), c.active ? activeState() : routingState{}, nextRequest());
    ASSERT_FALSE(got);
    // Only the three dots are cut off. For "table=100 ..." the space stays in the prefix, so a
    // message about table 1000 would not match.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    // A refusal has to leave the host as it was, so this holds for failing runs just as for
    // passing ones.
    EXPECT_TRUE(host.changes.empty());
  }
}

TEST_F(PreflightTest, TheRolesCheckComesBackUnchanged) {
  // The host itself is in order, which leaves the roles file as the one reason to refuse.
  untouched();
  const auto dir = std::filesystem::temp_directory_path() / "kiv-preflight-roles";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // roles() reads it. Opening it truncates what an earlier run may have left.
  std::ofstream(dir / "roles.json") << R"({"managementInterface":"mgmt0","extra":1})";
  server.RoleConfigPath = (dir / "roles.json").string();
  // Asked directly to get the message, so the test compares the two errors and does not depend on
  // their wording.
  auto roles = server.roles();
  ASSERT_FALSE(roles);
  auto got = server.routingPreflight(ctx(), routingState{}, nextRequest());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), roles.error().message());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::hostnetwork
