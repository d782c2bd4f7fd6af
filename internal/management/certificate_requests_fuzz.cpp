// Fuzz target of the body of a new certificate request: strict decoding, then
// the request rules; what they accept is in normal form, so normalizing it
// again changes nothing, and its names pass the rules the store applies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "management/body.h"
#include "management/certificate_requests.h"
#include "management/certificate_rules.h"

namespace m = kiv::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > m::kBodyLimit) return 0;
  m::csrRequest req;
  if (!m::strictDecode(std::string_view(reinterpret_cast<const char*>(data), size), req)) return 0;
  if (!m::normalizeCSR(req)) return 0;
  m::csrRequest again = req;
  if (!m::normalizeCSR(again) || again.DNSNames != req.DNSNames || again.IPAddresses != req.IPAddresses) std::abort();
  for (const auto& name : *req.DNSNames)
    if (!m::validDNS(name)) std::abort();
  for (const auto& ip : *req.IPAddresses)
    if (m::canonicalIP(ip) != ip) std::abort();
  if (req.DNSNames->size() + req.IPAddresses->size() > 32 || req.CommonName.size() > 64) std::abort();
  return 0;
}
