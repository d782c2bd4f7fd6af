// Fuzz target of the exchange records as a receiver reads them. The first byte
// picks the form: the strict record reader, whose records keep their signed
// form through a second read, or a token verified with a fixed key, which no
// forged input may pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/jose.h"
#include "ppkexchange/codec.h"

namespace p = kiv::ppkexchange;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const p::Key& key() {
  static const p::Key* k = [] {
    auto generated = kiv::platform::jose::generateKey(kiv::platform::jose::Curve::P384);
    check(generated.has_value());
    return new p::Key(std::move(*generated));
  }();
  return *k;
}

void record(std::string_view body) {
  p::Record r;
  if (!p::DecodeStrictJSON(body, &r)) return;
  (void)r.ValidateStructure();
  const auto once = p::RecordJSON(r);
  // Escapes may make the written form longer than the reader takes.
  if (once.view().size() > p::MaxTokenBytes) return;
  p::Record again;
  check(p::DecodeStrictJSON(once.view(), &again).has_value());
  check(p::RecordJSON(again).view() == once.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      record(rest);
      break;
    default:
      check(!p::Verify(rest, key()).has_value());
      check(!p::verifyRecord(rest, key()).has_value());
      break;
  }
  return 0;
}
