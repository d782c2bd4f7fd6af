// Address values, port lists, network sets and the expansion of address
// objects, each ending in the operator's sentence on the first fault.
#include "interfacefirewall/resolve.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <re2/re2.h>

#include "platform/ipv4.h"
#include "platform/log.h"

namespace kiv::interfacefirewall {

using platform::fail;
using platform::Result;

namespace {

// These limits are also spelled out as digits in the failure sentences below, so a changed value
// needs its sentence changed too.
constexpr std::size_t kMaxObjects = 128;
constexpr std::size_t kMaxMembers = 128;
// Counts entries before duplicates and covered networks are dropped: a group that names one host
// twice uses two of the 256.
constexpr std::size_t kMaxNetworks = 256;
// The outermost object and 16 levels below it.
constexpr std::size_t kMaxChain = 16;
// Counts comma-separated items, where a range such as 1000-2000 is one item.
constexpr std::size_t kMaxPortItems = 16;

// One letter and up to 31 further characters, 32 in total. The leading @ of a reference can
// therefore never be part of a name.
const RE2 objectName("^[A-Za-z][A-Za-z0-9_.-]{0,31}$");

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. For 8 the shift
// is 24, which gives 0xFF000000.
constexpr std::uint32_t mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

bool multicast(std::uint32_t a) { return (a >> 28) == 0xE; }

// A decimal number with an optional "+" sign, as the operator may type it;
// values above 65535 are reported as 65536.
bool decimal(std::string_view s, std::uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Capping at each digit keeps the product from overflowing however long the input is: at most
    // 65536 * 10 + 9 is computed. 70000 reaches 7000, then becomes 65536, which the callers' range
    // checks refuse.
    v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  out = v;
  return true;
}

// Expands an object by walking its members depth first. The map borrows names and object addresses
// from the Config, which must outlive the expander and keep its object list unchanged.
class Expander {
 public:
  explicit Expander(const Config& c) {
    for (const auto& o : c.Objects) byName_.emplace(o.Name, &o);
  }

  // The chain holds the names being expanded from the outermost object down to the caller. It is
  // pushed and popped around expandObject, on failure as well, so the caller gets it back as it
  // was.
  Result<std::vector<Network>> expand(std::string_view name, std::vector<std::string_view>& chain) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return fail("Unknown firewall object " + platform::quote(name));
    // With g containing h and h containing g, the chain is g, h when g comes up again, and the
    // recursion ends here. An object reached twice by separate branches is no cycle, since its
    // name was popped in between.
    if (std::find(chain.begin(), chain.end(), name) != chain.end())
      return fail("Object groups cannot contain a cycle");
    if (chain.size() > kMaxChain) return fail("Object groups are nested too deeply");
    chain.push_back(name);
    auto r = expandObject(*it->second, chain);
    chain.pop_back();
    return r;
  }

 private:
  // Recurses through expand for group members, so each nested name passes the cycle and depth
  // checks.
  Result<std::vector<Network>> expandObject(const Object& o, std::vector<std::string_view>& chain) const {
    if (o.Type == "host" || o.Type == "network") {
      auto n = address(o.Value);
      if (!n) return std::unexpected(n.error());
      if (o.Type == "host" && n->prefix != 32) return fail("Host objects require one IPv4 address");
      if (!o.Members.empty()) return fail("Only groups contain members");
      return std::vector<Network>{*n};
    }
    if (o.Type != "group") return fail("Object type must be host, network or group");
    if (!o.Value.empty() || o.Members.empty() || o.Members.size() > kMaxMembers)
      return fail("A group needs between 1 and 128 object members");
    std::vector<Network> out;
    for (const auto& m : o.Members) {
      // Stops before expanding another member once the limit is passed. A part holds at most 256
      // entries itself, so the list never grows beyond 512.
      if (out.size() > kMaxNetworks) return fail("Expanded object group exceeds 256 networks");
      auto part = expand(m, chain);
      if (!part) return part;
      out.insert(out.end(), part->begin(), part->end());
    }
    // The check in the loop runs before each insertion, so the last member's networks are counted
    // here.
    if (out.size() > kMaxNetworks) return fail("Expanded object group exceeds 256 networks");
    return out;
  }

  std::map<std::string_view, const Object*, std::less<>> byName_;
};

}  // namespace

Result<Network> address(std::string_view text) {
  auto invalid = [] { return fail("Enter a canonical IPv4 address or network CIDR"); };
  const auto slash = text.find('/');
  auto a = platform::parseIPv4(text.substr(0, slash));
  if (!a || multicast(*a)) return invalid();
  if (slash == std::string_view::npos) return Network{*a, 32};
  auto prefix = platform::readIPv4PrefixLength(text.substr(slash + 1));
  if (!prefix || (*a & mask(*prefix)) != *a) return invalid();
  return Network{*a, *prefix};
}

Result<std::string> ports(std::string_view text) {
  // An empty result means no port match. The comparison comes before any trimming, so " any" goes
  // on to be read as a number and fails.
  if (text.empty() || text == "any") return std::string();
  // Sixteen commas mean seventeen items. Counting first refuses a long list before any item is
  // parsed.
  if (std::count(text.begin(), text.end(), ',') >= static_cast<std::ptrdiff_t>(kMaxPortItems))
    return fail("Use at most 16 port ranges");
  std::string out = "{ ";
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto comma = text.find(',', start);
    // Spaces are removed around the item but not around its hyphen: "80 - 90" leaves "80 " as the
    // low end, which is no number.
    const auto item = trimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    const auto hyphen = item.find('-');
    if (hyphen != std::string_view::npos && item.find('-', hyphen + 1) != std::string_view::npos)
      return fail("Invalid port range");
    std::uint32_t low = 0;
    // An empty item also ends here, so "80,,90" and a trailing comma are refused.
    if (!decimal(item.substr(0, hyphen), low) || low < 1 || low > 65535)
      return fail("Ports must be between 1 and 65535");
    if (!first) out += ", ";
    // Printing the parsed number normalises the text: "080" and "+80" both become 80.
    out += std::to_string(low);
    if (hyphen != std::string_view::npos) {
      std::uint32_t high = 0;
      if (!decimal(item.substr(hyphen + 1), high) || high < low || high > 65535) return fail("Invalid port range");
      out += '-';
      out += std::to_string(high);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out += " }";
  return out;
}

std::string networks(std::vector<Network> list) {
  std::sort(list.begin(), list.end(), [](const Network& a, const Network& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.address < b.address;
  });
  // A network lies inside a kept one exactly when its address, cut to the
  // kept one's prefix, is that network: one look-up per prefix length kept.
  std::unordered_set<std::uint64_t> kept;
  std::vector<int> lengths;
  std::string out = "{ ";
  bool first = true;
  for (const auto& n : list) {
    const bool covered = std::any_of(lengths.begin(), lengths.end(), [&](int len) {
      return kept.contains(std::uint64_t(n.address & mask(len)) << 6 | std::uint64_t(len));
    });
    if (covered) continue;
    kept.insert(std::uint64_t(n.address) << 6 | std::uint64_t(n.prefix));
    // Sorted input brings equal prefixes together, so comparing with the last entry keeps the
    // lengths distinct, at most 33 of them.
    if (lengths.empty() || lengths.back() != n.prefix) lengths.push_back(n.prefix);
    if (!first) out += ", ";
    first = false;
    out += platform::formatIPv4(n.address);
    out += '/';
    out += std::to_string(n.prefix);
  }
  out += " }";
  return out;
}

Result<References> objects(const Config& config) {
  if (config.Objects.size() > kMaxObjects) return fail("At most 128 firewall objects are supported");
  std::set<std::string_view> seen;
  for (const auto& o : config.Objects) {
    // Uniqueness is settled before the Expander is built, whose emplace would silently keep the
    // first of two equal names.
    if (!RE2::FullMatch(o.Name, objectName) || !seen.insert(o.Name).second)
      return fail("Object names must be unique and use letters, numbers, dots, underscores or hyphens");
  }
  const Expander expander(config);
  References refs;
  std::vector<std::string_view> chain;
  for (const auto& o : config.Objects) {
    auto n = expander.expand(o.Name, chain);
    // Adds the name of the listed object whose expansion failed, even if the fault lies in a
    // nested member.
    if (!n) return std::unexpected(platform::wrap("Object " + o.Name, n.error()));
    refs.expanded_.emplace(o.Name, std::move(*n));
  }
  return refs;
}

// The @ separates object names from addresses; a bare object name is read as an address and fails.
Result<std::vector<Network>> References::resolve(std::string_view reference) const {
  if (reference == "any") return std::vector<Network>{Network{0, 0}};
  if (reference.starts_with('@')) {
    const auto name = reference.substr(1);
    auto it = expanded_.find(name);
    if (it == expanded_.end()) return fail("Unknown firewall object " + platform::quote(name));
    return it->second;
  }
  auto n = address(reference);
  if (!n) return std::unexpected(n.error());
  return std::vector<Network>{*n};
}

std::string_view trimSpace(std::string_view s) {
  // The white space of Unicode: ASCII's, then NEL, NO-BREAK SPACE and the
  // space separators, as UTF-8.
  static constexpr std::string_view wide[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  constexpr std::string_view ascii = " \t\n\v\f\r";
  // Each pass removes one space character and starts again, so ASCII and multi-byte spaces may be
  // mixed in any order. The emptiness test guards front().
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii.find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto w : wide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii.find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (auto w : wide) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace kiv::interfacefirewall
