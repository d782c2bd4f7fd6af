// Host apply and removal of a routing record against the fake runner: the
// argument vectors byte for byte, the refusals before any change, and where a
// failing command stops the work.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing.h"
#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_host_testing.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using kivtest::FakeRunner;
using platform::Context;

// The fake runner compares program paths as well as arguments, so these have to equal the paths
// the server runs.
const std::string kIP = "/usr/sbin/ip";
const std::string kNM = "/usr/bin/nmcli";

// Each call starts a new 30 second deadline, so the time one step takes does not shorten the next.
Context ctx() { return Context::background().withTimeout(30s); }

// Puts the separator before each word except the first, so {"link", "add"} with a space gives
// "link add" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

// An `ip -j address show` answer with one address per entry: {local,
// prefixlen, noprefixroute}.
struct listed {
  std::string local;
  int prefixLength;
  // Written into the JSON only when true; a missing key has to be read as an address that has its
  // prefix route.
  bool noPrefixRoute = false;
};
std::string addresses(const std::string& dev, const std::vector<listed>& entries) {
  std::string info;
  for (const auto& e : entries) {
    if (!info.empty()) info += ",";
    // In these format strings doubled braces stand for literal JSON braces and a single pair for
    // an argument.
    info += fmt::format(R"({{"family":"{}","local":"{}","prefixlen":{},"scope":"global"{}}})",
                        e.local.find(':') == std::string::npos ? "inet" : "inet6", e.local,
                        e.prefixLength, e.noPrefixRoute ? R"(,"noprefixroute":true)" : "");
  }
  return fmt::format(R"([{{"ifindex":7,"ifname":"{}","flags":["UP"],"addr_info":[{}]}}])", dev, info);
}

// Tests of single address operations. The server's only way to the host is server.Run, which
// points to the fake here.
class HostAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { server.Run = fake.runner(); }
  FakeRunner fake;
  Server server;
};

// routingEnsureAddress always lists first and derives the change from that answer, so each case is
// one listing and the commands that have to follow it.
TEST_F(HostAddressTest, EnsureAddressAddsOnlyWhatIsMissingOrLacksItsPrefixRoute) {
  struct Case {
    std::string name;
    std::string address;
    std::vector<listed> present;
    std::vector<std::vector<std::string>> then;  // ip commands after the read
  };
  const std::vector<Case> cases = {
      {"absent", "10.1.0.1/24", {}, {{"address", "add", "10.1.0.1/24", "dev", "eth1"}}},
      {"present", "10.1.0.1/24", {{"10.1.0.1", 24}}, {}},
      {"added by NetworkManager without its prefix route",
       "10.1.0.1/24",
       {{"10.1.0.9", 24}, {"10.1.0.1", 24, true}},
       {{"address", "delete", "10.1.0.1/24", "dev", "eth1"},
        {"address", "add", "10.1.0.1/24", "dev", "eth1"}}},
      {"another prefix length", "10.1.0.1/24", {{"10.1.0.1", 25}},
       {{"address", "add", "10.1.0.1/24", "dev", "eth1"}}},
      {"IPv6 in canonical form", "2001:DB8::0:1/64", {{"2001:db8::1", 64}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A runner per case keeps one case's expected commands from serving the next.
    FakeRunner run;
    server.Run = run.runner();
    run.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(addresses("eth1", c.present));
    for (const auto& args : c.then) run.expect(kIP, args);
    auto st = server.routingEnsureAddress(ctx(), "eth1", c.address);
    EXPECT_TRUE(st) << st.error().message();
  }
  // The last case's runner ended with its loop pass, so the server goes back to the fixture's
  // runner, which lives as long as the test.
  server.Run = fake.runner();
}

// Address and prefix length both have to match. A missing prefix route, which makes ensure add the
// address again, plays no part in deletion.
TEST_F(HostAddressTest, DeleteAddressDeletesOnlyTheExactAddress) {
  struct Case {
    std::string name;
    std::vector<listed> present;
    bool deletes;
  };
  const std::vector<Case> cases = {
      {"present", {{"10.1.0.1", 24}}, true},
      {"present without prefix route", {{"10.1.0.1", 24, true}}, true},
      {"already gone", {}, false},
      {"another prefix length", {{"10.1.0.1", 16}}, false},
      {"another address", {{"10.1.0.2", 24}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run;
    server.Run = run.runner();
    run.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(addresses("eth1", c.present));
    // Where nothing matches, the listing is the only command and the result is still success, so a
    // repeated removal does not fail.
    if (c.deletes) run.expect(kIP, {"address", "delete", "10.1.0.1/24", "dev", "eth1"});
    auto st = server.routingDeleteAddress(ctx(), "eth1", "10.1.0.1/24");
    EXPECT_TRUE(st) << st.error().message();
  }
  server.Run = fake.runner();
}

TEST_F(HostAddressTest, FailuresComeBackUnchanged) {
  // The listing fails.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).fails("Device \"eth1\" does not exist.");
  auto st = server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1/24");
  ASSERT_FALSE(st);
  // What comes back is the command's exit status. A failed listing must not pass for an empty one,
  // or an add would follow.
  EXPECT_NE(st.error().message().find("exit status 1"), std::string::npos) << st.error().message();

  // Output that is no listing.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns("not json");
  // Unreadable output is an error here too. Taken as "no addresses" it would report the address as
  // deleted while it may still be there.
  EXPECT_FALSE(server.routingDeleteAddress(ctx(), "eth1", "10.1.0.1/24"));
  // Valid JSON with a prefix length that is text, not a number, is refused just the same.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(R"([{"addr_info":[{"prefixlen":"x"}]}])");
  EXPECT_FALSE(server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1/24"));

  // An address that does not parse: read, then refused, nothing changed.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(addresses("eth1", {}));
  // The address lacks its "/24". With an empty listing a lenient comparison would find nothing and
  // go on to add it.
  EXPECT_FALSE(server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1"));

  // The delete of the re-add fails: no add follows.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"})
      .returns(addresses("eth1", {{"10.1.0.1", 24, true}}));
  fake.expect(kIP, {"address", "delete", "10.1.0.1/24", "dev", "eth1"})
      .fails("RTNETLINK answers: Operation not permitted");
  // Only the listing and the failing delete are scripted, so an add after the failure would be an
  // unexpected command.
  st = server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1/24");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exit status 1"), std::string::npos);
}

// A pure lookup in the plan, without host access. The apply has to know which addresses on a port
// belong to the plan before it clears the others.
TEST(RoutingPlanHasAddressTest, ExactTextOnTheNamedInterface) {
  RoutingPlan p = testplans::basic();
  p.vlans = {testplans::vlan("vlan20", "eth1", 20, "blue", {"10.20.0.1/24"})};
  // Puts an address on an access VLAN whose port is eth3, so that the lookup can be shown to tell
  // the bridge from its port.
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv30", .id = 30, .vrf = "red", .ports = {"eth3"},
                                     .addresses = {"10.30.0.1/24"}}};
  struct Case {
    std::string interface;
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"eth1", "10.1.0.1/24", true},       // a VRF address
      {"eth2", "10.1.0.1/24", false},      // on another interface
      {"eth1", "10.1.0.1/25", false},      // another prefix length
      {"eth1", "10.1.0.01/24", false},     // another written form
      {"vlan20", "10.20.0.1/24", true},    // a VLAN's
      {"eth1", "10.20.0.1/24", false},     // not the VLAN's parent
      {"kivv30", "10.30.0.1/24", true},    // an access VLAN's
      {"eth3", "10.30.0.1/24", false},     // not its port
      {"blue", "10.1.0.1/24", false},      // not the VRF device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routingPlanHasAddress(c.interface, c.address, p), c.want) << c.interface << " " << c.address;
  }
}

// ---- Scripts: the expected commands as lines, with the read answers ----

// One expected command: "ip link set dev x up" or "nmcli device set ..."
// (arguments split at single spaces), its output, and whether it fails.
struct Step {
  std::string line;
  // Standard output of a succeeding command; for a failing one it is the error text, where empty
  // selects a default.
  std::string output = {};
  bool fails = false;
};

// Turns each line into one expected call. "ip link set dev x up" becomes the program kIP with the
// arguments link, set, dev, x, up. Two spaces in a row would produce an empty argument, so lines
// need single spaces.
void script(FakeRunner& fake, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    std::vector<std::string> words;
    std::string::size_type at = 0;
    for (;;) {
      auto next = s.line.find(' ', at);
      // For the last word next is npos; the huge length is cut at the end of the string, so the
      // rest of the line is taken before the loop ends.
      words.push_back(s.line.substr(at, next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    // The first word only selects the program, anything but nmcli meaning ip, and is removed since
    // it is not an argument.
    const std::string program = words[0] == "nmcli" ? kNM : kIP;
    words.erase(words.begin());
    auto& e = fake.expect(program, words);
    if (s.fails) {
      e.fails(s.output.empty() ? "RTNETLINK answers: Operation not permitted" : s.output);
    } else {
      e.returns(s.output);
    }
  }
}

// A link of an `ip -N -d -j link show` listing.
struct L {
  std::string name;
  std::string kind = {};
  // Numeric because the listing is read with -N; "0" is the kernel's default group, that of a
  // device nobody marked.
  std::string group = "0";
  std::string alias = {};
  std::string master = {};
  // Reaches the JSON only for the kind "vrf", as id below does only for "vlan". Setting either on
  // another kind has no effect.
  std::uint32_t table = 0;
  std::int64_t id = 0;
  // The lower device of a VLAN, printed under the key "link"; master is the VRF or bridge the
  // device belongs to.
  std::string parent = {};
};

// Renders the devices as the JSON the server reads. Empty fields are left out, not printed as
// empty strings, so a port without a master has no such key.
std::string links(const std::vector<L>& ls) {
  std::string out;
  int index = 1;
  for (const auto& l : ls) {
    out += out.empty() ? "[" : ",";
    // The index is raised before use, so the first device gets 2 and the numbers follow list
    // order.
    out += fmt::format(R"({{"ifindex":{},"ifname":"{}","flags":["UP"],"group":"{}")", ++index, l.name, l.group);
    if (!l.alias.empty()) out += fmt::format(R"(,"ifalias":"{}")", l.alias);
    if (!l.master.empty()) out += fmt::format(R"(,"master":"{}")", l.master);
    if (!l.parent.empty()) out += fmt::format(R"(,"link":"{}")", l.parent);
    if (!l.kind.empty()) {
      // Stays empty for bridges, which then have a kind but no info_data.
      std::string data;
      if (l.kind == "vrf") data = fmt::format(R"(,"info_data":{{"table":{}}})", l.table);
      if (l.kind == "vlan") data = fmt::format(R"(,"info_data":{{"protocol":"802.1Q","id":{}}})", l.id);
      out += fmt::format(R"(,"linkinfo":{{"info_kind":"{}"{}}})", l.kind, data);
    }
    out += "}";
  }
  // The opening bracket comes with the first device, so an empty list needs its own form.
  return out.empty() ? "[]" : out + "]";
}

// Alias and group together mark a device as ours. The tests below vary them one at a time to show
// which combinations are accepted.
const std::string kAlias = "kiv:standalone:v1";
const std::string kGroup = "31999";

// The ports of the record, and its devices as a previous apply left them.
std::vector<L> ports() {
  // Lists the ports with the masters they get from hostRecord(), even for a fresh host where those
  // devices do not exist yet. The expected script is not affected, as the apply sets each master
  // anyway. eth3 has none: it only carries vlan5.
  return {{"eth1", "", "0", "", "blue"}, {"eth2", "", "0", "", "red"}, {"eth3"},
          {"eth4", "", "0", "", "kivv20"}, {"eth5", "", "0", "", "kivv20"}};
}
// Values follow the field order of L. vlan5 has id 5, sits on eth3 and belongs to blue (table
// 100); kivv20 is a bridge in red (table 200).
std::vector<L> applied() {
  auto l = ports();
  l.push_back({"blue", "vrf", kGroup, kAlias, "", 100});
  l.push_back({"red", "vrf", kGroup, kAlias, "", 200});
  l.push_back({"vlan5", "vlan", kGroup, kAlias, "blue", 0, 5, "eth3"});
  l.push_back({"kivv20", "bridge", kGroup, kAlias, "red"});
  return l;
}
// Replaces the whole entry of the same name, so fields not given in the new one fall back to their
// defaults. A name that is not in the list changes nothing.
std::vector<L> with(std::vector<L> ls, const L& changed) {
  for (auto& l : ls) {
    if (l.name == changed.name) l = changed;
  }
  return ls;
}

// Wraps one object, or several already joined by commas, into the array that `ip -j` prints.
std::string route(const std::string& json) { return "[" + json + "]"; }
// The record's static route exactly as the kernel lists it. The table is text and the metric a
// number, and protocol 200 marks it as ours.
const std::string kStaticRoute =
    R"({"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"200","metric":10,"flags":[]})";

// The whole apply of hostRecord(): `fresh` with nothing of it on the host yet,
// else over what a previous apply left.
std::vector<Step> applySteps(bool fresh) {
  // The order carries the dependencies: ports first, then VRFs with their defaults, the VLAN, the
  // bridge, and the static route last, since it needs a raised device with the address that
  // reaches its next hop.
  std::vector<Step> s;
  // One listing at the start serves the ownership checks of the whole apply; links are not read
  // again later.
  s.push_back({"ip -N -d -j link show", links(fresh ? ports() : applied())});
  for (const char* port : {"eth1", "eth2", "eth3", "eth4", "eth5"}) {
    s.push_back({fmt::format("nmcli device set {} managed no", port)});
    // eth1's running profile left its own address (fresh) or the plan's is there.
    const std::string dev = port;
    // Ports other than eth1 have no addresses, so their read leads to no deletion.
    if (dev != "eth1") {
      s.push_back({"ip -j address show dev " + dev, addresses(dev, {})});
    } else if (fresh) {
      // Neither address is in the plan for eth1, so both are deleted, IPv4 and IPv6 alike. Left in
      // place, they would go into the VRF together with the port.
      s.push_back({"ip -j address show dev eth1", addresses("eth1", {{"192.168.7.5", 24}, {"2001:db8::5", 64}})});
      s.push_back({"ip address delete 192.168.7.5/24 dev eth1"});
      s.push_back({"ip address delete 2001:db8::5/64 dev eth1"});
    } else {
      s.push_back({"ip -j address show dev eth1", addresses("eth1", {{"10.1.0.1", 24}})});
    }
    s.push_back({fmt::format("ip link set dev {} up", port)});
  }
  // The steps of one routingEnsureAddress call: a listing each time, and an add only on a fresh
  // host.
  auto address = [&](const std::string& dev, const std::string& local, int bits) {
    s.push_back({"ip -j address show dev " + dev, addresses(dev, fresh ? std::vector<listed>{}
                                                                       : std::vector<listed>{{local, bits}})});
    if (fresh) s.push_back({fmt::format("ip address add {}/{} dev {}", local, bits, dev)});
  };
  // Both VRFs go through the same steps one after the other, so blue is complete before red is
  // started.
  for (auto [vrf, table, port, local] : {std::tuple{"blue", "100", "eth1", "10.1.0.1"},
                                         std::tuple{"red", "200", "eth2", "10.2.0.1"}}) {
    if (fresh) s.push_back({fmt::format("ip link add name {} group 31999 type vrf table {}", vrf, table)});
    // The alias is repeated on later runs, so an apply that stopped between creation and this
    // command is completed by the next one.
    s.push_back({fmt::format("ip link set dev {} alias kiv:standalone:v1", vrf)});
    s.push_back({fmt::format("ip link set dev {} up", vrf)});
    // A lookup that finds nothing in the VRF's table would go on to later tables; the blackhole
    // ends it there. Its very high metric lets a real default route win. `replace` works whether
    // or not the route exists, so no listing is needed first.
    s.push_back({fmt::format("ip route replace blackhole default metric 4278198272 protocol 200 table {}", table)});
    s.push_back({fmt::format("ip -6 route replace blackhole default metric 4278198272 protocol 200 table {}", table)});
    // The port joins the VRF after the defaults are in place and before it gets its address, so
    // the address's prefix route goes into the VRF's table.
    s.push_back({fmt::format("ip link set dev {} master {}", port, vrf)});
    address(port, local, 24);
  }
  // Parent, id and group are given at creation. An existing vlan5 with another parent or id is
  // refused, not changed.
  if (fresh) s.push_back({"ip link add link eth3 name vlan5 group 31999 type vlan id 5"});
  s.push_back({"ip link set dev vlan5 alias kiv:standalone:v1"});
  s.push_back({"ip link set dev vlan5 master blue"});
  address("vlan5", "10.5.0.1", 24);
  s.push_back({"ip link set dev vlan5 up"});
  if (fresh) s.push_back({"ip link add name kivv20 group 31999 type bridge stp_state 1"});
  s.push_back({"ip link set dev kivv20 alias kiv:standalone:v1"});
  // NetworkManager can only be told to leave the bridge alone once the device exists, so this
  // follows creation, unlike for the physical ports, which come first.
  s.push_back({"nmcli device set kivv20 managed no"});
  s.push_back({"ip link set dev kivv20 master red"});
  // Ports join after the bridge has its alias and its VRF, and the bridge is raised only at the
  // end, with its address in place.
  s.push_back({"ip link set dev eth4 master kivv20"});
  s.push_back({"ip link set dev eth5 master kivv20"});
  address("kivv20", "10.20.0.1", 24);
  s.push_back({"ip link set dev kivv20 up"});
  // The listing covers all tables, so the server itself has to pick out table 100 from the answer.
  s.push_back({"ip -N -4 -j route show table all", fresh ? "[]" : route(kStaticRoute)});
  if (fresh) s.push_back({"ip route add 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 100 dev eth1"});
  return s;
}

// Whole applies of one record. Tests change their own copy of it, and the fixture is built anew
// for each test.
class HostApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { server.Run = fake.runner(); }
  FakeRunner fake;
  Server server;
  routingRecord record = testrecords::hostRecord();
};

// The links listing has neither VRF, VLAN nor bridge, so each has to be created with its group and
// then given its alias.
TEST_F(HostApplyTest, FreshApplyCreatesEveryDeviceWithItsMarks) {
  script(fake, applySteps(true));
  auto st = server.routingApply(ctx(), record, nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// Aliases, masters, defaults and link states are set again, as repeating them changes nothing on a
// correct host. Creations would fail on existing objects and have to be left out.
TEST_F(HostApplyTest, SecondApplyCreatesNothingAndRepeatsTheRest) {
  script(fake, applySteps(false));
  auto st = server.routingApply(ctx(), record, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  // Checks the recorded calls apart from the script, so a creation slipped into applySteps(false)
  // by mistake would also show up. The program is not part of args, hence no "ip " in the
  // prefixes.
  for (const auto& call : fake.calls()) {
    const std::string line = joined(call.args, " ");
    EXPECT_FALSE(line.starts_with("link add") || line.starts_with("route add") ||
                 line.starts_with("address add"))
        << line;
  }
}

// Each device is checked just before its own turn, not all at the start. A conflict on the bridge
// therefore shows up after ports, VRFs and VLAN have been applied, and the conflicting device
// itself is never changed.
TEST_F(HostApplyTest, ForeignDevicesOfPlannedNamesStopBeforeTheyAreTouched) {
  struct Case {
    std::string name;
    L device;
    std::string error;
    std::string lastBefore;  // the last command run before the refusal
  };
  // The last command tells how far the apply came: blue is refused after the last port was raised,
  // red after blue's address was read, vlan5 after red's, and kivv20 after vlan5 was raised. Group
  // and kind have to fit in each case, then table, id, parent or alias.
  const std::vector<Case> cases = {
      {"VRF without the group", {"blue", "vrf", "0", kAlias, "", 100},
       "refusing VRF identity collision during replay", "ip link set dev eth5 up"},
      {"VRF on another table", {"red", "vrf", kGroup, kAlias, "", 300},
       "refusing VRF identity collision during replay", "ip -j address show dev eth1"},
      {"VRF name taken by a bridge", {"red", "bridge", kGroup, kAlias},
       "refusing VRF identity collision during replay", "ip -j address show dev eth1"},
      {"VLAN with another id", {"vlan5", "vlan", kGroup, kAlias, "blue", 0, 6, "eth3"},
       "refusing VLAN identity collision during replay", "ip -j address show dev eth2"},
      {"VLAN on another parent", {"vlan5", "vlan", kGroup, "", "blue", 0, 5, "eth2"},
       "refusing VLAN identity collision during replay", "ip -j address show dev eth2"},
      {"bridge with another alias", {"kivv20", "bridge", kGroup, "mine", "red"},
       "access VLAN bridge ownership changed", "ip link set dev vlan5 up"},
      {"bridge without the group", {"kivv20", "bridge", "0", "", ""},
       "access VLAN bridge ownership changed", "ip link set dev vlan5 up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Commands may match in any order here, so the call count and the last call below are what
    // show where the apply stopped.
    FakeRunner run(FakeRunner::Order::kAnyOrder);
    server.Run = run.runner();
    // The host as a previous apply left it, but for the foreign device.
    auto steps = applySteps(false);
    steps[0].output = links(with(applied(), c.device));
    // Up to the last run of that command.
    std::size_t end = 0;
    // Takes the last occurrence, since a line can appear twice: eth1's addresses are listed once
    // while clearing the port and once more when blue's address is ensured.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].line == c.lastBefore) end = i + 1;
    }
    std::vector<Step> before(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(end));
    script(run, before);
    auto st = server.routingApply(ctx(), record, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // As many calls as scripted steps means that nothing ran after the step before the conflict.
    EXPECT_EQ(run.calls().size(), before.size());
    const auto last = run.calls().back();
    EXPECT_EQ("ip " + joined(last.args, " "), c.lastBefore);
  }
  server.Run = fake.runner();
}

// The group alone is enough when the alias is empty, which is the state left when an apply ends
// between creating the bridge and naming it. A different alias is still refused, as shown above.
// The rest of the apply is unchanged and sets the alias.
TEST_F(HostApplyTest, AdoptsAMarkedBridgeWithoutAlias) {
  auto steps = applySteps(false);
  steps[0].output = links(with(applied(), {"kivv20", "bridge", kGroup, "", ""}));
  script(fake, steps);
  auto st = server.routingApply(ctx(), record, nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// Nothing is rolled back on failure. Recovery relies on the next apply finding the marked devices
// and repeating the remaining settings.
TEST_F(HostApplyTest, TheFirstFailingCommandEndsTheApplyAndTheNextRunCompletesIt) {
  auto steps = applySteps(true);
  std::vector<Step> until;
  for (auto& s : steps) {
    until.push_back(s);
    if (s.line == "ip link set dev eth4 master kivv20") {
      // The script ends with the failing command, so whatever the apply ran after it would be
      // unexpected.
      until.back().fails = true;
      break;
    }
  }
  script(fake, until);
  auto st = server.routingApply(ctx(), record, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  // Confirms that the first script was used up before the second is added to the same runner;
  // otherwise leftover steps would mix with the new ones.
  ASSERT_TRUE(fake.verify());

  // The host now has the devices; the next run creates nothing and ends.
  script(fake, applySteps(false));
  st = server.routingApply(ctx(), record, nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// A VLAN that both sides of a transaction share is not touched during a rollback, but its live
// state is still checked first.
TEST_F(HostApplyTest, RetainedVLANIsLeftAloneUnlessSomeoneChangedIt) {
  // Rolling back to `record` from a request that keeps vlan5 as it is.
  routingRecord request = record;
  // Only the revision and a route that does not run through vlan5 differ, so the VLAN counts as
  // retained between request and previous record.
  request.revision = 2;
  request.plan.staticRoutes[0].metric = 20;
  routingState state;
  state.transaction = testrecords::transaction(request, record);

  auto steps = applySteps(false);
  // Filters on the command text, so each command that names vlan5 goes, its address read included.
  // The link listing stays: it mentions vlan5 only in its output.
  std::vector<Step> kept;
  for (const auto& s : steps) {
    if (s.line.find("vlan5") == std::string::npos) kept.push_back(s);
  }
  script(fake, kept);
  // Passing the state makes the difference. With nullptr, as in the tests above, the same record
  // has its VLAN applied again.
  auto st = server.routingApply(ctx(), *state.transaction->previous, &state);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(fake.verify());

  struct Case {
    L vlan;
    std::string error;
  };
  // Retained means verified, not ignored: a foreign alias is an ownership error, while another VRF
  // or none at all is a membership error. None of them is repaired silently.
  for (const auto& c : std::vector<Case>{
           {{"vlan5", "vlan", kGroup, "other", "blue", 0, 5, "eth3"}, "retained VLAN ownership changed"},
           {{"vlan5", "vlan", kGroup, kAlias, "red", 0, 5, "eth3"}, "retained VLAN membership changed"},
           {{"vlan5", "vlan", kGroup, kAlias, "", 0, 5, "eth3"}, "retained VLAN membership changed"}}) {
    FakeRunner run(FakeRunner::Order::kAnyOrder);
    server.Run = run.runner();
    std::size_t end = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The check sits where the VLAN would have been applied, after red's address, so both VRFs
      // are already done when it fails. The last listing of eth2 marks that point.
      if (kept[i].line == "ip -j address show dev eth2") end = i + 1;
    }
    std::vector<Step> until(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(end));
    // Entry 0 is the link listing, the only step whose answer tells about vlan5.
    until[0].output = links(with(applied(), c.vlan));
    script(run, until);
    st = server.routingApply(ctx(), record, &state);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  server.Run = fake.runner();
}

// The host still shows vlan5 in blue. Leaving out the master command would keep it there, so a
// VLAN without a VRF needs an explicit `nomaster`.
TEST_F(HostApplyTest, AVLANOutsideAnyVRFIsDetached) {
  record.plan.vlans[0].vrf.clear();
  auto steps = applySteps(false);
  for (auto& s : steps) {
    if (s.line == "ip link set dev vlan5 master blue") s.line = "ip link set dev vlan5 nomaster";
  }
  script(fake, steps);
  auto st = server.routingApply(ctx(), record, nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// ---- Removal ----

class HostRemoveTest : public HostApplyTest {};

// The audit of the removed record's tables before anything is deleted, here
// on tables holding nothing: per VRF its IPv4 and IPv6 routes and the rules.
std::vector<Step> audit(int vrfs = 2) {
  // Three reads per VRF, so two VRFs give six commands. Empty answers mean that there is nothing
  // in the tables to object to.
  std::vector<Step> s;
  for (int i = 0; i < vrfs; ++i) {
    s.push_back({"ip -N -4 -j route show table all", "[]"});
    s.push_back({"ip -N -6 -j route show table all", "[]"});
    s.push_back({"ip -N -j rule show", "[]"});
  }
  return s;
}

// `steps` with the audit after its first step, the link listing.
std::vector<Step> audited(std::vector<Step> steps) {
  // The audit needs the link listing before it and has to be finished before the first deletion,
  // hence position one. The steps must not be empty.
  auto a = audit();
  steps.insert(steps.begin() + 1, a.begin(), a.end());
  return steps;
}

// Removal of hostRecord() with nothing staying, from a host where it is
// applied; `rerun` after a removal that got as far as the VLAN: blue's route,
// addresses and defaults are gone then.
std::vector<Step> removeAllSteps(bool rerun = false) {
  const std::string blackhole4 =
      route(R"({"type":"blackhole","dst":"default","table":"100","protocol":"200","metric":4278198272})");
  // The IPv6 form names "lo" as device where the IPv4 one names none. The delete command leaves
  // the device out in both cases.
  const std::string blackhole6 =
      route(R"({"type":"blackhole","dst":"default","dev":"lo","table":"100","protocol":"200","metric":4278198272})");
  // Goes in reverse of the apply: routes, addresses and defaults first, then vlan5 and the bridge,
  // and the VRF devices last. eth2 and red's table list nothing, so they cost reads but no
  // deletes. The addresses of vlan5 and kivv20 need no command, as they vanish with their devices.
  std::vector<Step> s = {
      {"ip -N -d -j link show", links(applied())},
      {"ip -N -4 -j route show table all", rerun ? "[]" : route(kStaticRoute)},
      {"ip route delete 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 100 dev eth1"},
      {"ip -j address show dev eth1", addresses("eth1", rerun ? std::vector<listed>{} : std::vector<listed>{{"10.1.0.1", 24}})},
      {"ip address delete 10.1.0.1/24 dev eth1"},
      {"ip -N -4 -j route show table all", rerun ? "[]" : blackhole4},
      {"ip route delete blackhole default metric 4278198272 protocol 200 table 100"},
      {"ip -N -6 -j route show table all", rerun ? "[]" : blackhole6},
      {"ip -6 route delete blackhole default metric 4278198272 protocol 200 table 100"},
      {"ip -j address show dev eth2", addresses("eth2", {})},
      {"ip -N -4 -j route show table all", "[]"},
      {"ip -N -6 -j route show table all", "[]"},
      {"ip link delete dev vlan5"},
      {"ip link set dev eth4 nomaster"},
      {"ip link set dev eth5 nomaster"},
      {"ip link delete dev kivv20"},
      {"ip link delete dev blue"},
      {"ip link delete dev red"},
  };
  if (rerun) {
    // Drops only the deletions of routes and addresses. The listings still run, now with empty
    // answers, and the device steps stay, since the earlier run failed at the first of them.
    std::erase_if(s, [](const Step& x) { return x.line.starts_with("ip route delete") ||
                                                x.line.starts_with("ip -6 route delete") ||
                                                x.line.starts_with("ip address delete"); });
  }
  return s;
}

// With nullptr as the record to keep, nothing is spared and the whole sequence has to run.
TEST_F(HostRemoveTest, WithoutAKeptRecordEveryMarkedObjectGoes) {
  script(fake, audited(removeAllSteps()));
  auto st = server.routingRemoveDelta(ctx(), record, nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// Even when there is nothing to do, the listing and the audit run first; then each object is found
// in the kept record and left alone.
TEST_F(HostRemoveTest, KeepingTheSameRecordRemovesNothing) {
  script(fake, audited({{"ip -N -d -j link show", links(applied())}}));
  auto st = server.routingRemoveDelta(ctx(), record, &record);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(HostRemoveTest, AVRFThatChangesItsTableTakesItsDefaultsDeviceVLANAndRouteAlong) {
  routingRecord keep = record;
  keep.revision = 2;
  // Moves blue from table 100 to 300. The new record cannot take over the device, so it is removed
  // along with vlan5, which belongs to blue, and with what table 100 holds. red and kivv20 are the
  // same in both records and see no command.
  keep.plan.vrfs[0].table = 300;
  script(fake, audited({
                   {"ip -N -d -j link show", links(applied())},
                   {"ip -N -4 -j route show table all", route(kStaticRoute)},
                   {"ip route delete 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 100 dev eth1"},
                   // eth1 keeps its address under the new table.
                   {"ip -N -4 -j route show table all",
                    route(R"({"type":"blackhole","dst":"default","table":"100","protocol":"200","metric":4278198272})")},
                   {"ip route delete blackhole default metric 4278198272 protocol 200 table 100"},
                   {"ip -N -6 -j route show table all", "[]"},
                   {"ip link delete dev vlan5"},
                   {"ip link delete dev blue"},
               }));
  // Order matters here too: vlan5 goes before blue, and the static route before the defaults of
  // its table.
  auto st = server.routingRemoveDelta(ctx(), record, &keep);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(HostRemoveTest, ADeviceInTheKeptRecordsShapeIsLeftInPlace) {
  // A rollback from a request that had made vlan5 VLAN 6 and moved red to 300:
  // the host still carries the previous record's devices.
  routingRecord request = record;
  request.revision = 2;
  // The host listing still has vlan5 with id 5 and red on table 200. That differs from the request
  // being removed but is exactly what the kept record describes, so it is neither a conflict nor
  // something to delete.
  request.plan.vlans[0].id = 6;
  request.plan.vrfs[1].table = 300;
  auto steps = removeAllSteps();
  std::vector<Step> kept;
  for (const auto& s : steps) {
    // Of request's objects, only what the previous record has too stays: all
    // addresses and defaults of blue, vlan5 and red as devices.
    if (s.line == "ip link delete dev vlan5" || s.line == "ip link delete dev red" ||
        s.line.find("address") != std::string::npos || s.line.find("table 100") != std::string::npos ||
        s.line.find("kivv20") != std::string::npos || s.line.find("nomaster") != std::string::npos)
      continue;
    kept.push_back(s);
  }
  // The blue defaults stay (same table), red's go (the request's red is 300).
  kept = {kept[0],
          {"ip -N -4 -j route show table all",
           route(R"({"type":"blackhole","dst":"default","table":"300","protocol":"200","metric":4278198272})")},
          {"ip route delete blackhole default metric 4278198272 protocol 200 table 300"},
          {"ip -N -6 -j route show table all", "[]"}};
  // Of the request only red's table 300 has no counterpart in the kept record, so its default is
  // the one thing deleted. The static route and blue are equal in both.
  script(fake, audited(kept));
  auto st = server.routingRemoveDelta(ctx(), request, &record);
  EXPECT_TRUE(st) << st.error().message();
}

// The devices are checked after the audit but before the first deletion, so a conflict on the last
// device still leaves the earlier routes and addresses in place.
TEST_F(HostRemoveTest, OwnershipConflictsStopBeforeAnythingIsDeleted) {
  struct Case {
    std::string name;
    L device;
    std::string error;
  };
  // Each entry replaces one device of an otherwise intact host: missing marks, a foreign alias, id
  // 9 in place of 5, or a port whose master is neither a VRF nor a bridge of the record.
  const std::vector<Case> cases = {
      {"VRF replaced by an unmarked device", {"blue", "vrf", "0", "", "", 100},
       "refusing to remove an interface whose ownership changed"},
      {"bridge with another alias", {"kivv20", "bridge", kGroup, "mine"},
       "refusing to remove an interface whose ownership changed"},
      {"VLAN with another id", {"vlan5", "vlan", kGroup, kAlias, "blue", 0, 9, "eth3"},
       "refusing to remove an interface whose ownership changed"},
      {"port in an operator's bridge", {"eth1", "", "0", "", "opbr"},
       "refusing to detach a LAN port from an unrelated master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run;
    server.Run = run.runner();
    // The script holds reads only, so a deletion before the refusal would be an unexpected
    // command.
    script(run, audited({{"ip -N -d -j link show", links(with(applied(), c.device))}}));
    auto st = server.routingRemoveDelta(ctx(), record, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  server.Run = fake.runner();
}

// The route lies in blue's table 100, but protocol 4 and this destination fit nothing in the
// record. The first read of the audit already shows it, so neither the IPv6 routes nor the rules
// are read.
TEST_F(HostRemoveTest, AnUnexplainedRouteInAnOwnedTableStopsTheRemovalBeforeAnyDeletion) {
  script(fake, {{"ip -N -d -j link show", links(applied())},
                {"ip -N -4 -j route show table all",
                 route(R"({"dst":"203.0.113.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"4","metric":0})")}});
  auto st = server.routingRemoveDelta(ctx(), record, nullptr);
  ASSERT_FALSE(st);
  // The message gives table, family and the route's fields so that an operator can find it. The
  // type is empty because the listing has no such key for this route.
  EXPECT_EQ(st.error().message(),
            "owned routing table contains an unowned route; console reconciliation required: table=100 family=-4 "
            R"(dst="203.0.113.0/24" protocol="4" type="" gateway="10.1.0.9" dev="eth1" metric=0)");
}

TEST_F(HostRemoveTest, AFailingCommandEndsTheRemovalAndTheNextRunCompletesIt) {
  auto steps = removeAllSteps();
  std::vector<Step> until;
  for (auto& s : steps) {
    until.push_back(s);
    // By now the static route, eth1's address and blue's defaults are deleted, while all devices
    // still exist.
    if (s.line == "ip link delete dev vlan5") {
      until.back().fails = true;
      break;
    }
  }
  script(fake, audited(until));
  auto st = server.routingRemoveDelta(ctx(), record, nullptr);
  ASSERT_FALSE(st);
  ASSERT_TRUE(fake.verify());

  // What went before is gone from the host now.
  script(fake, audited(removeAllSteps(true)));
  // The second run gets the same device listing but empty route and address answers, so it passes
  // over what is gone and takes up the work at vlan5.
  st = server.routingRemoveDelta(ctx(), record, nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(HostRemoveTest, DeleteDefaultDeletesOnlyThisRecordsBlackholesAsTheKernelListsThem) {
  // Six defaults of which just the first fits without migration. The others differ in protocol
  // (196 and 4), metric (100), table (101), or in being a gateway route and not a blackhole.
  const std::string listing = route(
      R"({"type":"blackhole","dst":"default","table":"100","protocol":"200","metric":4278198272},)"
      R"({"type":"blackhole","dst":"default","table":"100","protocol":"196","metric":4278198272},)"
      R"({"type":"blackhole","dst":"default","table":"100","protocol":"4","metric":4278198272},)"
      R"({"type":"blackhole","dst":"default","table":"100","protocol":"200","metric":100},)"
      R"({"type":"blackhole","dst":"default","table":"101","protocol":"200","metric":4278198272},)"
      R"({"dst":"default","gateway":"10.1.0.9","table":"100","protocol":"200","metric":4278198272})");
  // Not migrating: only protocol 200.
  script(fake, {{"ip -N -6 -j route show table all", listing},
                {"ip -6 route delete blackhole default metric 4278198272 protocol 200 table 100"}});
  // The family option is used both for the listing and for the delete.
  auto st = server.routingDeleteDefault(ctx(), record, 100, "-6");
  ASSERT_TRUE(st) << st.error().message();
  // Migrating: both copies.
  record.routeProtocolMigration = true;
  script(fake, {{"ip -N -4 -j route show table all", listing},
                {"ip route delete blackhole default metric 4278198272 protocol 200 table 100"},
                {"ip route delete blackhole default metric 4278198272 protocol 196 table 100", "", true}});
  // The protocol 200 copy is deleted before the 196 delete fails. The error comes back all the
  // same, so a half-finished cleanup does not count as success.
  st = server.routingDeleteDefault(ctx(), record, 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
}

// ---- Access VLAN bridges ----

TEST_F(HostApplyTest, BridgeWithoutVRFLeavesAnyVRF) {
  // Clearing the VRF turns the master command into `nomaster`, and without addresses there is not
  // even an address listing.
  record.plan.switchVLANs[0].vrf.clear();
  record.plan.switchVLANs[0].addresses = {};
  script(fake, {{"ip link set dev kivv20 alias kiv:standalone:v1"},
                {"nmcli device set kivv20 managed no"},
                {"ip link set dev kivv20 nomaster"},
                {"ip link set dev eth4 master kivv20"},
                {"ip link set dev eth5 master kivv20"},
                {"ip link set dev kivv20 up"}});
  // The apply of a bridge takes a decoded map and reads no links itself, so the listing text is
  // decoded here and is absent from the script.
  auto live = decodeRoutingLinks(links(applied()));
  ASSERT_TRUE(live);
  auto st = server.routingSwitchApply(ctx(), record, *live);
  EXPECT_TRUE(st) << st.error().message();

  // Without access VLANs in the plan the call succeeds and runs nothing, even though kivv20 is
  // still in the map.
  record.plan.switchVLANs = {};
  st = server.routingSwitchApply(ctx(), record, *live);
  EXPECT_TRUE(st);
}

// Removal compares old and kept bridge item by item: what both have stays, and what only the old
// one has is released or deleted.
TEST_F(HostRemoveTest, BridgeRemovalKeepsWhatTheKeptRecordDeclares) {
  record.plan.switchVLANs[0].ports = {"eth4", "eth5", "eth6"};
  record.plan.switchVLANs[0].addresses = {"10.20.0.1/24", "10.21.0.1/24"};
  routingRecord keep = record;
  // eth4 stays, eth5 moves to another access VLAN, eth6 leaves (an operator
  // already moved it), 10.21.0.1/24 goes.
  keep.plan.switchVLANs[0].ports = {"eth4"};
  keep.plan.switchVLANs[0].addresses = {"10.20.0.1/24"};
  // Gives eth5 to kivv30. Removal only takes it out of kivv20; joining the new bridge is left to
  // the apply.
  keep.plan.switchVLANs.push_back(RoutingSwitchVLAN{.name = "kivv30", .id = 30, .vrf = "red", .ports = {"eth5"}});
  auto host = applied();
  // The record lists eth6 as a port of kivv20, but its live master is another bridge, so it must
  // not be detached from there.
  host.push_back({"eth6", "", "0", "", "opbr"});
  auto live = decodeRoutingLinks(links(host));
  ASSERT_TRUE(live);
  script(fake, {{"ip link set dev eth5 nomaster"},
                {"ip -j address show dev kivv20", addresses("kivv20", {{"10.20.0.1", 24}, {"10.21.0.1", 24}})},
                {"ip address delete 10.21.0.1/24 dev kivv20"}});
  auto st = server.routingSwitchRemove(ctx(), record, &keep, *live);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(fake.verify());

  // Nothing stays: enslaved ports are released and the bridge deleted; a
  // bridge already gone costs no command.
  script(fake, {{"ip link set dev eth4 nomaster"}, {"ip link set dev eth5 nomaster"}, {"ip link delete dev kivv20"}});
  // The map is the same as before, so eth4 and eth5 still count as members and are released, while
  // eth6 is skipped again because of its foreign master.
  st = server.routingSwitchRemove(ctx(), record, nullptr, *live);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(fake.verify());
  auto gone = decodeRoutingLinks(links(ports()));
  ASSERT_TRUE(gone);
  (*gone)["eth4"].master.clear();
  (*gone)["eth5"].master.clear();
  // The map has no kivv20 and, once their masters are cleared, no port of it, so a second removal
  // is a success without commands.
  st = server.routingSwitchRemove(ctx(), record, nullptr, *gone);
  EXPECT_TRUE(st);
}

// ---- Static routes ----

TEST(StaticRouteTest, ChosenInterface) {
  // Tests how a route without an interface finds one: by the address in its VRF whose subnet
  // contains the next hop.
  routingRecord r = testrecords::record(testplans::basic());
  r.plan.vrfs[0].addresses = {{"eth1", "10.1.0.1/24"}, {"eth2", "10.3.0.1/24"}};
  r.plan.vlans = {testplans::vlan("vlan20", "eth3", 20, "blue", {"10.4.0.1/24"}),
                  testplans::vlan("vlan21", "eth3", 21, "red", {"10.5.0.1/24"})};
  r.plan.switchVLANs = {RoutingSwitchVLAN{.name = "kivv30", .id = 30, .vrf = "blue", .addresses = {"10.5.0.1/24"}}};
  struct Case {
    std::string interface, nextHop, want;
  };
  for (const auto& c : std::vector<Case>{
           {"eth9", "10.1.0.9", "eth9"},  // its own
           {"", "10.1.0.9", "eth1"},
           {"", "10.3.0.9", "eth2"},
           {"", "10.4.0.9", "vlan20"},
           {"", "10.5.0.9", "kivv30"},  // vlan21 is in red
           {"", "10.1.0.0", ""},        // the network address is no usable peer
           {"", "10.1.0.1", ""},        // nor the own address
           {"", "192.0.2.1", ""},
       }) {
    RoutingStaticRoute route{.vrf = "blue", .interface = c.interface, .destination = "198.51.100.0/24",
                             .nextHop = c.nextHop, .metric = 10};
    EXPECT_EQ(routingStaticInterface(r, route), c.want) << c.nextHop;
  }
}

TEST(StaticRouteTest, InstalledForm) {
  // Matching decides both whether an add is skipped and which routes are deleted. Too loose a
  // match would delete foreign routes, too strict a one would add a route again.
  routingRecord r = testrecords::hostRecord();
  routingRecord migrating = r;
  migrating.routeProtocolMigration = true;
  const RoutingStaticRoute p = r.plan.staticRoutes[0];
  RoutingStaticRoute withDev = p;
  withDev.interface = "eth1";
  RoutingStaticRoute defaultRoute = p;
  // The kernel prints this destination as "default" and a /32 without its length, so both
  // spellings have to be treated as equal.
  defaultRoute.destination = "0.0.0.0/0";
  RoutingStaticRoute host = p;
  host.destination = "192.0.2.1/32";
  const routingRouteEntry base{.gateway = "10.1.0.9", .destination = "198.51.100.0/24", .protocol = "200",
                               .metric = 10, .device = "eth1", .table = "100"};
  // Copies the base entry and changes one thing, so a failing case points to the field that was
  // compared wrongly.
  auto changed = [&](auto f) {
    routingRouteEntry e = base;
    f(e);
    return e;
  };
  struct Case {
    std::string name;
    routingRouteEntry kernel;
    RoutingStaticRoute route;
    // The records decide which protocols count: 200 for hostRecord(), and 196 as well when a
    // record is under migration.
    std::vector<const routingRecord*> records;
    bool want;
  };
  const std::vector<Case> cases = {
      {"installed", base, p, {&r}, true},
      {"named interface", base, withDev, {&r}, true},
      {"unicast type", changed([](auto& e) { e.type = "unicast"; }), p, {&r}, true},
      {"default", changed([](auto& e) { e.destination = "default"; }), defaultRoute, {&r}, true},
      {"host route", changed([](auto& e) { e.destination = "192.0.2.1"; }), host, {&r}, true},
      {"protocol 4", changed([](auto& e) { e.protocol = "4"; }), p, {&r}, false},
      {"blackhole", changed([](auto& e) { e.type = "blackhole"; }), p, {&r}, false},
      {"other device", changed([](auto& e) { e.device = "eth2"; }), p, {&r}, false},
      {"other device than named", changed([](auto& e) { e.device = "eth2"; }), withDev, {&r}, false},
      {"other metric", changed([](auto& e) { e.metric = 11; }), p, {&r}, false},
      {"other gateway", changed([](auto& e) { e.gateway = "10.1.0.8"; }), p, {&r}, false},
      {"multipath", changed([](auto& e) { e.gateway.clear(); e.nextHops = {{"10.1.0.9", "eth1"}}; }), p, {&r}, false},
      {"196 under migration", changed([](auto& e) { e.protocol = "196"; }), p, {&migrating}, true},
      {"196 without migration", changed([](auto& e) { e.protocol = "196"; }), p, {&r}, false},
      {"196 with no record", changed([](auto& e) { e.protocol = "196"; e.device = "eth7"; }), p, {}, true},
  };
  // The last case passes no record at all: protocol 196 is then accepted and, as the route names
  // no interface, so is eth7. With a record the device has to be the one derived from the next
  // hop.
  for (const auto& c : cases) EXPECT_EQ(routingStaticMatch(c.kernel, c.route, c.records), c.want) << c.name;
}

// This decides whether a route in an owned table can be explained. A route that fails here is one
// that the audit before a removal would stop at.
TEST(StaticRouteTest, OwnedByAStaticRouteOrABGPInstanceOfTheTable) {
  routingRecord r = testrecords::hostRecord();
  RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2");
  n.importPrefixes = {"203.0.113.0/24"};
  r.plan.bgp = {RoutingBGP{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                           .neighbors = {n}}};
  const routingRouteEntry stat{.gateway = "10.1.0.9", .destination = "198.51.100.0/24", .protocol = "200",
                               .metric = 10, .device = "eth1", .table = "100"};
  // Table, protocol, metric and prefix all have to fit the BGP instance. The changes below break
  // them one at a time.
  routingRouteEntry bird{.gateway = "10.1.0.2", .destination = "203.0.113.0/24", .protocol = "bird",
                         .metric = 32, .device = "eth1", .table = "100"};
  EXPECT_TRUE(routingProtocolOwned(stat, 100, {&r}));
  // The same route is not owned when asked about table 200, and a null record is skipped, so it
  // owns nothing.
  EXPECT_FALSE(routingProtocolOwned(stat, 200, {&r}));
  EXPECT_FALSE(routingProtocolOwned(stat, 100, {nullptr}));
  EXPECT_TRUE(routingProtocolOwned(bird, 100, {&r}));
  // The listing may give the protocol by name or by number; "bird" and 12 are the same one.
  bird.protocol = "12";
  EXPECT_TRUE(routingProtocolOwned(bird, 100, {&r}));
  bird.metric = 20;
  EXPECT_FALSE(routingProtocolOwned(bird, 100, {&r}));
  bird.metric = 32;
  bird.protocol = "186";  // FRR's protocol, not BIRD's
  EXPECT_FALSE(routingProtocolOwned(bird, 100, {&r}));
  // Changing the backend makes 186 the accepted protocol, so the entry refused just before is now
  // owned.
  r.plan.bgp[0].backend = "frr";
  EXPECT_TRUE(routingProtocolOwned(bird, 100, {&r}));
  bird.destination = "203.0.114.0/24";  // not admitted by the neighbour
  EXPECT_FALSE(routingProtocolOwned(bird, 100, {&r}));
}

TEST_F(HostApplyTest, StaticRoutesInstallOnceAndRemoveEveryCopy) {
  record.plan.staticRoutes.push_back(RoutingStaticRoute{.vrf = "red", .interface = "eth2",
                                                        .destination = "0.0.0.0/0", .nextHop = "10.2.0.9",
                                                        .metric = 5});
  // The table is listed again before each route, so a route is judged by the state that the
  // previous add left behind.
  script(fake, {{"ip -N -4 -j route show table all", "[]"},
                {"ip route add 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 100 dev eth1"},
                {"ip -N -4 -j route show table all", "[]"},
                {"ip route add 0.0.0.0/0 via 10.2.0.9 metric 5 protocol 200 table 200 dev eth2"}});
  ASSERT_TRUE(server.routingStatic(ctx(), record, false));
  const std::string both = route(
      kStaticRoute + "," +
      R"({"dst":"default","gateway":"10.2.0.9","dev":"eth2","table":"200","protocol":"200","metric":5})");
  script(fake, {{"ip -N -4 -j route show table all", both}, {"ip -N -4 -j route show table all", both}});
  ASSERT_TRUE(server.routingStatic(ctx(), record, false));
  ASSERT_TRUE(fake.verify());

  // An operator's copy with protocol 4 is no installed form: the add runs and
  // the kernel's refusal comes back.
  record.plan.staticRoutes.pop_back();
  script(fake, {{"ip -N -4 -j route show table all", route(R"({"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"4","metric":10})")},
                {"ip route add 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 100 dev eth1",
                 "RTNETLINK answers: File exists", true}});
  // The differing protocol makes the operator's route foreign. It is neither taken over nor
  // replaced; the add fails and the caller learns of the clash.
  ASSERT_FALSE(server.routingStatic(ctx(), record, false));
  ASSERT_TRUE(fake.verify());

  // Migration: both copies go, each by the protocol the kernel lists.
  record.routeProtocolMigration = true;
  const std::string copies = route(
      kStaticRoute + "," +
      R"({"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"196","metric":10})");
  script(fake, {{"ip -N -4 -j route show table all", copies},
                {"ip route delete 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 100 dev eth1"},
                {"ip route delete 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 196 table 100 dev eth1"}});
  // For removal one listing per route is enough: each entry that matches is deleted, and here both
  // copies do.
  ASSERT_TRUE(server.routingStatic(ctx(), record, true));
}

// A VLAN with DHCP has no address in the plan, so whether the next hop can be reached depends on
// the lease kept in the record.
TEST_F(HostApplyTest, StaticRoutesThroughADHCPVLANWaitForAFittingLease) {
  record.plan.vlans[0].ipv4Method = "dhcp";
  record.plan.vlans[0].addresses = {};
  record.plan.staticRoutes[0].interface = "vlan5";
  record.plan.staticRoutes[0].nextHop = "10.5.0.9";
  // No lease, then a lease whose subnet lacks the next hop: nothing runs.
  ASSERT_TRUE(server.routingStatic(ctx(), record, false));
  record.dhcp["vlan5"].lease = {"10.6.0.20/24", "10.6.0.1"};
  ASSERT_TRUE(server.routingStatic(ctx(), record, false));
  record.dhcp["vlan5"].lease = {"10.5.0.20/24", "10.5.0.1"};
  script(fake, {{"ip -N -4 -j route show table all", "[]"},
                {"ip route add 198.51.100.0/24 via 10.5.0.9 metric 10 protocol 200 table 100 dev vlan5"}});
  EXPECT_TRUE(server.routingStatic(ctx(), record, false));
}

// ---- Installed roles ----

TEST(RoutingRolesTest, InstalledRolesMustMatchThePlan) {
  // /etc is the sandbox's own overlay.
  std::filesystem::create_directories("/etc/kiv/identity");
  // Sets the mode explicitly, so the files do not depend on the umask of the test run.
  auto write = [](const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::trunc) << content;
    ::chmod(path.c_str(), 0644);
  };
  const RoutingPlan plan = testplans::basic();  // management mgmt0, WAN wan0, ports eth1 and eth2
  // One text covers every mismatch but a missing LAN port, which has its own message.
  const std::string general = "assign matching installed Management, WAN and LAN roles before routing activation";
  struct Case {
    std::string identity;  // interface
    std::string roles;     // file content; empty: no file
    std::string want;      // error; empty: the roles
  };
  // In the first case order and the extra port eth3 do not matter: the plan's ports only have to
  // be among the LAN roles. With eth1 alone the port message appears, but an empty list counts as
  // no LAN role at all and gives the general one. The management interface has to agree in the
  // identity file, the roles file and the plan.
  const std::vector<Case> cases = {
      {"mgmt0", R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth2","eth1","eth3"]})", ""},
      {"mgmt0", R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1"]})",
       "routing-owned ports must remain assigned LAN roles"},
      {"mgmt0", R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":[]})", general},
      {"mgmt0", R"({"managementInterface":"mgmt0","wanInterface":"wan1","lanInterfaces":["eth1","eth2"]})", general},
      {"mgmt0", R"({"managementInterface":"eth9","wanInterface":"wan0","lanInterfaces":["eth1","eth2"]})", general},
      {"eth9", R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1","eth2"]})", general},
      {"mgmt0", "", general},  // only the installed management role
  };
  Server server;
  // The comparison with the plan only takes place with this switch on; the end of the test turns
  // it off.
  server.EnableManagement = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    write("/etc/kiv/identity/management.json", R"({"interface":")" + c.identity + R"(","address":"192.0.2.10"})");
    // Removes the previous case's roles file. Otherwise the case without a file would read the old
    // one.
    std::filesystem::remove(kRolesPath);
    if (!c.roles.empty()) write(kRolesPath, c.roles);
    auto got = server.routingRoles(plan);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      // The roles themselves are returned, not just a verdict, so the caller can go on working
      // with them.
      EXPECT_EQ((*got)->wanInterface, "wan0");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // Without management safeguards the roles come back unchecked.
  server.EnableManagement = false;
  auto got = server.routingRoles(plan);
  ASSERT_TRUE(got);
  // The last case left no roles file, so the result is empty. With management enabled the same
  // state was an error a moment ago.
  EXPECT_FALSE(got->has_value());
}

// ---- VLAN retention ----

TEST(VLANRetainedTest, OnlyAnUnchangedVLANInAnUnchangedSettingStays) {
  // The base has vlan5 on eth3 in blue. Retention lets an apply skip the VLAN, so each setting
  // that could affect it has to be compared.
  const routingRecord base = testrecords::hostRecord();
  struct Case {
    std::string name;
    // Changes a copy of the base, so the cases do not build on each other.
    std::function<void(routingRecord&)> change;
    bool want;
  };
  // Unrelated changes leave the VLAN alone: red's table, another port in blue, or an absent list
  // written as empty. Its own address, blue's table, its parent's baseline or VRF and a route
  // through it do not, and neither do the record-wide protocol, migration, management and WAN
  // settings.
  const std::vector<Case> cases = {
      {"same", [](routingRecord&) {}, true},
      {"another revision and unrelated VRF", [](routingRecord& r) { r.revision = 7; r.plan.vrfs[1].table = 300; }, true},
      {"absent list written as []", [](routingRecord& r) { r.plan.bgp = PlanList<RoutingBGP>::emptyList(); }, true},
      {"route protocol", [](routingRecord& r) { r.routeProtocol = 0; }, false},
      {"migration mark", [](routingRecord& r) { r.routeProtocolMigration = true; }, false},
      {"management", [](routingRecord& r) { r.plan.management = "mgmt1"; }, false},
      {"wan", [](routingRecord& r) { r.plan.wan = "wan1"; }, false},
      {"management networks", [](routingRecord& r) { r.plan.managementCIDRs.push_back("192.168.101.0/24"); }, false},
      {"VLAN address", [](routingRecord& r) { r.plan.vlans[0].addresses = {"10.5.0.2/24"}; }, false},
      {"VLAN gone", [](routingRecord& r) { r.plan.vlans = {}; }, false},
      {"its VRF's table", [](routingRecord& r) { r.plan.vrfs[0].table = 300; }, false},
      {"parent baseline", [](routingRecord& r) { r.baselines["eth3"].up = false; }, false},
      {"parent joins a VRF", [](routingRecord& r) { r.plan.vrfs[1].interfaces.push_back("eth3"); }, false},
      {"route through it", [](routingRecord& r) { r.plan.staticRoutes[0].interface = "vlan5"; }, false},
      {"VRF's ports", [](routingRecord& r) { r.plan.vrfs[0].interfaces.push_back("eth7"); }, true},
  };
  for (const auto& c : cases) {
    routingRecord to = base;
    c.change(to);
    EXPECT_EQ(routingVLANRetained(&base, &to, "vlan5"), c.want) << c.name;
  }
  // Without a record on one side there is nothing to retain. A name that neither record declares
  // is not retained either, even between identical records.
  EXPECT_FALSE(routingVLANRetained(nullptr, &base, "vlan5"));
  EXPECT_FALSE(routingVLANRetained(&base, nullptr, "vlan5"));
  EXPECT_FALSE(routingVLANRetained(&base, &base, "vlan6"));
}

}  // namespace
}  // namespace kiv::hostnetwork
