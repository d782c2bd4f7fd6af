#pragma once
// The PPK key identity rule, and the loading of the active PPK into
// strongSwan's charon over VICI: the shared-credential client, one
// reconciliation step, the serve loop that runs it every two seconds and
// unloads the credential on every way out, and the standalone unload. Only the
// credential "kiv-ppk:" + key identity is ever loaded or unloaded.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/vici.h"
#include "ppkexchange/receiver.h"

namespace kiv::ppk {

using platform::Result;
using platform::Status;

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,125}$, the pattern of every PPK identity.
bool matchesIdentifierPattern(std::string_view text);
// A key identity strongSwan and kiv-ppk agree on: the pattern, no upper-case
// letter, not 0.0.0.0 and no range of two IPv4 addresses.
bool ValidKeyID(std::string_view text);

inline constexpr std::string_view kCredentialPrefix{"kiv-ppk:"};
inline constexpr std::size_t kMaxListedKeys = 16384;
inline constexpr auto kStepPeriod = std::chrono::seconds(2);
inline constexpr auto kCallLimit = std::chrono::seconds(5);

// What the loader needs of charon's shared credentials.
class SharedClient {
 public:
  virtual ~SharedClient() = default;
  virtual Result<std::vector<std::string>> List(const platform::Context& ctx) = 0;
  virtual Status Load(const platform::Context& ctx, std::string_view id, std::string_view owner,
                      const platform::SecretBytes& key) = 0;
  virtual Status Unload(const platform::Context& ctx, std::string_view id) = 0;
};

// One VICI session on charon's socket. A call cut short (a stop signal while
// it talked to charon) ends the session; an unload after that opens a new
// one, so the credential still goes on the way out.
class VICI final : public SharedClient {
 public:
  VICI(platform::ViciClient client, std::string socketPath)
      : client_(std::move(client)), socketPath_(std::move(socketPath)) {}
  Result<std::vector<std::string>> List(const platform::Context& ctx) override;
  Status Load(const platform::Context& ctx, std::string_view id, std::string_view owner,
              const platform::SecretBytes& key) override;
  Status Unload(const platform::Context& ctx, std::string_view id) override;
  void Close();

 private:
  platform::ViciClient client_;
  std::string socketPath_;
};

// Refuses a socket that is not root-only under trusted directories, then
// connects within 5 s and the context.
Result<VICI> OpenVICI(const platform::Context& ctx, const std::string& socketPath);

// The store's answer for now: the key (32 bytes when active), the stored
// binding, and the failure (ErrUnavailable when no key is active).
struct Resolution {
  platform::SecretBytes key;
  ppkexchange::Binding binding;
  Status status;
};
using Resolver = std::function<Resolution(ppkexchange::TimePoint)>;

// One step: make charon's view of the credential match the store.
Status Reconcile(const platform::Context& ctx, SharedClient* client, std::string_view keyID,
                 const Resolver& resolve, ppkexchange::TimePoint now);

// The serve loop: start-up unload, a step every two seconds until the context
// ends (success) or a step fails, and a final unload on every way out after
// the start-up unload passed.
Status Watch(const platform::Context& ctx, SharedClient* client, std::string_view keyID,
             const Resolver& resolve);

// The standalone unload.
Status Unload(const platform::Context& ctx, SharedClient* client, std::string_view keyID);

}  // namespace kiv::ppk
