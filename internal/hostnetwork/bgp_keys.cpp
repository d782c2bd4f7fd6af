// The BGP key store's records and rules, the edit of a keychain, the file's
// form, and the daemon's load, save, list and edit routes, apply and start-up
// recovery of an unfinished edit.
#include "hostnetwork/bgp_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
namespace http = platform::http;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Keeps BGP passwords in one JSON file and carries each change through to BIRD. Bytes from disk
// pass bgpKeysDecode and a store going back passes bgpKeysEncode, with BGPKeychain::validate
// applied on both ways. An edit runs load, bgpKeysEdit on a copy, save with Pending set,
// bgpKeysApply, then save with Pending cleared. The flag on disk is what ties the route to
// start-up: if the process dies between the two saves, bgpKeysRecover finds it and applies
// whatever store is there. Generation guards against edits based on an outdated list.
constexpr char kFIPSFlag[] = "/proc/sys/crypto/fips_enabled";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
// The refusal sentences in validate spell out both this limit and the next one as text, so a new
// value here needs new wording there.
constexpr std::size_t kChainKeyLimit = 16;
constexpr std::size_t kSecretLimit = 80;

// Bytes above 126 fail whether char is signed or not: a signed char makes them negative, an
// unsigned one leaves them at 128 or more.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 32 && c <= 126; });
}

// The set holds views into the chains' own names, so the vector must stay unchanged while this
// runs. Names must differ even between modes: an "edge" for md5 and an "edge" for tcp-ao count as
// duplicates.
bool uniqueNames(const std::vector<BGPKeychain>& chains) {
  std::set<std::string_view> seen;
  for (const auto& c : chains) {
    if (!seen.insert(c.Name).second) return false;
  }
  return true;
}

json::Value publicChain(const BGPKeychain& c) {
  json::Value keys = json::Value::array();
  // The key is taken by value on purpose: clearing the secret touches only this copy, and toValue
  // leaves an empty secret out. Iterating by reference to a mutable chain would wipe the stored
  // keys.
  for (BGPKey k : c.Keys) {
    k.Secret.clear();
    keys.push_back(toValue(k));
  }
  return {{"name", c.Name}, {"mode", c.Mode}, {"keys", std::move(keys)}};
}

}  // namespace

// ---- Records ----

Status BGPKeychain::validate() const {
  KIV_TRY((BGPAuthentication{Mode, Name}.Validate()));
  if (Keys.empty() || Keys.size() > kChainKeyLimit) return fail("a keychain requires 1 to 16 keys");
  const bool ao = Mode == "tcp-ao";
  // Send and receive IDs are tracked in separate sets, so one TCP-AO key may use the same number
  // for both, and one key's send ID may equal another's receive ID.
  std::set<std::uint8_t> ids, sends, receives;
  int preferred = 0;
  bool usable = false;
  for (const auto& k : Keys) {
    // The ao test comes first, so for MD5 the send and receive IDs are not compared. Two MD5 keys
    // with IDs 1 and 2 that both leave sendId and receiveId at 0 pass; under TCP-AO the second
    // would be refused.
    if (!ids.insert(k.ID).second || (ao && (!sends.insert(k.SendID).second || !receives.insert(k.ReceiveID).second)))
      return fail("key IDs, send IDs and receive IDs must be unique");
    if (k.Secret.empty() || k.Secret.size() > kSecretLimit)
      return fail("keys require 1 to 80 printable ASCII characters");
    if (!printable(k.Secret)) return fail("keys require printable ASCII characters");
    const bool algorithm = ao ? (k.Algorithm == "hmac-sha1-96" || k.Algorithm == "hmac-sha256") : k.Algorithm == "md5";
    if (!algorithm) return fail("unsupported key algorithm");
    // Because of this rule a key in use cannot be retired directly: another key has to be
    // preferred first, and then the old one deprecated.
    if (k.Preferred && k.Deprecated) return fail("the preferred key cannot be deprecated");
    preferred += k.Preferred ? 1 : 0;
    usable = usable || !k.Deprecated;
  }
  // Zero preferred keys is as wrong as two, so any code that moves the preference must clear the
  // old flag and set the new one before validating.
  if (preferred != 1 || !usable) return fail("choose exactly one preferred key");
  return {};
}

// A null auth succeeds with a null pointer, so callers must test the pointer as well as the
// result. The pointer refers into Chains and dies with the store or with a change to that vector.
Result<const BGPKeychain*> bgpKeyStore::chain(const BGPAuthentication* auth) const {
  if (!auth) return nullptr;
  for (const auto& c : Chains) {
    if (c.Name == auth->keychain && c.Mode == auth->mode) return &c;
  }
  return fail(fmt::format("keychain {} is not configured for {}", auth->keychain, auth->mode));
}

Status decodeValue(const json::Value& v, BGPKey& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("id", out.ID), json::member("sendId", out.SendID),
                           json::member("receiveId", out.ReceiveID), json::member("algorithm", out.Algorithm),
                           json::member("preferred", out.Preferred), json::member("deprecated", out.Deprecated),
                           json::member("secret", out.Secret)});
}

Status decodeValue(const json::Value& v, BGPKeyRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("operation", out.Operation), json::member("generation", out.Generation),
                           json::member("chain", out.Chain), json::member("mode", out.Mode),
                           json::member("key", out.Key), json::member("id", out.ID)});
}

Status decodeValue(const json::Value& v, BGPKeychain& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("name", out.Name), json::member("mode", out.Mode),
                                 json::member("keys", out.Keys)});
}

Status decodeValue(const json::Value& v, bgpKeyStore& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("version", out.Version), json::member("generation", out.Generation),
                           json::member("pending", out.Pending), json::member("chains", out.Chains)});
}

json::Value toValue(const BGPKey& k) {
  json::Value v{{"id", k.ID},
                {"sendId", k.SendID},
                {"receiveId", k.ReceiveID},
                {"algorithm", k.Algorithm},
                {"preferred", k.Preferred},
                {"deprecated", k.Deprecated}};
  // publicChain relies on this omission to keep secrets out of answers; writing an empty member
  // instead would change the list's form.
  if (!k.Secret.empty()) v["secret"] = k.Secret;
  return v;
}

json::Value toValue(const BGPKeyRequest& r) {
  json::Value v{{"operation", r.Operation}, {"generation", r.Generation}, {"chain", r.Chain}};
  if (!r.Mode.empty()) v["mode"] = r.Mode;
  if (r.Key) v["key"] = toValue(*r.Key);
  if (r.ID != 0) v["id"] = r.ID;
  return v;
}

json::Value toValue(const BGPKeychain& c) {
  json::Value keys = json::Value::array();
  for (const auto& k : c.Keys) keys.push_back(toValue(k));
  return {{"name", c.Name}, {"mode", c.Mode}, {"keys", std::move(keys)}};
}

json::Value toValue(const bgpKeyStore& s) {
  json::Value v{{"version", s.Version}, {"generation", s.Generation}};
  if (s.Pending) v["pending"] = true;
  json::Value chains = json::Value::array();
  for (const auto& c : s.Chains) chains.push_back(toValue(c));
  v["chains"] = std::move(chains);
  return v;
}

// ---- The file ----

Result<bgpKeyStore> bgpKeysDecode(std::string_view bytes) {
  const Error invalid("BGP key store is invalid");
  bgpKeyStore store;
  // The struct's default is 1, which would let a file without a version member pass the check
  // below. Starting from 0 makes the member mandatory.
  store.Version = 0;
  json::ParseOptions p;
  // A replaced byte becomes a non-ASCII character, so inside a secret it is still refused, by the
  // printable check in validate.
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(bytes, p);
  json::DecodeOptions d;
  d.refuseUnknown = false;  // a later version's members do not make a store unreadable
  // Syntax errors, wrong types and broken rules end in the same sentence, so the caller learns
  // nothing about which key or chain failed.
  if (!v || !decodeValue(*v, store, d)) return std::unexpected(invalid);
  if (store.Version != 1 || store.Chains.size() > kBGPKeychainLimit || !uniqueNames(store.Chains))
    return std::unexpected(invalid);
  for (const auto& c : store.Chains) {
    if (!c.validate()) return std::unexpected(invalid);
  }
  return store;
}

Result<std::string> bgpKeysEncode(const bgpKeyStore& store) {
  if (store.Chains.size() > kBGPKeychainLimit) return fail("at most 256 keychains are supported");
  // Unlike the decoder, this passes on the sentence of the rule that failed, so an edit refused at
  // save time can say why.
  for (const auto& c : store.Chains) KIV_TRY(c.validate());
  if (!uniqueNames(store.Chains)) return fail("duplicate keychain");
  // The version is set on a copy, so the caller's store keeps its own value and the file still
  // says 1.
  bgpKeyStore written = store;
  written.Version = 1;
  std::string bytes;
  try {
    bytes = json::encode(toValue(written));
  } catch (...) {
    return fail("cannot encode BGP key store");
  }
  // Load refuses a larger file, and a daemon whose store cannot load does not start.
  if (bytes.size() > kBGPKeyStoreLimit) return fail("BGP key store is full");
  return bytes;
}

// ---- The edit ----

std::expected<bgpKeyStore, bgpKeyRefusal> bgpKeysEdit(const bgpKeyStore& store, const BGPKeyRequest& r) {
  auto refuse = [](int status, std::string message) {
    return std::unexpected(bgpKeyRefusal{status, std::move(message)});
  };
  // Work happens on a copy because the route still needs the unedited store to restore the old
  // keys if BIRD refuses the new ones.
  bgpKeyStore next = store;
  auto found = std::find_if(next.Chains.begin(), next.Chains.end(),
                            [&](const BGPKeychain& c) { return c.Name == r.Chain; });
  if (r.Operation != "add" && r.Operation != "prefer" && r.Operation != "deprecate")
    return refuse(400, "unsupported key operation");

  if (r.Operation == "add") {
    if (!r.Key || r.Key->Secret.empty()) return refuse(400, "enter the new key");
    // BIRD strings have no escapes: a quote would end the secret early and let
    // the rest be read as configuration, a backslash would stay in the key.
    if (r.Key->Secret.find_first_of("\"\\") != std::string::npos)
      return refuse(400, "keys cannot contain double quotes or backslashes");
    BGPKey key = *r.Key;
    // Flags sent by the client are dropped. A key added to an existing chain starts neither
    // preferred nor deprecated, so adding it does not move the preference; a later "prefer" does.
    // Only the first key of a new chain is made preferred below, since validate demands exactly
    // one.
    key.Preferred = false;
    key.Deprecated = false;
    if (found != next.Chains.end()) {
      // For an existing chain the mode may be left out; when given, it has to agree with the
      // stored one.
      if (!r.Mode.empty() && r.Mode != found->Mode) return refuse(400, "a keychain's authentication mode cannot be changed");
    } else {
      if (r.Mode != "md5" && r.Mode != "tcp-ao") return refuse(400, "choose MD5 or SHA TCP-AO");
      next.Chains.push_back(BGPKeychain{r.Chain, r.Mode, {}});
      // push_back may move the vector's elements, which invalidates the old iterator, so it is
      // found again before use.
      found = std::prev(next.Chains.end());
      key.Preferred = true;
    }
    // validate would also catch the repeated ID, but as a 400. Checking here yields a 409 and
    // leaves the existing secret as it was.
    if (std::any_of(found->Keys.begin(), found->Keys.end(), [&](const BGPKey& k) { return k.ID == key.ID; }))
      return refuse(409, "key ID already exists; add a new ID to rotate keys");
    found->Keys.push_back(std::move(key));
  } else {
    // These operations name their key by the request's id alone, so a request that also carries a
    // key object is refused.
    if (found == next.Chains.end() || r.Key) return refuse(400, "choose an existing keychain and key ID");
    const bool prefer = r.Operation == "prefer";
    bool seen = false;
    // Preferring has to visit every key to clear the old flag. With key 1 preferred, "prefer" with
    // id 2 turns 1 off and 2 on, and lifts any deprecation of 2. "deprecate" touches only the
    // matching key; aimed at the preferred one, it is refused by validate below.
    for (auto& k : found->Keys) {
      if (k.ID == r.ID) {
        seen = true;
        if (prefer) {
          k.Preferred = true;
          k.Deprecated = false;
        } else {
          k.Deprecated = true;
        }
      } else if (prefer) {
        k.Preferred = false;
      }
    }
    if (!seen) return refuse(400, "key ID was not found");
  }
  // Only the edited chain is checked here. The limit on the number of chains and on the file size
  // is enforced by bgpKeysEncode when the caller saves.
  if (auto valid = found->validate(); !valid) return refuse(400, valid.error().message());
  return next;
}

json::Value bgpKeysAnswer(const bgpKeyStore& store, bool fipsMode, bool tcpAOSupported) {
  json::Value chains = json::Value::array();
  for (const auto& c : store.Chains) chains.push_back(publicChain(c));
  return {{"chains", std::move(chains)},
          {"fipsMode", fipsMode},
          {"generation", store.Generation},
          {"pending", store.Pending},
          {"tcpAOSupported", tcpAOSupported}};
}

// ---- Platform facts ----

bool bgpFIPSMode() {
  // A flag file that cannot be opened or read counts as FIPS mode off.
  auto fd = platform::openNoFollow(kFIPSFlag, O_RDONLY);
  if (!fd) return false;
  auto bytes = platform::readBounded(fd->get(), 64, "FIPS flag");
  return bytes && platform::trimSpace(*bytes) == "1";
}

RoutingStatus validateBGPAuthenticationPlatform(const RoutingPlan& plan, bool tcpAOSupported, bool fipsMode) {
  // Stops at the first neighbor that cannot run. Indexes count from 0, so the third neighbor of
  // the first BGP entry is reported as routing.bgp[0].neighbors[2].authentication.
  for (std::size_t i = 0; i < plan.bgp.size(); ++i) {
    const auto& b = plan.bgp[i];
    for (std::size_t j = 0; j < b.neighbors.size(); ++j) {
      const auto& n = b.neighbors[j];
      if (!n.authentication) continue;
      const std::string field = fmt::format("routing.bgp[{}].neighbors[{}].authentication", i, j);
      if (n.authentication->mode == "md5" && fipsMode)
        return routingIssue(field, fmt::format("BGP VRF {} neighbor {}: MD5 authentication is disabled by FIPS mode. "
                                               "Select SHA TCP-AO or explicitly change the appliance's FIPS policy.",
                                               b.vrf, n.address));
      if (n.authentication->mode == "tcp-ao" && !tcpAOSupported)
        return routingIssue(field, fmt::format("BGP VRF {} neighbor {}: SHA TCP-AO requires the prepared KIV kernel. "
                                               "Finish the platform upgrade and restart first.",
                                               b.vrf, n.address));
    }
  }
  return {};
}

// ---- The daemon's store ----

std::string Server::bgpKeysPath() const { return StateDir + "/bgp-keys.json"; }

// A missing file is a valid empty store with generation 0, which is the number a client must send
// with the first edit. Any other doubt about the file is an error and not an empty store, since an
// empty one would be saved over the existing keys by the next edit.
Result<bgpKeyStore> Server::bgpKeysLoad() {
  if (EnableManagement && !CheckRootPath(StateDir, false)) return fail("BGP key directory is unsafe");
  const std::string path = bgpKeysPath();
  const Error unsafe("BGP key store is unavailable or unsafe");
  auto info = platform::lstatPath(path);
  if (!info) {
    if (info.error().is(platform::kNotFound)) return bgpKeyStore{};
    return std::unexpected(unsafe);
  }
  // The mode must be exactly 0600; a stricter 0400 is refused too. A symbolic link fails
  // isRegular, because lstat describes the link itself.
  if (!info->isRegular() || info->perm() != 0600 || info->size > static_cast<std::int64_t>(kBGPKeyStoreLimit))
    return std::unexpected(unsafe);
  if (EnableManagement && !CheckRootPath(path, true)) return fail("BGP key store ownership is unsafe");
  auto fd = platform::openExamined(path, *info, unsafe);
  if (!fd) return std::unexpected(fd.error().message() == unsafe.message() ? unsafe : Error("BGP key store is unavailable"));
  // The limit is applied again while reading because the file can grow after lstat reported its
  // size.
  auto bytes = platform::readBounded(fd->get(), kBGPKeyStoreLimit, "BGP key store");
  if (!bytes) return std::unexpected(bytes.error().is(platform::kTooLarge) ? unsafe : Error("BGP key store is unavailable"));
  return bgpKeysDecode(*bytes);
}

Status Server::bgpKeysSave(const bgpKeyStore& store) {
  if (EnableManagement && !CheckRootPath(StateDir, false)) return fail("BGP key directory is unsafe");
  // Encoding comes before the write, so a store that breaks a rule leaves the file on disk as it
  // was.
  auto bytes = bgpKeysEncode(store);
  if (!bytes) return std::unexpected(bytes.error());
  return atomicFile(bgpKeysPath(), *bytes, 0600);
}

Status Server::bgpKeysApply(const Context& ctx, const routingRecord* record, const bgpKeyStore& store, bool reload) {
  // With no active record or no BIRD in its plan there is nothing to apply, and this counts as
  // success, so the caller clears Pending.
  if (!record || !hasBIRD(record->plan)) return {};
  const std::string path = birdDir() + "/bird.conf";
  if (EnableManagement) KIV_TRY(CheckRootPath(path, true));
  auto config = birdConfigVersion(false, record->plan);
  if (!config) return std::unexpected(config.error());
  const Error changed("BIRD runtime configuration changed outside KIV");
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO without a writer.
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(changed);
  // The expected size is the read limit: a longer file cannot match anyway, and a shorter or
  // altered one fails the comparison.
  auto bytes = platform::readBounded(fd->get(), config->size(), "BIRD configuration");
  if (!bytes || *bytes != *config) return std::unexpected(changed);
  // The credentials must be written before BIRD parses, or the check would cover the previous
  // keys. It also means that a failure from here on can leave the new keys on disk, so the caller
  // has to apply the old store again.
  KIV_TRY(birdCredentials(store, true, record->plan));
  // BIRD's words stay here: they may repeat lines of the credential files.
  if (!command(ctx, birdBinary(), {"-p", "-c", path}).ok()) return fail("BIRD rejected this keychain");
  if (!reload) return {};
  if (!birdReconfigured(command(ctx, birdClient(), {"-s", kBIRDSocket, "configure"})))
    return fail("BIRD could not apply this keychain");
  return {};
}

void Server::bgpKeysRoute(const Context& ctx, http::Response& res, http::Request& req) {
  auto loaded = bgpKeysLoad();
  if (!loaded) return fail(res, 503, loaded.error());
  const std::string_view method = req.method();
  if (method == "GET") return reply(res, 200, bgpKeysAnswer(*loaded, bgpFIPSMode(), bgpTCPAOSupported()));
  if (method != "POST") return fail(res, 405, Error("GET or POST required"));

  BGPKeyRequest body;
  if (!decode(res, req, body)) return;
  // The client sends back the generation it last read. If the store has moved from 0 to 1 since
  // then, an edit still carrying 0 gets a 409 and changes nothing.
  if (body.Generation != loaded->Generation)
    return fail(res, 409, Error("keychains changed; refresh before editing"));
  if (!bgpChainName().matches(body.Chain))
    return fail(res, 400, Error("enter a keychain name using letters, digits, underscores or hyphens"));
  // A pending transaction keeps the locks; a key change waits for its end.
  if (!maintenanceHolders.empty()) return fail(res, 409, Error("wait for pending network work to finish"));
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  AnswerThenRelease release{*this, res, *took};

  auto routing = routingRead(false);
  // A store still marked pending blocks further edits: another one would overwrite the state that
  // start-up recovery has to settle.
  if (!routing || !routing->recoveryError.empty() || loaded->Pending ||
      (routing->transaction &&
       (routing->transaction->status == "pending" || routing->transaction->status == "rollback_failed")))
    return fail(res, 409, Error("finish pending configuration or key recovery first"));
  const routingRecord* active = routing->active ? &*routing->active : nullptr;
  if (auto current = birdCurrent(active); !current) return fail(res, 409, current.error());

  auto edited = bgpKeysEdit(*loaded, body);
  if (!edited) return fail(res, edited.error().status, Error(edited.error().message));
  bgpKeyStore& next = *edited;
  // Both saves of one edit carry the same new generation; for a store at 4, the file goes to 5
  // with pending, then 5 without it.
  ++next.Generation;
  next.Pending = true;
  if (auto saved = bgpKeysSave(next); !saved) return fail(res, 503, saved.error());

  if (auto applied = bgpKeysApply(ctx, active, next, true); !applied) {
    platform::logf("BGP key change could not be applied: {}", applied.error().message());
    // Back to the keys BIRD ran before; only start-up recovery settles a
    // store this leaves pending.
    bgpKeyStore& old = *loaded;
    // The old store keeps its old generation, so after a rollback the client's number is current
    // again. It is saved as pending before being applied, so a crash in between leaves the old
    // keys for start-up to apply. If either step fails, the file stays pending.
    old.Pending = true;
    if (bgpKeysSave(old) && bgpKeysApply(ctx, active, old, true)) {
      old.Pending = false;
      (void)bgpKeysSave(old);
    }
    return fail(res, 503, Error("key change could not be applied; refresh keychain and neighbor status"));
  }
  next.Pending = false;
  // BIRD already runs with the new keys at this point, but the file still says pending, so further
  // edits are refused until recovery clears it.
  if (!bgpKeysSave(next)) return fail(res, 503, Error("key change applied; recovery status could not be committed"));
  reply(res, 200, bgpKeysAnswer(next, bgpFIPSMode(), bgpTCPAOSupported()));
}

// Recovery goes forward with the store found on disk, be it the new keys of an interrupted edit or
// the old ones of an interrupted rollback; it does not choose between them.
Status Server::bgpKeysRecover(const Context& ctx, const routingState& state) {
  auto store = bgpKeysLoad();
  if (!store) return std::unexpected(store.error());
  if (!store->Pending) return {};
  if (state.transaction && (state.transaction->status == "pending" || state.transaction->status == "rollback_failed"))
    return fail("BGP key recovery conflicts with pending routing work");
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return std::unexpected(took.error());
  auto active = command(ctx, kSystemctl, {"is-active", kBIRDUnit});
  // When the unit is not active there is no daemon to reconfigure; the credentials are still
  // written and parsed.
  const bool reload = active.ok() && platform::trimSpace(active.output) == "active";
  bool settled = false;
  if (bgpKeysApply(ctx, state.active ? &*state.active : nullptr, *store, reload)) {
    store->Pending = false;
    // Applying is not enough: if the cleared flag cannot be saved, the store remains pending and
    // recovery reports failure.
    settled = bgpKeysSave(*store).has_value();
  }
  if (*took) releaseMaintenance(MaintenanceHolder::operation);
  if (!settled) return fail("BGP key recovery requires inspection");
  return {};
}

}  // namespace kiv::hostnetwork
