// Fuzz target of the CRL source rules: the input as a URL through the URL rule
// and as an address through the address rule. An accepted URL is plain http to
// a host without credentials, query, fragment or escapes; an address is judged
// the same in its IPv4-mapped IPv6 form, and no loopback address is allowed.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "management/vpn_files.h"

namespace m = kiv::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto u = m::validCRLURL(text)) {
    if (text.size() > m::kCRLURLLimit || !text.starts_with("http://") || u->scheme != "http" || u->hostname.empty() ||
        u->userinfo || u->query || u->fragment || text.find_first_of("@?#%[] ") != std::string::npos)
      std::abort();
  }
  const bool allowed = m::crlAddressAllowed(text);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (allowed != m::crlAddressAllowed("::ffff:" + text)) std::abort();
    if (allowed && (ntohl(v4.s_addr) >> 24) == 127) std::abort();
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (allowed && IN6_IS_ADDR_LOOPBACK(&v6)) std::abort();
  } else if (allowed) {
    std::abort();
  }
  return 0;
}
