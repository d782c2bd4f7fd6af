// A DHCP VLAN through the real kiv-network in the full image, on a boot of
// its own: two adapters on one wire, the second in a namespace where dnsmasq
// serves VLAN 20. The activation of VLAN d20 in VRF blue is applied and
// rolled back, then applied and confirmed with the lease's default route;
// NetworkManager's answers are checked byte for byte and kept as the lease
// reader's testdata; the server then moves to another subnet and the client
// takes the new lease.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/routing_dhcp.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "routing_image_plans.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;
namespace hn = kiv::hostnetwork;

constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kJournal[] = "/var/lib/kiv-network/routing.json";
const std::string kOwner(64, 'a');

bool exists(const std::string& link) { return ::access(("/sys/class/net/" + link).c_str(), F_OK) == 0; }

class RoutingDHCPImage : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon) daemon->stop();
    daemon.reset();
  }

  void start() {
    daemon = std::make_unique<kiv::kivtest::BackgroundProcess>();
    ASSERT_OK(kiv::kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY, "/run/kiv-network.log", 300s));
  }

  static Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return kiv::vmtest::call(kSocket, kOwner, method, path, body);
  }

  // Activates and expects the 202 answer with the pending transaction;
  // returns its id.
  std::string activate(const hn::RoutingRequest& r) {
    Answer a = call("POST", "/network/routing/activate", activateBody(r));
    EXPECT_EQ(a.status, 202) << a.raw << daemon->logTail();
    EXPECT_EQ(at(a.body, {"status"}), "pending") << a.raw;
    return text(a.body, {"id"});
  }

  std::unique_ptr<kiv::kivtest::BackgroundProcess> daemon;
};

// Two adapters on one wire: the first is the DHCP VLAN's parent, the second
// sits in the namespace "dhcpsrv" and carries VLAN 20, where dnsmasq serves
// leases with a router.
class DHCPServer {
 public:
  explicit DHCPServer(const std::string& wire) {
    sh("ip netns add dhcpsrv\n"
       "ip link set " + wire + " netns dhcpsrv\n"
       "ip -n dhcpsrv link add link " + wire + " name srv20 type vlan id 20\n"
       "ip -n dhcpsrv address add 192.0.2.1/24 dev srv20\n"
       "ip -n dhcpsrv address add 198.51.100.1/24 dev srv20\n"
       "ip -n dhcpsrv link set " + wire + " up\n"
       "ip -n dhcpsrv link set srv20 up\n");
  }
  ~DHCPServer() { (void)tryRun("/bin/sh", {"-c", "kill $(cat /run/dnsmasq-d20.pid) 2>/dev/null; true"}); }

  // (Re)starts dnsmasq handing out `first` to `last` of the /24 with `router`,
  // with no lease remembered and refusing any other address a client asks for.
  void serve(const std::string& first, const std::string& last, const std::string& router) {
    sh("if [ -f /run/dnsmasq-d20.pid ]; then kill $(cat /run/dnsmasq-d20.pid) || true; sleep 1; fi\n"
       "rm -f /run/dnsmasq-d20.leases /run/dnsmasq-d20.pid\n"
       "ip netns exec dhcpsrv /usr/sbin/dnsmasq --port=0 --interface=srv20 --bind-interfaces "
       "--dhcp-authoritative --user=root --group=root --pid-file=/run/dnsmasq-d20.pid "
       "--dhcp-leasefile=/run/dnsmasq-d20.leases --log-dhcp --log-facility=/run/dnsmasq-d20.log "
       "--dhcp-range=" + first + "," + last + ",255.255.255.0,10m --dhcp-option=option:router," + router + "\n");
  }
};

// The nmcli answers the lease read parses, as NetworkManager gives them for a
// real lease, kept as the lease reader's testdata (vmrun compares them after
// a pass). The drawn profile UUID becomes the one the reader's tests journal,
// and the expiry, a clock reading, a fixed time.
void captureLease(const std::string& uuid) {
  const char* out = std::getenv("KIV_VM_OUT");
  ASSERT_NE(out, nullptr);
  const std::string dir = std::string(out) + "/testdata";
  ::mkdir(dir.c_str(), 0755);
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  };
  write("device-show.txt", replaced(nmcli({"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "d20"}), uuid,
                                    "0b1c2d3e-4f50-6172-8394-00000000001e"));
  write("ip4-address.txt", nmcli({"-g", "IP4.ADDRESS", "device", "show", "d20"}));
  std::string options = nmcli({"-g", "DHCP4.OPTION", "device", "show", "d20"});
  const auto expiry = options.find("expiry = ");
  ASSERT_NE(expiry, std::string::npos) << options;
  const auto digits = expiry + std::string_view("expiry = ").size();
  options.replace(digits, options.find_first_not_of("0123456789", digits) - digits, "1765843200");
  write("dhcp4-option.txt", options);
}

// Applied, or settled otherwise (a failed activation is rolled back and never
// applies). Asked once a second: every answer costs the emulated guest a
// journal read the routing worker needs the CPU for.
json settle(const std::function<std::string()>& context) {
  json last;
  for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
    last = routingStatus(kSocket, kOwner);
    if (last.is_object() && (routingApplied(last) || at(last, {"activation", "status"}) != "pending")) return last;
    std::this_thread::sleep_for(1s);
  }
  ADD_FAILURE() << "the activation did not settle\n" << last.dump() << "\n" << context();
  return last;
}

TEST_F(RoutingDHCPImage, ADHCPVLANTakesItsLeaseAndDefaultRouteFromARealServer) {
  const std::string parent = adapter("52:54:00:4b:49:64");
  const std::string wire = adapter("52:54:00:4b:49:65");
  ASSERT_FALSE(parent.empty() || wire.empty()) << ip({"link", "show"});
  ASSERT_NO_FATAL_FAILURE(resetNetworkManager({parent, wire}));
  DHCPServer server(wire);
  ASSERT_NO_FATAL_FAILURE(server.serve("192.0.2.10", "192.0.2.10", "192.0.2.1"));
  // The plan's management and WAN interfaces, whose networks every lease is
  // checked against.
  // NetworkManager is told to leave them alone, so they add no profile for
  // the routing change to inspect.
  for (auto [link, address] : {std::pair{"mgmt0", "192.168.100.2/24"}, std::pair{"wan0", "203.0.113.2/24"}}) {
    sh(std::string("ip link add ") + link + " type dummy\n");
    auto left = kiv::kivtest::waitFor(
        [&] { return !tryRun("/usr/bin/nmcli", {"device", "set", link, "managed", "no"}).error; }, 60s, link);
    ASSERT_TRUE(left) << nmcli({"device", "status"});
    sh(std::string("ip address add ") + address + " dev " + link + "\nip link set " + link + " up\n");
  }
  ASSERT_NO_FATAL_FAILURE(applianceFiles({parent}));
  // A data port keeps a saved profile of its own, here not active.
  nmcli({"connection", "add", "type", "ethernet", "ifname", parent, "con-name", "lan-d", "connection.autoconnect",
         "no", "ipv6.method", "disabled", "ipv4.method", "disabled"});
  ASSERT_NO_FATAL_FAILURE(start());
  std::int64_t revision = 10;
  // VRF blue holding only the DHCP VLAN: the routing worker's 90 s cover
  // the DHCP start and the lease on an emulated guest only when the change
  // does little else.
  auto plan = [&](std::int64_t r) {
    hn::RoutingRequest req = bluePlan(Ports{}, r);
    req.plan.vrfs[0].interfaces.clear();
    req.plan.vrfs[0].addresses.clear();
    req.plan.vlans = {hn::RoutingVLAN{.name = "d20", .parent = parent, .id = 20, .vrf = "blue",
                                      .ipv4Method = "dhcp", .dhcpDefaultRoute = true}};
    return req;
  };
  auto profiles = [] { return nmcli({"-g", "NAME,UUID", "connection", "show"}); };
  auto table100 = [] { return ip({"-4", "route", "show", "table", "100"}); };
  auto context = [this] {
    return daemon->logTail() + "\n" + readFile("/run/dnsmasq-d20.log") + "\n" +
           tryRun("/usr/sbin/ip", {"-d", "link", "show", "dev", "d20"}).output + nmcli({"device", "status"}) +
           run("/usr/bin/journalctl", {"-b", "--no-pager", "-o", "short-precise", "-u", "NetworkManager", "-n", "60"});
  };

  // Activates the next revision until it applies, three tries at most. The
  // lease must come within kiv-network's 25 s, inside its task's 90 s; on a
  // host too slow for the server's answer, kiv-network promises the change
  // rolled back with the cause logged and the VLAN and its profile gone,
  // which each failed try checks. The id and status of the last try.
  auto applied = [&]() -> std::pair<std::string, json> {
    for (int tries = 1;; ++tries) {
      const auto started = std::chrono::steady_clock::now();
      const std::string id = activate(plan(++revision));
      json s = settle(context);
      took("the DHCP VLAN applied", started);
      if (routingApplied(s) || tries == 3) return {id, s};
      std::cout << "the DHCP VLAN did not apply within kiv-network's limits, try " << tries << std::endl;
      s = waitRouting(
          kSocket, kOwner, [](const json& v) { return at(v, {"routingBusy"}) == false; }, "the failed try settled",
          context, kApplyThenRollback);
      expectRolledBackTo(s, id, 0, context());
      EXPECT_TRUE(text(s, {"activation", "error"}).starts_with("standalone routing activation")) << s.dump();
      const std::string log = daemon->log();
      EXPECT_TRUE(log.find("DHCP lease/router was not ready within 25 seconds") != std::string::npos ||
                  log.find("ran out of time") != std::string::npos)
          << daemon->logTail();
      EXPECT_EQ(profiles().find("kiv-routing-dhcp-d20:"), std::string::npos) << profiles();
      EXPECT_FALSE(exists("d20"));
    }
  };

  // Applied and rolled back: the profile goes with the change.
  auto [id, s] = applied();
  ASSERT_TRUE(routingApplied(s)) << s.dump() << context();
  EXPECT_NE(profiles().find("kiv-routing-vrf-blue:"), std::string::npos) << profiles();
  EXPECT_NE(profiles().find("kiv-routing-dhcp-d20:"), std::string::npos) << profiles();
  const std::string first =
      text(json::parse(readFile(kJournal), nullptr, false), {"transaction", "request", "dhcp", "d20", "uuid"});
  ASSERT_FALSE(first.empty()) << readFile(kJournal);
  // The owner's rollback, unless the deadline's came first.
  Answer back = call("POST", "/network/routing/rollback", json{{"id", id}}.dump());
  EXPECT_TRUE(back.status == 202 ||
              (back.status == 409 && text(back.body, {"error"}) == "routing activation is no longer pending"))
      << back.raw << context();
  waitRouting(
      kSocket, kOwner, [](const json& j) { return at(j, {"activation", "status"}) == "rolled_back"; },
      "rolled back", context);
  EXPECT_EQ(nmcli({"-g", "UUID", "connection", "show"}).find(first), std::string::npos) << profiles();
  EXPECT_FALSE(exists("d20"));

  // Applied and confirmed: the lease's default route stands in table 100
  // with protocol 200, and the journal shows the VLAN ready. A change that
  // applied too close to its deadline is refused and rolled back there
  // (checked), and tried again.
  for (int tries = 1;; ++tries) {
    std::tie(id, s) = applied();
    ASSERT_TRUE(routingApplied(s)) << s.dump() << context();
    EXPECT_EQ(at(s, {"activation", "dhcp"}), json::array({{{"interface", "d20"},
                                                            {"address", "192.0.2.10/24"},
                                                            {"gateway", "192.0.2.1"},
                                                            {"ready", true}}}))
        << s.dump() << context();
    EXPECT_NE(table100().find("default via 192.0.2.1 dev d20 proto 200 metric 100"), std::string::npos)
        << table100() << context();
    if (confirmOrDeadlineRollback(kSocket, kOwner, id, 0, "the DHCP VLAN", context)) break;
    ASSERT_LT(tries, 3) << "never confirmed in time";
  }
  json journal = json::parse(readFile(kJournal), nullptr, false);
  EXPECT_EQ(at(journal, {"active", "dhcp", "d20", "ready"}), true) << journal.dump();
  const std::string uuid = text(journal, {"active", "dhcp", "d20", "uuid"});

  // The profile as NetworkManager stores it, read back the way the guard
  // reads it: every value byte for byte, empty values as empty lines.
  std::string keys;
  for (const auto& k : hn::dhcpProfileKeys()) keys += (keys.empty() ? "" : ",") + k;
  EXPECT_EQ(nmcli({"-g", keys, "connection", "show", "uuid", uuid}),
            "kiv-routing-dhcp-d20\n" + uuid + "\nvlan\nd20\nno\nblue\nvrf\n" + parent +
                "\n20\nauto\n\n\n100\n100\nyes\nyes\nyes\n20\nno\n\n\n\n\ndisabled\n");
  EXPECT_EQ(nmcli({"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "d20"}),
            uuid + "\n100 (connected)\n");
  EXPECT_EQ(nmcli({"-g", "IP4.ADDRESS", "device", "show", "d20"}), "192.0.2.10/24\n");
  ASSERT_NO_FATAL_FAILURE(captureLease(uuid));

  // A VLAN NetworkManager manages with no connection on it: an empty UUID
  // line, and an empty address line.
  sh("ip link add link " + parent + " name d21 type vlan id 21\nip link set d21 up\n");
  nmcli({"device", "set", "d21", "managed", "yes"});
  std::string idle;
  auto disconnected = kiv::kivtest::waitFor(
      [&] {
        idle = nmcli({"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "d21"});
        return idle.find("30 (") != std::string::npos;
      },
      60s, "d21 disconnected");
  EXPECT_TRUE(disconnected) << idle;
  EXPECT_EQ(idle, "\n30 (disconnected)\n");
  EXPECT_EQ(nmcli({"-g", "IP4.ADDRESS", "device", "show", "d21"}), "\n");
  sh("ip link delete d21\n");

  // The server moves to another subnet and router; the client renews (taken
  // down, brought up again by the reconciliation): the old route goes, the
  // new one stands, and no previous lease stays journaled.
  ASSERT_NO_FATAL_FAILURE(server.serve("198.51.100.50", "198.51.100.59", "198.51.100.1"));
  (void)tryRun("/usr/bin/nmcli", {"--wait", "10", "connection", "down", "uuid", uuid});
  json moved;
  auto renewed = kiv::kivtest::waitFor(
      [&] {
        moved = json::parse(readFile(kJournal), nullptr, false);
        return text(moved, {"active", "dhcp", "d20", "lease", "gateway"}) == "198.51.100.1" &&
               at(moved, {"active", "dhcp", "d20", "ready"}) == true;
      },
      180s, "the new lease journaled");
  ASSERT_TRUE(renewed) << moved.dump() << context();
  EXPECT_FALSE(moved["active"]["dhcp"]["d20"].contains("previous")) << moved.dump();
  EXPECT_EQ(text(moved, {"active", "dhcp", "d20", "lease", "address"}).rfind("198.51.100.5", 0), 0u) << moved.dump();
  const std::string routes = table100();
  EXPECT_NE(routes.find("default via 198.51.100.1 dev d20 proto 200 metric 100"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("via 192.0.2.1"), std::string::npos) << routes;
}

}  // namespace
