// The reader keeps number text because a number converted on the way in cannot
// be written back as it was (nlohmann reads -0 as 0 and refuses 1e400).
#include "management/config_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

namespace kiv::management {

using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects a code point up to 0x10FFFF that is no surrogate; the string reader sees to that.
// Example: 0x20AC takes the three-byte branch and gives E2, 82, AC.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence that starts `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Tests the bound before reading, so a sequence cut off by the end of the input counts as
  // malformed.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Needs at least one byte in `s`; the caller calls it only with input left.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Starts at C2 because C0 and C1 could only begin overlong forms. Those two, and a continuation
  // byte standing alone, fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a reading holds the text to beyond its syntax.
struct Rules {
  int maxDepth = kMaxJSONDepth;
  bool uniqueNames = true;  // no member name twice in one object
  bool keep = true;         // build the tree (else only check the text)
};

// A recursive-descent parser for one pass over one input. pos_ is the next unread byte and is
// shared by all the methods: each starts at its token and leaves pos_ just behind it. On failure
// pos_ stands where the error was found, and the object is not meant to be used again.
class Reader {
 public:
  Reader(std::string_view in, Rules rules) : in_(in), rules_(rules) {}

  Result<jsonNode> document() {
    auto v = value(0);
    if (!v) return v;
    space();
    // A document is one value with nothing but white space around it, so "1 2" fails here.
    if (pos_ != in_.size()) return fail("trailing JSON");
    return v;
  }

 private:
  std::unexpected<platform::Error> end() const { return fail("unexpected end of JSON input"); }
  // Reports the byte at pos_, so a caller that has already stepped over the offending byte must
  // step back first. With no byte left it turns into the end-of-input error.
  std::unexpected<platform::Error> unexpected(std::string_view context) const {
    if (pos_ >= in_.size()) return end();
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    // Printable ASCII is shown in quotes, anything else as hex: a newline appears as 0x0a.
    const std::string shown = c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
    return fail(fmt::format("invalid character {} {} at offset {}", shown, context, pos_));
  }

  void space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  // The next significant byte, 0 at the end.
  char peek() {
    space();
    return pos_ < in_.size() ? in_[pos_] : '\0';
  }

  // The depth passed down grows by one in each list or object, so the limit also bounds how deep
  // these methods call each other.
  Result<jsonNode> value(int depth) {
    // Before the token: whatever stands at depth 25 is too deep.
    if (depth > rules_.maxDepth) return fail("JSON too deep");
    // A 0 from peek can also be a real NUL byte in the text. The position tells the two apart, and
    // a NUL goes on to the invalid character error.
    if (peek() == '\0' && pos_ >= in_.size()) return end();
    jsonNode n;
    switch (in_[pos_]) {
      case '{':
        return object(depth);
      case '[':
        return list(depth);
      case '"': {
        n.kind = jsonNode::Kind::String;
        auto s = string();
        if (!s) return std::unexpected(s.error());
        n.text = std::move(*s);
        return n;
      }
      case 't':
      case 'f':
      case 'n':
        return literal();
      // Catches a missing value, as in "[,1]", and also a trailing comma: in "[1,]" the reader
      // comes here for a second element and meets the bracket.
      case ']':
      case '}':
      case ',':
      case ':':
        return fail("invalid delimiter");
      default:
        if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) return number();
        return unexpected("looking for beginning of value");
    }
  }

  Result<jsonNode> literal() {
    jsonNode n;
    std::string_view word;
    switch (in_[pos_]) {
      case 't':
        word = "true", n.kind = jsonNode::Kind::Boolean, n.boolean = true;
        break;
      case 'f':
        word = "false", n.kind = jsonNode::Kind::Boolean;
        break;
      default:
        word = "null";
    }
    for (char c : word) {
      if (pos_ >= in_.size()) return end();
      // Compared byte by byte so that the error points at the first wrong letter: offset 2 for
      // "trve".
      if (in_[pos_] != c) return unexpected("in literal");
      ++pos_;
    }
    return n;
  }

  bool digit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  Result<jsonNode> number() {
    const std::size_t start = pos_;
    auto digits = [&]() -> platform::Status {
      if (pos_ >= in_.size()) return end();
      if (!digit()) return unexpected("in numeric literal");
      while (digit()) ++pos_;
      return {};
    };
    if (in_[pos_] == '-') ++pos_;
    // Nothing more is taken after a leading zero. In "012" the number ends at 0 and the caller
    // then finds a 1 where it expects a delimiter or the end.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else {
      KIV_TRY(digits());
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      KIV_TRY(digits());
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      KIV_TRY(digits());
    }
    jsonNode n;
    n.kind = jsonNode::Kind::Number;
    n.text = std::string(in_.substr(start, pos_ - start));
    return n;
  }

  Result<std::uint32_t> hex4() {
    if (in_.size() - pos_ < 4) {
      for (std::size_t i = pos_; i < in_.size(); ++i)
        if (hexValue(in_[i]) < 0) return pos_ = i, unexpected("in \\u escape");
      return end();
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      int h = hexValue(in_[pos_]);
      if (h < 0) return unexpected("in \\u escape");
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // A string token starting at its opening quote; the value unescaped.
  Result<std::string> string() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= in_.size()) return end();
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters, a line break among them, must be escaped inside a string.
      if (c < 0x20) return unexpected("in string literal");
      if (c >= 0x80) {
        std::size_t len = utf8Length(in_.substr(pos_));
        if (len == 0) {
          // Replaces one bad byte and resumes at the next, so two stray bytes give two replacement
          // characters. The string returned is therefore well-formed UTF-8 even if the input is
          // not.
          out.append(kReplacement);
          ++pos_;
        } else {
          out.append(in_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= in_.size()) return end();
      const char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t r = *cp;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // Only a high surrogate followed by an escaped low one is a pair;
            // anything else stands for U+FFFD and what follows is read on its own.
            std::uint32_t low = 0;
            // Six bytes are needed for a second escape: backslash, u and four digits. Without them
            // the high surrogate stands alone.
            if (r <= 0xDBFF && in_.substr(pos_, 2) == "\\u" && in_.size() - pos_ >= 6) {
              const std::size_t at = pos_;
              pos_ += 2;
              auto next = hex4();
              if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                low = *next;
              } else {
                // Goes back to the second escape so that the main loop reads it afresh. If its
                // digits were bad, the error comes from that reading.
                pos_ = at;
              }
            }
            r = low ? 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
          }
          appendUTF8(out, r);
          break;
        }
        default:
          // The position has moved past the escape letter; it goes back so that the error names
          // that letter.
          --pos_;
          return unexpected("in string escape code");
      }
    }
  }

  Result<jsonNode> list(int depth) {
    ++pos_;
    jsonNode n;
    n.kind = jsonNode::Kind::List;
    // Looked for here because only directly after the opening bracket may a list close without an
    // element.
    if (peek() == ']') {
      ++pos_;
      return n;
    }
    while (true) {
      auto e = value(depth + 1);
      if (!e) return e;
      // Without `keep` the element has been checked and is dropped, so a checked list comes back
      // empty.
      if (rules_.keep) n.list.push_back(std::move(*e));
      const char c = peek();
      ++pos_;
      if (c == ']') return n;
      // Undoes the step above so that the error shows the byte found. At the end of the input that
      // step had gone past the end, and stepping back gives the end-of-input error.
      if (c != ',') return --pos_, unexpected("after array element");
    }
  }

  Result<jsonNode> object(int depth) {
    ++pos_;
    jsonNode n;
    n.kind = jsonNode::Kind::Object;
    if (peek() == '}') {
      ++pos_;
      return n;
    }
    std::unordered_set<std::string> names;
    while (true) {
      const char c = peek();
      if (pos_ >= in_.size()) return end();
      if (c != '"') {
        if (c == ']' || c == '}' || c == ',' || c == ':') return fail("invalid delimiter");
        return fail("invalid key");
      }
      auto name = string();
      if (!name) return std::unexpected(name.error());
      if (rules_.uniqueNames && !names.insert(*name).second) return fail("duplicate key");
      if (peek() != ':') return unexpected("after object key");
      ++pos_;
      auto v = value(depth + 1);
      if (!v) return v;
      // Members are appended in the order they are read, which compactJSON later writes out again.
      if (rules_.keep) n.members.emplace_back(std::move(*name), std::move(*v));
      const char after = peek();
      ++pos_;
      if (after == '}') return n;
      if (after != ',') return --pos_, unexpected("after object key:value pair");
    }
  }

  // A view only: the bytes must outlive the reader. The tree returned holds its own copies.
  std::string_view in_;
  Rules rules_;
  std::size_t pos_ = 0;
};

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // JSON allows these three characters as they are. Escaped, the output contains no HTML
      // markup characters, and reading it back gives the same string.
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // The three bytes are U+2028 or U+2029, line separators that are written as escapes. Other
      // text outside ASCII is copied unchanged.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void write(std::string& out, const jsonNode& n, bool sorted) {
  switch (n.kind) {
    case jsonNode::Kind::Null:
      out += "null";
      return;
    case jsonNode::Kind::Boolean:
      out += n.boolean ? "true" : "false";
      return;
    case jsonNode::Kind::Number:
      // The kept text goes out as it came in, so 1.0 stays 1.0 and -0 stays -0.
      out += n.text;
      return;
    case jsonNode::Kind::String:
      writeString(out, n.text);
      return;
    case jsonNode::Kind::List:
      out.push_back('[');
      for (std::size_t i = 0; i < n.list.size(); ++i) {
        if (i) out.push_back(',');
        write(out, n.list[i], sorted);
      }
      out.push_back(']');
      return;
    case jsonNode::Kind::Object: {
      std::vector<const std::pair<std::string, jsonNode>*> members;
      members.reserve(n.members.size());
      for (const auto& m : n.members) members.push_back(&m);
      // Sorts pointers, so the node keeps its own order and no values are copied. Names compare
      // byte by byte, which puts "Z" before "a".
      if (sorted) std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        writeString(out, members[i]->first);
        out.push_back(':');
        write(out, members[i]->second, sorted);
      }
      out.push_back('}');
      return;
    }
  }
}

// Tries signed, then unsigned 64-bit, then double. 9223372036854775808 is one too large for the
// first and becomes unsigned; 18446744073709551616 is too large for both and becomes a double,
// which may lose digits. A fraction or exponent goes straight to double, so 1e2 is not an integer
// here.
Result<json::Value> number(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return json::Value(i);
    std::uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return json::Value(u);
  }
  errno = 0;
  const double d = std::strtod(first, nullptr);
  // Text such as 1e400 is valid JSON but overflows to infinity and is refused. A value too small
  // for a double is not caught here and comes out as zero or nearly so.
  if (std::isinf(d)) return std::unexpected(json::mismatch("number out of range"));
  return json::Value(d);
}

}  // namespace

// Gives null for an absent name and for a node that is not an object alike, so callers need not
// test the kind first.
const jsonNode* jsonNode::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

jsonNode* jsonNode::find(std::string_view name) {
  // Casting const away is sound because this overload runs only on a node that is not const.
  return const_cast<jsonNode*>(static_cast<const jsonNode*>(this)->find(name));
}

// An existing member keeps its place and a new one goes to the end, so an edited document keeps
// its order. On a node that is not an object the call does nothing.
void jsonNode::set(std::string_view name, jsonNode value) {
  if (kind != Kind::Object) return;
  if (jsonNode* m = find(name)) {
    *m = std::move(value);
    return;
  }
  members.emplace_back(std::string(name), std::move(value));
}

void jsonNode::erase(std::string_view name) {
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
}

jsonNode jsonNode::string(std::string value) {
  jsonNode n;
  n.kind = Kind::String;
  n.text = std::move(value);
  return n;
}

// Defaulted here, where jsonNode is complete: a node holds pairs that contain nodes, and such a
// pair needs the full type.
jsonNode::jsonNode() = default;
jsonNode::jsonNode(const jsonNode&) = default;
jsonNode::jsonNode(jsonNode&&) noexcept = default;
jsonNode& jsonNode::operator=(const jsonNode&) = default;
jsonNode& jsonNode::operator=(jsonNode&&) noexcept = default;
jsonNode::~jsonNode() = default;

jsonNode jsonNode::object() {
  jsonNode n;
  n.kind = Kind::Object;
  return n;
}

Result<jsonNode> uniqueJSON(std::string_view bytes) {
  // The size is tested before any byte is read, which bounds the work for one input.
  if (bytes.size() > kMaxJSONInput) return fail("JSON input too large");
  return Reader(bytes, Rules{}).document();
}

bool validJSON(std::string_view bytes) {
  if (bytes.size() > kMaxJSONInput) return false;
  // Checks syntax under a depth limit of its own and builds no tree. Repeated names are accepted,
  // so {"a":1,"a":2} is valid here while uniqueJSON refuses it.
  return Reader(bytes, Rules{.maxDepth = json::kMaxDepthDefault, .uniqueNames = false, .keep = false})
      .document()
      .has_value();
}

std::string compactJSON(const jsonNode& node) {
  std::string out;
  write(out, node, false);
  return out;
}

// Documents that differ only in white space, escapes or member order give the same text. Numbers
// are compared as written, so 1 and 1.0 still differ.
std::string canonicalJSON(const jsonNode& node) {
  std::string out;
  write(out, node, true);
  return out;
}

namespace {

// Rebuilds the value with members inserted in name order at each level, which gives sorted output
// even from a container that keeps insertion order. List elements stay where they are, as their
// order has meaning.
json::Value sortedValue(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sortedValue(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const json::Value*>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::object();
  for (const auto& [name, value] : members) out[name] = sortedValue(*value);
  return out;
}

}  // namespace

// Numbers are written by the encoder from their converted values here, while the jsonNode overload
// writes their original text.
std::string canonicalJSON(const json::Value& value) { return json::encode(sortedValue(value)); }

// Only a number can fail to convert; its error passes up through the enclosing lists and objects,
// so no partial value is returned.
Result<json::Value> toValue(const jsonNode& node) {
  switch (node.kind) {
    case jsonNode::Kind::Null:
      return json::Value(nullptr);
    case jsonNode::Kind::Boolean:
      return json::Value(node.boolean);
    case jsonNode::Kind::Number:
      return number(node.text);
    case jsonNode::Kind::String:
      return json::Value(node.text);
    case jsonNode::Kind::List: {
      json::Value out = json::Value::array();
      for (const auto& e : node.list) {
        auto v = toValue(e);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case jsonNode::Kind::Object: {
      json::Value out = json::Value::object();
      for (const auto& [k, e] : node.members) {
        auto v = toValue(e);
        if (!v) return v;
        out[k] = std::move(*v);
      }
      return out;
    }
  }
  return json::Value(nullptr);
}

}  // namespace kiv::management
