/*
 * Stores, reads back and checks the single journal record of an interface change. save encodes a
 * record through the toValue functions and writes it to one path; Server::load takes the way back
 * through a bounded read, the decodeValue functions and validateTransaction, so a record that
 * breaks a rule ends in an error and does not reach the caller. Encoders and decoders name the
 * members separately and must change together. publicTransaction starts from the same encoding and
 * strips what clients do not get. No record is kept in memory between calls; the file is the
 * shared state.
 */
#include "hostnetwork/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/sorted_json.h"
#include "platform/encoding.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// A record that refers to six management files of at most 64 KiB each stays
// well below this; anything larger is not a journal we wrote.
constexpr std::size_t kMaxJournal = 1 << 20;

// validateTransaction accepts this prefix followed by decimal digits and nothing else, so a path
// ending in "/Checkpoint/7" passes and one ending in "/Checkpoint/" or "/Checkpoint/7/x" does not.
constexpr std::string_view kCheckpointPrefix = "/org/freedesktop/NetworkManager/Checkpoint/";

// What a record without a deadline reads and writes: the zero time as the
// journal's first writers stored it.

std::string journalPath(const Server& server) {
  // Without a state directory the journal lies in the working directory, which matches the "."
  // that save uses in that case.
  return server.StateDir.empty() ? "transaction.json" : server.StateDir + "/transaction.json";
}

// Accepts 1 to 64 ASCII letters, digits, "_" and "-". The explicit ranges keep the answer
// independent of the locale.
bool validZone(std::string_view z) {
  if (z.empty() || z.size() > 64) return false;
  return std::all_of(z.begin(), z.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The returned member refers to `field`, so it must be used while that string lives. The field is
// assigned only after the base64 text has decoded, so bad input leaves it unchanged.
json::Member bytesMember(std::string_view name, std::string& field) {
  return json::Member{name, [&field](const json::Value& v, const json::DecodeOptions& o) -> Status {
                        std::string text;
                        KIV_TRY(json::decodeValue(v, text, o));
                        auto b = platform::base64Decode(text);
                        if (!b) return std::unexpected(b.error());
                        field = std::move(*b);
                        return {};
                      }};
}

}  // namespace

// Sorts the members of objects at every depth and keeps the order of arrays, whose order carries
// meaning. For example {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
json::Value sortedCopy(const json::Value& v) {
  if (v.is_array()) {
    json::Value a = json::Value::array();
    for (const auto& e : v) a.push_back(sortedCopy(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  json::Value o = json::Value::object();
  for (const auto& k : keys) o[k] = sortedCopy(v.at(k));
  return o;
}

// Works upwards until it finds a directory that exists, then creates the missing ones on the way
// back. With only /a present, /a/b/c first creates /a/b and then /a/b/c. The process umask still
// narrows `mode`, and something other than a directory at the path gives ENOTDIR.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(platform::Error::fromErrno("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = platform::dirName(dir);
  // The comparison ends the recursion at a path that is its own parent, such as the root.
  if (parent != dir) KIV_TRY(mkdirAll(parent, mode));
  // Another process may create the directory between the stat above and this call, so EEXIST is
  // not a failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(platform::Error::fromErrno("mkdir " + dir, errno));
  return {};
}

json::Member timeMember(std::string_view name, std::optional<platform::SystemTime>& field) {
  return json::Member{name, [&field](const json::Value& v, const json::DecodeOptions& o) -> Status {
                        std::string text;
                        KIV_TRY(json::decodeValue(v, text, o));
                        // The zero time means "no deadline" and empties the field instead of
                        // becoming a real date. Just this exact spelling counts, which is the one
                        // journalTimeText writes.
                        if (text == kZeroTime) {
                          field.reset();
                          return {};
                        }
                        auto t = platform::parseRFC3339(text);
                        if (!t) return std::unexpected(t.error());
                        field = *t;
                        return {};
                      }};
}

std::string journalTimeText(const std::optional<platform::SystemTime>& t) {
  return t ? platform::formatRFC3339(*t) : std::string(kZeroTime);
}

const std::vector<std::string>& transitionPaths() {
  // Built on the first call and then shared, so callers may hold the reference. The origins file
  // is left out because it is present only in some transitions; validateTransaction handles it
  // through hadOrigins.
  static const std::vector<std::string> paths = {kManagementIdentityPath, kIdentityCertificatePath,
                                                 kCertificatePath, kAPIEnvPath, kCaddyfilePath};
  return paths;
}

bool recoveryFileAllowed(std::size_t size, std::uint32_t mode) {
  // The limit 0777 shuts out the setuid, setgid and sticky bits. Mode 0640 passes, 0660 fails
  // because 0660 & 022 is 020, and 0240 fails because the owner cannot read the file.
  return size <= kMaxRecoveryFile && mode <= 0777 && (mode & 0400) != 0 && (mode & 022) == 0;
}

// ---- Encoding ----

Status decodeValue(const json::Value& v, fileBackup& out, const json::DecodeOptions& o) {
  // Checks the form but not the ranges: a negative gid or a mode that is too open is refused
  // later, in validateTransaction.
  return json::readObject(v, o,
                          {bytesMember("data", out.data), json::member("mode", out.mode),
                           json::member("gid", out.gid)});
}

Status decodeValue(const json::Value& v, Transition& out, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("oldAddress", out.oldAddress), json::member("newAddress", out.newAddress),
       json::member("interface", out.interface), json::member("backups", out.backups),
       json::member("zone", out.zone), json::member("addedRule", out.addedRule),
       json::member("addedPermanent", out.addedPermanent),
       json::member("hadOrigins", out.hadOrigins)});
}

Status decodeValue(const json::Value& v, Transaction& out, const json::DecodeOptions& o) {
  // The names must match those toValue writes for a Transaction; a member added to just one side
  // would not survive a restart.
  return json::readObject(
      v, o,
      {json::member("profilePolicy", out.profilePolicy), json::member("id", out.id),
       json::member("owner", out.owner),
       json::member("status", out.status), json::member("applied", out.applied),
       timeMember("expiresAt", out.expiresAt), json::member("request", out.request),
       json::member("managementUrls", out.managementUrls), json::member("error", out.error),
       json::member("checkpoint", out.checkpoint),
       json::member("connectionUUID", out.connectionUUID),
       json::member("transition", out.transition), json::member("original", out.original),
       json::member("originalIgnoreAutoDNS", out.originalIgnoreAutoDNS),
       json::member("originalAutoconnect", out.originalAutoconnect),
       json::member("originalNeverDefault", out.originalNeverDefault),
       json::member("wasActive", out.wasActive), json::member("commitReady", out.commitReady)});
}

json::Value toValue(const fileBackup& b) {
  // File contents may be any bytes, so they travel as base64. The mode is written as a plain
  // number, so 0640 appears as 416.
  return {{"data", platform::base64Encode(b.data)}, {"mode", b.mode}, {"gid", b.gid}};
}

json::Value toValue(const Transition& t) {
  json::Value v = json::Value::object();
  v["oldAddress"] = t.oldAddress;
  v["newAddress"] = t.newAddress;
  v["interface"] = t.interface;
  json::Value backups = json::Value::object();
  for (const auto& [path, b] : t.backups) backups[path] = toValue(b);  // std::map: sorted
  v["backups"] = std::move(backups);
  if (!t.zone.empty()) v["zone"] = t.zone;
  if (t.addedRule) v["addedRule"] = true;
  if (t.addedPermanent) v["addedPermanent"] = true;
  v["hadOrigins"] = t.hadOrigins;
  return v;
}

json::Value toValue(const Transaction& tx) {
  json::Value v = json::Value::object();
  if (tx.profilePolicy) v["profilePolicy"] = toValue(*tx.profilePolicy);
  v["id"] = tx.id;
  if (!tx.owner.empty()) v["owner"] = tx.owner;
  v["status"] = tx.status;
  v["applied"] = tx.applied;
  v["expiresAt"] = journalTimeText(tx.expiresAt);
  v["request"] = toValue(tx.request);
  v["managementUrls"] = tx.managementUrls;
  if (!tx.error.empty()) v["error"] = tx.error;
  if (!tx.checkpoint.empty()) v["checkpoint"] = tx.checkpoint;
  if (!tx.connectionUUID.empty()) v["connectionUUID"] = tx.connectionUUID;
  if (tx.transition) v["transition"] = toValue(*tx.transition);
  // Unlike the other optional members, a missing original is written as an explicit null and not
  // left out.
  v["original"] = tx.original ? toValue(*tx.original) : json::Value(nullptr);
  v["originalIgnoreAutoDNS"] = tx.originalIgnoreAutoDNS;
  // These two have three states: left out when not recorded, otherwise written even when false.
  // Testing the value instead of its presence would lose a recorded false.
  if (tx.originalAutoconnect) v["originalAutoconnect"] = *tx.originalAutoconnect;
  if (tx.originalNeverDefault) v["originalNeverDefault"] = *tx.originalNeverDefault;
  v["wasActive"] = tx.wasActive;
  if (tx.commitReady) v["commitReady"] = true;
  return v;
}

std::string encodeTransaction(const Transaction& tx) { return json::encode(toValue(tx)); }

json::Value publicTransaction(const std::optional<Transaction>& tx) {
  if (!tx) return nullptr;
  json::Value v = toValue(*tx);
  // The view starts from the full record and removes names, so a member added to toValue reaches
  // clients unless it is listed here too. Names that were left out of the record are simply not
  // there to erase.
  for (const char* hidden : {"owner", "checkpoint", "connectionUUID", "transition", "commitReady",
                             "original", "wasActive", "originalIgnoreAutoDNS",
                             "originalAutoconnect", "originalNeverDefault", "profilePolicy"})
    v.erase(hidden);
  return sortedCopy(v);
}

// ---- Validation ----

Status validateTransaction(const Transaction& tx) {
  KIV_TRY(validateProfilePolicyEdit(tx.profilePolicy));
  // The id must decode to exactly 32 bytes, which is 43 characters of unpadded base64url.
  auto id = platform::base64URLDecode(tx.id);
  if (!id || id->size() != 32 || !ownerPattern().matches(tx.owner))
    return fail("invalid network transaction identity");
  if (tx.status != "pending" && tx.status != "confirmed" && tx.status != "rolled_back")
    return fail("invalid network transaction state");
  // The encoding can express a record without a deadline, but such a record is refused here,
  // whatever its status.
  if (!tx.expiresAt || !uuidPattern().matches(tx.connectionUUID))
    return fail("invalid network recovery metadata");
  if (!tx.checkpoint.starts_with(kCheckpointPrefix))
    return fail("invalid network recovery metadata");
  const std::string_view number = std::string_view(tx.checkpoint).substr(kCheckpointPrefix.size());
  // The test for empty is needed because all_of is true for an empty range.
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("invalid checkpoint");
  KIV_TRY(tx.request.ValidateManagement());
  // The original configuration is what a rollback returns to, so it must be present and belong to
  // the interface that the request changes.
  if (!tx.original || tx.original->interface != tx.request.interface)
    return fail("missing original network configuration");
  KIV_TRY(tx.original->ValidateManagement());
  if (!tx.transition) return {};

  const Transition& t = *tx.transition;
  // An empty new address is allowed, since it may not be known until activation. Once a firewall
  // rule is recorded as added, the next check requires both the address and a valid zone.
  if (t.interface != tx.request.interface || !validIPv4(t.oldAddress) ||
      (!t.newAddress.empty() && !validIPv4(t.newAddress)))
    return fail("invalid management recovery identity");
  if ((t.addedRule || t.addedPermanent) && (!validZone(t.zone) || t.newAddress.empty()))
    return fail("invalid management firewall recovery");
  // The five fixed files must be present, and the count then leaves room for one more only with
  // hadOrigins. An origins copy without that flag makes 6 against 5, the flag without the copy 5
  // against 6. A stranger in the sixth place passes the count and is caught by the loop below.
  for (const auto& path : transitionPaths()) {
    if (!t.backups.contains(path)) return fail("missing management recovery file");
  }
  const std::size_t allowed = transitionPaths().size() + (t.hadOrigins ? 1 : 0);
  if (t.backups.size() != allowed) return fail("unsupported recovery file");
  for (const auto& [path, b] : t.backups) {
    const bool known = std::find(transitionPaths().begin(), transitionPaths().end(), path) !=
                           transitionPaths().end() ||
                       (t.hadOrigins && path == kOriginsPath);
    if (!known || b.gid < 0 || !recoveryFileAllowed(b.data.size(), b.mode))
      return fail("invalid management recovery file");
  }
  return {};
}

// ---- The file ----

Result<std::optional<Transaction>> Server::load() {
  const std::string path = journalPath(*this);
  // With management enabled, the directory and the journal must pass CheckRootPath before the file
  // is opened. A missing journal is let through here, because it only means that there is no
  // record.
  if (EnableManagement) {
    KIV_TRY(CheckRootPath(StateDir, false));
    if (auto r = CheckRootPath(path, true); !r && !r.error().is(platform::kNotFound))
      return std::unexpected(r.error());
  }
  // A symbolic link in place of the journal is not followed. A missing file gives an empty
  // optional, so callers can tell "no change recorded" from a journal that cannot be read.
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) {
    if (fd.error().is(platform::kNotFound)) return std::nullopt;
    return std::unexpected(fd.error());
  }
  auto bytes = platform::readBounded(fd->get(), kMaxJournal, "network transaction journal");
  if (!bytes) return std::unexpected(bytes.error());
  Transaction tx;
  KIV_TRY(strictJSON(*bytes, tx));
  // Parsing checks the form, this checks the meaning; a record that fails either is returned as an
  // error.
  KIV_TRY(validateTransaction(tx));
  return tx;
}

Status save(Server& server, const Transaction& tx) {
  const std::string dir = server.StateDir.empty() ? "." : server.StateDir;
  // The directory must exist before CheckRootPath can judge it. validateTransaction is not run
  // here, so the caller has to pass a record that meets its rules, or the next load refuses the
  // file.
  KIV_TRY(mkdirAll(dir, 0700));
  if (server.EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  return atomicFile(journalPath(server), encodeTransaction(tx), 0600);
}

}  // namespace kiv::hostnetwork
