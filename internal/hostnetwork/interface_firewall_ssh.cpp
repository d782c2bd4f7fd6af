// The inside SSH listeners behind the table's "kiv-inside-ssh" lines: per
// interface with "ssh" on, a socket unit on port 22 of its IPv4 addresses,
// bound to its VRF, that starts `sshd -i` for each connection. The units live
// in a directory of their own, are linked into systemd and never enabled: the
// start-up recovery's forced reconciliation starts the wanted ones again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transaction.h"
#include "hostnetwork/transition.h"
#include "platform/log.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kRestorecon[] = "/usr/sbin/restorecon";
constexpr char kProductionUnitDir[] = "/etc/kiv/inside-ssh";
// Far above two unit texts with every address an interface can carry.
constexpr std::size_t kUnitReadLimit = 1 << 20;
constexpr const char* kSystemdDirs[] = {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system"};

// Whether systemd's own directories leave `name` to the file at `path`: no
// entry, or the link `systemctl link` made for exactly that path.
Status unitNameFree(const std::string& name, const std::string& path) {
  for (const char* dir : kSystemdDirs) {
    const std::string entry = std::string(dir) + "/" + name;
    auto info = platform::lstatPath(entry);
    if (!info) {
      if (info.error().is(platform::kNotFound)) continue;
      return std::unexpected(info.error());
    }
    if (info->isSymlink()) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size() && target.substr(0, n) == path) continue;
    }
    return fail("An inside SSH unit name is already owned by another configuration");
  }
  return {};
}

bool holds(const std::string& path, std::string_view text) {
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  auto bytes = platform::readBounded(fd->get(), kUnitReadLimit, "inside SSH unit");
  return bytes && *bytes == text;
}

}  // namespace

std::string Server::interfaceFirewallUnitDir() const {
  if (!SSHUnitDir.empty()) return SSHUnitDir;
  if (EnableManagement) return kProductionUnitDir;
  return (StateDir.empty() ? std::string(".") : StateDir) + "/inside-ssh";
}

Status Server::interfaceFirewallSSH(const Context& ctx, interfaceFirewallRecord& record, const routingLinkMap& links,
                                    const interfacefirewall::Config& config) {
  auto r = roles();
  if (!r) return std::unexpected(r.error());
  const std::string management = *r ? (*r)->managementInterface : "";

  const std::string dir = interfaceFirewallUnitDir();
  KIV_TRY(mkdirAll(dir, 0700));
  if (EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  const bool label = EnableManagement || !SSHUnitDir.empty();
  if (label && !command(ctx, kRestorecon, {"-RF", dir}).ok())
    return fail("Cannot label the inside SSH unit directory");

  std::vector<std::string> wanted;
  for (const auto& i : config.Interfaces) {
    if (!i.SSH || i.Name == management) continue;
    auto listed = command(ctx, kIP, {"-j", "address", "show", "dev", i.Name});
    if (!listed.ok()) return std::unexpected(*listed.error);
    auto addresses = interfaceFirewallListenAddresses(listed.output);
    if (!addresses) return std::unexpected(addresses.error());
    if (addresses->empty()) return fail(i.Name + " needs an IPv4 address before enabling SSH");

    const std::string base = interfaceFirewallUnitBase(i.Name);
    wanted.push_back(base + ".socket");
    const std::string socket = interfaceFirewallSocketUnit(interfaceFirewallBindDevice(links, i.Name), *addresses);
    const std::pair<std::string, std::string_view> units[] = {{base + ".socket", socket},
                                                              {base + "@.service", kInsideSSHConnectionUnit}};
    for (const auto& [name, text] : units) {
      const std::string path = dir + "/" + name;
      KIV_TRY(unitNameFree(name, path));
      if (!holds(path, text)) KIV_TRY(atomicFile(path, text, 0600));
      if (label && !command(ctx, kRestorecon, {"-F", path}).ok()) return fail("Cannot label the inside SSH listener");
      if (auto linked = command(ctx, kSystemctl, {"link", path}); !linked.ok()) {
        platform::logf("inside SSH listener registration failed: {}", platform::quote(linked.output, 1024));
        return fail("Cannot register the inside SSH listener");
      }
    }
  }
  if (auto reloaded = command(ctx, kSystemctl, {"daemon-reload"}); !reloaded.ok())
    return std::unexpected(*reloaded.error);

  // The record names every listener that may run before any starts or stops.
  const std::vector<std::string> before = record.sockets;
  for (const auto& unit : wanted)
    if (std::find(record.sockets.begin(), record.sockets.end(), unit) == record.sockets.end())
      record.sockets.push_back(unit);
  KIV_TRY(interfaceFirewallSave(record));
  for (const auto& unit : before) {
    if (std::find(wanted.begin(), wanted.end(), unit) != wanted.end()) continue;
    if (auto stopped = command(ctx, kSystemctl, {"stop", unit}); !stopped.ok()) return std::unexpected(*stopped.error);
  }
  for (const auto& unit : wanted)
    if (!command(ctx, kSystemctl, {"restart", unit}).ok()) return fail("The inside SSH listener could not start");
  record.sockets = std::move(wanted);
  return {};
}

}  // namespace kiv::hostnetwork
