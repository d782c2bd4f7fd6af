// The update queue: the request file the updater takes, the strict reader of the
// status file it keeps, and the status merged with this process's own request.
#include "management/updates.h"

#include <chrono>

#include <re2/re2.h>

#include "management/body.h"
#include "management/power.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"

namespace kiv::management {

using platform::fail;
using platform::Result;

namespace {

const RE2& updateVersion() {
  static const RE2 re(R"(^[0-9]+\.[0-9]+\.[0-9]+-[1-9][0-9]*\.el9$)");
  return re;
}

// The form Schedule gives its ids: 16 random bytes as 32 lowercase hex digits.
const RE2& updateID() {
  static const RE2 re("^[a-f0-9]{32}$");
  return re;
}

// The status file's rules on kind, owner, mode (at most 0640) and size, for the
// examined path and again for the opened file.
bool acceptableStatusFile(const platform::FileInfo& f) {
  // The mask 0137 holds owner execute, group write and execute, and everything for others. 0640 &
  // 0137 is 0 and passes, as do 0600 and 0400; 0644 leaves 04 and 0740 leaves 0100, so both are
  // refused.
  return f.isRegular() && f.uid == 0 && (f.mode & 0137) == 0 &&
         f.size <= static_cast<std::int64_t>(kUpdateStatusLimit);
}

}  // namespace

// Found by strictDecode through the record's namespace.
platform::Status decodeValue(const json::Value& v, UpdateStatus& u, const json::DecodeOptions& o) {
  // A member missing from the file keeps the value u already had, which is why decodeUpdateStatus
  // starts from the default status. StatusUpdatedAt is not listed, so a file that names it is
  // refused as having an unknown member.
  return json::readObject(v, o,
                          {json::member("enabled", u.Enabled), json::member("state", u.State),
                           json::member("installedVersion", u.InstalledVersion),
                           json::member("activeVersion", u.ActiveVersion),
                           json::member("availableVersion", u.AvailableVersion),
                           json::member("checkedAt", u.CheckedAt), json::member("updateAvailable", u.UpdateAvailable),
                           json::member("activationRequired", u.ActivationRequired),
                           json::member("requestId", u.RequestID), json::member("message", u.Message),
                           json::member("backupAvailable", u.BackupAvailable), json::member("pending", u.Pending),
                           json::member("powerPending", u.PowerPending)});
}

bool validUpdateVersion(std::string_view version) {
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), updateVersion());
}

UpdateStatus defaultUpdateStatus() {
  UpdateStatus u;
  u.Enabled = true;
  u.State = "idle";
  u.Message = "Update information has not been checked yet.";
  return u;
}

// The names must stay those decodeValue reads, since the encoded form has to decode to an equal
// status. The two optional values become null when absent; an empty string for availableVersion
// would be refused on reading.
json::Value toValue(const UpdateStatus& u) {
  return json::Value{{"enabled", u.Enabled},
                     {"state", u.State},
                     {"installedVersion", u.InstalledVersion},
                     {"activeVersion", u.ActiveVersion},
                     {"availableVersion", u.AvailableVersion ? json::Value(*u.AvailableVersion) : json::Value()},
                     {"checkedAt", u.CheckedAt ? json::Value(*u.CheckedAt) : json::Value()},
                     {"updateAvailable", u.UpdateAvailable},
                     {"activationRequired", u.ActivationRequired},
                     {"requestId", u.RequestID},
                     {"message", u.Message},
                     {"backupAvailable", u.BackupAvailable},
                     {"pending", u.Pending},
                     {"powerPending", u.PowerPending}};
}

Result<UpdateStatus> decodeUpdateStatus(std::string_view bytes) {
  UpdateStatus u = defaultUpdateStatus();
  KIV_TRY(strictDecode(bytes, u));
  if (u.State != "idle" && u.State != "checking" && u.State != "installing" && u.State != "activating" &&
      u.State != "failed")
    return fail("invalid update state");
  // Empty is valid here because it is the default of both fields. AvailableVersion expresses
  // absence by null instead, so an empty string fails the check below.
  for (const std::string* v : {&u.InstalledVersion, &u.ActiveVersion})
    if (!v->empty() && !validUpdateVersion(*v)) return fail("invalid update version");
  if (u.AvailableVersion && !validUpdateVersion(*u.AvailableVersion)) return fail("invalid available version");
  if (!u.RequestID.empty() && !RE2::FullMatch(u.RequestID, updateID())) return fail("invalid update request identity");
  if (u.Message.size() > 1024 || (u.CheckedAt && *u.CheckedAt < 0)) return fail("invalid update status");
  return u;
}

Result<std::string> UpdateQueue::Schedule(const platform::Context& ctx, std::string_view action,
                                          std::string_view version) {
  const bool check = action == "check" && version.empty();
  const bool change = (action == "install" || action == "activate") && validUpdateVersion(version);
  if (!check && !change) return fail("invalid update action");
  // A cancelled request stops here, before an id is drawn or a file is written.
  if (auto e = ctx.err()) return fail(*e);
  auto random = platform::randomBytes(16);
  if (!random) return std::unexpected(random.error());
  const std::string id = platform::hexEncode(*random);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string bytes = json::encode(json::Value{{"action", std::string(action)},
                                                     {"version", std::string(version)},
                                                     {"requestedAt", now.count()},
                                                     {"requestId", id}}) +
                            "\n";
  // The error passed in is what comes back when a request file is already in place. That file is
  // left as it was, and callers recognise the case by ErrUpdatePending.
  KIV_TRY(writeRequestFile(ctx, RequestPath, ".update-request-", bytes, ErrUpdatePending));
  return id;
}

Result<UpdateStatus> UpdateQueue::Status() {
  UpdateStatus status = defaultUpdateStatus();
  auto examined = platform::lstatPath(StatusPath);
  // A missing file is the normal state before the updater has written one and leaves the default
  // status. Other errors are reported, so that an unreadable file does not pass for an idle
  // updater.
  if (!examined && !examined.error().is(platform::kNotFound)) return std::unexpected(examined.error());
  if (examined) {
    if (!acceptableStatusFile(*examined)) return fail("invalid update status file");
    auto fd = platform::openExamined(StatusPath, *examined, platform::Error("update status changed while opening"));
    if (!fd) return std::unexpected(fd.error());
    auto opened = platform::statFd(fd->get());
    // The path may point to another file by the time it is opened. Comparing the descriptor with
    // the examined file, and repeating the rules on it, ties the checks to the bytes that are
    // read.
    if (!opened || !opened->sameFile(*examined)) return fail("update status changed while opening");
    if (!acceptableStatusFile(*opened)) return fail("invalid update status file");
    // The file can still grow after its size was checked, so the read has its own bound.
    auto bytes = platform::readBounded(fd->get(), kUpdateStatusLimit, "update status");
    if (!bytes) {
      if (bytes.error().is(platform::kTooLarge)) return fail("update status exceeds size limit");
      return std::unexpected(bytes.error());
    }
    auto decoded = decodeUpdateStatus(*bytes);
    if (!decoded) return std::unexpected(decoded.error());
    status = std::move(*decoded);
    // Taken from the opened descriptor, so the time belongs to the content just decoded. Without a
    // status file it stays at the zero of Time.
    status.StatusUpdatedAt =
        Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(opened->mtimeNs)));
  }
  auto pending = requestFilePresent(RequestPath);
  if (!pending) return std::unexpected(pending.error());
  // The file's own claims for pending and enabled are overwritten here; a waiting request is known
  // by the presence of the request file.
  status.Pending = *pending;
  status.Enabled = true;
  return status;
}

// This is more than a read: it clears updatePendingID once the queued request is finished, so a
// call can change what later calls report.
Result<UpdateStatus> updateStatus(Server& s) {
  if (!s.options.UpdateControl) {
    UpdateStatus idle;
    idle.State = "idle";
    idle.Message = "Updates are unavailable on this appliance.";
    return idle;
  }
  auto status = s.options.UpdateControl->Status();
  if (!status) return status;
  if (!s.updatePendingID.empty()) {
    // A request is finished when the updater names its id and is no longer busy, or when a failure
    // was recorded after it was queued, whatever id that carries. For a request queued at second
    // 100, a failure written at 101 ends it, while one written at 99 belongs to earlier work and
    // leaves it pending. A request file still in place rules out both.
    const bool finished = (status->RequestID == s.updatePendingID && !status->Busy()) ||
                          (status->State == "failed" && !status->Pending && status->StatusUpdatedAt > s.updatePendingAt);
    if (finished)
      s.updatePendingID.clear();
    else
      status->Pending = true;
  }
  auto power = powerScheduled(s);
  if (!power) return std::unexpected(power.error());
  status->PowerPending = *power;
  return status;
}

}  // namespace kiv::management
