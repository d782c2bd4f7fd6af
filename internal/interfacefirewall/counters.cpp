// The reader of the live counters in nft's JSON listing of the compiled table.
#include <map>

#include "interfacefirewall/firewall.h"

namespace kiv::interfacefirewall {

namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

// Compared with > before parsing, so a listing of exactly 1048576 bytes is still read and one byte
// more is refused.
constexpr std::size_t kMaxListing = 1 << 20;
// Counts the raw elements of the "nftables" list, null and unrelated ones included; a list of 2049
// is refused.
constexpr std::size_t kMaxEntries = 2048;

// The member `key` of an object, or null when it is absent or null; a value
// that is neither null nor of the wanted kind spoils the whole listing.
const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// What the reader takes from the listing; false when its shape is wrong.
bool objectMember(const json::Value& object, std::string_view key, const json::Value*& out) {
  // Absence is a success that leaves out null, so a caller tests both the result and the pointer.
  out = member(object, key);
  return !out || out->is_object();
}

// An absent member reads as empty text and succeeds, so a missing family just fails the later
// comparison with "inet". The view borrows from the document and must not outlive it.
bool textMember(const json::Value& object, std::string_view key, std::string_view& out) {
  out = {};
  const json::Value* v = member(object, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

// An absent member leaves out as it was, so callers pass an empty optional and check afterwards
// that it was filled.
bool countMember(const json::Value& object, std::string_view key, std::optional<std::uint64_t>& out) {
  const json::Value* v = member(object, key);
  if (!v) return true;
  std::int64_t si = 0;
  std::uint64_t ui = 0;
  if (!json::decodeInteger(*v, 0, UINT64_MAX, si, ui)) return false;
  out = ui;
  return true;
}

// What one key of the listing should yield; seen turns a second rule with the same key into a
// refusal.
struct Expected {
  Counter counter;
  bool seen = false;
};

// The interface and counter of one rule of the owned chain.
struct RuleFacts {
  // Borrowed from the listing; stays empty when the rule has no match on iifname.
  std::string_view iface;
  bool counted = false;
  std::uint64_t packets = 0, bytes = 0;
};

// Collects the facts in one pass over the rule's expressions. False refuses the whole listing,
// while a rule without "expr" succeeds with the facts left at their defaults.
bool readRule(const json::Value& rule, RuleFacts& facts) {
  const json::Value* exprs = member(rule, "expr");
  if (!exprs) return true;
  if (!exprs->is_array()) return false;
  // Kept apart from facts.iface because a matched name may itself be empty text.
  bool named = false;
  for (const auto& e : *exprs) {
    if (e.is_null()) continue;
    if (!e.is_object()) return false;
    const json::Value *match = nullptr, *counter = nullptr;
    if (!objectMember(e, "match", match) || !objectMember(e, "counter", counter)) return false;
    if (match) {
      std::string_view op, key;
      const json::Value *left = nullptr, *meta = nullptr;
      if (!textMember(*match, "op", op) || !objectMember(*match, "left", left)) return false;
      // The key stays empty when the left side is not a meta expression, so an address match
      // passes by without touching the facts.
      if (left && (!objectMember(*left, "meta", meta) || (meta && !textMember(*meta, "key", key)))) return false;
      if (key == "iifname") {
        const json::Value* right = member(*match, "right");
        // Only one equality with plain text gives a single interface to build the lookup key from;
        // a set, another operator or a second such match does not.
        if (named || op != "==" || !right || !right->is_string()) return false;
        named = true;
        facts.iface = right->get_ref<const std::string&>();
      }
    }
    if (counter) {
      std::optional<std::uint64_t> packets, bytes;
      // A second counter would make the figures ambiguous, and half a counter is no reading, so
      // both end the read.
      if (facts.counted || !countMember(*counter, "packets", packets) || !countMember(*counter, "bytes", bytes) ||
          !packets || !bytes)
        return false;
      facts.counted = true;
      facts.packets = *packets;
      facts.bytes = *bytes;
    }
  }
  return true;
}

}  // namespace

// Builds a map of the counters the configuration should have, keyed by interface and rule comment,
// then walks the listing and emits each match as it comes. Expected keys that never turn up are no
// error.
Result<std::vector<Counter>> ParseCounters(std::string_view listing, const Config& config) {
  auto unavailable = [] { return fail("Live firewall counters are unavailable"); };
  if (listing.size() > kMaxListing) return unavailable();
  json::ParseOptions p;
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto doc = json::parse(listing, p);
  if (!doc || !(doc->is_object() || doc->is_null())) return unavailable();
  // A null document or one without the list leaves entries null; the loop then runs over nothing
  // and the table count of 0 refuses it at the end.
  const json::Value* entries = doc->is_object() ? member(*doc, "nftables") : nullptr;
  if (entries && (!entries->is_array() || entries->size() > kMaxEntries)) return unavailable();

  std::map<std::string, Expected, std::less<>> expected;
  for (const auto& iface : config.Interfaces) {
    for (std::size_t i = 0; i < iface.Rules.size(); ++i) {
      const Rule& r = iface.Rules[i];
      // An absent Enabled differs from false and so counts as enabled. A skipped rule still uses
      // up its position: with the second of three rules disabled, the third keeps sequence 3 and,
      // without an id, the comment "kiv-rule-3".
      if (r.Enabled == false) continue;
      expected[iface.Name + "|" + RuleComment(i, r)].counter = {
          .Interface = iface.Name, .RuleID = r.ID, .Sequence = static_cast<std::int64_t>(i) + 1};
    }
    // Disabled rules count here too, so three rules give the default sequence 4.
    expected[iface.Name + "|kiv-default"].counter = {
        .Interface = iface.Name, .Sequence = static_cast<std::int64_t>(iface.Rules.size()) + 1, .Default = true};
  }

  std::vector<Counter> out;
  int tables = 0;
  std::string key;
  // The conditional yields a temporary that lives until the loop ends, so views taken from an
  // entry must not be kept beyond it.
  for (const auto& entry : entries ? *entries : json::Value::array()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return unavailable();
    const json::Value *table = nullptr, *rule = nullptr;
    if (!objectMember(entry, "table", table) || !objectMember(entry, "rule", rule)) return unavailable();
    if (table) {
      std::string_view family, name, comment;
      if (!textMember(*table, "family", family) || !textMember(*table, "name", name) ||
          !textMember(*table, "comment", comment))
        return unavailable();
      if (family == "inet" && name == kTable && comment == kTableComment) ++tables;
    }
    if (!rule) continue;
    std::string_view family, name, chain, comment;
    if (!textMember(*rule, "family", family) || !textMember(*rule, "table", name) ||
        !textMember(*rule, "chain", chain) || !textMember(*rule, "comment", comment))
      return unavailable();
    // Comes before readRule, so the expressions of rules in other tables or chains are not
    // examined at all.
    if (family != "inet" || name != kTable || chain != "ingress") continue;
    RuleFacts facts;
    // Each rule of the owned chain must be readable, even one whose comment is not expected below.
    if (!readRule(*rule, facts)) return unavailable();
    key.assign(facts.iface).append("|").append(comment);
    auto it = expected.find(key);
    // Lines such as the log or SSH ones have comments outside the map and are passed over.
    if (it == expected.end()) continue;
    if (!facts.counted || it->second.seen) return unavailable();
    it->second.seen = true;
    Counter c = it->second.counter;
    // Decimal text carries the full unsigned 64-bit range, up to 18446744073709551615.
    c.Packets = std::to_string(facts.packets);
    c.Bytes = std::to_string(facts.bytes);
    out.push_back(std::move(c));
  }
  // Checked after the loop because the table entry may stand anywhere in the list; counters
  // gathered so far are dropped on refusal.
  if (tables != 1) return unavailable();
  return out;
}

}  // namespace kiv::interfacefirewall
