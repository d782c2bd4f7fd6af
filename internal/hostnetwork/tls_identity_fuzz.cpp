// Fuzz target of the readers of the setup console's files and of the address
// listing the RADIUS source check reads. The first byte picks the reader: an
// identity store record, the pending certificate request record, the server
// identity selection, or `ip -j address show` output. What a reader accepts
// keeps the shape it promises: a store describes its own files, a selection
// names a pair inside the directory. An accepted address listing is also taken
// as the management interface's and completes an activation's plan, with the
// access choices from the first byte: the completed plan passes the request
// checks or is refused with a sentence, and it always guards the listener.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/tls_csr.h"
#include "hostnetwork/tls_identity.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_testing.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr char kDir[] = "/etc/kiv/vpn";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0: {
      auto s = h::decodeTLSIdentityStore(bytes, kDir, "campus");
      if (!s) return 0;
      check(s->id == "campus" && s->radius && s->radius->SecretFile == "/etc/kiv/vpn/identity-store-campus.secret");
      check(s->type == "radius" || s->type == "tavik-radius");
      (void)h::toValue(*s);
      break;
    }
    case 1: {
      auto c = h::decodeTLSCSR(bytes);
      if (!c) return 0;
      check(h::tlsCSRHash(*c).size() == 16);
      (void)h::toValue(*c);
      break;
    }
    case 2: {
      auto pair = h::decodeTLSServerSelection(bytes, kDir);
      if (!pair) return 0;
      const std::size_t dir = std::string_view(kDir).size();
      check(pair->first.starts_with("/etc/kiv/vpn/console-server") && pair->first.rfind('/') == dir);
      check(pair->second.starts_with("/etc/kiv/vpn/console-server-key") && pair->second.rfind('/') == dir);
      break;
    }
    default: {
      auto links = h::decodeAddressShow(bytes);
      if (!links) return 0;
      for (const auto& l : *links) {
        check(l.addresses.size() <= bytes.size());
        for (const auto& a : l.addresses) check(a.prefixlen >= 0 && a.prefixlen <= 128);
      }
      h::TLSRequest request;
      request.revision = 7;
      request.configDigest = h::testtls::kDigest;
      request.plan = h::testtls::specimen();
      request.plan.allowManagementNetworks = (data[0] & 4) != 0;
      request.plan.allowManagementWeb = (data[0] & 8) != 0;
      auto completed = h::tlsProtectManagement(request.plan, "203.0.113.5", *links);
      if (!completed) {
        const std::string m = completed.error().message();
        check(m == "invalid live management subnet" || m == "live management IPv4 protection unavailable");
        return 0;
      }
      const auto& cidrs = *request.plan.managementCIDRs;
      check(std::find(cidrs.begin(), cidrs.end(), "203.0.113.5/32") != cidrs.end());
      if (auto valid = request.Validate(); !valid) check(!valid.error().message().empty());
      break;
    }
  }
  return 0;
}
