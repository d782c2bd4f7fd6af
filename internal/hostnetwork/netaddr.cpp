/*
 * Parses, compares and prints IP addresses and prefixes, and answers overlap questions over many
 * IPv4 prefixes at once. Text is turned into numbers or network-order bytes first, and a parser
 * gives nullopt unless the whole text fits. Containment and overlap for both families then come
 * down to comparing leading bits in one shared helper. The bulk operations sort first: the prefix
 * set becomes merged address ranges for binary search, and the search across owners walks nested
 * prefixes with a stack.
 */
#include "hostnetwork/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/ipv4.h"

namespace kiv::hostnetwork {
namespace {

// A decimal number without sign or leading zero, at most `max`.
std::optional<unsigned> decimal(std::string_view s, unsigned max) {
  // Three digits are enough for the largest limit used, 128, and keep the sum at 999 or less, so
  // it cannot overflow. "0" passes, "08" does not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Addr> parseAddr6(std::string_view s) {
  // inet_pton needs a terminated string and a view has no terminator. Refusing longer text here
  // keeps the copy and its final zero byte inside the buffer.
  if (s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = '\0';
  Addr a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. A length of 24 shifts
// by 8 and gives 0xFFFFFF00.
std::uint32_t mask4(int bits) { return bits <= 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

// Whether the first `bits` bits of a and b agree.
bool samePrefix(const Addr& a, const Addr& b, int bits) {
  if (a.v6 != b.v6) return false;
  if (!a.v6) return ((a.v4() ^ b.v4()) & mask4(bits)) == 0;
  // Whole bytes are compared first, then the leading bits of the next one. For 33 bits that is
  // four bytes and the mask 0x80 on the fifth; for 128 the rest is 0, so the byte past the end is
  // not read.
  int full = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, b.bytes.begin())) return false;
  if (int rest = bits % 8; rest != 0) {
    auto m = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return ((a.bytes[full] ^ b.bytes[full]) & m) == 0;
  }
  return true;
}

}  // namespace

Addr Addr::fromV4(std::uint32_t v) {
  Addr a;
  a.bytes[0] = static_cast<std::uint8_t>(v >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(v >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(v >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(v);
  return a;
}

std::uint32_t Addr::v4() const {
  if (v6) return 0;
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

bool Addr::isGlobalUnicast() const {
  if (!v6) return platform::isGlobalUnicastIPv4(v4());
  const bool zero = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
  if (zero) return false;  // ::
  const bool loopback =
      std::all_of(bytes.begin(), bytes.end() - 1, [](auto b) { return b == 0; }) && bytes[15] == 1;
  if (loopback) return false;
  if (bytes[0] == 0xFF) return false;                          // ff00::/8
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

Prefix Prefix::masked() const {
  Prefix p{addr, bits};
  if (!addr.v6) {
    const std::uint32_t m = mask4(bits);
    for (int i = 0; i < 4; ++i) p.addr.bytes[i] &= static_cast<std::uint8_t>(m >> (24 - 8 * i));
    return p;
  }
  for (int i = 0; i < 16; ++i) {
    // Gives how many leading bits of byte i survive. At /33, bytes 0 to 3 keep 8, byte 4 keeps 1
    // (mask 0x80), and the rest are cleared.
    int keep = std::clamp(bits - i * 8, 0, 8);
    p.addr.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return p;
}

bool Prefix::contains(const Addr& a) const { return samePrefix(addr, a, bits); }

bool Prefix::overlaps(const Prefix& other) const {
  return samePrefix(addr, other.addr, std::min(bits, other.bits));
}

std::optional<Addr> parseAddr4(std::string_view s) {
  std::size_t i = 0;
  std::uint32_t v = 0;
  if (!platform::readIPv4(s, i, v) || i != s.size()) return std::nullopt;
  return Addr::fromV4(v);
}

std::optional<Addr> parseAddr(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return parseAddr4(s);
  return parseAddr6(s);
}

std::optional<Prefix> parsePrefix(std::string_view s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Addr> a;
  std::size_t i = 0;
  std::uint32_t v = 0;
  if (platform::readIPv4(s, i, v) && i == slash) {
    a = Addr::fromV4(v);
  } else if (s.substr(0, slash).find(':') != std::string_view::npos) {
    a = parseAddr6(s.substr(0, slash));
  }
  if (!a) return std::nullopt;
  auto bits = decimal(s.substr(slash + 1), static_cast<unsigned>(a->bitLength()));
  if (!bits) return std::nullopt;
  return Prefix{*a, static_cast<int>(*bits)};
}

std::optional<Prefix4> parsePrefix4(std::string_view s) {
  std::size_t i = 0;
  std::uint32_t v = 0;
  if (!platform::readIPv4(s, i, v) || i == s.size() || s[i] != '/') return std::nullopt;
  auto bits = platform::readIPv4PrefixLength(s.substr(i + 1));
  if (!bits) return std::nullopt;
  return Prefix4{v, *bits};
}

std::string toString(const Addr& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string toString(const Prefix& p) { return toString(p.addr) + "/" + std::to_string(p.bits); }

}  // namespace kiv::hostnetwork

namespace kiv::hostnetwork {

PrefixSet4::PrefixSet4(const std::vector<Prefix4>& prefixes) {
  for (const Prefix4& p : prefixes) ranges_.emplace_back(p.network(), p.broadcast());
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& r : ranges_) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

bool PrefixSet4::hits(std::uint64_t first, std::uint64_t last) const {
  // The first range that ends at or after `first` is the only candidate.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                             [](const auto& r, std::uint64_t v) { return r.second < v; });
  // The binary search relies on the ends ascending too, which merging ensures. If the candidate
  // starts after `last`, the later ranges do as well.
  return it != ranges_.end() && it->first <= last;
}

bool PrefixSet4::overlaps(const Prefix4& p) const { return hits(p.network(), p.broadcast()); }

bool PrefixSet4::contains(std::uint32_t a) const { return hits(a, a); }

std::optional<std::uint32_t> firstOverlapAcrossKeys(std::vector<KeyedPrefix> entries) {
  // Sorted by network, then length, through packed 64-bit keys that carry the
  // entry's index in their low bits: much cheaper to sort than the records.
  constexpr int kIndexBits = 26;
  std::vector<std::uint64_t> order(entries.size());
  if (entries.size() < (std::size_t{1} << kIndexBits)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The fields fill 64 bits exactly: 32 for the network, 6 for a length up to 32, and 26 for
      // the index. An index of 2^26 or more would spill into the length, hence the plain sort in
      // the other branch.
      order[i] = std::uint64_t{entries[i].net} << 32 | std::uint64_t(entries[i].bits) << kIndexBits | i;
    }
    std::sort(order.begin(), order.end());
    std::vector<KeyedPrefix> sorted;
    sorted.reserve(entries.size());
    for (std::uint64_t o : order) sorted.push_back(entries[o & ((std::uint64_t{1} << kIndexBits) - 1)]);
    entries = std::move(sorted);
  } else {
    std::sort(entries.begin(), entries.end(), [](const KeyedPrefix& a, const KeyedPrefix& b) {
      return a.net != b.net ? a.net < b.net : a.bits < b.bits;
    });
  }
  // Stands for "no position", so an entry's `pos` must stay below this value.
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  // The chain of prefixes containing the current one, each with the smallest
  // position at or below it (and its key) and the smallest position of any
  // other key, so one look at the top answers for the whole chain.
  struct Level {
    std::uint32_t net;
    int bits;
    std::uint32_t best, bestKey, other;
  };
  std::vector<Level> chain;
  std::uint32_t first = kNone;
  for (const KeyedPrefix& e : entries) {
    // Drops the levels that do not contain this entry. Sorting by network makes that final, as no
    // later entry can fall inside them. Shorter prefixes come first on equal networks, so a
    // container is on the stack before its contents, and an identical prefix counts as contained.
    while (!chain.empty()) {
      const Level& top = chain.back();
      const std::uint32_t m = top.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - top.bits);
      if (top.bits <= e.bits && (e.net & m) == top.net) break;
      chain.pop_back();
    }
    Level next{e.net, e.bits, e.pos, e.key, kNone};
    if (!chain.empty()) {
      const Level& top = chain.back();
      const std::uint32_t other = top.bestKey != e.key ? top.best : top.other;
      if (other != kNone) first = std::min(first, std::max(other, e.pos));
      // Keeps `other` the minimum over keys different from `bestKey`. The same key can only lower
      // `best`; a new key with a smaller position takes over and the old best becomes `other`;
      // otherwise the entry can only lower `other`.
      if (e.key == top.bestKey) {
        next = {e.net, e.bits, std::min(top.best, e.pos), top.bestKey, top.other};
      } else if (e.pos < top.best) {
        next = {e.net, e.bits, e.pos, e.key, top.best};
      } else {
        next = {e.net, e.bits, top.best, top.bestKey, std::min(top.other, e.pos)};
      }
    }
    chain.push_back(next);
  }
  if (first == kNone) return std::nullopt;
  return first;
}

}  // namespace kiv::hostnetwork
