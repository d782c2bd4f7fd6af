// The roles file, who may take a role, and the role change.
#include "hostnetwork/roles.h"

#include <fcntl.h>

#include <algorithm>

#include "hostnetwork/patterns.h"
#include "hostnetwork/profiles.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transition.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Ten interface names fit many times over; anything larger is no roles file.
constexpr std::size_t kMaxRolesFile = 65536;

// A transaction that is pending, or whose rollback failed, leaves open which routing record the
// host ends up with. No transaction, or one with another status, counts as settled.
bool unsettled(const routingState& s) {
  return s.transaction && (s.transaction->status == "pending" || s.transaction->status == "rollback_failed");
}

}  // namespace

// The LAN count is tested before the names, so an empty LAN list gets the count message even when
// the management interface is wrong too. With one management and one WAN name, one through eight
// LANs make the three through ten names of the last message.
Status validateRoles(const Roles& roles, std::string_view installed, const std::set<std::string>& eligible) {
  if (roles.lanInterfaces.empty() || roles.lanInterfaces.size() > 8)
    return fail("select one through eight LAN interfaces");
  if (roles.managementInterface != installed)
    return fail("Management must match the installed management interface; changing it requires console migration");
  std::vector<std::string> names = {roles.managementInterface, roles.wanInterface};
  names.insert(names.end(), roles.lanInterfaces.begin(), roles.lanInterfaces.end());
  std::set<std::string> seen;
  for (const auto& n : names) {
    // The insert reports false for a name already seen, so one set catches a repeat across the
    // three roles. With mgmt0, WAN eth1 and LAN eth1, the third insert fails. An unassigned, empty
    // WAN is refused here as well.
    if (!interfacePattern().matches(n) || !eligible.contains(n) || !seen.insert(n).second)
      return fail("roles require three through ten distinct managed Ethernet interfaces");
  }
  return {};
}

// A null record means no routing is active and leaves the roles free. Otherwise the LAN list may
// hold more ports than the plan uses, in a different order, but none of the plan's own may be
// missing.
Status validateRoutingRoles(const Roles& roles, const routingRecord* active) {
  if (!active) return {};
  if (roles.managementInterface != active->plan.management || roles.wanInterface != active->plan.wan)
    return fail(
        "Management and WAN must keep their active routing bindings; migrate those bindings before "
        "changing their roles");
  for (const auto& port : active->plan.physical()) {
    if (!contains(roles.lanInterfaces, port))
      return fail("keep routing-owned interface " + port + " assigned as LAN while routing uses it");
  }
  return {};
}

// An empty optional means that this server keeps no roles at all, which differs from a missing
// file: then the installed management interface is returned with an empty WAN and no LANs. Callers
// have to handle both, and an error besides.
Result<std::optional<Roles>> Server::roles() {
  if (!EnableManagement && RoleConfigPath.empty()) return std::nullopt;
  // With EnableManagement set the fixed path wins even if RoleConfigPath is filled in.
  const std::string path = EnableManagement || RoleConfigPath.empty() ? kRolesPath : RoleConfigPath;
  auto info = platform::lstatPath(path);
  // A missing file is left to the open below, which supplies the fallback. Other lstat failures
  // end the read, so an unreadable path is not taken for unassigned roles.
  if (!info && !info.error().is(platform::kNotFound)) return std::unexpected(info.error());
  if (info && EnableManagement) KIV_TRY(CheckRootPath(kRolesPath, true));
  // Without O_NONBLOCK, opening a FIFO at this path would wait for a writer.
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // Not found is tested again because the file can vanish between the lstat and the open.
    if (!fd.error().is(platform::kNotFound)) return std::unexpected(fd.error());
    auto id = identity();
    if (!id) return std::unexpected(id.error());
    return Roles{id->interface, "", {}};
  }
  auto bytes = platform::readBounded(fd->get(), kMaxRolesFile, "roles file");
  if (!bytes) return std::unexpected(bytes.error());
  Roles r;
  KIV_TRY(strictJSON(*bytes, r));
  return r;
}

// Starts from the kernel's links and keeps a name on one of three grounds: a data port with a
// recorded baseline, an Ethernet interface with a readable configuration and no controller, or a
// profile member still tied to its recorded controller. A failed read for a single interface only
// drops that name; a failed listing fails the call.
Result<std::set<std::string>> Server::roleInterfaces(const Context& ctx, const routingState* state) {
  if (!state) return fail("routing state unavailable for role assignment");
  auto ethernet = ethernetInterfaces(*this, ctx);
  if (!ethernet) return std::unexpected(ethernet.error());
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  const routingRecord* active = state->active ? &*state->active : nullptr;
  const std::vector<std::string> ports = active ? active->plan.physical() : std::vector<std::string>{};
  std::set<std::string> eligible;
  for (const auto& [name, link] : *links) {
    if (name == "lo" || !link.kind.empty() || contains(link.flags, "LOOPBACK")) continue;
    // routingApply takes data ports away from NetworkManager, so they are judged by the profile
    // uuid saved in their baseline and not by live reads. The continue keeps a port with a bad
    // baseline from being tried under the rules below.
    if (contains(ports, name)) {
      auto b = active->baselines.find(name);
      if (b != active->baselines.end() && uuidPattern().matches(b->second.uuid)) eligible.insert(name);
      continue;
    }
    if (!ethernet->contains(name)) continue;
    Request config;
    if (!interfaceConfiguration(*this, ctx, name, config)) continue;
    auto controller = interfaceVRF(*this, ctx, name);
    if (!controller) continue;
    if (controller->empty()) {
      eligible.insert(name);
      continue;
    }
    // A profile-preserved member of the active plan, enslaved to its own VRF's
    // controller, keeps its role.
    if (!active || !contains(active->plan.profileMembers(), name)) continue;
    auto member = active->profiles.find(name);
    auto owner = active->controllers.find(active->plan.memberVRF(name));
    if (member == active->profiles.end() || owner == active->controllers.end()) continue;
    auto current = connectionForInterface(*this, ctx, name);
    // Both halves must hold: the interface still runs the recorded profile, and that profile still
    // points at the recorded controller. A failed read of the connection counts as a mismatch.
    if (current && *current == member->second.uuid && *controller == owner->second.uuid)
      eligible.insert(name);
  }
  return eligible;
}

// True means blocked. An unsettled transaction or a recovery error blocks whatever the change is.
// With an active configuration only management and WAN matter, so a change of LANs alone passes,
// while unknown current roles block.
Result<bool> Server::tlsBlocksRoleChange(const std::optional<Roles>& current, const Roles& next) {
  auto tls = tlsLoad();
  if (!tls) return std::unexpected(tls.error());
  if (tls->transaction &&
      (tls->transaction->status == "pending" || tls->transaction->status == "rollback_failed"))
    return true;
  if (!tls->recoveryError.empty()) return true;
  if (!tls->active) return false;
  return !(current && current->managementInterface == next.managementInterface &&
           current->wanInterface == next.wanInterface);
}

Status Server::saveRoles(const Context& ctx, const Roles& next) {
  auto current = roles();
  if (!current) return std::unexpected(current.error());
  std::string installed;
  // With only RoleConfigPath configured, the management interface already in that file is the one
  // to keep. If the file does not exist yet, roles() has filled it in from the identity, so a
  // first save is held to the same rule.
  if (!EnableManagement && !RoleConfigPath.empty() && *current) {
    installed = (*current)->managementInterface;
  } else {
    auto id = identity();
    if (!id) return std::unexpected(id.error());
    installed = id->interface;
  }
  auto state = routingRead(true);
  if (!state) return std::unexpected(state.error());
  // The checks below use the active record, which an unsettled transaction may still replace.
  if (unsettled(*state)) return fail("finish the pending routing change first");
  // Ports without an active profile are looked up through every saved
  // profile: within one save each of those NetworkManager reads runs once,
  // or a few ports and many profiles run into the route's time limit.
  auto eligible = roleInterfaces(withNMReadMemo(ctx), &*state);
  if (!eligible) return std::unexpected(eligible.error());
  KIV_TRY(validateRoles(next, installed, *eligible));
  KIV_TRY(validateRoutingRoles(next, state->active ? &*state->active : nullptr));
  const std::string bytes = json::encode(toValue(next));
  if (!EnableManagement && !RoleConfigPath.empty()) return atomicFile(RoleConfigPath, bytes, 0640);
  KIV_TRY(CheckRootPath("/etc/kiv", false));
  auto kiv = groupID("kiv");
  if (!kiv) return std::unexpected(kiv.error());
  // The group is set on the new file before it takes the name, so readers of
  // the group never meet a root-only roles file.
  return atomicFile(kRolesPath, bytes, 0640, *kiv);
}

// saveRoles writes through toValue and roles() reads back through this, so the member names here
// and there have to stay the same.
Status decodeValue(const json::Value& v, Roles& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("managementInterface", out.managementInterface),
                           json::member("wanInterface", out.wanInterface),
                           json::member("lanInterfaces", out.lanInterfaces)});
}

json::Value toValue(const Roles& r) {
  return json::Value{{"managementInterface", r.managementInterface},
                     {"wanInterface", r.wanInterface},
                     {"lanInterfaces", r.lanInterfaces}};
}

}  // namespace kiv::hostnetwork
