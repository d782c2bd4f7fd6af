// Reading the runtime file: readPrivate for every file with private material,
// decodeConfig for the file itself, and the effective configuration of each
// profile.
#include <sys/stat.h>

#include <charconv>
#include <map>

#include "platform/files.h"
#include "platform/ipv4.h"
#include "sslvpnruntime/runtime.h"
#include "sslgateway/shared_pool.h"

namespace kiv::sslvpnruntime {

namespace json = platform::json;
using platform::Result;
using platform::Status;
using sslgateway::Config;

// Gives kConfig as both the message text and the code, so a caller can test the error with
// is(kConfig).
platform::Error errConfig() { return platform::Error(std::string(kConfig.name), kConfig); }

namespace {

// Each refusal below returns this one error, so a caller can't learn which check failed.
std::unexpected<platform::Error> refuse() { return std::unexpected(errConfig()); }

// Root's, no link, not writable by group or others.
bool rootElement(const platform::FileInfo& f) {
  // 022 selects the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  return !f.isSymlink() && f.uid == 0 && (f.perm() & 022) == 0;
}

bool absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

// "a.b.c.d:port": a global unicast IPv4 address and a decimal port 1 to 65535.
bool validListen(std::string_view listen) {
  // Splitting at the last colon leaves "[2001:db8::1]" as the host of an IPv6 address, which
  // parseIPv4 refuses.
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = platform::parseIPv4(listen.substr(0, colon));
  if (!host || !platform::isGlobalUnicastIPv4(*host)) return false;
  std::string_view port = listen.substr(colon + 1);
  // Five digits hold at most 99999, so the number can't overflow and 65536 still reaches the range
  // check below.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// The rules of one configuration, the top level or a profile's effective one.
bool validConfig(const TLSRuntime& c) {
  if (!validListen(c.Listen) || c.TunInterface.empty() || !absolute(c.Certificate) ||
      !absolute(c.PrivateKey)) {
    return false;
  }
  const std::string& mode = c.Gateway.AuthMode;
  if (mode == "certificate") {
    if (!absolute(c.ClientCA) || !(c.CRL.empty() || absolute(c.CRL))) return false;
  } else if (mode == "password") {
    if (!c.ClientCA.empty() || !c.CRL.empty()) return false;
  } else {
    return false;
  }
  if (c.AuthBackend == "local") {
    if (!absolute(c.UserStore) || c.Radius) return false;
    // An empty identity store fits both modes; a named one has to match its mode.
    const bool store = c.IdentityStore.empty() || (c.IdentityStore == "local" && mode == "password") ||
                       (c.IdentityStore == "certificate" && mode == "certificate");
    if (!store) return false;
  } else if (c.AuthBackend == "radius" || c.AuthBackend == "tavik-radius") {
    if (!c.UserStore.empty() || !c.Radius || !absolute(c.Radius->SecretFile) || mode != "password" ||
        !radiusauth::ValidateConfig(*c.Radius)) {
      return false;
    }
  } else {
    return false;
  }
  // A single configuration may use another device name. effective() clears Profiles, so this rule
  // and the count below bear on the top level alone.
  if (!c.Profiles.empty() && !validTUN(c.TunInterface)) return false;
  return c.Profiles.size() <= 15;
}

TLSRuntime effective(const TLSRuntime& primary, const TLSRuntimeProfile& p) {
  TLSRuntime e = primary;
  e.Profiles.clear();
  e.TunInterface = p.TunInterface;
  e.Gateway = p.Gateway;
  // A named backend replaces all six members, empty ones included. Otherwise a radius profile
  // would keep the primary's UserStore and validConfig would refuse it.
  if (!p.AuthBackend.empty()) {
    e.AuthBackend = p.AuthBackend;
    e.IdentityStore = p.IdentityStore;
    e.Radius = p.Radius;
    e.UserStore = p.UserStore;
    e.ClientCA = p.ClientCA;
    e.CRL = p.CRL;
  }
  return e;
}

}  // namespace

Result<std::string> readPrivate(const std::string& path) {
  // The path must already be in its clean form, so that the walk over parents below sees the same
  // components that are opened.
  if (!absolute(path) || platform::cleanPath(path) != path) return refuse();
  auto file = platform::lstatPath(path);
  if (!file || !rootElement(*file) || !file->isRegular() || (file->perm() & 077) != 0 ||
      file->size > static_cast<std::int64_t>(kMaxPrivateFile)) {
    return refuse();
  }
  // The check precedes the break, so "/" itself is examined too; an absolute path makes the walk
  // end there.
  for (std::string dir = platform::dirName(path);; dir = platform::dirName(dir)) {
    auto d = platform::lstatPath(dir);
    if (!d || !rootElement(*d)) return refuse();
    if (dir == "/") break;
  }
  auto fd = platform::openExamined(path, *file, errConfig());
  if (!fd) return refuse();
  // The size from lstat dates from before the open, so the read needs its own bound.
  auto bytes = platform::readBounded(fd->get(), kMaxPrivateFile);
  if (!bytes) return refuse();
  return bytes;
}

bool validTUN(std::string_view name) {
  if (!name.starts_with("kivtls")) return false;
  std::string_view n = name.substr(6);
  // Refusing "01" leaves one spelling per device, which decodeConfig needs because it compares
  // devices by name.
  if (n.empty() || n.size() > 2 || (n.size() == 2 && n[0] == '0')) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  return ec == std::errc() && end == n.data() + n.size() && v <= 15;
}

Result<TLSRuntime> decodeConfig(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v || !v->is_object()) return refuse();
  TLSRuntime c;
  if (!decodeValue(*v, c, json::DecodeOptions{})) return refuse();
  // This must come before validConfig, which knows no empty backend, and before effective(), which
  // hands the value on to profiles.
  if (c.AuthBackend.empty()) c.AuthBackend = "local";
  if (!validConfig(c)) return refuse();

  // The pointers refer into c, so c.Profiles must not grow or be reassigned while the map is in
  // use.
  std::map<std::string, const Config*> byDevice{{c.TunInterface, &c.Gateway}};
  for (const auto& p : c.Profiles) {
    // effective() ignores these members when no backend is named, so a file that sets them is
    // refused rather than silently losing them.
    if (p.AuthBackend.empty() && (!p.IdentityStore.empty() || p.Radius || !p.UserStore.empty() ||
                                  !p.ClientCA.empty() || !p.CRL.empty())) {
      return refuse();
    }
    if (!validTUN(p.TunInterface)) return refuse();
    TLSRuntime e = effective(c, p);
    // An entry is compared with the latest one on its device: the first on the primary's device
    // with the primary, the next with that entry.
    auto it = byDevice.find(p.TunInterface);
    if (it != byDevice.end() && !SharedPoolPolicy(*it->second, p.Gateway)) return refuse();
    byDevice[p.TunInterface] = &p.Gateway;
    if (!validConfig(e)) return refuse();
  }
  return c;
}

// Element 0 is the primary and element i + 1 belongs to Profiles[i]. Nothing is checked here, so
// the argument should come from decodeConfig.
std::vector<TLSRuntime> effectiveConfigs(const TLSRuntime& primary) {
  std::vector<TLSRuntime> list;
  list.push_back(primary);
  list.front().Profiles.clear();
  for (const auto& p : primary.Profiles) list.push_back(effective(primary, p));
  return list;
}

}  // namespace kiv::sslvpnruntime
