// DHCP VLAN profiles, lease rules, journal checks, and the NetworkManager
// reads on recorded nmcli answers through a scripted runner.
#include "hostnetwork/routing_dhcp.h"

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"
#include "kivtest/paths.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testplans::vlan;
using testrecords::uuid;

// The scripted runner is told the program path as well as the arguments, so these have to equal
// the paths the server calls.
constexpr char kNmcli[] = "/usr/bin/nmcli";
constexpr char kIP[] = "/usr/sbin/ip";

platform::Context ctx() { return platform::Context::background(); }

// vl30 on eth3 in blue, a DHCP VLAN taking its default route from the lease;
// vl31 on eth3 in red, a DHCP VLAN without; vl9 a static VLAN in red with
// 10.9.0.1/24; vl40 a DHCP VLAN in the main table.
RoutingVLAN dhcpVLAN(std::string name, std::int64_t id, std::string vrf, bool defaultRoute) {
  RoutingVLAN v = vlan(std::move(name), "eth3", id, std::move(vrf));
  // The method makes this a DHCP VLAN. Without it the VLAN would be treated as a static one, which
  // may not have an entry in the record.
  v.ipv4Method = "dhcp";
  v.dhcpDefaultRoute = defaultRoute;
  return v;
}

routingRecord dhcpRecord() {
  RoutingPlan p = testplans::basic();
  // The order matters: the lease table further down takes vlans[0] for vl30.
  p.vlans = {dhcpVLAN("vl30", 30, "blue", true), dhcpVLAN("vl31", 31, "red", false),
             vlan("vl9", "eth3", 9, "red", {"10.9.0.1/24"}), dhcpVLAN("vl40", 40, "", false)};
  routingRecord r = testrecords::record(p);
  // One entry for each DHCP VLAN, with a UUID made from the VLAN id, and none for the static vl9.
  // An entry there would be refused as unowned.
  for (int id : {30, 31, 40}) r.dhcp["vl" + std::to_string(id)] = {.uuid = uuid(id)};
  return r;
}

// The result refers into the record passed in, so that record has to outlive it and its VLAN list
// must not be changed meanwhile.
const RoutingVLAN& vlanOf(const routingRecord& r, std::string_view name) {
  for (const auto& v : r.plan.vlans) {
    if (v.name == name) return v;
  }
  // A mistyped name ends the test with this exception, as there is no VLAN that a reference could
  // be returned to.
  throw std::logic_error("no such VLAN in the test record");
}

std::string recorded(const std::string& name) {
  std::ifstream in(std::string(kivtest::sourceRoot()) + "/internal/hostnetwork/testdata/dhcp-lease/" + name);
  // The check does not stop the test: a file that cannot be opened is reported by name, and the
  // caller goes on with an empty string.
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  // Every value ends its own line, so an empty property becomes an empty line and the number of
  // lines equals the number of values.
  for (const auto& v : values) out += v + "\n";
  return out;
}

// The keys in their fixed order, separated by commas, as the guard passes them to nmcli in a
// single argument.
std::string allKeys() {
  std::string out;
  for (const auto& k : dhcpProfileKeys()) out += (out.empty() ? "" : ",") + k;
  return out;
}

std::string message(const platform::Status& st) { return st ? std::string() : st.error().message(); }

// ---- Profile values ----

TEST(DHCPProfileTest, ValuesFollowTheRecordAndTheVLAN) {
  const routingRecord r = dhcpRecord();
  ASSERT_EQ(dhcpProfileKeys().size(), 24u);
  const auto blue = dhcpProfileValues(r, vlanOf(r, "vl30"));
  // The two values of 100 in a row are unrelated: the first is the routing table of blue, the
  // second stays 100 whatever the VRF, as the cases below show with red, where they are 200 and
  // 100.
  EXPECT_EQ(blue, (std::vector<std::string>{"kiv-routing-dhcp-vl30", uuid(30), "vlan", "vl30", "no", "blue", "vrf",
                                            "eth3", "30", "auto", "", "", "100", "100", "yes", "yes", "yes", "20",
                                            "no", "", "", "", "", "disabled"}));

  // Only the fields that vary are listed. Master and slave are both empty outside a VRF, and the
  // table is then 254, the kernel's main table.
  struct Case {
    std::string name;
    RoutingVLAN vlan;
    std::string uuid, master, slave, table;
  };
  RoutingVLAN metric = dhcpVLAN("vl30", 30, "blue", true);
  // The plan's own metric is set to 7, yet the profile value at index 13 must remain 100.
  metric.dhcpRouteMetric = 7;
  const std::vector<Case> cases = {
      {"main table", dhcpVLAN("vl40", 40, "", false), uuid(40), "", "", "254"},
      {"red", dhcpVLAN("vl31", 31, "red", false), uuid(31), "red", "vrf", "200"},
      {"VRF the plan lacks", dhcpVLAN("vl31", 31, "green", false), uuid(31), "green", "vrf", "0"},
      {"no entry", dhcpVLAN("vl77", 77, "blue", false), "", "blue", "vrf", "100"},
      {"route metric is never NetworkManager's", metric, uuid(30), "blue", "vrf", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = dhcpProfileValues(r, c.vlan);
    // Stops the test on a wrong size, since the lines below index into the list without a further
    // check.
    ASSERT_EQ(v.size(), 24u);
    EXPECT_EQ(v[0], "kiv-routing-dhcp-" + c.vlan.name);
    EXPECT_EQ(v[1], c.uuid);
    EXPECT_EQ(v[5], c.master);
    EXPECT_EQ(v[6], c.slave);
    EXPECT_EQ(v[12], c.table);
    EXPECT_EQ(v[13], "100");
  }
}

// ---- Lease rules ----

TEST(DHCPLeaseRulesTest, EveryRuleInOrder) {
  const routingRecord r = dhcpRecord();
  // routed takes its default route from the lease and plain does not, so any router on plain is
  // refused. plain is in red, the VRF whose interfaces and static VLAN the overlap rows hit.
  const RoutingVLAN& routed = vlanOf(r, "vl30");
  const RoutingVLAN& plain = vlanOf(r, "vl31");
  struct Case {
    std::string address, gateway;
    const RoutingVLAN* vlan;
    std::string want;
  };
  const std::string unsafe = "unsafe DHCP IPv4 lease", edge = "DHCP leased a network or broadcast address",
                    router = "unsafe DHCP router";
  const std::vector<Case> cases = {
      {"192.0.2.10/24", "", &plain, ""},
      {"192.0.2.10/24", "192.0.2.1", &routed, ""},
      {"192.0.2.10/31", "", &plain, ""},
      {"192.0.2.11/31", "192.0.2.10", &routed, ""},
      {"192.0.2.10/32", "", &plain, ""},
      {"192.0.2.0/24", "", &plain, edge},
      {"192.0.2.255/24", "", &plain, edge},
      {"192.0.2.8/30", "", &plain, edge},
      {"192.0.2.10/0", "", &plain, unsafe},
      {"169.254.3.4/16", "", &plain, unsafe},
      {"127.0.0.2/8", "", &plain, unsafe},
      {"224.0.0.5/24", "", &plain, unsafe},
      {"2001:db8::10/64", "", &plain, unsafe},
      {"192.0.2.10", "", &plain, unsafe},
      {"", "", &plain, unsafe},
      {"192.168.100.9/24", "", &plain, "DHCP lease overlaps management"},
      {"192.168.0.9/16", "", &plain, "DHCP lease overlaps management"},
      {"192.168.100.130/25", "", &plain, "DHCP lease overlaps management"},
      {"10.1.0.9/24", "", &plain, "DHCP lease overlaps another data interface in the VRF"},
      {"10.2.0.9/16", "", &plain, "DHCP lease overlaps another data interface in the VRF"},
      {"10.9.0.9/24", "", &plain, "DHCP lease overlaps another data VLAN in the VRF"},
      {"192.0.2.10/24", "192.0.2.1", &plain, router},
      {"192.0.2.10/24", "192.0.2.10", &routed, router},
      {"192.0.2.10/24", "192.0.2.0", &routed, router},
      {"192.0.2.10/24", "192.0.2.255", &routed, router},
      {"192.0.2.10/24", "198.51.100.1", &routed, router},
      {"192.0.2.10/32", "192.0.2.10", &routed, router},
      {"192.0.2.10/24", "192.0.2.1 192.0.2.2", &routed, router},
      {"192.0.2.10/24", "garbage", &routed, router},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " via " + c.gateway + " on " + c.vlan->name);
    // The function gets the plan and the lease but no record, so leases of other DHCP VLANs play
    // no part in these rules.
    EXPECT_EQ(message(validateLease(r.plan, *c.vlan, {c.address, c.gateway})), c.want);
  }
}

// ---- Journal checks ----

TEST(DHCPJournalTest, EntriesAreCheckedWhole) {
  using Edit = std::function<void(routingRecord&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  const std::string identity = "incomplete DHCP recovery identity", state = "invalid ready DHCP recovery state";
  // An entry may be empty apart from its UUID, which is the state of a VLAN that has not had a
  // lease yet. What is filled in has to be sound even when ready is not set.
  const std::vector<Case> cases = {
      {"empty entries", [](routingRecord&) {}, ""},
      {"ready leases",
       [](routingRecord& r) {
         // The earlier lease is in another network than the current one. Each is checked against
         // the plan by itself, with its own router.
         r.dhcp["vl30"] = {uuid(30), true, {"192.0.2.10/24", "192.0.2.1"}, routingDHCPLease{"198.51.100.7/24", "198.51.100.1"}};
         // vl31 takes no default route from DHCP, so it can be ready without a router.
         r.dhcp["vl31"] = {uuid(31), true, {"203.0.113.7/24", ""}, std::nullopt};
       },
       ""},
      {"upper-case UUID", [](routingRecord& r) { r.dhcp["vl30"].uuid = "0B1C2D3E-4F50-6172-8394-00000000001E"; }, ""},
      {"previous lease with neither member", [](routingRecord& r) { r.dhcp["vl30"].previous = routingDHCPLease{}; }, ""},
      {"missing entry", [](routingRecord& r) { r.dhcp.erase("vl31"); }, identity},
      {"malformed UUID", [](routingRecord& r) { r.dhcp["vl31"].uuid = "vl31-profile"; }, identity},
      {"shared UUID", [](routingRecord& r) { r.dhcp["vl40"].uuid = uuid(30); }, identity},
      {"shared UUID in other case",
       [](routingRecord& r) {
         r.dhcp["vl30"].uuid = "0b1c2d3e-4f50-6172-8394-00000000001e";
         r.dhcp["vl31"].uuid = "0b1c2d3e-4f50-6172-8394-00000000001e";
       },
       identity},
      {"entry of a static VLAN", [](routingRecord& r) { r.dhcp["vl9"] = {.uuid = uuid(9)}; }, "unowned DHCP recovery resource"},
      {"entry of no VLAN", [](routingRecord& r) { r.dhcp["vl99"] = {.uuid = uuid(99)}; }, "unowned DHCP recovery resource"},
      {"ready without lease", [](routingRecord& r) { r.dhcp["vl31"].ready = true; }, state},
      {"ready without router",
       [](routingRecord& r) {
         // vl30 takes its default route from the lease. An address alone is therefore not enough
         // for it to be ready, though the same lease would do for vl31.
         r.dhcp["vl30"].ready = true;
         r.dhcp["vl30"].lease = {"192.0.2.10/24", ""};
       },
       state},
      {"unsafe lease", [](routingRecord& r) { r.dhcp["vl31"].lease = {"10.9.0.7/24", ""}; },
       "DHCP lease overlaps another data VLAN in the VRF"},
      {"unsafe previous lease", [](routingRecord& r) { r.dhcp["vl30"].previous = routingDHCPLease{"192.168.100.7/24", ""}; },
       "DHCP lease overlaps management"},
      {"router on a VLAN without DHCP default route",
       [](routingRecord& r) { r.dhcp["vl31"].lease = {"192.0.2.10/24", "192.0.2.1"}; }, "unsafe DHCP router"},
      {"router without lease", [](routingRecord& r) { r.dhcp["vl30"].lease = {"", "192.0.2.1"}; },
       "DHCP recovery gateway without lease"},
      {"previous router without lease", [](routingRecord& r) { r.dhcp["vl30"].previous = routingDHCPLease{"", "192.0.2.1"}; },
       "DHCP recovery gateway without lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits a new record, so exactly one thing is wrong at a time and the expected
    // message can be tied to it.
    routingRecord r = dhcpRecord();
    c.edit(r);
    EXPECT_EQ(message(validateDHCP(r)), c.want);
  }
  // A plan without DHCP VLANs needs no entries, so an empty map is valid there.
  EXPECT_TRUE(validateDHCP(testrecords::record(testplans::basic())));
}

// ---- Guard ----

class DHCPReadTest : public ::testing::Test {
 protected:
  void SetUp() override { server.Run = run.runner(); }

  // Declared before server, whose Run is taken from it in SetUp, and so destroyed after it.
  FakeRunner run;
  Server server;
  routingRecord record = dhcpRecord();
};

// The guard reads twice: first the list of saved UUIDs, then all the properties of the profile it
// looks for. A wrong number of lines is a changed shape, a wrong value on any line is changed
// ownership.
TEST_F(DHCPReadTest, GuardComparesAllValues) {
  const RoutingVLAN& v = vlanOf(record, "vl30");
  const std::string saved = uuid(1) + "\n" + uuid(30) + "\n";
  auto values = dhcpProfileValues(record, v);
  auto changed = values;
  // One of the values that must be empty. A property that was filled in later counts as a change
  // just like one that was altered.
  changed[21] = "192.0.2.53";
  auto shorter = values;
  // Leaves 23 values, so the comparison fails on the count before any value matters.
  shorter.pop_back();
  struct Case {
    std::string name, answer;
    std::string want;  // "" for present
  };
  std::string crlf;
  for (const auto& x : values) crlf += x + "\r\n";
  // One final line feed may be there or not, and a carriage return before it is dropped. Nothing
  // else is forgiven: a second line feed makes a 25th line, and a blank after the last value makes
  // that value differ.
  const std::vector<Case> cases = {
      {"as created", joined(values), ""},
      {"carriage returns", crlf, ""},
      {"no final line feed", joined(values).substr(0, joined(values).size() - 1), ""},
      {"operator's DNS server", joined(changed), "DHCP profile ownership changed; console reconciliation required"},
      {"a property fewer", joined(shorter), "DHCP profile shape changed; console reconciliation required"},
      {"a line more", joined(values) + "\n", "DHCP profile shape changed; console reconciliation required"},
      {"trailing blank", joined(values).substr(0, joined(values).size() - 1) + " \n",
       "DHCP profile ownership changed; console reconciliation required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are scripted for every case, in the order in which the guard asks for them.
    run.expect(kNmcli, {"-g", "UUID", "connection", "show"}).returns(saved);
    run.expect(kNmcli, {"-g", allKeys(), "connection", "show", "uuid", uuid(30)}).returns(c.answer);
    auto got = server.routingDHCPGuard(ctx(), record, v);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// A profile that is not saved is a valid answer, false, and not an error. The property query is
// not scripted here, as there would be nothing to read.
TEST_F(DHCPReadTest, GuardAnswersNotPresentAfterOneRead) {
  routingRecord without = record;
  without.dhcp.erase("vl30");
  // The empty UUID of a record without entry is never a saved one.
  run.expect(kNmcli, {"-g", "UUID", "connection", "show"}).returns(uuid(1) + "\n\n" + uuid(30) + "\n");
  auto got = server.routingDHCPGuard(ctx(), without, vlanOf(record, "vl30"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  // A UUID that only prefixes a saved one is not saved.
  record.dhcp["vl30"].uuid = uuid(30).substr(0, 35);
  run.expect(kNmcli, {"-g", "UUID", "connection", "show"}).returns(uuid(30) + "\n");
  got = server.routingDHCPGuard(ctx(), record, vlanOf(record, "vl30"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);

  // When the list cannot be read, the guard must not answer false, because a caller would take
  // that for a missing profile. The error of the command is passed on unchanged.
  run.expect(kNmcli, {"-g", "UUID", "connection", "show"}).fails("Error: NetworkManager is not running.", "exit status 8");
  got = server.routingDHCPGuard(ctx(), record, vlanOf(record, "vl30"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "exit status 8");
}

// ---- Device identity ----

TEST_F(DHCPReadTest, DeviceIdentityAcceptsOnlyOwnedConnections) {
  struct Case {
    std::string name, answer, uuid, state, want;
  };
  const std::string invalid = "invalid DHCP device identity";
  // The answer has to be exactly two lines, UUID and state. The state is cut to its leading
  // number, so "100 (connected)" gives 100, and the UUID is trimmed. An empty UUID or "--" means
  // no connection and is accepted, with the text returned as it stands.
  const std::vector<Case> cases = {
      {"recorded", recorded("device-show.txt"), uuid(30), "100", ""},
      {"carriage returns", uuid(30) + "\r\n100 (connected)\r\n", uuid(30), "100", ""},
      {"padded UUID", "  " + uuid(30) + " \n100 (connected)", uuid(30), "100", ""},
      {"no connection", "--\n30 (disconnected)\n", "--", "30", ""},
      {"empty", "\n20 (unavailable)\n", "", "20", ""},
      // A VLAN NetworkManager manages with no connection on it, as it reads in the full image.
      {"disconnected VLAN", "\n30 (disconnected)\n", "", "30", ""},
      {"another profile", uuid(2) + "\n100 (connected)\n", "", "", "DHCP device has an unrelated active connection"},
      {"one line", uuid(30) + "\n", "", "", invalid},
      {"blank state", uuid(30) + "\n \n", "", "", invalid},
      {"three lines", uuid(30) + "\n100 (connected)\n\n", "", "", invalid},
      {"nothing", "", "", "", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.expect(kNmcli, {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "vl30"}).returns(c.answer);
    auto got = server.routingDHCPDevice(ctx(), record, vlanOf(record, "vl30"));
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->uuid, c.uuid);
    EXPECT_EQ(got->state, c.state);
  }

  // Any owned set: the profile of another record is accepted, and the
  // refusal stays recognisable through wrapping.
  run.expect(kNmcli, {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "vl30"}).returns(uuid(2) + "\n100 (connected)\n");
  // This form takes the permitted UUIDs directly and not from a record, so uuid(2), refused in the
  // table above, is accepted once it is in the set.
  auto other = server.routingDHCPDeviceUUIDs(ctx(), "vl30", {uuid(30), uuid(2)});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->uuid, uuid(2));
  run.expect(kNmcli, {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "vl30"}).returns(uuid(3) + "\n100 (connected)\n");
  auto foreign = server.routingDHCPDeviceUUIDs(ctx(), "vl30", {uuid(30)});
  ASSERT_FALSE(foreign);
  // Callers recognise the refusal by the error value, which is still found after wrapping. The
  // next line shows that an error with merely the same text does not match.
  EXPECT_TRUE(platform::wrap("DHCP lease watch", foreign.error()).is(errRoutingDHCPOwnership));
  EXPECT_FALSE(platform::Error("DHCP device has an unrelated active connection").is(errRoutingDHCPOwnership));
}

// ---- Lease read ----

// One scripted lease read of vl30 (or `name`): the answers, in the order the
// reads come; an empty optional stops the script there.
struct LeaseScript {
  std::string name = "vl30";
  // The recorded answer names uuid(30) with state 100, so by default the script starts from an
  // active connection that belongs to vl30.
  std::string identity = recorded("device-show.txt");
  std::optional<std::string> addresses = recorded("ip4-address.txt");
  std::optional<std::string> options = recorded("dhcp4-option.txt");
  std::optional<std::string> management = R"([{"addr_info":[{"family":"inet","local":"192.168.100.2","prefixlen":24}]}])";
  std::optional<std::string> wan = R"([{"addr_info":[{"family":"inet","local":"203.0.113.2","prefixlen":24}]}])";
  // The identity is asked for a second time at the end, which is how a lease that changed during
  // the read is noticed.
  std::optional<std::string> identityAfter = recorded("device-show.txt");
};

void script(FakeRunner& run, const LeaseScript& s) {
  // The same query opens and closes the read, so its arguments are kept for both.
  const std::vector<std::string> device = {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", s.name};
  run.expect(kNmcli, device).returns(s.identity);
  // Stopping here means that the server must give its answer without another command. An extra one
  // would have no scripted answer.
  if (!s.addresses) return;
  run.expect(kNmcli, {"-g", "IP4.ADDRESS", "device", "show", s.name}).returns(*s.addresses);
  if (!s.options) return;
  run.expect(kNmcli, {"-g", "DHCP4.OPTION", "device", "show", s.name}).returns(*s.options);
  if (!s.management) return;
  run.expect(kIP, {"-j", "address", "show", "dev", "mgmt0"}).returns(*s.management);
  if (!s.wan) return;
  run.expect(kIP, {"-j", "address", "show", "dev", "wan0"}).returns(*s.wan);
  if (s.identityAfter) run.expect(kNmcli, device).returns(*s.identityAfter);
}

std::string withOption(std::string options, const std::string& from, const std::string& to) {
  const auto at = options.find(from);
  // Without this check a recording that no longer holds the text would leave the options
  // unchanged, and the case would test the plain lease under another name.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) options.replace(at, from.size(), to);
  return options;
}

TEST_F(DHCPReadTest, LeaseReadTable) {
  const std::string options = recorded("dhcp4-option.txt");
  struct Case {
    std::string name;
    // Each case may change the answers, the record or both. Both are copies made for that case.
    std::function<void(LeaseScript&, routingRecord&)> edit;
    routingDHCPLease lease;
    bool ready = false;
    // Empty means that the read succeeds, and "*" accepts any error text.
    std::string want;
  };
  const routingDHCPLease leased{"192.0.2.10/24", "192.0.2.1"};
  const std::vector<Case> cases = {
      {"recorded lease", [](LeaseScript&, routingRecord&) {}, leased, true, ""},
      {"options one per line",
       [&](LeaseScript& s, routingRecord&) {
         std::string lines = options;
         // Each pass turns one separator into a line feed, so the loop ends when none is left.
         // Options read one per line must give the same lease as those joined with bars.
         for (std::size_t at; (at = lines.find(" | ")) != std::string::npos;) lines.replace(at, 3, "\n");
         s.options = lines;
       },
       leased, true, ""},
      {"mapped subnet mask",
       [&](LeaseScript& s, routingRecord&) {
         // The IPv4 mask written as an IPv4-mapped IPv6 address, which has to count as the same
         // /24.
         s.options = withOption(options, "subnet_mask = 255.255.255.0", "subnet_mask = ::ffff:255.255.255.0");
       },
       leased, true, ""},
      {"activating", [](LeaseScript& s, routingRecord&) {
         // The connection is the right one but is not up yet. This is neither ready nor an error,
         // and the address is not asked for.
         s.identity = uuid(30) + "\n70 (connecting (getting IP configuration))\n";
         s.addresses.reset();
       }, {}, false, ""},
      {"no connection", [](LeaseScript& s, routingRecord&) {
         s.identity = "--\n30 (disconnected)\n";
         s.addresses.reset();
       }, {}, false, ""},
      {"another profile", [](LeaseScript& s, routingRecord&) {
         s.identity = uuid(5) + "\n100 (connected)\n";
         s.addresses.reset();
       }, {}, false, "DHCP device has an unrelated active connection"},
      {"lease changed while read", [](LeaseScript& s, routingRecord&) { s.identityAfter = uuid(30) + "\n30 (disconnected)\n"; },
       {}, false, ""},
      {"two addresses", [](LeaseScript& s, routingRecord&) {
         // nmcli puts several addresses on one line with a bar between them. They must be counted
         // as two and refused before the options are read.
         s.addresses = "192.0.2.10/24 | 192.0.2.11/24\n";
         s.options.reset();
       }, {}, false, "DHCP requires exactly one IPv4 lease"},
      {"no address", [](LeaseScript& s, routingRecord&) {
         s.addresses = "\n";
         s.options.reset();
       }, {}, false, "DHCP requires exactly one IPv4 lease"},
      {"two routers", [&](LeaseScript& s, routingRecord&) {
         s.options = withOption(options, "routers = 192.0.2.1", "routers = 192.0.2.1 192.0.2.2");
         s.management.reset();
       }, {}, false, "DHCP requires one unambiguous router"},
      {"two routers ignored without DHCP default route",
       [&](LeaseScript& s, routingRecord& r) {
         // Without a default route from DHCP the routers option is not looked at. The two routers
         // that failed the case above do no harm, and the lease comes back with no router.
         r.plan.vlans[0].dhcpDefaultRoute = false;
         s.options = withOption(options, "routers = 192.0.2.1", "routers = 192.0.2.1 192.0.2.2");
       },
       {"192.0.2.10/24", ""}, true, ""},
      {"no router", [&](LeaseScript& s, routingRecord&) {
         // The address is reported but vl30 is not ready, since it takes its default route from
         // the lease. It is not an error either, and the whole script is read to the end.
         s.options = withOption(options, " | routers = 192.0.2.1", "");
       }, {"192.0.2.10/24", ""}, false, ""},
      {"two subnet masks", [&](LeaseScript& s, routingRecord&) {
         // The second mask is equal to the first, and the options are refused all the same: a mask
         // may be given once only.
         s.options = options + "subnet_mask = 255.255.255.0\n";
         s.management.reset();
       }, {}, false, "ambiguous DHCP options"},
      {"non-contiguous mask", [&](LeaseScript& s, routingRecord&) {
         s.options = withOption(options, "255.255.255.0", "255.0.255.0");
         s.management.reset();
       }, {}, false, "DHCP lease does not match the active address"},
      {"mask of another length", [&](LeaseScript& s, routingRecord&) {
         s.options = withOption(options, "255.255.255.0", "255.255.0.0");
         s.management.reset();
       }, {}, false, "DHCP lease does not match the active address"},
      {"other leased address", [&](LeaseScript& s, routingRecord&) {
         s.options = withOption(options, "ip_address = 192.0.2.10", "ip_address = 192.0.2.11");
         s.management.reset();
       }, {}, false, "DHCP lease does not match the active address"},
      {"no mask", [&](LeaseScript& s, routingRecord&) {
         s.options = withOption(options, " | subnet_mask = 255.255.255.0", "");
         s.management.reset();
       }, {}, false, "DHCP lease metadata is unavailable"},
      {"address without length", [&](LeaseScript& s, routingRecord&) {
         s.addresses = "192.0.2.10\n";
         s.management.reset();
       }, {}, false, "DHCP lease metadata is unavailable"},
      {"lease over management", [&](LeaseScript& s, routingRecord&) {
         s.addresses = "192.168.100.9/24\n";
         // Address, option and router are moved together. If only one were changed, the read would
         // fail because the lease and the active address differ, and would not get as far as the
         // management rule.
         s.options = withOption(withOption(options, "ip_address = 192.0.2.10", "ip_address = 192.168.100.9"),
                                "routers = 192.0.2.1", "routers = 192.168.100.1");
         // The refusal comes from the plan alone, so the addresses of mgmt0 and wan0 are not asked
         // for.
         s.management.reset();
       }, {}, false, "DHCP lease overlaps management"},
      {"lease over another DHCP VLAN's lease", [](LeaseScript& s, routingRecord& r) {
         r.dhcp["vl31"].lease = {"192.0.2.77/25", ""};
         s.management.reset();
       }, {}, false, "DHCP leases overlap within a data VRF"},
      {"lease over the WAN network", [](LeaseScript& s, routingRecord&) {
         s.wan = R"([{"addr_info":[{"family":"inet6","local":"2001:db8::1","prefixlen":64},{"family":"inet","local":"192.0.2.200","prefixlen":28}]}])";
         // The overlap ends the read, so the closing identity query is not made.
         s.identityAfter.reset();
       }, {}, false, "DHCP lease overlaps a protected host network"},
      {"a management address of impossible length", [](LeaseScript& s, routingRecord&) {
         s.management = R"([{"addr_info":[{"family":"inet","local":"192.0.2.1","prefixlen":33}]}])";
       }, leased, true, ""},
      {"unreadable address listing", [](LeaseScript& s, routingRecord&) {
         // The read fails on the first listing, before wan0 is asked for. The parser's wording is
         // left open.
         s.management = "not json";
         s.wan.reset();
       }, {}, false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseScript s;
    routingRecord r = record;
    c.edit(s, r);
    script(run, s);
    // The VLAN is taken from the edited copy, so that a changed default route setting reaches the
    // read.
    auto got = server.routingDHCPLease(ctx(), r, r.plan.vlans[0]);
    // Checks in every case that all scripted commands were used, so a read that stops too early is
    // noticed even when its result looks right.
    EXPECT_TRUE(run.verify());
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      if (c.want != "*") {
        EXPECT_EQ(got.error().message(), c.want);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->lease, c.lease);
    EXPECT_EQ(got->ready, c.ready);
  }
}

// vl40 is in no VRF, so its lease shares the main table with the host's own routes. The read
// therefore also lists the routes, a step that the leases in a VRF above do not have.
TEST_F(DHCPReadTest, MainTableLeaseKeepsClearOfHostRoutes) {
  const RoutingVLAN& v = vlanOf(record, "vl40");
  const std::string identity = uuid(40) + "\n100 (connected)\n";
  const std::string options = "ip_address = 192.0.2.10 | routers = 192.0.2.1 | subnet_mask = 255.255.255.0\n";
  const std::string management = R"([{"addr_info":[{"family":"inet","local":"192.168.100.2","prefixlen":24}]}])";
  const std::string wan = R"([{"addr_info":[{"family":"inet","local":"203.0.113.2","prefixlen":24}]}])";
  auto common = [&](const std::string& routes) {
    // The prefix safety lists the protected networks itself first.
    run.expect(kNmcli, {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "vl40"}).returns(identity);
    run.expect(kNmcli, {"-g", "IP4.ADDRESS", "device", "show", "vl40"}).returns("192.0.2.10/24\n");
    run.expect(kNmcli, {"-g", "DHCP4.OPTION", "device", "show", "vl40"}).returns(options);
    // With -N the kernel's numbers are printed instead of names, so the routes below carry table
    // 254 and protocol 2.
    run.expect(kIP, {"-N", "-4", "-j", "route", "show", "table", "all"}).returns(routes);
    run.expect(kIP, {"-j", "address", "show", "dev", "mgmt0"}).returns(management);
    run.expect(kIP, {"-j", "address", "show", "dev", "wan0"}).returns(wan);
  };
  // The first route is the connected one that the lease itself made on vl40. It has the same
  // subnet but must not count as a conflict, and neither must the default route through wan0.
  common(R"([{"dst":"192.0.2.0/24","dev":"vl40","protocol":"2","table":"254"},{"dst":"default","gateway":"203.0.113.1","dev":"wan0","table":"254"}])");
  // mgmt0 and wan0 are listed a second time here, after the route check, and only then is the
  // identity read again.
  run.expect(kIP, {"-j", "address", "show", "dev", "mgmt0"}).returns(management);
  run.expect(kIP, {"-j", "address", "show", "dev", "wan0"}).returns(wan);
  run.expect(kNmcli, {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "vl40"}).returns(identity);
  auto got = server.routingDHCPLease(ctx(), record, v);
  ASSERT_TRUE(got) << got.error().message();
  // No DHCP default route on vl40: the router is not taken.
  EXPECT_EQ(got->lease, (routingDHCPLease{"192.0.2.10/24", ""}));
  EXPECT_TRUE(got->ready);
  EXPECT_TRUE(run.verify());

  common(R"([{"dst":"192.0.2.128/25","dev":"lan1","protocol":"2","table":"254"}])");
  got = server.routingDHCPLease(ctx(), record, v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Default VLAN subnet conflicts with an existing host route");
}

}  // namespace
}  // namespace kiv::hostnetwork
