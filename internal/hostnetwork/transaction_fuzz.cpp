// Fuzz target of the interface change journal as start-up reads it. A journal
// that decodes and validates is written back in a form that reads to the same
// record and is written the same again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/safety.h"
#include "hostnetwork/transaction.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  h::Transaction tx;
  if (!h::strictJSON(bytes, tx)) return 0;
  if (!h::validateTransaction(tx)) return 0;
  (void)h::publicTransaction(tx);
  const std::string written = h::encodeTransaction(tx);
  h::Transaction again;
  check(h::strictJSON(written, again).has_value());
  check(again == tx);
  check(h::validateTransaction(again).has_value());
  check(h::encodeTransaction(again) == written);
  return 0;
}
