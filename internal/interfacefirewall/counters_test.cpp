/*
 * Checks ParseCounters against a recorded listing and the configuration it belongs to. The first
 * tests compare the counters in full and then with a configuration that has grown since. The
 * others change a parsed copy of the listing, or pad its text, to find where acceptance ends. The
 * rule comments, sequences and figures written here must stay in step with both applied() and the
 * recorded file.
 */
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/firewall_testing.h"
#include "kivtest/paths.h"

namespace kiv::interfacefirewall {
namespace {

using Value = platform::json::Value;

using testing::rule;

// The configuration the recorded listing was compiled from: on eth0 (the
// management interface, with inside SSH) a logged rule "web", a disabled
// rule and a logged rule without id; on eth1 one rule without id.
Config applied() {
  Rule web = rule("web", "web");
  web.Logging = true;
  // In second place, so that "ping" is known as "kiv-rule-3" though only two rules of eth0 are
  // live.
  Rule off = rule("off");
  off.Enabled = false;
  Rule ping = rule("ping");
  ping.Logging = true;
  Config c;
  c.Interfaces = {{"eth0", "deny", true, {web, off, ping}}, {"eth1", "permit", false, {rule("dns")}}};
  return c;
}

// nft's listing of that table as the target host's nft writes it: recorded
// from a real table, with the table comment that newer nft keeps in its JSON
// listing and counter values set apart from each other.
std::string recorded() {
  // A file that cannot be opened gives empty text, which fails the tests instead of skipping them.
  std::ifstream in(std::string(kivtest::sourceRoot()) + "/internal/interfacefirewall/testdata/counters-listing.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ParseCounters, GivesEachRuleAndDefaultInListingOrderSkippingTheOtherLines) {
  auto counters = ParseCounters(recorded(), applied());
  ASSERT_TRUE(counters) << counters.error().message();
  // Sequence 2 is absent because that rule is disabled. The largest unsigned 64-bit value shows
  // that counts pass through without rounding or a sign.
  const std::vector<Counter> want = {
      {"eth0", "web", 1, false, "1234", "567890"},
      {"eth0", "", 3, false, "5", "420"},
      {"eth0", "", 4, true, "42", "4242"},
      {"eth1", "", 1, false, "18446744073709551615", "18446744073709551615"},
      {"eth1", "", 2, true, "0", "0"},
  };
  EXPECT_EQ(*counters, want);
}

TEST(ParseCounters, AnExpectedRuleTheListingLacksIsLeftOut) {
  Config c = applied();
  c.Interfaces.push_back({"eth2", "permit", false, {rule("x")}});
  c.Interfaces[1].Rules.push_back(rule("later"));  // eth1's default moves to sequence 3
  auto counters = ParseCounters(recorded(), c);
  ASSERT_TRUE(counters) << counters.error().message();
  ASSERT_EQ(counters->size(), 5u);  // nothing for eth1's second rule nor for eth2
  // The default is still found by its comment, while its sequence comes from the configuration
  // passed in, not from the listing.
  EXPECT_EQ(counters->back(), (Counter{"eth1", "", 3, true, "0", "0"}));
}

// Points into doc, or is null when no rule has the comment. The cases below dereference it
// unchecked, so the comments they name must exist in the recording; use the pointer before adding
// entries to the list.
Value* find(Value& doc, const std::string& comment) {
  for (auto& e : doc["nftables"])
    if (e.contains("rule") && e["rule"].value("comment", "") == comment) return &e["rule"];
  return nullptr;
}

// The first table entry, by reference, so that cases can edit it in place; throws when there is
// none.
Value& table(Value& doc) {
  for (auto& e : doc["nftables"])
    if (e.contains("table")) return e["table"];
  throw std::logic_error("no table");
}

TEST(ParseCounters, RefusesListingsItCannotTrust) {
  // One edit of the recorded listing and whether the reader should still accept the result.
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"second owned table", [](Value& d) { d["nftables"].push_back({{"table", table(d)}}); }, false},
      {"second table of another name", [](Value& d) {
         // Copied first, so the owned table stays as it was and the count of owned tables remains
         // 1.
         Value t = table(d);
         t["name"] = "other";
         d["nftables"].push_back({{"table", t}});
       }, true},
      {"table without comment", [](Value& d) { table(d).erase("comment"); }, false},
      {"table of family ip", [](Value& d) { table(d)["family"] = "ip"; }, false},
      {"no nftables member", [](Value& d) { d.erase("nftables"); }, false},
      {"nftables not a list", [](Value& d) { d["nftables"] = Value::object(); }, false},
      {"entry not an object", [](Value& d) { d["nftables"].push_back(1); }, false},
      {"family not text", [](Value& d) { (*find(d, "kiv-rule-1"))["family"] = 1; }, false},
      {"two iifname matches", [](Value& d) {
         // No counter is expected for this rule, yet its expressions are read, so a malformed one
         // still refuses the listing.
         auto& expr = (*find(d, "kiv-inside-ssh"))["expr"];
         expr.push_back(expr[0]);
       }, false},
      {"iifname not equal", [](Value& d) { (*find(d, "kiv-rule-web"))["expr"][0]["match"]["op"] = "!="; }, false},
      {"iifname from a set", [](Value& d) {
         (*find(d, "kiv-rule-web"))["expr"][0]["match"]["right"] = Value{{"set", {"eth0"}}};
       }, false},
      {"two counters", [](Value& d) {
         // Again a rule outside the expected counters; the second counter alone is enough for
         // refusal.
         auto& expr = (*find(d, "kiv-management-access"))["expr"];
         expr.push_back({{"counter", {{"packets", 1}, {"bytes", 1}}}});
       }, false},
      {"counter without bytes", [](Value& d) {
         for (auto& e : (*find(d, "kiv-rule-web"))["expr"])
           if (e.contains("counter")) e["counter"].erase("bytes");
       }, false},
      {"negative packets", [](Value& d) {
         for (auto& e : (*find(d, "kiv-rule-1"))["expr"])
           if (e.contains("counter")) e["counter"]["packets"] = -1;
       }, false},
      {"named counter", [](Value& d) {
         for (auto& e : (*find(d, "kiv-rule-1"))["expr"])
           if (e.contains("counter")) e["counter"] = "c";
       }, false},
      {"expected rule without counter", [](Value& d) {
         // The size is read anew on each turn, so the loop stays in bounds after the erase.
         auto& expr = (*find(d, "kiv-rule-3"))["expr"];
         for (std::size_t i = 0; i < expr.size(); ++i)
           if (expr[i].contains("counter")) expr.erase(i);
       }, false},
      {"rule listed twice", [](Value& d) { d["nftables"].push_back({{"rule", *find(d, "kiv-rule-3")}}); }, false},
      {"disabled rule's comment is not counted", [](Value& d) {
         // Position 2 is the disabled rule, whose key is not in the reader's map, so the extra
         // line is ignored.
         Value r = *find(d, "kiv-rule-3");
         r["comment"] = "kiv-rule-2";
         d["nftables"].push_back({{"rule", r}});
       }, true},
      {"rule of another chain listed twice", [](Value& d) {
         // The chain is compared before the key is looked up, so this copy does not count as a
         // repeat.
         Value r = *find(d, "kiv-rule-3");
         r["chain"] = "other";
         d["nftables"].push_back({{"rule", r}});
       }, true},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so no edit carries over into the next.
    Value doc = Value::parse(recorded());
    c.change(doc);
    auto counters = ParseCounters(doc.dump(), applied());
    EXPECT_EQ(counters.has_value(), c.ok) << c.name;
    // The message is compared only after a refusal that was wanted; a wrong outcome is already
    // reported above.
    if (!c.ok && !counters) {
      EXPECT_EQ(counters.error().message(), "Live firewall counters are unavailable") << c.name;
    }
  }
}

TEST(ParseCounters, HoldsToItsSizeAndEntryLimits) {
  const std::string base = recorded();
  // Trailing spaces are valid JSON whitespace, so only the length changes. The size must not be
  // below that of base, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) { return base + std::string(size - base.size(), ' '); };
  EXPECT_TRUE(ParseCounters(padded(1 << 20), applied()));
  EXPECT_FALSE(ParseCounters(padded((1 << 20) + 1), applied()));

  // Filler that is neither a table nor a rule, so only the number of entries can affect the
  // outcome.
  Value doc = Value::parse(base);
  while (doc["nftables"].size() < 2048) doc["nftables"].push_back({{"metainfo", Value::object()}});
  EXPECT_TRUE(ParseCounters(doc.dump(), applied()));
  // The reader skips null entries, but this one still counts towards the limit and makes 2049.
  doc["nftables"].push_back(nullptr);
  EXPECT_FALSE(ParseCounters(doc.dump(), applied()));

  // These fail at different points: broken or trailing text does not parse, a top-level list has
  // the wrong kind, and null or an empty list gets through the shape checks but holds no owned
  // table.
  for (const char* text : {"", "{", "[]", "null", R"({"nftables":[]})", "{\"nftables\":[]} x"})
    EXPECT_FALSE(ParseCounters(text, applied())) << text;
}

}  // namespace
}  // namespace kiv::interfacefirewall
