// The interface IPv4 change as a transaction: a NetworkManager checkpoint that
// rolls the device back by itself, a temporary profile change, the management
// web front moved along, and a journal record written before every step, so a
// confirm, a rollback, the checkpoint's expiry or a restart at any point all end
// in a defined state.
#include <charconv>

#include "hostnetwork/patterns.h"
#include "hostnetwork/profiles.h"
#include "hostnetwork/transition.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// NetworkManager rolls the device back by itself this long after the checkpoint
// was made (or after confirmation pushed it away).
constexpr auto kCheckpointTimeout = 120s;
// With the 120 s checkpoint, a change can be confirmed until about 105 s after it was prepared;
// later than that, confirm refuses because the device might roll back while the profile is being
// written.
constexpr auto kConfirmMargin = 15s;
// Lets the 202 answer reach the administrator before the interface changes.
constexpr auto kAfterReply = 2s;
// Counted from the moment activate holds the lock, and shorter than the 120 s checkpoint.
constexpr auto kActivateDeadline = 90s;
constexpr auto kFinishDeadline = 60s;
// A budget separate from the caller's, because the confirmation that failed may already have used
// up its own deadline.
constexpr auto kConfirmRollbackDeadline = 45s;

constexpr char kDevicePrefix[] = "/org/freedesktop/NetworkManager/Devices/";
constexpr char kCheckpointPrefix[] = "/org/freedesktop/NetworkManager/Checkpoint/";
constexpr char kSettingsPrefix[] = "/org/freedesktop/NetworkManager/Settings/";


// Splits on runs of whitespace, so leading, trailing and repeated blanks yield no empty fields,
// and blank input yields an empty vector. The views point into s, which must outlive the result.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto b = s.find_first_not_of(kSpace); b != std::string_view::npos;
       b = s.find_first_not_of(kSpace, b)) {
    const auto e = s.find_first_of(kSpace, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e;
  }
  return out;
}

// Looks at the error alone and drops the output, so callers that need the output must keep the
// CommandResult and parse it themselves.
Status ran(const platform::CommandResult& r) {
  if (r.error) return std::unexpected(*r.error);
  return {};
}

// Zero tells NetworkManager to set no automatic rollback, which suits a change that activate
// confirms itself without waiting for the administrator. Otherwise this gives "120". Only
// tx.request is read, so prepare can call it on a transaction that is barely filled in.
std::string timeout(const Transaction& tx) {
  return tx.request.commitImmediately ? "0" : std::to_string(kCheckpointTimeout.count());
}

// What activation and confirmation write to the profile.
std::vector<std::string> requestedProperties(const Transaction& tx) {
  // originalAutoconnect is an optional, and the test below asks whether a value was recorded, not
  // whether it was true. A profile recorded as "no" therefore also gets "yes" here; restoreProfile
  // puts the recorded value back.
  auto props = networkProperties(tx.request);
  // The checkpoint brings the device back only while the profile may connect.
  if (tx.originalAutoconnect) props.insert(props.end(), {"connection.autoconnect", "yes"});
  return props;
}

// Takes head by value so callers can pass a braced list. The nmcli verb and profile UUID must come
// first, followed by the property and value pairs.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The request as the saved profile reads back: the read-back names the DNS mode
// from the method and ignore-auto-dns alone, so a static request without servers
// (whose profile ignores no automatic DNS) still compares equal to it.
Request asReadBack(Request r) {
  // The list alternates names and values, and index 9 holds the ignore-auto-dns value, the same
  // slot restoreProfile overwrites. Reordering networkProperties would break both places. For
  // example, a non-static request with servers and "no" in that slot becomes "combined", and
  // without servers "automatic".
  const auto props = networkProperties(r);
  const bool ignoresAuto = props[9] == "yes";
  if (r.method == "static" || ignoresAuto)
    r.dnsMode = "manual";
  else
    r.dnsMode = r.dns.empty() ? "automatic" : "combined";
  return r;
}

// a{su} N device result …: every device must have been put back (result 0).
Status rollbackResult(std::string_view output) {
  // One restored device reads as four fields: the signature, the count 1, the device path and the
  // result 0. That satisfies 2 * 1 + 2 == 4.
  const auto f = fields(output);
  std::size_t n = 0;
  if (f.size() < 2 || f[0] != "a{su}") return fail("invalid rollback result");
  // The whole field must be a number, and a count of zero is refused because then no device was
  // put back. Checking n against the field count first keeps 2 * n + 2 from overflowing on an
  // absurd count.
  const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), n);
  if (ec != std::errc() || end != f[1].data() + f[1].size() || n < 1 || n > f.size() ||
      f.size() != 2 * n + 2)
    return fail("invalid rollback result");
  // Results sit at every second index from 3 on, each after its device path: 3 for the first
  // device, 5 for the second.
  for (std::size_t i = 3; i < f.size(); i += 2)
    if (f[i] != "0") return fail("NetworkManager restore failed; use console recovery");
  return {};
}

// Always an error: the first failure alone if the follow-up worked, otherwise both messages on
// separate lines.
Status joined(const Error& first, const Status& second) {
  if (second) return std::unexpected(first);
  return fail(first.message() + "\n" + second.error().message());
}

}  // namespace

// ---- Preparation ----

Result<Transaction> Server::prepare(const Context& ctx, const std::string& owner,
                                    const Request& request) {
  // Everything that can refuse the request is looked up before the checkpoint is created, so the
  // early returns have no checkpoint to undo. Once it exists, failures must go through abandon.
  const std::string& name = request.interface;
  auto managed = ethernetInterfaces(*this, ctx);
  if (!managed || !managed->contains(name)) return fail("select a managed Ethernet interface");

  Request original;
  KIV_TRY(interfaceConfiguration(*this, ctx, name, original));
  auto uuid = connectionForInterface(*this, ctx, name);
  if (!uuid) return std::unexpected(uuid.error());
  auto policy = prepareProfilePolicyEdit(ctx, name, *uuid);
  if (!policy) return std::unexpected(policy.error());

  // Recorded separately from the original configuration, because the DNS mode read back there is
  // not enough to reproduce this flag exactly. restoreProfile writes it back verbatim.
  auto dns = nm(ctx, {"-g", "ipv4.ignore-auto-dns", "connection", "show", "uuid", *uuid});
  const std::string ignoreAuto = std::string(platform::trimSpace(dns.output));
  if (!dns.ok() || (ignoreAuto != "yes" && ignoreAuto != "no"))
    return fail("saved DNS policy unavailable");

  // The device may be running a different profile from the saved one, or none. The comparison with
  // the saved UUID further down becomes wasActive, which decides whether a rollback brings the
  // profile up again.
  auto running = nm(ctx, {"-g", "GENERAL.CON-UUID", "device", "show", name});
  KIV_TRY(ran(running));

  auto autoconnect = profileAutoconnect(*this, ctx, *uuid);
  if (!autoconnect) return std::unexpected(autoconnect.error());
  auto neverDefault = profileNeverDefault(*this, ctx, *uuid);
  if (!neverDefault) return std::unexpected(neverDefault.error());

  auto shape = nm(ctx, {"-g",
                        "connection.type,connection.master,connection.slave-type,"
                        "connection.interface-name",
                        "connection", "show", "uuid", *uuid});
  // Four properties were asked for, so any other number of lines means the answer cannot be
  // matched to them. The last is the interface name: empty means the profile is bound to no
  // interface, and a different name means it belongs to another one.
  const std::vector<std::string> lines = nmFieldLines(shape.output);
  if (!shape.ok() || lines.size() != 4 || !editableEthernetProfile(lines) ||
      (!lines[3].empty() && lines[3] != name))
    return fail("unsupported Ethernet profile; only plain Ethernet or VRF members can be edited");

  // Unsaved edits, a generated or an in-memory profile would be lost or kept
  // by the checkpoint in ways the journal cannot put back.
  auto settings =
      command(ctx, kBusctl,
              {"--system", "call", "org.freedesktop.NetworkManager",
               "/org/freedesktop/NetworkManager/Settings",
               "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid", "s", *uuid});
  KIV_TRY(ran(settings));
  auto settingsPath = busObject(settings.output, kSettingsPrefix);
  if (!settingsPath) return std::unexpected(settingsPath.error());
  auto flags = command(ctx, kBusctl,
                       {"--system", "get-property", "org.freedesktop.NetworkManager", *settingsPath,
                        "org.freedesktop.NetworkManager.Settings.Connection", "Flags"});
  // busctl prints the type before the value, so this accepts only an unsigned integer with no flag
  // set.
  if (!flags.ok() || std::string(platform::trimSpace(flags.output)) != "u 0")
    return fail("a saved unmodified profile is required");

  auto transition = prepareTransition(*this, ctx, request);
  if (!transition) return std::unexpected(transition.error());

  auto device = bus(ctx, "GetDeviceByIpIface", "s", {name});
  KIV_TRY(ran(device));
  auto devicePath = busObject(device.output, kDevicePrefix);
  if (!devicePath) return std::unexpected(devicePath.error());

  Transaction tx;
  // Must be set before the checkpoint call, since timeout reads commitImmediately from it.
  tx.request = request;
  // busctl takes an array as its length followed by the elements, hence "1" before the single
  // device path. The rollback timeout and the flags come after it.
  auto created = bus(ctx, "CheckpointCreate", "aouu", {"1", *devicePath, timeout(tx), "0"});
  if (!created.ok()) return fail("NetworkManager cannot create rollback checkpoint");
  auto checkpoint = busObject(created.output, kCheckpointPrefix);
  if (!checkpoint) return std::unexpected(checkpoint.error());

  // From here on a failure must not leave the checkpoint to roll the device back
  // later for a change that never happened.
  auto abandon = [&](const Error& e) -> Result<Transaction> {
    (void)bus(ctx, "CheckpointRollback", "o", {*checkpoint});
    return std::unexpected(e);
  };
  // The delayed tasks carry this id and compare it with the journal, so a task left over from one
  // transaction does nothing to a later one.
  auto id = platform::randomBytes(32);
  if (!id) return abandon(id.error());

  tx.id = platform::base64URLEncode(*id);
  tx.owner = owner;
  tx.status = "pending";
  tx.applied = false;
  tx.expiresAt = now() + kCheckpointTimeout;
  tx.connectionUUID = *uuid;
  tx.checkpoint = *checkpoint;
  tx.transition = std::move(*transition);
  tx.original = std::move(original);
  tx.originalIgnoreAutoDNS = ignoreAuto == "yes";
  tx.originalAutoconnect = *autoconnect;
  tx.originalNeverDefault = *neverDefault;
  tx.wasActive = std::string(platform::trimSpace(running.output)) == *uuid;
  tx.profilePolicy = std::move(*policy);
  if (tx.transition) {
    tx.managementUrls.push_back("https://" + tx.transition->oldAddress + "/");
    if (!tx.transition->newAddress.empty())
      tx.managementUrls.push_back("https://" + tx.transition->newAddress + "/");
  }
  // Without a journal record, neither the delayed tasks nor a restart could find the checkpoint
  // again, so it is rolled back at once.
  if (auto s = save(*this, tx); !s) return abandon(s.error());
  return tx;
}

// ---- The tasks after the answer ----

void Server::activateAfterReply(const std::string& id) {
  // The id is copied into the task because the caller's string may be gone by the time the delay
  // ends. If the sleep is cut short, the change is not activated and the record stays pending.
  tasks.start([this, id](const Context& alive) {
    if (alive.sleep(kAfterReply)) activate(id);
  });
}

void Server::finishAfterReply(const std::string& id, bool confirmIt) {
  tasks.start([this, id, confirmIt](const Context& alive) {
    if (alive.sleep(kAfterReply)) finish(id, confirmIt);
  });
}

void Server::activate(const std::string& id) {
  // Held for the whole activation, so a confirmation or rollback through finish waits until the
  // outcome is journaled.
  std::lock_guard held(mu);
  const Context ctx = tasks.context().withTimeout(kActivateDeadline);
  auto loaded = load();
  if (!loaded || !*loaded || (*loaded)->id != id || (*loaded)->status != "pending") return;
  // The checkpoint may have gone during the delay. refresh then settles the transaction, which
  // still counts as success, so the status has to be checked again.
  if (!refresh(ctx, *loaded) || (*loaded)->status != "pending") return;
  Transaction& tx = **loaded;

  if (auto s = vpnProfilesSuspend(ctx); !s) {
    tx.error = s.error().message();
    (void)rollback(ctx, tx);
    (void)save(*this, tx);
    return;
  }

  // The temporary modification leaves the profile on disk as it was; confirm repeats the same
  // properties permanently. Each step runs only if the one before succeeded, and the management
  // front moves last, once the interface is up with its new configuration.
  const auto props = requestedProperties(tx);
  Status live =
      ran(nm(ctx, with({"connection", "modify", "--temporary", "uuid", tx.connectionUUID}, props)));
  if (live)
    live = ran(nm(ctx, {"--wait", "25", "connection", "up", "uuid", tx.connectionUUID, "ifname",
                        tx.request.interface}));
  if (live) live = activateTransition(*this, ctx, tx);
  if (!live) {
    tx.error = "network activation failed";
    if (auto r = rollback(ctx, tx); !r) tx.error += "; rollback failed: " + r.error().message();
    (void)save(*this, tx);
    return;
  }

  // confirm refuses a transaction without this flag, so it is set and saved only after every
  // activation step worked. If it cannot be journaled, the change is undone.
  tx.applied = true;
  if (!save(*this, tx)) {
    (void)rollback(ctx, tx);
    return;
  }
  if (tx.request.commitImmediately) {
    if (auto c = confirm(ctx, tx); !c) {
      tx.error = "Configuration could not be saved: " + c.error().message();
      (void)save(*this, tx);
    }
  }
}

void Server::finish(const std::string& id, bool confirmIt) {
  std::lock_guard held(mu);
  const Context ctx = tasks.context().withTimeout(kFinishDeadline);
  auto loaded = load();
  if (loaded && *loaded && (*loaded)->id == id && (*loaded)->status == "pending") {
    Status done = refresh(ctx, *loaded);
    Transaction& tx = **loaded;
    // Success with another status means refresh already settled the transaction, and nothing is
    // left to confirm or roll back.
    if (done && tx.status == "pending") done = confirmIt ? confirm(ctx, tx) : rollback(ctx, tx);
    if (!done) {
      tx.error = "network completion failed; recovery will retry";
      (void)save(*this, tx);
    }
  }
  finishing.clear();
}

// ---- Confirmation and rollback ----

Status Server::confirm(const Context& ctx, Transaction& tx) {
  // With 14 s left the confirmation is refused, with 15 s it goes ahead. A missing expiry counts
  // as too late, while an immediate commit skips the deadline because its checkpoint has no
  // timeout.
  if (!tx.applied ||
      (!tx.request.commitImmediately && (!tx.expiresAt || *tx.expiresAt - now() < kConfirmMargin)))
    return fail("change not ready or confirmation deadline too close");
  // The device must not be rolled back under the confirmation's feet.
  KIV_TRY(ran(bus(ctx, "CheckpointAdjustRollbackTimeout", "ou", {tx.checkpoint, timeout(tx)})));
  tx.expiresAt = now() + kCheckpointTimeout;
  KIV_TRY(save(*this, tx));

  // The order matters. commitReady is journaled after the permanent writes but before the
  // checkpoint is destroyed, so a restart in between lets refresh recognise a finished
  // confirmation. Destroying first would make an interruption look like an expired checkpoint, and
  // the change would be undone.
  auto permanent = [&]() -> Status {
    KIV_TRY(ran(nm(
        ctx, with({"connection", "modify", "uuid", tx.connectionUUID}, requestedProperties(tx)))));
    KIV_TRY(commitTransition(*this, ctx, tx));
    KIV_TRY(updateProfilePolicy(ctx, tx, false));
    tx.commitReady = true;
    KIV_TRY(save(*this, tx));
    return ran(bus(ctx, "CheckpointDestroy", "o", {tx.checkpoint}));
  }();
  if (!permanent) {
    const Context own = tasks.context().withTimeout(kConfirmRollbackDeadline);
    return joined(permanent.error(), rollback(own, tx));
  }

  tx.request.commitImmediately = false;
  tx.profilePolicy.reset();
  tx.status = "confirmed";
  KIV_TRY(save(*this, tx));
  // Released only after the final status is on record; a failed save returns earlier and keeps
  // maintenance held.
  releaseMaintenance(MaintenanceHolder::interfaceChange);
  (void)vpnProfilesRecover(ctx);
  return {};
}

Status Server::rollback(const Context& ctx, Transaction& tx) {
  // The device goes back first, then the saved profile, the management front and the profile
  // policy. A failure on the way returns with the status still pending. As NetworkManager drops a
  // checkpoint once it is rolled back, the next refresh finds it gone and can complete the work
  // through recoverExpiredProfile.
  auto result = bus(ctx, "CheckpointRollback", "o", {tx.checkpoint});
  KIV_TRY(ran(result));
  KIV_TRY(rollbackResult(result.output));
  KIV_TRY(restoreProfile(ctx, tx));
  KIV_TRY(restoreTransition(*this, ctx, tx));
  KIV_TRY(updateProfilePolicy(ctx, tx, true));
  tx.profilePolicy.reset();
  tx.status = "rolled_back";
  tx.applied = false;
  KIV_TRY(save(*this, tx));
  releaseMaintenance(MaintenanceHolder::interfaceChange);
  (void)vpnProfilesRecover(ctx);
  return {};
}

// ---- Settling a vanished checkpoint ----

Status Server::refresh(const Context& ctx, std::optional<Transaction>& loaded) {
  // Success does not mean the transaction is still open: it may have become confirmed or
  // rolled_back here, so callers look at the status afterwards.
  if (!loaded || loaded->status != "pending") return {};
  Transaction& tx = *loaded;
  auto live =
      command(ctx, kBusctl,
              {"--system", "get-property", "org.freedesktop.NetworkManager",
               "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Checkpoints"});
  KIV_TRY(ran(live));
  // The quotes make the match exact; without them checkpoint 1 would also be found inside the path
  // of checkpoint 12.
  if (live.output.find("\"" + tx.checkpoint + "\"") != std::string::npos) return {};

  // The checkpoint is gone: NetworkManager rolled the device back at its
  // timeout or restarted, or a confirmation destroyed it and was cut short
  // before its last journal write. Only the last case, with the profile saved
  // as asked, counts as confirmed.
  if (tx.commitReady) {
    Request saved;
    KIV_TRY(interfaceConfiguration(*this, ctx, tx.request.interface, saved));
    // The request is first put in the form the read-back uses, otherwise a DNS mode that was
    // merely named differently would look like an uncommitted change.
    bool committed = networkProperties(saved) == networkProperties(asReadBack(tx.request));
    // Confirmation writes autoconnect "yes" whenever an original value was recorded, so a profile
    // that reads back "no" was not fully saved and falls through to recovery.
    if (committed && tx.originalAutoconnect) {
      auto on = profileAutoconnect(*this, ctx, tx.connectionUUID);
      if (!on) return std::unexpected(on.error());
      committed = *on;
    }
    if (committed) {
      KIV_TRY(updateProfilePolicy(ctx, tx, false));
      tx.request.commitImmediately = false;
      tx.profilePolicy.reset();
      tx.status = "confirmed";
      KIV_TRY(save(*this, tx));
      releaseMaintenance(MaintenanceHolder::interfaceChange);
      return {};
    }
  }
  return recoverExpiredProfile(ctx, tx);
}

// The same restoration as rollback without the checkpoint call, since there is no checkpoint left
// to roll back. The status changes only after all three restore steps succeed, so a failed attempt
// stays pending.
Status Server::recoverExpiredProfile(const Context& ctx, Transaction& tx) {
  KIV_TRY(restoreProfile(ctx, tx));
  KIV_TRY(restoreTransition(*this, ctx, tx));
  KIV_TRY(updateProfilePolicy(ctx, tx, true));
  tx.profilePolicy.reset();
  tx.status = "rolled_back";
  tx.applied = false;
  tx.error = "checkpoint expired or removed; previous saved configuration retained";
  KIV_TRY(save(*this, tx));
  releaseMaintenance(MaintenanceHolder::interfaceChange);
  (void)vpnProfilesRecover(ctx);
  return {};
}

Status Server::restoreProfile(const Context& ctx, Transaction& tx) {
  if (!tx.original) return fail("original network configuration unavailable");
  const std::string& uuid = tx.connectionUUID;
  // A device that is gone answers no profile; the saved profile is still put back.
  const std::string running =
      std::string(platform::trimSpace(nm(ctx, {"-g", "GENERAL.CON-UUID", "device", "show", tx.request.interface}).output));
  // Another profile on the interface means someone switched it in the meantime, and activating the
  // old one would displace it. Output that is not a UUID, such as an empty answer, passes.
  if (uuidPattern().matches(running) && running != uuid)
    return fail("interface now uses another profile; console recovery required");

  auto props = networkProperties(*tx.original);
  // Replaces the value derived from the DNS mode with the one recorded by prepare.
  props[9] = tx.originalIgnoreAutoDNS ? "yes" : "no";
  if (tx.originalNeverDefault)
    props.insert(props.end(), {"ipv4.never-default", *tx.originalNeverDefault ? "yes" : "no"});
  if (tx.originalAutoconnect)
    props.insert(props.end(), {"connection.autoconnect", *tx.originalAutoconnect ? "yes" : "no"});
  KIV_TRY(ran(nm(ctx, with({"connection", "modify", "uuid", uuid}, props))));

  // A profile that ran before is brought up again so the device uses the restored settings. One
  // that was idle before but runs now was started by the change and is taken down; otherwise the
  // device is left alone.
  if (tx.wasActive)
    return ran(nm(
        ctx, {"--wait", "25", "connection", "up", "uuid", uuid, "ifname", tx.request.interface}));
  if (running == uuid) return ran(nm(ctx, {"--wait", "25", "connection", "down", "uuid", uuid}));
  return {};
}

}  // namespace kiv::hostnetwork
