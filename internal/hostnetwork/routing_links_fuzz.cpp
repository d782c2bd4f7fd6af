// Fuzz target of the readers of `ip -j` listings: the bytes are a listing of
// routes, links or addresses. The streaming route reader and the tree reader
// must decide every listing alike: both refuse it, or both read the same
// routes. The link and address readers must merely come back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_membership.h"
#include "platform/utf8.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (std::string_view table : {"", "1001"}) {
    auto tree = h::treeRoutingRoutes(listing, table);
    auto chosen = h::decodeRoutingRoutes(listing, table);
    check(chosen.has_value() == tree.has_value());
    if (tree) check(*chosen == *tree);
    // The streaming reader takes only what is UTF-8 (decodeRoutingRoutes
    // hands it nothing else).
    if (!kiv::platform::validUTF8(listing)) continue;
    auto stream = h::streamRoutingRoutes(listing, table);
    check(stream.has_value() == tree.has_value());
    if (tree) check(*stream == *tree);
  }
  (void)h::decodeRoutingLinks(listing);
  (void)h::membershipAddressListing(listing);
  return 0;
}
