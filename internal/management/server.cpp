#include "management/server.h"

#include <sys/stat.h>

#include <cerrno>

#include "management/config.h"
#include "management/identity.h"
#include "management/origins.h"
#include "management/settings.h"
#include "management/tavik.h"
#include "management/tavik_cli.h"
#include "platform/files.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Creates the directory with its missing parents, 0700 for what is created. A
// path that exists counts when it leads to a directory, also through a link; the
// privacy check after this refuses the link.
Status makeStateDir(const std::string& path) {
  std::string clean = platform::cleanPath(path);
  for (std::size_t at = 1; at <= clean.size(); ++at) {
    if (at != clean.size() && clean[at] != '/') continue;
    std::string part = clean.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    struct stat st {};
    if (errno != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("cannot create state directory");
  }
  return {};
}

Status checkOrigin(const Options& o) {
  auto u = parseOrigin(o.Origin);
  if (!u) return fail("KIV_ORIGIN must be one exact origin without a path");
  if (u->scheme != "https" && !(u->scheme == "http" && o.DevHTTP && loopback(u->hostname)))
    return fail("KIV_ORIGIN requires HTTPS (development HTTP requires a loopback origin)");
  if (o.DevHTTP && !loopback(u->hostname)) return fail("development origin must be loopback");
  return {};
}

}  // namespace

Result<std::unique_ptr<Server>> New(Options opts) {
  KIV_TRY(checkOrigin(opts));
  if (opts.StateDir.empty() || !opts.Compiler) return fail("state directory and compiler are required");
  KIV_TRY(makeStateDir(opts.StateDir));
  auto dir = platform::lstatPath(opts.StateDir);
  if (!dir || dir->isSymlink() || !dir->isDirectory() || (dir->perm() & 077) != 0)
    return fail("state directory must be private (0700), not a symlink");

  auto s = std::make_unique<Server>();
  s->host = parseOrigin(opts.Origin)->host;
  s->state.Format = 1;
  s->state.Config = opts.DefaultConfig;
  s->state.Revision = 0;
  s->now = [] { return std::chrono::system_clock::now(); };
  s->options = std::move(opts);
  KIV_TRY(loadTavikCLIPages());
  KIV_TRY(loadTavik(*s));
  KIV_TRY(loadState(*s));
  KIV_TRY(validateShape(s->state.Config));
  // The renderer keeps its own time limit, so no deadline of ours here.
  KIV_TRY(s->options.Compiler->Validate(platform::Context::background(), s->state.Config));
  KIV_TRY(loadCertificates(*s));
  return s;
}

bool Server::Initialized() {
  std::lock_guard lock(mu);
  return state.Admin.has_value();
}

}  // namespace kiv::management
