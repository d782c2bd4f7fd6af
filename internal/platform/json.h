#pragma once
// Strict JSON on nlohmann-json.
//
// Reading has two stages. parse() checks the text (one value, nothing but white
// space after it, optional refusal of duplicate member names and of nesting
// beyond a depth, invalid UTF-8 refused or replaced) and yields a Value tree.
// Records are then filled from the tree with readObject(), which refuses
// undeclared members, matches names exactly or (if asked) ignoring letter case
// when no exact match exists, and leaves a field alone when its member is absent
// or null, so callers may preset defaults.
//
// Writing: toValue()/hand-built Values keep the order members were added
// (declared order for records; std::map gives sorted keys), and encode() writes
// compact JSON with <, >, &, U+2028 and U+2029 escaped.
//
//   struct Request { std::string name; int64_t mtu = 1500; };
//   Status decodeValue(const json::Value& v, Request& r, const json::DecodeOptions& o) {
//     return json::readObject(v, o, {json::member("name", r.name), json::member("mtu", r.mtu)});
//   }
//   json::Value toValue(const Request& r) { return {{"name", r.name}, {"mtu", r.mtu}}; }

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace kiv::platform::json {

using Value = nlohmann::ordered_json;

// parse() failures, told apart for callers that answer them differently.
inline constexpr ErrorKind kInvalid{"invalid JSON"};       // no complete valid value
inline constexpr ErrorKind kTrailing{"trailing JSON data"};  // a value, then more
inline constexpr ErrorKind kDuplicate{"duplicate JSON member"};
inline constexpr ErrorKind kTooDeep{"JSON nesting too deep"};
// readObject()/decodeValue() failures: wrong JSON type, undeclared member, out of range.
inline constexpr ErrorKind kMismatch{"JSON does not fit the record"};

enum class InvalidUTF8 { Refuse, Replace };

// The deepest level parse() admits when no maxDepth is given: every operation on
// such a value (encode, copy, compare, destroy) stays well inside a thread's stack.
inline constexpr int kMaxDepthDefault = 512;

struct ParseOptions {
  // Deepest level a value may stand at: the top-level value is at level 0, the
  // members and elements of a container at level n are at n + 1. Any value
  // (an empty container too) inside 24 containers passes 24, inside 25 fails.
  // 0 = kMaxDepthDefault, so no input exhausts the stack.
  int maxDepth = 0;
  bool refuseDuplicates = false;
  // Replace: every byte that is not part of valid UTF-8 becomes U+FFFD before
  // parsing (as Go's decoder does); Refuse: such a byte fails the parse.
  InvalidUTF8 invalidUTF8 = InvalidUTF8::Refuse;
  // Whether anything after the value is allowed to be more than white space is
  // never optional: trailing data always fails with kTrailing.
};

// Exactly one JSON value with only white space around it. An empty input fails
// (kInvalid). `truncated` says the bytes were cut at a read limit: a value that
// ends before the cut is then followed by more data (kTrailing), one that does
// not end is incomplete (kInvalid); a top-level number that reaches the cut
// might go on and counts as incomplete.
Result<Value> parse(std::string_view text, const ParseOptions& opts = {}, bool truncated = false);

struct DecodeOptions {
  bool refuseUnknown = true;
  // When no member name matches a declared name exactly, accept one that differs
  // only in ASCII letter case.
  bool caseInsensitive = false;
};

// One declared member of a record: its name and how to decode into the field.
struct Member {
  std::string_view name;
  std::function<Status(const Value&, const DecodeOptions&)> decode;
};

// Fills a record from an object: for each member of `v` in document order, the
// declared member it names decodes its value; null values and absent members
// leave fields untouched; an undeclared member fails (unless opts.refuseUnknown
// is false). `v` itself being null leaves the record untouched; any other
// non-object fails.
Status readObject(const Value& v, const DecodeOptions& opts, std::initializer_list<Member> members);

// decodeValue overloads for the leaf kinds. Integers must be JSON integers within
// the destination's range (1.0 and 1e2 are not integers). A null leaves a
// string, boolean or number destination alone; a raw Value takes it.
Status decodeValue(const Value& v, std::string& out, const DecodeOptions&);
Status decodeValue(const Value& v, bool& out, const DecodeOptions&);
Status decodeValue(const Value& v, double& out, const DecodeOptions&);
Status decodeValue(const Value& v, Value& out, const DecodeOptions&);  // raw, null kept
Status decodeInteger(const Value& v, std::int64_t min, std::uint64_t max, std::int64_t& si,
                     std::uint64_t& ui);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status decodeValue(const Value& v, T& out, const DecodeOptions&) {
  if (v.is_null()) return {};  // as for the other leaf kinds: null leaves `out` alone
  std::int64_t si = 0;
  std::uint64_t ui = 0;
  KIV_TRY(decodeInteger(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), si, ui));
  out = std::is_signed_v<T> ? static_cast<T>(si) : static_cast<T>(ui);
  return {};
}

// A list: each element decoded into a fresh T, the whole list replacing `out`.
template <class T>
Status decodeValue(const Value& v, std::vector<T>& out, const DecodeOptions& o);
// A map from member names: each value decoded into a fresh T, replacing `out`.
template <class T>
Status decodeValue(const Value& v, std::map<std::string, T>& out, const DecodeOptions& o);
// Present and non-null: the value decoded into a fresh T. Callers that must tell
// absent from null preset the optional and compare afterwards, or take a raw Value.
template <class T>
Status decodeValue(const Value& v, std::optional<T>& out, const DecodeOptions& o);

Error mismatch(std::string_view what);

template <class T>
Status decodeValue(const Value& v, std::vector<T>& out, const DecodeOptions& o) {
  if (!v.is_array()) return std::unexpected(mismatch("expected a JSON array"));
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!e.is_null()) KIV_TRY(decodeValue(e, item, o));
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

template <class T>
Status decodeValue(const Value& v, std::map<std::string, T>& out, const DecodeOptions& o) {
  if (!v.is_object()) return std::unexpected(mismatch("expected a JSON object"));
  std::map<std::string, T> m;
  for (const auto& [k, e] : v.items()) {
    T item{};
    if (!e.is_null()) KIV_TRY(decodeValue(e, item, o));
    m[k] = std::move(item);
  }
  out = std::move(m);
  return {};
}

template <class T>
Status decodeValue(const Value& v, std::optional<T>& out, const DecodeOptions& o) {
  T item{};
  KIV_TRY(decodeValue(v, item, o));
  out = std::move(item);
  return {};
}

template <class T>
Member member(std::string_view name, T& field) {
  return Member{name, [&field](const Value& v, const DecodeOptions& o) -> Status {
                  return decodeValue(v, field, o);
                }};
}

// parse() then decodeValue() into `out`.
template <class T>
Status decode(std::string_view text, T& out, const ParseOptions& p = {},
              const DecodeOptions& d = {}) {
  auto v = parse(text, p);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v, out, d);
}

struct EncodeOptions {
  bool finalNewline = false;
  // Invalid UTF-8 in strings is written as U+FFFD (never an encoding failure).
};

// Compact JSON with <, >, & as \u003c, \u003e, \u0026 and U+2028, U+2029 as
// \u2028, \u2029.
std::string encode(const Value& v, const EncodeOptions& opts = {});

}  // namespace kiv::platform::json
