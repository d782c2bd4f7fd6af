// Fuzz target of kiv-api's request bodies: the strict reader every route uses
// (one value, unique member names, depth 24, nothing after it) and the records
// decoded from it. The first byte picks the record; the rest is the body. A body
// that decodes keeps its meaning through the record's JSON form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "management/body.h"
#include "management/cli.h"
#include "management/config_json.h"
#include "management/tavik_settings.h"

namespace m = kiv::management;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// strictDecode, then the record's JSON form read back to the same form.
template <class T>
void record(std::string_view body) {
  T r{};
  if (!m::strictDecode(body, r)) return;
  const std::string once = json::encode(toValue(r));
  T again{};
  check(m::strictDecode(once, again).has_value());
  check(json::encode(toValue(again)) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)m::jsonContentType(body);
  switch (data[0] % 5) {
    case 0: {
      auto v = m::uniqueJSON(body);
      if (!v) return 0;
      // Numbers keep their text, so the compact form reads back to itself.
      const std::string once = m::compactJSON(*v);
      auto again = m::uniqueJSON(once);
      check(again.has_value() && m::compactJSON(*again) == once);
      break;
    }
    case 1:
      record<m::CLIEditRequest>(body);
      break;
    case 2:
      record<m::CLIEditResult>(body);
      break;
    case 3:
      record<m::TavikConfig>(body);
      break;
    case 4:
      record<m::tavikSettings>(body);
      break;
  }
  return 0;
}
