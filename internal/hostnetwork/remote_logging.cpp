// Remote syslog forwarding: the record, the journaled apply of a new rsyslog
// drop-in with its restore, start-up recovery and the control route.
#include "hostnetwork/remote_logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace http = platform::http;
namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kRecordName = "remote-logging.json";
constexpr std::string_view kDropInName = "60-kiv-remote.conf";
// Followed by a 32-digit reference, this names the directory of one certificate upload beside the
// drop-in.
constexpr std::string_view kMaterialPrefix = "kiv-remote-tls-";
// 192 * 1024; a longer save body is answered with 400 before any parsing.
constexpr std::size_t kSaveBodyLimit = 196608;
// Far above anything Render writes or the record holds (its previous drop-in).
constexpr std::size_t kReadLimit = 1 << 20;

constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr char kRestorecon[] = "/usr/sbin/restorecon";
constexpr char kLogger[] = "/usr/bin/logger";
constexpr char kUnit[] = "rsyslog.service";

constexpr char kRestoredNote[] = "The last logging change failed; the previous configuration was restored";
constexpr char kTestQueued[] =
    "Test message queued. Confirm receipt on your syslog receiver; this does not confirm remote delivery.";

// With no StateDir the record is a bare file name, relative to the working directory.
std::string recordPath(const Server& s) {
  return s.StateDir.empty() ? std::string(kRecordName) : s.StateDir + "/" + std::string(kRecordName);
}

std::string dropInDir(const Server& s) { return s.SyslogDir.empty() ? "/etc/rsyslog.d" : s.SyslogDir; }

std::string dropInPath(const Server& s) { return dropInDir(s) + "/" + std::string(kDropInName); }

std::string materialDir(const Server& s, std::string_view reference) {
  return dropInDir(s) + "/" + std::string(kMaterialPrefix) + std::string(reference);
}

// The reference becomes part of a path, so only 32 lowercase hex digits pass; a slash or dot in a
// stored record can't lead to another directory.
bool reference(std::string_view r) {
  return r.size() == 32 && std::all_of(r.begin(), r.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file at `path`, or none when it is missing; never through a link.
Result<std::optional<std::string>> readOptional(const std::string& path, std::string_view what) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO with no writer.
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // Only a missing file becomes an empty optional. Other failures stay errors, so an unreadable
    // file is not mistaken for an absent one.
    if (fd.error().is(platform::kNotFound)) return std::optional<std::string>();
    return std::unexpected(fd.error());
  }
  auto bytes = platform::readBounded(fd->get(), kReadLimit, what);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Status removeMissingFine(const std::string& path) {
  // A file already gone counts as removed, which lets a restore be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::fromErrno("remove " + path, errno));
  return {};
}

// The body of the test operation.
struct remoteLogTest {
  std::int64_t revision = 0;
};

Status decodeValue(const json::Value& v, remoteLogTest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", out.revision)});
}

// The body of a save: the settings edited at `revision`, and new material or none.
struct remoteLogSaveRequest {
  std::int64_t revision = 0;
  remotelog::Config config;
  std::optional<remotelog::Material> material;
  // The private key is the administrator's secret: no copy outlives the request.
  ~remoteLogSaveRequest() {
    // Runs on every return from the route once the body exists, whether the save was applied or
    // refused.
    if (material) platform::wipe(material->PrivateKey);
  }
};

Status decodeValue(const json::Value& v, remoteLogSaveRequest& out, const json::DecodeOptions& o) {
  if (!v.is_object()) return fail("Invalid logging settings");
  return json::readObject(v, o,
                          {json::member("revision", out.revision), json::member("config", out.config),
                           json::member("material", out.material)});
}

// Every string of a parsed body cleared, so the key it held leaves no copy.
void wipeStrings(json::Value& v) {
  if (v.is_string()) {
    // The reference reaches the string inside the value itself; wiping a copy would leave the
    // original in memory.
    platform::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& item : v) wipeStrings(item);
  }
}

}  // namespace

// The whole name must be the prefix plus a valid reference, so other entries in the rsyslog
// directory are never picked for key removal.
bool remoteLogMaterialName(std::string_view name) {
  return name.starts_with(kMaterialPrefix) && reference(name.substr(kMaterialPrefix.size()));
}

Status decodeValue(const json::Value& v, remoteLogRecovery& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("previous", out.previous), json::member("existed", out.existed)});
}

Status decodeValue(const json::Value& v, remoteLogRecord& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("config", out.config), json::member("revision", out.revision),
                           json::member("material", out.material), json::member("client", out.client),
                           json::member("pending", out.pending), json::member("error", out.error)});
}

json::Value toValue(const remoteLogRecovery& r) { return {{"previous", r.previous}, {"existed", r.existed}}; }

json::Value toValue(const remoteLogRecord& r) {
  json::Value j = {{"config", remotelog::toValue(r.config)},
                   {"revision", r.revision},
                   {"material", r.material},
                   {"client", r.client}};
  // Left out when nothing is pending, so the presence of this member in the file is what marks an
  // unfinished change.
  if (r.pending) j["pending"] = toValue(*r.pending);
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// A record from disk gets the same configuration check as a new save, and its reference is checked
// before it can be used in a path. An empty reference is valid and means no upload.
Result<remoteLogRecord> remoteLogDecode(std::string_view bytes) {
  remoteLogRecord r;
  KIV_TRY(strictJSON(bytes, r));
  KIV_TRY(r.config.Validate());
  if (!r.material.empty() && !reference(r.material)) return fail("Invalid logging certificate reference");
  return r;
}

std::string remoteLogEncode(const remoteLogRecord& r) { return json::encode(toValue(r)); }

// ---- The record and the paths ----

Result<remoteLogRecord> Server::remoteLogLoad() {
  const std::string path = recordPath(*this);
  if (EnableManagement) KIV_TRY(CheckRootPathIfPresent(path));
  auto bytes = readOptional(path, "remote logging record");
  if (!bytes) return std::unexpected(bytes.error());
  // Without a file the default record stands in, so the first use needs no set-up step.
  if (!*bytes) return remoteLogRecord{};
  return remoteLogDecode(**bytes);
}

Status Server::remoteLogSave(const remoteLogRecord& record) {
  return atomicFile(recordPath(*this), remoteLogEncode(record), 0600);
}

// Checks the drop-in directory and then the drop-in, which may not exist yet. It runs before both
// apply and restore touch the file, and does nothing without EnableManagement.
Status Server::remoteLogCheckPath() {
  if (!EnableManagement) return {};
  KIV_TRY(CheckRootPath(dropInDir(*this), false));
  return CheckRootPathIfPresent(dropInPath(*this));
}

// ---- Apply and restore ----

// Writes one upload into a new private directory and answers its reference.
Result<std::string> Server::remoteLogWriteMaterial(const Context& ctx, const remotelog::Material& m) {
  // 16 bytes encode to 32 hex digits, the exact form `reference` accepts when the record is read
  // back.
  auto random = platform::randomBytes(16);
  if (!random) return std::unexpected(random.error());
  std::string ref = platform::hexEncode(*random);
  const std::string dir = materialDir(*this, ref);
  // mkdir fails on an existing name, so an upload never mixes its files with those of an earlier
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(Error::fromErrno("create " + dir, errno));
  // The umask can clear bits of the mode given to mkdir; chmod sets exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(Error::fromErrno("protect " + dir, errno));
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &m.CA}, {"client.pem", &m.Certificate}, {"client-key.pem", &m.PrivateKey}};
  for (const auto& [name, text] : files) {
    // An upload of just a CA leaves only ca.pem in the directory.
    if (text->empty()) continue;
    KIV_TRY(atomicFile(dir + "/" + name, *text, 0600));
  }
  if (EnableManagement && !command(ctx, kRestorecon, {"-RF", dir}).ok())
    return fail("Unable to label syslog certificates");
  return ref;
}

// Works in three stages: checks that leave the drop-in alone, a journal entry holding the old
// drop-in, then the host change and commit. `r` keeps its old settings until the commit is saved,
// so a failure can still restore from it. New material is written in the first stage, into a
// directory of its own that the running configuration doesn't name.
Status Server::remoteLogApply(const Context& ctx, remoteLogRecord& r, const remotelog::Config& c,
                              const std::optional<remotelog::Material>& m) {
  KIV_TRY(c.Validate());
  // A second change would overwrite the journaled drop-in, the only copy recovery has.
  if (r.pending) return fail("Logging recovery is pending");
  if (c.Enabled && !c.VRF.empty()) {
    auto links = routingLinks(ctx);
    // When the links can't be read, the placeholder iterator is never compared, because `!links`
    // is tested first. That failure is reported like a missing VRF.
    auto it = links ? links->find(c.VRF) : routingLinkMap::iterator{};
    if (!links || it == links->end() || it->second.kind != "vrf") return fail("The selected VRF no longer exists");
  }
  KIV_TRY(remoteLogCheckPath());
  const std::string path = dropInPath(*this);
  auto current = readOptional(path, "logging configuration");
  if (!current) return std::unexpected(current.error());
  // A file that lacks the ownership prefix was written by something else, so it is refused rather
  // than replaced.
  if (*current && !(*current)->starts_with(remotelog::kOwnedPrefix))
    return fail("The KIV logging include is not owned by KIV; reconcile it before saving");

  // Start from the upload in force, so a save without new material keeps its certificates. Locals
  // are used so that `r` stays unchanged if a later step fails.
  std::string material = r.material;
  bool client = r.client;
  if (m) {
    KIV_TRY(m->Validate(now()));
    auto ref = remoteLogWriteMaterial(ctx, *m);
    if (!ref) return std::unexpected(ref.error());
    material = *ref;
    client = !m->Certificate.empty();
  }
  // Tested after the upload is handled, so a CA sent in this same save satisfies it.
  if (c.Enabled && c.Transport == "tls" && material.empty())
    return fail("Upload the receiver's trusted CA certificate before enabling secure syslog");
  auto text = remotelog::Render(c, materialDir(*this, material), client);
  if (!text) return std::unexpected(text.error());

  // `existed` tells a missing drop-in from one with content: a missing one is stored as ("",
  // false), and restoring that deletes the file instead of writing an empty one.
  r.pending = remoteLogRecovery{current->value_or(""), current->has_value()};
  // The journal must be on disk before the drop-in changes; a crash after this point then leaves
  // `pending` for start-up recovery. If this save fails the host is still untouched, so dropping
  // `pending` is enough.
  if (auto saved = remoteLogSave(r); !saved) {
    r.pending.reset();
    return saved;
  }
  // From here on the host changes: every failure puts the previous drop-in back.
  auto undo = [&](std::string_view message) -> Status {
    const bool restored = remoteLogRestore(ctx, r).has_value();
    return fail(std::string(message) + (restored ? "; previous logging configuration restored"
                                                 : "; previous logging configuration needs recovery"));
  };
  // An empty rendering means no forwarding, which is expressed by having no drop-in at all.
  const bool written = text->empty() ? removeMissingFine(path).has_value()
                                     : atomicFile(path, *text, 0600).has_value();
  if (!written) return undo("Unable to write logging configuration");
  if (EnableManagement && !text->empty() && !command(ctx, kRestorecon, {path}).ok())
    return undo("Unable to label logging configuration");
  // -N1 makes rsyslogd check its configuration and exit. Doing so before the restart catches a bad
  // file while the running daemon still uses the old one.
  if (!command(ctx, kRsyslogd, {"-N1"}).ok())
    return undo("Rsyslog rejected the configuration; inspect the local rsyslog journal");
  if (!command(ctx, kSystemctl, {"restart", kUnit}).ok()) return undo("Unable to restart rsyslog");
  // Only turning forwarding on enables the unit; turning it off leaves the boot setting alone,
  // since rsyslog also serves local logging.
  if (c.Enabled && !command(ctx, kSystemctl, {"enable", kUnit}).ok())
    return undo("Unable to enable logging at boot");

  // Built without `pending` or `error`, so saving it both commits the change and clears the
  // journal and any old note. Revision 4 becomes 5. `r` still holds `pending` here, which the undo
  // needs if this save fails.
  remoteLogRecord next{.config = c, .revision = r.revision + 1, .material = material, .client = client};
  if (!remoteLogSave(next)) return undo("Unable to commit logging configuration");
  r = std::move(next);
  // Must follow the commit: until then a restore could bring back a drop-in that uses an older
  // key.
  remoteLogRemoveSupersededKeys(r.material);
  return {};
}

// Once a commit is saved no restore can bring back an earlier drop-in, so the
// private keys of earlier uploads serve nothing: each is removed, while the
// directories and their certificates stay. A failure is only logged, by path.
void Server::remoteLogRemoveSupersededKeys(std::string_view inForce) {
  const std::string dir = dropInDir(*this);
  platform::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) {
    platform::logf("Unable to remove superseded syslog client keys in {}", dir);
    return;
  }
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and `top`
  // stays open for the openat calls below.
  DIR* listing = ::fdopendir(::dup(top.get()));
  if (listing == nullptr) {
    platform::logf("Unable to remove superseded syslog client keys in {}", dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    // The name test comes first, which makes the substr valid. An empty `inForce` equals no
    // reference, so every upload directory would be selected.
    if (remoteLogMaterialName(name) && name.substr(kMaterialPrefix.size()) != inForce) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    const std::string key = dir + "/" + name + "/client-key.pem";
    struct stat st {};
    // Only a root-owned directory that is what it says: never a link to elsewhere.
    platform::UniqueFd sub(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Ownership is read from the opened descriptor, the same one unlinkat uses, so the check and
    // the removal concern one directory even if the name is changed in between.
    if (!sub.valid() || ::fstat(sub.get(), &st) != 0 || st.st_uid != 0) {
      platform::logf("Unable to remove superseded syslog client key {}", key);
      continue;
    }
    // A missing key is normal: the upload may have had no client certificate, or an earlier pass
    // removed it.
    if (::unlinkat(sub.get(), "client-key.pem", 0) != 0 && errno != ENOENT)
      platform::logf("Unable to remove superseded syslog client key {}", key);
  }
}

// Puts the journaled drop-in back, has rsyslog check and load it, and clears `pending` last. If a
// step fails, `r` keeps `pending`, so the restore can be run again from the start; with nothing
// pending it succeeds at once.
Status Server::remoteLogRestore(const Context& ctx, remoteLogRecord& r) {
  if (!r.pending) return {};
  KIV_TRY(remoteLogCheckPath());
  const std::string path = dropInPath(*this);
  KIV_TRY(r.pending->existed ? atomicFile(path, r.pending->previous, 0600) : removeMissingFine(path));
  if (!command(ctx, kRsyslogd, {"-N1"}).ok()) return fail("Logging recovery requires inspection of rsyslog configuration");
  if (!command(ctx, kSystemctl, {"restart", kUnit}).ok()) return fail("Logging recovery could not restart rsyslog");
  // Settings and revision are copied as they were before the failed change, so a change tried at
  // revision 4 leaves the record at 4, now with the note.
  remoteLogRecord done = r;
  done.pending.reset();
  done.error = kRestoredNote;
  KIV_TRY(remoteLogSave(done));
  r = std::move(done);
  return {};
}

// Finishes a change that was interrupted after its journal was saved. Without a pending entry it
// returns before taking the maintenance hold.
Status Server::remoteLogRecover(const Context& ctx) {
  auto r = remoteLogLoad();
  if (!r) return std::unexpected(r.error());
  if (!r->pending) return {};
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return std::unexpected(took.error());
  auto restored = remoteLogRestore(ctx, *r);
  // Released only when this call took the hold, and on a failed restore as well.
  if (*took) releaseMaintenance(MaintenanceHolder::operation);
  return restored;
}

// ---- The control route ----

json::Value Server::remoteLogStatus(const Context& ctx, const remoteLogRecord& r) {
  // A failed query shows the service as inactive rather than failing the whole status. The same
  // goes for unreadable links, which give an empty VRF list.
  auto active = command(ctx, kSystemctl, {"is-active", kUnit});
  std::vector<std::string> vrfs;  // ascending: the links come from a sorted map
  if (auto links = routingLinks(ctx)) {
    for (const auto& [name, link] : *links)
      if (link.kind == "vrf") vrfs.push_back(name);
  }
  return {{"config", remotelog::toValue(r.config)},
          {"revision", r.revision},
          {"caConfigured", !r.material.empty()},
          {"clientCertificateConfigured", r.client},
          {"serviceActive", active.ok() && platform::trimSpace(active.output) == "active"},
          {"recoveryPending", r.pending.has_value()},
          {"error", r.error},
          {"vrfs", vrfs}};
}

void Server::remoteLoggingRoute(const Context& ctx, http::Response& res, http::Request& req) {
  auto record = remoteLogLoad();
  if (!record) return fail(res, 500, Error("Unable to read remote logging settings"));
  const std::string_view method = req.method();
  const bool test = req.path() == "/network/logging/test";
  // Reading needs no maintenance hold. A GET on the test path falls through to the 405 below.
  if (method == "GET" && !test) return reply(res, 200, remoteLogStatus(ctx, *record));
  if (method != "POST") return fail(res, 405, Error("Unsupported logging operation"));

  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  AnswerThenRelease release{*this, res, *took};

  if (test) {
    remoteLogTest body;
    if (!decode(res, req, body)) return;
    // The test uses the configuration in force, so it is refused while forwarding is off, a
    // recovery is pending, or the caller's revision is out of date.
    if (!record->config.Enabled || record->pending || body.revision != record->revision)
      return fail(res, 409, Error("Save and enable logging before sending a test"));
    // Success here shows only that the message was handed to the local syslog, which is why the
    // reply speaks of queueing and not delivery.
    if (!command(ctx, kLogger,
                 {"--priority", "user.emerg", "--tag", "kiv-remote-test", "KIV remote syslog delivery test"})
             .ok())
      return fail(res, 503, Error("Unable to queue the test message"));
    return reply(res, 200, json::Value{{"message", kTestQueued}});
  }

  remoteLogSaveRequest body;
  {
    const auto& read = req.readBody(kSaveBodyLimit);
    if (read.error || read.exceeded) return fail(res, 400, Error("Invalid logging settings"));
    json::ParseOptions p;
    p.invalidUTF8 = json::InvalidUTF8::Replace;
    auto v = json::parse(read.bytes, p);
    if (!v) return fail(res, 400, Error("Invalid logging settings"));
    json::DecodeOptions d;
    // A misspelled setting is answered with 400 instead of being silently ignored.
    d.refuseUnknown = true;
    const bool decoded = decodeValue(*v, body, d).has_value();
    // Placed before the check of `decoded`, so the parsed values are cleared for a refused body
    // too.
    wipeStrings(*v);
    if (!decoded) return fail(res, 400, Error("Invalid logging settings"));
  }
  // A page loaded at revision 4 can't overwrite what another save has since stored as revision 5.
  if (body.revision != record->revision)
    return fail(res, 409, Error("Logging settings changed; reload before saving"));
  if (auto applied = remoteLogApply(ctx, *record, body.config, body.material); !applied)
    return fail(res, 422, applied.error());
  // A successful apply has replaced `*record`, so the answer carries the new revision for the
  // caller's next save.
  reply(res, 200, remoteLogStatus(ctx, *record));
}

}  // namespace kiv::hostnetwork
