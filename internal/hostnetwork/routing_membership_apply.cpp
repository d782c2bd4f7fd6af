// The owned VRF controller profiles, and apply, release and verification of
// profile-preserved members: the steps that change NetworkManager and the
// kernel for a routing record's membership.
#include <algorithm>
#include <set>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/routing_service_context.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";

// Reduces a command's outcome to a Status that KIV_TRY can pass on. The command's output is
// dropped, so this suits commands that are run for their effect.
Status ran(const platform::CommandResult& r) {
  if (r.error) return std::unexpected(*r.error);
  return {};
}

bool hasFlag(const routingLink& link, std::string_view flag) {
  return std::find(link.flags.begin(), link.flags.end(), flag) != link.flags.end();
}

// The pointer leads into the record's own map, so it must not outlive the record. A null record
// counts as one without members, which lets release pass `kept` straight in.
const routingProfileMember* memberOf(const routingRecord* r, const std::string& name) {
  if (!r) return nullptr;
  auto it = r->profiles.find(name);
  return it == r->profiles.end() ? nullptr : &it->second;
}

// The strict form of memberOf for walks over the plan's member names. A name without a journaled
// profile would leave no UUID and no original values to work with, so it is an error and not a
// skip.
Result<const routingProfileMember*> journaledMember(const routingRecord& r, const std::string& name) {
  const routingProfileMember* m = memberOf(&r, name);
  if (!m) return fail("incomplete preserved-profile recovery journal");
  return m;
}

// The empty string stands for both a missing record and a VRF without a controller. The guard and
// start test for it; in remove it simply does not equal a journaled UUID.
std::string controllerUUID(const routingRecord* r, const std::string& vrf) {
  if (!r) return {};
  auto it = r->controllers.find(vrf);
  return it == r->controllers.end() ? std::string() : it->second.uuid;
}

// True when the device has no active profile: nmcli answers with nothing or with "--" in that
// case.
bool activeOrNone(const std::string& current) { return current.empty() || current == "--"; }

}  // namespace

// ---- Controller profiles ----

Result<bool> routingControllerGuard(Server& server, const Context& ctx, const routingRecord& record,
                                    const std::string& vrf) {
  auto inventory = membershipInventory(server, ctx);
  if (!inventory) return std::unexpected(inventory.error());
  const std::string u = controllerUUID(&record, vrf);
  const std::uint32_t table = record.plan.table(vrf);
  // Rivals are looked for before the record's own profile is. For blue, another profile bound to
  // the interface name blue or carrying blue's controller name is refused, unless NetworkManager
  // generated it for the owned link; a profile bound to lan5 under another name is passed over.
  for (const auto& [profile, p] : *inventory) {
    if (profile == u || (p[1] != vrf && p[0] != controllerName(vrf))) continue;
    auto external = membershipExternalController(server, ctx, profile, vrf, table);
    if (!external) return std::unexpected(external.error());
    if (!*external) return fail("VRF has an unrelated saved NetworkManager profile");
  }
  // Absence is an answer and not an error: start then creates the profile, remove has nothing to
  // delete and verify reports the record as not complete.
  if (u.empty() || !inventory->contains(u)) return false;
  KIV_TRY(membershipSaved(server, ctx, u));
  auto values = membershipRead(server, ctx, u, controllerKeys());
  if (!values) return std::unexpected(values.error());
  // One edited value is enough to count as drift. The profile is refused as it stands and not
  // rewritten, so an operator's change is not silently lost.
  if (*values != controllerValues(record, vrf)) return fail("owned NetworkManager VRF controller profile drift");
  return true;
}

Status routingControllerStart(Server& server, const Context& ctx, const routingRecord& record) {
  for (const auto& v : record.plan.vrfs) {
    const std::string u = controllerUUID(&record, v.name);
    // A plan can hold VRFs to which the record gives no controller. With a member in blue alone,
    // red is skipped here.
    if (u.empty()) continue;
    auto present = routingControllerGuard(server, ctx, record, v.name);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
      std::vector<std::string> args = {"connection", "add", "save", "yes", "type", "vrf"};
      const auto values = controllerValues(record, v.name);
      // Keys and values are paired by index, so both lists must keep the same order and length.
      // The guard compares against the same two lists.
      for (std::size_t i = 0; i < controllerKeys().size(); ++i) {
        args.push_back(controllerKeys()[i]);
        args.push_back(values[i]);
      }
      KIV_TRY(ran(server.nm(ctx, args)));
      // Checks what NetworkManager actually stored: a profile with other values than the ones
      // asked for, or a rival that appeared meanwhile, stops the start before anything is
      // activated.
      auto again = routingControllerGuard(server, ctx, record, v.name);
      if (!again) return std::unexpected(again.error());
    }
    auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", v.name);
    if (!current) return std::unexpected(current.error());
    // The profile NetworkManager generated for the owned link may be displaced by the activation
    // below. Another active profile is somebody else's and ends the start; no active profile at
    // all goes straight to activation.
    if (!activeOrNone(*current) && *current != u) {
      auto external = membershipExternalController(server, ctx, *current, v.name, v.table);
      if (!external) return std::unexpected(external.error());
      if (!*external) return fail("VRF has an unrelated active NetworkManager controller");
    }
    // Skipped when the owned profile already runs, so a repeated start changes nothing. Otherwise
    // nmcli waits up to 20 seconds for the activation to finish.
    if (*current != u)
      KIV_TRY(ran(server.nm(ctx, {"--wait", "20", "connection", "up", "uuid", u, "ifname", v.name})));
  }
  return {};
}

Status routingControllerRemove(Server& server, const Context& ctx, const routingRecord& record,
                               const routingRecord* kept) {
  for (const auto& [vrf, c] : record.controllers) {
    // An equal UUID means the kept record still relies on this profile, so it must survive the
    // removal.
    if (kept && controllerUUID(kept, vrf) == c.uuid) continue;
    // The guard comes before the deletion: a profile edited since it was journaled is refused, and
    // one that is already gone is skipped, so an interrupted removal can be run again.
    auto present = routingControllerGuard(server, ctx, record, vrf);
    if (!present) return std::unexpected(present.error());
    if (*present) KIV_TRY(ran(server.nm(ctx, {"connection", "delete", "uuid", c.uuid})));
  }
  return {};
}

Status routingMembershipRecoverControllers(Server& server, const Context& ctx, const routingState& state) {
  const routingRecordList records = routingProtocolRecords(state).second;
  auto links = server.routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  // Several records can name the same VRF. Once one of them has settled a name, later records skip
  // it.
  std::set<std::string> done;
  for (const routingRecord* r : records) {
    if (!r) continue;
    const routingLinkMap expected = routingExpected(r->plan);
    for (const auto& [vrf, c] : r->controllers) {
      if (done.contains(vrf)) continue;
      auto live = links->find(vrf);
      if (live == links->end()) continue;
      const routingLink& link = live->second;
      auto want = expected.find(vrf);
      // A link that still matches its plan, markers included, needs no repair.
      if (want != expected.end() && routingMatches(link, want->second)) {
        done.insert(vrf);
        continue;
      }
      // Kind and table tie the live link to this record. If they differ, the link is left for
      // another record that names the same VRF with the table it has.
      if (link.kind != "vrf" || link.table != r->plan.table(vrf)) continue;
      // A link that NetworkManager re-created has no alias and group 0. A foreign alias, or a
      // group such as 7, is taken as another owner's mark, and writing over it would claim a link
      // that is not ours.
      if ((!link.alias.empty() && link.alias != kOwnedLinkAlias) || (!link.group.empty() && link.group != "0"))
        return fail("journaled NM VRF has foreign ownership metadata");
      // The link is claimed after three proofs: the exact saved controller, that controller active
      // on the device, and the device managed by NetworkManager. All of them precede the first ip
      // command, so a refusal leaves the link as it was found.
      auto present = routingControllerGuard(server, ctx, *r, vrf);
      if (!present) return std::unexpected(present.error());
      if (!*present) return fail("recreated NM VRF has no exact saved controller");
      auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", vrf);
      if (!current || *current != c.uuid) return fail("recreated NM VRF has an unrelated active controller");
      auto managed = membershipDeviceField(server, ctx, "GENERAL.NM-MANAGED", vrf);
      if (!managed || *managed != "yes")
        return fail("recreated NM VRF is not managed by its journaled profile");
      KIV_TRY(ran(server.command(ctx, kIP, {"link", "set", "dev", vrf, "group", std::string(kOwnedLinkGroup)})));
      KIV_TRY(ran(server.command(ctx, kIP, {"link", "set", "dev", vrf, "alias", std::string(kOwnedLinkAlias)})));
      done.insert(vrf);
    }
  }
  return {};
}

// ---- Members ----

Status routingMembershipApply(Server& server, const Context& ctx, const routingRecord& record,
                              const std::vector<const routingRecord*>& further) {
  if (record.profiles.empty() && record.controllers.empty()) return {};
  // Controllers come first, because a member's profile names the controller's UUID in
  // connection.master and its activation needs that controller.
  KIV_TRY(routingControllerStart(server, ctx, record));
  // The guard accepts the values a member has under these records. When lan5 moves from blue to
  // red, its profile still holds blue's controller and table 100, which pass if the earlier record
  // is in `further`.
  std::vector<const routingRecord*> records = {&record};
  records.insert(records.end(), further.begin(), further.end());
  for (const auto& name : record.plan.profileMembers()) {
    auto m = journaledMember(record, name);
    if (!m) return std::unexpected(m.error());
    const routingProfileMember& member = **m;
    auto got = routingMembershipGuard(server, ctx, name, records, member);
    if (!got) return std::unexpected(got.error());
    const routingProfileFields want = membershipTarget(record, name);
    const bool modify = *got != want;
    if (modify)
      KIV_TRY(ran(server.nm(ctx, {"connection", "modify", "uuid", member.uuid, "connection.master", want.master,
                                  "connection.slave-type", "vrf", "ipv4.route-table", want.ipv4Table,
                                  "ipv6.route-table", want.ipv6Table})));
    // An inactive member's profile is only edited: it joins its VRF when the
    // operator activates it.
    if (!member.active) continue;
    // Read anew for each active member, since activating a controller or an earlier member changes
    // the links.
    auto links = server.routingLinks(ctx);
    if (!links) return std::unexpected(links.error());
    auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", name);
    if (!current) return std::unexpected(current.error());
    auto link = links->find(name);
    const bool enslaved = link != links->end() && link->second.master == record.plan.memberVRF(name);
    // An edited profile reaches the device when it is activated again, so `modify` forces an
    // activation even if that profile already runs on an enslaved link.
    if (modify || *current != member.uuid || !enslaved)
      KIV_TRY(ran(server.nm(ctx, {"--wait", "20", "connection", "up", "uuid", member.uuid, "ifname", name})));
  }
  return {};
}

Status routingMembershipRelease(Server& server, const Context& ctx, const routingRecord& record,
                                const routingRecord* kept) {
  for (const auto& name : record.plan.profileMembers()) {
    auto m = journaledMember(record, name);
    if (!m) return std::unexpected(m.error());
    const routingProfileMember& member = **m;
    const routingProfileMember* staying = memberOf(kept, name);
    // The same profile in the kept record means the member stays. If the kept record has another
    // profile for this interface, this one still gets its old values back.
    if (staying && staying->uuid == member.uuid) continue;
    auto got = routingMembershipGuard(server, ctx, name, {&record, kept}, member);
    if (!got) return std::unexpected(got.error());
    const routingProfileFields& o = member.original;
    // Originals may be empty, and are then passed as empty arguments, which clear the property. A
    // profile that had no controller thus ends without one.
    if (*got != o)
      KIV_TRY(ran(server.nm(ctx, {"connection", "modify", "uuid", member.uuid, "connection.master", o.master,
                                  "connection.slave-type", o.slaveType, "ipv4.route-table", o.ipv4Table,
                                  "ipv6.route-table", o.ipv6Table})));
    if (member.active) {
      KIV_TRY(ran(server.nm(ctx, {"--wait", "20", "connection", "up", "uuid", member.uuid, "ifname", name})));
    } else {
      // The operator may have activated the member since preparation, so it is disconnected first.
      // The recorded link state is set last, where the disconnect can no longer alter it.
      KIV_TRY(ran(server.nm(ctx, {"device", "disconnect", name})));
      KIV_TRY(ran(server.command(ctx, kIP, {"link", "set", "dev", name, member.up ? "up" : "down"})));
    }
  }
  return {};
}

Result<bool> routingMembershipVerify(Server& server, const Context& ctx, const routingRecord& record,
                                     const routingLinkMap& links) {
  // A missing piece clears the flag and the walk goes on, so that a refusal further along is still
  // found: with the controller profile gone and a member's DNS edited, the result is the DNS error
  // and not false.
  bool complete = true;
  for (const auto& [vrf, c] : record.controllers) {
    auto present = routingControllerGuard(server, ctx, record, vrf);
    if (!present) return std::unexpected(present.error());
    if (!*present) complete = false;
  }
  for (const auto& name : record.plan.profileMembers()) {
    auto m = journaledMember(record, name);
    if (!m) return std::unexpected(m.error());
    const routingProfileMember& member = **m;
    // Given this record alone, the guard accepts its target values and the ones from before
    // membership. The comparison below tells the two apart and counts the latter as not complete.
    auto got = routingMembershipGuard(server, ctx, name, {&record}, member);
    if (!got) return std::unexpected(got.error());
    if (*got != membershipTarget(record, name)) complete = false;
    auto link = links.find(name);
    if (link == links.end()) return fail("preserved-profile interface disappeared");
    const std::string vrf = record.plan.memberVRF(name);
    // No master at all makes an active member incomplete, while a foreign master is a refusal. An
    // inactive member may stay outside its VRF without spoiling the result.
    if (!link->second.master.empty() && link->second.master != vrf)
      return fail("preserved-profile interface master changed");
    if (member.active) {
      auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", name);
      if (!current) return std::unexpected(current.error());
      if (*current != member.uuid || link->second.master != vrf || !hasFlag(link->second, "UP"))
        complete = false;
    }
  }
  return complete;
}

// ---- As host apply and removal call them ----

Status Server::routingMembershipApply(const Context& ctx, const routingRecord& record,
                                      const routingRecordList& further) {
  // The qualified name is needed: within the member function the plain name finds the member
  // itself and not the free function.
  return hostnetwork::routingMembershipApply(*this, ctx, record, further);
}

Status Server::routingMembershipRelease(const Context& ctx, const routingRecord& record,
                                        const routingRecord* kept) {
  return hostnetwork::routingMembershipRelease(*this, ctx, record, kept);
}

Status Server::routingControllerRemove(const Context& ctx, const routingRecord& record,
                                       const routingRecord* keep) {
  return hostnetwork::routingControllerRemove(*this, ctx, record, keep);
}

Result<bool> Server::routingMembershipVerify(const Context& ctx, const routingRecord& record,
                                             const routingLinkMap& links) {
  return hostnetwork::routingMembershipVerify(*this, ctx, record, links);
}

Status routingReplay(Server& server, const Context& ctx, const routingRecord& record, routingState& state) {
  // The management rules go in first, and a failure ends the replay, so routing is not applied
  // without them.
  KIV_TRY(server.routingManagementFirewallApply(ctx, record, false));
  KIV_TRY(server.routingApply(ctx, record, &state));
  if (record.profiles.empty()) return {};
  return routingServiceContext(server, ctx, &record.plan);
}

}  // namespace kiv::hostnetwork
