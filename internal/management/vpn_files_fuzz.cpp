// Fuzz target of the staged-file normalisation: the first byte picks the kind
// (certificate, private_key, ca_certificate, crl, or a fetched CRL body that
// goes through the PEM-or-DER step first), the rest is the text. What is
// accepted is in normal form: normalising it again gives the same text, and
// the store rule, which leaves the clock out, accepts it too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "management/vpn_files.h"

namespace m = kiv::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > m::kVPNFileLimit + 2) return 0;
  static constexpr std::string_view kinds[] = {"certificate", "private_key", "ca_certificate", "crl", "crl"};
  const unsigned pick = data[0] % 5;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (pick == 4) {
    auto pem = m::crlBodyPEM(text);
    if (!pem) return 0;
    text = *pem;
  }
  const std::string_view kind = kinds[pick];
  const kiv::platform::SystemTime t{std::chrono::seconds(1800000000)};
  auto normal = m::normalizeVPNFile(kind, text, t, false);
  if (!normal) return 0;
  auto again = m::normalizeVPNFile(kind, *normal, t, false);
  if (!again || *again != *normal) std::abort();
  m::certificateStore store;
  store.VPNFiles[std::string(kind)] = m::vpnFileRecord{*normal, "seed.pem", std::chrono::system_clock::now()};
  if (!m::validateVPNFileStore(store)) std::abort();
  (void)m::vpnSetValidation(store.VPNFiles, t);
  return 0;
}
