/*
 * Carries the management address of the host through an interface change in steps that can be
 * undone. Preparation copies the management files into a Transition and tries out the certificate;
 * activation puts the old and new address into certificate, origins and web configuration and
 * opens the running firewall; commit narrows the files to the new address and makes the rule
 * permanent; restoration writes the copies back. All steps share the Transition inside the
 * transaction, whose copies also lend each rewritten file its mode and group. Activation must
 * precede commit, which uses the zone and address it settled.
 */
#include "hostnetwork/transition.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/safety.h"
#include "managementhosts/hosts.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/x509.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

// The newlines on both sides make this match a whole line only, not a commented or longer one.
constexpr std::string_view kUnixListen = "\nKIV_UNIX_LISTEN=/run/kiv-api/api.sock\n";
// Must stay identical to the upstream text that siteBlock writes, or proxy finds nothing to
// replace.
constexpr std::string_view kLoopbackUpstream = "reverse_proxy 127.0.0.1:8080";
constexpr std::string_view kUnixUpstream = "reverse_proxy unix//run/kiv-api/api.sock";

// A management file as it stands: its bytes, permission bits and group.
struct Snapshot {
  std::string data;
  std::uint32_t mode = 0;
  gid_t gid = 0;
};

// Reads a root-owned regular file, refusing more than a recovery copy may hold.
Result<Snapshot> readManagementFile(const std::string& path) {
  // Type, mode, group and bytes are all taken from this one descriptor, so they belong to the same
  // file even if the path is replaced meanwhile.
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto info = platform::statFd(fd->get());
  if (!info) return std::unexpected(info.error());
  if (!info->isRegular()) return fail("management file must be regular");
  auto gid = fileGroup(*info);
  if (!gid) return std::unexpected(gid.error());
  auto data = platform::readBounded(fd->get(), kMaxRecoveryFile, path);
  if (!data) {
    // An oversized file gets the same message as a copy that breaks the recovery rule; other read
    // errors pass through unchanged.
    if (data.error().is(platform::kTooLarge)) return fail("invalid management recovery file");
    return std::unexpected(data.error());
  }
  // The mask keeps the nine permission bits and drops the set-id and sticky bits: 01644 becomes
  // 0644.
  return Snapshot{std::move(*data), static_cast<std::uint32_t>(info->perm() & 0777), *gid};
}

// A copy for the journal: its own loader refuses what does not meet the rule,
// so preparation refuses it first.
Result<fileBackup> backupOf(const std::string& path) {
  KIV_TRY(CheckRootPath(path, true));
  auto s = readManagementFile(path);
  if (!s) return std::unexpected(s.error());
  if (!recoveryFileAllowed(s->data.size(), s->mode))
    return fail("invalid management recovery file");
  return fileBackup{std::move(s->data), s->mode, static_cast<std::int64_t>(s->gid)};
}

// The pointer leads into the transition's own map and is good only while that entry stays. A
// missing copy is an error, since there would be no mode or group to write the file with.
Result<const fileBackup*> recorded(const Transition& t, const std::string& path) {
  auto it = t.backups.find(path);
  if (it == t.backups.end()) return fail("missing management recovery file");
  return &it->second;
}

Result<std::vector<std::string>> hostNames() {
  return managementhosts::Read(std::string(managementhosts::kHostnamesPath));
}

// The text is how the firewall identifies the rule, so query, add and remove must all build it
// here from the same address.
std::string richRule(const std::string& address) {
  return "rule family=\"ipv4\" destination address=\"" + address +
         "\" port port=\"443\" protocol=\"tcp\" accept";
}

// Reduces a command to success or its error and drops the output; it takes the result by value, so
// a caller that passes a named one can still read the output afterwards.
Status ran(platform::CommandResult r) {
  if (r.error) return std::unexpected(std::move(*r.error));
  return {};
}

// Limits what may be joined into a --zone= argument and stored in the journal: "public" passes,
// while "public zone" and an empty answer do not.
bool validZone(std::string_view z) {
  if (z.empty() || z.size() > 64) return false;
  for (char c : z) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}


// The interface's IPv4 addresses in the order the kernel lists them.
std::vector<std::string> interfaceIPv4(const std::string& name) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed query looks the same to the caller as an interface without an address.
  if (::getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr can be null for an interface entry, so that test has to come before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  return out;
}

bool linkLocal(const std::string& address) {
  auto a = parseAddr4(address);
  return a && (a->v4() >> 16) == 0xA9FE;
}

std::string joined(const std::vector<std::string>& items, std::string_view prefix,
                   std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += prefix;
    out += items[i];
  }
  return out;
}

std::string siteBlock(const std::string& names, const std::string& bind, std::string_view tls) {
  std::string s;
  s += names + " {\n";
  s += " bind " + bind + "\n";
  s += " tls ";
  s += tls;
  s += "\n";
  s += " header X-Content-Type-Options nosniff\n";
  s += " header Referrer-Policy no-referrer\n";
  s += " header X-Frame-Options DENY\n";
  // Handle blocks exclude one another: health and API requests go to the backend, and the block
  // without a path takes the rest as static files.
  s += " handle /health {\n";
  s += "  reverse_proxy 127.0.0.1:8080\n";
  s += " }\n";
  s += " handle /api/* {\n";
  s += "  reverse_proxy 127.0.0.1:8080\n";
  s += " }\n";
  s += " handle {\n";
  s += "  root * /etc/kiv/runtime/web\n";
  // A path with no file of its own gets the index page, so addresses handled inside the web
  // application still load.
  s += "  try_files {path} /index.html\n";
  s += "  file_server\n";
  s += " }\n";
  s += "}\n";
  return s;
}

// A failure gives empty text, with which proxy keeps the loopback upstream.
std::string readAPIEnv() {
  auto fd = platform::openNoFollow(kAPIEnvPath, O_RDONLY);
  if (!fd) return {};
  auto data = platform::readBounded(fd->get(), kMaxRecoveryFile, kAPIEnvPath);
  return data ? std::move(*data) : std::string();
}

Status removeOrigins() {
  // A file that is already gone counts as removed, so restoration can run again.
  if (::unlink(kOriginsPath) != 0 && errno != ENOENT)
    return std::unexpected(Error::fromErrno(std::string("remove ") + kOriginsPath, errno));
  return {};
}

}  // namespace

Result<ManagementIdentity> identity() {
  KIV_TRY(CheckRootPath(kManagementIdentityPath, true));
  auto fd = platform::openNoFollow(kManagementIdentityPath, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = platform::readBounded(fd->get(), kMaxRecoveryFile, kManagementIdentityPath);
  if (!bytes) return std::unexpected(bytes.error());
  json::ParseOptions p;
  // Bad bytes are replaced instead of failing the parse; the values still have to pass the checks
  // at the end.
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(*bytes, p);
  if (!v) return std::unexpected(v.error());
  ManagementIdentity id;
  json::DecodeOptions d;
  // Unknown members and other letter case are tolerated here, in contrast to the strict decoding
  // of the journal.
  d.refuseUnknown = false;
  d.caseInsensitive = true;
  KIV_TRY(json::readObject(
      *v, d, {json::member("interface", id.interface), json::member("address", id.address)}));
  if (!interfacePattern().matches(id.interface) || !validIPv4(id.address))
    return fail("invalid management identity");
  return id;
}

// Writes nothing to the host. An empty optional means that the change does not concern the
// management address, either because management is off or because another interface is meant.
Result<std::optional<Transition>> prepareTransition(Server& server, const Context&,
                                                    const Request& request) {
  if (!server.EnableManagement) return std::nullopt;
  auto id = identity();
  if (!id) return std::unexpected(id.error());
  if (id->interface != request.interface) return std::nullopt;
  // Only their validity matters here: a broken names file must not wait for
  // activation to surface.
  if (auto names = hostNames(); !names) return std::unexpected(names.error());
  // With DHCP the request must carry overrides and a fixed address, because the new address has to
  // be known now.
  if (request.method == "dhcp" && (!request.dhcpOverrides || request.primaryAddress().empty()))
    return fail("Management requires static IPv4 or a supplemental fixed DHCP address");
  const auto prefix = parsePrefix4(request.primaryAddress());
  if (!prefix) return fail("invalid management address " + request.primaryAddress());

  Transition t;
  t.interface = id->interface;
  t.oldAddress = id->address;
  t.newAddress = toString(Addr::fromV4(prefix->addr));
  for (const auto& path : transitionPaths()) {
    auto b = backupOf(path);
    if (!b) return std::unexpected(b.error());
    t.backups.emplace(path, std::move(*b));
  }
  // The origins file may be absent. Whether it existed is recorded, because restoration then has
  // to delete the file instead of writing it back; any other error stops preparation.
  if (auto info = platform::lstatPath(kOriginsPath); info) {
    auto b = backupOf(kOriginsPath);
    if (!b) return std::unexpected(b.error());
    t.backups.emplace(kOriginsPath, std::move(*b));
    t.hadOrigins = true;
  } else if (!info.error().is(platform::kNotFound)) {
    return std::unexpected(info.error());
  }
  if (!t.newAddress.empty()) {
    // The result is thrown away; the call is made so that an unsuitable certificate or key is
    // found before anything changes.
    auto trial = transitionCertificate(t.oldAddress, t.newAddress);
    if (!trial) return std::unexpected(trial.error());
  }
  return t;
}

// Returns the PEM text to install and writes nothing. An unchanged address or a covering
// certificate from another issuer returns the installed text; a self-signed one is reissued for
// both addresses.
Result<std::string> transitionCertificate(const std::string& oldAddress,
                                          const std::string& newAddress) {
  KIV_TRY(CheckRootPath(kCertificatePath, true));
  KIV_TRY(CheckRootPath(kCertificateKeyPath, true));
  auto installed = readManagementFile(kCertificatePath);
  if (!installed) return std::unexpected(installed.error());
  if (oldAddress == newAddress) return std::move(installed->data);

  auto cert = platform::parseCertificatePEM(installed->data);
  if (!cert) return std::unexpected(cert.error());
  auto keyFile = readManagementFile(kCertificateKeyPath);
  if (!keyFile) return std::unexpected(keyFile.error());
  auto key = platform::parsePrivateKeyPEM(keyFile->data);
  // Wiped straight after parsing and before the result is tested, so no return path leaves the key
  // text in this buffer.
  platform::wipe(keyFile->data);
  if (!key) return std::unexpected(key.error());
  if (!key->matches(*cert)) return fail("management certificate and key do not match");

  // A certificate signed by another issuer cannot be renewed with this key, so it must already
  // cover the new address.
  if (!cert->selfSigned()) {
    if (cert->validForHost(newAddress)) return std::move(installed->data);
    return fail("installed management certificate does not cover the new address");
  }
  if (!key->canSign()) return fail("unsupported management signing key");
  const auto now = platform::SystemTime(std::chrono::system_clock::now());
  platform::Reissue changes;
  // Starting five minutes back lets clients whose clocks run slightly behind accept it at once.
  changes.notBefore = now - 5min;
  changes.notAfter = now + std::chrono::days(365);
  changes.ipAddresses = {oldAddress, newAddress};
  auto issued = platform::reissueSelfSigned(*cert, *key, changes);
  if (!issued) return std::unexpected(issued.error());
  return issued->pem();
}

// The backup lends only mode and group; the content comes separately, so new text can take the
// place of a file without changing who may read it.
Status writeBackup(const std::string& path, std::string_view content, const fileBackup& backup) {
  KIV_TRY(CheckRootPath(path, true));
  return atomicFile(path, content, static_cast<mode_t>(backup.mode),
                    static_cast<gid_t>(backup.gid));
}

Status writeOrigins(const std::vector<std::string>& addresses) {
  // The directory is checked by itself because the file may not exist yet, and its absence is the
  // one failure let through below.
  KIV_TRY(CheckRootPath("/etc/kiv", false));
  if (auto r = CheckRootPath(kOriginsPath, true); !r && !r.error().is(platform::kNotFound))
    return r;
  json::Value list = json::Value::array();
  for (const auto& a : addresses) list.push_back("https://" + a);
  // The group is looked up by name because there may be no earlier file, and so no copy, to take
  // it from.
  auto gid = groupID("kiv");
  if (!gid) return std::unexpected(gid.error());
  return atomicFile(kOriginsPath, json::encode(list), 0640, *gid);
}

std::string proxy(const std::vector<std::string>& addresses,
                  const std::vector<std::string>& hostNames) {
  const std::string bind = addresses.empty() ? std::string() : addresses.back();
  std::string text = "{\n auto_https off\n admin off\n}\n";
  text += siteBlock(joined(addresses, "https://", ", "), bind,
                    "/etc/kiv/tls/appliance.crt /etc/kiv/tls/appliance.key");
  if (!hostNames.empty())
    text +=
        siteBlock(joined(hostNames, "https://", ", "), bind,
                  "/etc/kiv/tls/management-hostnames.crt /etc/kiv/tls/management-hostnames.key");
  // The newline put in front lets the setting match on the first line of the file too.
  if (("\n" + readAPIEnv()).find(kUnixListen) != std::string::npos) {
    // Replaces the upstream in every site block. The loop ends because the new text does not
    // contain the old one.
    for (std::size_t at; (at = text.find(kLoopbackUpstream)) != std::string::npos;)
      text.replace(at, kLoopbackUpstream.size(), kUnixUpstream);
  }
  return text;
}

Status restartHTTPS(Server& server, const Context& ctx) {
  // Validated first, so a rejected configuration leaves the running service as it is.
  if (!server
           .command(ctx, kCaddy, {"validate", "--config", kCaddyfilePath, "--adapter", "caddyfile"})
           .ok())
    return fail("management HTTPS configuration rejected");
  return ran(server.command(ctx, kSystemctl, {"restart", "kiv-web.service"}));
}

Status activateTransition(Server& server, const Context& ctx, Transaction& tx) {
  if (!tx.transition) return {};
  Transition& t = *tx.transition;
  // Read before the first write, so a broken names file stops the step while nothing has changed.
  auto names = hostNames();
  if (!names) return std::unexpected(names.error());
  if (t.newAddress.empty()) {
    // The request left the address to DHCP: the lease decides it.
    for (const auto& a : interfaceIPv4(t.interface)) {
      if (validIPv4(a) && !linkLocal(a)) {
        t.newAddress = a;
        break;
      }
    }
    if (t.newAddress.empty()) return fail("DHCP did not produce a management IPv4 address");
  }
  tx.managementUrls = {"https://" + t.newAddress + "/"};
  // Saved before any management file is touched, so the journal already holds the final address
  // and URL if a later step fails.
  KIV_TRY(save(server, tx));

  auto cert = transitionCertificate(t.oldAddress, t.newAddress);
  if (!cert) return std::unexpected(cert.error());
  auto certBackup = recorded(t, kCertificatePath);
  if (!certBackup) return std::unexpected(certBackup.error());
  KIV_TRY(writeBackup(kCertificatePath, *cert, **certBackup));
  // Both origins are listed while the change awaits its commit; the commit leaves only the new
  // one.
  KIV_TRY(writeOrigins({t.oldAddress, t.newAddress}));
  auto caddyBackup = recorded(t, kCaddyfilePath);
  if (!caddyBackup) return std::unexpected(caddyBackup.error());
  KIV_TRY(writeBackup(kCaddyfilePath, proxy({t.oldAddress, t.newAddress}, *names), **caddyBackup));

  // With the firewall not running or the address unchanged, this block sets no zone, and an empty
  // zone makes commit skip its own firewall step.
  if (server.command(ctx, kFirewallCmd, {"--state"}).ok() && t.newAddress != t.oldAddress) {
    auto zone = server.command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + t.interface});
    KIV_TRY(ran(zone));
    t.zone = std::string(platform::trimSpace(zone.output));
    if (!validZone(t.zone)) return fail("management interface needs an explicit firewall zone");
    const std::string rule = richRule(t.newAddress);
    // A rule that already exists is left alone and not flagged, so restoration does not remove
    // what this change did not add.
    if (!server.command(ctx, kFirewallCmd, {"--zone=" + t.zone, "--query-rich-rule=" + rule})
             .ok()) {
      // Journaled before the change, so a crash in between still removes it.
      t.addedRule = true;
      KIV_TRY(save(server, tx));
      KIV_TRY(
          ran(server.command(ctx, kFirewallCmd, {"--zone=" + t.zone, "--add-rich-rule=" + rule})));
    }
  }
  return restartHTTPS(server, ctx);
}

Status commitTransition(Server& server, const Context& ctx, Transaction& tx) {
  if (!tx.transition) return {};
  Transition& t = *tx.transition;
  auto names = hostNames();
  if (!names) return std::unexpected(names.error());

  auto idBackup = recorded(t, kManagementIdentityPath);
  if (!idBackup) return std::unexpected(idBackup.error());
  json::Value id = json::Value::object();
  id["address"] = t.newAddress;
  id["interface"] = t.interface;
  // Mode and group come from the copy, while the content names the new address; from here on
  // identity() reports it.
  KIV_TRY(writeBackup(kManagementIdentityPath, json::encode(id), **idBackup));

  // From the copy, not the live file: the line must still be the one the
  // change began with.
  auto envBackup = recorded(t, kAPIEnvPath);
  if (!envBackup) return std::unexpected(envBackup.error());
  std::string env = (*envBackup)->data;
  const std::string oldLine = "KIV_ORIGIN=https://" + t.oldAddress + "\n";
  const auto at = env.find(oldLine);
  if (at == std::string::npos) return fail("unexpected management environment");
  env.replace(at, oldLine.size(), "KIV_ORIGIN=https://" + t.newAddress + "\n");
  KIV_TRY(writeBackup(kAPIEnvPath, env, **envBackup));

  KIV_TRY(CheckRootPath(kCertificatePath, true));
  // Activation installed this certificate, so the live file and not the copy is what the identity
  // certificate must now equal.
  auto cert = readManagementFile(kCertificatePath);
  if (!cert) return std::unexpected(cert.error());
  auto copyBackup = recorded(t, kIdentityCertificatePath);
  if (!copyBackup) return std::unexpected(copyBackup.error());
  KIV_TRY(writeBackup(kIdentityCertificatePath, cert->data, **copyBackup));

  if (!t.zone.empty()) {
    const std::string rule = richRule(t.newAddress);
    if (!server
             .command(ctx, kFirewallCmd,
                      {"--permanent", "--zone=" + t.zone, "--query-rich-rule=" + rule})
             .ok()) {
      // Set and saved before the command, as in activation, so an interrupted commit still knows
      // which permanent rule to remove.
      t.addedPermanent = true;
      KIV_TRY(save(server, tx));
      KIV_TRY(ran(server.command(ctx, kFirewallCmd,
                                 {"--permanent", "--zone=" + t.zone, "--add-rich-rule=" + rule})));
    }
  }
  KIV_TRY(writeOrigins({t.newAddress}));
  auto caddyBackup = recorded(t, kCaddyfilePath);
  if (!caddyBackup) return std::unexpected(caddyBackup.error());
  // The running web front keeps the activation's configuration until its next
  // restart; only the file changes now.
  return writeBackup(kCaddyfilePath, proxy({t.newAddress}, *names), **caddyBackup);
}

// Carries on after a failure so that one bad file does not keep the others from being restored,
// and reports all failures together, one to a line.
Status restoreTransition(Server& server, const Context& ctx, Transaction& tx) {
  if (!tx.transition) return {};
  const Transition& t = *tx.transition;
  std::vector<std::string> failures;
  auto remember = [&failures](const Status& s) {
    if (!s) failures.push_back(s.error().message());
  };
  for (const auto& path : transitionPaths()) {
    if (auto it = t.backups.find(path); it != t.backups.end())
      remember(writeBackup(path, it->second.data, it->second));
  }
  if (t.hadOrigins) {
    if (auto it = t.backups.find(kOriginsPath); it != t.backups.end())
      remember(writeBackup(kOriginsPath, it->second.data, it->second));
    else
      failures.push_back("missing management recovery file");
  } else {
    remember(removeOrigins());
  }
  const std::string rule = richRule(t.newAddress);
  // The flags decide, not a query: each was saved before its rule was added, so the rule may be
  // missing, and a failed removal is then reported with the rest.
  if (t.addedRule)
    remember(
        ran(server.command(ctx, kFirewallCmd, {"--zone=" + t.zone, "--remove-rich-rule=" + rule})));
  if (t.addedPermanent)
    remember(ran(server.command(
        ctx, kFirewallCmd, {"--permanent", "--zone=" + t.zone, "--remove-rich-rule=" + rule})));
  // Comes after the files are back so that the service starts with the restored configuration, and
  // is tried even when earlier steps failed.
  remember(restartHTTPS(server, ctx));
  if (failures.empty()) return {};
  std::string message;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i != 0) message += "\n";
    message += failures[i];
  }
  return fail(std::move(message));
}

}  // namespace kiv::hostnetwork
