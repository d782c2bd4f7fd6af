/*
 * Checks address parsing, masking, printing and overlap logic, partly with tables of chosen texts
 * and partly with random input. The random tests compare the fast forms with slower, simpler ones:
 * the numeric IPv4 prefix with the byte-based one, the merged range set with a loop over its
 * members, and the sorted overlap search with a look at all pairs. The generators have fixed seeds
 * and draw from narrow address ranges, so that a failure repeats and overlaps are common enough to
 * matter.
 */
#include "hostnetwork/netaddr.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::hostnetwork {
namespace {

TEST(NetaddrTest, ParsesStrictIPv4) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.1", true},       {"0.0.0.0", true},      {"255.255.255.255", true},
      {"010.0.0.1", false},     {"10.0.0.01", false},   {"256.0.0.1", false},
      {"10.0.0", false},        {"10.0.0.1.2", false},  {"10..0.1", false},
      {"+1.0.0.1", false},      {" 10.0.0.1", false},   {"10.0.0.1 ", false},
      {"1e1.0.0.1", false},     {"", false},            {"10.0.0.1/24", false},
  };
  // Text without a colon goes down the IPv4 path in both functions, so one expected value serves
  // for the two.
  for (const auto& c : cases) {
    EXPECT_EQ(parseAddr4(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(parseAddr(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(NetaddrTest, ParsesPrefixesOfBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, true},        {"10.0.0.1/32", true, true},   {"0.0.0.0/0", true, true},
      {"10.0.0.0/33", false, false},     {"10.0.0.0/08", false, false}, {"10.0.0.0/+8", false, false},
      {"10.0.0.0/", false, false},       {"10.0.0.0", false, false},    {"10.0.0.0/8/8", false, false},
      {"2001:db8::/32", true, false},    {"::ffff:10.0.0.0/104", true, false},
      {"2001:db8::/129", false, false},  {"fe80::1%eth0/64", false, false},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->addr.is4(), c.v4) << c.text;
    }
    EXPECT_EQ(parsePrefix4(c.text).has_value(), c.ok && c.v4) << c.text;
  }
}

TEST(NetaddrTest, MasksAndPrintsCanonically) {
  EXPECT_EQ(toString(parsePrefix("10.1.2.3/8")->masked()), "10.0.0.0/8");
  // Length 0 is the edge where a plain shift by 32 would be undefined; the mask has to be 0 and
  // clear the whole address.
  EXPECT_EQ(toString(parsePrefix("10.1.2.3/0")->masked()), "0.0.0.0/0");
  EXPECT_EQ(toString(parsePrefix("10.1.2.3/32")->masked()), "10.1.2.3/32");
  // 33 bits end one bit into the third group, so the 1 in the fifth group and the last 1 are both
  // cleared. The upper-case input also comes out in lower case.
  EXPECT_EQ(toString(parsePrefix("2001:DB8:0:0:1::1/33")->masked()), "2001:db8::/33");
  EXPECT_EQ(toString(*parseAddr("2001:db8:0:0:0:0:0:1")), "2001:db8::1");
}

TEST(NetaddrTest, GlobalUnicast) {
  struct Case {
    const char* text;
    bool global;
  };
  const Case cases[] = {
      {"10.0.0.1", true},     {"192.168.1.1", true},  {"240.0.0.1", true},  {"0.0.0.0", false},
      {"255.255.255.255", false}, {"127.0.0.2", false}, {"224.1.1.1", false}, {"239.255.255.255", false},
      {"169.254.3.1", false}, {"169.255.0.1", true},  {"2001:db8::1", true}, {"::", false},
      {"::1", false},         {"ff02::1", false},     {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAddr(c.text)->isGlobalUnicast(), c.global) << c.text;
}

TEST(NetaddrTest, ContainsAndOverlaps) {
  const Prefix p = *parsePrefix("10.1.0.0/16");
  EXPECT_TRUE(p.contains(*parseAddr("10.1.255.255")));
  EXPECT_FALSE(p.contains(*parseAddr("10.2.0.0")));
  // The mapped address holds the same IPv4 digits but belongs to the other family, and prefixes
  // match only within one family.
  EXPECT_FALSE(p.contains(*parseAddr("::ffff:10.1.0.1")));
  EXPECT_TRUE(p.overlaps(*parsePrefix("10.0.0.0/8")));
  EXPECT_TRUE(p.overlaps(*parsePrefix("10.1.2.0/24")));
  EXPECT_FALSE(p.overlaps(*parsePrefix("10.2.0.0/16")));
  EXPECT_TRUE(parsePrefix("0.0.0.0/0")->overlaps(p));
  EXPECT_FALSE(p.overlaps(*parsePrefix("2001:db8::/32")));
}

TEST(NetaddrTest, Prefix4AgreesWithPrefix) {
  std::mt19937 rng(2);
  for (int round = 0; round < 2000; ++round) {
    const Prefix4 a{static_cast<std::uint32_t>(rng()), static_cast<int>(rng() % 33)};
    // `b` differs from `a` only below a random number of leading bits, 0 to 31. Two independent
    // 32-bit addresses would seldom overlap, leaving the true outcome hardly tested.
    const Prefix4 b{a.addr ^ (static_cast<std::uint32_t>(rng()) >> (rng() % 32)), static_cast<int>(rng() % 33)};
    const Prefix pa = a.toPrefix();
    EXPECT_EQ(a.network(), pa.masked().addr.v4());
    EXPECT_EQ(a.canonical(), pa.masked() == pa);
    EXPECT_EQ(a.overlaps(b), pa.overlaps(b.toPrefix()));
    EXPECT_EQ(a.contains(b.addr), pa.contains(Addr::fromV4(b.addr)));
    EXPECT_EQ(toString(pa), fmt::format("{}.{}.{}.{}/{}", a.addr >> 24, (a.addr >> 16) & 255, (a.addr >> 8) & 255,
                                         a.addr & 255, a.bits));
    // The round trip has to keep host bits as written, since the prefix is printed without masking
    // it first.
    EXPECT_EQ(parsePrefix4(toString(pa)), a);
  }
  EXPECT_EQ(parsePrefix4("10.1.2.3/32")->broadcast(), 0x0A010203u);
  EXPECT_EQ(parsePrefix4("10.1.2.3/0")->broadcast(), 0xFFFFFFFFu);
}

TEST(NetaddrTest, PrefixSetAgreesWithPairwiseOverlap) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Prefix4> set;
    // The bound is drawn again on each pass, which gives between one and six prefixes.
    for (int i = 0; i < 1 + static_cast<int>(rng() % 6); ++i) {
      set.push_back(Prefix4{static_cast<std::uint32_t>(0x0A000000u | (rng() & 0xFFFF00u)), 8 + static_cast<int>(rng() % 25)});
    }
    const PrefixSet4 s(set);
    for (int q = 0; q < 20; ++q) {
      const Prefix4 p{static_cast<std::uint32_t>(0x0A000000u | (rng() & 0xFFFFFFu)), 8 + static_cast<int>(rng() % 25)};
      bool expected = false;
      for (const auto& m : set) expected = expected || m.overlaps(p);
      EXPECT_EQ(s.overlaps(p), expected) << toString(p.toPrefix());
      bool inside = false;
      for (const auto& m : set) inside = inside || m.contains(p.addr);
      EXPECT_EQ(s.contains(p.addr), inside);
    }
  }
}

// The sort-based search against the plain definition: the earliest moment a
// walk in position order meets two overlapping prefixes of different keys.
TEST(NetaddrTest, FirstOverlapAcrossKeysMatchesAllPairs) {
  std::mt19937 rng(5);
  int found = 0;
  for (int round = 0; round < 500; ++round) {
    std::vector<KeyedPrefix> entries;
    // Zero to eleven entries, so empty and single-entry lists, which can hold no pair, are drawn
    // too.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const int bits = 16 + static_cast<int>(rng() % 17);
      // The search requires networks with host bits cleared. Lengths start at 16, so the shift is
      // at most 16 and the undefined shift by 32 cannot arise.
      const std::uint32_t net = (0x0A000000u | (rng() & 0xFFFFu)) & (~std::uint32_t{0} << (32 - bits));
      // Four keys and thirty positions make repeats likely, covering overlaps within one owner and
      // ties in position.
      entries.push_back({net, bits, static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(rng() % 30)});
    }
    std::optional<std::uint32_t> expected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        const auto& a = entries[i];
        const auto& b = entries[j];
        const Prefix pa{Addr::fromV4(a.net), a.bits};
        const Prefix pb{Addr::fromV4(b.net), b.bits};
        if (a.key == b.key || !pa.overlaps(pb)) continue;
        // A pair is met when its later member is reached, so positions 3 and 5 count as 5; the
        // smallest such value over all pairs is expected.
        const std::uint32_t at = std::max(a.pos, b.pos);
        if (!expected || at < *expected) expected = at;
      }
    }
    if (expected) ++found;
    EXPECT_EQ(firstOverlapAcrossKeys(entries), expected) << "round " << round;
  }
  // Guards the generator, not the search: if nearly all 500 rounds had an overlap, or nearly none,
  // the comparison above would say little about the other outcome.
  EXPECT_GT(found, 100);  // both outcomes are well represented
  EXPECT_LT(found, 450);
}

}  // namespace
}  // namespace kiv::hostnetwork
