// interfaceConfiguration over recorded nmcli answers.
#include <gtest/gtest.h>

#include "hostnetwork/profiles.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;

// Returned by the device lookup and then expected in both profile queries, which ties the three
// commands to one profile.
const std::string kUUID = "3f0b7a52-8a4e-4c61-9a0e-1d2c3b4a5f60";
// The order of the three fields matters: with -g the answer carries no names, and the code tells
// the values apart by position.
const std::vector<std::string> kShape = {
    "-g", "connection.type,connection.master,connection.slave-type", "connection", "show", "uuid",
    kUUID};
// Here the answer carries names, so a canned reply may leave properties out; a missing one reads
// as empty.
const std::vector<std::string> kIPv4 = {
    "-t",
    "--escape",
    "no",
    "-f",
    "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.ignore-auto-dns,ipv4.routes",
    "connection",
    "show",
    "uuid",
    kUUID};

// Runs interfaceConfiguration against canned command answers in place of a real nmcli. `fake` is
// declared before `server` and so outlives it on teardown.
class Configuration : public ::testing::Test {
 protected:
  void SetUp() override { server.Run = fake.runner(); }

  // The device runs the profile kUUID of plain Ethernet shape.
  void profile(std::string shape = "802-3-ethernet\n\n\n") {
    // The answer ends in a newline, while kShape expects the bare UUID, so the lookup has to strip
    // it.
    fake.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns(kUUID + "\n");
    fake.expect(kNmcli, kShape).returns(std::move(shape));
  }

  FakeRunner fake;
  Server server;
  platform::Context ctx = platform::Context::background();
};

// One saved profile and the request it should become. The fields are compared even when `error` is
// set, since a refused profile is still filled in.
struct ReadCase {
  std::string name;
  std::string saved;  // the nmcli -t answer
  std::string method;
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> dns;
  std::string dnsMode;
  bool overrides = false;
  std::string error;  // the verdict, "" for none
};

TEST_F(Configuration, ReadsTheSavedProfileBack) {
  const std::vector<ReadCase> cases = {
      {"static, DNS by blank",
       "ipv4.method:manual\nipv4.addresses:10.0.0.5/24, 10.0.1.5/24\nipv4.gateway:10.0.0.1\n"
       "ipv4.dns:1.1.1.1 8.8.8.8\nipv4.ignore-auto-dns:yes\nipv4.routes:\n",
       "static",
       {"10.0.0.5/24", "10.0.1.5/24"},
       "10.0.0.1",
       {"1.1.1.1", "8.8.8.8"},
       "manual"},
      {"static, DNS by semicolon",
       "ipv4.method:manual\nipv4.addresses:10.0.0.5/24\nipv4.gateway:--\n"
       "ipv4.dns:1.1.1.1;8.8.8.8\nipv4.ignore-auto-dns:no\nipv4.routes:--\n",
       "static",
       {"10.0.0.5/24"},
       "",
       {"1.1.1.1", "8.8.8.8"},
       "manual"},
      {"plain DHCP",
       "ipv4.method:auto\nipv4.addresses:--\nipv4.gateway:--\nipv4.dns:--\n"
       "ipv4.ignore-auto-dns:no\nipv4.routes:--\n",
       "dhcp",
       {},
       "",
       {},
       "automatic"},
      {"DHCP with servers",
       "ipv4.method:auto\nipv4.addresses:\nipv4.gateway:\nipv4.dns:9.9.9.9,1.1.1.1\n"
       "ipv4.ignore-auto-dns:no\n",
       "dhcp",
       {},
       "",
       {"9.9.9.9", "1.1.1.1"},
       "combined"},
      {"DHCP ignoring its DNS",
       "ipv4.method:auto\nipv4.dns:9.9.9.9\nipv4.ignore-auto-dns:yes\n",
       "dhcp",
       {},
       "",
       {"9.9.9.9"},
       "manual"},
      {"DHCP with a fixed override",
       "ipv4.method:auto\nipv4.addresses:10.0.0.5/24\nipv4.gateway:10.0.0.1\nipv4.dns:\n"
       "ipv4.ignore-auto-dns:no\nno colon on this line\n",
       "dhcp",
       {"10.0.0.5/24"},
       "10.0.0.1",
       {},
       "automatic",
       true},
      {"DHCP with a gateway only",
       "ipv4.method:auto\nipv4.addresses:--\nipv4.gateway:10.0.0.1\nipv4.ignore-auto-dns:no\n",
       "dhcp",
       {},
       "10.0.0.1",
       {},
       "automatic",
       true,
       "a fixed DHCP override address is required with a gateway"},
      {"a value we refuse",
       "ipv4.method:manual\nipv4.addresses:127.0.0.2/8\nipv4.ignore-auto-dns:yes\n",
       "static",
       {"127.0.0.2/8"},
       "",
       {},
       "manual",
       false,
       "static address must be an IPv4 CIDR, for example 192.168.1.20/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so each case queues its own three answers: device,
    // shape, then IPv4 settings.
    profile();
    fake.expect(kNmcli, kIPv4).returns(c.saved);
    Request got;
    auto r = interfaceConfiguration(server, ctx, "eth1", got);
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error().message();
    else
      EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(got.interface, "eth1");
    EXPECT_EQ(got.method, c.method);
    // The cast compares the contents as a plain vector; whether the list counts as present is
    // checked separately through absent().
    EXPECT_EQ(static_cast<const std::vector<std::string>&>(got.addresses), c.addresses);
    EXPECT_FALSE(got.addresses.absent());
    // The single address must mirror the first list entry, or be empty when there is none.
    EXPECT_EQ(got.address, c.addresses.empty() ? "" : c.addresses.front());
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(static_cast<const std::vector<std::string>&>(got.dns), c.dns);
    EXPECT_FALSE(got.dns.absent());
    EXPECT_EQ(got.dnsMode, c.dnsMode);
    EXPECT_EQ(got.dhcpOverrides, c.overrides);
    EXPECT_FALSE(got.commitImmediately);
  }
}

TEST_F(Configuration, RefusesOtherAssignmentMethods) {
  // "--" is cleared to an empty string before the comparison, so an unset method ends in the same
  // refusal as a named but unsupported one.
  for (std::string method : {"disabled", "link-local", "shared", "--"}) {
    SCOPED_TRACE(method);
    profile();
    fake.expect(kNmcli, kIPv4).returns("ipv4.method:" + method + "\nipv4.addresses:--\n");
    Request got;
    auto r = interfaceConfiguration(server, ctx, "eth1", got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this profile uses an unsupported IPv4 assignment method");
  }
}

TEST_F(Configuration, ProfileShapeAndReadFailures) {
  const std::string unsupported =
      "unsupported Ethernet profile; only plain Ethernet or VRF members can be edited";
  // `shape` and `saved` stand for the second and third queries, so each case stops at a known
  // step.
  struct Case {
    std::string name;
    std::optional<std::string> shape;  // none: the read fails
    std::optional<std::string> saved;  // none: the read fails; not asked when the shape fails
    std::string error;
  };
  // The bridge port has the right three lines and is refused for its content. The next two are
  // refused by count: after one newline is removed, "802-3-ethernet\n\n" leaves two lines and four
  // newlines leave four.
  const std::vector<Case> cases = {
      {"shape unreadable", std::nullopt, std::nullopt, "Ethernet profile details unavailable"},
      {"bridge port", "802-3-ethernet\nbr0\nbridge\n", std::nullopt, unsupported},
      {"two lines", "802-3-ethernet\n\n", std::nullopt, unsupported},
      {"four lines", "802-3-ethernet\n\n\n\n", std::nullopt, unsupported},
      {"IPv4 unreadable", "802-3-ethernet\n\n\n", std::nullopt,
       "saved IPv4 configuration unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike in profile(), the UUID comes without a newline here; both forms must lead to the same
    // profile query.
    fake.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns(kUUID);
    if (c.shape)
      fake.expect(kNmcli, kShape).returns(*c.shape);
    else
      fake.expect(kNmcli, kShape).fails("Error: not found", "exit status 10");
    // The IPv4 query is expected only once the shape has been accepted; a refused shape must end
    // the read before it.
    if (c.shape && c.error != unsupported) fake.expect(kNmcli, kIPv4).fails("", "exit status 10");
    Request got;
    // A stale value that has to be gone afterwards, which shows that the request is reset even
    // when the read fails.
    got.method = "leftover";
    auto r = interfaceConfiguration(server, ctx, "eth1", got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The name and the present but empty lists are set before any query, so they hold on every
    // failure path.
    EXPECT_EQ(got.interface, "eth1");
    EXPECT_EQ(got.method, "");
    EXPECT_FALSE(got.addresses.absent());
    EXPECT_FALSE(got.dns.absent());
  }
}

TEST_F(Configuration, AMissingProfileKeepsItsDistinctError) {
  // With no UUID from the device, the lookup goes on to list the saved connections; only when that
  // is empty too does it report a missing profile.
  fake.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", "eth1"}).returns("");
  fake.expect(kNmcli, {"-g", "UUID", "connection", "show"}).returns("");
  Request got;
  auto r = interfaceConfiguration(server, ctx, "eth1", got);
  ASSERT_FALSE(r);
  // Checks the error's identity and not its text: the lookup's error has to pass through unwrapped
  // for callers to recognise it.
  EXPECT_TRUE(r.error().is(errMissingEthernetProfile));
  EXPECT_EQ(got.interface, "eth1");
}

TEST_F(Configuration, AVRFMemberProfileIsRead) {
  // A master is accepted when the slave type is vrf, in contrast to the bridge port above.
  profile("802-3-ethernet\nkiv-routing-vrf-blue\nvrf\n");
  fake.expect(kNmcli, kIPv4)
      .returns(
          "ipv4.method:manual\nipv4.addresses:10.9.0.2/30\n"
          "ipv4.gateway:10.9.0.1\nipv4.dns:\nipv4.ignore-auto-dns:no\n");
  Request got;
  ASSERT_TRUE(interfaceConfiguration(server, ctx, "eth1", got));
  EXPECT_EQ(got.primaryAddress(), "10.9.0.2/30");
  // Static addressing decides this: ignore-auto-dns is "no" and no servers are saved, yet the mode
  // is neither "automatic" nor "combined".
  EXPECT_EQ(got.dnsMode, "manual");
}

}  // namespace
}  // namespace kiv::hostnetwork
