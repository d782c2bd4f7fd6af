#pragma once
// IP addresses and prefixes as the routing plan writes them.
//
// IPv4 text is strict: four decimal fields from 0 to 255 without leading zeros
// ("010.0.0.1" is refused, not read as octal), and a prefix length without sign
// or leading zero. IPv6 text is whatever inet_pton accepts, without a zone; an
// IPv4-mapped IPv6 address ("::ffff:10.0.0.1") stays IPv6, so it never passes a
// rule that asks for IPv4.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ipv4.h"

namespace kiv::hostnetwork {

// Not 0.0.0.0, 255.255.255.255, 127.0.0.0/8, 224.0.0.0/4 or 169.254.0.0/16;
// the private ranges count.
constexpr bool isGlobalUnicast4(std::uint32_t a) { return platform::isGlobalUnicastIPv4(a); }

struct Addr {
  bool v6 = false;
  // Network byte order; an IPv4 address uses the first four bytes only.
  std::array<std::uint8_t, 16> bytes{};

  static Addr fromV4(std::uint32_t hostOrder);
  bool is4() const { return !v6; }
  // The IPv4 address as a number (host byte order); 0 for IPv6.
  std::uint32_t v4() const;
  int bitLength() const { return v6 ? 128 : 32; }
  // Not 0.0.0.0, 255.255.255.255, loopback, multicast or link-local; the
  // private ranges count. (IPv6: not ::, loopback, multicast or fe80::/10.)
  bool isGlobalUnicast() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

struct Prefix {
  Addr addr;  // as written: host bits may be set
  int bits = 0;

  // The network: the address with its host bits cleared.
  Prefix masked() const;
  bool contains(const Addr& a) const;
  // Two prefixes share an address exactly when the shorter contains the other.
  bool overlaps(const Prefix& other) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// An IPv4 prefix as numbers (host byte order), the form the plan rules work
// on: a plan holds thousands of addresses and each is checked several times.
struct Prefix4 {
  std::uint32_t addr = 0;  // as written: host bits may be set
  int bits = 0;

  std::uint32_t mask() const { return bits <= 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }
  std::uint32_t network() const { return addr & mask(); }
  std::uint32_t broadcast() const { return addr | ~mask(); }
  bool canonical() const { return addr == network(); }
  bool contains(std::uint32_t a) const { return ((a ^ addr) & mask()) == 0; }
  bool overlaps(const Prefix4& o) const {
    const std::uint32_t m = bits < o.bits ? mask() : o.mask();
    return ((addr ^ o.addr) & m) == 0;
  }
  Prefix toPrefix() const { return Prefix{Addr::fromV4(addr), bits}; }
  friend bool operator==(const Prefix4&, const Prefix4&) = default;
};

std::optional<Addr> parseAddr(std::string_view text);
std::optional<Prefix> parsePrefix(std::string_view text);
// Strict IPv4 only: nullopt for anything else, IPv6 included.
std::optional<Addr> parseAddr4(std::string_view text);
std::optional<Prefix4> parsePrefix4(std::string_view text);

// A set of IPv4 prefixes asked whether a prefix or address overlaps any of them
// (logarithmic in the size of the set).
class PrefixSet4 {
 public:
  PrefixSet4() = default;
  explicit PrefixSet4(const std::vector<Prefix4>& prefixes);
  bool overlaps(const Prefix4& p) const;
  bool contains(std::uint32_t a) const;
  bool empty() const { return ranges_.empty(); }

 private:
  bool hits(std::uint64_t first, std::uint64_t last) const;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // merged, sorted, inclusive
};

// One IPv4 prefix among many, with the owner it belongs to (`key`) and the
// moment it is met (`pos`).
struct KeyedPrefix {
  std::uint32_t net = 0;  // host bits cleared
  int bits = 0;
  std::uint32_t key = 0;
  std::uint32_t pos = 0;
};

// Among all pairs of overlapping prefixes with different keys, the smallest
// "later of the two" position: the first moment at which a walk in position
// order meets a prefix overlapping an earlier one of another owner. nullopt
// when no such pair exists. O(n log n): prefixes are either nested or disjoint,
// so after sorting, the prefixes overlapping one are exactly the chain of
// earlier ones that contain it.
std::optional<std::uint32_t> firstOverlapAcrossKeys(std::vector<KeyedPrefix> entries);

// Canonical text: dotted quad, RFC 5952 for IPv6; a prefix as address/bits.
std::string toString(const Addr& a);
std::string toString(const Prefix& p);

}  // namespace kiv::hostnetwork
