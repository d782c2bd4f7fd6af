#pragma once
// One SSL VPN profile of the gateway: its policy record `Config`, the seams
// through which it reaches accounts, accounting and its packet device, the grant
// every later check of a client rests on, and `New`, which validates a policy
// into a `Server`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "sslgateway/packet.h"
#include "sslgateway/tls.h"

namespace kiv::sslgateway {

// One profile's gateway policy: the "gateway" member of the runtime file and of
// the draft's SSL VPN profiles. Members marked "run time" never appear in JSON;
// start-up fills them in.
struct Config {
  std::string ProfileName;
  std::string ProbeTarget;                // run time
  std::string PacketDomain;               // run time
  std::vector<std::string> profileNames;  // run time
  std::vector<std::string> ManagementHTTPSAddresses;
  std::string AuthMode;
  std::string PoolStart;
  std::string PoolEnd;
  // Absent lists and maps are written as null, present empty ones as [] / {}:
  // a record re-encodes to the bytes it was decoded from.
  std::optional<std::vector<std::string>> DNS;
  std::optional<std::vector<std::string>> AllowedNetworks;
  std::optional<std::vector<std::string>> DeniedNetworks;
  std::string CertificatePolicy;
  std::optional<std::map<std::string, std::string>> CertificateUsers;
  std::int64_t MaxSessions = 0;
  std::int64_t SessionSeconds = 0;
  SystemTime CertificateDeadline{};                                           // run time
  CertificateCheck CertificateVerifier;                                       // run time
  std::function<void(std::string_view reason, int frameType)> SessionClosed;  // run time
  std::function<void(std::string_view reason)> PacketDropped;                 // run time
};

// The JSON form: members in declared order, certificate_users keys sorted.
platform::json::Value toValue(const Config& c);
platform::Status decodeValue(const platform::json::Value& v, Config& c,
                             const platform::json::DecodeOptions& o);

// What a challenge, a ticket and a tunnel carry.
struct grant {
  std::string user;
  std::uint64_t revision = 0;
  std::string peer;
  std::string cert;
  SystemTime expires{};  // the zero time: not set
};

// The account check of a profile: the local VPN user store or the RADIUS client.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The current revision of an account allowed for certificate or password tunnels.
  virtual std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool certificate) = 0;
  virtual std::optional<std::uint64_t> VerifyPassword(std::string_view user,
                                                      std::string_view password) = 0;
};

// Offered by authenticators whose check can be cut short by the request's end.
class ContextAuthenticator {
 public:
  virtual ~ContextAuthenticator() = default;
  virtual std::optional<std::uint64_t> VerifyPasswordContext(const platform::Context& ctx,
                                                             std::string_view user,
                                                             std::string_view password) = 0;
};

// Offered by authenticators that hand out time-limited grants (RADIUS): replaces
// the revision re-check and bounds each tunnel's life.
class GrantAuthenticator {
 public:
  virtual ~GrantAuthenticator() = default;
  virtual bool ActiveGrant(std::string_view user, std::uint64_t grantId, bool certificate) = 0;
  // The zero time when there is no live grant.
  virtual SystemTime GrantDeadline(std::string_view user, std::uint64_t grantId) = 0;
};

// Offered by authenticators that account tunnels.
class SessionAccounting {
 public:
  virtual ~SessionAccounting() = default;
  virtual platform::Status SessionInterim(const platform::Context& ctx, std::string_view user,
                                          std::uint64_t revision, std::string_view sessionId,
                                          std::string_view address, std::uint64_t inputOctets,
                                          std::uint64_t outputOctets, std::uint32_t seconds) = 0;
  virtual platform::Status SessionStart(const platform::Context& ctx, std::string_view user,
                                        std::uint64_t revision, std::string_view sessionId,
                                        std::string_view address) = 0;
  virtual platform::Status SessionStop(const platform::Context& ctx, std::string_view user,
                                       std::uint64_t revision, std::string_view sessionId,
                                       std::string_view address, std::uint64_t inputOctets,
                                       std::uint64_t outputOctets, std::uint32_t seconds) = 0;
};

// The profile's TUN device: one read or write is one IPv4 packet.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Result<std::size_t> Read(std::span<char> buffer) = 0;
  virtual platform::Result<std::size_t> Write(std::string_view packet) = 0;
};

class Server {
 public:
  // Use New.
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const { return cfg; }

  // Authorised: global unicast, in no denied network, in some allowed network.
  bool allowedAddress(IPv4 address) const;

  // Whether a grant still authorises its holder.
  bool current(const grant& g) const;

  // Client-to-device checks of a data frame's packet from the session that holds
  // `assigned`: the drop reason, or nothing when the packet may be written.
  std::optional<std::string_view> clientPacketDrop(std::string_view packet, IPv4 assigned) const;
  // Device-to-client checks of a packet read from the device: its destination
  // when a client may receive it.
  std::optional<IPv4> devicePacketDestination(std::string_view packet) const;

  // Fields in the order of the model; later parts of the gateway add the tables.
  std::set<IPv4> managementHTTPS;
  Config cfg;
  std::shared_ptr<Authenticator> auth;
  std::shared_ptr<PacketDevice> device;
  std::vector<IPv4Prefix> allowed;
  std::vector<IPv4Prefix> denied;
  std::vector<IPv4> addresses;
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::mutex> deviceWrite;

  // The optional operations of `auth`, looked up once.
  ContextAuthenticator* contextAuth = nullptr;
  GrantAuthenticator* grantAuth = nullptr;
  SessionAccounting* accounting = nullptr;
};

// Validates a copy of `config` and builds a profile; the first failed rule
// ends it with its sentence.
platform::Result<std::shared_ptr<Server>> New(std::shared_ptr<Authenticator> authenticator,
                                              std::shared_ptr<PacketDevice> device, Config config);

}  // namespace kiv::sslgateway
