/*
 * Manages this program's shared secrets in charon over one VICI session. Opening checks the socket
 * before connecting; afterwards listing, loading and unloading each send one request and judge its
 * answer. Loads and unloads check their arguments first, so a refused call sends nothing. Apart
 * from closing, failures are reported as fixed sentences that leave out the underlying cause.
 */
#include "vpnusers/vici.h"

#include <chrono>

#include "vpnusers/files_linux.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {

using platform::Result;
using platform::Status;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
// Counts raw bytes, so a hash written as 32 hex digits must be decoded first.
constexpr std::size_t kNTHashSize = 16;

std::unexpected<platform::Error> failWith(std::string_view message) {
  return platform::fail(std::string(message));
}

// The prefix ends in a colon and case matters, so "kiv-vpn-user" alone is not an own identifier.
bool ownID(std::string_view id) { return id.starts_with(kSecretPrefix); }

// The daemon reports success as the string "yes"; anything else, a missing
// member included, is a failure.
bool succeeded(const platform::ViciMessage& answer) {
  const std::string* s = answer.value("success");
  return s != nullptr && *s == "yes";
}

}  // namespace

std::string secretID(std::string_view username, std::uint64_t revision) {
  std::string id(kSecretPrefix);
  id += username;
  id += ':';
  id += std::to_string(revision);
  return id;
}

Result<VICI> OpenVICI(const platform::Context& ctx, const std::string& socketPath) {
  if (!checkSocket(socketPath))
    return failWith("VICI requires a root-only Unix socket under trusted directories");
  auto client = platform::ViciClient::connect(
      ctx, socketPath, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
  if (!client) return failWith("cannot connect to VICI socket");
  return VICI(std::move(*client));
}

Result<std::vector<std::string>> VICI::List(const platform::Context& ctx) {
  auto answer = client_.request(ctx, platform::kViciGetShared, {});
  if (!answer) return failWith("cannot list VICI credentials");
  // Points into answer, so the list is returned as a copy.
  const std::vector<std::string>* keys = answer->list("keys");
  if (keys == nullptr) return failWith("invalid VICI credential list");
  // Exactly 16384 identifiers still pass; 16385 do not.
  if (keys->size() > kMaxSharedKeys) return failWith("VICI credential list exceeds limit");
  return *keys;
}

Status VICI::LoadNTLM(const platform::Context& ctx, std::string_view id, std::string_view owner,
                      std::string_view ntHash) {
  if (!ownID(id) || id.size() > platform::kViciMaxValue || !validUsername(owner) ||
      ntHash.size() != kNTHashSize)
    return failWith("invalid VICI credential request");
  platform::ViciMessage req;
  req.add("id", std::string(id))
      .add("type", "NTLM")
      .add("data", std::string(ntHash))
      .addList("owners", {std::string(owner)});
  auto answer = client_.request(ctx, platform::kViciLoadShared, req);
  // Comes before the answer is examined, so the request holding the hash is wiped on failure as
  // well as on success.
  req.wipe();
  if (!answer || !succeeded(*answer)) return failWith("VICI credential load failed");
  return {};
}

Status VICI::Unload(const platform::Context& ctx, std::string_view id) {
  // Ownership is checked before length, so an overlong foreign identifier is reported as unowned.
  if (!ownID(id)) return failWith("refusing to unload unowned VICI credential");
  if (id.size() > platform::kViciMaxValue) return failWith("invalid VICI credential request");
  platform::ViciMessage req;
  req.add("id", std::string(id));
  auto answer = client_.request(ctx, platform::kViciUnloadShared, req);
  if (!answer || !succeeded(*answer)) return failWith("VICI credential unload failed");
  return {};
}

Status VICI::Close() { return client_.close(); }

}  // namespace kiv::vpnusers
