// Fuzz target of the setup console's POST body as the route takes it: the
// bytes are the body, decoded by tlsDecode into the request and checked by
// validateTLSSetup at a fixed time, PEM chains, CRLs and key texts included. A
// refused body is answered once with a JSON error; an accepted one names one of
// the thirteen actions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/server_testing.h"
#include "hostnetwork/tls_setup.h"

namespace h = kiv::hostnetwork;
namespace p = kiv::platform;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const p::SystemTime at = *p::parseRFC3339("2027-06-01T00:00:00Z");
  h::testhttp::FakeRequest req("POST", "/network/tls/setup", std::string(64, 'a'),
                               std::string(reinterpret_cast<const char*>(data), size));
  h::testhttp::FakeResponse res;
  h::tlsSetupRequest r;
  if (!h::tlsDecode(res, req, r)) {
    check(res.status == 400 && !res.body.empty());
    return 0;
  }
  check(res.body.empty());
  auto v = h::validateTLSSetup(r, at);
  if (!v) {
    check(!v.error().message().empty());
  } else {
    check(r.action == "enable-forwarding" || r.action == "generate-csr" || r.action == "identity-store" ||
          r.action == "client-trust" || r.action == "import-signed-certificate" ||
          r.action == "upload-certificate" || r.action == "temporary-certificate" || r.action == "user" ||
          r.action == "certificate-user" || r.action == "reset-password" || r.action == "delete-user" ||
          r.action == "enable-user" || r.action == "disable-user");
  }
  r.wipeSecrets();
  return 0;
}
