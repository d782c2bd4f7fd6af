// Password verification: reveals as little as possible. No reason is given for
// a refusal, digests are compared in constant time, and an account that does not
// exist costs the same derivation as one that does.
#include <algorithm>

#include "platform/encoding.h"
#include "platform/utf8.h"
#include "vpnusers/password.h"
#include "vpnusers/store.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {

namespace {

bool acceptablePassword(std::string_view password) {
  return password.size() <= kMaxPassword && platform::validUTF8(password);
}

const Record* findActive(const Disk& disk, std::string_view username, std::string_view protocol) {
  auto it = std::find_if(disk.users.begin(), disk.users.end(), [&](const Record& r) {
    return r.username == username && r.enabled && r.holds(protocol);
  });
  return it == disk.users.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint64_t> verifyPassword(const Disk& disk, std::string_view username,
                                            std::string_view password) {
  if (!acceptablePassword(password) || !validate(disk)) return std::nullopt;
  const Record* rec = findActive(disk, username, kTLSPassword);
  // An unknown account derives against zeros, so it costs what a known one costs.
  std::string salt(16, '\0'), expected(32, '\0');
  if (rec != nullptr) {
    auto s = platform::hexDecode(rec->salt);
    auto h = platform::hexDecode(rec->hash);
    if (s && h) {
      salt = std::move(*s);
      expected = std::move(*h);
    } else {
      rec = nullptr;
    }
  }
  auto derived = platform::pbkdf2Sha256(password, salt, static_cast<int>(kIterations), 32);
  if (!derived) return std::nullopt;
  const bool equal = platform::constantTimeEqual(derived->view(), expected);
  if (rec == nullptr || !equal) return std::nullopt;
  return rec->revision;
}

std::optional<std::uint64_t> Store::ActiveRevision(std::string_view username,
                                                   std::string_view protocol) const {
  auto disk = readStore(path_);
  if (!disk) return std::nullopt;
  const Record* rec = findActive(*disk, username, protocol);
  if (rec == nullptr) return std::nullopt;
  return rec->revision;
}

std::optional<std::uint64_t> Store::VerifyLocalPassword(std::string_view username,
                                                        std::string_view password) const {
  if (!acceptablePassword(password)) return std::nullopt;
  auto disk = readStore(path_);
  if (!disk) return std::nullopt;
  auto revision = verifyPassword(*disk, username, password);
  if (!revision) return std::nullopt;
  // Read again: an account disabled, reset or otherwise changed by another
  // program while the slow derivation ran has a new revision by now.
  if (ActiveRevision(username, kTLSPassword) != revision) return std::nullopt;
  return revision;
}

}  // namespace kiv::vpnusers
