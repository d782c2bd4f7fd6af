// Fuzz target of the strict JSON reader under every option, and of the record
// decoding that follows it. The first byte picks the options, the rest is the
// text. Whatever parses must encode to text that parses back to the same value
// and encodes the same again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace json = kiv::platform::json;

namespace {

struct Inner {
  std::string name;
  std::uint16_t port = 0;
  bool on = false;
};

struct Record {
  std::string name;
  std::int64_t count = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::vector<Inner> items;
  std::map<std::string, std::vector<std::int32_t>> groups;
  std::optional<std::string> note;
  json::Value raw;
};

kiv::platform::Status decodeValue(const json::Value& v, Inner& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("name", out.name), json::member("port", out.port),
                           json::member("on", out.on)});
}

kiv::platform::Status decodeValue(const json::Value& v, Record& out, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("name", out.name), json::member("count", out.count),
       json::member("small", out.small), json::member("ratio", out.ratio),
       json::member("items", out.items), json::member("groups", out.groups),
       json::member("note", out.note), json::member("raw", out.raw)});
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  json::ParseOptions p;
  static constexpr int kDepths[] = {0, 24, 8, 1};
  p.maxDepth = kDepths[flags & 3];
  p.refuseDuplicates = (flags & 4) != 0;
  p.invalidUTF8 = (flags & 8) ? json::InvalidUTF8::Replace : json::InvalidUTF8::Refuse;
  const bool truncated = (flags & 16) != 0;

  auto v = json::parse(text, p, truncated);
  if (!v) return 0;

  // The encoded form is canonical: it parses under the same limits (the same
  // depth, duplicates already gone, strings valid UTF-8) to an equal value.
  const std::string once = json::encode(*v);
  json::ParseOptions strict = p;
  strict.invalidUTF8 = json::InvalidUTF8::Refuse;
  auto back = json::parse(once, strict);
  check(back.has_value());
  check(json::encode(*back) == once);

  json::DecodeOptions d;
  d.refuseUnknown = (flags & 32) != 0;
  d.caseInsensitive = (flags & 64) != 0;
  Record r;
  (void)decodeValue(*v, r, d);
  return 0;
}
