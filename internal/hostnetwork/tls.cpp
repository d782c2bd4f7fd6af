// The SSL VPN journal: its records and their checks, reading and writing
// tls.json, the client views, the unit query, the rules the journal owns and
// the gateway runtime file's record rendered from a record tree.
#include "hostnetwork/tls.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "hostnetwork/patterns.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/task_limit.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/transaction.h"
#include "hostnetwork/transition.h"
#include "platform/encoding.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Stands for "no null child". It cannot equal an index of the profile list, so the check in
// validateTLSRecord passes when none was null.
constexpr std::size_t kNoNull = static_cast<std::size_t>(-1);
constexpr std::int64_t kMaxProfileID = 15;
constexpr std::size_t kMaxMaterials = 6;
constexpr char kServiceUnit[] = "kiv-sslvpn.service";
constexpr char kCannotInspect[] = "cannot inspect kiv-sslvpn.service";

// An empty StateDir means the working directory, which gives "./tls.json".
std::string journalPath(const Server& s) { return (s.StateDir.empty() ? std::string(".") : s.StateDir) + "/tls.json"; }

// Step 9: where management HTTPS from VPN clients may enter.
Status managementIngressValid(const tlsRecord& r) {
  // Without management web access the list must be empty. With it, the list holds the plan's
  // management interface first and at most one other, different interface: for management "eth0",
  // {eth0, eth1} passes while {eth1, eth0} and {eth0, eth0} fail.
  const auto& ingress = r.managementIngress;
  if (!r.plan.allowManagementWeb) {
    if (!ingress.empty()) return fail("unexpected management HTTPS ingress");
    return {};
  }
  if (r.plan.runtime.Gateway.ManagementHTTPSAddresses.empty()) return fail("missing inspected management HTTPS addresses");
  if (ingress.empty() || ingress.size() > 2 || ingress.front() != r.plan.management)
    return fail("invalid management HTTPS ingress journal");
  if (ingress.size() == 2 && ingress[0] == ingress[1]) return fail("duplicate management HTTPS ingress");
  for (const auto& name : ingress) {
    if (!interfacePattern().matches(name)) return fail("invalid management HTTPS ingress interface");
  }
  return {};
}

// Step 11: the journaled rules are exactly those the plan gives, compared in
// priority-first form, which then replaces the journaled texts. A list
// journaled before the forward guards existed is the same list without them:
// it is read with them, so the next apply adds them and removal takes them.
Status firewallJournalValid(tlsRecord& r) {
  // Order counts as well as content. If the plan gives A, guard, B, then a journal of A, B is
  // accepted and becomes A, guard, B in memory, while B, A is refused. The record changes only
  // when the check succeeds.
  const auto expected = tlsRules(r.firewall, r.plan);
  std::vector<tlsRule> older;
  for (const auto& rule : expected) {
    if (rule.role != "forward-guard") older.push_back(rule);
  }
  std::vector<tlsRule> normalised = r.firewall;
  for (auto& rule : normalised) rule.rule = tlsNormalizeRule(rule.rule);
  if (normalised == expected) {
    r.firewall = std::move(normalised);
  } else if (normalised == older) {
    r.firewall = expected;
  } else {
    return fail("invalid TLS firewall journal");
  }
  return {};
}

Status materialsValid(const tlsRecord& r) {
  // An empty map passes. Digests are held to the same pattern as transaction owners, and a path
  // must be one that tlsMaterialPath accepts.
  if (r.materials.size() > kMaxMaterials) return fail("invalid TLS material journal");
  for (const auto& [path, digest] : r.materials) {
    if (!tlsMaterialPath(path) || !ownerPattern().matches(digest)) return fail("invalid TLS material journal");
  }
  return {};
}

// Two absent configurations are equal, and an absent one differs from a present one. A field added
// to the configuration must be compared here too, otherwise tlsRuntimeFor takes a profile that
// differs in it for one that matches the root.
bool sameRadius(const std::optional<radiusauth::Config>& a, const std::optional<radiusauth::Config>& b) {
  if (!a || !b) return !a && !b;
  return a->AuthAddress == b->AuthAddress && a->AcctAddress == b->AcctAddress &&
         a->SourceAddress == b->SourceAddress && a->SourceVRF == b->SourceVRF && a->SecretFile == b->SecretFile &&
         a->TimeoutSeconds == b->TimeoutSeconds;
}

// The written form of a top-level rule list.
void legacyTexts(std::vector<tlsRule>& rules) {
  for (auto& r : rules) r.rule = tlsLegacyRuleText(r.rule);
}

// Takes the record by value, so the caller's texts stay as they are; child records are normalised
// the same way.
tlsRecord normalisedTexts(tlsRecord r) {
  for (auto& rule : r.firewall) rule.rule = tlsNormalizeRule(rule.rule);
  for (auto& child : r.profiles) child = normalisedTexts(std::move(child));
  return r;
}

json::Value profileSummary(const tlsRecord& r) {
  return json::Value{{"id", r.plan.profileID},
                     {"name", r.plan.name},
                     {"vrf", r.plan.vrf},
                     {"insideInterface", r.plan.insideInterface},
                     {"tunInterface", r.plan.runtime.TunInterface}};
}

}  // namespace

// Rule texts compare in their normalised form, so a record read back from
// either journal equals the record it was written from.
bool operator==(const tlsRecord& a, const tlsRecord& b) {
  // The null position is compared separately because toValue does not write it. Everything else is
  // compared through the JSON form, so a member that toValue leaves out does not count towards
  // equality.
  return a.nullChild == b.nullChild && toValue(normalisedTexts(a)) == toValue(normalisedTexts(b));
}

// ---- Checks ----

Status validateTLSRecord(tlsRecord* record) {
  // No record is a valid record. Otherwise the root's own request is checked first, then how its
  // profiles share packet pools, then each profile in full, and last the root's network settings.
  // The record may be changed on the way, because the firewall check replaces the journaled rules
  // with their normalised form.
  if (!record) return {};
  tlsRecord& r = *record;
  KIV_TRY(r.Validate());
  if (r.sharedWith && (*r.sharedWith < 0 || *r.sharedWith > kMaxProfileID || *r.sharedWith == r.plan.profileID))
    return fail("invalid shared SSL packet owner");
  // Filled in list order, so a profile can share only with the root or with a profile before it.
  // If profile 3 shares with 2, then 2 must come earlier, must own its pool and must have a
  // matching pool plan. Sharing with a record that itself shares is refused, which keeps every
  // binding one step long.
  std::map<std::int64_t, const tlsRecord*> owners{{r.plan.profileID, &r}};
  for (std::size_t i = 0; i < r.profiles.size(); ++i) {
    if (i == r.nullChild) return fail("invalid SSL child record");
    const tlsRecord& child = r.profiles[i];
    if (child.sharedWith) {
      auto it = owners.find(*child.sharedWith);
      if (it == owners.end() || it->second->sharedWith || !sharedTLSPool(child.plan, it->second->plan))
        return fail("invalid shared SSL packet binding");
    } else {
      owners.emplace(child.plan.profileID, &child);
    }
  }
  if (r.profiles.size() != r.plan.profiles.size()) return fail("SSL profile journal mismatch");
  for (std::size_t i = 0; i < r.profiles.size(); ++i) {
    tlsRecord& child = r.profiles[i];
    // A child has no children of its own, which ends the recursion below after one level. It must
    // also carry the root's revision and configuration digest and match the plan at the same
    // index, so records of different activations cannot be mixed in one tree.
    if (!child.profiles.empty() || child.revision != r.revision ||
        child.configDigest != r.configDigest || !samePlan(child.plan, r.plan.profiles[i]))
      return fail("invalid SSL profile recovery record");
    KIV_TRY(validateTLSRecord(&child));
  }
  if (r.routeProtocol != 0 && r.routeProtocol != 201) return fail("invalid TLS route protocol identity");
  // A zone that existed before means something only where a VRF firewall was set up, so the first
  // flag without the second is a contradiction.
  if (r.vrfZonePreexisting && !r.vrfFirewall) return fail("invalid TLS VRF firewall journal");
  KIV_TRY(managementIngressValid(r));
  if (r.table == 0 || r.table == 253 || r.table == 254 || r.table == 255) return fail("invalid TLS table");
  KIV_TRY(firewallJournalValid(r));
  return materialsValid(r);
}

// Both states mean that the host may hold network changes of the transaction's request. A
// confirmed or rolled back transaction has nothing left to undo.
bool tlsUnsettled(const tlsTransaction& tx) { return tx.status == "pending" || tx.status == "rollback_failed"; }

// The root comes first if it owns its pool, then the owning profiles in list order. tlsRemove
// walks this order backwards. The pointers refer into the given tree and are valid only while it
// lives unchanged.
std::vector<const tlsRecord*> tlsPoolOwners(const tlsRecord& root) {
  std::vector<const tlsRecord*> owners;
  if (!root.sharedWith) owners.push_back(&root);
  for (const auto& c : root.profiles) {
    if (!c.sharedWith) owners.push_back(&c);
  }
  return owners;
}

Result<tlsState> decodeTLSState(std::string_view bytes) {
  tlsState state;
  // Cleared before decoding, so a document without a format is refused instead of passing on a
  // default.
  state.format = 0;
  KIV_TRY(strictJSON(bytes, state));
  if (state.format != 1) return fail("unsupported TLS journal");
  if (state.active) KIV_TRY(validateTLSRecord(&*state.active));
  // The active record is checked before this point, so a journal without a transaction is complete
  // here.
  if (!state.transaction) return state;
  tlsTransaction& tx = *state.transaction;
  auto id = platform::base64URLDecode(tx.id);
  static const std::set<std::string_view> statuses = {"pending", "confirmed", "rolled_back", "rollback_failed"};
  // The identifier must decode to exactly 32 bytes, the amount the activation and stop routes draw
  // at random. The expiry is required in every status, including the settled ones.
  if (!id || id->size() != 32 || !ownerPattern().matches(tx.owner) || !tx.expiresAt || !statuses.contains(tx.status))
    return fail("invalid TLS transaction");
  KIV_TRY(validateTLSRecord(&tx.request));
  return state;
}

std::string encodeTLSState(const tlsState& state) {
  // Rewrites a copy, so the state in memory keeps its normalised texts. Just the two root lists
  // take the written form; profile records are written with the texts they hold, and a later read
  // normalises both.
  tlsState copy = state;
  if (copy.active) legacyTexts(copy.active->firewall);
  if (copy.transaction) legacyTexts(copy.transaction->request.firewall);
  return json::encode(toValue(copy));
}

// ---- Client views ----

json::Value tlsSummary(const tlsRecord* r) {
  if (!r) return nullptr;
  json::Value profiles = json::Value::array();
  // The root is itself a profile and comes first, so a record with two children lists three
  // entries.
  profiles.push_back(profileSummary(*r));
  for (const auto& c : r->profiles) profiles.push_back(profileSummary(c));
  return json::Value{{"profiles", std::move(profiles)},
                     {"revision", r->revision},
                     {"configDigest", r->configDigest},
                     {"policyDigest", r->policyDigest},
                     {"listen", r->plan.runtime.Listen},
                     {"vrf", r->plan.vrf},
                     {"tunInterface", r->plan.runtime.TunInterface},
                     {"managementInterface", r->plan.management},
                     {"wanInterface", r->plan.wan}};
}

json::Value tlsPublic(const tlsTransaction* tx) {
  if (!tx) return nullptr;
  // Built on the summary of the request, to which the transaction's own members are added. The
  // owner is left out; the identifier is included because confirm and rollback ask for it.
  json::Value v = tlsSummary(&tx->request);
  v["id"] = tx->id;
  v["status"] = tx->status;
  v["applied"] = tx->applied;
  v["expiresAt"] = journalTimeText(tx->expiresAt);
  v["stop"] = tx->stop;
  if (!tx->error.empty()) v["error"] = tx->error;
  return v;
}

// ---- The runtime file's record ----

sslvpnruntime::TLSRuntime tlsRuntimeFor(const tlsRecord& root) {
  sslvpnruntime::TLSRuntime out = root.plan.runtime;
  // The list is rebuilt from the child records, so entries that were in the plan's runtime do not
  // survive.
  out.Profiles.clear();
  out.Gateway.ProfileName = root.plan.name;
  const auto& top = root.plan.runtime;
  for (const auto& child : root.profiles) {
    const auto& own = child.plan.runtime;
    sslvpnruntime::TLSRuntimeProfile entry;
    entry.Gateway = own.Gateway;
    entry.Gateway.ProfileName = child.plan.name;
    // A profile that shares a pool uses the tunnel device of the pool's owner. If profile 3 shares
    // with 2, its entry names the device of 2; if it shares with the root, the root's. Without a
    // shared owner it names its own.
    const tlsRecord* device = &child;
    if (child.sharedWith) {
      auto owns = [&](const tlsRecord& r) { return !r.sharedWith && r.plan.profileID == *child.sharedWith; };
      if (owns(root)) {
        device = &root;
      } else {
        for (const auto& c : root.profiles) {
          if (owns(c)) {
            device = &c;
            break;
          }
        }
      }
    }
    entry.TunInterface = device->plan.runtime.TunInterface;
    // A profile that names an identity store always carries its own members.
    const bool ownAuth = !own.IdentityStore.empty() || own.AuthBackend != top.AuthBackend ||
                         own.UserStore != top.UserStore || own.ClientCA != top.ClientCA || own.CRL != top.CRL ||
                         own.Gateway.AuthMode != top.Gateway.AuthMode || !sameRadius(own.Radius, top.Radius);
    // The six members go together: a profile that differs from the root only in its CRL also
    // carries its backend, stores and client CA. With no difference they all stay unset in the
    // entry.
    if (ownAuth) {
      entry.AuthBackend = own.AuthBackend;
      entry.IdentityStore = own.IdentityStore;
      entry.Radius = own.Radius;
      entry.UserStore = own.UserStore;
      entry.ClientCA = own.ClientCA;
      entry.CRL = own.CRL;
    }
    out.Profiles.push_back(std::move(entry));
  }
  return out;
}

// ---- Server ----

Result<tlsState> Server::tlsLoad() {
  const std::string dir = StateDir.empty() ? "." : StateDir;
  const std::string path = journalPath(*this);
  if (EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  auto bytes = readPrivateJournal(path, kTLSJournalReadLimit, Error("invalid private TLS journal"), EnableManagement,
                                  "TLS journal");
  if (!bytes) return std::unexpected(bytes.error());
  // A journal that is not there yet is no error and reads as a default state.
  if (!*bytes) return tlsState{};
  return decodeTLSState(**bytes);
}

Status Server::tlsSave(const tlsState& state) {
  const std::string dir = StateDir.empty() ? "." : StateDir;
  KIV_TRY(mkdirAll(dir, 0700));
  if (EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  const std::string bytes = encodeTLSState(state);
  // Checked before the write, so a state that is too large leaves the journal on disk as it was.
  if (bytes.size() > kTLSJournalWriteLimit) return fail("TLS journal exceeds safe size");
  return atomicFile(journalPath(*this), bytes, 0600);
}

Result<bool> Server::tlsServiceActive(const platform::Context& ctx) {
  auto r = command(ctx, kSystemctl, {"is-active", kServiceUnit});
  const std::string_view text = platform::trimSpace(r.output);
  // The command fails for a unit that is not running, so the printed word decides, not the exit
  // alone. Known words for a unit not fully up give false, "activating" among them. Other output
  // is an error, so that a question that failed is not mistaken for a stopped service.
  if (r.ok()) {
    if (text == "active") return true;
    return fail(kCannotInspect);
  }
  if (text == "inactive" || text == "failed" || text == "activating" || text == "deactivating") return false;
  return fail(kCannotInspect);
}

std::vector<tlsRule> Server::tlsJournalRules() {
  std::vector<tlsRule> rules;
  auto state = tlsLoad();
  if (!state) return rules;
  auto add = [&rules](const tlsRecord& root) {
    for (const tlsRecord* r : tlsPoolOwners(root)) rules.insert(rules.end(), r->firewall.begin(), r->firewall.end());
  };
  if (state->active) add(*state->active);
  // A settled transaction adds nothing: its request is either the active record or already gone.
  // During a stop the active record and the request are the same tree, so its rules appear twice
  // in the list.
  if (state->transaction && tlsUnsettled(*state->transaction)) add(state->transaction->request);
  return rules;
}

sslvpnruntime::TLSRuntime Server::tlsSavedRuntime(const tlsRecord& record) {
  auto state = tlsLoad();
  if (!state) return tlsRuntimeFor(record);
  // The record may be a single profile, while the runtime file describes a whole tree. The trees
  // are searched for one that contains the profile ID with the same configuration digest, the
  // active one first, and that tree is rendered. If none matches, the record is rendered alone.
  std::vector<const tlsRecord*> trees;
  if (state->active) trees.push_back(&*state->active);
  if (state->transaction && tlsUnsettled(*state->transaction)) trees.push_back(&state->transaction->request);
  for (const tlsRecord* tree : trees) {
    auto matches = [&record](const tlsRecord& r) {
      return r.plan.profileID == record.plan.profileID && r.configDigest == record.configDigest;
    };
    if (matches(*tree)) return tlsRuntimeFor(*tree);
    for (const auto& c : tree->profiles) {
      if (matches(c)) return tlsRuntimeFor(*tree);
    }
  }
  return tlsRuntimeFor(record);
}

// ---- Removal, rollback and settling ----

namespace {

using namespace std::chrono_literals;

constexpr char kRuntimeName[] = "tls-runtime.json";
// A rollback finishes even when the call that started it is gone.
constexpr std::chrono::seconds kRollbackLimit = 900s;
// Written as the expiry while the activation is being applied. Once the apply succeeds, the
// shorter confirm window replaces it.
constexpr std::chrono::seconds kActivationWindow = 1020s;
constexpr std::chrono::seconds kConfirmWindow = 120s;
// A confirmation is refused when less than this is left: of a 120 s window that starts at 0,
// second 105 is the last that is accepted.
constexpr std::chrono::seconds kConfirmMargin = 15s;

std::string runtimePath(const Server& s) { return (s.StateDir.empty() ? std::string(".") : s.StateDir) + "/" + kRuntimeName; }

}  // namespace

Status Server::tlsRemove(const platform::Context& ctx, const tlsRecord& root) {
  // The service goes down before its network is taken away. A failure here ends the removal with
  // the network and the runtime file untouched.
  if (!command(ctx, kSystemctl, {"stop", kServiceUnit}).ok()) return fail("cannot stop TLS service");
  // A gateway that exited by itself leaves the unit "failed", which a stop
  // keeps; the removed SSL VPN leaves it "inactive". A unit stopped cleanly may
  // be unloaded already, and then there is nothing to reset.
  (void)command(ctx, kSystemctl, {"reset-failed", kServiceUnit});
  const auto owners = tlsPoolOwners(root);
  // Owners are removed in reverse, the root's network last. The first failure stops the loop and
  // keeps the runtime file, and a retry starts again from the service stop.
  for (auto it = owners.rbegin(); it != owners.rend(); ++it) KIV_TRY(tlsRemoveNetwork(ctx, **it));

  const std::string path = runtimePath(*this);
  auto info = platform::lstatPath(path);
  if (!info) {
    // A missing file counts as removed, so the removal can be repeated after it got this far once.
    if (info.error().is(platform::kNotFound)) return {};
    return std::unexpected(info.error());
  }
  if (EnableManagement) KIV_TRY(CheckRootPath(path, true));
  // The file is deleted only if it is exactly what this record renders to; a file with other
  // content is left in place and reported.
  const std::string rendered = sslvpnruntime::encodeRuntime(tlsRuntimeFor(root));
  const Error changed("TLS runtime ownership changed");
  if (!info->isRegular()) return std::unexpected(changed);
  auto fd = platform::openExamined(path, *info, changed);
  if (!fd) return std::unexpected(changed);
  // One byte more than expected is enough to notice a longer file. If 500 bytes are rendered, up
  // to 501 are read, so a file that merely starts with the same 500 has a different hash.
  auto bytes = platform::readBounded(fd->get(), rendered.size() + 1);
  if (!bytes || tlsHash(*bytes) != tlsHash(rendered)) return std::unexpected(changed);
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::fromErrno("remove " + path, errno));
  return {};
}

Status Server::tlsRollback(const platform::Context&, tlsState& state) {
  if (!state.transaction) return {};
  tlsTransaction& tx = *state.transaction;
  const platform::Context own = withTaskLimit(tasks.context(), kRollbackLimit);
  TaskSteps step(own);
  Status undone = step("the SSL VPN removal", tlsRemove(own, tx.request));
  // Undoing a stop means bringing the service back. The removal runs first here too, so the apply
  // starts from a cleared network even if the stop got only half way.
  if (undone && tx.stop) undone = step("the SSL VPN restart", tlsApply(own, tx.request));
  if (!undone) {
    // The failure is journaled and the maintenance hold is kept, so the transaction stays
    // unsettled and a later rollback can try again. The details go to the log, and the journal
    // gets a general sentence.
    tx.status = "rollback_failed";
    platform::logf("TLS rollback needs inspection: {}", platform::quote(undone.error().message(), 1024));
    tx.error = "TLS rollback needs root console recovery";
    (void)tlsSave(state);
    return undone;
  }
  // An activation starts only when nothing is active, so rolling it back leaves no active record.
  // After an undone stop the active record stays, since it runs again.
  if (!tx.stop) state.active.reset();
  tx.status = "rolled_back";
  tx.applied = false;
  state.recoveryError.clear();
  // The hold is released after the settled state is on disk. If this write fails, the hold
  // remains.
  KIV_TRY(tlsSave(state));
  releaseMaintenance(MaintenanceHolder::tls);
  return {};
}

Status Server::tlsRefresh(const platform::Context& ctx, tlsState& state, bool restart) {
  // An unsettled transaction comes before the active record. A pending one that has not expired is
  // left to its owner, unless this is a restart, which rolls it back whatever time it has left.
  // One whose rollback failed is tried again on each call.
  if (state.transaction && tlsUnsettled(*state.transaction)) {
    auto took = acquireMaintenance(MaintenanceHolder::tls);
    if (!took) return std::unexpected(took.error());
    const tlsTransaction& tx = *state.transaction;
    if (!restart && tx.status == "pending" && tx.expiresAt && now() < *tx.expiresAt) return {};
    return tlsRollback(ctx, state);
  }
  if (!restart || !state.active) return {};
  auto took = acquireMaintenance(MaintenanceHolder::tls);
  if (!took) return std::unexpected(took.error());
  Status applied = tlsApply(ctx, *state.active);
  // Given back on success and failure alike, but only if this call took the hold.
  if (*took) releaseMaintenance(MaintenanceHolder::tls);
  if (!applied) {
    (void)command(ctx, kSystemctl, {"stop", kServiceUnit});
    // While this text is set, tlsRoute refuses everything except the status and rollback paths. A
    // later successful restart clears it.
    state.recoveryError = "confirmed TLS runtime needs console recovery";
    (void)tlsSave(state);
    return applied;
  }
  state.recoveryError.clear();
  return tlsSave(state);
}

// ---- Lifecycle route ----

namespace {

struct tlsIDRequest {
  std::string id;
};
Status decodeValue(const json::Value& v, tlsIDRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("id", out.id)});
}

struct tlsStopRequest {
  std::int64_t revision = 0;
};
Status decodeValue(const json::Value& v, tlsStopRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", out.revision)});
}

void refuse(platform::http::Response& res, int status, std::string message) {
  fail(res, status, Error(std::move(message)));
}

}  // namespace

void Server::tlsRoute(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req,
                      const std::string& owner, const std::optional<Transaction>& change) {
  auto loaded = tlsLoad();
  if (!loaded) return refuse(res, 503, "TLS recovery journal unavailable");
  tlsState& state = *loaded;
  const std::string_view method = req.method();
  const std::string_view path = req.path();
  // Status only reports and must not change the host. Rollback has to remain possible when a
  // refresh fails. Any other path first settles what is overdue, so an expired activation is
  // rolled back before a confirmation is looked at.
  if (path != "/network/tls" && !path.ends_with("/rollback")) {
    if (!tlsRefresh(ctx, state, false) || !state.recoveryError.empty())
      return refuse(res, 503, "TLS recovery required before activation or confirmation");
  }
  // Taken after the refresh, which may just have settled the transaction.
  const bool open = state.transaction && tlsUnsettled(*state.transaction);

  if (method == "GET" && path == "/network/tls") {
    const auto& tx = state.transaction;
    // If the service cannot be asked, the answer is still 200: the service is shown as not active,
    // and the recovery text says its status is unavailable, in place of the journaled one.
    auto running = tlsServiceActive(ctx);
    json::Value answer{
        {"activation", tx && tx->owner == owner ? tlsPublic(&*tx) : json::Value(nullptr)},
        {"active", tlsSummary(state.active ? &*state.active : nullptr)},
        {"tlsBusy", open},
        {"serviceActive", running && *running},
        {"recoveryError", running ? state.recoveryError : std::string("TLS service status unavailable")},
        {"limitations",
         json::Value::array({"Requires a confirmed standalone data VRF, preenabled IPv4 forwarding, packaged firewalld "
                             "objects, and operator-provisioned root-private TLS credentials and VPN accounts.",
                             "No NAT, IPv6, IPsec activation or management/WAN reconfiguration. Target "
                             "Rocky/SELinux/reboot and encrypted application-traffic acceptance remain required."})},
    };
    return reply(res, 200, answer);
  }

  if (method == "POST" && path == "/network/tls/activate") {
    // An activation needs an idle start: no unsettled or active SSL VPN and no pending change of
    // the network transaction.
    if (open || state.active || (change && change->status == "pending"))
      return refuse(res, 409, "stop active TLS and finish pending network operations before activation");
    TLSRequest request;
    if (!tlsDecode(res, req, request)) return;
    if (auto v = request.Validate(); !v) return fail(res, 400, v.error());
    auto routing = routingRead(true);
    // The routing state must be readable and settled, because the preflight below works from it.
    if (!routing || (routing->transaction && (routing->transaction->status == "pending" ||
                                              routing->transaction->status == "rollback_failed")))
      return refuse(res, 409, "finish routing recovery before TLS activation");
    auto took = acquireMaintenance(MaintenanceHolder::tls);
    if (!took) return fail(res, 409, took.error());
    // For the failures before anything is journaled. Once the journal holds the transaction,
    // rollback or confirm releases the hold.
    auto giveBack = [&] {
      if (*took) releaseMaintenance(MaintenanceHolder::tls);
    };
    auto tree = tlsPreflight(ctx, &*routing, request);
    if (!tree) {
      giveBack();
      return fail(res, 409, tree.error());
    }
    auto id = platform::randomBytes(32);
    if (!id) {
      giveBack();
      return refuse(res, 503, "TLS transaction unavailable");
    }
    tlsTransaction tx;
    tx.id = platform::base64URLEncode(*id);
    tx.owner = owner;
    tx.status = "pending";
    tx.expiresAt = now() + kActivationWindow;
    tx.request = std::move(*tree);
    state.transaction = std::move(tx);
    // The pending record is written before the host is touched. If the process ends during the
    // apply, the journal still names what has to be undone.
    if (!tlsSave(state)) {
      giveBack();
      return refuse(res, 503, "cannot persist TLS recovery journal");
    }
    TaskSteps step(ctx);
    if (auto applied = step("the SSL VPN activation", tlsApply(ctx, state.transaction->request)); !applied) {
      platform::logf("TLS activation needs inspection: {}", platform::quote(applied.error().message(), 1024));
      // Set before the rollback, which saves the state and so stores this reason with it. If the
      // rollback fails as well, it replaces the text with its own.
      state.transaction->error = step.ranOutIn().empty() ? "TLS activation failed and was rolled back"
                                                         : "TLS activation ran out of time and was rolled back";
      if (!tlsRollback(ctx, state)) return refuse(res, 503, "TLS activation and rollback need root console recovery");
      return refuse(res, 409, "TLS activation failed; inspect protected helper logs and prerequisites");
    }
    // Confirmation is possible from here on. The window starts anew, so the time the apply took
    // does not shorten the client's 120 s.
    state.transaction->applied = true;
    state.transaction->expiresAt = now() + kConfirmWindow;
    if (!tlsSave(state)) {
      (void)tlsRollback(ctx, state);
      return refuse(res, 503, "cannot persist TLS activation");
    }
    // The maintenance hold stays with the pending activation until it is confirmed or rolled back.
    return reply(res, 202, tlsPublic(&*state.transaction));
  }

  const bool confirming = method == "POST" && path == "/network/tls/confirm";
  if (confirming || (method == "POST" && path == "/network/tls/rollback")) {
    tlsIDRequest body;
    if (!tlsDecode(res, req, body)) return;
    // Both the identifier and the owner must match. Rollback also accepts a transaction whose
    // earlier rollback failed, while confirm below insists on "pending".
    if (!open || state.transaction->id != body.id || state.transaction->owner != owner)
      return refuse(res, 409, "TLS activation is no longer pending");
    tlsTransaction& tx = *state.transaction;
    if (confirming) {
      if (tx.status != "pending" || !tx.applied || tx.stop || !tx.expiresAt || *tx.expiresAt - now() < kConfirmMargin)
        return refuse(res, 409, "TLS activation not ready or deadline too close");
      // An unhealthy runtime leaves the transaction pending, so the client can try again or roll
      // back until the window closes.
      if (!tlsVerify(ctx, tx.request)) return refuse(res, 409, "TLS runtime is not healthy; rollback or inspect helper");
      // The active record is a copy, and the transaction stays in the journal as confirmed.
      state.active = tx.request;
      tx.status = "confirmed";
      if (!tlsSave(state)) return refuse(res, 503, "TLS recovery failed; inspect root helper journal");
      releaseMaintenance(MaintenanceHolder::tls);
    } else if (!tlsRollback(ctx, state)) {
      return refuse(res, 503, "TLS recovery failed; inspect root helper journal");
    }
    return reply(res, 200, tlsPublic(&*state.transaction));
  }

  if (method == "POST" && path == "/network/tls/stop") {
    tlsStopRequest body;
    if (!tlsDecode(res, req, body)) return;
    // The revision must be that of the active record, so a client with an outdated view cannot
    // stop a newer configuration.
    if (open || !state.active || state.active->revision != body.revision)
      return refuse(res, 409, "TLS active revision changed or recovery pending");
    auto took = acquireMaintenance(MaintenanceHolder::tls);
    if (!took) return fail(res, 409, took.error());
    auto id = platform::randomBytes(32);
    if (!id) {
      if (*took) releaseMaintenance(MaintenanceHolder::tls);
      return fail(res, 503, id.error());
    }
    tlsTransaction tx;
    tx.id = platform::base64URLEncode(*id);
    tx.owner = owner;
    tx.status = "pending";
    tx.expiresAt = now() + kConfirmWindow;
    // A copy, because the active record stays in the journal until the removal is complete, and a
    // rollback applies the request again.
    tx.request = *state.active;
    tx.stop = true;
    state.transaction = std::move(tx);
    Status stopped = tlsSave(state);
    if (stopped) stopped = tlsRemove(ctx, state.transaction->request);
    if (!stopped) {
      // Keeps the transaction unsettled together with its stop flag, so a rollback request can
      // clear the rest and start the service again.
      state.transaction->status = "rollback_failed";
      state.transaction->error = "TLS stop requires console recovery";
      (void)tlsSave(state);
      return refuse(res, 503, "TLS stop incomplete; retry rollback or inspect helper");
    }
    state.active.reset();
    state.transaction->status = "confirmed";
    state.transaction->applied = true;
    if (!tlsSave(state)) return refuse(res, 503, "cannot persist TLS stop");
    releaseMaintenance(MaintenanceHolder::tls);
    return reply(res, 200, tlsPublic(&*state.transaction));
  }

  // Reached also by a known path with the wrong method, such as a GET on the confirm path.
  refuse(res, 404, "unknown TLS lifecycle operation");
}

// ---- JSON ----

Status decodeValue(const json::Value& v, tlsRecord& out, const json::DecodeOptions& o) {
  // A null child is kept as its position, so the check can name it in turn.
  json::Member children{"profiles", [&out](const json::Value& list, const json::DecodeOptions& opts) -> Status {
                          if (!list.is_array()) return std::unexpected(json::mismatch("expected a JSON array"));
                          out.profiles.clear();
                          out.nullChild = kNoNull;
                          for (std::size_t i = 0; i < list.size(); ++i) {
                            tlsRecord child;
                            if (list[i].is_null()) {
                              // Only the first null is remembered, which is enough to refuse the
                              // record. An empty record takes its place in the list, so later
                              // children keep their index.
                              if (out.nullChild == kNoNull) out.nullChild = i;
                            } else {
                              KIV_TRY(decodeValue(list[i], child, opts));
                            }
                            out.profiles.push_back(std::move(child));
                          }
                          return {};
                        }};
  return json::readObject(
      v, o,
      {children, json::member("shared_with", out.sharedWith), json::member("policyDigest", out.policyDigest),
       json::member("revision", out.revision), json::member("configDigest", out.configDigest),
       json::member("plan", out.plan), json::member("managementIngress", out.managementIngress),
       json::member("vrfFirewall", out.vrfFirewall), json::member("vrfZonePreexisting", out.vrfZonePreexisting),
       json::member("routeProtocol", out.routeProtocol), json::member("table", out.table),
       json::member("firewall", out.firewall), json::member("materials", out.materials)});
}

Status decodeValue(const json::Value& v, tlsTransaction& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("id", out.id), json::member("owner", out.owner),
                           json::member("status", out.status), json::member("applied", out.applied),
                           timeMember("expiresAt", out.expiresAt), json::member("request", out.request),
                           json::member("stop", out.stop), json::member("error", out.error)});
}

Status decodeValue(const json::Value& v, tlsState& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("format", out.format), json::member("active", out.active),
                           json::member("transaction", out.transaction),
                           json::member("recoveryError", out.recoveryError)});
}

// The journal's form and the basis of record equality. A new member has to be added here and in
// decodeValue, otherwise it is lost on the next save and ignored when records are compared.
json::Value toValue(const tlsRecord& r) {
  json::Value v = json::Value::object();
  if (!r.profiles.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : r.profiles) list.push_back(toValue(c));
    v["profiles"] = std::move(list);
  }
  if (r.sharedWith) v["shared_with"] = *r.sharedWith;
  // The request members are merged into the same object rather than nested, which is how
  // decodeValue reads them.
  const json::Value request = toValue(static_cast<const TLSRequest&>(r));
  for (const auto& [k, e] : request.items()) v[k] = e;
  if (!r.managementIngress.empty()) v["managementIngress"] = r.managementIngress;
  if (r.vrfFirewall) v["vrfFirewall"] = true;
  if (r.vrfZonePreexisting) v["vrfZonePreexisting"] = true;
  if (r.routeProtocol != 0) v["routeProtocol"] = r.routeProtocol;
  v["table"] = r.table;
  // Written as null when empty, whereas an empty profile or ingress list is left out altogether.
  // The materials below follow the same form.
  if (r.firewall.empty()) {
    v["firewall"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& rule : r.firewall) list.push_back(toValue(rule));
    v["firewall"] = std::move(list);
  }
  if (r.materials.empty()) {
    v["materials"] = nullptr;
  } else {
    json::Value map = json::Value::object();
    for (const auto& [path, digest] : r.materials) map[path] = digest;
    v["materials"] = std::move(map);
  }
  return v;
}

json::Value toValue(const tlsTransaction& t) {
  json::Value v = json::Value::object();
  v["id"] = t.id;
  v["owner"] = t.owner;
  v["status"] = t.status;
  v["applied"] = t.applied;
  v["expiresAt"] = journalTimeText(t.expiresAt);
  v["request"] = toValue(t.request);
  if (t.stop) v["stop"] = true;
  if (!t.error.empty()) v["error"] = t.error;
  return v;
}

json::Value toValue(const tlsState& s) {
  json::Value v = json::Value::object();
  v["format"] = s.format;
  if (s.active) v["active"] = toValue(*s.active);
  if (s.transaction) v["transaction"] = toValue(*s.transaction);
  if (!s.recoveryError.empty()) v["recoveryError"] = s.recoveryError;
  return v;
}

}  // namespace kiv::hostnetwork
