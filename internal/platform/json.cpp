#include "platform/json.h"

#include <cstddef>
#include <exception>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kiv::platform::json {
namespace {

// nlohmann's dump, copies, comparisons and our own walks recurse once per level;
// under AddressSanitizer a level costs about 3 KiB of stack, so 10,000 levels
// (29.7 MiB) overflowed any thread while 512 take about 1.5 MiB.
constexpr std::size_t kDefaultMaxDepth = kMaxDepthDefault;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte
// there starts none: overlong forms, surrogates and code points above U+10FFFF
// are ill-formed, as for Go's utf8.DecodeRune.
std::size_t runeLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;  // 0x100: past the end
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// The four hexadecimal digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHighSurrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Every byte outside a well-formed UTF-8 sequence becomes U+FFFD. With
// `escapes` (JSON text rather than a decoded string) a \u escape of a surrogate
// that is not part of a pair becomes \ufffd too, which is what Go's decoder
// makes of it and nlohmann would refuse.
std::string replaceInvalid(std::string_view s, bool escapes) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (escapes && s[i] == '\\' && i + 1 < s.size()) {
      const int cp = s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
      if (isHighSurrogate(cp) && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          isLowSurrogate(hex4(s, i + 8))) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s.substr(i, 2));  // keeps "\\" pairs together
        i += 2;
      }
      continue;
    }
    if (const std::size_t n = runeLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

std::string jsonQuoted(std::string_view s) { return encode(Value(std::string(s))); }

std::string describeByte(char c) {
  if (c > ' ' && c < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
}

// Where the first value of a text ends. Only locates it: the text up to there
// is then parsed for real. Scalars at the top are followed exactly (so that
// "0123" and "truex" are a value and then more); inside containers only strings
// and brackets count, whatever else is there is the parser's to judge.
struct Extent {
  enum State { kComplete, kIncomplete, kBroken } state = kIncomplete;
  std::size_t end = 0;  // kComplete: one past the value; kBroken: the offending byte
  bool number = false;  // kComplete: a top-level number
  bool empty = false;   // kIncomplete: nothing but white space
};

// Index of the quote that closes the string opening at s[i], or npos.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\')
      ++j;
    else if (s[j] == '"')
      return j;
  }
  return std::string_view::npos;
}

Extent complete(std::size_t end, bool number = false) {
  return {Extent::kComplete, end, number, false};
}
Extent incomplete() { return {Extent::kIncomplete, 0, false, false}; }
Extent broken(std::size_t at) { return {Extent::kBroken, at, false, false}; }

Extent numberExtent(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  auto digits = [&](std::size_t j) {
    while (j < n && isDigit(s[j])) ++j;
    return j;
  };
  std::size_t j = i;
  if (s[j] == '-') ++j;
  if (j == n) return incomplete();
  if (s[j] == '0')
    ++j;
  else if (isDigit(s[j]))
    j = digits(j);
  else
    return broken(j);
  if (j < n && s[j] == '.') {
    if (++j == n) return incomplete();
    if (!isDigit(s[j])) return broken(j);
    j = digits(j);
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j == n) return incomplete();
    if (!isDigit(s[j])) return broken(j);
    j = digits(j);
  }
  return complete(j, true);
}

Extent valueExtent(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && isSpace(s[i])) ++i;
  if (i == n) return {Extent::kIncomplete, 0, false, true};
  const char c = s[i];
  if (c == '{' || c == '[') {
    std::size_t depth = 0;  // a counter, not a stack: mismatched brackets are the parser's to find
    for (; i < n; ++i) {
      if (s[i] == '"') {
        i = stringEnd(s, i);
        if (i == std::string_view::npos) return incomplete();
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
        return complete(i + 1);
      }
    }
    return incomplete();
  }
  if (c == '"') {
    const std::size_t e = stringEnd(s, i);
    return e == std::string_view::npos ? incomplete() : complete(e + 1);
  }
  if (c == '-' || isDigit(c)) return numberExtent(s, i);
  for (std::string_view lit :
       {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (c != lit[0]) continue;
    for (std::size_t k = 1; k < lit.size(); ++k) {
      if (i + k == n) return incomplete();
      if (s[i + k] != lit[k]) return broken(i + k);
    }
    return complete(i + lit.size());
  }
  return broken(i);
}

// Builds the tree from nlohmann's SAX events, refusing values deeper than the
// limit and, if asked, repeated member names. Objects are assembled when they
// close, so that neither check nor insertion searches ordered_map linearly.
class TreeBuilder final : public nlohmann::json_sax<Value> {
 public:
  TreeBuilder(std::size_t maxDepth, bool refuseDuplicates)
      : maxDepth_(maxDepth), refuseDuplicates_(refuseDuplicates) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override {  // JSON text has no binary values
    error_ = Error("invalid JSON: binary value", kInvalid);
    return false;
  }

  bool start_object(std::size_t) override {
    if (!depthAllowed()) return false;
    frames_.push_back(Frame{.object = true});
    return true;
  }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    auto [it, fresh] = f.index.try_emplace(k, f.members.size());
    if (!fresh) {
      if (refuseDuplicates_) {
        error_ = Error(fmt::format("duplicate JSON member {}", jsonQuoted(k)), kDuplicate);
        return false;
      }
      // The later member wins and takes the later place, so that readers going
      // through the members in order end with what a streaming decoder ends with.
      f.live[it->second] = false;
      it->second = f.members.size();
    }
    f.key = std::move(k);
    return true;
  }

  bool end_object() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Value obj = Value::object();
    auto& members = static_cast<Value::object_t::Container&>(obj.get_ref<Value::object_t&>());
    members.reserve(f.index.size());
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (f.live[i])
        members.emplace_back(std::move(f.members[i].first), std::move(f.members[i].second));
    }
    return attach(std::move(obj));
  }

  bool start_array(std::size_t) override {
    if (!depthAllowed()) return false;
    frames_.push_back(Frame{.object = false});
    return true;
  }

  bool end_array() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Value arr = Value::array();
    arr.get_ref<Value::array_t&>() = std::move(f.elements);
    return attach(std::move(arr));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the tag says nothing to a reader.
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    if (!error_) error_ = Error(fmt::format("invalid JSON: {}", what), kInvalid);
    return false;
  }

  Result<Value> finish(bool ok) && {
    if (error_) return std::unexpected(std::move(*error_));
    if (!ok || !frames_.empty()) return fail("invalid JSON: unexpected end of input", kInvalid);
    return std::move(root_);
  }

 private:
  struct Frame {
    bool object = false;
    std::vector<Value> elements;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<bool> live;  // false for a member overridden by a later one of the same name
    std::unordered_map<std::string, std::size_t> index;
    std::string key;
  };

  // The value about to start stands inside frames_.size() containers.
  bool depthAllowed() {
    if (frames_.size() <= maxDepth_) return true;
    error_ = Error(fmt::format("JSON nesting deeper than {}", maxDepth_), kTooDeep);
    return false;
  }

  bool put(Value v) { return depthAllowed() && attach(std::move(v)); }

  bool attach(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
      f.live.push_back(true);
    } else {
      f.elements.push_back(std::move(v));
    }
    return true;
  }

  std::size_t maxDepth_;
  bool refuseDuplicates_;
  std::vector<Frame> frames_;
  Value root_;
  std::optional<Error> error_;
};

// nlohmann's strict parse of exactly `text` through the TreeBuilder.
Result<Value> build(std::string_view text, std::size_t maxDepth, bool refuseDuplicates) {
  TreeBuilder b(maxDepth, refuseDuplicates);
  const bool ok = Value::sax_parse(text.data(), text.data() + text.size(), &b,
                                   Value::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  return std::move(b).finish(ok);
}

Result<Value> parseText(std::string_view text, const ParseOptions& opts, bool truncated) {
  const std::size_t maxDepth =
      opts.maxDepth > 0 ? static_cast<std::size_t>(opts.maxDepth) : kDefaultMaxDepth;
  const Extent x = valueExtent(text);
  switch (x.state) {
    case Extent::kBroken:
      return fail(fmt::format("invalid JSON: invalid character {} at offset {}",
                              describeByte(text[x.end]), x.end),
                  kInvalid);
    case Extent::kIncomplete: {
      if (x.empty) return fail("invalid JSON: empty input", kInvalid);
      // The parser's account of the whole text says best what is wrong with it
      // (and whether a nesting or duplicate check stopped it first).
      auto whole = build(text, maxDepth, opts.refuseDuplicates);
      if (!whole) return std::unexpected(std::move(whole).error());
      return fail("invalid JSON: unexpected end of input", kInvalid);
    }
    case Extent::kComplete:
      break;
  }
  if (truncated && x.number && x.end == text.size()) {
    return fail("invalid JSON: unexpected end of input", kInvalid);
  }
  auto value = build(text.substr(0, x.end), maxDepth, opts.refuseDuplicates);
  if (!value) return value;
  const std::string_view rest = text.substr(x.end);
  bool onlySpace = true;
  for (char c : rest) onlySpace = onlySpace && isSpace(c);
  if (!onlySpace || truncated) return fail("unexpected data after the JSON value", kTrailing);
  return value;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error expected(std::string_view what, const Value& v) {
  return mismatch(fmt::format("expected {}, got {}", what, v.type_name()));
}

// A copy whose strings and member names are valid UTF-8.
Value withValidStrings(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return Value(replaceInvalid(v.get_ref<const std::string&>(), false));
    case Value::value_t::array: {
      Value arr = Value::array();
      for (const auto& e : v) arr.push_back(withValidStrings(e));
      return arr;
    }
    case Value::value_t::object: {
      Value obj = Value::object();
      // Two names may become equal after replacement; both stay, as they were two.
      auto& members = static_cast<Value::object_t::Container&>(obj.get_ref<Value::object_t&>());
      for (auto it = v.begin(); it != v.end(); ++it) {
        members.emplace_back(replaceInvalid(it.key(), false), withValidStrings(it.value()));
      }
      return obj;
    }
    default:
      return v;
  }
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& opts, bool truncated) {
  try {
    if (opts.invalidUTF8 == InvalidUTF8::Replace) {
      const std::string fixed = replaceInvalid(text, true);
      return parseText(fixed, opts, truncated);
    }
    return parseText(text, opts, truncated);
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()), kInvalid);
  }
}

Error mismatch(std::string_view what) { return Error(std::string(what), kMismatch); }

Status readObject(const Value& v, const DecodeOptions& opts,
                  std::initializer_list<Member> members) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(expected("a JSON object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& name = it.key();
    const Member* target = nullptr;
    for (const Member& m : members) {
      if (m.name == name) {
        target = &m;
        break;
      }
    }
    if (!target && opts.caseInsensitive) {
      for (const Member& m : members) {
        if (equalFoldASCII(m.name, name)) {
          target = &m;
          break;
        }
      }
    }
    if (!target) {
      if (opts.refuseUnknown)
        return std::unexpected(mismatch(fmt::format("json: unknown field {}", jsonQuoted(name))));
      continue;
    }
    if (it.value().is_null()) continue;
    if (auto s = target->decode(it.value(), opts); !s) {
      return std::unexpected(wrap(fmt::format("member {}", jsonQuoted(target->name)), s.error()));
    }
  }
  return {};
}

Status decodeValue(const Value& v, std::string& out, const DecodeOptions&) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(expected("a JSON string", v));
  out = v.get_ref<const std::string&>();
  return {};
}

Status decodeValue(const Value& v, bool& out, const DecodeOptions&) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(expected("true or false", v));
  out = v.get<bool>();
  return {};
}

Status decodeValue(const Value& v, double& out, const DecodeOptions&) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(expected("a JSON number", v));
  out = v.get<double>();
  return {};
}

Status decodeValue(const Value& v, Value& out, const DecodeOptions&) {
  out = v;
  return {};
}

Status decodeInteger(const Value& v, std::int64_t min, std::uint64_t max, std::int64_t& si,
                     std::uint64_t& ui) {
  auto outOfRange = [&] {
    return std::unexpected(
        mismatch(fmt::format("number {} is out of range [{}, {}]", v.dump(), min, max)));
  };
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > max) return outOfRange();
    ui = u;
    si = static_cast<std::int64_t>(u);  // fits: max is at most INT64_MAX for signed targets
    return {};
  }
  if (v.is_number_integer()) {
    const std::int64_t s = v.get<std::int64_t>();
    if (s < min || (s >= 0 && static_cast<std::uint64_t>(s) > max)) return outOfRange();
    si = s;
    ui = s >= 0 ? static_cast<std::uint64_t>(s) : 0;
    return {};
  }
  if (v.is_number_float()) {
    // Also what becomes of integers beyond 64 bits.
    return std::unexpected(
        mismatch(fmt::format("number {} is not an integer in [{}, {}]", v.dump(), min, max)));
  }
  return std::unexpected(expected("an integer", v));
}

std::string encode(const Value& v, const EncodeOptions& opts) {
  std::string raw;
  try {
    raw = v.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const Value::type_error&) {
    // Invalid UTF-8 somewhere. nlohmann's own replacement folds a broken
    // sequence into one U+FFFD; ours gives one per bad byte, as parse() does.
    raw = withValidStrings(v).dump(-1, ' ', false, Value::error_handler_t::replace);
  }
  std::string out;
  out.reserve(raw.size() + 16);
  // Compact output has these bytes only inside strings, so escaping them here
  // cannot touch the structure.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  if (opts.finalNewline) out += '\n';
  return out;
}

}  // namespace kiv::platform::json
