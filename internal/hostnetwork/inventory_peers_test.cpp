// GET /network, POST /network/ethernet-profile and POST /network/roles of the
// real kiv-network program, with a real NetworkManager on a private bus, in
// the test's own network namespace: the loopback, veth adapters (one with a
// saved profile, one without), a bridge with a veth port and a macvlan.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "kivtest/network_manager_fixture.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/socket.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;
using peers::ip;

// Both files are looked for after refused requests, which must not have created them.
constexpr char kIntents[] = "/var/lib/kiv-network/ethernet-profiles.json";
constexpr char kRolesFile[] = "/etc/kiv/network-roles.json";
// Two different owners of 64 hex digits each; requests go out as the first unless a test says
// otherwise.
const std::string kOwner = std::string(32, '0') + std::string(32, 'e');
const std::string kOtherOwner = std::string(64, 'f');

using Answer = kivtest::ParsedAnswer<ordered>;  // member order as written

// Parses into ordered JSON, because a sorting JSON type would hide the member order that unsorted
// checks.
Answer call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& owner = kOwner) {
  return kivtest::networkCallJSON<ordered>(method, path, body, owner);
}

// The daemon's reconciliation pass holds the daemon lock for a moment once a
// second, and an inventory that falls into it rightly says busy. Where the
// records leave nothing pending the read is repeated, for at most 10 s, until
// it falls outside a pass: a record that wrongly holds the network busy still
// fails.
Answer idleInventory() {
  Answer a;
  (void)kivtest::waitFor(
      [&] {
        // An answer other than 200 also ends the wait, so the caller sees an error at once instead
        // of after ten seconds.
        a = call("GET", "/network");
        return a.status != 200 || a.body["networkBusy"] != true;
      },
      10s, "an inventory outside the reconciliation pass", 200ms);
  // After a timeout this is the last answer, still busy; the wait's own result is dropped and the
  // caller's check of networkBusy is what fails.
  return a;
}

// The names of every object member not in alphabetical order, with its path.
void unsorted(const ordered& v, const std::string& at, std::vector<std::string>& out) {
  // Array order carries meaning and is left alone; only the objects inside are checked.
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) unsorted(v[i], at + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (!v.is_object()) return;
  std::string last;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Each name is compared with the one just before it, byte by byte: a, c, b reports b. The
    // first name can't be reported, since last starts empty.
    if (it.key() < last) out.push_back(at + "." + it.key());
    last = it.key();
    unsorted(*it, at + "." + it.key(), out);
  }
}

// The pointer reaches into the given Answer and is good only as long as that lives. Null means no
// such interface, or a body without a list, so tests assert on it before use.
const ordered* entry(const Answer& a, const std::string& name) {
  if (!a.body.is_object() || !a.body.contains("interfaces")) return nullptr;
  for (const auto& e : a.body["interfaces"])
    if (e.value("name", "") == name) return &e;
  return nullptr;
}

// The first line without its newline, or "" when the file can't be opened.
std::string sysfs(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The daemon starts last, once the links and the host's files are in place, so its first look
// already finds the whole network.
class InventoryPeers : public kivtest::NetworkManagerTest {
 public:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    // A fatal failure in the base set-up returns only from that function; without this check the
    // steps below would run on a host that isn't ready.
    if (HasFatalFailure()) return;
    // eth1 runs its saved static profile; eth2 is managed and has none.
    auto id = nm.addConnectedEthernet({.name = "eth1", .interface = "eth1", .address = "10.10.0.1/24"}, "eth1peer");
    ASSERT_TRUE(id) << id.error().message();
    uuid = *id;
    ASSERT_OK(nm.addVeth("eth2", "eth2peer"));
    ASSERT_OK(nm.manage("eth2"));
    ip({"link", "add", "br0", "type", "bridge"});
    ip({"link", "add", "port0", "type", "veth", "peer", "name", "port0peer"});
    // Gives port0 a master that is not a VRF and has no master of its own, so its walk must end
    // with "no VRF" rather than a failure.
    ip({"link", "set", "dev", "port0", "master", "br0"});
    ip({"link", "add", "mv0", "link", "eth2peer", "type", "macvlan", "mode", "bridge"});
    for (const char* dev : {"br0", "port0", "mv0"}) ip({"link", "set", "dev", dev, "up"});

    ASSERT_OK(kivtest::prepareNetworkHost());
    ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  }

  std::string diagnostics() { return "\nkiv-network:\n" + daemon.logTail() + "\nNetworkManager:\n" + nm.logTail(2000); }

  // One UUID per saved profile; comparing the text before and after a request shows whether a
  // profile came or went.
  std::string profiles() { return nm.nmcli({"-g", "UUID", "connection", "show"}).output; }

  // Declared before the daemon and so destroyed after it: the directory holding the log outlives
  // the process object.
  kivtest::TempTree tree;
  kivtest::BackgroundProcess daemon;
  std::string uuid;
};

TEST_F(InventoryPeers, ListsEveryKernelInterfaceWithWhatNetworkManagerAndTheKernelSay) {
  // Waits for an idle moment because networkBusy is expected to be false below.
  Answer a = idleInventory();
  ASSERT_EQ(a.status, 200) << a.raw << diagnostics();
  ASSERT_TRUE(a.body.is_object()) << a.raw;
  std::vector<std::string> misordered;
  unsorted(a.body, "", misordered);
  EXPECT_TRUE(misordered.empty()) << ::testing::PrintToString(misordered) << "\n" << a.raw;

  EXPECT_EQ(a.body["networkBusy"], false) << a.raw;
  EXPECT_EQ(a.body["routingActive"], false);
  // Roles not yet given appear as an empty array and an empty string, not as missing members.
  EXPECT_EQ(a.body["roles"], ordered::parse(R"({"lanInterfaces":[],"managementInterface":"mgmt0","wanInterface":""})"));
  EXPECT_FALSE(a.body.contains("networkError")) << a.raw;
  EXPECT_FALSE(a.body.contains("transaction"));

  // The kernel's order: by index here, lo first.
  std::vector<std::string> names;
  // Kernel indexes start at 1, so zero is below the first. Demanding growth at each step also
  // rules out an interface listed twice.
  std::int64_t lastIndex = 0;
  for (const auto& e : a.body["interfaces"]) {
    names.push_back(e.value("name", ""));
    EXPECT_GT(e.value("index", 0), lastIndex) << e.dump();
    lastIndex = e.value("index", 0);
    // These must be there for each interface; others, such as config or preparable, depend on what
    // is known of it and are tested one by one below.
    for (const char* m : {"name", "index", "mac", "mtu", "up", "addresses", "flags", "editable", "method", "state",
                          "hardware", "vrfKnown"})
      EXPECT_TRUE(e.contains(m)) << m << " in " << e.dump();
    EXPECT_EQ(e["state"], "unknown");
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "lo");
  for (const char* n : {"eth1", "eth1peer", "eth2", "eth2peer", "br0", "port0", "port0peer", "mv0"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n << " in " << a.raw;

  const ordered* lo = entry(a, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ((*lo)["mac"], "");
  EXPECT_EQ((*lo)["mtu"], 65536);
  EXPECT_EQ((*lo)["flags"], ordered::parse(R"(["up","loopback","running"])"));
  EXPECT_EQ((*lo)["addresses"], ordered::parse(R"(["127.0.0.1/8","::1/128"])"));
  EXPECT_EQ((*lo)["observedKind"], "loopback");
  // Known together with an empty VRF says the walk succeeded and found none; a failed walk must
  // not look like this.
  EXPECT_EQ((*lo)["vrfKnown"], true);
  EXPECT_EQ((*lo)["observedVRF"], "");
  EXPECT_EQ((*lo)["editable"], false);
  EXPECT_EQ((*lo)["method"], "unknown");
  // Left out altogether rather than sent as null or empty, so a client may test for their
  // presence.
  for (const char* m : {"config", "configurationError", "configurationSource", "preparable"})
    EXPECT_FALSE(lo->contains(m)) << m;

  const ordered* eth1 = entry(a, "eth1");
  ASSERT_NE(eth1, nullptr);
  // The test sets no MAC for the veth, so the kernel's own attribute supplies the expected value.
  EXPECT_EQ((*eth1)["mac"], sysfs("/sys/class/net/eth1/address"));
  EXPECT_EQ((*eth1)["up"], true);
  EXPECT_EQ((*eth1)["observedKind"], "veth");
  EXPECT_EQ((*eth1)["configurationSource"], "network-manager") << eth1->dump();
  EXPECT_EQ((*eth1)["editable"], true);
  EXPECT_EQ((*eth1)["method"], "static");
  EXPECT_EQ((*eth1)["config"]["addresses"], ordered::parse(R"(["10.10.0.1/24"])")) << eth1->dump();
  EXPECT_EQ((*eth1)["config"]["interface"], "eth1");
  // A veth has a link kind, so it may take no role.
  EXPECT_EQ((*eth1)["roleEligible"], false);
  // Searched for rather than compared as a whole, since the kernel may add an IPv6 link-local
  // address of its own.
  EXPECT_NE(std::find((*eth1)["addresses"].begin(), (*eth1)["addresses"].end(), "10.10.0.1/24"),
            (*eth1)["addresses"].end());

  // Managed without a profile, but no independent adapter.
  const ordered* eth2 = entry(a, "eth2");
  ASSERT_NE(eth2, nullptr);
  EXPECT_EQ((*eth2)["configurationError"], "only an independent Ethernet adapter can be prepared") << eth2->dump();
  // The reason for refusing stands in place of the offer: an entry with this error must not also
  // be marked preparable.
  EXPECT_FALSE(eth2->contains("preparable"));
  EXPECT_FALSE(eth2->contains("config"));

  const ordered* port0 = entry(a, "port0");
  ASSERT_NE(port0, nullptr);
  EXPECT_EQ((*port0)["vrfKnown"], true) << port0->dump();
  EXPECT_EQ((*port0)["observedVRF"], "");
  EXPECT_EQ((*port0)["observedKind"], "veth");
  EXPECT_FALSE(port0->contains("config"));
  const ordered* br0 = entry(a, "br0");
  ASSERT_NE(br0, nullptr);
  EXPECT_EQ((*br0)["observedKind"], "bridge");
  const ordered* mv0 = entry(a, "mv0");
  ASSERT_NE(mv0, nullptr);
  EXPECT_EQ((*mv0)["observedKind"], "macvlan");
  EXPECT_EQ((*mv0)["mac"], sysfs("/sys/class/net/mv0/address"));
  // Only the type is checked, as the value follows the state of the link.
  EXPECT_TRUE((*mv0)["operationalState"].is_string());
}

TEST_F(InventoryPeers, EthernetProfileRefusesAVethAndBadRequestsAndCreatesNothing) {
  const std::string before = profiles();
  std::string mac = sysfs("/sys/class/net/eth2/address");
  // Six pairs of digits and five separators; anything else means the attribute wasn't read, and
  // the cases below would test the wrong thing.
  ASSERT_EQ(mac.size(), 17u);
  // Respells the address, so 02:ab becomes 02-AB. The first case then shows that this form is
  // understood: it gets as far as the adapter check and a 409, not the 400 for a malformed MAC.
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string error;
  };
  // The second case pairs eth1 with the MAC of eth2, as if the adapter behind the name had been
  // swapped. A five-pair MAC, a blank in the name and an extra member are refused as bad requests
  // with 400, before the state of the host matters.
  const std::vector<Case> cases = {
      {"POST", R"({"interface":"eth2","mac":")" + mac + R"("})", 409,
       "only an independent Ethernet adapter can be prepared"},
      {"POST", R"({"interface":"eth1","mac":")" + mac + R"("})", 409,
       "interface hardware changed; refresh before configuring it"},
      {"GET", "", 405, "POST required"},
      {"POST", R"({"interface":"eth2","mac":"02:00:00:00:00"})", 400, "valid Ethernet interface and MAC address required"},
      {"POST", R"({"interface":"eth 2","mac":")" + mac + R"("})", 400, "valid Ethernet interface and MAC address required"},
      {"POST", R"({"interface":"eth2","mac":")" + mac + R"(","extra":1})", 400, "invalid network request"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, "/network/ethernet-profile", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.raw << diagnostics();
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(profiles(), before);
  // A refusal must come before the intent is saved, so the file is not even created.
  EXPECT_NE(::access(kIntents, F_OK), 0);
}

TEST_F(InventoryPeers, APendingChangeIsShownToItsOwnerOnlyAndMakesTheNetworkBusy) {
  Answer c = call("POST", "/network/configure",
                  R"({"interface":"eth1","method":"static","address":"10.20.0.1/24","addresses":["10.20.0.1/24"],)"
                  R"("gateway":"","dns":[],"dnsMode":"manual"})");
  ASSERT_EQ(c.status, 202) << c.raw << diagnostics();
  const std::string id = c.body.value("id", "");

  // Read with call, not idleInventory: busy is the expected answer, and the other helper would
  // wait its full ten seconds for it to pass.
  Answer other = call("GET", "/network", "", kOtherOwner);
  ASSERT_EQ(other.status, 200) << other.raw;
  EXPECT_EQ(other.body["networkBusy"], true);
  // Another owner learns that the network is busy, but nothing about the change that makes it so.
  EXPECT_FALSE(other.body.contains("transaction")) << other.raw;

  Answer mine = call("GET", "/network");
  ASSERT_EQ(mine.status, 200) << mine.raw;
  EXPECT_EQ(mine.body["networkBusy"], true);
  ASSERT_TRUE(mine.body.contains("transaction")) << mine.raw;
  EXPECT_EQ(mine.body["transaction"]["id"], id);
  EXPECT_EQ(mine.body["transaction"]["status"], "pending");
  // The owner value is not echoed, not even to the owner.
  EXPECT_FALSE(mine.body["transaction"].contains("owner"));
  // Sorting is checked again because the transaction member is absent from the idle inventory
  // tested earlier.
  std::vector<std::string> misordered;
  unsorted(mine.body, "", misordered);
  EXPECT_TRUE(misordered.empty()) << ::testing::PrintToString(misordered);

  // While it is pending no role change is taken.
  Answer roles = call("POST", "/network/roles", R"({"managementInterface":"mgmt0","wanInterface":"eth1","lanInterfaces":["eth2"]})");
  EXPECT_EQ(roles.status, 409);
  // The same request gets a 409 with no change pending too, since veths may take no role. Only the
  // sentence shows that the pending change was what refused it.
  EXPECT_EQ(roles.body.value("error", ""), "finish the pending network change first");
}

// The interface firewall record makes the network busy while it holds a
// pending change or cannot be read, and only then.
TEST_F(InventoryPeers, AFirewallChangeInProgressOrAnUnreadableFirewallRecordMakesTheNetworkBusy) {
  constexpr char kRecord[] = "/var/lib/kiv-network/interface-firewall.json";
  struct Case {
    std::string record;
    bool busy;
  };
  // The two socket records differ only in AB against ab: upper-case digits make the name invalid
  // and the record unreadable, which counts as busy. An unknown member does the same, so doubt
  // about the record falls on the busy side.
  const Case cases[] = {
      {R"({"config":{"revision":3,"objects":[],"interfaces":[]},"bindings":{}})", false},
      {R"({"config":{"revision":3,"objects":[],"interfaces":[]},"pending":{"revision":4},"bindings":{}})", true},
      {R"({"config":{"revision":3},"bindings":{},"sockets":["kiv-inside-ssh-0123456789AB.socket"]})", true},
      {R"({"config":{"revision":3},"bindings":{},"sockets":["kiv-inside-ssh-0123456789ab.socket"]})", false},
      {R"({"config":{"revision":3},"unknown":true})", true},
  };
  // The reconciliation pass would settle these records (apply the stored
  // configuration, drop the pending change): holding the maintenance lock
  // keeps it from changing the host or the record while the inventory reads.
  platform::UniqueFd held(::open("/run/kiv-maintenance/lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  // Blocks until a running pass lets go of the lock. It is then held until the descriptor closes
  // at the end of the test, across all the cases.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  for (const auto& c : cases) {
    {
      // The inner scope closes the stream, so the whole record is on disk before the daemon is
      // asked.
      std::ofstream out(kRecord, std::ios::trunc);
      out << c.record;
    }
    // A newly created file gets its mode from the umask, so the mode is set explicitly.
    ASSERT_EQ(::chmod(kRecord, 0600), 0);
    // A record that should be busy is read once. One that should not is read until idle, as the
    // daemon's own pass can still report busy for a moment.
    Answer a = c.busy ? call("GET", "/network") : idleInventory();
    ASSERT_EQ(a.status, 200) << a.raw << diagnostics();
    EXPECT_EQ(a.body["networkBusy"], c.busy) << c.record;
    std::ifstream in(kRecord);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.record);  // the read changed nothing
  }
}

// An SSL VPN transaction still pending in tls.json makes the network busy and
// holds back Ethernet profile preparation; a routing journal whose SSL VPN
// baseline holds a member the record does not declare cannot be read.
TEST_F(InventoryPeers, ThePendingSSLVPNJournalMakesTheNetworkBusyAndItsRecordsAreReadStrictly) {
  constexpr char kTLSJournal[] = "/var/lib/kiv-network/tls.json";
  tlsState tls;
  // The active record is also the transaction's request, so the pending status is the only thing
  // left to settle.
  tls.active = testtls::record(testtls::plan());
  tlsTransaction tx;
  tx.id = std::string(43, 'A');
  tx.owner = kOwner;
  tx.status = "pending";
  // 24 * 365 * 60 is 525600 hours, sixty years of 365 days counted from the clock's epoch: a fixed
  // moment, not a delay from now.
  tx.expiresAt = platform::SystemTime{} + std::chrono::hours(24 * 365 * 60);
  tx.request = *tls.active;
  tls.transaction = tx;
  {
    std::ofstream out(kTLSJournal, std::ios::trunc);
    // Written with the program's own encoder, so the journal has the form the daemon reads.
    out << encodeTLSState(tls);
  }
  ASSERT_EQ(::chmod(kTLSJournal, 0600), 0);

  Answer inventory = call("GET", "/network");
  ASSERT_EQ(inventory.status, 200) << inventory.raw << diagnostics();
  EXPECT_EQ(inventory.body["networkBusy"], true);
  // This MAC was not read from eth2, yet the answer speaks of the SSL VPN and not of changed
  // hardware: the pending journal is checked before the adapter.
  Answer profile = call("POST", "/network/ethernet-profile", R"({"interface":"eth2","mac":"02:00:00:00:00:01"})");
  EXPECT_EQ(profile.status, 409) << profile.raw;
  EXPECT_EQ(profile.body.value("error", ""), "finish SSL VPN recovery first");

  // Settled, the journal no longer holds anything back.
  tls.transaction->status = "confirmed";
  {
    // The transaction stays in the file and only its status differs, so its mere presence must not
    // count as busy.
    std::ofstream out(kTLSJournal, std::ios::trunc);
    out << encodeTLSState(tls);
  }
  EXPECT_EQ(idleInventory().body["networkBusy"], false);

  constexpr char kRoutingJournal[] = "/var/lib/kiv-network/routing.json";
  // The undeclared member sits two levels down, inside tlsBefore, which shows that strict reading
  // reaches nested records and not just the top one.
  const std::string routing = R"({"format":5,"transaction":{"tlsBefore":{"table":1001,"bogus":true}}})";
  routingState expected;
  // Decoding the same text here yields the expected message, so the test compares the daemon's
  // answer with the decoder's own words instead of repeating them.
  auto decoded = strictJSON(routing, expected);
  ASSERT_FALSE(decoded);
  {
    std::ofstream out(kRoutingJournal, std::ios::trunc);
    out << routing;
  }
  ASSERT_EQ(::chmod(kRoutingJournal, 0600), 0);
  Answer status = call("GET", "/network/routing");
  // An unreadable journal is answered with 503 and the reason, not with a status that looks like
  // no routing.
  EXPECT_EQ(status.status, 503) << status.raw;
  EXPECT_EQ(status.body.value("error", ""), decoded.error().message());
}

TEST_F(InventoryPeers, RoleRulesRefuseWithTheirSentenceAndLeaveNoRolesFile) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The LAN count is checked before the names: nine interfaces that don't exist still get the
  // sentence about one through eight. The total of three through ten follows from one management,
  // one WAN and one to eight LAN interfaces. An undeclared member makes the request itself bad,
  // hence 400 where the rules give 409.
  const std::vector<Case> cases = {
      {R"({"managementInterface":"mgmt0","wanInterface":"eth1","lanInterfaces":[]})", 409,
       "select one through eight LAN interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"eth1","lanInterfaces":["a","b","c","d","e","f","g","h","i"]})",
       409, "select one through eight LAN interfaces"},
      {R"({"managementInterface":"eth1","wanInterface":"mgmt0","lanInterfaces":["eth2"]})", 409,
       "Management must match the installed management interface; changing it requires console migration"},
      // Veths carry a link kind: not one of them may take a role.
      {R"({"managementInterface":"mgmt0","wanInterface":"eth1","lanInterfaces":["eth2"]})", 409,
       "roles require three through ten distinct managed Ethernet interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"","lanInterfaces":["eth2"]})", 409,
       "roles require three through ten distinct managed Ethernet interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"eth1","lanInterfaces":["eth2"],"other":1})", 400,
       "invalid network request"},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", "/network/roles", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.raw << diagnostics();
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body;
  }
  // Looked for once after all the cases, so any one of them that saved roles in spite of its
  // refusal would show here.
  EXPECT_NE(::access(kRolesFile, F_OK), 0);
}

}  // namespace
}  // namespace kiv::hostnetwork
