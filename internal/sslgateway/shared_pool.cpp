/*
 * Decides whether two configurations agree on the pool bounds and on four address lists, each
 * compared as a set by sorting and dropping repeats in copies.
 */
#include "sslgateway/shared_pool.h"

#include <algorithm>

namespace kiv::sslgateway {

namespace {

std::vector<std::string> distinctSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// An absent list and an empty one agree.
const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& l) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<std::string> none;
  return l ? *l : none;
}

}  // namespace

bool sameStrings(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  return distinctSorted(x) == distinctSorted(y);
}

bool SharedPoolPolicy(const Config& a, const Config& b) {
  return a.PoolStart == b.PoolStart && a.PoolEnd == b.PoolEnd &&
         sameStrings(orEmpty(a.DNS), orEmpty(b.DNS)) &&
         sameStrings(orEmpty(a.AllowedNetworks), orEmpty(b.AllowedNetworks)) &&
         sameStrings(orEmpty(a.DeniedNetworks), orEmpty(b.DeniedNetworks)) &&
         sameStrings(a.ManagementHTTPSAddresses, b.ManagementHTTPSAddresses);
}

}  // namespace kiv::sslgateway
