// What keeps a DHCP VLAN in line with its lease: the topology read that
// proves the device and its VRF are still the system's own, the lease pass
// that journals each lease before it routes through it, and the wait for
// readiness while a change is pending.
#include <algorithm>
#include <chrono>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
// The shortest time between two attempts to bring up the same profile, kept per UUID in
// `dhcpRetry`.
constexpr auto kRetryGap = 10s;
// Repeated in words in the error of routingDHCPWait, so the two must change together.
constexpr auto kWaitLimit = 25s;
constexpr auto kWaitPoll = 200ms;

// NetworkManager device states: unavailable (20), disconnected (30) and failed (120). Unmanaged
// (10) is left out, so a detached device in that state is refused.
bool inactive(std::string_view state) { return state == "20" || state == "30" || state == "120"; }

// The states from prepare (40) to secondaries (90), and deactivating (110). Activated (100) is not
// among them, because the topology read gives a detached device in that state another round first.
bool activating(std::string_view state) {
  static constexpr std::string_view kStates[] = {"40", "50", "60", "70", "80", "90", "110"};
  return std::find(std::begin(kStates), std::end(kStates), state) != std::end(kStates);
}

std::string uuidOf(const routingRecord& record, std::string_view name) {
  auto it = record.dhcp.find(std::string(name));
  return it == record.dhcp.end() ? std::string() : it->second.uuid;
}

// The VLAN's link, and its VRF's, still as the plan made them, with no
// master but its VRF.
bool linksOwned(const routingLinkMap& links, const routingLinkMap& expected, const RoutingVLAN& v) {
  // Gives the live link only if the listing and the plan both have the name and the two match;
  // null stands for missing as well as for changed.
  auto owned = [&](const std::string& name) -> const routingLink* {
    auto live = links.find(name);
    auto want = expected.find(name);
    if (live == links.end() || want == expected.end() || !routingMatches(live->second, want->second))
      return nullptr;
    return &live->second;
  };
  const routingLink* vlan = owned(v.name);
  if (!vlan) return false;
  if (!v.vrf.empty() && !owned(v.vrf)) return false;
  // An empty master passes, since NetworkManager may hold the device outside its VRF; the topology
  // read then decides whether that is acceptable. A VLAN of blue found under red is refused.
  return vlan->master.empty() || vlan->master == v.vrf;
}

// `record` as the state holds it: the lease pass journals into the very
// record it was handed, which is one of the state's.
routingRecord* journaled(routingState& state, const routingRecord& record) {
  // Compares addresses, not contents, so an equal copy of a record is not found. Edits to such a
  // copy would never reach the journal.
  if (state.active && &*state.active == &record) return &*state.active;
  if (state.transaction) {
    if (&state.transaction->request == &record) return &state.transaction->request;
    if (state.transaction->previous && &*state.transaction->previous == &record)
      return &*state.transaction->previous;
  }
  return nullptr;
}

}  // namespace

// ---- Topology ----

Result<bool> Server::routingDHCPTopologyRead(const Context& ctx, const routingRecord& record, const RoutingVLAN& v,
                                             routingLinkMap& links, int rechecks) {
  // Answers false when the device sits where the plan puts it, true when it is detached but idle
  // or activating its own profile, and an error otherwise. On the way `links` gets the fresh
  // entries of the VLAN and its VRF.
  const routingLinkMap expected = routingExpected(record.plan);
  const std::string own = uuidOf(record, v.name);
  const std::string table = std::to_string(record.plan.table(v.vrf));
  auto refresh = [&]() -> Result<const routingLink*> {
    auto fresh = routingLinks(ctx);
    if (!fresh) return std::unexpected(fresh.error());
    if (!linksOwned(*fresh, expected, v)) return fail("DHCP interface ownership changed");
    // Copied only after ownership is proven, which also guarantees that both names are in the
    // listing. The returned pointer goes into `links`, because `fresh` ends with this call.
    links[v.name] = fresh->at(v.name);
    if (!v.vrf.empty()) links[v.vrf] = fresh->at(v.vrf);
    return &links.at(v.name);
  };
  // An idle device passes whatever connection it names; an activating one must name the record's
  // own profile.
  auto ownedOrIdle = [&](const routingDHCPIdentity& id) {
    return inactive(id.state) || (activating(id.state) && id.uuid == own);
  };
  constexpr char kNotIdle[] = "detached DHCP device is not inactive or activating its owned profile";

  // Each `continue` uses up one recheck and needs one left, so the last round always returns. With
  // 2 rechecks there are at most three rounds of up to two link listings each.
  for (;; --rechecks) {
    if (!linksOwned(links, expected, v)) return fail("DHCP interface ownership changed");
    auto present = routingDHCPGuard(ctx, record, v);
    if (!present) return std::unexpected(present.error());
    if (!*present) return fail("journaled DHCP profile disappeared");
    // Only a failure counts here. The state is read again after the fresh listing, so that master
    // and state are judged from neighbouring reads.
    if (auto id = routingDHCPDevice(ctx, record, v); !id) return std::unexpected(id.error());

    auto current = refresh();
    if (!current) return std::unexpected(current.error());
    auto id = routingDHCPDevice(ctx, record, v);
    if (!id) return std::unexpected(id.error());
    // A VLAN without a VRF always ends here: the ownership check has left it only the empty
    // master, which equals its empty VRF name.
    if ((*current)->master == v.vrf) return false;

    // Detached: NetworkManager holds the device outside its VRF.
    if (id->state == "100" && rechecks > 0) continue;
    if (!ownedOrIdle(*id)) return fail(kNotIdle);

    auto listed = command(ctx, kIP, {"-j", "address", "show", "dev", v.name});
    if (listed.error) return std::unexpected(*listed.error);
    auto addresses = decodeAddressListing(listed.output);
    if (!addresses) return std::unexpected(addresses.error());
    const bool addressed = std::any_of(addresses->begin(), addresses->end(), [](const routingListedAddress& a) {
      return a.family == "inet" || parseAddr4(a.local).has_value();
    });
    if (addressed) {
      // An address may go away between rounds, so it is an error only in the last one. A route in
      // a foreign table, below, fails at once.
      if (rechecks > 0) continue;
      return fail("detached DHCP device has an unowned IPv4 address");
    }

    auto routes = routingAllIPv4Routes(ctx);
    if (!routes) return std::unexpected(routes.error());
    for (const auto& r : *routes) {
      if (r.device == v.name && r.table != table) return fail("detached DHCP device has a route outside its data VRF");
    }
    KIV_TRY(routingOwnedTables(ctx, record, {}));

    // Master and state are read once more after the address and route checks, so the verdict does
    // not rest on a device that moved meanwhile.
    current = refresh();
    if (!current) return std::unexpected(current.error());
    id = routingDHCPDevice(ctx, record, v);
    if (!id) return std::unexpected(id.error());
    if ((*current)->master == v.vrf) {
      if (rechecks > 0) continue;
      return fail("DHCP interface did not stabilize during inspection");
    }
    if (ownedOrIdle(*id)) return true;
    if (id->state == "100" && rechecks > 0) continue;
    return fail(kNotIdle);
  }
}

// ---- Lease reconciliation ----

Result<bool> Server::routingDHCPReconcile(const Context& ctx, routingState& state, const routingRecord& given,
                                          bool retry) {
  if (given.dhcp.empty()) return true;
  // The work goes on in the state's own object, because saving writes the state and treats its
  // records by identity.
  routingRecord* found = journaled(state, given);
  if (!found) return fail("DHCP lease reconciliation needs a journaled routing record");
  routingRecord& record = *found;
  auto save = [&]() { return routingDHCPSave(state, record); };

  auto pass = [&]() -> Result<bool> {
    auto links = routingLinks(ctx);
    if (!links) return std::unexpected(links.error());
    bool allReady = true;
    const std::string protocol = routeProtocolString(record);
    for (const auto& v : record.plan.vlans) {
      if (v.ipv4Method != "dhcp") continue;
      const std::uint32_t table = record.plan.table(v.vrf);
      // Attached or quietly detached are both good enough to go on; only an error ends the pass.
      auto topology = routingDHCPTopologyRead(ctx, record, v, *links, 2);
      if (!topology) return std::unexpected(topology.error());

      // Without a route of its own the VRF's traffic must not leak to the main table.
      if (!v.vrf.empty()) {
        for (const char* family : {"-4", "-6"}) {
          auto routes = routingTableRoutes(ctx, table, family);
          if (!routes) return std::unexpected(routes.error());
          if (std::any_of(routes->begin(), routes->end(),
                          [&](const routingRouteEntry& r) { return routingBlackhole({&record}, r); }))
            continue;
          // The kernel prefers the lower metric, so a default route from the lease wins and the
          // blackhole catches traffic only when there is none.
          auto added = command(ctx, kIP, {family, "route", "add", "blackhole", "default", "metric",
                                          std::to_string(kBlackholeMetric), "protocol", protocol, "table",
                                          std::to_string(table)});
          if (added.error) return std::unexpected(*added.error);
        }
      }

      // A refused lease is held back as an error while the empty reading runs through the steps
      // below. That removes the old lease's routes first; the failure is returned after them.
      std::optional<platform::Error> leaseFailure;
      routingDHCPReading reading;
      if (auto read = routingDHCPLease(ctx, record, v)) {
        reading = std::move(*read);
      } else if (read.error().is(errRoutingDHCPOwnership)) {
        return std::unexpected(read.error());
      } else {
        leaseFailure = read.error();
      }
      if (!reading.ready) allReady = false;

      // The allowance ends at the first ready reading and is saved at once, so a lease lost later
      // counts as unready again.
      if (reading.ready && state.transaction && &state.transaction->request == &record &&
          state.transaction->allowUnreadyDHCP.erase(v.name) > 0)
        KIV_TRY(save());

      auto entry = record.dhcp.find(v.name);
      if (entry == record.dhcp.end()) return fail("incomplete DHCP recovery identity");
      routingDHCPProfile& e = entry->second;
      // An interrupted lease change is finished before anything else.
      if (e.previous) {
        KIV_TRY(routingDHCPRoute(ctx, record, v, *e.previous, true));
        e.previous.reset();
        KIV_TRY(save());
      }
      // The new lease is journaled before the old lease's route goes, and the
      // old one stays journaled until then, so no route is ever unexplained.
      if (!(reading.lease == e.lease)) {
        e.previous = e.lease;
        e.lease = reading.lease;
        e.ready = false;
        KIV_TRY(save());
        KIV_TRY(routingDHCPRoute(ctx, record, v, *e.previous, true));
        e.previous.reset();
        KIV_TRY(save());
      }
      if (reading.ready) KIV_TRY(routingDHCPRoute(ctx, record, v, e.lease, false));

      bool vlanReady = reading.ready;
      const auto lease = parsePrefix(e.lease.address);
      for (const auto& route : record.plan.staticRoutes) {
        if (route.interface != v.name) continue;
        const auto hop = parseAddr(route.nextHop);
        const bool usable = reading.ready && lease && hop && routingUsablePeer(*lease, *hop);
        // A copy whose plan holds just this route, so that adding or removing it leaves the
        // record's other static routes alone.
        routingRecord only = record;
        only.plan.staticRoutes = {route};
        if (!usable) {
          allReady = vlanReady = false;
          KIV_TRY(routingStatic(ctx, only, true));
          continue;
        }
        auto routes = routingTableRoutes(ctx, table);
        if (!routes) return std::unexpected(routes.error());
        if (std::none_of(routes->begin(), routes->end(),
                         [&](const routingRouteEntry& r) { return routingStaticMatch(r, route, {&record}); }))
          KIV_TRY(routingStatic(ctx, only, false));
      }
      // Saved only on a change, so a pass that finds everything in place does not touch the
      // journal.
      if (vlanReady != e.ready) {
        e.ready = vlanReady;
        KIV_TRY(save());
      }

      if (leaseFailure) {
        // The client goes down only after its routes are gone. If that fails, its error is
        // returned in place of the lease failure.
        auto down = nm(ctx, {"--wait", "5", "connection", "down", "uuid", e.uuid});
        if (down.error) return std::unexpected(*down.error);
        return std::unexpected(*leaseFailure);
      }
      if (reading.ready || !retry) continue;
      const auto now = std::chrono::steady_clock::now();
      auto next = dhcpRetry.find(e.uuid);
      if (next != dhcpRetry.end() && now <= next->second) continue;
      // Noted before the device state is looked at, so a device found activating also waits out
      // the full gap before it is looked at again.
      dhcpRetry[e.uuid] = now + kRetryGap;
      auto shown = nm(ctx, {"-g", "GENERAL.STATE", "device", "show", v.name});
      if (shown.error) return std::unexpected(*shown.error);
      const auto words = nmcliWords(shown.output);
      if (words.empty()) return fail("invalid DHCP device state");
      if (inactive(words[0])) {
        // Returns without waiting for the activation; a later pass picks up the lease.
        auto up = nm(ctx, {"--wait", "0", "connection", "up", "uuid", e.uuid, "ifname", v.name});
        if (up.error) return std::unexpected(*up.error);
      }
    }
    return allReady || routingDHCPReady(state, record);
  };

  auto ready = pass();
  // An ownership error leaves the ready flags as they were. Any other failure clears them for all
  // entries, including VLANs this pass had found ready.
  if (ready || ready.error().is(errRoutingDHCPOwnership)) return ready;
  // A failed pass vouches for no lease of the record.
  bool cleared = false;
  for (auto& [name, e] : record.dhcp) {
    cleared = cleared || e.ready;
    e.ready = false;
  }
  if (!cleared) return ready;
  if (auto saved = save(); !saved)
    return fail(ready.error().message() + "\n" + saved.error().message());
  return ready;
}

Status Server::routingDHCPWait(const Context& ctx, routingState& state, const routingRecord& record) {
  if (record.dhcp.empty()) return {};
  const Context bounded = ctx.withTimeout(kWaitLimit);
  for (;;) {
    // Without retry the wait only watches and never brings a connection up. An error ends it at
    // once; only "not ready" is polled again.
    auto ready = routingDHCPReconcile(bounded, state, record, false);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return {};
    if (!bounded.sleep(kWaitPoll)) return fail("DHCP lease/router was not ready within 25 seconds");
  }
}

}  // namespace kiv::hostnetwork
