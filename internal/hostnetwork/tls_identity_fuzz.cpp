// Fuzz target of the readers of the setup console's files and of the address
// listing the RADIUS source check reads. The first byte picks the reader: an
// identity store record, the pending certificate request record, the server
// identity selection, or `ip -j address show` output. What a reader accepts
// keeps the shape it promises: a store describes its own files, a selection
// names a pair inside the directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/tls_csr.h"
#include "hostnetwork/tls_identity.h"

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
      break;
    }
  }
  return 0;
}
