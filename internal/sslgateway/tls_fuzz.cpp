// Fuzz target of the client trust: a CA certificate, its CRL and a client chain,
// as DER that the target wraps in PEM blocks (so mutations reach the DER parsers
// rather than base64). Input: flags, a 16-bit length and the CA, a 16-bit length
// and the CRL, then the client certificate. The clock stands at 2027-01-01.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/encoding.h"
#include "sslgateway/tls.h"

namespace gw = kiv::sslgateway;
using kiv::platform::SystemTime;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string pem(std::string_view type, std::string_view der) {
  std::string b64 = kiv::platform::base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

// The next length-prefixed part of `in`, consumed.
std::string_view part(std::string_view& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  const std::size_t n = std::min<std::size_t>(
      in.size() - 2, static_cast<std::size_t>(static_cast<unsigned char>(in[0])) << 8 |
                         static_cast<unsigned char>(in[1]));
  std::string_view p = in.substr(2, n);
  in.remove_prefix(2 + n);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view ca = part(in);
  const std::string_view crl = part(in);
  const std::string_view leaf = in;

  static const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1};
  const gw::Clock clock = [] { return kNow; };
  gw::TLSOptions o;
  o.AuthMode = "certificate";
  o.CertificatePolicy = (flags & 1) ? "ca" : "";
  o.ClientCAPEM = pem("CERTIFICATE", ca);
  if (flags & 2) o.CRLPEM = pem("X509 CRL", crl);
  auto trust = gw::clientTrust(o, clock);
  gw::ConnectionState state;
  state.verifiedChains = {{std::string(leaf), std::string(ca)}};
  if (!trust) {
    (void)gw::certificatePeerDeadline(SystemTime::max(), state);
    return 0;
  }
  const SystemTime deadline = trust->deadline();
  check(kNow < deadline);
  check(trust->caDER() == ca);
  const SystemTime peer = gw::certificatePeerDeadline(deadline, state);
  check(!(deadline < peer));
  auto again = gw::CertificateDeadline(o, clock);
  check(again.has_value() && *again == deadline);
  return 0;
}
