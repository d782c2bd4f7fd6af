/*
 * Covers the IPv4 helpers with tables of accepted and refused texts, with reads from the middle of
 * a string, and with addresses on both sides of the unicast test. An empty optional in a table
 * means that the text must be refused.
 */
#include "platform/ipv4.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(IPv4, StrictDottedDecimal) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"0.0.0.0", 0},
      {"10.1.2.3", 0x0A010203},
      {"255.255.255.255", 0xFFFFFFFF},
      {"192.168.100.200", 0xC0A864C8},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"010.0.0.1", std::nullopt},  // never octal
      {"1.2.3.00", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIPv4(c.text), c.value) << c.text;
    // The strict form allows one spelling per address, so formatting must give back the exact
    // input.
    if (c.value) {
      EXPECT_EQ(formatIPv4(*c.value), c.text);
    }
  }
}

TEST(IPv4, ReadsAQuadAtAPositionAndLeavesTheRest) {
  std::size_t i = 4;
  std::uint32_t v = 0;
  // Reading starts after "via " at 4 and takes the eight characters of the address, so i stops at
  // 12, on the "/".
  ASSERT_TRUE(readIPv4("via 10.0.0.1/24", i, v));
  EXPECT_EQ(v, 0x0A000001u);
  EXPECT_EQ(i, 12u);
  std::size_t j = 0;
  // Two fields are read before the "x" fails, yet j must not move.
  EXPECT_FALSE(readIPv4("10.0.x.1", j, v));
  EXPECT_EQ(j, 0u);
}

TEST(IPv4, PrefixLengths) {
  struct Case {
    std::string_view text;
    std::optional<int> bits;
  };
  const Case cases[] = {{"0", 0},  {"8", 8},  {"32", 32}, {"33", std::nullopt}, {"08", std::nullopt},
                        {"", std::nullopt}, {"-1", std::nullopt}, {"+8", std::nullopt}, {"100", std::nullopt},
                        {"3x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(readIPv4PrefixLength(c.text), c.bits) << c.text;
}

TEST(IPv4, GlobalUnicast) {
  for (auto text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "169.254.1.1", "224.0.0.1", "239.255.255.255"})
    EXPECT_FALSE(isGlobalUnicastIPv4(*parseIPv4(text))) << text;
  for (auto text : {"10.0.0.1", "192.168.1.1", "172.16.0.1", "8.8.8.8", "223.255.255.255", "240.0.0.1"})
    EXPECT_TRUE(isGlobalUnicastIPv4(*parseIPv4(text))) << text;
}

}  // namespace
}  // namespace kiv::platform
