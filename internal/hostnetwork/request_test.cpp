/*
 * Pins down the request rules, the NetworkManager property list and the JSON form. Two builders
 * give a minimal static or DHCP request, each test bends one or two fields, and expectCases runs
 * the resulting table through either validator. Expected errors are whole sentences, so a table
 * also fixes which rule speaks first when several are broken. The last tests compare exact
 * property vectors and JSON text, where order matters as much as content.
 */
#include "hostnetwork/request.h"

#include <gtest/gtest.h>

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;

// The list is present even when built from no entries, unlike the one in dhcpRequest, which stays
// absent. An empty one makes addressList fall back to the single address.
Request staticRequest(std::vector<std::string> addresses, std::string gateway = "") {
  Request r;
  r.interface = "eth1";
  r.method = "static";
  r.addresses = PlanList<std::string>(std::move(addresses));
  r.gateway = std::move(gateway);
  return r;
}

Request dhcpRequest() {
  Request r;
  r.interface = "eth1";
  r.method = "dhcp";
  return r;
}

struct Case {
  std::string name;
  Request request;
  std::string error;  // "" passes
};

// The flag picks the entry point: true runs the DNS mode and override rules first, false goes
// straight to Validate.
void expectCases(const std::vector<Case>& cases, bool management) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = management ? c.request.ValidateManagement() : c.request.Validate();
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, so error() is not read on a
      // result that holds success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // A fatal failure leaves this helper, so the later cases of the same table do not run; it
      // also keeps error() from being read on a success.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ValidIPv4, AcceptsUnicastBroadcastAndLinkLocalOnly) {
  for (const char* ok : {"10.0.0.1", "255.255.255.255", "169.254.1.1", "223.255.255.255"})
    EXPECT_TRUE(validIPv4(ok)) << ok;
  for (const char* bad : {"0.0.0.0", "127.0.0.1", "224.0.0.1", "239.1.1.1", "::1",
                          "::ffff:10.0.0.1", "10.0.0.01", "10.0.0", "10.0.0.1/24", ""})
    EXPECT_FALSE(validIPv4(bad)) << bad;
}

TEST(ValidateManagement, DNSModeAndOverrideRulesComeFirst) {
  Request automaticWithServer = dhcpRequest();
  // Breaks two rules at once: the automatic mode's ban on servers, and the DHCP ban on a static
  // address. The expected sentence is the first, which proves the order.
  automaticWithServer.dnsMode = "automatic";
  automaticWithServer.dns = {"1.1.1.1"};
  automaticWithServer.address = "not an address";  // would fail later rules

  Request unknownMode = dhcpRequest();
  // Differs from a known mode only by its capital, so modes are compared case-sensitively.
  unknownMode.dnsMode = "Manual";

  Request staticOverrides = staticRequest({"10.0.0.5/24"});
  staticOverrides.dhcpOverrides = true;

  Request staticCombined = staticRequest({"10.0.0.5/24"});
  staticCombined.dnsMode = "combined";

  // Manual is the one named mode that does not need DHCP, so this passes where the combined mode
  // above fails.
  Request staticManual = staticRequest({"10.0.0.5/24"});
  staticManual.dnsMode = "manual";
  staticManual.dns = {"1.1.1.1"};

  expectCases(
      {
          {"unknown mode", unknownMode, "DNS mode must be automatic, manual or combined"},
          {"automatic with a server", automaticWithServer,
           "automatic DNS cannot include manual servers"},
          {"static with overrides", staticOverrides,
           "automatic/combined DNS and DHCP overrides require DHCP assignment"},
          {"static combined", staticCombined,
           "automatic/combined DNS and DHCP overrides require DHCP assignment"},
          {"static manual", staticManual, ""},
      },
      true);
}

TEST(ValidateManagement, DHCPOverridesFollowTheStaticRules) {
  Request withAddress = dhcpRequest();
  withAddress.dhcpOverrides = true;
  withAddress.addresses = {"10.0.0.5/24"};
  withAddress.gateway = "10.0.0.1";

  Request gatewayOnly = dhcpRequest();
  gatewayOnly.dhcpOverrides = true;
  gatewayOnly.gateway = "10.0.0.1";

  // The flag alone does not demand an address; the copy remains DHCP and has nothing to refuse.
  Request neither = dhcpRequest();
  neither.dhcpOverrides = true;

  Request overrideGatewayOutside = withAddress;
  overrideGatewayOutside.gateway = "10.0.1.1";

  // The same kind of address as above, but without the flag the method is not switched and the
  // DHCP branch refuses it.
  Request addressWithoutOverrides = dhcpRequest();
  addressWithoutOverrides.address = "10.0.0.5/24";

  Request combined = dhcpRequest();
  combined.dnsMode = "combined";
  // A server is allowed here, whereas automatic mode would refuse it.
  combined.dns = {"9.9.9.9"};
  combined.commitImmediately = true;

  expectCases(
      {
          {"override address and gateway", withAddress, ""},
          {"gateway without address", gatewayOnly,
           "a fixed DHCP override address is required with a gateway"},
          {"overrides without anything", neither, ""},
          {"override gateway outside", overrideGatewayOutside,
           "gateway must be a different IPv4 address within an interface subnet"},
          {"address without overrides", addressWithoutOverrides,
           "DHCP cannot include a static address or gateway"},
          {"combined DNS with DHCP", combined, ""},
      },
      true);
}

TEST(Validate, InterfaceAndMethod) {
  Request lo = dhcpRequest();
  lo.interface = "lo";
  Request longName = dhcpRequest();
  // Linux interface names hold at most 15 characters, so 16 and 15 sit on either side of the
  // limit.
  longName.interface = "abcdefghijklmnop";  // 16 characters
  Request fifteen = dhcpRequest();
  fifteen.interface = "abcdefghijklmno";
  Request dash = dhcpRequest();
  dash.interface = "-eth0";
  Request method = dhcpRequest();
  method.method = "DHCP";
  expectCases(
      {
          {"loopback", lo, "a valid non-loopback interface is required"},
          {"16 characters", longName, "a valid non-loopback interface is required"},
          {"15 characters", fifteen, ""},
          {"leading dash", dash, "a valid non-loopback interface is required"},
          {"method case", method, "method must be dhcp or static"},
      },
      false);
}

TEST(Validate, AddressList) {
  std::vector<std::string> eight, nine;
  for (int i = 1; i <= 9; ++i) {
    (i <= 8 ? eight : nine).push_back("10.0.0." + std::to_string(i) + "/24");
  }
  // The loop put .1 to .8 in one list and only .9 in the other; adding the eight in front gives
  // nine distinct addresses, so only the count is wrong.
  nine.insert(nine.begin(), eight.begin(), eight.end());

  // The address is in the list but second, which is not enough: it has to equal the first entry.
  Request primaryMismatch = staticRequest({"10.0.0.6/24", "10.0.0.5/24"});
  primaryMismatch.address = "10.0.0.5/24";
  Request primaryMatch = staticRequest({"10.0.0.5/24", "10.0.0.6/24"});
  primaryMatch.address = "10.0.0.5/24";
  // The list is present but empty, so the single address is what gets checked.
  Request onlyAddress = staticRequest({});
  onlyAddress.address = "192.168.1.20/24";

  // Shared by the malformed and the excluded entries, since one condition in Validate covers a bad
  // prefix, a missing slash and an address that validIPv4 refuses.
  const std::string cidr = "static address must be an IPv4 CIDR, for example 192.168.1.20/24";
  expectCases(
      {
          {"eight", staticRequest(eight), ""},
          {"nine", staticRequest(nine), "at most eight IPv4 addresses are supported"},
          {"primary mismatch", primaryMismatch, "primary address must match the first address"},
          {"primary match", primaryMatch, ""},
          {"address alone", onlyAddress, ""},
          {"no address at all", staticRequest({}), cidr},
          {"duplicate across prefixes", staticRequest({"10.0.0.5/24", "10.0.0.5/16"}),
           "duplicate IPv4 addresses are not supported"},
          {"slash zero", staticRequest({"10.0.0.5/0"}), cidr},
          {"loopback", staticRequest({"127.0.0.2/8"}), cidr},
          {"multicast", staticRequest({"224.0.0.1/4"}), cidr},
          {"unspecified", staticRequest({"0.0.0.0/8"}), cidr},
          {"no prefix", staticRequest({"10.0.0.5"}), cidr},
          {"prefix 33", staticRequest({"10.0.0.5/33"}), cidr},
          {"IPv6", staticRequest({"fd00::1/64"}), cidr},
          {"slash 32", staticRequest({"10.0.0.5/32"}), ""},
      },
      false);
}

TEST(Validate, Gateway) {
  const std::string msg = "gateway must be a different IPv4 address within an interface subnet";
  expectCases(
      {
          {"the address itself", staticRequest({"10.0.0.5/24"}, "10.0.0.5"), msg},
          {"outside", staticRequest({"10.0.0.5/24"}, "10.0.1.1"), msg},
          {"inside", staticRequest({"10.0.0.5/24"}, "10.0.0.1"), ""},
          {"inside the second prefix", staticRequest({"10.0.0.5/24", "10.1.0.5/16"}, "10.1.9.9"),
           ""},
          {"another entry's address", staticRequest({"10.0.0.5/24", "10.0.0.6/24"}, "10.0.0.6"),
           msg},
          {"loopback", staticRequest({"127.0.0.2/8"}, "127.0.0.1"),
           "static address must be an IPv4 CIDR, for example 192.168.1.20/24"},
          {"IPv6", staticRequest({"10.0.0.5/24"}, "fe80::1"), msg},
      },
      false);
}

TEST(Validate, DNSServers) {
  Request five = staticRequest({"10.0.0.5/24"});
  five.dns = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"};
  // Dropping the last of the five servers gives the largest list allowed, so the two cases differ
  // only in the count.
  Request four = five;
  four.dns.pop_back();
  Request v6 = staticRequest({"10.0.0.5/24"});
  v6.dns = {"::1"};
  // Servers beside DHCP pass with no mode set; the server rules apply to both methods.
  Request dhcpWithDNS = dhcpRequest();
  dhcpWithDNS.dns = {"10.0.0.53"};
  expectCases(
      {
          {"five", five, "at most four DNS servers are supported"},
          {"four", four, ""},
          {"IPv6 server", v6, "DNS servers must be valid IPv4 addresses"},
          {"DHCP with a server", dhcpWithDNS, ""},
      },
      false);
}

TEST(NetworkProperties, PairsInOrder) {
  struct PropertyCase {
    std::string name;
    Request request;
    std::vector<std::string> want;
  };
  // No servers are listed, yet the lease's are still ignored: manual mode decides that without
  // looking at the list.
  Request manualDHCP = dhcpRequest();
  manualDHCP.dnsMode = "manual";
  Request combined = dhcpRequest();
  combined.dnsMode = "combined";
  combined.dns = {"9.9.9.9", "1.1.1.1"};
  // No mode is set, so the listed server alone turns ignore-auto-dns to yes.
  Request noModeWithServers = staticRequest({"10.0.0.5/24", "10.0.1.5/24"}, "10.0.0.1");
  noModeWithServers.dns = {"1.1.1.1"};
  // Only the single address is set, and it still reaches ipv4.addresses through addressList while
  // the method stays auto.
  Request overrides = dhcpRequest();
  overrides.dhcpOverrides = true;
  overrides.address = "10.0.0.5/24";
  const std::vector<PropertyCase> cases = {
      {"plain DHCP",
       dhcpRequest(),
       {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns", "",
        "ipv4.ignore-auto-dns", "no"}},
      {"DHCP manual DNS",
       manualDHCP,
       {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns", "",
        "ipv4.ignore-auto-dns", "yes"}},
      {"DHCP combined",
       combined,
       {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns",
        "9.9.9.9,1.1.1.1", "ipv4.ignore-auto-dns", "no"}},
      {"static, no mode, servers",
       noModeWithServers,
       {"ipv4.method", "manual", "ipv4.addresses", "10.0.0.5/24,10.0.1.5/24", "ipv4.gateway",
        "10.0.0.1", "ipv4.dns", "1.1.1.1", "ipv4.ignore-auto-dns", "yes"}},
      {"DHCP override from address",
       overrides,
       {"ipv4.method", "auto", "ipv4.addresses", "10.0.0.5/24", "ipv4.gateway", "", "ipv4.dns", "",
        "ipv4.ignore-auto-dns", "no"}},
  };
  // Compares the whole flat list, so a name that drifts away from its value fails as surely as a
  // wrong value.
  for (const auto& c : cases) EXPECT_EQ(networkProperties(c.request), c.want) << c.name;
}

TEST(RequestJSON, KeepsNullListsApartFromEmptyOnes) {
  Request absent = dhcpRequest();
  EXPECT_EQ(
      json::encode(toValue(absent)),
      R"({"interface":"eth1","method":"dhcp","addresses":null,"gateway":"","dns":null,"dnsMode":""})");

  Request full = staticRequest({"10.0.0.5/24"}, "10.0.0.1");
  full.commitImmediately = true;
  full.address = "10.0.0.5/24";
  // A present list without entries, which has to be written as [] where the absent one above gives
  // null.
  full.dns = PlanList<std::string>::emptyList();
  full.dnsMode = "manual";
  const std::string text = json::encode(toValue(full));
  EXPECT_EQ(
      text,
      R"({"commitImmediately":true,"interface":"eth1","method":"static","address":"10.0.0.5/24",)"
      R"("addresses":["10.0.0.5/24"],"gateway":"10.0.0.1","dns":[],"dnsMode":"manual"})");

  // Both requests go through text and back, one with absent lists and one with an empty DNS list.
  for (const Request& r : {absent, full}) {
    Request back;
    ASSERT_TRUE(json::decode(json::encode(toValue(r)), back));
    EXPECT_EQ(back, r);
    // Checked besides equality, so that null turning into [] fails here even if comparing lists
    // would overlook it.
    EXPECT_EQ(back.dns.absent(), r.dns.absent());
  }
}

TEST(RequestJSON, RefusesUndeclaredMembers) {
  Request r;
  // The interface is a valid member, so it is the undeclared one that makes decoding fail; the
  // default decode options are enough for that.
  EXPECT_FALSE(json::decode(R"({"interface":"eth1","confirmation":true})", r));
}

}  // namespace
}  // namespace kiv::hostnetwork
