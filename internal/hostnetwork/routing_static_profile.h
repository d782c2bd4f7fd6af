#pragma once
// Static routes that leave their VRF through a profile-preserved member: the
// next hop must be a router on a subnet the member's own saved profile puts
// on the port right now, and that profile must be the port's active one and
// unchanged.

#include <vector>

#include "hostnetwork/routing_plan.h"
#include "platform/context.h"

namespace kiv::hostnetwork {

struct Server;
struct routingRecord;

// Checks every static route of the record's plan whose interface is a
// profile-preserved member; `applying` adds the live VRF membership check
// (the routes are about to be installed). `prior` are the records in force
// before the candidate, for the membership guard. Changes nothing.
RoutingStatus routingStaticProfiles(Server& server, const platform::Context& ctx, const routingRecord& record,
                                    bool applying, const std::vector<const routingRecord*>& prior);

}  // namespace kiv::hostnetwork
