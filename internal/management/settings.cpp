/*
 * Builds the Options for New from the values an Environment function returns, and stops at the
 * first one it refuses. The listen address is checked before the default draft is read; then the
 * state directory and the HTTP mode combine into one appliance flag, on which power, update and
 * network control all depend. Those controls accept only their fixed paths, so a setting can
 * switch one on but cannot point it elsewhere. The origin is passed on as it stands, and New
 * checks it.
 */
#include "management/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "management/network.h"
#include "management/origins.h"
#include "management/power.h"
#include "management/renderer.h"
#include "management/updates.h"
#include "managementhosts/hosts.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset name, and a std::string must not be built from null.
  return v ? v : "";
}

namespace {

// Splits host:port as the usual rules do: an IPv6 host in square brackets, no
// other colon in the host, no stray brackets.
bool splitHostPort(std::string_view hp, std::string_view& host) {
  // The last colon separates the port. In [::1]:8080 it is at 5 and the closing bracket at 4, so
  // the host is the three characters ::1.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    // The port colon must follow the bracket directly. This refuses [::1] without a port, whose
    // last colon lies inside the brackets, and also [::1]x:80.
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Refuses ::1:8080, where it would be unclear which colon starts the port.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // For a bracketed host, j and k step past the pair already accepted, so a bracket found from
  // there on is a stray one.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}


Result<std::string> readDefaultConfig(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("cannot read default configuration");
  // The bound is close to the largest size_t, so in practice the file size is not limited here.
  auto bytes = platform::readBounded(fd.get(), std::numeric_limits<std::size_t>::max() - 1);
  if (!bytes) return fail("cannot read default configuration");
  return bytes;
}

std::string orDefault(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }

}  // namespace

Status ValidateListen(std::string_view address) {
  std::string_view host;
  // When the split fails, the second test is skipped and host is not looked at. The host arrives
  // without brackets, as loopback needs it.
  if (!splitHostPort(address, host) || !loopback(host))
    return fail("KIV_LISTEN must use a numeric loopback address");
  return {};
}

bool loopback(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

bool EnvBool(std::string_view text) {
  auto t = platform::trimSpace(text);
  // The size is tested first because strncasecmp would otherwise read past a shorter view. Other
  // spellings such as 1 or yes count as false.
  return t.size() == 4 && strncasecmp(t.data(), "true", 4) == 0;
}

Result<Settings> readSettings(const Environment& env) {
  Settings s;
  s.listen = orDefault(env("KIV_LISTEN"), kDefaultListen);
  KIV_TRY(ValidateListen(s.listen));

  auto draft = readDefaultConfig(orDefault(env("KIV_DEFAULT_CONFIG"), kDefaultConfigPath));
  if (!draft) return std::unexpected(draft.error());

  Options& o = s.options;
  o.DefaultConfig = std::move(*draft);
  o.StateDir = orDefault(env("KIV_STATE_DIR"), kApplianceStateDir);
  o.DevHTTP = EnvBool(env("KIV_DEV_HTTP"));
  // Host control belongs to the appliance alone: its fixed paths, behind HTTPS.
  // The state directory is compared as text.
  const bool appliance = o.StateDir == kApplianceStateDir && !o.DevHTTP;

  if (auto power = env("KIV_POWER_REQUEST"); !power.empty()) {
    // Even the right path is refused in development mode or with another state directory.
    if (power != kPowerRequestPath || !appliance)
      return fail("host power control requires the appliance state path and HTTPS");
    o.PowerControl = std::make_shared<PowerQueue>(power);
  }
  auto updateRequest = env("KIV_UPDATE_REQUEST");
  auto updateStatus = env("KIV_UPDATE_STATUS");
  // Setting either value demands both: the one left empty does not equal its fixed path, and the
  // start fails.
  if (!updateRequest.empty() || !updateStatus.empty()) {
    if (updateRequest != kUpdateRequestPath || updateStatus != kUpdateStatusPath || !appliance)
      return fail("host updates require Linux, the appliance state paths, and HTTPS");
    o.UpdateControl = std::make_shared<UpdateQueue>(updateRequest, updateStatus);
  }
  // Follows from the appliance flag alone, with no setting of its own.
  if (appliance) o.ManagementHostnamesFile = std::string(managementhosts::kHostnamesPath);
  if (auto socket = env("KIV_NETWORK_SOCKET"); !socket.empty()) {
    if (socket != kNetworkSocketPath || !appliance)
      return fail("NIC control requires Linux, the fixed appliance socket, and HTTPS");
    o.NetworkControl = std::make_shared<NetworkClient>(socket);
    // Set only together with the network client, so it stays unset when no socket is configured.
    o.NetworkOriginFile = std::string(kNetworkOriginFile);
  }

  o.TavikConfigPath = env("KIV_TAVIK_CONFIG");
  o.Origin = env("KIV_ORIGIN");
  auto renderer = std::make_shared<PythonCompiler>();
  renderer->Python = orDefault(env("KIV_PYTHON"), "python3");
  renderer->Script = orDefault(env("KIV_RENDERER"), "/usr/share/kiv/kivctl.py");
  // The renderer works inside the state directory, so this has to come after StateDir has received
  // its default.
  renderer->TempDir = o.StateDir;
  o.Compiler = std::move(renderer);
  s.unixListen = env("KIV_UNIX_LISTEN");
  return s;
}

}  // namespace kiv::management
