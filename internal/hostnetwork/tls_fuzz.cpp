// Fuzz target of the SSL VPN journal as tlsLoad decodes it: the bytes are the
// file's content, decoded strictly and checked record by record. A journal that
// reads is written in a form that reads back to the same state and is written
// the same again, and its client views and rule lists never fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/tls.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = h::decodeTLSState(bytes);
  if (!state) return 0;
  (void)h::tlsSummary(state->active ? &*state->active : nullptr);
  (void)h::tlsPublic(state->transaction ? &*state->transaction : nullptr);
  if (state->active) {
    for (const auto* owner : h::tlsPoolOwners(*state->active)) check(owner != nullptr);
    (void)h::tlsRuntimeFor(*state->active);
  }
  const h::tlsState copy = *state;
  const std::string written = h::encodeTLSState(*state);
  check(*state == copy);  // writing leaves the state alone
  auto again = h::decodeTLSState(written);
  check(again.has_value());
  check(*again == *state);
  check(h::encodeTLSState(*again) == written);
  return 0;
}
