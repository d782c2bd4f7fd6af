// The IKEv2 VPN profile bridge: each request is staged as a private file in
// the state directory, the outside profile script runs with one action word,
// and its exit status and output become the answer. The same script pauses
// the profiles before a network change and resumes them afterwards.
#include "hostnetwork/vpn_profiles.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
namespace http = platform::http;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

// Validates VPN requests, hands them to the profile script through files in the state directory,
// and turns the script's result into an HTTP answer or a job record. Most actions run inside their
// request, but an apply is answered with 202 first and then finishes in applyVPNProfiles, which
// reports through the job file that statusRoute merges into the status. Work that stages files
// first takes the maintenance locks. Accepted applies share those locks through the vpnApplies
// count, so the last task to end releases them. The suspend and recover steps skip the script when
// it has neither committed nor pending state.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kScript[] = "/etc/kiv/runtime/scripts/kiv-vpn-profiles.py";
// Each limit starts its own clock, so an apply that uses up its 85 seconds still leaves recovery a
// full 35; together they can hold the server's mutex for about 120 seconds.
constexpr auto kApplyLimit = 85s;
constexpr auto kApplyRecoverLimit = 35s;
// The job file is ours and small; anything larger is not one.
constexpr std::size_t kJobReadLimit = 65536;

// These texts are stored in the job file and shown with the status, so they are fixed words and
// carry nothing the script printed.
constexpr char kApplyFailed[] =
    "VPN configuration could not be applied. Inspect the VPN runtime logs; the saved profile is retained.";
constexpr char kRecoverFailed[] =
    "VPN profiles need attention after a network change. Verify their inside and outside interfaces and save "
    "the affected profiles.";

// One JSON value with nothing after it; invalid UTF-8 is refused, so the
// staged value is exactly what was sent.
Result<json::Value> parseOne(std::string_view text, bool exceeded) {
  return json::parse(text, {}, exceeded);
}

// Checks script output that is then handed on byte for byte; the parsed value is dropped. Empty
// output is not a JSON value and fails here too.
bool validJSON(std::string_view text) { return parseOne(text, false).has_value(); }

std::string statePath(const Server& s, std::string_view name) { return s.StateDir + "/" + std::string(name); }

// Names a file in the script's own subdirectory. The code here just looks whether such files exist
// and leaves their contents to the script.
std::string scriptStatePath(const Server& s, std::string_view name) {
  return s.StateDir + "/vpn-profiles/" + std::string(name);
}

// The answer of an action whose output is handed on as it came.
void passOutput(http::Response& res, const std::string& output, bool contentType) {
  if (contentType) res.setHeader("Content-Type", "application/json");
  res.setStatus(200);
  res.write(output);
}

// Removes a staged private file; a failure is told by file name only.
void unstage(const Server& s, std::string_view name) {
  // ENOENT counts as success because callers also unstage after a failed staging write, when there
  // may be no file to remove.
  const std::string path = statePath(s, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    platform::logf("VPN staging file {} could not be removed", name);
}

// The optional tells a missing setting from an explicit false, which is a valid choice.
struct managementAccessRequest {
  std::optional<bool> enabled;
};

Status decodeValue(const json::Value& v, managementAccessRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("enabled", out.enabled)});
}

// A member left out stays an empty string, which is what the "trust" service needs for its
// certificateId.
struct certificateRequest {
  std::string certificateId;
  std::string service;
};

Status decodeValue(const json::Value& v, certificateRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("certificateId", out.certificateId), json::member("service", out.service)});
}

}  // namespace

// ---- Records and the readers of outside input ----

json::Value toValue(const vpnProfileRequest& r) { return {{"config", r.Config}, {"revision", r.Revision}}; }

Status decodeValue(const json::Value& v, vpnProfileJob& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("state", out.State), json::member("revision", out.Revision),
                           json::member("error", out.Error)});
}

// An applied job of revision 3 becomes {"state":"applied","revision":3}; the error member appears
// for failures that carry a text.
json::Value toValue(const vpnProfileJob& j) {
  json::Value v{{"state", j.State}, {"revision", j.Revision}};
  if (!j.Error.empty()) v["error"] = j.Error;
  return v;
}

// Decodes in two stages: the text must be one JSON object, then its members are read strictly.
// Revision starts at 0, so {"config":{}} without a revision fails the same test as an explicit 0,
// while {"config":{},"revision":3} passes.
Result<vpnProfileRequest> vpnProfileRequestDecode(std::string_view text, bool exceeded) {
  const Error invalid("Invalid VPN profile request");
  auto v = parseOne(text, exceeded);
  if (!v || !v->is_object()) return std::unexpected(invalid);
  vpnProfileRequest r;
  std::optional<json::Value> config;
  json::DecodeOptions d;
  d.refuseUnknown = true;
  if (!json::readObject(*v, d, {json::member("config", config), json::member("revision", r.Revision)}))
    return std::unexpected(invalid);
  // A null "config" is no configuration: readObject leaves it absent.
  if (!config || r.Revision < 1) return std::unexpected(invalid);
  r.Config = std::move(*config);
  return r;
}

// Copies the members into a map sorted by name. An empty object is accepted and gives an empty
// map; which names are needed is left to the script.
Result<std::map<std::string, std::string>> vpnPrivateRequestDecode(std::string_view text, bool exceeded) {
  const Error invalid("Invalid VPN credential request");
  auto v = parseOne(text, exceeded);
  if (!v || !v->is_object()) return std::unexpected(invalid);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : v->items()) {
    // One member that is not a string refuses the whole request, so a partly read credential is
    // not staged.
    if (!value.is_string()) return std::unexpected(invalid);
    out[name] = value.get<std::string>();
  }
  return out;
}

Result<vpnProfileJob> vpnProfileJobDecode(std::string_view bytes) {
  vpnProfileJob job;
  KIV_TRY(strictJSON(bytes, job));
  return job;
}

Result<json::Value> vpnProfileStatus(std::string_view output, const std::optional<std::string>& job) {
  // The size is tested before parsing, and the limit itself is allowed: 262144 bytes go on to the
  // parser, 262145 do not.
  if (output.size() > kVPNStatusOutputLimit)
    return platform::fail(std::string(kVPNStatusUnavailable.name), kVPNStatusUnavailable);
  auto v = parseOne(output, false);
  if (!v) return platform::fail(std::string(kVPNStatusUnavailable.name), kVPNStatusUnavailable);
  if (!v->is_object()) return platform::fail(std::string(kVPNObservationInvalid.name), kVPNObservationInvalid);
  if (job) {
    // A job file that does not decode costs the answer its job record but not the status itself;
    // whatever "job" the script printed then stays.
    if (auto j = vpnProfileJobDecode(*job)) (*v)["job"] = toValue(*j);
  }
  return std::move(*v);
}

// The length is tested before the digits, so an id of 31 or 33 characters fails at once. "trust"
// with an id is refused rather than having the id ignored.
bool vpnCertificateServiceValid(std::string_view certificateId, std::string_view service) {
  if (service == "trust") return certificateId.empty();
  if (service != "ssl" && service != "ike" && service != "web") return false;
  if (certificateId.size() != 32) return false;
  for (char c : certificateId) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Files and the script ----

Status Server::vpnProfileWrite(std::string_view name, const json::Value& value) {
  const std::string bytes = json::encode(value);
  const std::string path = statePath(*this, name);
  if (EnableManagement) {
    KIV_TRY(CheckRootPath(StateDir, false));
    // A missing target is normal on the first write. Another lstat error ends the write, because
    // the target could not be examined.
    if (auto seen = platform::lstatPath(path); seen) {
      KIV_TRY(CheckRootPath(path, true));
    } else if (!seen.error().is(platform::kNotFound)) {
      return std::unexpected(seen.error());
    }
  }
  platform::AtomicOptions o;
  // Owner-only access, since some staged values hold keys and secrets.
  o.mode = 0600;
  o.tempPrefix = kVPNTempPrefix;
  // Every writer holds the daemon lock, so a temporary left here is a dead writer's.
  o.removeLeftovers = true;
  return platform::atomicReplace(path, bytes, o);
}

// Failures before the start come back as a CommandResult with empty output and an error, so
// callers have one ok() test for a script that could not be checked and one that failed.
platform::CommandResult Server::vpnProfileScript(const Context& ctx, const std::string& action) {
  if (EnableManagement) {
    char resolved[PATH_MAX];
    // The path is resolved first so that CheckRootPath examines the file a symbolic link leads to,
    // not the link.
    if (::realpath(kScript, resolved) == nullptr)
      return {"", Error::fromErrno(std::string("resolve ") + kScript, errno)};
    if (auto checked = CheckRootPath(resolved, true); !checked) return {"", checked.error()};
  }
  return command(ctx, kPython, {kScript, action});
}

// Tells whether the script has state worth suspending or recovering. Either file is enough, and an
// lstat error counts as absent, unlike in vpnProfilesPending.
bool Server::vpnProfilePresent() {
  return platform::lstatPath(scriptStatePath(*this, "committed.json")).has_value() ||
         platform::lstatPath(scriptStatePath(*this, "pending.json")).has_value();
}

bool Server::vpnProfilesPending() {
  auto seen = platform::lstatPath(scriptStatePath(*this, "pending.json"));
  // Errs towards pending: an error other than "not found" counts as a pending recovery, because
  // the marker may exist without being readable.
  return seen || !seen.error().is(platform::kNotFound);
}

// ---- Suspend and recover ----

Status Server::vpnProfilesSuspend(const Context& ctx) {
  // With no profile state there is nothing to pause, so the step succeeds without starting the
  // script.
  if (!vpnProfilePresent()) return {};
  if (!vpnProfileScript(ctx, "suspend").ok())
    return platform::fail("Cannot suspend VPN profiles before changing their network context");
  return {};
}

// Runs the script's recovery under the maintenance locks and records a failure in the job file
// while they are still held. Success writes no job, so an earlier record stays as it was.
Status Server::vpnProfilesRecover(const Context& ctx) {
  if (!vpnProfilePresent()) return {};
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return std::unexpected(took.error());
  const bool recovered = vpnProfileScript(ctx, "recover").ok();
  // Revision 0 marks a record that belongs to no particular apply. The write's own result is
  // dropped, since the caller is told of the failed recovery either way.
  if (!recovered) (void)vpnProfileWrite(kVPNJobFile, toValue(vpnProfileJob{"failed", 0, kRecoverFailed}));
  // The value in took says whether this call obtained the locks; when they were held already, they
  // are left to their holder.
  if (*took) releaseMaintenance(MaintenanceHolder::operation);
  if (!recovered) return platform::fail("VPN profile recovery needs inspection");
  return {};
}

// What a crash between staging and removal leaves: private requests that may
// carry keys and secrets, and half-written temporaries. Staged apply requests
// and job files stay.
void Server::vpnProfilesRemoveLeftovers() {
  // Each file is handled on its own: trouble with one is logged and the loop goes on to the other.
  for (std::string_view name : {std::string_view(kVPNPrivateRequestFile), std::string_view(kVPNManagementAccessFile)}) {
    const std::string path = statePath(*this, name);
    auto seen = platform::lstatPath(path);
    if (!seen) {
      if (!seen.error().is(platform::kNotFound)) platform::logf("VPN staging file {} could not be removed", name);
      continue;
    }
    // lstat does not follow links, so a symbolic link is not regular and stays in place, as does a
    // file whose owner is not root.
    if (!seen->isRegular() || seen->uid != 0) {
      platform::logf("VPN staging file {} could not be removed", name);
      continue;
    }
    unstage(*this, name);
  }
  // Staging writes share one directory and one temporary prefix, so a single call covers the
  // temporaries of all these files.
  if (!platform::removeLeftoverTemporaries(statePath(*this, kVPNRequestFile), kVPNTempPrefix))
    platform::logf("VPN staging temporaries could not be removed");
}

// ---- The apply task ----

void Server::applyVPNProfiles(std::int64_t revision) {
  // Held through the script runs, the job record and the count, so accepted applies finish one
  // after another. With two accepted, vpnApplies goes from 2 to 1 to 0 and the second one releases
  // the locks.
  std::lock_guard held(mu);
  // The deadline hangs on the task context, not the request's, because the client already has its
  // answer.
  const bool applied = vpnProfileScript(tasks.context().withTimeout(kApplyLimit), "apply").ok();
  // Recovery is one attempt whose result does not alter the record: the apply has failed even when
  // the recovery works.
  if (!applied) (void)vpnProfileScript(tasks.context().withTimeout(kApplyRecoverLimit), "recover");
  const vpnProfileJob job = applied ? vpnProfileJob{"applied", revision, ""} : vpnProfileJob{"failed", revision, kApplyFailed};
  (void)vpnProfileWrite(kVPNJobFile, toValue(job));
  // The locks stay while a later accepted apply still waits to run.
  if (--vpnApplies == 0) releaseMaintenance(MaintenanceHolder::vpnProfiles);
}

// ---- The routes ----

namespace {

// The job file's bytes, when it can be read.
std::optional<std::string> jobRead(const Server& s) {
  // Any failure on the way gives no job instead of an error, so an absent or unreadable job file
  // does not block the status answer.
  const std::string path = statePath(s, kVPNJobFile);
  auto info = platform::lstatPath(path);
  if (!info || !info->isRegular()) return std::nullopt;
  if (s.EnableManagement && !CheckRootPath(path, true)) return std::nullopt;
  auto fd = platform::openExamined(path, *info, Error("VPN job file changed"));
  if (!fd) return std::nullopt;
  auto bytes = platform::readBounded(fd->get(), kJobReadLimit, "VPN job file");
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void statusRoute(Server& s, const Context& ctx, http::Response& res) {
  // The script runs before the job file is read, so the job shown is at least as recent as the
  // script's observation.
  auto ran = s.vpnProfileScript(ctx, "status");
  if (!ran.ok()) return fail(res, 503, Error(std::string(kVPNStatusUnavailable.name)));
  auto status = vpnProfileStatus(ran.output, jobRead(s));
  if (!status) return fail(res, 503, status.error());
  reply(res, 200, *status);
}

// A failed rollback counts as unfinished work just like a pending one, because the state it left
// is not settled.
bool unsettled(const std::string& status) { return status == "pending" || status == "rollback_failed"; }

// The order matters: the body is decoded and other pending work ruled out before the locks are
// taken, and both files are staged before the client hears 202. Past that point the outcome can be
// learned from the job file alone.
void applyRoute(Server& s, http::Response& res, http::Request& req) {
  const auto& read = req.readBody(kVPNApplyBodyLimit);
  if (read.error) return fail(res, 400, Error("Invalid VPN profile request"));
  auto request = vpnProfileRequestDecode(read.bytes, read.exceeded);
  if (!request) return fail(res, 400, request.error());

  auto change = s.load();
  // A record that cannot be read refuses the apply just as pending work does, while an absent one
  // lets it through. The routing and TLS checks below follow the same rule.
  if (!change || (*change && (*change)->status == "pending"))
    return fail(res, 409, Error("Finish pending network work before saving VPN profiles"));
  auto routing = s.routingRead(false);
  if (!routing || (routing->transaction && unsettled(routing->transaction->status)))
    return fail(res, 409, Error("Finish pending routing work before saving VPN profiles"));
  auto tls = s.tlsLoad();
  if (!tls || (tls->transaction && unsettled(tls->transaction->status)))
    return fail(res, 409, Error("Finish pending TLS VPN work before saving VPN profiles"));

  auto took = s.acquireMaintenance(MaintenanceHolder::vpnProfiles);
  if (!took) return fail(res, 409, took.error());
  const std::int64_t n = request->Revision;
  // The request goes first; if it cannot be written, the job file is left alone and does not claim
  // an apply is running.
  if (!s.vpnProfileWrite(kVPNRequestFile, toValue(*request)) ||
      !s.vpnProfileWrite(kVPNJobFile, toValue(vpnProfileJob{"applying", n, ""}))) {
    // When an earlier apply already holds the locks, they must survive this failure, since its
    // task still relies on them.
    if (*took) s.releaseMaintenance(MaintenanceHolder::vpnProfiles);
    return fail(res, 503, Error("VPN request could not be staged"));
  }
  // The locks now belong to the task; the last task to end gives them back.
  ++s.vpnApplies;
  reply(res, 202, json::Value{{"revision", n}, {"state", "applying"}});
  (void)res.send();
  // The revision is copied because the request ends with this function. The server is captured by
  // reference, so it must outlive its tasks.
  s.tasks.start([&s, n](const Context&) { s.applyVPNProfiles(n); });
}

// Credential and material uploads and certificate preparation end alike: the
// private request staged, the action run, the file removed whatever happened,
// the locks given back.
struct privateAction {
  std::string action;
  const char* stageFailed;
  int failStatus;
  const char* failed;
  // Largest output accepted, in bytes; npos means no bound, as no string is longer.
  std::size_t outputLimit;
};

void runPrivate(Server& s, const Context& ctx, http::Response& res, const json::Value& staged,
                const privateAction& a) {
  // A refusal here returns before anything is staged, so the cleanup at the end is not owed.
  auto took = s.acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  if (!s.vpnProfileWrite(kVPNPrivateRequestFile, staged)) {
    fail(res, 503, Error(a.stageFailed));
  } else {
    auto ran = s.vpnProfileScript(ctx, a.action);
    // The output must pass even when the script exits with success. With the certificate limit of
    // 16384, an output of 16385 bytes is answered as a failure.
    if (!ran.ok() || ran.output.size() > a.outputLimit || !validJSON(ran.output))
      fail(res, a.failStatus, Error(a.failed));
    else
      passOutput(res, ran.output, true);
  }
  // Both branches fall through to this point instead of returning, and the file is removed before
  // the locks are given back.
  unstage(s, kVPNPrivateRequestFile);
  if (*took) s.releaseMaintenance(MaintenanceHolder::operation);
}

}  // namespace

void Server::vpnProfilesRoute(const Context& ctx, http::Response& res, http::Request& req) {
  const std::string_view path = req.path();
  const std::string_view method = req.method();
  if (path == "/network/vpn-profiles" || path == "/network/vpn-profiles/apply") {
    // GET answers the status on both paths, but POST is an apply on the longer one alone; a POST
    // to /network/vpn-profiles gets 405.
    if (method == "GET") return statusRoute(*this, ctx, res);
    if (method == "POST" && path == "/network/vpn-profiles/apply") return applyRoute(*this, res, req);
    return fail(res, 405, Error("Unsupported VPN operation"));
  }
  if (path == "/network/vpn-profiles/credentials") {
    auto ran = vpnProfileScript(ctx, "credentials");
    if (!ran.ok() || !validJSON(ran.output)) return fail(res, 503, Error("VPN credential inventory unavailable"));
    return passOutput(res, ran.output, true);
  }
  // The credential and material uploads.
  if (method != "POST") return fail(res, 405, Error("POST required"));
  const auto& read = req.readBody(kVPNCredentialBodyLimit);
  if (read.error) return fail(res, 400, Error("Invalid VPN credential request"));
  auto request = vpnPrivateRequestDecode(read.bytes, read.exceeded);
  if (!request) return fail(res, 400, request.error());
  // Starting from an object makes an empty request stage as {} and not as null.
  json::Value staged = json::Value::object();
  for (const auto& [name, value] : *request) staged[name] = value;
  runPrivate(*this, ctx, res, staged,
             {path == "/network/vpn-profiles/material" ? "material" : "credential", "Cannot stage VPN credentials",
              422, "VPN credential provisioning failed; verify the uploaded files and private store",
              std::string::npos});
}

void Server::vpnManagementAccessRoute(const Context& ctx, http::Response& res, http::Request& req) {
  if (req.method() != "POST") return fail(res, 405, Error("POST required"));
  managementAccessRequest request;
  if (!decode(res, req, request)) return;
  // {"enabled":false} passes this test; {} does not.
  if (!request.enabled) return fail(res, 400, Error("Choose the management access setting"));
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  if (!vpnProfileWrite(kVPNManagementAccessFile, json::Value{{"enabled", *request.enabled}})) {
    fail(res, 503, Error("Cannot stage management access"));
  } else {
    auto ran = vpnProfileScript(ctx, "management-access");
    if (!ran.ok() || !validJSON(ran.output))
      fail(res, 409, Error("Management permissions could not be applied; inspect VPN recovery status"));
    else
      passOutput(res, ran.output, false);
  }
  // Reached after a failed staging, a failed script and a success alike, while the locks are still
  // held.
  unstage(*this, kVPNManagementAccessFile);
  if (*took) releaseMaintenance(MaintenanceHolder::operation);
}

void Server::certificatesPrepareRoute(const Context& ctx, http::Response& res, http::Request& req) {
  if (req.method() != "POST") return fail(res, 405, Error("POST required"));
  certificateRequest request;
  if (!routingDecode(res, req, request)) return;
  // Checked before the locks are taken, so an impossible pair costs neither a staged file nor a
  // script run.
  if (!vpnCertificateServiceValid(request.certificateId, request.service))
    return fail(res, 422, Error("Select a certificate and service"));
  runPrivate(*this, ctx, res, json::Value{{"certificateId", request.certificateId}, {"service", request.service}},
             {"certificate-service", "Cannot stage certificate reference", 422,
              "Certificate preparation failed; verify the signed identity, service purpose and central trust store",
              kVPNCertificateOutputLimit});
}

}  // namespace kiv::hostnetwork
