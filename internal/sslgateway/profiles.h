#pragma once
// Up to sixteen SSL profiles behind one listener: the group's checks and shared
// state, the front that routes each request to its member, the readers and the
// close of all members, and the one TLS configuration of the shared listener.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "sslgateway/discovery.h"
#include "sslgateway/server.h"
#include "sslgateway/tls.h"

namespace kiv::sslgateway {

inline constexpr std::size_t kMaxProfiles = 16;
inline constexpr char kDiscoveryPath[] = "/.well-known/kiv-vpn";

class Profiles {
 public:
  // The HTTP handler of the shared listener.
  void ServeHTTP(platform::http::Response& w, platform::http::Request& r);
  // Runs the device reader of every member that owns its device until the first
  // ends or ctx ends, then closes the group.
  platform::Status Run(const platform::Context& ctx);
  // Close of every member in group order, errors joined.
  platform::Status Close();
  // GET and HEAD of the discovery path.
  void discovery(platform::http::Response& w, platform::http::Request& r);

  std::vector<std::shared_ptr<Server>> members;
  // Extra entries of the discovery document, asked on every request.
  std::function<std::vector<DiscoveryProfile>()> AdditionalDiscovery;
};

// Groups Servers made by New, the primary first; they share the gateway lock,
// the challenges and the attempt windows, and members on one pool share its
// session table and device.
platform::Result<std::shared_ptr<Profiles>> NewProfiles(std::vector<std::shared_ptr<Server>> servers);

bool ValidProfileName(std::string_view name);

// The listener's configuration with one client certificate check and one
// certificate deadline per input, in input order (a password input's check is
// empty).
struct ListenerTLS {
  TLSServerConfig config;
  std::vector<CertificateCheck> checks;
  std::vector<SystemTime> deadlines;
};
platform::Result<ListenerTLS> ProfileTLSConfig(const std::vector<TLSOptions>& inputs, const Clock& now = {});

}  // namespace kiv::sslgateway
