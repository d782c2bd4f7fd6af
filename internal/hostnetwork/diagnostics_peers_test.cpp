// Ping, traceroute and name lookup against real peers: iputils ping and
// traceroute over a veth pair to a far namespace, where dnsmasq answers names
// (A, AAAA, PTR) and forwards one zone to a server that only fails. This
// kernel has no VRF; the VM tier runs the VRF-bound case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "hostnetwork/diagnostics.h"
#include "hostnetwork/far_peer_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/network_manager.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using testhttp::FakeRequest;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

// Answers every query with SERVFAIL: the upstream of dnsmasq's fail.kiv.test zone.
constexpr char kFailingServer[] = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5399))
print("serving", flush=True)
while True:
    q, peer = s.recvfrom(512)
    if len(q) >= 12:
        s.sendto(q[:2] + bytes([0x81, 0x82]) + q[4:6] + b"\0\0\0\0\0\0" + q[12:], peer)
)";

// Builds the network and both name servers anew for each test and sends requests straight into a
// Server object through serve(), without a socket or a daemon process.
class DiagnosticsPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::requireSandbox());
    farpeer::setUp();
    // port9 is a bridge port that gets no address, which BridgePortWithoutAddress needs; its peer
    // port9b is there only because veth interfaces come in pairs.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "br9", "type", "bridge"},
             {"link", "add", "port9", "type", "veth", "peer", "name", "port9b"},
             {"link", "set", "port9", "master", "br9"},
         }) {
      auto r = farpeer::ip(args);
      ASSERT_FALSE(r.error) << r.output;
    }
    // Both servers are started through farpeer::over, so the loopback address and port that
    // dnsmasq forwards to are those this script listens on.
    auto started = failing.start(farpeer::over({"/usr/bin/python3", "-c", kFailingServer}), tree.path("servfail.log"));
    ASSERT_TRUE(started) << started.error().message();
    // The host record supplies the A, AAAA and PTR answers. Other names in kiv.test are answered
    // locally as unknown, while the more specific fail.kiv.test is forwarded to the failing
    // server. Logging to standard error is what lets the tests read dnsmasq's log.
    started = dnsmasq.start(farpeer::over({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                           "--no-resolv", "--no-hosts", "--listen-address=10.77.0.2",
                                           "--bind-interfaces", "--user=root", "--pid-file=",
                                           "--host-record=www.kiv.test,10.77.0.50,2001:db8::50",
                                           "--local=/kiv.test/", "--server=/fail.kiv.test/127.0.0.1#5399",
                                           "--log-queries",
                                           "--log-facility=-"}),
                            tree.path("dnsmasq.log"));
    ASSERT_TRUE(started) << started.error().message();
    // A started process need not be listening yet, so the fixture waits until both logs say so;
    // otherwise the first lookup could fail for want of a server.
    auto ready = kivtest::waitFor(
        [&] {
          return dnsmasq.log().find("started") != std::string::npos &&
                 failing.log().find("serving") != std::string::npos;
        },
        20s, "dnsmasq and its failing upstream");
    ASSERT_TRUE(ready) << dnsmasq.logTail() << failing.logTail();
  }
  // Results of the deletions are ignored, because SetUp may have stopped before the links existed.
  void TearDown() override {
    dnsmasq.stop();
    failing.stop();
    (void)farpeer::ip({"link", "del", "br9"});
    (void)farpeer::ip({"link", "del", "port9"});
    farpeer::tearDown();
  }

  // Sends the body with a well-formed owner of 64 characters and returns the parsed answer. A
  // wrong status is recorded as a failure but does not stop the test, so the body is still
  // compared.
  json::Value post(const std::string& kind, const json::Value& body, int status = 200) {
    auto res = serve(s, FakeRequest("POST", "/network/" + kind, std::string(64, 'a'), json::encode(body)));
    EXPECT_EQ(res.status, status) << res.body;
    return json::Value::parse(res.body);
  }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess failing, dnsmasq;
  Server s;
};

// Whether a process of that command name is running in this test's network
// namespace (tests beside this one, in namespaces of their own, run theirs).
bool programRunning(const std::string& comm) {
  // The calls take an error_code because a process can end while its /proc entry is being read;
  // such an entry then simply does not match instead of throwing.
  std::error_code ec;
  const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  return !kivtest::processesWhere([&](const std::filesystem::path& dir) {
            std::ifstream in(dir / "comm");
            std::string name;
            std::error_code nec;
            return in && std::getline(in, name) && name == comm &&
                   std::filesystem::read_symlink(dir / "ns" / "net", nec) == ours;
          }).empty();
}

// The VRF is empty, as for an interface in none. "server" is left out when not given, which
// selects the resolver configuration.
json::Value request(const std::string& interface, const std::string& address, const std::string& server = "") {
  json::Value v{{"vrf", ""}, {"interface", interface}, {"address", address}};
  if (!server.empty()) v["server"] = server;
  return v;
}

TEST_F(DiagnosticsPeersTest, PingAndTraceroute) {
  auto a = post("ping", request("lan1", "10.77.0.2"));
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["source"], "10.77.0.1");
  EXPECT_EQ(a["address"], "10.77.0.2");
  const std::string out = a["output"];
  // Position 0 means that the output begins with this line, so ping really used the interface's
  // address as its source.
  EXPECT_EQ(out.find("PING 10.77.0.2 (10.77.0.2) from 10.77.0.1"), 0u) << out;
  EXPECT_NE(out.find("4 packets transmitted, 4 received"), std::string::npos) << out;

  a = post("ping", request("lan1", "10.77.0.99"));
  EXPECT_EQ(a["success"], false);
  EXPECT_NE(a["output"].get<std::string>().find("100% packet loss"), std::string::npos) << a["output"];

  a = post("traceroute", request("lan1", "10.77.0.2"));
  EXPECT_EQ(a["success"], true);
  EXPECT_NE(a["output"].get<std::string>().find(" 1  10.77.0.2 "), std::string::npos) << a["output"];
}

TEST_F(DiagnosticsPeersTest, ASecondDiagnosticWhileOneRunsIsRefused) {
  // Sixteen silent hops of half a second: the traceroute runs for seconds.
  auto first = std::async(std::launch::async, [&] { return post("traceroute", request("lan1", "10.77.0.99")); });
  // Once the traceroute program runs, its request holds the try-lock.
  auto ran = kivtest::waitFor([] { return programRunning("traceroute"); }, 10s, "traceroute to start");
  ASSERT_TRUE(ran) << ran.error().message();
  // This request is valid in itself, so the 429 can only come from the lock that the running
  // traceroute holds.
  const int status = serve(s, FakeRequest("POST", "/network/nslookup", std::string(64, 'a'),
                                          json::encode(request("lan1", "www.kiv.test", "10.77.0.2"))))
                         .status;
  EXPECT_EQ(status, 429);
  // Waits for the first diagnostic to end; the refused request must not have disturbed it.
  auto a = first.get();
  // Traceroute exits 0 when no hop answers.
  EXPECT_EQ(a["success"], true) << a;
  EXPECT_NE(a["output"].get<std::string>().find(" 1  *"), std::string::npos) << a["output"];
}

TEST_F(DiagnosticsPeersTest, BridgePortWithoutAddress) {
  auto a = post("ping", request("port9", "10.77.0.2"), 422);
  EXPECT_EQ(a["error"], "The source interface needs an IPv4 address; choose the VLAN interface for an access port");
  // The same port with a VRF it is not in gets the membership message, because membership is
  // checked before the address.
  a = post("ping", json::Value{{"vrf", "blue"}, {"interface", "port9"}, {"address", "10.77.0.2"}}, 422);
  EXPECT_EQ(a["error"], "The source interface does not belong to the selected VRF");
}

TEST_F(DiagnosticsPeersTest, NameLookups) {
  auto a = post("nslookup", request("lan1", "www.kiv.test", "10.77.0.2"));
  EXPECT_EQ(a["success"], true);
  // The whole text is compared, so the order of the header lines and IPv4 before IPv6 in the
  // results are both fixed here.
  EXPECT_EQ(a["output"], "Query: www.kiv.test\nDNS server: 10.77.0.2\nSource: 10.77.0.1\n10.77.0.50\n2001:db8::50");

  // An address as the query makes this a reverse lookup, answered from the PTR side of the same
  // host record.
  a = post("nslookup", request("lan1", "10.77.0.50", "10.77.0.2"));
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["output"], "Query: 10.77.0.50\nDNS server: 10.77.0.2\nSource: 10.77.0.1\nwww.kiv.test");

  a = post("nslookup", request("lan1", "2001:db8::50", "10.77.0.2"));
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["output"], "Query: 2001:db8::50\nDNS server: 10.77.0.2\nSource: 10.77.0.1\nwww.kiv.test");

  // The failing half fails the whole lookup.
  a = post("nslookup", request("lan1", "www.fail.kiv.test", "10.77.0.2"));
  EXPECT_EQ(a["success"], false);
  const std::string failed = a["output"];
  // Only the beginning is compared, up to the colon after the name; the wording of the resolver's
  // error that follows is left open.
  EXPECT_EQ(failed.find("Query: www.fail.kiv.test\nDNS server: 10.77.0.2\nSource: 10.77.0.1\nlookup www.fail.kiv.test: "),
            0u)
      << failed;
  // Proves that the query reached the forwarded zone, so the failure comes from the upstream's
  // SERVFAIL and not from dnsmasq's own local answer.
  EXPECT_NE(dnsmasq.log().find("forwarded www.fail.kiv.test to 127.0.0.1#5399"), std::string::npos);

  a = post("nslookup", request("lan1", "missing.kiv.test", "10.77.0.2"));
  EXPECT_EQ(a["success"], false);
  EXPECT_NE(a["output"].get<std::string>().find("no such host"), std::string::npos) << a["output"];

  // An IPv6 server passes the first checks and is refused only after the source address is known,
  // with 400 rather than a lookup failure.
  a = post("nslookup", request("lan1", "www.kiv.test", "::1"), 400);
  EXPECT_EQ(a["error"], "Enter a DNS server IPv4 address");
}

// The appliance's own resolver configuration: its IPv6 name server is never
// asked, the IPv4 one answers.
TEST_F(DiagnosticsPeersTest, ApplianceResolverConfiguration) {
  {
    std::ofstream conf("/etc/resolv.conf", std::ios::trunc);
    conf << "nameserver ::1\nnameserver 10.77.0.2\n";
  }
  // No server is named, so the lookup takes the one from the file just written. The inner block
  // has closed the stream, which puts the text on disk before the request.
  auto a = post("nslookup", request("lan1", "www.kiv.test"));
  EXPECT_EQ(a["success"], true) << a;
  EXPECT_EQ(a["output"], "Query: www.kiv.test\nDNS server: Appliance DNS\nSource: 10.77.0.1\n10.77.0.50\n2001:db8::50");

  {
    std::ofstream conf("/etc/resolv.conf", std::ios::trunc);
    conf << "nameserver ::1\n";
  }
  // With only an IPv6 name server left there is nobody to ask. This counts as a failed lookup, so
  // the reason is in "output" under status 200.
  a = post("nslookup", request("lan1", "www.kiv.test"));
  EXPECT_EQ(a["success"], false);
  EXPECT_NE(a["output"].get<std::string>().find("Choose an IPv4 DNS server for this IPv4 diagnostic"),
            std::string::npos)
      << a["output"];
}

}  // namespace
}  // namespace kiv::hostnetwork
