/*
 * Wraps RE2 and hands out the package's fixed patterns. Each accessor builds its pattern on the
 * first call, in a static that C++ initialises once even with several threads, and returns a
 * reference to it. matches needs the whole text to fit, with or without anchors; search finds a
 * match inside longer text and returns its groups.
 */
#include "hostnetwork/patterns.h"

#include <re2/re2.h>

namespace kiv::hostnetwork {

Pattern::Pattern(std::string_view expression) : re_(std::make_unique<re2::RE2>(expression)) {}
Pattern::~Pattern() = default;

bool Pattern::matches(std::string_view text) const { return re2::RE2::FullMatch(text, *re_); }

// Slot 0 holds the whole match and is left out of the result. A group that took no part gives an
// empty string, so positions stay fixed: birdRouteCounts on "Routes: 5 imported, 2 exported" gives
// "5", "" and "2".
std::optional<std::vector<std::string>> Pattern::search(std::string_view text) const {
  const int n = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
  if (!re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(), n + 1))
    return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 1; i < groups.size(); ++i) out.emplace_back(groups[i].data(), groups[i].size());
  return out;
}

const Pattern& ownerPattern() {
  static const Pattern p("^[a-f0-9]{64}$");
  return p;
}

const Pattern& interfacePattern() {
  static const Pattern p("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,14}$");
  return p;
}

const Pattern& uuidPattern() {
  static const Pattern p(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return p;
}

const Pattern& routingName() {
  static const Pattern p("^[A-Za-z][A-Za-z0-9_-]{0,14}$");
  return p;
}

// Differs from routingName by the dot: "lan.1" fits here but not there.
const Pattern& routingVLANName() {
  static const Pattern p("^[A-Za-z][A-Za-z0-9_.-]{0,14}$");
  return p;
}

const Pattern& routingZone() {
  static const Pattern p("^[A-Za-z][A-Za-z0-9_-]{0,31}$");
  return p;
}

const Pattern& bgpChainName() {
  static const Pattern p("^[A-Za-z][A-Za-z0-9_-]{0,31}$");
  return p;
}

const Pattern& birdRouteCounts() {
  // BIRD pads the label to a column and, with "import keep filtered", adds the
  // filtered count between the two.
  static const Pattern p("Routes:[ \t]+([0-9]+) imported, (?:([0-9]+) filtered, )?([0-9]+) exported");
  return p;
}

const Pattern& pciAddressPattern() {
  static const Pattern p(R"(^[0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-7]$)");
  return p;
}

const Pattern& vmwareEthernetLabel() {
  static const Pattern p("(?i)^ethernet([0-9]{1,3})$");
  return p;
}

const Pattern& traceIDPattern() {
  static const Pattern p("^[a-f0-9]{8,16}$");
  return p;
}

const Pattern& traceTablePattern() {
  static const Pattern p("^kiv_trace_[a-f0-9]{16}$");
  return p;
}

// Anchored at the start alone and ending in a space, so it is for search on a longer rule; matches
// would refuse the rest.
const Pattern& tlsLegacyRulePrefix() {
  static const Pattern p(R"re(^rule family="(ipv4)" priority="(-32768|-32767|-32766|-30000)" )re");
  return p;
}

const Pattern& tlsPriority() {
  static const Pattern p(R"re(priority="(-?[0-9]+)")re");
  return p;
}

// The attributes must come in exactly this order. The address groups check characters, not whether
// the address is valid.
const Pattern& tlsPeerBGPInput() {
  static const Pattern p(
      R"re(^rule priority="-3276[78]" family="ipv4" source address="([0-9./]+)" destination address="([0-9./]+)" port port="179" protocol="tcp" accept$)re");
  return p;
}

const Pattern& tlsStoreID() {
  static const Pattern p("^[a-z][a-z0-9-]{0,31}$");
  return p;
}

// The first character cannot be a dot, which rules out "." and "..".
const Pattern& tlsMaterialName() {
  static const Pattern p("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,254}$");
  return p;
}

const Pattern& tlsUsername() {
  static const Pattern p("^[A-Za-z][A-Za-z0-9_.-]{2,63}$");
  return p;
}

}  // namespace kiv::hostnetwork
