#pragma once
// The gateway's TLS 1.3 server configuration and its client trust: one CA
// certificate with an optional CRL, checked against each client certificate a
// handshake presents. Every refusal is the one value errTLS, so a caller only
// learns that the identity or the trust is unusable, never why.
//
// The functions read their input and the clock, nothing else; OpenSSL stays
// inside tls.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace kiv::sslgateway {

using platform::SystemTime;

// errTLS: "invalid or expired VPN TLS identity or client trust".
inline constexpr platform::ErrorKind kTLS{"invalid or expired VPN TLS identity or client trust"};
platform::Error errTLS();

// One profile's TLS material.
struct TLSOptions {
  std::string AuthMode;           // "password" or "certificate"
  std::string CertificatePolicy;  // "" or "ca"
  std::string CertificatePEM;     // server chain, leaf first
  platform::SecretBytes PrivateKeyPEM;
  std::string ClientCAPEM;  // certificate mode only
  std::string CRLPEM;       // optional, certificate mode only
};

// What a finished handshake established, as the TLS layer reports it.
struct ConnectionState {
  int version = 0;  // protocol version on the wire (0x0304 for TLS 1.3)
  // Certificates the peer sent, DER, leaf first.
  std::vector<std::string> peerCertificates;
  // Chains the TLS library verified, DER, leaf first, trust anchor last.
  std::vector<std::vector<std::string>> verifiedChains;
};

// A profile's check of a presented client certificate: nothing or errTLS.
using CertificateCheck = std::function<platform::Status(const ConnectionState&)>;

// The clock the checks read; empty means the system clock.
using Clock = std::function<SystemTime()>;

// The client trust: exactly one CA certificate, and the CA's CRL or none.
class ClientTrust {
 public:
  struct Parsed;  // the parsed certificate and CRL, defined in tls.cpp

  const std::string& caDER() const;
  bool hasCRL() const;
  // The end of the trust: the CA's NotAfter, or the CRL's next update when earlier.
  SystemTime deadline() const;

  std::shared_ptr<const Parsed> parsed;
};

// The trust of a certificate profile (CA policy, CRL rules), or errTLS.
platform::Result<ClientTrust> clientTrust(const TLSOptions& options, const Clock& now = {});

// A TLS 1.3 server configuration. Copies share one OpenSSL context.
class TLSServerConfig {
 public:
  struct State;

  // The OpenSSL SSL_CTX* for the TLS layer that serves connections. It stays
  // valid while this configuration (or a reference taken with SSL_CTX_up_ref)
  // lives; the client certificate check lives as long as the context.
  void* nativeHandle() const;
  // The client certificate check of a certificate profile; empty in password mode.
  const CertificateCheck& clientCheck() const;

  std::shared_ptr<State> state;
};

// The server configuration of one profile: the key pair with a server leaf,
// TLS 1.3 only, "http/1.1", no session tickets; in certificate mode a required
// client certificate verified against the trust and checked by clientCheck().
platform::Result<TLSServerConfig> TLSConfig(const TLSOptions& options, const Clock& now = {});

// Makes a password-mode configuration the listener of a profile group: client
// certificates are asked for (required when `require`) from the CAs of `trusts`,
// a presented chain is verified against them all, and `check` decides on what the
// handshake established.
platform::Status trustClients(TLSServerConfig& config, const std::vector<ClientTrust>& trusts, bool require,
                              CertificateCheck check, const Clock& now = {});

// The earliest of `deadline` and the NotAfter of every certificate of every
// verified chain of the connection; the zero time when one cannot be read.
SystemTime certificatePeerDeadline(SystemTime deadline, const ConnectionState& state);

// When the profile's client trust stops being usable; the zero time for a
// password profile (its material is not read).
platform::Result<SystemTime> CertificateDeadline(const TLSOptions& options, const Clock& now = {});

}  // namespace kiv::sslgateway
