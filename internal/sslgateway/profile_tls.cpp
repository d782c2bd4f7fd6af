// The one TLS configuration of a group's shared listener: the first profile's
// server certificate for everybody, and client certificates asked for from the
// CAs of all certificate profiles.
#include "sslgateway/profiles.h"

namespace kiv::sslgateway {

using platform::Result;
using platform::Status;

Result<ListenerTLS> ProfileTLSConfig(const std::vector<TLSOptions>& inputs, const Clock& now) {
  if (inputs.empty() || inputs.size() > kMaxProfiles) return std::unexpected(errTLS());
  TLSOptions baseOptions;
  baseOptions.AuthMode = "password";
  baseOptions.CertificatePolicy = inputs.front().CertificatePolicy;
  baseOptions.CertificatePEM = inputs.front().CertificatePEM;
  baseOptions.PrivateKeyPEM = inputs.front().PrivateKeyPEM;
  auto base = TLSConfig(baseOptions, now);
  if (!base) return std::unexpected(base.error());

  ListenerTLS out{*base, {}, {}};
  std::vector<ClientTrust> trusts;
  bool password = false;
  for (const auto& in : inputs) {
    auto config = TLSConfig(in, now);
    if (!config) return std::unexpected(config.error());
    auto deadline = CertificateDeadline(in, now);
    if (!deadline) return std::unexpected(deadline.error());
    out.deadlines.push_back(*deadline);
    if (in.AuthMode != "certificate") {
      password = true;
      out.checks.emplace_back();
      continue;
    }
    auto trust = clientTrust(in, now);
    if (!trust) return std::unexpected(trust.error());
    trusts.push_back(*trust);
    out.checks.push_back(config->clientCheck());
  }
  if (trusts.empty()) return out;

  // A client without a certificate passes the handshake only when a password
  // profile may take it; a presented one must satisfy some certificate profile.
  CertificateCheck listener = [checks = out.checks, password](const ConnectionState& s) -> Status {
    if (s.peerCertificates.empty() && password) return {};
    for (const auto& check : checks) {
      if (check && check(s)) return {};
    }
    return std::unexpected(errTLS());
  };
  if (auto s = trustClients(out.config, trusts, !password, std::move(listener), now); !s)
    return std::unexpected(s.error());
  return out;
}

}  // namespace kiv::sslgateway
