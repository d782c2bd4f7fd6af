// The interface firewall on a simulated host: which interfaces may be
// filtered, which devices move into "trusted" and back, the table's ownership,
// the suspension and the reconciliation's 5 s check.
#include <gtest/gtest.h>

#include <chrono>

#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/interface_firewall_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using interfacefirewall::Config;
using testfirewall::FakeHost;
using testfirewall::Link;
using namespace std::chrono_literals;
namespace json = platform::json;

// Interfaces named with their default rule only.
Config filtering(std::vector<std::string> names, bool ssh = false) {
  // Revision 1 marks the configuration as set; with 0 and nothing pending the reconciliation would
  // return without doing anything.
  Config c;
  c.Revision = 1;
  for (auto& n : names) c.Interfaces.push_back({.Name = n, .DefaultRule = "permit", .SSH = ssh});
  return c;
}

// Sends the simulated listing through the real decoder, so the tests work on links in the form the
// server gets them.
routingLinkMap linksOf(FakeHost& host) {
  auto links = decodeRoutingLinks(host.linkListing());
  EXPECT_TRUE(links);
  return *links;
}

// ---- which interfaces may be filtered ----------------------------------------------

TEST(InterfaceFirewallAllowed, RoleInterfacesWhatIsStackedOnThemAndTheirBridges) {
  FakeHost host;
  // Each link covers one rule: eth2 is a port, so its bridge kivv100 is allowed in its place;
  // eth1.20 is stacked on eth1; eth9 has no role; blue is a VRF and is left out while its member
  // eth3 stays.
  host.links = {{"eth0"},
                {"eth1"},
                {"eth2", "", "kivv100"},
                {"kivv100", "bridge"},
                {"eth1.20", "vlan", "", "eth1"},
                {"eth9"},
                {"blue", "vrf"},
                {"eth3", "", "blue"}};
  // gone0 has a role but no link, and must not appear in the result.
  Roles roles{"eth0", "", {"eth1", "eth2", "eth3", "gone0"}};
  EXPECT_EQ(interfaceFirewallAllowed(roles, linksOf(host)),
            (std::set<std::string>{"eth0", "eth1", "eth1.20", "eth3", "kivv100"}));
}

// The VLAN gives its parent only as link_index 2, without a name; it has to be matched with the
// ifindex of eth1.
TEST(InterfaceFirewallAllowed, AParentNamedOnlyByIndexCounts) {
  auto links = decodeRoutingLinks(
      R"([{"ifindex":2,"ifname":"eth1"},{"ifindex":7,"ifname":"eth1.30","link_index":2,"linkinfo":{"info_kind":"vlan"}}])");
  ASSERT_OK(links);
  EXPECT_EQ(interfaceFirewallAllowed(Roles{"", "", {"eth1"}}, *links), (std::set<std::string>{"eth1", "eth1.30"}));
}

// ---- which devices a configuration binds ---------------------------------------------

TEST(InterfaceFirewallBindings, DevicesOrRefusals) {
  FakeHost host;
  // Besides plain devices: blue with two members, bridge br1 inside VRF red, two bonds that are
  // each other's master, and eth7 whose master ghost is not listed.
  host.links = {{"eth1"},        {"eth2", "", "blue"}, {"eth3", "", "blue"}, {"blue", "vrf"},
                {"eth4", "", "br0"}, {"br0", "bridge"},  {"eth5", "", "br1"},  {"br1", "bridge", "red"},
                {"red", "vrf"},  {"eth6", "", "loop1"}, {"loop1", "bond", "loop2"}, {"loop2", "bond", "loop1"},
                {"eth7", "", "ghost"}};
  const auto links = linksOf(host);
  // eth9 is missing here and not a link either, which gives the refusal for an interface that no
  // longer belongs to a port.
  const std::set<std::string> allowed = {"eth1", "eth2", "eth3", "br0", "eth4", "br1", "eth6", "eth7"};
  // An empty `error` means the devices are expected. Naming eth2 and eth3 covers blue completely,
  // so blue is added; eth2 alone is refused because eth3 is missing. br1 is the only member of red
  // and so brings red in.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> devices;
    std::string error;
  } cases[] = {
      {{"eth1"}, {"eth1"}, ""},
      {{"eth3", "eth2"}, {"blue", "eth2", "eth3"}, ""},
      {{"eth2"}, {}, "Add a firewall policy for eth3 before filtering VRF blue"},
      {{"eth4"}, {}, "Add a firewall policy for VLAN interface br0"},
      {{"eth4", "br0"}, {"br0", "eth4"}, ""},
      {{"br1"}, {"br1", "red"}, ""},
      {{"eth9"}, {}, "Firewall interface no longer belongs to a configured port"},
      {{"eth6"}, {}, "Invalid firewall interface membership"},
      {{"eth7"}, {}, "Incomplete firewall membership observation"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = interfaceFirewallBindings(filtering(c.names), allowed, links);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.names.size() << ": " << got.error().message();
      EXPECT_EQ(*got, c.devices);
    } else {
      // ASSERT, because reading the error of a result that holds a value would be undefined.
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// ---- readers of the tools' answers -------------------------------------------------

TEST(InterfaceFirewallReaders, TrustedZone) {
  // Every row feeds two independent readers: `listAll` decides `zoneOpen`, the other two texts
  // decide `rulesOpen`. A masquerading zone therefore still has open rules, and an accepting zone
  // can have closed ones.
  struct Case {
    std::string listAll, rich, forwards;
    bool zoneOpen, rulesOpen;
  } cases[] = {
      {"trusted\n  target: ACCEPT\n  masquerade: no", "", "", true, true},
      {"trusted\n  target: ACCEPT\n  masquerade: yes", "", "", false, true},
      {"trusted\n  target: default", "", "", false, true},
      // The last target line counts.
      {"trusted\n  target: REJECT\n  target: ACCEPT", "", "", true, true},
      {"trusted\n  target: ACCEPT\n  target: DROP", "", "", false, true},
      {"", "", "", false, true},
      {"trusted\n  target: ACCEPT", R"(rule family="ipv4" source address="10.0.0.0/8" accept)", "", true, true},
      {"trusted\n  target: ACCEPT", R"(rule family="ipv4" source address="10.0.0.0/8" reject)", "", true, false},
      {"trusted\n  target: ACCEPT", R"(rule family="ipv4" source address="10.0.0.0/8" drop)", "", true, false},
      {"trusted\n  target: ACCEPT", R"(rule family="ipv4" mark set=1)", "", true, false},
      {"trusted\n  target: ACCEPT", "", "port=80:proto=tcp:toport=8080:toaddr=", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interfaceFirewallTrustedZoneOpen(c.listAll), c.zoneOpen) << c.listAll;
    EXPECT_EQ(interfaceFirewallTrustedRulesOpen(c.rich, c.forwards), c.rulesOpen) << c.rich << c.forwards;
  }
}

TEST(InterfaceFirewallReaders, ZoneNamesAndTableOwnership) {
  for (std::string z : {"no zone", "public", "kiv-blue_1"}) EXPECT_TRUE(interfaceFirewallZoneName(z)) << z;
  // Refused are the empty name, a leading digit, a space, a newline and a name that is too long.
  // "no zone" passes above although it holds a space, since it is firewall-cmd's answer for an
  // unbound device.
  for (std::string z : {"", "1public", "bad zone", "a\nb", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})
    EXPECT_FALSE(interfaceFirewallZoneName(z)) << z;

  auto owned = interfaceFirewallTableOwned(
      R"({"nftables":[{"metainfo":{}},{"table":{"family":"inet","name":"kiv_interface_acl","comment":"KIV interface firewall v1"}}]})");
  ASSERT_OK(owned);
  EXPECT_TRUE(*owned);
  // The same table without the comment: a clear "not ours", which is a value and not an error.
  auto foreign = interfaceFirewallTableOwned(R"({"nftables":[{"table":{"family":"inet","name":"kiv_interface_acl"}}]})");
  ASSERT_OK(foreign);
  EXPECT_FALSE(*foreign);
  // Where the listing cannot be read as expected, ownership stays unknown and an error must come
  // back, so that nobody takes it for false.
  for (std::string_view bad : {"", "[]", "{\"nftables\":{}}", "Error: x"}) {
    auto r = interfaceFirewallTableOwned(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Cannot inspect interface firewall ownership");
  }
}

TEST(InterfaceFirewallReaders, ListenAddressesAreTheIPv4LocalsInOrder) {
  // Of the five entries two count. The IPv6 address, the one with a leading zero and the one that
  // is a number are passed over without failing the listing.
  auto got = interfaceFirewallListenAddresses(
      R"([{"ifname":"eth1","addr_info":[{"family":"inet","local":"10.0.0.9","prefixlen":24},)"
      R"({"family":"inet6","local":"fe80::1","prefixlen":64},{"family":"inet","local":"10.0.0.1","prefixlen":24},)"
      R"({"family":"inet","local":"010.0.0.2"},{"family":"inet","local":7}]}])");
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.9", "10.0.0.1"}));
  // The message ip prints for an unknown device is no JSON and gives an error, not an empty list.
  EXPECT_FALSE(interfaceFirewallListenAddresses("Device \"eth9\" does not exist."));
}

TEST(InterfaceFirewallReaders, FingerprintIgnoresCountingLifetimesOnly) {
  FakeHost host;
  host.links = {{"eth1", "", "", "", {"10.0.0.1/24"}}};
  const auto links = linksOf(host);
  const Config c = filtering({"eth1"});
  // Asks the host for its addresses anew on each call while configuration and links stay fixed, so
  // a changed result can only come from the address listing.
  auto print = [&] { return interfaceFirewallFingerprint(c, links, interfaceFirewallAddressInput(host.addressListing(""))); };
  const std::string first = print();
  EXPECT_EQ(first.size(), 64u);
  // Only the remaining lifetime moves, as it does every second for a dynamic address; a changed
  // fingerprint would mean a re-apply at every check.
  host.validLifetime = 298;
  EXPECT_EQ(print(), first);
  host.links[0].addresses = {"10.0.0.2/24"};
  EXPECT_NE(print(), first);
  // The configuration and the links are inputs too.
  EXPECT_NE(interfaceFirewallFingerprint(filtering({"eth1"}, true), links, ""),
            interfaceFirewallFingerprint(c, links, ""));
  host.links.push_back({"eth2"});
  // The address input is empty on both sides, so the added link alone must make the difference.
  EXPECT_NE(interfaceFirewallFingerprint(c, linksOf(host), ""), interfaceFirewallFingerprint(c, links, ""));
  // A listing that is no JSON list is taken as it is.
  EXPECT_EQ(interfaceFirewallAddressInput("garbage"), "garbage");
}

TEST(InterfaceFirewallUnits, NamesAndTexts) {
  const std::string base = interfaceFirewallUnitBase("eth1");
  // 15 characters of prefix and 12 digits, 27 in all.
  ASSERT_EQ(base.size(), std::string("kiv-inside-ssh-").size() + 12);
  EXPECT_TRUE(base.starts_with("kiv-inside-ssh-"));
  EXPECT_NE(base, interfaceFirewallUnitBase("eth2"));
  // One ListenStream line for each address, in the order given and on port 22, with the VRF as the
  // device to bind to.
  EXPECT_EQ(interfaceFirewallSocketUnit("blue", {"10.0.0.1", "10.0.1.1"}),
            "[Unit]\nDescription=KIV inside SSH listener\nPartOf=kiv-network.service\n[Socket]\nAccept=yes\n"
            "BindToDevice=blue\nFreeBind=yes\nListenStream=10.0.0.1:22\nListenStream=10.0.1.1:22\n");
  FakeHost host;
  host.links = {{"eth1", "", "br0"}, {"br0", "bridge", "blue"}, {"blue", "vrf"}, {"eth2"}};
  const auto links = linksOf(host);
  // The search climbs from eth1 over bridge br0 to the VRF blue. eth2 has no VRF above it and
  // stands for itself.
  EXPECT_EQ(interfaceFirewallBindDevice(links, "eth1"), "blue");
  EXPECT_EQ(interfaceFirewallBindDevice(links, "eth2"), "eth2");
}

// ---- the host steps ----------------------------------------------------------------

class InterfaceFirewallHost : public ::testing::Test {
 protected:
  // The management interface and four LAN interfaces, of which eth3 and eth4 make up the VRF blue.
  // Filtering both of them therefore moves blue as well.
  void SetUp() override {
    s.StateDir = tree.mkdir("state");
    s.RoleConfigPath =
        tree.write("roles.json", R"({"managementInterface":"mgmt0","wanInterface":"","lanInterfaces":["eth1","eth2","eth3","eth4"]})");
    s.Run = host.runner();
    host.links = {{"mgmt0", "", "", "", {"192.0.2.10/24"}},
                  {"eth1", "", "", "", {"10.0.1.1/24"}},
                  {"eth2", "", "", "", {"10.0.2.1/24"}},
                  {"eth3", "", "blue", "", {"10.0.3.1/24"}},
                  {"eth4", "", "blue", "", {"10.0.4.1/24"}},
                  {"blue", "vrf"}};
    // Devices not named here have no zone, so eth1 is the one LAN interface with a zone to go back
    // to.
    host.zones = {{"mgmt0", "public"}, {"eth1", "internal"}};
  }

  platform::Context ctx() { return platform::Context::background().withTimeout(30s); }

  // Reads the record from its file, which shows what was really saved and not what a test holds in
  // memory.
  interfaceFirewallRecord record() {
    auto r = s.interfaceFirewallLoad();
    EXPECT_TRUE(r);
    return r ? *r : interfaceFirewallRecord{};
  }

  // Takes the inventory and applies, as the reconciliation does, but without its handling of
  // failures: a test sees the host just as the failed step left it.
  platform::Status apply(interfaceFirewallRecord& r, const Config& c) {
    std::lock_guard held(s.mu);
    auto inv = s.interfaceFirewallInventory(ctx());
    if (!inv) return std::unexpected(inv.error());
    return s.interfaceFirewallApply(ctx(), r, inv->allowed, inv->links, c);
  }

  // A stored configuration as an accepted POST leaves it.
  void store(const Config& c) {
    // Starts from the stored record, so the zones remembered by earlier applies survive the new
    // configuration.
    interfaceFirewallRecord r = record();
    r.config = c;
    ASSERT_OK(s.interfaceFirewallSave(r));
  }

  platform::Status reconcile(bool force) {
    std::lock_guard held(s.mu);
    return s.interfaceFirewallReconcile(ctx(), force);
  }

  // As if the last check were `ago` in the past.
  void checkedAgo(std::chrono::seconds ago) { s.firewallChecked = std::chrono::steady_clock::now() - ago; }

  // The order of these members matters: the server is destroyed first, then the host its runner
  // was made from, and the directory holding its state last.
  kivtest::TempTree tree;
  FakeHost host;
  Server s;
};

TEST_F(InterfaceFirewallHost, ApplyBindsDevicesRemembersPriorZonesAndNeverMovesManagement) {
  interfaceFirewallRecord r;
  // Every interface is named, mgmt0 too. It is filtered by the table but must not be moved, while
  // blue joins because both its members are named.
  ASSERT_OK(apply(r, filtering({"mgmt0", "eth1", "eth2", "eth3", "eth4"})));
  EXPECT_EQ(r.bindings, (std::map<std::string, std::string>{
                            {"blue", "no zone"}, {"eth1", "internal"}, {"eth2", "no zone"}, {"eth3", "no zone"},
                            {"eth4", "no zone"}}));
  EXPECT_EQ(host.zones, (std::map<std::string, std::string>{{"mgmt0", "public"},
                                                             {"blue", "trusted"},
                                                             {"eth1", "trusted"},
                                                             {"eth2", "trusted"},
                                                             {"eth3", "trusted"},
                                                             {"eth4", "trusted"}}));
  // The helper saves nothing itself, so a match proves that the apply wrote the bindings to the
  // file.
  EXPECT_EQ(record().bindings, r.bindings);  // written before the host changed
  EXPECT_TRUE(host.table);
  // The management interface gets its own rule for ports 22 and 443 in the table, although no zone
  // of its own changed.
  EXPECT_NE(host.tableText.find("iifname \"mgmt0\" meta nfproto ipv4 fib daddr . iif type local tcp dport { 22, 443 }"),
            std::string::npos)
      << host.tableText;
  // There was no table before, and a delete line would make nft refuse the first load.
  EXPECT_EQ(host.tableText.find("delete table"), std::string::npos);
  EXPECT_EQ(host.count("/usr/sbin/nft --check -f " + s.StateDir + "/interface-firewall.nft"), 1);

  // Filtering ends for eth1 and eth2: back to their prior zones, nothing else
  // moves; a second load replaces the table in the same transaction.
  host.zones["eth1"] = "trusted";
  // All five remembered devices are put back first; then eth3, eth4 and blue return to "trusted".
  // eth1 ends in "internal", and eth2, which had no zone, is gone from the map.
  ASSERT_OK(apply(r, filtering({"eth3", "eth4"})));
  EXPECT_EQ(host.zones, (std::map<std::string, std::string>{
                            {"mgmt0", "public"}, {"blue", "trusted"}, {"eth1", "internal"}, {"eth3", "trusted"},
                            {"eth4", "trusted"}}));
  EXPECT_EQ(r.bindings.size(), 5u);  // entries are never removed
  // The delete line comes first in the same file, so there is no moment without a table.
  EXPECT_TRUE(host.tableText.starts_with("delete table inet kiv_interface_acl\ntable inet kiv_interface_acl {"));
}

TEST_F(InterfaceFirewallHost, ADeviceTheOperatorMovedStaysWhereItIs) {
  interfaceFirewallRecord r;
  ASSERT_OK(apply(r, filtering({"eth1"})));
  // The operator's choice made after the apply. It differs from the remembered "internal", so a
  // wrong restoration would show.
  host.zones["eth1"] = "work";
  ASSERT_OK(apply(r, filtering({})));
  EXPECT_EQ(host.zones["eth1"], "work");
  // The one call is the first apply's move to "trusted"; the second apply must not move the device
  // at all.
  EXPECT_EQ(host.count("/usr/bin/busctl"), 1);
}

TEST_F(InterfaceFirewallHost, WithoutDevicesTheTrustedZoneIsNotExaminedButTheTableIsInstalled) {
  // A target that would fail the apply if it were read, so success shows that the zone was not
  // examined.
  host.trustedTarget = "REJECT";
  // Nothing filtered, and only the management interface filtered: both leave no device to move.
  for (const auto& c : {filtering({}), filtering({"mgmt0"})}) {
    interfaceFirewallRecord r;
    ASSERT_OK(apply(r, c));
    EXPECT_TRUE(r.bindings.empty());
  }
  EXPECT_EQ(host.count("/usr/bin/firewall-cmd"), 0);
  // One load for each of the two configurations, though no zone was touched.
  EXPECT_EQ(host.tableLoads, 2);
}

TEST_F(InterfaceFirewallHost, RefusalsLeaveZonesAndTableAlone) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> setup;
    std::string error;
  } cases[] = {
      {"target", [](FakeHost& h) { h.trustedTarget = "%%REJECT%%"; }, "The trusted underlay zone is unavailable"},
      {"masquerade", [](FakeHost& h) { h.masquerade = true; }, "The trusted underlay zone is unavailable"},
      {"list-all fails", [](FakeHost& h) { h.fail.insert("/usr/bin/firewall-cmd --zone=trusted --list-all"); },
       "The trusted underlay zone is unavailable"},
      {"reject rule", [](FakeHost& h) { h.richRules = R"(rule family="ipv4" source address="10.9.0.0/16" reject)"; },
       "The trusted underlay zone has conflicting operator settings"},
      {"forward port", [](FakeHost& h) { h.forwardPorts = "port=22:proto=tcp:toport=2222:toaddr="; },
       "The trusted underlay zone has conflicting operator settings"},
      {"rich rules fail", [](FakeHost& h) { h.fail.insert("/usr/bin/firewall-cmd --zone=trusted --list-rich"); },
       "The trusted underlay zone has conflicting operator settings"},
      {"zone unreadable", [](FakeHost& h) { h.fail.insert("/usr/bin/firewall-cmd --get-zone-of-interface=eth1"); },
       "Cannot inspect the original firewall binding"},
      {"zone invalid", [](FakeHost& h) { h.zones["eth1"] = "no such zone"; }, "Invalid original firewall zone"},
      {"foreign table",
       [](FakeHost& h) {
         h.table = true;
         h.owned = false;
         h.tableText = "foreign";
       },
       "The interface firewall table is not owned by KIV"},
      {"table unreadable", [](FakeHost& h) { h.fail.insert("/usr/sbin/nft -j list"); },
       "Cannot inspect the interface firewall table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so that one case's setting cannot cause the refusal of the next.
    FakeHost fresh;
    fresh.links = host.links;
    fresh.zones = host.zones;
    c.setup(fresh);
    // Taken after the setup, which itself may change a zone or the table; what is compared is the
    // effect of the apply alone.
    const auto zones = fresh.zones;
    const std::string text = fresh.tableText;
    s.Run = fresh.runner();
    // An empty record for every case, so the prior zones are asked for again and the cases with an
    // unreadable or invalid zone are reached.
    interfaceFirewallRecord r;
    auto got = apply(r, filtering({"eth1", "eth2"}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The two table cases fail after the bindings were remembered, yet still before any device is
    // moved.
    EXPECT_EQ(fresh.zones, zones);
    EXPECT_EQ(fresh.tableText, text);
    // The load itself; the validating call has --check before -f and is not what is counted here.
    EXPECT_EQ(fresh.count("/usr/sbin/nft -f"), 0);
  }
}

TEST_F(InterfaceFirewallHost, AFailedLoadLeavesTheDevicesInTheirPriorZones) {
  struct Case {
    std::string step, error;
  } cases[] = {
      {"/usr/sbin/nft --check", "The interface firewall candidate could not be validated"},
      {"/usr/sbin/nft -f", "The interface firewall candidate could not be installed"},
      {"/usr/bin/busctl --system call org.fedoraproject.FirewallD1 /org/fedoraproject/FirewallD1 "
       "org.fedoraproject.FirewallD1.zone changeZoneOfInterface ss trusted",
       "Cannot bind the interface firewall underlay"},
  };
  for (const auto& c : cases) {
    // Replaces the failure of the case before, so exactly one step fails. The steps stand in the
    // order in which the apply reaches them.
    host.fail = {c.step};
    interfaceFirewallRecord r;
    auto got = apply(r, filtering({"eth1"}));
    ASSERT_FALSE(got) << c.step;
    EXPECT_EQ(got.error().message(), c.error);
    // In the first two cases the table fails before any move, in the third the move itself does.
    // In none of them does eth1 reach "trusted".
    EXPECT_EQ(host.zones["eth1"], "internal");
    // The prior zone is remembered even though the apply failed, as it is recorded before the
    // table is tried.
    EXPECT_EQ(r.bindings.at("eth1"), "internal");
  }
}

TEST_F(InterfaceFirewallHost, SuspendPutsPriorZonesBackAndKeepsTheTable) {
  {
    std::lock_guard held(s.mu);
    // Without a file the record loads empty, so there are no bindings and not one command may run.
    ASSERT_OK(s.interfaceFirewallSuspend(ctx()));  // no record: nothing to do
  }
  EXPECT_TRUE(host.calls.empty());

  interfaceFirewallRecord r;
  ASSERT_OK(apply(r, filtering({"eth1", "eth2"})));
  ASSERT_OK(s.interfaceFirewallSave(r));
  // Set by hand, because the apply leaves the fingerprint to the reconciliation; the suspension
  // has to clear it.
  s.firewallFingerprint = "applied";
  {
    std::lock_guard held(s.mu);
    ASSERT_OK(s.interfaceFirewallSuspend(ctx()));
  }
  EXPECT_EQ(s.firewallFingerprint, "");
  // eth2 had no zone before, so it is removed from "trusted" and not moved to another zone.
  EXPECT_EQ(host.zones.count("eth2"), 0u);
  EXPECT_EQ(host.zones["eth1"], "internal");
  EXPECT_TRUE(host.table);
  // Still the single load of the apply: suspending neither deletes nor reloads the table.
  EXPECT_EQ(host.tableLoads, 1);
}

TEST_F(InterfaceFirewallHost, ReconcileAppliesOnceThenOnlyLooksEveryFiveSeconds) {
  ASSERT_OK(reconcile(true));  // never configured: nothing asked
  EXPECT_TRUE(host.calls.empty());

  store(filtering({"eth1", "eth2"}));
  ASSERT_OK(reconcile(true));
  EXPECT_EQ(host.tableLoads, 1);
  EXPECT_EQ(host.zones["eth1"], "trusted");

  host.calls.clear();
  // 4 s is within the 5 s interval, so an unforced check must return before it asks anything.
  checkedAgo(4s);
  ASSERT_OK(reconcile(false));
  EXPECT_TRUE(host.calls.empty());

  // At 5 s with nothing changed but a dynamic address's lifetime: firewalld
  // and nft are only asked.
  host.validLifetime = 295;
  // Exactly 5 s is due already: only a shorter time is skipped.
  checkedAgo(5s);
  ASSERT_OK(reconcile(false));
  EXPECT_EQ(host.tableLoads, 1);
  EXPECT_EQ(host.count("/usr/bin/busctl"), 0);
  EXPECT_EQ(host.count("/usr/sbin/nft -f"), 0);
  // One question for each of the two devices, and below one listing of the table.
  EXPECT_EQ(host.count("/usr/bin/firewall-cmd --get-zone-of-interface="), 2);
  EXPECT_EQ(host.count("/usr/sbin/nft list table inet kiv_interface_acl"), 1);
}

TEST_F(InterfaceFirewallHost, ReconcileRepairsDrift) {
  store(filtering({"eth1", "eth2"}));
  ASSERT_OK(reconcile(true));
  // The first three drifts leave the fingerprint as it was and are found by asking firewalld and
  // nft; the last two show only in the fingerprint.
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> drift;
  } cases[] = {
      {"device moved", [](FakeHost& h) { h.zones["eth2"] = "public"; }},
      {"device unbound", [](FakeHost& h) { h.zones.erase("eth1"); }},
      {"table deleted", [](FakeHost& h) { h.table = false; }},
      {"address changed", [](FakeHost& h) { h.links[1].addresses = {"10.0.1.2/24"}; }},
      {"link added", [](FakeHost& h) { h.links.push_back({"eth5"}); }},
  };
  // The cases run one after another on the same host, so each repair has to leave a state from
  // which the next drift is noticed again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int loads = host.tableLoads;
    c.drift(host);
    checkedAgo(5s);
    ASSERT_OK(reconcile(false));
    // Exactly one load more: the drift is noticed and repaired within a single check.
    EXPECT_EQ(host.tableLoads, loads + 1);
    EXPECT_EQ(host.zones["eth1"], "trusted");
    EXPECT_EQ(host.zones["eth2"], "trusted");
    EXPECT_TRUE(host.table);
  }
}

TEST_F(InterfaceFirewallHost, ReconcileSettlesAPendingChangeAndKeepsTheFailuresMessage) {
  // The state an interrupted change leaves: revision 1 applied, revision 2 with eth2 as well still
  // pending, and an error that ends in the recovery note.
  interfaceFirewallRecord r;
  r.config = filtering({"eth1"});
  r.pending = filtering({"eth1", "eth2"});
  r.pending->Revision = 2;
  r.error = "The interface firewall candidate could not be installed; recovery needs inspection";
  ASSERT_OK(s.interfaceFirewallSave(r));
  ASSERT_OK(reconcile(false));
  r = record();
  EXPECT_FALSE(r.pending);
  // Only the note is cut off; why the change failed stays readable after the host has settled.
  EXPECT_EQ(r.error, "The interface firewall candidate could not be installed");
  EXPECT_EQ(r.config, filtering({"eth1"}));
  EXPECT_EQ(host.zones["eth1"], "trusted");
  // eth2 belongs to the dropped change alone and must not have been moved.
  EXPECT_EQ(host.zones.count("eth2"), 0u);
}

TEST_F(InterfaceFirewallHost, AReconcileThatCannotApplyPutsZonesBackAndRecordsWhy) {
  // eth3 and eth4 are all of blue's members at this point, so blue goes to "trusted" with them.
  store(filtering({"eth3", "eth4"}));
  ASSERT_OK(reconcile(true));
  EXPECT_EQ(host.zones["eth3"], "trusted");
  // A third member joins blue: the configuration filters only part of it now.
  host.links.push_back({"eth5", "", "blue"});
  checkedAgo(5s);
  auto got = reconcile(false);
  // Refused while the devices are worked out, before the apply begins; the zones must be restored
  // on this path too.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Add a firewall policy for eth5 before filtering VRF blue");
  // These devices had no zone before, so being restored means having no entry at all.
  EXPECT_EQ(host.zones.count("eth3"), 0u);
  EXPECT_EQ(host.zones.count("blue"), 0u);
  // The caller and the saved record give the same reason.
  EXPECT_EQ(record().error, got.error().message());
}

}  // namespace
}  // namespace kiv::hostnetwork
