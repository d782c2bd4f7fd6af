// The FRR backend: bgpd.conf in its two forms, FRR's own checkers on a
// candidate, the ownership guard and drift check of the installed files, and
// the private units with their readiness wait.
#include "hostnetwork/routing_bgp_peer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "hostnetwork/bgp_prefix_filter.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transaction.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Turns a routing plan into bgpd configuration text and carries it to running daemons.
// routingFRRStart first has routingFRRValidate run the checkers on a throwaway copy, then guards
// and replaces each installed file, starts both units and waits until their process identity holds
// still. routingFRRCurrent renders the same text again from a recorded plan and compares it byte
// for byte with the disk, so renderer and drift check depend on each other. A plan without BGP
// entries makes validate, start, stop and the drift check succeed without touching the host.
constexpr char kSystemctl[] = "/usr/bin/systemctl";

// A plain list: each prefix permitted in order, everything else denied.
void prefixList(std::string& out, std::string_view name, const std::vector<std::string>& prefixes) {
  // Numbers run 5, 10, 15 for the first three prefixes. An empty list yields no permit line, so
  // the closing deny lets nothing through.
  for (std::size_t q = 0; q < prefixes.size(); ++q) {
    out += fmt::format("ip prefix-list {} seq {} permit {}\n", name, 5 * q + 5, prefixes[q]);
  }
  // The closing entry is numbered 2^31-1 so that it sorts after the permits, since FRR takes the
  // first match in sequence order.
  out += fmt::format("ip prefix-list {} seq 2147483647 deny any\n", name);
}

// One neighbor with a filter is enough to rule out the legacy form for the whole plan, because
// that form can express plain prefix lists only.
bool hasImportFilter(const RoutingPlan& plan) {
  for (const auto& b : plan.bgp) {
    for (const auto& n : b.neighbors) {
      if (n.importFilter) return true;
    }
  }
  return false;
}

// Go's strconv.ParseUint(s, 10, 32): decimal digits only, at most 2^32-1.
std::optional<std::uint32_t> parseU32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Signs, spaces and hex prefixes fail here, so "+5" and " 5" give no value, just like the empty
  // string above.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec: 4294967295 is accepted, 4294967296 is not.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits as Go's strings.Split does: n separators give n+1 parts, empty ones kept.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // The separator must not be empty: find would return 0 each time and the loop would not end. The
  // parts are views into s, so the caller's text has to outlive them.
  for (;;) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.push_back(s);
  return parts;
}

// Sets root as owner and gid as group; a call interrupted by a signal is repeated instead of being
// reported.
Status chownFRR(const std::string& path, gid_t gid) {
  while (::chown(path.c_str(), 0, gid) != 0) {
    if (errno == EINTR) continue;
    return fail(Error::fromErrno("chown " + path, errno));
  }
  return {};
}

// The group the daemons read their files as.
Result<gid_t> frrGroup() {
  auto gid = groupID("frr");
  if (!gid) {
    // A missing group gets a message an operator can act on, while a failed lookup keeps its own
    // error.
    if (gid.error().is(platform::kNotFound)) return fail("FRR service group is unavailable");
    return std::unexpected(gid.error());
  }
  return *gid;
}

// A private directory for the candidate and what it leaves behind, removed
// with everything in it on every way out of the pre-flight.
class CheckDir {
 public:
  static Result<CheckDir> create(const std::string& parent) {
    // mkdtemp replaces the six X's in this buffer, so the same string then holds the real path.
    // The directory is created with mode 0700.
    std::string tmpl = parent + "/check-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::fromErrno("create FRR check directory", errno));
    return CheckDir(std::move(tmpl));
  }
  // Emptying the source path leaves the moved-from object with nothing to delete; otherwise its
  // destructor would remove the directory still in use.
  CheckDir(CheckDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  CheckDir& operator=(CheckDir&&) = delete;
  ~CheckDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // could not be deleted stays behind.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit CheckDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Status writeNew(const std::string& path, std::string_view bytes) {
  auto fd = platform::createExclusive(path, 0600);
  if (!fd) return std::unexpected(fd.error());
  KIV_TRY(platform::writeAll(fd->get(), bytes));
  // Closing explicitly hands a late write error to the caller, which a destructor could not do.
  return fd->close();
}

// The candidate bgpd.conf, flushed to disk before a checker reads it.
Result<std::string> writeCandidate(const std::string& dir, std::string_view bytes) {
  std::string path = dir + "/candidate-XXXXXX";
  // mkostemp writes the chosen name back into path, which is why path can be returned as the
  // candidate's name.
  const int raw = ::mkostemp(path.data(), O_CLOEXEC);
  if (raw < 0) return fail(Error::fromErrno("create FRR candidate", errno));
  platform::UniqueFd fd(raw);
  KIV_TRY(platform::writeAll(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("flush FRR candidate", errno));
  KIV_TRY(fd.close());
  return path;
}

// bgpd makes a crash-log folder /var/tmp/frr/bgpd.<pid> even in check mode and
// leaves it behind. A later check whose process reuses that number says it
// could not make the folder: a notice about bgpd's own logging, not about the
// candidate, which must not fail a valid configuration at random.
std::string withoutCrashLogNotices(std::string_view output) {
  std::string kept;
  // Filtering by line keeps a real error next to a notice visible. Each kept line gets a newline
  // again, so the result may end with one more than the input, which the word search does not
  // mind.
  for (std::string_view line : split(output, "\n")) {
    if (line.find("failed to mkdir \"/var/tmp/frr/") != std::string_view::npos) continue;
    kept.append(line).push_back('\n');
  }
  return kept;
}

// Whether a checker run passed: exit 0 and no word of a problem. Its output
// stays here: FRR repeats configuration lines, which are not for logs or answers.
bool checkerPassed(const platform::CommandResult& r) { return r.ok() && !routingFRRDiagnostic(r.output); }

}  // namespace

// Works on its own copy, so the caller's plan keeps its bird entries. Removing entries shifts the
// later ones down, and with them the index i used in the prefix-list names.
RoutingPlan routingFRRPlan(RoutingPlan plan) {
  std::erase_if(plan.bgp, [](const RoutingBGP& b) { return b.backend == "bird"; });
  return plan;
}

// Renders the plan deterministically: the same plan and form give the same bytes, which
// routingFRRCurrent relies on. Any change to wording, spacing or order here makes files already
// installed count as drift unless the former text is accepted there too.
std::string routingBGPConfigVersion(bool legacy, const RoutingPlan& plan) {
  // routingFRRGuard refuses an installed file that does not begin with kFRROwnedMarker, so this
  // text has to open with that marker.
  std::string out = "! KIV owned; generated from the private routing journal\nhostname kiv-bgp\n";
  for (std::size_t i = 0; i < plan.bgp.size(); ++i) {
    const auto& b = plan.bgp[i];
    // Prefix lists are written before the router block that refers to them. The names carry entry,
    // neighbor and direction: the second neighbor of the first entry gets KIV0_1_0 for import and
    // KIV0_1_1 for export.
    for (std::size_t j = 0; j < b.neighbors.size(); ++j) {
      const auto& n = b.neighbors[j];
      const std::string in = fmt::format("KIV{}_{}_0", i, j);
      if (legacy) {
        prefixList(out, in, n.importPrefixes);
      } else {
        out += bgpFRRImport(n, in);
      }
      prefixList(out, fmt::format("KIV{}_{}_1", i, j), n.exportPrefixes);
    }
    // With the ipv4-unicast default off, a neighbor exchanges no IPv4 routes until the
    // address-family block below activates it, together with its filters and prefix limit.
    out += fmt::format("router bgp {} vrf {}\n bgp router-id {}\n no bgp default ipv4-unicast\n", b.localAS, b.vrf,
                       b.routerID);
    for (const auto& n : b.neighbors) {
      out += fmt::format(" neighbor {} remote-as {}\n", n.address, n.remoteAS);
      if (!n.name.empty()) out += fmt::format(" neighbor {} description {}\n", n.address, n.name);
      // A TTL of 0 or 1 writes no line and leaves FRR's directly connected default in place.
      if (n.multihopTTL > 1) out += fmt::format(" neighbor {} ebgp-multihop {}\n", n.address, n.multihopTTL);
      if (!n.sourceAddress.empty()) out += fmt::format(" neighbor {} update-source {}\n", n.address, n.sourceAddress);
    }
    out += " address-family ipv4 unicast\n";
    for (const auto& net : b.networks) out += fmt::format("  network {}\n", net);
    for (std::size_t j = 0; j < b.neighbors.size(); ++j) {
      const auto& a = b.neighbors[j].address;
      out += fmt::format("  neighbor {} activate\n", a);
      out += fmt::format("  neighbor {} prefix-list KIV{}_{}_0 in\n", a, i, j);
      out += fmt::format("  neighbor {} prefix-list KIV{}_{}_1 out\n", a, i, j);
      out += fmt::format("  neighbor {} maximum-prefix {}\n", a, b.neighbors[j].maximumPrefix);
    }
    out += " exit-address-family\nexit\n";
  }
  return out;
}

std::string routingBGPConfigLegacy(const RoutingPlan& plan) {
  // An empty result means there is no legacy form; callers must not compare it with a file as if
  // it were a configuration.
  if (hasImportFilter(plan)) return {};
  return routingBGPConfigVersion(true, plan);
}

// Searches the output for telltale words regardless of case, because a zero exit status alone is
// not taken as success. Matching is by substring, so "Invalid argument" and "errors" both count.
bool routingFRRDiagnostic(std::string_view output) {
  std::string lower = withoutCrashLogNotices(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 7> words = {
      "no such command", "error", "failed", "invalid", "can't", "cannot", "unknown command"};
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Reads `systemctl show` output and returns one string for the pair of running daemons, or nothing
// if either is not healthy. Zebra with PID 812 and bgpd with PID 815, neither restarted, give
// "812/0:815/0". A restart changes the string, which is how routingFRRWait notices it.
std::optional<std::string> routingFRRProcessIdentity(std::string_view output) {
  std::map<std::string_view, std::string> units;  // unit → "pid/restarts"
  std::map<std::string_view, std::uint32_t> pids;
  // systemctl separates units by a blank line, so each block is one unit; trimming first avoids an
  // empty block at the end.
  for (std::string_view block : split(platform::trimSpace(output), "\n\n")) {
    std::map<std::string_view, std::string_view> props;
    for (std::string_view line : split(block, "\n")) {
      line = platform::trimSpace(line);
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      // A property given twice makes the answer ambiguous, so the whole output is rejected.
      if (!props.emplace(line.substr(0, eq), line.substr(eq + 1)).second) return std::nullopt;
    }
    auto get = [&](std::string_view key) -> std::optional<std::string_view> {
      auto it = props.find(key);
      if (it == props.end()) return std::nullopt;
      return it->second;
    };
    const auto id = get("Id");
    // Rejects a foreign unit as well as a second block for the same one.
    if (!id || (*id != kFRRZebraUnit && *id != kFRRBgpdUnit) || units.contains(*id)) return std::nullopt;
    if (get("ActiveState") != "active" || get("SubState") != "running" || get("ExecMainStatus") != "0")
      return std::nullopt;
    const auto pid = parseU32(get("MainPID").value_or(""));
    const auto restarts = parseU32(get("NRestarts").value_or(""));
    // systemd reports MainPID 0 when a unit has no main process, so zero is not a running daemon.
    // A missing property became "" above and fails to parse.
    if (!pid || !restarts || *pid == 0) return std::nullopt;
    const std::string_view unit = *id == kFRRZebraUnit ? kFRRZebraUnit : kFRRBgpdUnit;
    units.emplace(unit, fmt::format("{}/{}", *pid, *restarts));
    pids.emplace(unit, *pid);
  }
  if (!units.contains(kFRRZebraUnit) || !units.contains(kFRRBgpdUnit)) return std::nullopt;
  // Two units sharing one main process cannot both be real daemons.
  if (pids[kFRRZebraUnit] == pids[kFRRBgpdUnit]) return std::nullopt;
  return units[kFRRZebraUnit] + ":" + units[kFRRBgpdUnit];
}

std::string Server::frrDir() const {
  if (EnableManagement) return kFRRDir;
  return StateDir + "/frr";
}

// Decides whether a path may be overwritten. An absent file passes, since there is nothing to
// lose; an existing one must be a regular file that starts with the ownership marker.
Status Server::routingFRRGuard(const std::string& path) {
  auto info = platform::lstatPath(path);
  if (!info) {
    if (info.error().is(platform::kNotFound)) return {};
    return std::unexpected(info.error());
  }
  const Error redirected("redirected KIV FRR configuration");
  // lstat does not follow links, so a symbolic link is refused here even if it points to a regular
  // file.
  if (!info->isRegular()) return std::unexpected(redirected);
  if (EnableManagement) KIV_TRY(CheckRootPath(path, true));
  const Error unowned("refusing unowned FRR configuration");
  auto fd = platform::openExamined(path, *info, redirected);
  // The message tells the two outcomes apart: the redirected error passed to openExamined is
  // handed on, and other open failures are reported as unowned.
  if (!fd) return std::unexpected(fd.error().message() == redirected.message() ? redirected : unowned);
  // The marker is all the guard reads: the file may be as large as a whole plan.
  std::string head(kFRROwnedMarker.size(), '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop collects the marker piece by piece. End of
  // file before it is complete, as with an empty file, counts as unowned.
  while (got < head.size()) {
    const ssize_t n = ::read(fd->get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(unowned);
    got += static_cast<std::size_t>(n);
  }
  if (head != kFRROwnedMarker) return std::unexpected(unowned);
  return {};
}

Status Server::routingFRRValidate(const Context& ctx, const RoutingPlan& plan) {
  if (plan.bgp.empty()) return {};
  auto active = command(ctx, kSystemctl, {"is-active", "frr.service"});
  const std::string_view state = platform::trimSpace(active.output);
  // Passes only if systemctl exits non-zero and names one of these three states. "activating", or
  // no output at all, therefore also stops the plan.
  if (active.ok() || (state != "inactive" && state != "failed" && state != "unknown"))
    return fail("system FRR is active; isolated KIV routing requires console reconciliation");

  const std::string dir = frrDir();
  // The parent is checked before the directory is made and the directory itself afterwards, so
  // nothing is created below a path that fails the check.
  if (EnableManagement) KIV_TRY(CheckRootPath("/etc/kiv", false));
  KIV_TRY(mkdirAll(dir, 0755));
  if (EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  // Checked before any candidate is written, so a foreign file stops the plan early;
  // routingFRRStart repeats the guard right before each replacement.
  for (const char* name : {"bgpd.conf", "zebra.conf", "vtysh.conf"}) KIV_TRY(routingFRRGuard(dir + "/" + name));

  auto check = CheckDir::create(dir);
  if (!check) return std::unexpected(check.error());
  const std::string& cd = check->path();
  KIV_TRY(writeNew(cd + "/vtysh.conf", ""));
  KIV_TRY(writeNew(cd + "/zebra.conf", "hostname kiv-zebra\n"));
  auto candidate = writeCandidate(cd, routingBGPConfigVersion(false, plan));
  if (!candidate) return std::unexpected(candidate.error());

  if (!checkerPassed(command(ctx, kFRRBgpd, {"-S", "-C", "-N", "kiv", "-f", *candidate})))
    return fail("FRR rejected the candidate BGP configuration");
  if (!checkerPassed(command(ctx, kFRRVtysh, {"-C", "--config_dir", cd, "-f", cd + "/zebra.conf"})))
    return fail("FRR rejected the candidate zebra configuration");
  return {};
}

// Requires both installed files to match what the recorded plan would generate today. A missing
// file passes the guard but then fails lstat, so it is reported as drift.
Status Server::routingFRRCurrent(const routingRecord* record) {
  if (!record || record->plan.bgp.empty()) return {};
  const Error drift("active KIV FRR configuration drift requires console reconciliation");
  const std::string dir = frrDir();
  const std::string current = routingBGPConfigVersion(false, record->plan);
  const std::string legacy = routingBGPConfigLegacy(record->plan);
  struct Expected {
    std::string path;
    std::vector<std::string_view> accepted;
  };
  const Expected files[] = {
      {dir + "/zebra.conf", {kFRRZebraConf}},
      {dir + "/bgpd.conf", {current, legacy}},
  };
  for (const auto& f : files) {
    KIV_TRY(routingFRRGuard(f.path));
    std::size_t limit = 0;
    // For bgpd.conf the limit is the longer of the two accepted forms, so either can be read in
    // full.
    for (auto a : f.accepted) limit = std::max(limit, a.size());
    auto info = platform::lstatPath(f.path);
    if (!info) return std::unexpected(drift);
    auto fd = platform::openExamined(f.path, *info, drift);
    if (!fd) return std::unexpected(drift);
    // No accepted text is longer than the limit, so a longer file differs.
    auto bytes = platform::readBounded(fd->get(), limit, "FRR configuration");
    if (!bytes) return std::unexpected(drift);
    // The empty legacy text stands for "no legacy form"; an empty file never
    // passes the guard, so it cannot match it.
    if (std::none_of(f.accepted.begin(), f.accepted.end(),
                     [&](std::string_view a) { return !a.empty() && *bytes == a; }))
      return std::unexpected(drift);
  }
  return {};
}

Status Server::routingFRRStart(const Context& ctx, const RoutingPlan& plan) {
  if (plan.bgp.empty()) return {};
  // Comes first so that a plan the checkers reject leaves the installed configuration files as
  // they were.
  KIV_TRY(routingFRRValidate(ctx, plan));
  const std::string dir = frrDir();
  std::optional<gid_t> group;
  if (EnableManagement) {
    auto gid = frrGroup();
    if (!gid) return std::unexpected(gid.error());
    group = *gid;
    // The daemons reach their files through the group, so the directory gets it along with mode
    // 0750. Outside management mode no group is set.
    KIV_TRY(chownFRR(dir, *group));
    if (::chmod(dir.c_str(), 0750) != 0) return fail(Error::fromErrno("chmod " + dir, errno));
  }
  const std::string bgpd = routingBGPConfigVersion(false, plan);
  const std::pair<const char*, std::string_view> files[] = {
      {"zebra.conf", kFRRZebraConf}, {"vtysh.conf", kFRRVtyshConf}, {"bgpd.conf", bgpd}};
  for (const auto& [name, bytes] : files) {
    const std::string path = dir + "/" + name;
    KIV_TRY(routingFRRGuard(path));
    // atomicFile sets root and the group on the new file before it takes the name.
    KIV_TRY(atomicFile(path, bytes, 0640, group));
  }
  // All three files are in place by now, so the daemons read the new configuration when they
  // start.
  auto started = command(ctx, kSystemctl, {"start", kFRRZebraUnit, kFRRBgpdUnit});
  if (started.error) return std::unexpected(std::move(*started.error));
  return routingFRRWait(ctx, kFRRStableSpan);
}

// Succeeds once the same identity has been seen for at least span; a single good answer is not
// enough, as a daemon may still exit shortly after starting. The span has to fit within the
// overall ten seconds, or the wait can only fail.
Status Server::routingFRRWait(const Context& ctx, std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  const Context wait = ctx.withTimeout(std::chrono::seconds(10));
  std::optional<std::string> seen;
  Clock::time_point since{};
  while (!wait.done()) {
    // Each query gets at most two seconds of the remaining time, so one hanging call does not use
    // up the whole wait.
    auto shown = command(wait.withTimeout(std::chrono::seconds(2)), kSystemctl,
                         {"show", "--no-pager", "--property=Id,ActiveState,SubState,MainPID,NRestarts,ExecMainStatus",
                          kFRRZebraUnit, kFRRBgpdUnit});
    auto identity = shown.ok() ? routingFRRProcessIdentity(shown.output) : std::nullopt;
    if (!identity) {
      // An unhealthy or unreadable answer discards the time gathered so far; the span must be
      // reached without a gap.
      seen.reset();
    } else if (identity != seen) {
      // A first sighting or a changed identity restarts the clock: going from "812/0:815/0" to
      // "812/0:840/1" means bgpd was restarted in between.
      seen = std::move(identity);
      since = Clock::now();
    }
    if (seen && Clock::now() - since >= span && !wait.done()) return {};
    (void)wait.sleep(std::chrono::milliseconds(200));
  }
  return fail("KIV FRR daemons did not remain ready after startup");
}

Status Server::routingFRRStop(const Context& ctx, const RoutingPlan& plan) {
  if (plan.bgp.empty()) return {};
  auto stopped = command(ctx, kSystemctl, {"stop", kFRRBgpdUnit, kFRRZebraUnit});
  if (stopped.error) return std::unexpected(std::move(*stopped.error));
  return {};
}

}  // namespace kiv::hostnetwork
