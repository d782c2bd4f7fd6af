// The host checks before a routing change is journaled: the live host must
// still look the way the active record left it, the new plan must take over
// nothing the routing engine does not own, and every data port it takes over
// has its NetworkManager state recorded so it can be handed back as it was.
// Nothing here changes the host.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostnetwork/profiles.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/server.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kSettingsPrefix[] = "/org/freedesktop/NetworkManager/Settings/";

using Baselines = std::map<std::string, routingBaseline>;

// The table of each policy rule as text (a number as its decimal), empty when
// a rule names none; nothing when the listing is no array of objects whose
// "table" is a scalar.
std::optional<std::vector<std::string>> ruleTables(std::string_view listing) {
  auto v = json::parse(listing);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& rule : *v) {
    if (!rule.is_object()) return std::nullopt;
    auto t = rule.find("table");
    if (t == rule.end() || t->is_null()) {
      out.emplace_back();
    } else if (t->is_string()) {
      out.push_back(t->get<std::string>());
    } else if (t->is_primitive()) {
      out.push_back(t->dump());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A table the new plan brings in must be empty in both families and reached by
// no policy rule, or the VRF would inherit routes and traffic it does not own.
Status newTableUnused(Server& server, const Context& ctx, std::uint32_t table) {
  auto v4 = server.routingTableRoutes(ctx, table, "-4");
  if (!v4) return fail("cannot inspect routing table");
  if (!v4->empty()) return fail("refusing a routing table with unowned routes");
  auto v6 = server.routingTableRoutes(ctx, table, "-6");
  if (!v6 || !v6->empty()) return fail("refusing an unavailable or unowned IPv6 routing table");
  // Numeric output: a table named in rt_tables would otherwise print by its
  // name and a rule into it would pass unseen.
  auto rules = server.command(ctx, kIP, {"-N", "-j", "rule", "show"});
  if (rules.error) return fail("cannot inspect policy rules");
  auto tables = ruleTables(rules.output);
  if (!tables) return fail("cannot inspect policy rules");
  if (std::ranges::find(*tables, std::to_string(table)) != tables->end())
    return fail("refusing routing table referenced by an existing policy rule");
  return {};
}

bool hasFlag(const routingLink& link, std::string_view flag) {
  return std::ranges::find(link.flags, flag) != link.flags.end();
}

// The master the active plan gave an owned port: its VRF, else its access VLAN,
// else none.
std::string ownedMaster(const RoutingPlan& plan, const std::string& port) {
  for (const auto& vrf : plan.vrfs) {
    if (contains(vrf.interfaces, port)) return vrf.name;
  }
  return plan.switchMaster(port);
}

// GENERAL.NM-MANAGED of the device, trimmed; nothing when nmcli fails.
std::optional<std::string> nmManaged(Server& server, const Context& ctx, const std::string& port) {
  auto r = server.nm(ctx, {"-g", "GENERAL.NM-MANAGED", "device", "show", port});
  if (r.error) return std::nullopt;
  return std::string(platform::trimSpace(r.output));
}

// A port the active record owns must still be where that record put it and
// left alone by NetworkManager; its baseline stays the one taken at takeover.
Status ownedPortUnchanged(Server& server, const Context& ctx, const routingRecord& active,
                          const routingLink& link) {
  if (link.master != ownedMaster(active.plan, link.name))
    return fail("owned LAN master changed; console reconciliation required");
  if (nmManaged(server, ctx, link.name) != "no")
    return fail("owned LAN NetworkManager state changed; console reconciliation required");
  return {};
}

// The saved profile must be a plain Ethernet one bound to the port (or to no
// name): that is what a rollback brings back up.
Status plainEthernetProfile(Server& server, const Context& ctx, const std::string& uuid,
                            const std::string& port) {
  auto r = server.nm(ctx, {"-g",
                           "connection.type,connection.master,connection.slave-type,"
                           "connection.interface-name",
                           "connection", "show", "uuid", uuid});
  if (r.error) return std::unexpected(*r.error);
  const std::vector<std::string> lines = nmFieldLines(r.output);
  if (lines.size() != 4 || lines[0] != "802-3-ethernet" || !lines[1].empty() || !lines[2].empty() ||
      (!lines[3].empty() && lines[3] != port))
    return fail("standalone routing requires a saved plain Ethernet LAN profile");
  return {};
}

// Unsaved, generated, volatile or external profiles do not survive the way a
// rollback needs them to.
Status savedUnmodifiedProfile(Server& server, const Context& ctx, const std::string& uuid) {
  auto call = server.command(ctx, kBusctl,
                             {"--system", "call", "org.freedesktop.NetworkManager",
                              "/org/freedesktop/NetworkManager/Settings",
                              "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid", "s", uuid});
  if (call.error) return std::unexpected(*call.error);
  auto path = busObject(call.output, kSettingsPrefix);
  if (!path) return std::unexpected(path.error());
  auto flags = server.command(ctx, kBusctl,
                              {"--system", "get-property", "org.freedesktop.NetworkManager", *path,
                               "org.freedesktop.NetworkManager.Settings.Connection", "Flags"});
  if (flags.error || platform::trimSpace(flags.output) != "u 0")
    return fail("LAN takeover requires a saved unmodified NetworkManager profile");
  return {};
}

// A port taken over now: free, managed by NetworkManager through a saved plain
// Ethernet profile; its state now is the baseline a rollback restores.
Result<routingBaseline> takeoverBaseline(Server& server, const Context& ctx, const routingLink& link) {
  const std::string& port = link.name;
  if (!link.master.empty()) return fail("refusing a LAN port already attached to another master");
  if (nmManaged(server, ctx, port) != "yes")
    return fail("LAN takeover requires an originally NetworkManager-managed port");
  auto uuid = connectionForInterface(server, ctx, port);
  if (!uuid) return std::unexpected(uuid.error());
  KIV_TRY(plainEthernetProfile(server, ctx, *uuid, port));
  KIV_TRY(savedUnmodifiedProfile(server, ctx, *uuid));

  auto running = server.nm(ctx, {"-g", "GENERAL.CON-UUID", "device", "show", port});
  if (running.error) return std::unexpected(*running.error);
  routingBaseline b{.uuid = *uuid,
                    .active = platform::trimSpace(running.output) == *uuid,
                    .up = hasFlag(link, "UP")};
  if (b.active) return b;

  // Addresses on a port whose profile is down were put there by hand; the
  // rollback could not give them back.
  auto listed = server.command(ctx, kIP, {"-j", "address", "show", "dev", port});
  if (listed.error) return std::unexpected(*listed.error);
  auto addresses = decodeAddressListing(listed.output);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& a : *addresses) {
    if (a.scope == "global")
      return fail("inactive LAN has manual global addresses; reconcile its saved profile first");
  }
  return b;
}

}  // namespace

Result<Baselines> Server::routingPreflight(const Context& ctx, const routingState& state,
                                           const RoutingRequest& request) {
  const RoutingPlan& plan = request.plan;
  const routingRecord* active = state.active ? &*state.active : nullptr;

  auto links = routingLinks(ctx);
  if (!links) return fail("cannot inspect kernel links");
  auto roles = routingRoles(plan);
  if (!roles) return std::unexpected(roles.error());

  routingLinkMap owned;
  if (active) {
    owned = routingExpected(active->plan);
    KIV_TRY(routingOwnedTables(ctx, *active, {}));
    // A missing owned link is for the apply to recreate; a changed one is not
    // ours to touch any more.
    for (const auto& [name, want] : owned) {
      auto live = links->find(name);
      if (live != links->end() && !routingMatches(live->second, want))
        return fail("owned interface drift requires console recovery: " + name);
    }
  }
  for (const auto& [name, want] : routingExpected(plan)) {
    if (links->contains(name) && !owned.contains(name))
      return fail("refusing unmanaged interface collision: " + name);
  }

  for (const auto& vrf : plan.vrfs) {
    const bool reused = active && std::ranges::any_of(active->plan.vrfs, [&](const RoutingVRF& v) {
                          return v.table == vrf.table;
                        });
    if (!reused) KIV_TRY(newTableUnused(*this, ctx, vrf.table));
  }

  Baselines out;
  for (const auto& port : plan.physical()) {
    auto live = links->find(port);
    if (live == links->end() || !live->second.kind.empty() ||
        (EnableManagement && !(*roles && contains((*roles)->lanInterfaces, port))))
      return fail("data ports and VLAN trunks must be assigned physical LAN interfaces");
    if (active) {
      if (auto b = active->baselines.find(port); b != active->baselines.end()) {
        KIV_TRY(ownedPortUnchanged(*this, ctx, *active, live->second));
        out[port] = b->second;
        continue;
      }
    }
    auto b = takeoverBaseline(*this, ctx, live->second);
    if (!b) return std::unexpected(b.error());
    out[port] = *b;
  }
  return out;
}

}  // namespace kiv::hostnetwork
