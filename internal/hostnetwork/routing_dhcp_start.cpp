// DHCP VLANs when a routing change is prepared and applied: which profile
// each DHCP VLAN of the new plan keeps or draws, which kept VLANs may stay
// unready while the change is pending, and the creation and start of the
// profiles.
#include <algorithm>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Followed by the VLAN name this gives the profile's connection id, for example
// kiv-routing-dhcp-d20.
constexpr char kProfilePrefix[] = "kiv-routing-dhcp-";

// Null stands for both a missing record and a VLAN without an entry. The pointer leads into the
// record's own map, so it must not outlive the record.
const routingDHCPProfile* entryOf(const routingRecord* record, std::string_view name) {
  if (!record) return nullptr;
  auto it = record->dhcp.find(std::string(name));
  return it == record->dhcp.end() ? nullptr : &it->second;
}

// A VLAN that exists under this name with another IPv4 method also gives null, so callers need no
// separate check of the method.
const RoutingVLAN* dhcpVLAN(const RoutingPlan& plan, std::string_view name) {
  for (const auto& v : plan.vlans) {
    if (v.name == name && v.ipv4Method == "dhcp") return &v;
  }
  return nullptr;
}

// Drops the output and keeps only the error, so that KIV_TRY can be used on commands run for their
// effect.
Status ran(const platform::CommandResult& r) {
  if (r.error) return std::unexpected(*r.error);
  return {};
}

}  // namespace

// ---- Planning ----

Result<std::map<std::string, routingDHCPProfile>> Server::routingDHCPPrepare(const Context& ctx,
                                                                             const routingRecord* previous,
                                                                             const routingRecord& next) {
  std::map<std::string, routingDHCPProfile> out;
  const RoutingPlan& plan = next.plan;
  const bool wanted = std::any_of(plan.vlans.begin(), plan.vlans.end(),
                                  [](const RoutingVLAN& v) { return v.ipv4Method == "dhcp"; });
  // A plan without DHCP still goes on when the previous record has DHCP profiles, because those
  // have to pass the ownership check below before the change can proceed.
  if (!wanted && (!previous || previous->dhcp.empty())) return out;

  // No saved profile may claim a VLAN of the plan unless it is the active
  // record's own profile of that VLAN.
  auto saved = nm(ctx, {"-g", "UUID", "connection", "show"});
  if (saved.error) return std::unexpected(*saved.error);
  for (const auto& u : nmcliWords(saved.output)) {
    if (!uuidPattern().matches(u)) return fail("invalid NetworkManager profile inventory");
    auto shown = nm(ctx, {"-g", "connection.id,connection.interface-name", "connection", "show", "uuid", u});
    if (shown.error) return std::unexpected(*shown.error);
    const auto lines = nmcliLines(shown.output);
    // Two fields were asked for, so exactly two lines must come back, the id first and then the
    // interface. With any other count lines[0] and lines[1] could not be relied on.
    if (lines.size() != 2) return fail("invalid NetworkManager interface inventory");
    for (const auto& v : plan.vlans) {
      // Either field is enough for a claim. A profile bound to d20 under a foreign name counts,
      // and so does one named kiv-routing-dhcp-d20 that is bound to another interface.
      if (lines[1] != v.name && lines[0] != kProfilePrefix + v.name) continue;
      const routingDHCPProfile* owned = entryOf(previous, v.name);
      if (!owned || owned->uuid != u) return fail("VLAN conflicts with an unrelated saved NetworkManager profile");
    }
  }
  if (previous) {
    for (const auto& v : previous->plan.vlans) {
      if (v.ipv4Method != "dhcp") continue;
      // Only an error matters here. Whether the profile is present is left to the steps that start
      // or remove it.
      auto present = routingDHCPGuard(ctx, *previous, v);
      if (!present) return std::unexpected(present.error());
    }
  }

  for (const auto& v : plan.vlans) {
    if (v.ipv4Method != "dhcp") continue;
    if (previous) {
      // The new record's profiles are what this function is working out, so retention is tested on
      // a copy that carries the old entry for this one VLAN, as if it had been kept.
      routingRecord candidate = next;
      const routingDHCPProfile* before = entryOf(previous, v.name);
      candidate.dhcp = {{v.name, before ? *before : routingDHCPProfile{}}};
      if (routingDHCPRetained(previous, &candidate, v.name)) {
        out[v.name] = routingDHCPProfile(*before);
        continue;
      }
    }
    // Not retained: a new identity, even when the old profile still stands;
    // the removal deletes that one.
    auto u = membershipUUID();
    if (!u) return std::unexpected(u.error());
    out[v.name] = routingDHCPProfile{.uuid = *u};
  }
  return out;
}

// Returns, by VLAN name, the profile UUIDs that may stay unready while the change is pending. Only
// retained VLANs can appear, so without a previous record the map is empty.
Result<std::map<std::string, std::string>> Server::routingDHCPAllowance(const Context& ctx,
                                                                        const routingRecord* previous,
                                                                        const routingRecord& next,
                                                                        const std::map<std::string, bool>& notReady) {
  std::map<std::string, std::string> out;
  if (!previous) return out;
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  for (const auto& [name, entry] : next.dhcp) {
    if (!routingDHCPRetained(previous, &next, name)) continue;
    const RoutingVLAN* before = dhcpVLAN(previous->plan, name);
    const RoutingVLAN* after = dhcpVLAN(next.plan, name);
    if (!before || !after) continue;
    // The host still runs the old configuration at this point, so topology and lease are read
    // against the previous record and the old VLAN. Only the lease validation uses the new plan.
    auto topology = routingDHCPTopologyRead(ctx, *previous, *before, *links, 2);
    if (!topology) return std::unexpected(topology.error());
    auto reading = routingDHCPLease(ctx, *previous, *before);
    if (!reading) return std::unexpected(reading.error());
    // A kept lease must be as safe under the new plan as under the old one.
    if (!reading->lease.address.empty()) KIV_TRY(validateLease(next.plan, *after, reading->lease));
    auto unready = notReady.find(name);
    const routingDHCPProfile* was = entryOf(previous, name);
    // The caller, the previous record and the current reading must all say unready. A VLAN
    // recorded as ready before gets no allowance, so its loss of readiness is not excused by the
    // change.
    if (unready != notReady.end() && unready->second && was && !was->ready && !reading->ready)
      out[name] = entry.uuid;
  }
  return out;
}

// ---- Creation and start ----

Status Server::routingDHCPStart(const Context& ctx, const routingRecord& record, const routingRecord* prior) {
  // Names and values come from two functions and are paired by index below, so both lists must
  // keep the same order and length.
  const auto& keys = dhcpProfileKeys();
  for (const auto& v : record.plan.vlans) {
    if (v.ipv4Method != "dhcp") continue;
    const routingDHCPProfile* e = entryOf(&record, v.name);
    const std::string uuid = e ? e->uuid : std::string();
    auto present = routingDHCPGuard(ctx, record, v);
    if (!present) return std::unexpected(present.error());

    // A retained profile has to exist already. It is never created again here, and its
    // disappearance is an error.
    if (prior && routingDHCPRetained(prior, &record, v.name)) {
      auto links = routingLinks(ctx);
      if (!links) return std::unexpected(links.error());
      if (!*present) return fail("retained DHCP profile disappeared");
      auto topology = routingDHCPTopologyRead(ctx, record, v, *links, 2);
      if (!topology) return std::unexpected(topology.error());
      auto id = routingDHCPDevice(ctx, record, v);
      if (!id) return std::unexpected(id.error());
      // A retained client that runs the recorded UUID is left alone, which spares it a restart.
      // Under another UUID, or in one of these three states, it goes on to the activation below.
      if (id->uuid == uuid && id->state != "20" && id->state != "30" && id->state != "120") continue;
    }

    // Looking for the profile first makes a repeated start harmless: one created by an earlier
    // attempt is activated and not added twice.
    if (!*present) {
      std::vector<std::string> args = {"connection", "add", "save", "yes", "type", "vlan"};
      const auto values = dhcpProfileValues(record, v);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        args.push_back(keys[i]);
        args.push_back(values[i]);
      }
      KIV_TRY(ran(nm(ctx, args)));
      // NetworkManager may store a value otherwise than it was given.
      auto created = routingDHCPGuard(ctx, record, v);
      if (!created) return std::unexpected(created.error());
    }
    // New profiles, existing ones and retained ones that need a restart all meet here, so each has
    // its device set to managed before it is brought up.
    KIV_TRY(ran(nm(ctx, {"device", "set", v.name, "managed", "yes"})));
    // The lease is watched by the reconciliation; the start never waits for it.
    KIV_TRY(ran(nm(ctx, {"--wait", "0", "connection", "up", "uuid", uuid, "ifname", v.name})));
  }
  return {};
}

}  // namespace kiv::hostnetwork
