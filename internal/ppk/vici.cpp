/*
 * Keeps one credential in charon in step with the store. Watch unloads it once, then repeats
 * Reconcile, which lists charon's keys, asks the resolver for the stored key and loads or unloads
 * where the two differ; a last unload follows the loop. All of this goes through SharedClient,
 * which VICI implements with requests over one socket session. Key identities are checked before a
 * request names them.
 */
#include "ppk/vici.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/ipv4.h"
#include "ppk/files_linux.h"

namespace kiv::ppk {

using platform::Context;
using platform::SecretBytes;
using platform::ViciMessage;

namespace {

const RE2& identifierPattern() {
  // Built once and shared by later calls. One leading character plus up to 125 more allows 126 in
  // all.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]{0,125}$");
  return re;
}

std::unexpected<platform::Error> failWith(std::string_view message) {
  return platform::fail(std::string(message));
}

// The size test refuses the bare prefix. "kiv-ppk:kiv-key-1" passes because "kiv-key-1" is a valid
// key identity.
bool ownIdentity(std::string_view id) {
  return id.size() > kCredentialPrefix.size() && id.starts_with(kCredentialPrefix) &&
         ValidKeyID(id.substr(kCredentialPrefix.size()));
}

bool listed(const std::vector<std::string>& keys, std::string_view id) {
  return std::find(keys.begin(), keys.end(), id) != keys.end();
}

}  // namespace

bool matchesIdentifierPattern(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), identifierPattern());
}

bool ValidKeyID(std::string_view text) {
  if (text == "0.0.0.0" || !matchesIdentifierPattern(text)) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  // An address range would name a pool, not a key.
  if (auto dash = text.find('-'); dash != std::string_view::npos)
    if (platform::parseIPv4(text.substr(0, dash)) && platform::parseIPv4(text.substr(dash + 1)))
      return false;
  return true;
}

Result<std::vector<std::string>> VICI::List(const Context& ctx) {
  auto answer = client_.request(ctx, platform::kViciGetShared, {});
  if (!answer) return failWith("PPK VICI list failed");
  const auto* keys = answer->list("keys");
  // An answer without a "keys" list is an error, not an empty list.
  if (keys == nullptr || keys->size() > kMaxListedKeys) return failWith("PPK VICI list invalid");
  return *keys;
}

Status VICI::Load(const Context& ctx, std::string_view id, std::string_view owner,
                  const SecretBytes& key) {
  if (!ValidKeyID(owner) || id != std::string(kCredentialPrefix) + std::string(owner) || key.size() != 32)
    return std::unexpected(errState());
  ViciMessage req;
  req.add("id", std::string(id))
      .add("type", "ppk")
      .add("data", std::string(key.view()))
      .addList("owners", {std::string(owner)});
  auto answer = client_.request(ctx, platform::kViciLoadShared, req);
  // The request holds a plain copy of the key, so it is wiped before the answer is looked at,
  // whether the call succeeded or not.
  req.wipe();
  const std::string* ok = answer ? answer->value("success") : nullptr;
  if (ok == nullptr || *ok != "yes") return failWith("PPK VICI load failed");
  return {};
}

Status VICI::Unload(const Context& ctx, std::string_view id) {
  if (!ownIdentity(id)) return std::unexpected(errState());
  if (!client_.connected()) {
    // The path is checked again before reconnecting, as OpenVICI did the first time. List and Load
    // do not reconnect.
    if (!checkSocket(socketPath_)) return failWith("PPK VICI unload failed");
    auto c = platform::ViciClient::connect(ctx, socketPath_, kCallLimit);
    if (!c) return failWith("PPK VICI unload failed");
    client_ = std::move(*c);
  }
  ViciMessage req;
  req.add("id", std::string(id));
  auto answer = client_.request(ctx, platform::kViciUnloadShared, req);
  const std::string* ok = answer ? answer->value("success") : nullptr;
  if (ok == nullptr || *ok != "yes") return failWith("PPK VICI unload failed");
  return {};
}

void VICI::Close() { (void)client_.close(); }

Result<VICI> OpenVICI(const Context& ctx, const std::string& socketPath) {
  if (!checkSocket(socketPath)) return failWith("PPK requires a root-only local VICI socket");
  auto c = platform::ViciClient::connect(ctx, socketPath, kCallLimit);
  if (!c) return failWith("cannot connect to PPK VICI socket");
  return VICI(std::move(*c), socketPath);
}

Status Reconcile(const Context& ctx, SharedClient* client, std::string_view keyID,
                 const Resolver& resolve, ppkexchange::TimePoint now) {
  if (client == nullptr || !resolve || !ValidKeyID(keyID)) return std::unexpected(errState());
  const std::string id = std::string(kCredentialPrefix) + std::string(keyID);
  auto keys = client->List(ctx);
  if (!keys) return std::unexpected(keys.error());
  Resolution r = resolve(now);  // its key clears itself on every way out
  if (!r.status || r.binding.KeyID != keyID || r.key.size() != 32) {
    if (listed(*keys, id)) KIV_TRY(client->Unload(ctx, id));
    // Having no active key is a normal state, so the step succeeds and Watch keeps going. Any
    // other failure, a different KeyID or a wrong key length ends it.
    if (!r.status && r.status.error().is(ppkexchange::kUnavailable)) return {};
    return failWith("PPK state unavailable; owned daemon credential unloaded");
  }
  // A loaded credential stays as it is, even when the store now holds
  // another key under the same identity.
  if (listed(*keys, id)) return {};
  KIV_TRY(client->Load(ctx, id, keyID, r.key));
  auto again = client->List(ctx);
  // A "yes" to the load is not taken as proof; the credential must also show up in a fresh list.
  if (!again || !listed(*again, id)) {
    (void)client->Unload(ctx, id);
    return failWith("PPK daemon did not confirm credential");
  }
  return {};
}

Status Watch(const Context& ctx, SharedClient* client, std::string_view keyID,
             const Resolver& resolve) {
  if (client == nullptr || !ValidKeyID(keyID)) return std::unexpected(errState());
  const std::string id = std::string(kCredentialPrefix) + std::string(keyID);
  // Reconcile leaves a listed credential alone, so one left from an earlier run has to go first or
  // its old key would stay in use.
  KIV_TRY(client->Unload(ctx.withTimeout(kCallLimit), id));
  Status result;
  auto next = Context::Clock::now();
  for (;;) {
    auto step = Reconcile(ctx.withTimeout(kCallLimit), client, keyID, resolve,
                          std::chrono::system_clock::now());
    if (!step) {
      result = step;
      break;
    }
    // Ticks missed while a step ran are dropped, not made up.
    const auto now = Context::Clock::now();
    // If the step due at 2 s ends at 6.5 s, next moves through 4 and 6 to 8, and the wait is 1.5
    // s.
    do next += kStepPeriod;
    while (next <= now);
    // A sleep cut short by the context ends the loop with result still at success.
    if (!ctx.sleep(next - now)) break;
  }
  // The final unload runs under its own limit, also after a stop signal.
  (void)client->Unload(Context::background().withTimeout(kCallLimit), id);
  return result;
}

Status Unload(const Context& ctx, SharedClient* client, std::string_view keyID) {
  if (client == nullptr || !ValidKeyID(keyID)) return std::unexpected(errState());
  return client->Unload(ctx.withTimeout(kCallLimit), std::string(kCredentialPrefix) + std::string(keyID));
}

}  // namespace kiv::ppk
