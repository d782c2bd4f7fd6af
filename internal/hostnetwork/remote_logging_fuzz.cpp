// Fuzz target of the remote logging record as kiv-network reads it from its
// state directory: the bytes decoded onto the defaults and checked by the same
// function the record reader calls. An accepted record has valid settings and
// a well-formed material reference, and encodes to bytes that decode equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/remote_logging.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = h::remoteLogDecode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  check(r->config.Validate().has_value());
  check(r->material.empty() || h::remoteLogMaterialName("kiv-remote-tls-" + r->material));
  auto again = h::remoteLogDecode(h::remoteLogEncode(*r));
  check(again.has_value() && *again == *r);
  return 0;
}
