// The service routing context writer and the bindings that follow it: the
// context file for kiv-api, the owned sshd drop-in, the completion marker, and
// the proof of the shipped binding units and the private BPF mount.
#include "hostnetwork/routing_service_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "hostnetwork/routing_service_dns.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/transition.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// The installed copy is compared with this text byte for byte, so a change here, even of a space,
// must ship together with the deployed unit file or routingServiceBindingPrepare refuses the host.
// Where= has to agree with kServiceMountPoint, and the 0700 in Options= is the mode
// serviceBindingMountpointCheck later demands of the mounted root.
const std::string_view kServiceBPFMountUnit =
    "[Unit]\n"
    "Description=Private KIV service BPF filesystem\n"
    "[Mount]\n"
    "What=kiv-service-binding\n"
    "Where=/run/kivbpf\n"
    "Type=bpf\n"
    "Options=mode=0700,nosuid,nodev,noexec\n"
    "DirectoryMode=0700\n";

// Requires= and After= on the mount make starting this one unit enough to mount the filesystem
// first. Type=oneshot makes `systemctl start` wait for the script to finish, which is why the pin
// directory can be examined right after it. ReadWritePaths= reopens the one tree the script writes
// under ProtectSystem=strict.
const std::string_view kServiceBindingPrepareUnit =
    "[Unit]\n"
    "Description=Prepare the private KIV service BPF pin directory\n"
    "Requires=run-kivbpf.mount\n"
    "After=run-kivbpf.mount systemd-tmpfiles-setup.service\n"
    "[Service]\n"
    "Type=oneshot\n"
    "User=root\n"
    "Group=root\n"
    "UMask=0077\n"
    "ExecStart=/usr/bin/python3 /etc/kiv/runtime/scripts/kiv-service-context.py provision-pins\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "PrivateTmp=true\n"
    "PrivateDevices=true\n"
    "ProtectKernelTunables=true\n"
    "ProtectKernelModules=true\n"
    "ProtectControlGroups=true\n"
    "RestrictSUIDSGID=true\n"
    "RestrictAddressFamilies=AF_UNIX\n"
    "ReadWritePaths=/run/kivbpf\n";

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSSHD[] = "/usr/sbin/sshd";
constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kMountInfoPath[] = "/proc/self/mountinfo";
constexpr char kUnitDir[] = "/etc/systemd/system/";
constexpr char kDeployDir[] = "/etc/kiv/runtime/deploy/";
constexpr char kPrepareUnit[] = "kiv-service-binding-prepare.service";
// Must stay the last component of kSSHDropInPath, because listDir yields bare names while
// DropInPaths yields full paths.
constexpr std::string_view kDropInName = "90-kiv-vrf.conf";
// The newline belongs to the match: it keeps a longer socket path that merely begins the same way
// from being accepted.
constexpr std::string_view kUnixListenLine = "KIV_UNIX_LISTEN=/run/kiv-api/api.sock\n";
// routingSSHPreflight accepts this text as owned, so it may be overwritten. serviceSSHShape does
// not, so a host that still has it goes through the full binding and ends with the current
// drop-in.
constexpr std::string_view kLegacySSHUnit =
    "[Unit]\n"
    "After=kiv-network.service\n"
    "[Service]\n"
    "ExecStart=\n"
    "ExecStart=/usr/bin/python3 /etc/kiv/runtime/scripts/kiv-service-context.py sshd\n";
constexpr const char* kIPsecUnits[] = {"strongswan.service", "strongswan-starter.service",
                                       "ipsec.service", "charon-systemd.service"};

// Bounds of the files read here: far above what each legitimately holds.
constexpr std::size_t kMaxUnitFile = 1 << 20;
constexpr std::size_t kMaxSmallFile = 65536;
constexpr std::size_t kMaxMountTable = 16 << 20;
// Serves both short files: a marker is 64 hex digits and a newline, 65 bytes, and a boot identity
// is 36 characters and a newline.
constexpr std::size_t kMaxMarker = 128;

// Keeps the command's own error and drops its output, for steps where the caller has no fixed
// message to put in its place.
Status ran(platform::CommandResult r) {
  if (r.error) return std::unexpected(std::move(*r.error));
  return {};
}

// The whole file up to `limit` bytes; `follow` lets a final symbolic link through.
Result<std::string> readFile(const std::string& path, std::size_t limit, bool follow = false) {
  platform::UniqueFd fd;
  if (follow) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path turns out to be a FIFO; the
    // type check below then refuses it.
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) return fail(Error::fromErrno("open " + path, errno));
    fd = platform::UniqueFd(raw);
  } else {
    auto opened = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
  }
  // The type is taken from the open descriptor, not the path, so the file that is checked is the
  // file that is read.
  auto info = platform::statFd(fd.get());
  if (!info) return std::unexpected(info.error());
  if (!info->isRegular()) return fail(path + " is not a regular file");
  return platform::readBounded(fd.get(), limit, path);
}

// Runs of white space give no empty words, so blank text gives an empty vector. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr std::string_view space = " \t\n\v\f\r";
  std::size_t i = 0;
  while ((i = text.find_first_not_of(space, i)) != std::string_view::npos) {
    std::size_t end = text.find_first_of(space, i);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Splits at each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and empty text
// gives one empty line. Callers must tolerate that last empty entry. The views borrow from `text`.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The trimmed output of `systemctl show <unit> --property=<property> --value`.
Result<std::string> unitProperty(Server& server, const Context& ctx, const std::string& unit,
                                 const std::string& property) {
  auto r = server.command(ctx, kSystemctl, {"show", unit, "--property=" + property, "--value"});
  if (r.error) return std::unexpected(std::move(*r.error));
  return std::string(platform::trimSpace(r.output));
}

// A systemctl call that fails for whatever reason reads as inactive, not as an error.
bool unitActive(Server& server, const Context& ctx, const std::string& unit) {
  return server.command(ctx, kSystemctl, {"is-active", "--quiet", unit}).ok();
}

// The launcher by its resolved path, which must be a root-owned regular file.
Status launcherInstalled() {
  auto resolved = resolveLinks(kServiceLauncherPath);
  if (!resolved) return std::unexpected(resolved.error());
  return CheckRootPath(*resolved, true);
}

// The script is an argument to the interpreter, so it needs no execute bit. The output is returned
// unread; callers here look only at whether the command succeeded.
platform::CommandResult launcher(Server& server, const Context& ctx, const std::string& command) {
  return server.command(ctx, kPython, {kServiceLauncherPath, command});
}

// The interface index of the VRF device `name`.
Result<std::int64_t> vrfIndex(Server& server, const Context& ctx, const std::string& name) {
  // -d is what adds the linkinfo object to the JSON, and info_kind in it is the proof that the
  // device is a VRF and not just a link of that name.
  auto r = server.command(ctx, kIP, {"-j", "-d", "link", "show", "dev", name});
  if (!r.ok()) return fail("service VRF unavailable");
  json::ParseOptions p;
  // Bytes that are not UTF-8 are replaced instead of failing the parse, so they cannot by
  // themselves make the whole answer unreadable.
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(r.output, p);
  auto notVRF = [] { return fail("service device is not its required VRF"); };
  if (!v || !v->is_array() || v->size() != 1) return notVRF();
  const auto& link = (*v)[0];
  if (!link.is_object()) return notVRF();
  auto ifname = link.find("ifname");
  auto ifindex = link.find("ifindex");
  auto info = link.find("linkinfo");
  if (ifname == link.end() || !ifname->is_string() || ifname->get_ref<const std::string&>() != name)
    return notVRF();
  if (ifindex == link.end() || !ifindex->is_number_integer()) return notVRF();
  // A number above what an index can be reads as unsigned; it is refused too.
  if (ifindex->is_number_unsigned() && ifindex->get<std::uint64_t>() > INT_MAX) return notVRF();
  const std::int64_t index = ifindex->get<std::int64_t>();
  // Zero must never come out of here, since serviceBindingMarker uses it to mean that no VRF is
  // assigned. The upper bound lets that caller narrow the value to int without loss.
  if (index <= 0 || index > INT_MAX) return notVRF();
  if (info == link.end() || !info->is_object()) return notVRF();
  auto kind = info->find("info_kind");
  if (kind == info->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "vrf")
    return notVRF();
  return index;
}

// The first few names in a directory, "." and ".." left out: the callers refuse
// the directory at its first unexpected name, so a crowded one is never read
// whole. nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listDir(const std::string& path) {
  // Counts only the names kept, so "." and ".." do not use up the allowance.
  constexpr std::size_t kEnough = 16;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (names.size() < kEnough) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir, which may change errno itself.
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

// The newline is trimmed again by serviceContextApplied, so the stored and computed markers
// compare equal. routingServiceContext calls this only as its last step, because the marker
// asserts that everything before it succeeded.
Status writeMarker(const std::string& marker) {
  return atomicFile(kServiceContextMarkerPath, marker + "\n", 0600);
}

// Sets root as owner along with the group, and repeats the call when a signal interrupts it.
Status chownRetry(const std::string& path, gid_t gid) {
  while (::chown(path.c_str(), 0, gid) != 0) {
    if (errno == EINTR) continue;
    return fail(Error::fromErrno("chown " + path, errno));
  }
  return {};
}

// All three keys are written even when a VRF name is empty, so an empty string, not a missing key,
// says that a service is unbound.
std::string encodeContext(const servicecontext::Context& c) {
  json::Value v = json::Value::object();
  v["managementVRF"] = c.managementVRF;
  v["wanVRF"] = c.wanVRF;
  v["generation"] = c.generation;
  return json::encode(v);
}

}  // namespace

// ---- Context and completion marker ----

servicecontext::Context servicePlanContext(const RoutingPlan& plan) {
  // An interface the plan leaves empty gives an empty VRF name. The generation hashes both names
  // with a zero byte between them, so "ab" with "c" and "a" with "bc" differ. The byte is appended
  // as a char because the literal "\0" would append nothing. With no VRFs at all the hash is that
  // of the single zero byte, still a full 64 digits.
  servicecontext::Context c;
  if (!plan.management.empty()) c.managementVRF = plan.memberVRF(plan.management);
  if (!plan.wan.empty()) c.wanVRF = plan.memberVRF(plan.wan);
  std::string text = c.managementVRF;
  text += '\0';
  text += c.wanVRF;
  c.generation = platform::hexEncode(platform::sha256(text));
  return c;
}

std::string serviceBindingCompletion(const servicecontext::Context& context,
                                     std::string_view bootID, int managementIndex,
                                     int wanIndex) {
  // The separators matter for the decimal indexes as well: 1 and 23 would otherwise hash like 12
  // and 3.
  std::string text = context.generation;
  text += '\0';
  text += bootID;
  text += '\0';
  text += std::to_string(managementIndex);
  text += '\0';
  text += std::to_string(wanIndex);
  return platform::hexEncode(platform::sha256(text));
}

Result<std::string> serviceBindingMarker(Server& server, const Context& ctx,
                                         const servicecontext::Context& context) {
  auto boot = readFile(kBootIDPath, kMaxMarker, true);
  // /proc files report size 0, so the regular-file check above passes them.
  if (!boot) return fail("service binding boot identity unavailable");
  const std::string_view id = platform::trimSpace(*boot);
  // A boot identity is a UUID in text form, 32 hex digits and 4 hyphens. A truncated or empty read
  // must not enter the hash, where it would look like just another boot.
  if (id.size() != 36) return fail("service binding boot identity unavailable");
  // An unassigned VRF keeps index 0, which vrfIndex never returns, so it cannot be confused with a
  // real device. A VRF that is named but not present is an error, not a zero.
  int indexes[2] = {0, 0};
  const std::string* names[2] = {&context.managementVRF, &context.wanVRF};
  for (int i = 0; i < 2; ++i) {
    if (names[i]->empty()) continue;
    auto index = vrfIndex(server, ctx, *names[i]);
    if (!index) return std::unexpected(index.error());
    indexes[i] = static_cast<int>(*index);
  }
  return serviceBindingCompletion(context, id, indexes[0], indexes[1]);
}

// Only a missing file means that no marker was written; other lstat failures are reported. An
// empty file also gives an empty string, which never equals a computed marker of 64 digits, so
// both cases lead to a new binding.
Result<std::string> serviceContextApplied() {
  auto info = platform::lstatPath(kServiceContextMarkerPath);
  if (!info) {
    if (info.error().is(platform::kNotFound)) return std::string();
    return std::unexpected(info.error());
  }
  KIV_TRY(CheckRootPath(kServiceContextMarkerPath, true));
  auto data = readFile(kServiceContextMarkerPath, kMaxMarker);
  if (!data) {
    if (data.error().is(platform::kTooLarge)) return fail("invalid service context completion marker");
    return std::unexpected(data.error());
  }
  return std::string(platform::trimSpace(*data));
}

// The names alone do not suffice. If a run wrote the context file and then failed, the next run
// reads equal names, but the stored marker is still the old one, and the result is false.
bool serviceContextCompleted(const servicecontext::Context& inForce,
                             const servicecontext::Context& next, std::string_view stored,
                             std::string_view marker) {
  return inForce.managementVRF == next.managementVRF && inForce.wanVRF == next.wanVRF &&
         stored == marker;
}

// ---- SSH binding ----

std::string sshServiceContextUnit(std::string_view managementVRF, std::string_view address) {
  // The empty ExecStart= clears the shipped command; without it systemd would see two start
  // commands, which it allows only for oneshot services. Of `managementVRF` only its emptiness
  // counts: any two non-empty names give the same text, and with an empty one the address is
  // ignored.
  std::string s =
      "[Unit]\n"
      "After=kiv-network.service\n"
      "[Service]\n"
      "ExecStartPre=/usr/bin/setpriv --bounding-set=-sys_admin /usr/bin/python3 "
      "/etc/kiv/runtime/scripts/kiv-service-context.py prepare-sshd\n"
      "ExecStartPre=/usr/bin/python3 /etc/kiv/runtime/scripts/kiv-service-context.py verify-sshd\n"
      "ExecStart=\n"
      "ExecStart=/usr/sbin/sshd -D $OPTIONS $CRYPTO_POLICY";
  if (!managementVRF.empty()) {
    s += " -o ListenAddress=";
    s += address;
  }
  s += "\n";
  return s;
}

// Any failure, a missing file included, gives false, which in routingServiceContext means the
// drop-in is checked and written again rather than the run ending in an error.
bool serviceSSHShape(std::string_view managementVRF, std::string_view address) {
  if (!CheckRootPath(kSSHDropInPath, true)) return false;
  auto data = readFile(kSSHDropInPath, kMaxSmallFile);
  return data && *data == sshServiceContextUnit(managementVRF, address);
}

// An lstat error other than not-found counts as present, so doubt leads to the SSH checks and not
// past them.
bool serviceSSHUnmanagedAt(const std::string& recordPath, const std::string& dropInPath) {
  auto absent = [](const std::string& path) {
    auto info = platform::lstatPath(path);
    return !info && info.error().is(platform::kNotFound);
  };
  return absent(recordPath) && absent(dropInPath);
}

bool serviceSSHUnmanaged() { return serviceSSHUnmanagedAt(kSSHBindingRecordPath, kSSHDropInPath); }

bool serviceListenersActive(Server& server, const Context& ctx) {
  return unitActive(server, ctx, "kiv-web.service") && unitActive(server, ctx, "sshd.service");
}

// Compares three views of sshd: what systemd has loaded, what sshd itself reports as its
// configuration, and what lies on disk. It changes nothing. routingServiceContext repeats it
// directly before replacing the drop-in, so an override that appeared after the preflight is still
// refused.
Status routingSSHPreflight(Server& server, const Context& ctx) {
  auto fragment = unitProperty(server, ctx, "sshd.service", "FragmentPath");
  if (!fragment || *fragment != kShippedSSHUnitPath)
    return fail("custom SSH service unit requires console reconciliation");
  auto dropIns = unitProperty(server, ctx, "sshd.service", "DropInPaths");
  if (!dropIns) return std::unexpected(dropIns.error());
  // No drop-ins means an empty property and no words, which passes. This covers only what systemd
  // has loaded; the directory listing further down also catches files added without a
  // daemon-reload.
  for (auto path : words(*dropIns))
    if (path != kSSHDropInPath)
      return fail("unverified SSH unit drop-in requires console reconciliation");

  auto id = identity();
  if (!id) return std::unexpected(id.error());
  // -T prints the effective configuration. The address is passed the same way the drop-in passes
  // it, and listen addresses in the configuration file add to it instead of being replaced, so a
  // custom one shows up as an extra line.
  auto test = server.command(ctx, kSSHD, {"-T", "-o", "ListenAddress=" + id->address});
  if (!test.ok()) return fail("SSH configuration check failed");
  const std::string listen = "listenaddress " + id->address + ":22";
  int listeners = 0;
  for (auto line : lines(test.output)) {
    if (startsWith(line, "port ") && line != "port 22")
      return fail("custom SSH port requires console reconciliation");
    if (startsWith(line, "listenaddress ")) {
      if (line != listen) return fail("custom SSH listen addresses require console reconciliation");
      ++listeners;
    }
  }
  // Refuses zero lines and also the expected line appearing twice.
  if (listeners != 1) return fail("SSH management listener unavailable");

  auto shipped = readFile(kShippedSSHUnitPath, kMaxUnitFile, true);
  if (!shipped) return fail("custom sshd startup requires console reconciliation");
  int starts = 0;
  bool supported = false;
  // The prefix includes the equals sign, so ExecStartPre= lines are not counted, while an empty
  // ExecStart= is. `supported` holds the verdict on the last match only, which is enough because
  // exactly one is required.
  for (auto line : lines(*shipped)) {
    if (!startsWith(line, "ExecStart=")) continue;
    ++starts;
    supported = line == "ExecStart=/usr/sbin/sshd -D $OPTIONS $CRYPTO_POLICY" ||
                line == "ExecStart=/usr/sbin/sshd -D $OPTIONS";
  }
  if (starts != 1 || !supported)
    return fail("custom sshd startup requires console reconciliation");

  auto entries = listDir(kSSHDropInDir);
  // The directory must already exist; an absent one cannot be listed and is refused, while an
  // empty one passes below.
  if (!entries) return fail("SSH context directory unavailable");
  for (const auto& name : *entries)
    if (name != kDropInName) return fail("custom sshd drop-ins require console reconciliation");
  if (entries->empty()) return {};
  KIV_TRY(CheckRootPath(kSSHDropInPath, true));
  auto data = readFile(kSSHDropInPath, kMaxSmallFile);
  // "bound" stands for any VRF name, as the unit text depends only on the name being non-empty.
  // The accepted contents are therefore bound to the present address, unbound, and the legacy
  // text; a drop-in for a different address matches none of them.
  if (!data || (*data != sshServiceContextUnit("bound", id->address) &&
                *data != sshServiceContextUnit("", id->address) && *data != kLegacySSHUnit))
    return fail("unowned SSH service override");
  return {};
}

Status routingServiceDependencies(Server& server, const Context& ctx,
                                  const servicecontext::Context& inForce,
                                  const servicecontext::Context& next) {
  // Unchanged names return before any systemctl call, so running IPsec does not block a run that
  // moves neither interface.
  if (inForce.managementVRF == next.managementVRF && inForce.wanVRF == next.wanVRF) return {};
  for (const char* unit : kIPsecUnits)
    if (unitActive(server, ctx, unit))
      return fail(
          "stop active IPsec services before changing Management or WAN VRF membership; "
          "standalone activation does not bind IPsec listeners");
  return {};
}

// ---- Preflight and writer ----

Status routingServiceContextPreflight(Server& server, const Context& ctx, const RoutingPlan& plan) {
  if (!server.EnableManagement) return {};
  const auto next = servicePlanContext(plan);
  KIV_TRY(next.Validate());
  KIV_TRY(routingServiceBindingPrepare(server, ctx, next));
  auto inForce = servicecontext::Read();
  if (!inForce) return std::unexpected(inForce.error());

  auto resolved = resolveLinks(kServiceLauncherPath);
  if (!resolved) return std::unexpected(resolved.error());
  if (!CheckRootPath(*resolved, true)) return fail("installed service context launcher is unavailable");
  if (!launcher(server, ctx, "check").ok()) return fail("service VRF support is unavailable");

  if (!next.managementVRF.empty() || !next.wanVRF.empty()) {
    // Only the success of the read matters here; the resolvers themselves are not used.
    auto servers = readServiceResolvers();
    if (!servers) return std::unexpected(servers.error());
  }
  if (!next.managementVRF.empty()) {
    auto env = readFile(kAPIEnvPath, kMaxSmallFile);
    // The setting must be a whole line, either the first in the file or right after a newline. A
    // commented-out line or a longer variable name ending the same way does not count, nor does a
    // last line without its newline.
    if (!env || (!startsWith(*env, kUnixListenLine) &&
                 env->find("\n" + std::string(kUnixListenLine)) == std::string::npos))
      return fail(
          "upgrade the management runtime to its private Unix transport before assigning "
          "Management to a VRF");
  }
  KIV_TRY(routingServiceDependencies(server, ctx, *inForce, next));
  // The check also applies when the management VRF is being removed, or when a drop-in or record
  // is left behind, because the writer will then have to rewrite the drop-in. Only a host with no
  // binding before, after or on disk skips it.
  if (!next.managementVRF.empty() || !inForce->managementVRF.empty() || !serviceSSHUnmanaged()) {
    if (!unitActive(server, ctx, "sshd.service"))
      return fail("management VRF requires the active supported sshd service");
    return routingSSHPreflight(server, ctx);
  }
  return {};
}

Status routingServiceContext(Server& server, const Context& ctx, const RoutingPlan* plan) {
  if (!server.EnableManagement) return {};
  // A null plan becomes an empty one, so both names are empty and the same steps below undo the
  // binding.
  const auto next = servicePlanContext(plan ? *plan : RoutingPlan{});
  KIV_TRY(next.Validate());
  KIV_TRY(routingServiceBindingPrepare(server, ctx, next));
  // Must be read before the file is replaced below, since the later comparisons need the context
  // that was in force until now.
  auto inForce = servicecontext::Read();
  if (!inForce) return std::unexpected(inForce.error());

  const std::string path(servicecontext::kContextPath);
  KIV_TRY(CheckRootPath(kServiceContextDir, false));
  if (auto info = platform::lstatPath(path); info) {
    KIV_TRY(CheckRootPath(path, true));
  } else if (!info.error().is(platform::kNotFound)) {
    return std::unexpected(info.error());
  }
  auto gid = groupID("kiv");
  if (!gid) return std::unexpected(gid.error());
  // The group is set on the temporary file before the rename, so kiv-api never
  // meets the new file as root:root.
  KIV_TRY(atomicFile(path, encodeContext(next), 0640, *gid));
  KIV_TRY(chownRetry(path, *gid));

  // From here on a failure leaves the new context with the old marker, so the
  // next run finds the marker stale and binds again.
  KIV_TRY(routingServiceDNSReady(server, ctx, next));
  auto stored = serviceContextApplied();
  if (!stored) return std::unexpected(stored.error());
  // Computed before anything is restarted, so a missing VRF stops the run here with the listeners
  // untouched.
  auto marker = serviceBindingMarker(server, ctx, next);
  if (!marker) return std::unexpected(marker.error());
  auto id = identity();
  if (!id) return std::unexpected(id.error());

  // With no management binding before or now and nothing of it on disk, there is nothing to do for
  // SSH or the web front. A change of the WAN VRF alone can end here without a restart.
  if (inForce->managementVRF.empty() && next.managementVRF.empty() && serviceSSHUnmanaged())
    return writeMarker(*marker);
  // All three are needed to skip the restarts: the drop-in has the right text, the marker belongs
  // to this boot and these devices, and the services are running. After a reboot the marker
  // differs even if the drop-in survived, so the binding is redone.
  if (serviceSSHShape(next.managementVRF, id->address) &&
      serviceContextCompleted(*inForce, next, *stored, *marker) &&
      serviceListenersActive(server, ctx))
    return writeMarker(*marker);

  KIV_TRY(routingSSHPreflight(server, ctx));
  KIV_TRY(CheckRootPath(kSSHDropInDir, false));
  // The order is fixed from here on: systemd has to reload after the drop-in is written and before
  // sshd restarts, or sshd would start with the old command. A failure at any step returns before
  // the marker is written, so the next run does not take the binding for finished.
  KIV_TRY(atomicFile(kSSHDropInPath, sshServiceContextUnit(next.managementVRF, id->address), 0644));
  KIV_TRY(ran(server.command(ctx, kSystemctl, {"daemon-reload"})));
  KIV_TRY(restartHTTPS(server, ctx));
  KIV_TRY(ran(server.command(ctx, kSystemctl, {"restart", "sshd.service"})));
  return writeMarker(*marker);
}

// ---- Service binding units and private mount ----

Status routingServiceBindingPrepare(Server& server, const Context& ctx,
                                    const servicecontext::Context& context) {
  if (context.managementVRF.empty() && context.wanVRF.empty()) return {};
  const std::pair<const char*, std::string_view> units[] = {
      {"run-kivbpf.mount", kServiceBPFMountUnit}, {kPrepareUnit, kServiceBindingPrepareUnit}};
  for (const auto& [unit, expected] : units) {
    const std::string link = std::string(kUnitDir) + unit;
    const std::string target = std::string(kDeployDir) + unit;
    // The file on disk is proved first, then systemd is asked which file it loaded, because
    // correct content does not help if the unit came from elsewhere. Systemd may report the
    // fragment by the link, its target or the resolved path, so each of them is accepted.
    auto resolved = serviceBindingUnitResolved(link, target, expected);
    if (!resolved) return std::unexpected(resolved.error());
    auto fragment = unitProperty(server, ctx, unit, "FragmentPath");
    if (!fragment || (*fragment != link && *fragment != target && *fragment != *resolved))
      return fail("custom service binding unit fragment");
    // A drop-in could alter a unit whose own text matches exactly, so the list must be empty.
    auto dropIns = unitProperty(server, ctx, unit, "DropInPaths");
    if (!dropIns || !dropIns->empty()) return fail("custom service binding unit drop-in");
  }
  // Has to come before the start, which would mount over whatever is at the mount point.
  KIV_TRY(serviceBindingMountPreflight(server, ctx));
  if (!server.command(ctx, kSystemctl, {"start", kPrepareUnit}).ok())
    return fail("private service BPF filesystem preparation failed");
  if (!CheckRootPath(kServicePinDir, false)) return fail("private service pin directory unavailable");
  auto pins = platform::lstatPath(kServicePinDir);
  // The mask leaves out the setuid, setgid and sticky bits; only the rwx bits must be exactly
  // 0700.
  if (!pins || !pins->isDirectory() || (pins->perm() & 0777) != 0700)
    return fail("untrusted private service pin directory");
  return {};
}

Result<std::string> serviceBindingUnitResolved(const std::string& link, const std::string& target,
                                               std::string_view expected) {
  KIV_TRY(CheckRootPath(platform::dirName(link), false));
  auto info = platform::lstatPath(link);
  if (!info || !info->isSymlink()) return fail("missing selected service binding unit");
  KIV_TRY(fileGroup(*info));
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the view is built from the returned length. A
  // result that fills the buffer may be cut off and is refused. The link text itself must equal
  // `target`; another path leading to the same file is not accepted.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf ||
      std::string_view(buf, static_cast<std::size_t>(n)) != target)
    return fail("unowned service binding unit link");
  auto resolved = resolveLinks(target);
  if (!resolved) return std::unexpected(resolved.error());
  KIV_TRY(CheckRootPath(*resolved, true));
  // One byte more than expected is enough to see a difference.
  auto content = readFile(*resolved, expected.size() + 1);
  if (!content || *content != expected) return fail("unowned service binding unit content");
  return std::move(*resolved);
}

Status serviceBindingMountPreflight(Server& server, const Context& ctx) {
  auto table = readFile(kMountInfoPath, kMaxMountTable, true);
  if (!table) return fail("private service mount identity unavailable");
  // The launcher is looked up and run only inside the callback, so a host where nothing is mounted
  // yet does not need it for this check.
  return serviceBindingMountpointCheck(kServiceMountPoint, *table, [&]() -> Status {
    KIV_TRY(launcherInstalled());
    if (!launcher(server, ctx, "check-private-mount").ok())
      return fail("foreign private service mount");
    return {};
  });
}

Status serviceBindingMountpointCheck(const std::string& path, std::string_view mountTable,
                                     const std::function<Status()>& verify) {
  bool mounted = false;
  for (auto line : lines(mountTable)) {
    auto f = words(line);
    // The fifth field of a mountinfo line is the mount point: in "41 24 0:37 / /run/kivbpf rw"
    // index 4 is "/run/kivbpf". The size test also passes over the empty entry that lines() leaves
    // after the final newline.
    if (f.size() >= 6 && f[4] == path) {
      mounted = true;
      break;
    }
  }
  auto info = platform::lstatPath(path);
  if (!info) {
    // Absent is acceptable only if the table agrees; the parent is then checked, as the directory
    // will be created in it. A path listed as mounted that lstat cannot find is refused.
    if (info.error().is(platform::kNotFound) && !mounted)
      return CheckRootPath(platform::dirName(path), false);
    return fail("private service mountpoint unavailable");
  }
  KIV_TRY(CheckRootPath(path, false));
  // The permission bits alone: a mounted bpf filesystem's root always carries
  // the sticky bit.
  if (!info->isDirectory() || (info->perm() & 0777) != 0700)
    return fail("untrusted private service mountpoint");
  // A mounted filesystem may already hold pins, so its contents are left to `verify`. Without a
  // mount the directory must be empty, because a later mount would hide whatever is in it.
  if (mounted) return verify();
  auto entries = listDir(path);
  if (!entries || !entries->empty()) return fail("private service mountpoint contains foreign files");
  return {};
}

}  // namespace kiv::hostnetwork
