/*
 * Pins the behaviour of parse(), the record decoders and encode() as their callers see it: values,
 * error kinds and some exact message texts. Most tests walk a table of cases, each with its input
 * and expected outcome, under SCOPED_TRACE so that a failure names its row. The parse tests
 * compare Value trees, while the decode tests run text through decode() into small local records
 * whose decodeValue overloads call readObject(). The encode tests compare exact bytes, and the
 * last one feeds encoded text back to parse().
 */
#include "platform/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::platform::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records shaped like the daemon's own: a nested list of records, a map, an
// optional and a raw value, with presets that null and absence must keep.
struct Port {
  std::string name;
  std::uint16_t mtu = 1500;
  bool enabled = false;
};

// The fields cover different decodeValue overloads, and the range tests depend on their widths:
// `weight` is signed 32-bit, `level` unsigned 8-bit, `big` signed 64-bit and `revision` unsigned
// 64-bit. Changing a type here moves the limits those tests expect.
struct Plan {
  std::string id;
  std::int32_t weight = 0;
  std::uint8_t level = 0;
  std::int64_t big = 0;
  std::uint64_t revision = 0;
  double ratio = 0;
  std::vector<Port> ports;
  std::map<std::string, std::int32_t> limits;
  std::optional<std::string> note;
  Value extra;
};

// The header's templates find this overload by argument-dependent lookup on Port, so it must stay
// in the namespace that holds Port. Decoding Plan's `ports` reaches it through the std::vector
// overload, once for each element that is not null.
Status decodeValue(const Value& v, Port& p, const DecodeOptions& o) {
  return readObject(v, o,
                    {member("name", p.name), member("mtu", p.mtu), member("enabled", p.enabled)});
}

// Each member() holds a reference to a field of `p`, not a copy, so a Member list may be used only
// while the record is alive. Here it lasts just for the readObject() call.
Status decodeValue(const Value& v, Plan& p, const DecodeOptions& o) {
  return readObject(v, o,
                    {member("id", p.id), member("weight", p.weight), member("level", p.level),
                     member("big", p.big), member("revision", p.revision),
                     member("ratio", p.ratio), member("ports", p.ports),
                     member("limits", p.limits), member("note", p.note),
                     member("extra", p.extra)});
}

// A braced list of pairs that each begin with a string becomes a JSON object in nlohmann-json,
// with the members in the order written. The encode test for declared order relies on this.
Value toValue(const Port& p) { return {{"name", p.name}, {"mtu", p.mtu}, {"enabled", p.enabled}}; }

// invalidUTF8 keeps its default, Refuse, which the invalid UTF-8 rows of the refusal table need.
const ParseOptions kStrict{.maxDepth = 24, .refuseDuplicates = true};

// The failure's message, or a marker that fails any comparison when it succeeded.
template <class R>
std::string messageOf(const R& r) {
  // Takes a Result as well as a Status, since it uses only the truth value and error().
  return r ? std::string("<no failure>") : r.error().message();
}

template <class R>
std::string_view kindOf(const R& r) {
  return r ? std::string_view("<no failure>") : r.error().kind().name;
}

// nested(2, true, "1") gives {"k":{"k":1}}, with the 1 at level 2. An empty `inner` is valid JSON
// only with arrays: nested(2, false, "") gives [[]], whose innermost array stands at level 1.
// Objects have one member each, so refusing duplicates never affects these texts.
std::string nested(int levels, bool objects, std::string_view inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? "{\"k\":" : "[";
  s += inner;
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

// ---- parse: what is refused, and as what ----

struct Refusal {
  std::string name;
  std::string text;
  ErrorKind kind;
  // Rows that leave this out are parsed as complete input, so only the rows about a cut need to
  // set it.
  bool truncated = false;
};

TEST(JsonParse, RefusesEachHostileInputWithItsKind) {
  // The order of the stages decides the kind when a text has two faults: a broken or
  // duplicate-bearing value is reported as such even if more data follows it. In "0123" the value
  // 0 is complete after one digit, so the rest is trailing data, and "truex" works the same way.
  // The NUL row passes a length of 3 because a plain literal would end at the NUL.
  const std::vector<Refusal> cases = {
      {"empty", "", kInvalid},
      {"only blanks", " \t\r\n", kInvalid},
      {"open object", "{", kInvalid},
      {"open array", "[1,2", kInvalid},
      {"member without value", "{\"a\":", kInvalid},
      {"open string", "\"abc", kInvalid},
      {"cut literal", "tru", kInvalid},
      {"bare minus", "-", kInvalid},
      {"no fraction digits", "1.", kInvalid},
      {"no exponent digits", "1e+", kInvalid},
      {"letters after the point", "1.x", kInvalid},
      {"missing comma", "[1 2]", kInvalid},
      {"missing colon", "{\"a\" 1}", kInvalid},
      {"single quotes", "{'a':1}", kInvalid},
      {"closing first", "}", kInvalid},
      {"mismatched brackets", "[}", kInvalid},
      {"stray word", "x", kInvalid},
      {"byte order mark", "\xEF\xBB\xBF{}", kInvalid},
      {"control character in string", "\"a\x01\"", kInvalid},
      {"lone surrogate escape", "\"\\ud800\"", kInvalid},
      {"broken value before trailing data", "[1 2] x", kInvalid},
      {"two objects", "{}{}", kTrailing},
      {"object then word", "{} x", kTrailing},
      {"extra closing bracket", "[1]]", kTrailing},
      {"two numbers", "1 2", kTrailing},
      {"leading zero", "0123", kTrailing},
      {"literal run on", "truex", kTrailing},
      {"two strings", "\"a\"\"b\"", kTrailing},
      {"NUL after the value", std::string("{}\0", 3), kTrailing},
      {"duplicate at top", "{\"a\":1,\"a\":2}", kDuplicate},
      {"duplicate nested", "{\"x\":{\"b\":1,\"c\":2,\"b\":3}}", kDuplicate},
      {"duplicate in a list element", "[{},{\"a\":1,\"a\":1}]", kDuplicate},
      {"duplicate spelled with an escape", "{\"a\":1,\"\\u0061\":2}", kDuplicate},
      {"duplicate before trailing data", "{\"a\":1,\"a\":2} x", kDuplicate},
      {"complete value at the cut", "{}", kTrailing, true},
      {"complete value and blanks at the cut", "{\"a\":1} ", kTrailing, true},
      {"string at the cut", "\"ab\"", kTrailing, true},
      {"number ended before the cut", "123 ", kTrailing, true},
      {"number reaching the cut", "123", kInvalid, true},
      {"object cut short", "{\"a\":1", kInvalid, true},
      {"string cut short", "{\"a\":\"xy", kInvalid, true},
      {"invalid UTF-8 refused", "\"a\xFF\"", kInvalid},
      {"invalid UTF-8 in a name refused", "{\"\xC0\xAF\":1}", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text, kStrict, c.truncated);
    // The streamed dump() is evaluated only when the assertion fails, which is when `r` holds a
    // value. A failure also leaves the test, so error() below is reached only when there is an
    // error.
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
  }
}

TEST(JsonParse, MessagesNameTheProblem) {
  EXPECT_EQ(messageOf(parse("{}{}", kStrict)), "unexpected data after the JSON value");
  EXPECT_EQ(messageOf(parse("{\"a\":1,\"a\":2}", kStrict)), "duplicate JSON member \"a\"");
  // The 1 stands at level 25, one past the limit. The message gives the limit, 24, not the level
  // reached.
  EXPECT_EQ(messageOf(parse(nested(25, false, "1"), kStrict)), "JSON nesting deeper than 24");
  EXPECT_EQ(messageOf(parse("", kStrict)), "invalid JSON: empty input");
  // Only the start is compared, so the parser's own wording after it may change without breaking
  // this test.
  EXPECT_THAT(messageOf(parse("[1 2]", kStrict)), StartsWith("invalid JSON: parse error"));
  EXPECT_EQ(messageOf(parse("x", kStrict)), "invalid JSON: invalid character 'x' at offset 0");
}

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
  struct Case {
    std::string text;
    Value want;
  };
  // A braced list becomes an object only if each element is a pair starting with a string,
  // otherwise an array. So {1, true, nullptr, "x"} is an array, while {{"a", 1}, {"A", 2}} is an
  // object.
  const std::vector<Case> cases = {
      {"{}", Value::object()},
      {"{} \t\r\n", Value::object()},
      {"\n {\"a\":[1,true,null,\"x\"]} \n", Value{{"a", {1, true, nullptr, "x"}}}},
      {"null", Value(nullptr)},
      {" -0 ", Value(0)},
      {"\"<\\u2028>\"", Value("<\xE2\x80\xA8>")},
      {"{\"a\":1,\"A\":2}", Value{{"a", 1}, {"A", 2}}},  // names differ: no duplicate
      {"[[],{}]", Value{Value::array(), Value::object()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text, kStrict);
    ASSERT_TRUE(r) << r.error().message();
    // ordered_json keeps its members in a sequence, so this equality covers the order of the
    // members as well as their values.
    EXPECT_EQ(*r, c.want);
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // The first number is 2^64 - 1, the largest unsigned 64-bit value. The next is one more and can
  // only be held as a double. 1.0 and 1e2 are whole numbers but stay floating point, which is what
  // lets the integer decoders refuse them.
  auto r = parse("[18446744073709551615,18446744073709551616,-9223372036854775808,1.0,1e2]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)[0].is_number_unsigned());
  EXPECT_TRUE((*r)[1].is_number_float());  // beyond 64 bits
  EXPECT_EQ((*r)[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*r)[3].is_number_float());
  EXPECT_TRUE((*r)[4].is_number_float());
}

TEST(JsonParse, DuplicatesAllowedKeepTheLastInTheLastPlace) {
  auto r = parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(r) << r.error().message();
  // The second "a" replaces the first and also takes its own later position. Had it kept the first
  // position, the text would be {"a":{"x":3},"b":2}. Decoding with case folding depends on this
  // order.
  EXPECT_EQ(encode(*r), R"({"b":2,"a":{"x":3}})");
}

TEST(JsonParse, DepthCountsEnclosingContainers) {
  struct Case {
    int levels;
    std::string_view inner;
    int maxDepth;
    bool ok;
  };
  // A non-empty `inner` stands at level `levels`, so it passes while `levels` <= `maxDepth`. With
  // an empty `inner` the deepest value is the last array, at `levels` - 1: nine arrays reach level
  // 8 and pass a limit of 8.
  const std::vector<Case> cases = {
      {24, "1", 24, true},   // a value inside 24 containers
      {25, "1", 24, false},  // inside 25
      {24, "[]", 24, true},  // the innermost container itself stands at level 24
      {25, "[]", 24, false},
      {24, "{}", 24, true},
      {25, "{}", 24, false},
      {9, "", 8, true},  // nine nested, the innermost empty
      {9, "0", 8, false},
      {9, "null", 8, false},
  };
  // Members of objects and elements of arrays must count the same, so each row runs with both
  // shapes.
  for (bool objects : {false, true}) {
    for (const auto& c : cases) {
      const std::string text = nested(c.levels, objects, c.inner);
      SCOPED_TRACE(text);
      if (objects && c.inner.empty()) continue;  // {"k":} is not JSON
      auto r = parse(text, {.maxDepth = c.maxDepth, .refuseDuplicates = true});
      if (c.ok) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kTooDeep) << r.error().message();
      }
    }
  }
}

TEST(JsonParse, HugeNestingIsRefusedWithoutExhaustingTheStack) {
  const std::string open(100000, '[');
  const std::string closed = open + std::string(100000, ']');
  // `open` is also incomplete, yet it must fail with kTooDeep and not kInvalid: the depth limit
  // has to stop the parse before the end of the text is reached. A maxDepth of 0 stands for
  // kMaxDepthDefault, so the default is held to the same rule.
  for (const std::string* text : {&open, &closed}) {
    for (int maxDepth : {8, 0}) {
      auto r = parse(*text, {.maxDepth = maxDepth});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), kTooDeep) << r.error().message();
    }
  }
}

// nlohmann's dump, copies and comparisons recurse once per level: the deepest
// value the default admits must survive all of them on a worker thread in the
// sanitized build, where a level costs the most stack.
TEST(JsonParse, DeepestDefaultValueSurvivesEveryOperation) {
  for (bool objects : {false, true}) {
    const std::string deepest = nested(kMaxDepthDefault, objects, "1");
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // The lambda refers to `deepest`, so the join must come before the loop body ends. A failing
    // ASSERT inside returns only from the lambda, and the join is still reached.
    std::thread worker([&] {
      auto v = parse(deepest);
      ASSERT_TRUE(v) << v.error().message();
      // nested() writes no white space and nothing that needs escaping, so the compact encoding
      // must equal the input byte for byte.
      EXPECT_EQ(encode(*v), deepest);
      Value copy = *v;
      EXPECT_EQ(copy, *v);
      auto again = parse(encode(copy), {.refuseDuplicates = true});
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, *v);
      auto tooDeep = parse(nested(kMaxDepthDefault + 1, objects, "1"));
      ASSERT_FALSE(tooDeep);
      EXPECT_EQ(tooDeep.error().kind(), kTooDeep);
    });
    worker.join();
  }
}

TEST(JsonParse, ReplacesEachInvalidByteWithReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string text;  // the JSON string literal's inside
    std::string want;
  };
  // Replacement works per byte, not per sequence: E2 82 before "A" gives two U+FFFD, and an
  // encoded surrogate of three bytes gives three. A lone surrogate escape gives one, where Refuse
  // fails the parse. The pair d83d, de00 combines to U+1F600. Some literals are split because a
  // hex escape would otherwise swallow a following letter such as b.
  const std::vector<Case> cases = {
      {"stray byte", "a\xFF" "b", "a" + fffd + "b"},
      {"cut three-byte sequence", "\xE2\x82" "A", fffd + fffd + "A"},
      {"cut four-byte sequence at the end", "\xF0\x9F\x98", fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"lone continuation byte", "\x80", fffd},
      {"valid euro and emoji kept", "\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+FFFD itself kept", fffd, fffd},
      {"lone high surrogate escape", "\\ud800x", fffd + "x"},
      {"lone low surrogate escape", "\\uDC00", fffd},
      {"high surrogate then a plain escape", "\\ud800\\u0041", fffd + "A"},
      {"surrogate pair escape", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", "\\\\ud800", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"k\":\"" + c.text + "\"}";
    auto r = parse(text, {.invalidUTF8 = InvalidUTF8::Replace});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["k"], c.want);
  }
  // Member names are repaired in the same way as string values.
  auto key = parse("{\"\xFF\":1}", {.invalidUTF8 = InvalidUTF8::Replace});
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->contains(fffd));
  // Replacement repairs strings, not syntax.
  EXPECT_EQ(kindOf(parse("[1,\xFF]", {.invalidUTF8 = InvalidUTF8::Replace})), kInvalid.name);
  // The byte becomes U+FFFD, which is not white space, so it still counts as data after the value.
  EXPECT_EQ(kindOf(parse("{}\xFF", {.invalidUTF8 = InvalidUTF8::Replace})), kTrailing.name);
}

// ---- readObject and the leaf decoders ----

TEST(JsonDecode, FillsNestedRecordsListsAndMaps) {
  Plan p;
  p.ports = {Port{.name = "old"}};
  auto s = decode(R"({"id":"p1","weight":-3,
                      "ports":[{"name":"eth0","mtu":9000},null,{"enabled":true}],
                      "limits":{"b":2,"a":1},"note":"n","ratio":0.5,"extra":{"raw":[1]}})",
                  p, kStrict);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.weight, -3);
  ASSERT_EQ(p.ports.size(), 3u);  // the list replaces the preset one
  EXPECT_EQ(p.ports[0].name, "eth0");
  EXPECT_EQ(p.ports[0].mtu, 9000);
  EXPECT_EQ(p.ports[1].mtu, 1500);  // null element: a fresh record
  EXPECT_TRUE(p.ports[2].enabled);
  EXPECT_EQ(p.ports[2].mtu, 1500);
  // The text lists "b" before "a", but std::map sorts its keys, so document order is lost here,
  // unlike in a raw Value.
  EXPECT_EQ(p.limits, (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(p.note, "n");
  EXPECT_EQ(p.ratio, 0.5);
  EXPECT_EQ(p.extra, (Value{{"raw", {1}}}));
}

TEST(JsonDecode, NullAndAbsenceLeavePresetsAlone) {
  Plan p;
  p.id = "keep";
  p.weight = 7;
  p.ports = {Port{.name = "eth1"}};
  p.note = "preset";
  p.extra = "raw";
  // readObject() must skip a null member before calling its decoder. Otherwise `ports` would fail,
  // as the list decoder wants an array, and `extra` would become null, as the raw decoder accepts
  // null.
  ASSERT_TRUE(decode(R"({"id":null,"weight":null,"ports":null,"note":null,"extra":null})", p));
  EXPECT_EQ(p.id, "keep");
  EXPECT_EQ(p.weight, 7);
  ASSERT_EQ(p.ports.size(), 1u);
  EXPECT_EQ(p.note, "preset");
  EXPECT_EQ(p.extra, "raw");

  ASSERT_TRUE(decode("null", p));
  ASSERT_TRUE(decode("{}", p));
  EXPECT_EQ(p.id, "keep");
  EXPECT_EQ(p.weight, 7);

  // No readObject() is involved here, so this exercises the null rule inside the integer decoder
  // itself.
  std::int32_t n = 5;
  ASSERT_TRUE(decode("null", n));
  EXPECT_EQ(n, 5);
}

TEST(JsonDecode, RefusesUndeclaredMembersAtAnyLevel) {
  Plan p;
  auto top = decode(R"({"id":"a","x":1})", p);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().kind(), kMismatch);
  EXPECT_EQ(top.error().message(), "json: unknown field \"x\"");

  auto inner = decode(R"({"ports":[{"name":"a","speed":10}]})", p);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind(), kMismatch);
  // The failure is prefixed with the name of the enclosing member; the position in the list is not
  // part of the message.
  EXPECT_EQ(inner.error().message(), "member \"ports\": json: unknown field \"speed\"");

  // The same DecodeOptions are handed down through the list to each Port, so `speed` is ignored in
  // the nested record as `x` is at the top.
  Plan lax;
  EXPECT_TRUE(decode(R"({"id":"a","x":1,"ports":[{"speed":10}]})", lax, {},
                     {.refuseUnknown = false}));
  EXPECT_EQ(lax.id, "a");
}

TEST(JsonDecode, RefusesValuesOfTheWrongKindOrRange) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The integer rows sit on each limit and one step past it, such as 255 and 256 for `level`.
  // 18446744073709551616 arrives as a floating-point value, so it is refused for not being an
  // integer. A double accepts an integer, but an integer field does not accept 1.0.
  const std::vector<Case> cases = {
      {R"({"weight":2147483647})", true},
      {R"({"weight":-2147483648})", true},
      {R"({"weight":2147483648})", false},
      {R"({"weight":-2147483649})", false},
      {R"({"level":255})", true},
      {R"({"level":256})", false},
      {R"({"level":-1})", false},
      {R"({"big":9223372036854775807})", true},
      {R"({"big":-9223372036854775808})", true},
      {R"({"big":9223372036854775808})", false},
      {R"({"revision":18446744073709551615})", true},
      {R"({"revision":18446744073709551616})", false},
      {R"({"revision":-1})", false},
      {R"({"weight":1.0})", false},
      {R"({"weight":1e2})", false},
      {R"({"weight":"1"})", false},
      {R"({"weight":true})", false},
      {R"({"ratio":1})", true},
      {R"({"ratio":"0.5"})", false},
      {R"({"id":5})", false},
      {R"({"id":["a"]})", false},
      {R"({"ports":{}})", false},
      {R"({"ports":[{"mtu":65536}]})", false},
      {R"({"ports":[{"enabled":"true"}]})", false},
      {R"({"ports":["eth0"]})", false},
      {R"({"limits":[]})", false},
      {R"({"limits":{"a":"1"}})", false},
      {"[]", false},
      {"\"plan\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Plan p;
    auto s = decode(c.text, p, kStrict);
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), kMismatch) << s.error().message();
    }
  }
  Plan p;
  EXPECT_EQ(messageOf(decode(R"({"level":256})", p)),
            "member \"level\": number 256 is out of range [0, 255]");
  // 1.0 lies within the range, so the text must say that the number's form is the problem. The
  // bounds shown come from the field's type, std::int32_t.
  EXPECT_EQ(messageOf(decode(R"({"weight":1.0})", p)),
            "member \"weight\": number 1.0 is not an integer in [-2147483648, 2147483647]");
  EXPECT_EQ(messageOf(decode(R"({"id":5})", p)),
            "member \"id\": expected a JSON string, got number");
}

struct Keys {
  std::string lower;
  std::string upper;
};

// The declaration order matters: "Key" folds to both names, and the first declared, "key",
// receives it.
Status decodeValue(const Value& v, Keys& k, const DecodeOptions& o) {
  return readObject(v, o, {member("key", k.lower), member("KEY", k.upper)});
}

TEST(JsonDecode, CaseFoldMatchesOnlyWhenAskedAndOnlyWithoutExactMatch) {
  const DecodeOptions fold{.caseInsensitive = true};
  struct Case {
    std::string text;
    DecodeOptions opts;
    bool ok;
    std::string lower, upper;
  };
  // Names that differ only in case are different members to parse(), so the rows with both "kEy"
  // and "key" pass kStrict and the choice is left to readObject().
  const std::vector<Case> cases = {
      {R"({"key":"a"})", {}, true, "a", ""},
      {R"({"Key":"a"})", {}, false, "", ""},
      {R"({"KEY":"a"})", fold, true, "", "a"},  // the exact match wins over the earlier fold match
      {R"({"Key":"a"})", fold, true, "a", ""},  // no exact match: the first declared that folds
      {R"({"kEy":"a","key":"b"})", fold, true, "b", ""},  // both reach `key`; the later counts
      {R"({"key":"b","kEy":"a"})", fold, true, "a", ""},
      {R"({"ke y":"a"})", fold, false, "", ""},
      {"{\"k\xC3\xA9y\":\"a\"}", fold, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Keys k;
    auto s = decode(c.text, k, kStrict, c.opts);
    EXPECT_EQ(bool(s), c.ok) << (s ? "" : s.error().message());
    // The fields are compared only after a successful decode; their contents after a refusal are
    // not specified here.
    if (!s) continue;
    EXPECT_EQ(k.lower, c.lower);
    EXPECT_EQ(k.upper, c.upper);
  }
}

TEST(JsonDecode, AllowedDuplicatesEndAsAStreamingDecoderEnds) {
  // With duplicates allowed, document order decides even across case variants.
  Keys k;
  // parse() drops the first "key" and leaves "Key":"2", "key":"3" in that order. Both reach
  // `lower`, and the later one, "3", stays. If the survivor had kept the first place, "2" would
  // win.
  ASSERT_TRUE(decode(R"({"key":"1","Key":"2","key":"3"})", k, {}, {.caseInsensitive = true}));
  EXPECT_EQ(k.lower, "3");
  // Here "key":"3" comes before "Key":"2", so the fold match is decoded last and overwrites the
  // exact one.
  ASSERT_TRUE(decode(R"({"key":"1","key":"3","Key":"2"})", k, {}, {.caseInsensitive = true}));
  EXPECT_EQ(k.lower, "2");
}

// ---- encode ----

TEST(JsonEncode, GoldenForms) {
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  // E2 80 A7 is U+2027, directly before the escaped U+2028, and shows that the escaping does not
  // reach too far. Hand-built Values can hold invalid UTF-8, which encode() must replace byte by
  // byte in names as well as values. "C" sorts before "a" because its byte is smaller.
  const std::vector<Case> cases = {
      {"markup escaped", Value{{"error", "<a href=\"x\">&</a>"}},
       R"({"error":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"line and paragraph separators", Value("a\xE2\x80\xA8" "b\xE2\x80\xA9"),
       R"("a\u2028b\u2029")"},
      {"other non-ASCII kept", Value("\xE2\x82\xAC\xE2\x80\xA7"), "\"\xE2\x82\xAC\xE2\x80\xA7\""},
      {"control characters", Value("\n\t\x01\"\\"), R"("\n\t\u0001\"\\")"},
      {"map keys sorted by byte",
       Value(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"C", 3}}), R"({"C":3,"a":2,"b":1})"},
      {"record members in declared order", toValue(Port{.name = "eth0", .mtu = 9000}),
       R"({"name":"eth0","mtu":9000,"enabled":false})"},
      {"markup in a member name", Value{{"<k>", Value::array()}}, R"({"\u003ck\u003e":[]})"},
      {"invalid UTF-8 byte by byte", Value{{"k\xFF", "a\xE2\x82" "b"}},
       "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"}"},
      {"numbers", Value{1, -2, 18446744073709551615ull, 0.5}, "[1,-2,18446744073709551615,0.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.value), c.want);
  }
}

TEST(JsonEncode, FinalNewlineOnlyWhenAsked) {
  EXPECT_EQ(encode(Value{{"error", "x"}}, {.finalNewline = true}), "{\"error\":\"x\"}\n");
  EXPECT_EQ(encode(Value::object()), "{}");
}

TEST(JsonEncode, RoundTripsThroughParse) {
  const Value v = {{"s", "<&>\xE2\x80\xA8\n\"\\"},
                   {"n", {1, -1, 2.5, nullptr, true}},
                   {"o", Value::object()}};
  auto back = parse(encode(v), kStrict);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace kiv::platform::json
