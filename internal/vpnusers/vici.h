#pragma once
// The strongSwan shared secrets of this program: NT hashes of IKEv2 password
// accounts, loaded into charon over its VICI socket under identifiers that begin
// with kSecretPrefix. Secrets of any other owner are never unloaded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/vici.h"

namespace kiv::vpnusers {

inline constexpr std::string_view kSecretPrefix{"kiv-vpn-user:"};
inline constexpr std::string_view kDefaultVICISocket{"/run/charon.vici"};
// The most identifiers a listing may hold.
inline constexpr std::size_t kMaxSharedKeys = 16384;

// "kiv-vpn-user:<username>:<revision>": a changed account loads under a new name.
std::string secretID(std::string_view username, std::uint64_t revision);

// What the synchronisation needs of strongSwan's shared secrets.
class SharedSecretClient {
 public:
  virtual ~SharedSecretClient() = default;
  // Identifiers of every loaded shared secret, whoever owns it, in the daemon's order.
  virtual platform::Result<std::vector<std::string>> List(const platform::Context& ctx) = 0;
  // Loads a 16-byte NT hash as an NTLM secret of `owner` under `id` (own prefix only).
  virtual platform::Status LoadNTLM(const platform::Context& ctx, std::string_view id,
                                    std::string_view owner, std::string_view ntHash) = 0;
  // Unloads the secret `id`; refused for identifiers outside the own prefix.
  virtual platform::Status Unload(const platform::Context& ctx, std::string_view id) = 0;
};

// One open VICI session on charon's socket.
class VICI final : public SharedSecretClient {
 public:
  explicit VICI(platform::ViciClient client) : client_(std::move(client)) {}

  platform::Result<std::vector<std::string>> List(const platform::Context& ctx) override;
  platform::Status LoadNTLM(const platform::Context& ctx, std::string_view id,
                            std::string_view owner, std::string_view ntHash) override;
  platform::Status Unload(const platform::Context& ctx, std::string_view id) override;
  platform::Status Close();

 private:
  platform::ViciClient client_;
};

// Checks that the socket is root-only under trusted directories, then connects
// within 5 s and the context's deadline.
platform::Result<VICI> OpenVICI(const platform::Context& ctx, const std::string& socketPath);

}  // namespace kiv::vpnusers
