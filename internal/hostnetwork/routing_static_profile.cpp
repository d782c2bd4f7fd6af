// Static routes through profile-preserved VRF members.
#include "hostnetwork/routing_static_profile.h"

#include <set>

#include <fmt/format.h>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;

namespace {

// Carries the message without a field, for failures that no single form value caused.
std::unexpected<RoutingValidationError> plain(const platform::Error& e) { return routingPlain(e.message()); }

}  // namespace

RoutingStatus routingStaticProfiles(Server& server, const Context& ctx, const routingRecord& record,
                                    bool applying, const std::vector<const routingRecord*>& prior) {
  const RoutingPlan& plan = record.plan;
  const auto members = plan.profileMembers();
  // The index counts all static routes, including the skipped ones, so the field path points at
  // the route's real place in the plan.
  for (std::size_t i = 0; i < plan.staticRoutes.size(); ++i) {
    const RoutingStaticRoute& route = plan.staticRoutes[i];
    const std::string& I = route.interface;
    const std::string& V = route.vrf;
    const std::string& N = route.nextHop;
    if (!contains(members, I)) continue;
    const std::string F = fmt::format("routing.static_routes[{}].next_hop", i);

    // The missing entry is tested first, because the later conditions read through the iterator.
    // The management and WAN ports are refused even when they are listed as members.
    auto it = record.profiles.find(I);
    if (it == record.profiles.end() || !it->second.active || I == plan.management || I == plan.wan ||
        plan.memberVRF(I) != V)
      return routingIssue(F, fmt::format("Choose an active data interface in VRF {}.", V));
    const routingProfileMember& member = it->second;

    // The candidate comes first, followed by the records already in force.
    std::vector<const routingRecord*> records = {&record};
    records.insert(records.end(), prior.begin(), prior.end());
    auto guard = routingMembershipGuard(server, ctx, I, records, member);
    if (!guard) return plain(guard.error());

    // The guard deals with the saved profile; this asks which profile the device is running now. A
    // failed query and a different UUID get the same answer.
    auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", I);
    if (!current || *current != member.uuid)
      return routingIssue(F, fmt::format("Interface {} needs its saved IP profile active before adding this route.", I));

    // Only an installation needs the port to be in its VRF already, so a check without applying
    // does not read the links. Unreadable links count as no longer belonging.
    if (applying) {
      auto links = server.routingLinks(ctx);
      const routingLink* link = nullptr;
      if (links) {
        auto l = links->find(I);
        if (l != links->end()) link = &l->second;
      }
      if (!links || !link || link->master != V)
        return routingIssue(F, fmt::format("Interface {} no longer belongs to VRF {}.", I, V));
    }

    // The addresses are read twice, here from NetworkManager and below from the kernel, so that a
    // route is not judged on an outdated view.
    auto observed = server.nm(ctx, {"--escape", "no", "-g", "IP4.ADDRESS", "device", "show", I});
    if (observed.error) return plain(*observed.error);
    auto values = membershipObservationValues(observed.output);
    if (!values) return plain(values.error());

    auto listed = server.command(ctx, "/usr/sbin/ip", {"-j", "address", "show", "dev", I});
    if (listed.error) return plain(*listed.error);
    auto listing = membershipAddressListing(listed.output);
    if (!listing) return routingPlain("cannot inspect static route source addresses");
    std::set<std::string> kernel;
    for (const auto& link : *listing) {
      for (const auto& a : link.addresses) {
        if (a.family != "inet") continue;
        // Tested before the subnet, so that KIV's own address gets a message of its own.
        if (a.local == N)
          return routingIssue(F, fmt::format("Next hop {} is KIV's own address on {}; enter the router's address.", N, I));
        kernel.insert(a.local + "/" + std::to_string(a.prefixLength));
      }
    }

    // Text that is no IPv4 address leaves this empty; no subnet can then match, and the route is
    // refused at the end.
    const auto hop = parseAddr4(N);
    bool usable = false;
    for (const auto& v : *values) {
      auto p = parsePrefix(v);
      if (!p || !p->addr.is4() || !kernel.contains(toString(p->addr) + "/" + std::to_string(p->bits)))
        return routingIssue(F, fmt::format("IP observations for {} changed; refresh interfaces before saving this route.", I));
      if (hop && routingUsablePeer(*p, *hop)) usable = true;
    }
    // This also catches a port without addresses, for which the loop never ran.
    if (!usable)
      return routingIssue(F, fmt::format("Next hop {} must be on a directly connected IPv4 subnet of {} in VRF {}.", N, I, V));
  }
  return {};
}

// The static route installer has no field to point at: the message alone.
platform::Status Server::routingStaticProfiles(const Context& ctx, const routingRecord& record, bool applying,
                                               const routingRecordList& prior) {
  // The namespace has to be written out, because inside the class the bare name finds this method
  // and not the free function.
  auto st = hostnetwork::routingStaticProfiles(*this, ctx, record, applying, prior);
  if (!st) return std::unexpected(st.error().error());
  return {};
}

}  // namespace kiv::hostnetwork
