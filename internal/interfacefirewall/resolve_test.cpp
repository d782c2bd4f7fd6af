/*
 * Checks the building blocks of rule compilation directly: address parsing, port lists, the
 * printing of network sets and trimming. The address and port tests run tables of inputs through
 * one function and compare the value or the exact failure sentence, so rewording a message breaks
 * them. Object expansion and reference lookup are not exercised here.
 */
#include "interfacefirewall/resolve.h"

#include <gtest/gtest.h>

namespace kiv::interfacefirewall {
namespace {

TEST(Address, AcceptsHostsAndCanonicalNetworksOnly) {
  struct Case {
    std::string text;
    bool ok;
    // Compared for accepted inputs alone; refused ones leave it empty.
    Network want;
  };
  const Case cases[] = {
      {"10.0.0.1", true, {0x0A000001, 32}},
      {"10.0.0.1/32", true, {0x0A000001, 32}},
      {"10.0.0.0/8", true, {0x0A000000, 8}},
      {"0.0.0.0/0", true, {0, 0}},
      {"255.255.255.255", true, {0xFFFFFFFF, 32}},
      {"10.0.0.1/8", false, {}},     // host bits set
      {"224.0.0.0/4", false, {}},    // multicast
      {"239.1.2.3", false, {}},      // multicast
      {"::1", false, {}},
      {"2001:db8::/32", false, {}},
      {"::ffff:10.0.0.1", false, {}},
      {"010.0.0.1", false, {}},
      {"10.0.0.0/08", false, {}},
      {"10.0.0.0/33", false, {}},
      {"10.0.0.0/", false, {}},
      {" 10.0.0.1", false, {}},
      {"", false, {}},
      {"any", false, {}},
  };
  for (const auto& c : cases) {
    auto n = address(c.text);
    // Has to be an ASSERT: the branch below reads the value or the error according to c.ok, and
    // reading the wrong one is undefined.
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*n, c.want) << c.text;
    } else {
      // Every refused address yields the same sentence, whichever check failed.
      EXPECT_EQ(n.error().message(), "Enter a canonical IPv4 address or network CIDR") << c.text;
    }
  }
}

// The table also fixes which of two sentences a bad range gets: a bad low end reports the port
// limits, while a bad high end, a reversed range or a second hyphen reports the range.
TEST(Ports, RewritesItemsInPlainDecimalAndRefusesBadOnes) {
  struct Case {
    std::string text, want;  // want: the set, or the failure's sentence
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"any", "", true},
      {" 80 , 443 ,1000-2000", "{ 80, 443, 1000-2000 }", true},
      {"080,+80,80", "{ 80, 80, 80 }", true},
      {"22,1024-65535", "{ 22, 1024-65535 }", true},
      {"5-5", "{ 5-5 }", true},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", "{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 }", true},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", "Use at most 16 port ranges", false},
      {",,,,,,,,,,,,,,,,", "Use at most 16 port ranges", false},
      {"80 - 90", "Ports must be between 1 and 65535", false},
      {"80- 90", "Invalid port range", false},
      {"80-90-100", "Invalid port range", false},
      {"0", "Ports must be between 1 and 65535", false},
      {"70000", "Ports must be between 1 and 65535", false},
      {"99999999999999999999", "Ports must be between 1 and 65535", false},
      {"90-80", "Invalid port range", false},
      {"80-70000", "Invalid port range", false},
      {"80-", "Invalid port range", false},
      {"-80", "Ports must be between 1 and 65535", false},
      {"80,,90", "Ports must be between 1 and 65535", false},
      {"http", "Ports must be between 1 and 65535", false},
      {" any", "Ports must be between 1 and 65535", false},
  };
  for (const auto& c : cases) {
    auto p = ports(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *p : p.error().message(), c.want) << c.text;
  }
}

TEST(Networks, SortsByPrefixThenAddressAndDropsCoveredNetworks) {
  // Dereferences without a check, so the lambda must be given valid addresses.
  auto n = [](const char* s) { return *address(s); };
  EXPECT_EQ(networks({n("10.0.0.0/8"), n("10.1.0.0/16"), n("0.0.0.0/0")}), "{ 0.0.0.0/0 }");
  EXPECT_EQ(networks({n("192.168.1.0/24"), n("10.0.0.0/8"), n("172.16.5.4/32")}),
            "{ 10.0.0.0/8, 192.168.1.0/24, 172.16.5.4/32 }");
  EXPECT_EQ(networks({n("10.0.0.2"), n("10.0.0.1"), n("10.0.0.2"), n("10.0.0.0/30"), n("10.0.0.4")}),
            "{ 10.0.0.0/30, 10.0.0.4/32 }");
  EXPECT_EQ(networks({n("11.0.0.0/8"), n("10.255.0.0/16"), n("10.0.0.0/16")}),
            "{ 11.0.0.0/8, 10.0.0.0/16, 10.255.0.0/16 }");
}

TEST(TrimSpace, RemovesUnicodeSpacesAroundTheText) {
  EXPECT_EQ(trimSpace(" \t80\r\n"), "80");
  // The literal is split because a hex escape takes as many hex digits as follow; joined, the 8
  // and 0 would become part of \xa0.
  EXPECT_EQ(trimSpace("\xc2\xa0" "80\xe3\x80\x80"), "80");
  // Nothing but mixed spaces, so trimming must switch between the multi-byte and ASCII sets and
  // stop at empty.
  EXPECT_EQ(trimSpace("\xe2\x80\x82 \xc2\x85"), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
}

}  // namespace
}  // namespace kiv::interfacefirewall
