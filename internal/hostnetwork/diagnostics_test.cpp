/*
 * Drives the ping, traceroute and nslookup routes through a Server whose commands are answered by
 * a FakeRunner, so no real tool runs. A request goes through a fixed order: its fields are
 * checked, the link listing settles VRF membership, the address listing gives the IPv4 source, and
 * then the tool or the DNSLookup hook runs. The tests script the commands with run.expect up to
 * the step where the request should stop, and compare status and text. One lock, pingMu, covers
 * the three kinds for the whole request, and the last test checks this with a second thread.
 */
#include "hostnetwork/diagnostics.h"

#include <gtest/gtest.h>

#include <future>

#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testhttp::FakeRequest;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

const std::string kIP = "/usr/sbin/ip";
// The detailed output (-d) is what carries linkinfo, from which a link can be recognised as a VRF
// or a bridge.
const std::vector<std::string> kLinkArgs = {"-N", "-d", "-j", "link", "show"};

// eth1 in no VRF; port1 in bridge br0, which sits in VRF blue; lan2 directly
// in blue; loopA and loopB each other's master; stray under a missing master.
const std::string kLinks = R"([
  {"ifindex":2,"ifname":"eth1","flags":["UP"]},
  {"ifindex":3,"ifname":"blue","linkinfo":{"info_kind":"vrf","info_data":{"table":1001}}},
  {"ifindex":4,"ifname":"br0","master":"blue","linkinfo":{"info_kind":"bridge"}},
  {"ifindex":5,"ifname":"port1","master":"br0","linkinfo":{"info_kind":"veth"}},
  {"ifindex":6,"ifname":"lan2","master":"blue"},
  {"ifindex":7,"ifname":"loopA","master":"loopB"},
  {"ifindex":8,"ifname":"loopB","master":"loopA"},
  {"ifindex":9,"ifname":"stray","master":"gone"}
])";

// The IPv6 entry comes first on purpose, so a test using this listing passes only if the IPv6
// address is skipped. The strings are pasted into the JSON unescaped, so they must hold no quotes
// or backslashes.
std::string addresses(const std::string& name, const std::string& inet) {
  return R"([{"ifindex":2,"ifname":")" + name +
         R"(","addr_info":[{"family":"inet6","local":"fe80::1","prefixlen":64},{"family":"inet","local":")" + inet +
         R"(","prefixlen":24}]}])";
}

std::string body(const std::string& vrf, const std::string& interface, const std::string& address,
                 const std::string& server = "") {
  json::Value v{{"vrf", vrf}, {"interface", interface}, {"address", address}};
  // An empty server leaves the member out altogether, so the request looks like one that never
  // named a server.
  if (!server.empty()) v["server"] = server;
  return json::encode(v);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { s.Run = run.runner(); }

  testhttp::FakeResponse post(const std::string& kind, const std::string& b) {
    return serve(s, FakeRequest("POST", "/network/" + kind, std::string(64, 'a'), b));
  }
  json::Value answer(const testhttp::FakeResponse& res) { return json::Value::parse(res.body); }
  // Prints the raw body when a check fails, and uses EXPECT, so the calling test carries on after
  // a mismatch.
  void expectError(const testhttp::FakeResponse& res, int status, const std::string& message) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(answer(res).value("error", ""), message) << res.body;
  }
  // The membership and address steps every diagnostic that passes its checks runs.
  void expectSource(const std::string& interface, const std::string& listing) {
    // Ends before the tool itself: the caller adds the ping or traceroute command, or sets
    // DNSLookup.
    run.expect(kIP, kLinkArgs).returns(kLinks);
    run.expect(kIP, {"-j", "address", "show", "dev", interface}).returns(listing);
  }

  // Declared before the server so that it is destroyed after it, since s.Run leads back into this
  // object.
  FakeRunner run;
  Server s;
};

TEST_F(DiagnosticsTest, BadRequestsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string kind, body;
  };
  const std::string msg = "Choose a VRF, source interface and valid destination";
  // The addresses refused here are multicast, unspecified, IPv6, IPv4 mapped into IPv6, an octet
  // with a leading zero, and a host name given to traceroute. The names fail on a leading digit, a
  // length of 17 characters, a dot and a leading hyphen; a hyphen could otherwise be read as an
  // option by the tool. The lookups fail on a trailing space, 254 characters, an empty label, a
  // trailing dot and an empty name.
  const std::vector<Case> cases = {
      {"ping", body("", "eth1", "224.0.0.1")},
      {"ping", body("", "eth1", "0.0.0.0")},
      {"ping", body("", "eth1", "::1")},
      {"ping", body("", "eth1", "::ffff:10.0.0.1")},
      {"ping", body("", "eth1", "010.0.0.1")},
      {"traceroute", body("", "eth1", "example.com")},
      {"ping", body("", "1eth", "10.0.0.1")},
      {"ping", body("", "averyveryverylong", "10.0.0.1")},
      {"ping", body("blue.1", "eth1", "10.0.0.1")},
      {"ping", body("-blue", "eth1", "10.0.0.1")},
      {"nslookup", body("", "eth1", "host.example.com ")},
      {"nslookup", body("", "eth1", std::string(254, 'a'))},
      {"nslookup", body("", "eth1", "a..example.com")},
      {"nslookup", body("", "eth1", "example.com.")},
      {"nslookup", body("", "eth1", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.body);
    expectError(post(c.kind, c.body), 400, msg);
  }
  // The three known members are acceptable here; the extra "count" alone causes the refusal, and
  // with a different message from the one for bad values.
  expectError(post("ping", R"({"vrf":"","interface":"eth1","address":"10.0.0.1","count":3})"), 400,
              "invalid network request");
  EXPECT_TRUE(run.calls().empty());
}

TEST_F(DiagnosticsTest, OnlyOneDiagnosticAtATime) {
  // Holding the lock here plays the part of a diagnostic in progress. The three kinds share it, so
  // a lookup is refused during a ping as well.
  std::unique_lock busy(s.pingMu);
  for (const char* kind : {"ping", "traceroute", "nslookup"})
    expectError(post(kind, body("", "eth1", "10.0.0.1")), 429,
                "A network diagnostic is already running; wait for its result");
  EXPECT_TRUE(run.calls().empty());
}

TEST_F(DiagnosticsTest, MembershipDecidesBeforeTheAddressIsRead) {
  struct Case {
    std::string vrf, interface;
    int status;
    std::string error;
  };
  // Membership follows the chain of masters: port1 leads to br0 and then to blue, so it is refused
  // both for no VRF and for red. The walk from loopA returns to loopA and has to end in an error
  // instead of running on, and stray stops at a master that is not in the listing.
  const std::vector<Case> cases = {
      {"", "missing", 422, "The source interface no longer exists"},
      {"", "loopA", 422, "Invalid source interface membership"},
      {"", "stray", 422, "Source interface membership is unavailable"},
      {"", "port1", 422, "The source interface does not belong to the selected VRF"},
      {"red", "port1", 422, "The source interface does not belong to the selected VRF"},
      {"blue", "eth1", 422, "The source interface does not belong to the selected VRF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vrf + "/" + c.interface);
    // Just the link listing is scripted, as a request refused on membership must not go on to read
    // addresses.
    run.expect(kIP, kLinkArgs).returns(kLinks);
    expectError(post("ping", body(c.vrf, c.interface, "10.0.0.1")), c.status, c.error);
  }
  // A listing that could not be read is 503, unlike the 422 answers above, where the listing was
  // read and the choice did not fit it.
  run.expect(kIP, kLinkArgs).fails("", "exit status 1");
  expectError(post("ping", body("", "eth1", "10.0.0.1")), 503, "Interface inventory is unavailable");
}

// Covers three ways to end without a source. An interface with IPv6 alone is a matter of
// configuration and gives 422, while a failed command or a listing of the wrong shape gives 503.
TEST_F(DiagnosticsTest, SourceAddressFailures) {
  run.expect(kIP, kLinkArgs).returns(kLinks);
  run.expect(kIP, {"-j", "address", "show", "dev", "port1"})
      .returns(R"([{"ifname":"port1","addr_info":[{"family":"inet6","local":"fe80::2"}]}])");
  expectError(post("ping", body("blue", "port1", "10.0.0.1")), 422,
              "The source interface needs an IPv4 address; choose the VLAN interface for an access port");

  run.expect(kIP, kLinkArgs).returns(kLinks);
  // The answer carries the error of the command, "exit status 1", and not the text it printed.
  run.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).fails("Device does not exist", "exit status 1");
  expectError(post("ping", body("", "eth1", "10.0.0.1")), 503, "exit status 1");

  run.expect(kIP, kLinkArgs).returns(kLinks);
  // A bare object where an array of links is expected is refused, although its empty addr_info
  // would otherwise just mean that no address was found.
  run.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(R"({"addr_info":[]})");
  expectError(post("traceroute", body("", "eth1", "10.0.0.1")), 503, "Invalid source address observation");
}

TEST(DiagnosticSource, FirstIPv4EntryInOrder) {
  struct Case {
    std::string listing;
    std::optional<std::string> source;  // nothing: none found; "!" the listing is refused
  };
  const std::vector<Case> cases = {
      {R"([{"addr_info":[{"family":"inet","local":"10.1.2.3"}]}])", "10.1.2.3"},
      {R"([{"addr_info":[{"family":"inet6","local":"::1"},{"family":"inet","local":"bogus"},)"
       R"({"family":"inet","local":"10.0.0.2"},{"family":"inet","local":"10.0.0.3"}]}])",
       "10.0.0.2"},
      {R"([{"ifname":"a"},{"addr_info":[{"family":"inet","local":"192.0.2.1","label":"x"}]}])", "192.0.2.1"},
      {R"([{"addr_info":[{"family":"inet","local":"010.0.0.1"}]}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{"addr_info":[]}])", std::nullopt},
      {R"([{"addr_info":{"family":"inet"}}])", "!"},
      {R"([{"addr_info":[{"family":4,"local":"10.0.0.1"}]}])", "!"},
      {R"([{"addr_info":[1]}])", "!"},
      {R"([1])", "!"},
      {R"({})", "!"},
      {"", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    auto got = diagnosticSource(c.listing);
    if (c.source == "!") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "Invalid source address observation");
      continue;
    }
    // This passes for "none found" too, because the result then holds an empty optional; the
    // comparison below tells the two apart.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.source);
  }
}

TEST_F(DiagnosticsTest, PingBindsTheVRFAndTheSource) {
  expectSource("port1", addresses("port1", "10.20.0.5"));
  // With a VRF, -I is given twice: first the device, which is blue and not port1, then the source
  // address. The run ends after four echoes, or after six seconds at the latest.
  run.expect("/usr/bin/ping", {"-4", "-n", "-c", "4", "-W", "1", "-w", "6", "-I", "blue", "-I", "10.20.0.5",
                               "127.0.0.1"})
      .returns("\n  PING 127.0.0.1 ...\n4 packets transmitted  \n\n");
  auto res = post("ping", body("blue", "port1", "127.0.0.1"));
  EXPECT_EQ(res.status, 200);
  // Compared as bytes, which pins the alphabetical order of the members and the final newline. The
  // output has lost its outer white space but kept the line break inside.
  EXPECT_EQ(res.body,
            R"({"address":"127.0.0.1","interface":"port1","output":"PING 127.0.0.1 ...\n4 packets transmitted",)"
            R"("source":"10.20.0.5","success":true,"vrf":"blue"})"
            "\n");

  expectSource("eth1", addresses("eth1", "192.0.2.7"));
  // Without a VRF there is no device argument and only the source address is bound. Exit status 1
  // with some output is still a result: the answer is 200 with success false, since an unreachable
  // host is what the user wanted to learn.
  run.expect("/usr/bin/ping", {"-4", "-n", "-c", "4", "-W", "1", "-w", "6", "-I", "192.0.2.7", "198.51.100.1"})
      .exits(1, "1 packets transmitted, 0 received");
  res = post("ping", body("", "eth1", "198.51.100.1"));
  EXPECT_EQ(res.status, 200);
  auto a = answer(res);
  EXPECT_EQ(a["success"], false);
  EXPECT_EQ(a["output"], "1 packets transmitted, 0 received");
}

TEST_F(DiagnosticsTest, TracerouteBindsTheDeviceAndCutsItsOutput) {
  expectSource("lan2", addresses("lan2", "10.30.0.1"));
  // Two spaces and 9000 letters must come back as 8192 letters, which shows that the trimming
  // comes before the cut. Cutting first would leave 8190 letters.
  const std::string longOutput(9000, 'x');
  run.expect("/usr/bin/traceroute", {"-4", "-n", "-m", "16", "-q", "1", "-w", "0.5", "-N", "1", "-i", "blue", "-s",
                                     "10.30.0.1", "10.30.0.9"})
      .returns("  " + longOutput);
  auto res = post("traceroute", body("blue", "lan2", "10.30.0.9"));
  EXPECT_EQ(res.status, 200);
  auto a = answer(res);
  EXPECT_EQ(a["output"], std::string(8192, 'x'));
  EXPECT_EQ(a["success"], true);

  // Without a VRF the interface itself is the device.
  expectSource("eth1", addresses("eth1", "192.0.2.7"));
  // Exit status 1 with nothing printed leaves no result to show, so it becomes 503, unlike the
  // failed ping above that had output.
  run.expect("/usr/bin/traceroute", {"-4", "-n", "-m", "16", "-q", "1", "-w", "0.5", "-N", "1", "-i", "eth1", "-s",
                                     "192.0.2.7", "192.0.2.99"})
      .exits(1, "");
  expectError(post("traceroute", body("", "eth1", "192.0.2.99")), 503,
              "Traceroute could not run; inspect the network helper service");

  expectSource("eth1", addresses("eth1", "192.0.2.7"));
  // Output of white space alone counts as none once it is trimmed, so this ends as 503 too.
  run.expect("/usr/bin/ping", {"-4", "-n", "-c", "4", "-W", "1", "-w", "6", "-I", "192.0.2.7", "192.0.2.99"})
      .fails(" \n ", "signal: killed");
  expectError(post("ping", body("", "eth1", "192.0.2.99")), 503,
              "Ping could not run; inspect the network helper service");
}

TEST_F(DiagnosticsTest, LookupGetsTheDeviceAndSourceAndAnswersItsFailure) {
  // The four members are all strings and are filled by position below, so a changed order would
  // still compile and mix up the values.
  struct Seen {
    std::string query, server, source, device;
  };
  std::vector<Seen> seen;
  s.DNSLookup = [&](const platform::Context& ctx, const std::string& q, const std::string& server,
                    const std::string& source, const std::string& device) -> platform::Result<std::string> {
    // The hook must be given a context with a deadline, as it holds up the request and the shared
    // lock until it returns.
    EXPECT_TRUE(ctx.deadline());
    seen.push_back({q, server, source, device});
    // The text of the error turns into the output of a 200 answer with success false, so the user
    // gets to see the SERVFAIL.
    if (q == "bad.example") return platform::fail("Query: bad.example\nSERVFAIL");
    return "Query: " + q;
  };
  expectSource("port1", addresses("port1", "10.20.0.5"));
  auto res = post("nslookup", body("blue", "port1", "host.example", "10.20.0.1"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"address":"host.example","interface":"port1","output":"Query: host.example",)"
            R"("source":"10.20.0.5","success":true,"vrf":"blue"})"
            "\n");

  expectSource("eth1", addresses("eth1", "192.0.2.7"));
  res = post("nslookup", body("", "eth1", "bad.example"));
  auto a = answer(res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(a["success"], false);
  EXPECT_EQ(a["output"], "Query: bad.example\nSERVFAIL");

  // The server is checked only after the source: the interface is read first.
  for (const char* server : {"::1", "0.0.0.0", "239.1.1.1", "dns.example"}) {
    expectSource("eth1", addresses("eth1", "192.0.2.7"));
    // The IPv6 address is allowed as the thing to look up, so the 400 is due to the server alone.
    expectError(post("nslookup", body("", "eth1", "2001:db8::1", server)), 400, "Enter a DNS server IPv4 address");
  }
  // Still two: the four requests with a refused server did not reach the hook. The second lookup
  // named no server and got an empty one, and with no VRF its device is the interface itself.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server, "10.20.0.1");
  EXPECT_EQ(seen[0].source, "10.20.0.5");
  EXPECT_EQ(seen[0].device, "blue");
  EXPECT_EQ(seen[1].server, "");
  EXPECT_EQ(seen[1].device, "eth1");
}

TEST_F(DiagnosticsTest, TheTryLockIsHeldUntilTheAnswer) {
  // Two signals make the timing certain: entered says that the lookup is inside the hook and so
  // holds the lock, and release lets it finish.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  s.DNSLookup = [&](const platform::Context&, const std::string&, const std::string&, const std::string&,
                    const std::string&) -> platform::Result<std::string> {
    entered.set_value();
    released.wait();
    return std::string("done");
  };
  expectSource("eth1", addresses("eth1", "192.0.2.7"));
  auto first = std::async(std::launch::async, [&] { return post("nslookup", body("", "eth1", "a.example")); });
  entered.get_future().wait();
  // This expectation does not leave the test when it fails, so release is still set below. Leaving
  // early would hang, because the future from std::async waits for its thread when it is
  // destroyed.
  expectError(post("ping", body("", "eth1", "10.0.0.1")), 429,
              "A network diagnostic is already running; wait for its result");
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  // Tried only after get(), when the first request has been answered. A successful try takes the
  // lock, so it has to be given back.
  EXPECT_TRUE(s.pingMu.try_lock());
  s.pingMu.unlock();
}

}  // namespace
}  // namespace kiv::hostnetwork
