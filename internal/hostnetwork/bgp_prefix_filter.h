#pragma once
// Received-route filters of BGP neighbours: ordered permit/deny rules over
// prefix-length ranges with a default action, or, without a filter, the plain
// allow list "import_prefixes". The FRR and BIRD renderings and the matching
// used by route ownership apply one policy: the first matching rule decides,
// otherwise the default action.

#include <optional>
#include <string>
#include <string_view>

#include "hostnetwork/routing_plan.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

// Nothing when f is absent or valid, else an error with the rule's sentence
// ("filter %d …" counts rules from 1).
platform::Status validateBGPImportFilter(const std::optional<BGPImportFilter>& f);

// FRR prefix-list lines for n's received routes under the list name given,
// each ending with a newline.
std::string bgpFRRImport(const RoutingBGPNeighbor& n, std::string_view name);

// The statements of n's BIRD import filter.
std::string bgpBIRDImport(const RoutingBGPNeighbor& n);

// Whether n's received-route policy admits a route to `destination` (a
// canonical IPv4 prefix; anything else is never admitted).
bool bgpImportAccepts(const RoutingBGPNeighbor& n, std::string_view destination);

}  // namespace kiv::hostnetwork
