#include "sslgateway/accounts.h"

#include <algorithm>

#include "platform/files.h"

namespace kiv::sslgateway {

namespace {

constexpr auto kRefresh = std::chrono::seconds(1);

}  // namespace

accounts::accounts(std::shared_ptr<vpnusers::Store> store) : store_(std::move(store)) {}

std::optional<std::uint64_t> accounts::answer(const snapshot& s, std::string_view user, bool certificate) {
  const auto& users = s.users;
  auto it = std::lower_bound(users.begin(), users.end(), user,
                             [](const vpnusers::User& u, std::string_view name) { return u.username < name; });
  if (it == users.end() || it->username != user || !it->enabled) return std::nullopt;
  const std::string_view protocol = certificate ? vpnusers::kTLSCertificate : vpnusers::kTLSPassword;
  if (std::find(it->protocols.begin(), it->protocols.end(), protocol) == it->protocols.end()) return std::nullopt;
  return it->revision;
}

std::optional<std::uint64_t> accounts::ActiveRevision(std::string_view user, bool certificate) {
  auto info = platform::lstatPath(store_->path());
  const bool present = info.has_value();
  const auto now = std::chrono::steady_clock::now();
  const identity id = present ? identity{static_cast<std::uint64_t>(info->dev), static_cast<std::uint64_t>(info->ino),
                                         info->size, info->mtimeNs, info->ctimeNs}
                              : identity{};
  auto fresh = [&] { return last_ && last_->id == id && now - last_->readAt < kRefresh; };
  if (present) {
    std::shared_lock l(mu_);
    if (fresh()) return answer(*last_, user, certificate);
  }
  std::unique_lock l(mu_);
  if (!present) {
    last_.reset();
    return std::nullopt;
  }
  if (!fresh()) {
    // The identity was taken before the read: a file replaced in between is read
    // as the new one but remembered as the old, so the next question reads again.
    auto users = store_->Users();
    if (!users) {
      last_.reset();
      return std::nullopt;
    }
    last_ = snapshot{id, now, std::move(*users)};
  }
  return answer(*last_, user, certificate);
}

std::optional<std::uint64_t> accounts::VerifyPassword(std::string_view user, std::string_view password) {
  return store_->VerifyLocalPassword(user, password);
}

}  // namespace kiv::sslgateway
