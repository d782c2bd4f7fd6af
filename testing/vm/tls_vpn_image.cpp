/*
 * Prepares the host for the SSL VPN cases, builds the record they expect and inspects the result
 * from outside through ip, systemctl, firewall-cmd and sysfs. The port names kept by tlsPorts()
 * must be filled in before ensureHostsBehindBlue() runs, since it reads both ports' MAC addresses.
 * The two ensure functions return early when their link or namespace exists, so each case may call
 * them. Fatal assertions here end only the helper they stand in, so callers that must not go on
 * wrap the call in ASSERT_NO_FATAL_FAILURE.
 */
#include "tls_vpn_image.h"

#include <unistd.h>

#include "hostnetwork/tls_testing.h"
#include "kivtest/openconnect.h"
#include "kivtest/tempdir.h"
#include "platform/timefmt.h"

namespace kiv::vmtest {

namespace hn = kiv::hostnetwork;

// One object for the whole process, handed out by reference so that one case can fill it and later
// ones read it. Its names are empty until then.
Ports& tlsPorts() {
  static Ports ports;
  return ports;
}

// Success gives an empty string, so a test can compare with "" and see the message when it fails.
std::string errorText(const platform::Status& s) { return s ? "" : s.error().message(); }

// True for a link that is down as well. An empty name also gives true, because the path is then
// the directory itself.
bool linkExists(const std::string& link) { return ::access(("/sys/class/net/" + link).c_str(), F_OK) == 0; }

std::string firewallCmd(const std::vector<std::string>& args) {
  return trimmed(tryRun("/usr/bin/firewall-cmd", args).output);
}

// systemctl status exits non-zero for a unit that is not running, which is often when this view is
// wanted, so only its output is used.
std::string tlsHostView() {
  return ip({"-d", "link", "show"}) + ip({"-4", "route", "show", "table", "100"}) +
         ip({"-6", "route", "show", "table", "100"}) + tryRun("/usr/bin/systemctl", {"status", kTLSUnit}).output +
         tryRun("/usr/bin/journalctl", {"-u", kTLSUnit, "--no-pager", "-n", "40"}).output;
}

hn::tlsRecord profileRecord() {
  hn::TLSPlan p = hn::testtls::plan(0);
  p.managementCIDRs = std::vector<std::string>{"192.168.100.0/24"};
  p.allowInsidePing = true;
  // A reference into p: the edits through it have to come before record(p), which takes the
  // finished plan. The kiv-api case compares this plan's encoding with the one built from its
  // draft, so a value changed here, such as Listen, must change in that draft too.
  auto& r = p.runtime;
  r.Certificate = "/etc/kiv/vpn/console-server.pem";
  r.PrivateKey = "/etc/kiv/vpn/console-server-key.pem";
  r.Listen = "203.0.113.5:443";
  r.Gateway.AllowedNetworks = std::vector<std::string>{"10.20.0.0/24", "10.1.0.0/24"};
  r.Gateway.DeniedNetworks = std::vector<std::string>{"10.99.0.0/24", "192.168.100.0/24"};
  hn::tlsRecord record = hn::testtls::record(p);
  record.table = 100;
  record.firewall.clear();
  record.vrfFirewall = true;
  return record;
}

void ensureManagementInterface() {
  // Only the link's presence is checked, not its address or whether it is up.
  if (linkExists("mgmt0")) return;
  ASSERT_NO_FATAL_FAILURE(sh("ip link add mgmt0 type dummy\n"
                             "nmcli device set mgmt0 managed no || true\n"
                             "ip address add 192.0.2.10/24 dev mgmt0\n"
                             "ip link set dev mgmt0 up\n"));
}

void ensureHostsBehindBlue() {
  // This has to come before the adapter lookup: once set up, the adapter is inside the namespace
  // and no longer among the host's links.
  if (trimmed(tryRun("/usr/sbin/ip", {"netns", "list"}).output).find("behind") != std::string::npos) return;
  const std::string wire = adapter("52:54:00:4b:49:94");
  ASSERT_FALSE(wire.empty()) << ip({"link", "show"});
  const std::string macA = trimmed(readFile("/sys/class/net/" + tlsPorts().a + "/address"));
  const std::string macB = trimmed(readFile("/sys/class/net/" + tlsPorts().b + "/address"));
  ASSERT_FALSE(macA.empty() || macB.empty()) << ip({"link", "show"});
  // The neighbours are fixed: both of blue's ports hear every ARP request on
  // the wire, and only the port a route leaves by should answer for blue.
  ASSERT_NO_FATAL_FAILURE(sh("ip netns add behind\n"
                             "ip link set " + wire + " netns behind\n"
                             "ip -n behind link set dev " + wire + " name bh0\n"
                             "ip -n behind link set lo up\n"
                             "ip -n behind address add 10.1.0.50/24 dev bh0\n"
                             "ip -n behind link set bh0 up\n"
                             "ip -n behind link add link bh0 name bh0.10 type vlan id 10\n"
                             "ip -n behind address add 10.10.0.50/24 dev bh0.10\n"
                             "ip -n behind link set bh0.10 up\n"
                             "ip -n behind neigh replace 10.1.0.1 lladdr " + macA + " dev bh0 nud permanent\n"
                             "ip -n behind neigh replace 10.10.0.1 lladdr " + macB + " dev bh0.10 nud permanent\n"
                             "ip -n behind route add 10.20.0.0/24 via 10.1.0.1 dev bh0\n"
                             "ip -n behind rule add from 10.10.0.50 table 10\n"
                             "ip -n behind route add 10.20.0.0/24 via 10.10.0.1 dev bh0.10 table 10\n"));
}

// is-active prints a state such as "inactive" or "failed" even as it exits non-zero, so the text
// is what counts.
std::string tlsUnitState() { return trimmed(tryRun("/usr/bin/systemctl", {"is-active", kTLSUnit}).output); }

void expectTunnelPings(const std::string& certificate, const std::vector<std::string>& targets) {
  using namespace std::chrono_literals;
  kivtest::TempTree tree;
  kivtest::VPNClient client("vpnclient", "https://203.0.113.5/", certificate, tree);
  const std::string ticket = client.login("alice", kTLSPassword);
  ASSERT_FALSE(ticket.empty()) << tlsHostView();
  auto& tunnel = client.openconnect(ticket, "oc0");
  // The stop in the message runs only when the check fails, so a tunnel that came up stays up for
  // the pings.
  ASSERT_TRUE(client.up("oc0", "10.20.0.", 60s)) << tunnel.stop().output << tlsHostView();
  for (const auto& target : targets) EXPECT_TRUE(client.ping(target, "oc0")) << target << "\n" << tlsHostView();
  client.stopAll();
}

void expectClean(const std::string& when) {
  EXPECT_FALSE(linkExists("kivtls0")) << when;
  EXPECT_NE(::access("/var/lib/kiv-network/tls-runtime.json", F_OK), 0) << when;
  EXPECT_NE(tlsUnitState(), "active") << when;
  // Table 100 keeps blue's own routes, so only those marked with protocol 201 must be gone.
  EXPECT_EQ(ip({"-4", "route", "show", "table", "100", "proto", "201"}), "") << when;
  EXPECT_EQ(firewallCmd({"--zone=kiv-tls", "--list-rich-rules"}), "") << when;
  EXPECT_EQ(firewallCmd({"--policy=kiv-tls-forward", "--list-rich-rules"}), "") << when;
}

// The deadline is an absolute time, hence the wall clock. A missing or unreadable one gives -1,
// and one already past is negative too, so callers can treat both as no time left.
double secondsLeft(const nlohmann::json& view) {
  auto at = platform::parseRFC3339(text(view, {"expiresAt"}));
  if (!at) return -1;
  return std::chrono::duration<double>(*at - std::chrono::system_clock::now()).count();
}

}  // namespace kiv::vmtest
