#pragma once
// The RADIUS client of the SSL VPN gateway: one PAP Access-Request per password
// check, turned into a short-lived grant that the gateway re-checks for the life
// of the tunnel, and RFC 2866 accounting of those tunnels. Every failure is the
// one error errExchange(); callers only test for failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/timefmt.h"
#include "radiusauth/config.h"
#include "sslgateway/server.h"

namespace kiv::radiusauth {

using platform::SystemTime;

// How long a grant lives unless the server's Session-Timeout is shorter.
inline constexpr std::chrono::seconds kGrantLease{300};
inline constexpr std::size_t kMaxGrants = 4096;
inline constexpr std::size_t kMaxSessions = 4096;
// Exchanges (password checks and accounting together) running at once.
inline constexpr int kSlots = 64;

// RFC 2866 Acct-Status-Type values.
enum class AcctStatus : std::uint32_t { Start = 1, Stop = 2, InterimUpdate = 3 };

class Client final : public sslgateway::Authenticator,
                     public sslgateway::ContextAuthenticator,
                     public sslgateway::GrantAuthenticator,
                     public sslgateway::SessionAccounting {
 public:
  using Clock = std::function<SystemTime()>;

  // `secret` is the complete content of the secret file (16 to 256 bytes); the
  // client keeps its own copy, the caller wipes its buffer.
  static platform::Result<std::shared_ptr<Client>> New(std::string_view secret, Config config);

  // The grant id of a successful check. Sends nothing for a user name or password
  // that cannot be valid, or once `ctx` has ended.
  std::optional<std::uint64_t> VerifyPasswordContext(const platform::Context& ctx,
                                                     std::string_view user,
                                                     std::string_view password) override;
  std::optional<std::uint64_t> VerifyPassword(std::string_view user,
                                              std::string_view password) override;
  // RADIUS accounts have no revision: certificate logins are never authorised.
  std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool certificate) override;

  bool ActiveGrant(std::string_view user, std::uint64_t grantId, bool certificate) override;
  // The grant's expiry, or the zero time when it is unknown, another user's or over.
  SystemTime GrantDeadline(std::string_view user, std::uint64_t grantId) override;

  platform::Status SessionStart(const platform::Context& ctx, std::string_view user,
                                std::uint64_t grantId, std::string_view sessionId,
                                std::string_view address) override;
  platform::Status SessionInterim(const platform::Context& ctx, std::string_view user,
                                  std::uint64_t grantId, std::string_view sessionId,
                                  std::string_view address, std::uint64_t inputOctets,
                                  std::uint64_t outputOctets, std::uint32_t seconds) override;
  platform::Status SessionStop(const platform::Context& ctx, std::string_view user,
                               std::uint64_t grantId, std::string_view sessionId,
                               std::string_view address, std::uint64_t inputOctets,
                               std::uint64_t outputOctets, std::uint32_t seconds) override;

  const Config& config() const { return config_; }
  // Tests move time on; the system clock otherwise.
  void setClock(Clock now) { now_ = std::move(now); }

  // Use New.
  Client(platform::SecretBytes secret, Config config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  struct Grant {
    std::string user;
    SystemTime expires;
  };
  struct Session {
    std::string user;
    std::string address;
    std::uint64_t revision = 0;
    bool operator==(const Session&) const = default;
  };

  // One request and its first answer, checked as a whole (identifier, length,
  // attribute layout, Response Authenticator, Message-Authenticator).
  platform::Result<std::string> exchange(const platform::Context& ctx, std::string_view packet,
                                         const std::string& server, bool access);
  platform::Status account(const platform::Context& ctx, std::string_view user,
                           std::string_view sessionId, std::string_view address, AcctStatus status,
                           std::uint64_t inputOctets, std::uint64_t outputOctets,
                           std::uint32_t seconds);
  // ActiveGrant with the client lock already held.
  bool activeGrantLocked(std::string_view user, std::uint64_t grantId);

  Config config_;
  platform::SecretBytes secret_;
  std::mutex mu_;
  std::map<std::uint64_t, Grant> grants_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::atomic<int> slots_{0};  // exchanges running now
  Clock now_;
};

// The User-Password hiding of RFC 2865 section 5.2: the password padded with
// zeros to a multiple of 16 bytes, each block XORed with MD5 of the secret and the
// previous hidden block (the request authenticator for the first).
platform::SecretBytes pap(std::string_view password, std::string_view secret,
                          std::string_view requestAuthenticator);

}  // namespace kiv::radiusauth
