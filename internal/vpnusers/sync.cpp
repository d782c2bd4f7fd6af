#include "vpnusers/sync.h"

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {

using platform::Status;

namespace {

std::unexpected<platform::Error> failWith(std::string_view message) {
  return platform::fail(std::string(message));
}

}  // namespace

Status syncVICI(const platform::Context& ctx, const Disk& disk, SharedSecretClient& client) {
  if (!validate(disk)) return failWith("invalid VICI synchronization inputs");

  // Whatever the listing's own failure, nothing may be unloaded without it.
  auto ids = client.List(ctx);
  if (!ids) return failWith("VICI credential synchronization could not list keys");

  bool unloadFailed = false;
  for (const auto& id : *ids) {
    if (!id.starts_with(kSecretPrefix)) continue;
    if (!client.Unload(ctx, id)) unloadFailed = true;
  }
  // A secret left behind may belong to an account that is now disabled: loading
  // on top of it would report a state the daemon does not have.
  if (unloadFailed) return failWith("VICI credential synchronization incomplete: unload failed");

  for (const auto& r : disk.users) {
    if (!r.enabled || !r.holds(kIKEv2Password)) continue;
    if (ctx.done()) return failWith("VICI credential synchronization interrupted");
    auto bytes = platform::hexDecode(r.ntHash);
    if (!bytes) return failWith("VICI credential synchronization incomplete: load failed");
    auto loaded = client.LoadNTLM(ctx, secretID(r.username, r.revision), r.username, *bytes);
    platform::wipe(*bytes);
    if (!loaded) return failWith("VICI credential synchronization incomplete: load failed");
  }
  return {};
}

Status Store::SyncVICI(const platform::Context& ctx, SharedSecretClient& client) {
  return withLockedDocument([&](const Disk& disk) { return syncVICI(ctx, disk, client); });
}

}  // namespace kiv::vpnusers
