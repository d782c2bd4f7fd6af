// Fuzz target of the ingress guard's ownership test. The first four bytes
// shape the profile (id, management web, pool), the rest is an `nft -j list
// table` answer. Properties: any listing is judged without failing, none over
// the size limit is owned, and the profile's own document is always owned.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/tls_vrf_firewall.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  h::tlsRecord r;
  r.plan.profileID = data[0] & 15;
  r.plan.vrf = "blue";
  r.plan.allowManagementWeb = data[0] & 16;
  r.managementIngress = {"mgmt0"};
  if (data[0] & 32) r.managementIngress.push_back("mgmtvrf");
  r.plan.runtime.TunInterface = "kivtls" + std::to_string(r.plan.profileID);
  auto& g = r.plan.runtime.Gateway;
  g.ManagementHTTPSAddresses = {"10.10.0.1"};
  g.PoolStart = "10.20.0." + std::to_string(data[1]);
  g.PoolEnd = "10.20." + std::to_string(data[2] & 1) + "." + std::to_string(data[3]);
  const std::string_view listing(reinterpret_cast<const char*>(data) + 4, size - 4);
  const bool owned = h::tlsIngressOwned(r, listing);
  if (listing.size() > h::kTLSIngressListingLimit) check(!owned);
  check(h::tlsIngressOwned(r, h::tlsIngressJSON(r)));
  return 0;
}
