/*
 * Turns exchange records into signed tokens and back, and reads and writes the JSON and PEM forms
 * they need. The strictFields functions tie JSON names to struct members once, and both Reader and
 * Writer work from that list, so reading and writing cannot drift apart. Signing goes from Record
 * through RecordJSON to a three-part token; verifying splits the token, checks header and
 * signature, and parses the payload last. Records of kind "install" are refused by Sign and Verify
 * and come in through Unseal, which decrypts a five-part token and verifies the signed one inside.
 * Buffers that may hold key bytes are wiped on the way out.
 */
#include "ppkexchange/codec.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>

#include "platform/encoding.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace kiv::ppkexchange {

namespace jose = platform::jose;
using platform::SecretBytes;
using Kind = StrictFields::Kind;

namespace {

// The outermost record is at depth 0, so values may sit up to eight levels below it.
constexpr int kMaxDepth = 8;
// Applies separately to the members of one object and to the elements of one list.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxPEMBytes = 4096;
// An ES384 signature in a token is two 48-byte numbers side by side, not a DER structure.
constexpr std::size_t kSignatureBytes = 96;

// Every refusal in this code gives the same error, so a caller learns that the input failed but
// not at which check.
std::unexpected<platform::Error> invalid() { return std::unexpected(ErrInvalid); }

// Overwrites a string that held secret bytes when the scope ends, whichever way.
struct Wipe {
  // A reference, so the guard must be declared after its string: it is then destroyed first, while
  // the string still exists.
  std::string& s;
  ~Wipe() { platform::wipe(s); }
};

// ---- strict reader --------------------------------------------------------

locale_t utf8Locale() {
  // Made once, on first use, and kept for the life of the process. A failure is kept too, as a
  // zero locale, which callers must test for.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return l;
}

// Writes one code point as one to four bytes: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3
// A9. It does not refuse surrogates itself; string() has dealt with them before calling.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Each character of well-formed UTF-8 mapped to its simple lower case, so that
// names differing only in case compare equal.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // The first byte alone gives the length, and the following bytes are read without a bounds
    // check. This relies on well-formed input, which strictJSON establishes for the whole document
    // before reading starts.
    const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For C3 89 that leaves 3, and 3 << 6 | 0x09 is U+00C9, which lowers to U+00E9.
    char32_t c = b & (0x3F >> (n - 1));
    for (int k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    const locale_t l = utf8Locale();
    // Without the locale, letters outside ASCII stay as they are and only A to Z are folded.
    if (l != locale_t(0)) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
    appendUTF8(out, c);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool stdBase64Form(std::string_view t) {
  // Empty text passes and stands for zero bytes.
  if (t.size() % 4 != 0) return false;
  std::size_t data = t.size();
  if (data > 0 && t[data - 1] == '=') --data;
  // The second "=" is dropped only if the first one was, so at most two count as padding. "QQ=="
  // leaves two characters to check; "Q===" leaves "Q=", and the loop refuses that "=".
  if (data > 0 && data + 1 == t.size() && t[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    const char c = t[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return false;
  }
  return true;
}

// Padded standard base64 into `out`; the decoded copy is wiped.
template <class Out>
bool decodeStdBase64(std::string_view t, Out& out) {
  if (!stdBase64Form(t)) return false;
  auto d = platform::base64Decode(t);
  if (!d) return false;
  // Both branches below copy out of the decoded string, which this guard then clears on return.
  Wipe w{*d};
  if constexpr (std::is_same_v<Out, SecretBytes>)
    out = SecretBytes(std::string_view(*d));
  else
    out.assign(*d);
  return true;
}

// One pass over the document straight into the destination: every value has a
// place in it, so a member the destination does not name ends the walk.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}

  bool document(void* dst, void (*describe)(void*, StrictFields&)) {
    // Values land in the destination while the walk goes on, so after a failure it may be partly
    // filled and must be discarded. The top level has to be an object, and nothing but white space
    // may follow it.
    if (!value(Kind::Record, dst, describe, 0)) return false;
    skipSpace();
    return i_ == s_.size();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Zero stands for the end of the text. A real zero byte looks the same, which does no harm
  // because no rule of the grammar accepts one.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(Kind k, void* target, void (*describe)(void*, StrictFields&), int depth) {
    if (depth > kMaxDepth) return false;
    skipSpace();
    const char c = peek();
    // null is taken for every kind but a record and leaves the target as it was, so the member
    // keeps its initial value.
    if (c == 'n') return literal("null") && k != Kind::Record;
    switch (k) {
      case Kind::Record:
        return c == '{' && object(target, describe, depth);
      case Kind::Text: {
        std::string t;
        if (!string(t)) return false;
        *static_cast<std::string*>(target) = std::move(t);
        return true;
      }
      case Kind::Bytes:
      case Kind::SecretBytes: {
        std::string t;
        // The base64 text gives away the bytes as much as the decoded form does, so it is cleared
        // as well.
        Wipe w{t};
        if (!string(t)) return false;
        return k == Kind::Bytes ? decodeStdBase64(t, *static_cast<std::string*>(target))
                                : decodeStdBase64(t, *static_cast<SecretBytes*>(target));
      }
      case Kind::Int64:
      case Kind::UInt64: {
        std::string_view n;
        // 1.0 and 1e3 are proper JSON numbers but are refused here, even where their value is
        // whole.
        if (!number(n) || n.find_first_of(".eE") != std::string_view::npos) return false;
        if (k == Kind::Int64) {
          auto& out = *static_cast<std::int64_t*>(target);
          // from_chars reports a value out of range instead of wrapping, so 9223372036854775808 is
          // refused for a signed member.
          auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), out);
          return ec == std::errc() && p == n.data() + n.size();
        }
        // number() guarantees at least one character. This also refuses "-0", which a signed
        // member takes as 0.
        if (n[0] == '-') return false;
        auto& out = *static_cast<std::uint64_t*>(target);
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), out);
        return ec == std::errc() && p == n.data() + n.size();
      }
      case Kind::Texts:
        return c == '[' && texts(*static_cast<std::vector<std::string>*>(target), depth);
    }
    return false;
  }

  bool object(void* target, void (*describe)(void*, StrictFields&), int depth) {
    ++i_;  // '{'
    StrictFields fields;
    // Ties the names to the members of this particular target; nothing has been read yet.
    describe(target, fields);
    std::vector<std::string> seen;
    skipSpace();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string name;
      if (peek() != '"' || !string(name)) return false;
      // Tested before the name is added, so 64 members pass and the 65th is refused.
      if (seen.size() == kMaxEntries) return false;
      // Repeats are found by the folded name and before the value is read, so a second occurrence
      // cannot overwrite the first.
      std::string low = lowerName(name);
      if (std::find(seen.begin(), seen.end(), low) != seen.end()) return false;
      seen.push_back(std::move(low));
      skipSpace();
      if (peek() != ':') return false;
      ++i_;
      const auto& fs = fields.fields();
      // The lookup, unlike the repeat check, is exact in case: "Alg" does not match "alg" and ends
      // the walk. A member absent from the document raises no error here, so required ones have to
      // be checked on the finished struct.
      const auto f = std::find_if(fs.begin(), fs.end(), [&](const auto& x) { return x.key == name; });
      if (f == fs.end() || !value(f->kind, f->target, f->describe, depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        // The next round demands a quote, so a comma before the closing brace is refused.
        ++i_;
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      return true;
    }
  }

  bool texts(std::vector<std::string>& out, int depth) {
    ++i_;  // '['
    // Collected aside and moved over at the end, so a failed list leaves the target unchanged.
    std::vector<std::string> list;
    skipSpace();
    if (peek() == ']') {
      ++i_;
      out = std::move(list);
      return true;
    }
    for (;;) {
      // Elements count as one level deeper than the list, as members do in an object. An empty
      // list has returned already and is not held to this.
      if (list.size() == kMaxEntries || depth + 1 > kMaxDepth) return false;
      skipSpace();
      std::string t;
      // Unlike a text member, an element may not be null.
      if (peek() != '"' || !string(t)) return false;
      list.push_back(std::move(t));
      skipSpace();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') return false;
      ++i_;
      out = std::move(list);
      return true;
    }
  }

  // A JSON text at '"'. The output is sized once, so a secret held in it is
  // never left behind in a reallocated buffer.
  bool string(std::string& out) {
    if (peek() != '"') return false;
    // The first pass just finds the closing quote and refuses raw control characters; decoding
    // starts once the end is known.
    std::size_t j = i_ + 1;
    for (; j < s_.size() && s_[j] != '"'; ++j) {
      if (static_cast<unsigned char>(s_[j]) < 0x20) return false;
      // Steps over the escaped character so that \" does not end the text. A backslash at the very
      // end pushes j past the size, which the >= test below catches.
      if (s_[j] == '\\') ++j;
    }
    if (j >= s_.size()) return false;
    out.reserve(j - i_);
    for (std::size_t k = i_ + 1; k < j; ++k) {
      if (s_[k] != '\\') {
        out += s_[k];
        continue;
      }
      // Reading one further stays before j, because the first pass stepped over each backslash
      // together with its successor.
      switch (s_[++k]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](std::size_t at, char32_t& v) {
            // The four digits must end before the closing quote at j.
            if (at + 4 > j) return false;
            v = 0;
            for (std::size_t m = at; m < at + 4; ++m) {
              const int d = hexDigit(s_[m]);
              if (d < 0) return false;
              v = v << 4 | static_cast<char32_t>(d);
            }
            return true;
          };
          char32_t c = 0;
          if (!hex4(k + 1, c)) return false;
          k += 4;
          if (c >= 0xDC00 && c <= 0xDFFF) return false;  // a lone low surrogate
          if (c >= 0xD800 && c <= 0xDBFF) {
            char32_t lo = 0;
            // k is on the last hex digit here, so the partner must start at k + 1. The bounds test
            // comes first because the later ones index the text.
            if (k + 2 >= j || s_[k + 1] != '\\' || s_[k + 2] != 'u' || !hex4(k + 3, lo) ||
                lo < 0xDC00 || lo > 0xDFFF)
              return false;
            k += 6;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUTF8(out, c);
          break;
        }
        default:
          return false;
      }
    }
    // The position moves only on success, to just after the closing quote.
    i_ = j + 1;
    return true;
  }

  // A JSON number's text, as written.
  bool number(std::string_view& out) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > b;
    };
    if (peek() == '-') ++i_;
    // A leading zero ends the whole part. In "01" the 1 stays unread, and the caller then refuses
    // it where it expects a comma or a closing brace.
    if (peek() == '0') {
      ++i_;
    } else if (!(peek() >= '1' && peek() <= '9') || !digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    // A view into the document, without a copy.
    out = s_.substr(start, i_ - start);
    return true;
  }
};

// ---- writer ---------------------------------------------------------------

class Writer {
 public:
  // Held as SecretBytes because the encoded record may contain the key.
  SecretBytes out;

  void text(std::string_view s) {
    out.append("\"");
    // Marks the first byte not yet written. Plain stretches are copied in one piece, and flush
    // moves past the one byte about to be replaced.
    std::size_t run = 0;
    auto flush = [&](std::size_t end) {
      out.append(s.substr(run, end - run));
      run = end + 1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const char* esc = nullptr;
      char buf[8];
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '<': case '>': case '&':
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          esc = buf;
          break;
        default:
          if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the mask 0xFE drops the bit in which
            // they differ.
            esc = buf;
          } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            flush(i);
            out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 2;
            // flush has skipped one byte, but three were replaced, so the start of the next
            // stretch is set again.
            run = i + 1;
            continue;
          }
      }
      if (esc != nullptr) {
        flush(i);
        out.append(esc);
      }
    }
    out.append(s.substr(std::min(run, s.size())));
    out.append("\"");
  }

  void record(void* src, void (*describe)(void*, StrictFields&),
              std::initializer_list<std::string_view> omit) {
    StrictFields f;
    describe(src, f);
    out.append("{");
    bool first = true;
    // Members come out in the order strictFields names them, so equal records give equal bytes.
    for (const auto& m : f.fields()) {
      // A name in omit is left out only while its value is empty; other members are written even
      // when empty or zero.
      if (std::find(omit.begin(), omit.end(), m.key) != omit.end() && empty(m)) continue;
      if (!first) out.append(",");
      first = false;
      text(m.key);
      out.append(":");
      member(m);
    }
    out.append("}");
  }

 private:
  static bool empty(const StrictFields::Field& m) {
    switch (m.kind) {
      case Kind::Text:
      case Kind::Bytes: return static_cast<std::string*>(m.target)->empty();
      case Kind::SecretBytes: return static_cast<SecretBytes*>(m.target)->empty();
      case Kind::Texts: return static_cast<std::vector<std::string>*>(m.target)->empty();
      case Kind::Int64: return *static_cast<std::int64_t*>(m.target) == 0;
      case Kind::UInt64: return *static_cast<std::uint64_t*>(m.target) == 0;
      case Kind::Record: return false;
    }
    return false;
  }

  void member(const StrictFields::Field& m) {
    switch (m.kind) {
      case Kind::Text:
        text(*static_cast<std::string*>(m.target));
        return;
      case Kind::Bytes:
      case Kind::SecretBytes: {
        const std::string_view raw = m.kind == Kind::Bytes
                                         ? std::string_view(*static_cast<std::string*>(m.target))
                                         : static_cast<SecretBytes*>(m.target)->view();
        std::string b64 = platform::base64Encode(raw);
        // The encoded copy is cleared once it has been written to the output.
        Wipe w{b64};
        text(b64);
        return;
      }
      case Kind::Int64:
        out.append(std::to_string(*static_cast<std::int64_t*>(m.target)));
        return;
      case Kind::UInt64:
        out.append(std::to_string(*static_cast<std::uint64_t*>(m.target)));
        return;
      case Kind::Texts: {
        out.append("[");
        bool first = true;
        for (const auto& t : *static_cast<std::vector<std::string>*>(m.target)) {
          if (!first) out.append(",");
          first = false;
          text(t);
        }
        out.append("]");
        return;
      }
      case Kind::Record:
        // The omit list holds for the outer record alone; nested records are written in full.
        record(m.target, m.describe, {});
        return;
    }
  }
};

// ---- tokens ---------------------------------------------------------------

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Cut at every "."; exactly `n` parts, empty ones allowed here.
bool splitToken(std::string_view token, std::size_t n, std::string_view* parts) {
  // White space at either end is refused rather than trimmed, so a token is accepted in exactly
  // one spelling.
  if (token.empty() || token.size() > MaxTokenBytes || asciiSpace(token.front()) ||
      asciiSpace(token.back()))
    return false;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    // Comes before the store, so parts needs room for just n views: with n = 3, the fourth piece
    // of "a.b.c.d" is refused and not written. The views point into token.
    if (count == n) return false;
    parts[count++] = token.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return count == n;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url in its one canonical form: only the alphabet, no lone
// final character, and the unused low bits of the last character zero. The
// form is checked before decoding, so the decoder cannot fail half-way with a
// secret half-decoded.
bool decodePart(std::string_view part, std::string& out) {
  if (part.size() % 4 == 1) return false;
  for (char c : part)
    if (base64URLValue(c) < 0) return false;
  if (!part.empty()) {
    // Two final characters carry 12 bits for one byte and leave four spare; three carry 18 bits
    // for two bytes and leave two. "QQ" ends in 16, whose low four bits are zero, and passes. "QR"
    // ends in 17 and is refused, as it would be a second spelling of the same byte.
    const int last = base64URLValue(part.back());
    if ((part.size() % 4 == 2 && (last & 0x0F) != 0) || (part.size() % 4 == 3 && (last & 0x03) != 0))
      return false;
  }
  auto d = platform::base64URLDecode(part);
  if (!d) return false;
  out = std::move(*d);
  return true;
}

// The reader refuses names it does not know, so a token with a further header member, such as
// "kid" or "crit", is not accepted.
struct JWSHeader {
  std::string alg, typ;
};
void strictFields(JWSHeader& h, StrictFields& f) {
  f.text("alg", h.alg);
  f.text("typ", h.typ);
}

struct JWEHeader {
  std::string alg, enc, typ, cty;
};
void strictFields(JWEHeader& h, StrictFields& f) {
  f.text("alg", h.alg);
  f.text("enc", h.enc);
  f.text("typ", h.typ);
  f.text("cty", h.cty);
}

// An empty key is refused before its curve is asked for.
bool usableKey(const Key& k) { return !k.empty() && k.curve() == jose::Curve::P384; }

Result<jose::PemBlock> pemBlock(std::string_view text, std::string_view type) {
  if (text.size() > kMaxPEMBytes) return invalid();
  auto b = jose::readPem(text);
  // The label must match exactly, the block may have no header lines, and only white space may
  // follow it, so a file with a second block is refused.
  if (!b || b->type != type || b->hasHeaders || !platform::trimSpace(b->rest).empty())
    return invalid();
  return b;
}

}  // namespace

// ---- public ---------------------------------------------------------------

void strictFields(Binding& b, StrictFields& f) {
  f.text("keyId", b.KeyID);
  f.text("clientId", b.ClientID);
  f.text("gatewayId", b.GatewayID);
  f.text("gateway", b.Gateway);
  f.text("layer", b.Layer);
  f.integer("version", b.Version);
}

void strictFields(Provenance& p, StrictFields& f) {
  f.text("provider", p.Provider);
  f.text("algorithm", p.Algorithm);
  f.integer("requestedStrengthBits", p.RequestedStrengthBits);
  f.text("approvalStatus", p.ApprovalStatus);
}

void strictFields(Record& r, StrictFields& f) {
  // This order is also the order of the bytes that get signed. Renaming or moving a member changes
  // the output, and a renamed one makes older tokens unreadable.
  f.integer("version", r.Version);
  f.text("kind", r.Kind);
  f.text("id", r.ID);
  f.text("issuerId", r.IssuerID);
  f.text("recipientId", r.RecipientID);
  f.record("binding", r.Binding);
  f.record("provenance", r.Provenance);
  f.integer("issuedAt", r.IssuedAt);
  f.integer("notBefore", r.NotBefore);
  f.integer("expiresAt", r.ExpiresAt);
  f.integer("sequence", r.Sequence);
  f.text("status", r.Status);
  f.text("packageId", r.PackageID);
  f.text("packageDigest", r.PackageDigest);
  f.texts("receiptDigests", r.ReceiptDigests);
  f.bytes("key", r.Key);
}

Status strictJSON(std::string_view data, void* dst, void (*describe)(void*, StrictFields&)) {
  // The size limit is the one for whole tokens. The UTF-8 check must come before the reader, since
  // lowerName depends on it.
  if (dst == nullptr || data.empty() || data.size() > MaxTokenBytes || !platform::validUTF8(data))
    return invalid();
  if (!Reader(data).document(dst, describe)) return invalid();
  return {};
}

SecretBytes encodeJSON(void* src, void (*describe)(void*, StrictFields&),
                       std::initializer_list<std::string_view> omitEmpty) {
  Writer w;
  w.record(src, describe, omitEmpty);
  return std::move(w.out);
}

SecretBytes RecordJSON(const Record& r) {
  // These four members may be absent; the rest are written even when empty.
  return EncodeJSON(r, {"packageId", "packageDigest", "receiptDigests", "key"});
}

// Kind "install" gives "tesk-ppk-install+jws", the same text that Unseal demands as the inner
// content type.
std::string typ(std::string_view kind) { return "tesk-ppk-" + std::string(kind) + "+jws"; }

Result<std::string> PublicKeyPEM(const Key& key) {
  if (!usableKey(key)) return invalid();
  auto der = jose::publicKeyDER(key);
  if (!der) return invalid();
  return std::string(jose::writePem("PUBLIC KEY", *der).view());
}

Result<SecretBytes> PrivateKeyPEM(const Key& key) {
  // The private half is asked for separately, since usableKey also passes a public key.
  if (!usableKey(key) || !key.isPrivate()) return invalid();
  auto der = jose::privateKeyDER(key);
  if (!der) return invalid();
  return jose::writePem("PRIVATE KEY", der->view());
}

Result<Key> ParsePublicKeyPEM(std::string_view pem) {
  auto b = pemBlock(pem, "PUBLIC KEY");
  if (!b) return invalid();
  auto k = jose::parsePublicKeyDER(jose::Curve::P384, b->der.view());
  if (!k) return invalid();
  return k;
}

Result<Key> ParsePrivateKeyPEM(std::string_view pem) {
  auto b = pemBlock(pem, "PRIVATE KEY");  // its DER clears itself
  if (!b) return invalid();
  auto k = jose::parsePrivateKeyDER(jose::Curve::P384, b->der.view());
  if (!k) return invalid();
  return k;
}

Result<std::string> signRecord(const Record& r, const Key& key) {
  // A record that the verifying side would refuse for its structure is not signed in the first
  // place.
  if (!r.ValidateStructure() || !usableKey(key) || !key.isPrivate()) return invalid();
  const SecretBytes payload = RecordJSON(r);
  // Just the two members JWSHeader knows; one more would make verifyRecord refuse the token.
  const std::string header = R"({"alg":"ES384","typ":")" + typ(r.Kind) + R"("})";
  std::string body = platform::base64URLEncode(payload.view());
  Wipe wb{body};
  std::string input;
  Wipe wi{input};
  const std::string h64 = platform::base64URLEncode(header);
  // Sized in advance so that appending does not reallocate and leave behind an old buffer that wi
  // would not clear.
  input.reserve(h64.size() + 1 + body.size());
  input.append(h64).append(".").append(body);
  auto sig = jose::sign(jose::Algorithm::ES384, key, input);
  if (!sig) return invalid();
  const std::string s64 = platform::base64URLEncode(*sig);
  // The same limit that splitToken applies on reading. The 96 signature bytes take 128 characters,
  // plus one for the dot.
  if (input.size() + 1 + s64.size() > MaxTokenBytes) return invalid();
  // The token carries the payload, including a key if the record has one, in encoded and not
  // encrypted form. It is not wiped here, because it is the result.
  std::string token;
  token.reserve(input.size() + 1 + s64.size());
  token.append(input).append(".").append(s64);
  return token;
}

Result<std::string> Sign(const Record& r, const Key& key) {
  // Install records are signed through signRecord directly and travel inside the sealed form that
  // Unseal opens.
  if (r.Kind == "install") return invalid();
  return signRecord(r, key);
}

Result<Record> verifyRecord(std::string_view token, const Key& key) {
  std::string_view parts[3];
  if (!usableKey(key) || !splitToken(token, 3, parts)) return invalid();
  std::string headerText;
  JWSHeader header;
  if (!decodePart(parts[0], headerText) || !DecodeStrictJSON(headerText, &header) ||
      header.alg != "ES384")
    return invalid();
  std::string payload, sig;
  // Set up before decoding, so the payload is cleared on each of the returns below.
  Wipe wp{payload};
  if (!decodePart(parts[1], payload) || !decodePart(parts[2], sig) || sig.size() != kSignatureBytes)
    return invalid();
  // The signature covers the first two parts and the dot between them, exactly as received, so
  // nothing is encoded again. The payload is not parsed until this has passed.
  if (!jose::verify(jose::Algorithm::ES384, key, token.substr(0, parts[0].size() + 1 + parts[1].size()),
                    sig))
    return invalid();
  // A refused record takes its key bytes with it: they clear themselves.
  Record r;
  // The header type must agree with the kind inside the payload, so a token cannot announce one
  // kind and carry another.
  if (!DecodeStrictJSON(payload, &r) || !r.ValidateStructure() || header.typ != typ(r.Kind))
    return invalid();
  return r;
}

Result<Record> Verify(std::string_view token, const Key& key) {
  auto r = verifyRecord(token, key);
  // Keeps an install record from being accepted outside its sealed form, even when its signature
  // is good.
  if (!r || r->Kind == "install") return invalid();
  return r;
}

Result<Record> Unseal(std::string_view token, const SecretBytes& kek, const Key& issuer) {
  std::string_view parts[5];
  // With "dir" the shared key encrypts the content directly, so the second part, the place for an
  // encrypted key, must be empty. AES-256 needs the 32 bytes.
  if (kek.size() != 32 || !usableKey(issuer) || !splitToken(token, 5, parts) || !parts[1].empty())
    return invalid();
  std::string headerText, iv, ciphertext, tag;
  JWEHeader h;
  // The header is compared before anything is decrypted, and all four values are fixed, so the
  // token cannot choose another algorithm.
  if (!decodePart(parts[0], headerText) || !DecodeStrictJSON(headerText, &h) || h.alg != "dir" ||
      h.enc != "A256GCM" || h.typ != "tesk-ppk-install+jwe" || h.cty != "tesk-ppk-install+jws")
    return invalid();
  // The GCM sizes are fixed at a 12-byte nonce and a 16-byte tag; a shortened tag is refused here.
  if (!decodePart(parts[2], iv) || iv.size() != 12 || !decodePart(parts[4], tag) ||
      tag.size() != 16 || !decodePart(parts[3], ciphertext))
    return invalid();
  // The additional data is the protected header exactly as it came.
  auto plaintext = jose::aes256GcmOpen(kek, iv, parts[0], ciphertext, tag);
  if (!plaintext) return invalid();
  // Decrypting shows only that the sender had the shared key; the issuer's signature on the inner
  // token is checked as well.
  auto r = verifyRecord(plaintext->view(), issuer);
  // The reverse of the rule in Verify: a sealed token holding a record of another kind is refused.
  if (!r || r->Kind != "install") return invalid();
  return r;
}

}  // namespace kiv::ppkexchange
