// Fuzz target of the VPN user store document. A document that decodes is
// valid, and its written form (hexadecimal in lower case, whatever the case
// read) decodes to the same accounts and is written the same again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vpnusers/store_file.h"

namespace v = kiv::vpnusers;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)v::rejectDuplicateKeys(raw);
  auto disk = v::decode(raw);
  if (!disk) return 0;
  check(v::validate(*disk).has_value());
  const std::string written = v::encode(*disk);
  auto again = v::decode(written);
  check(again.has_value() && again->revision == disk->revision &&
        again->users.size() == disk->users.size());
  for (std::size_t i = 0; i < disk->users.size(); ++i) {
    check(static_cast<const v::User&>(again->users[i]) == static_cast<const v::User&>(disk->users[i]));
  }
  check(v::encode(*again) == written);
  for (const auto& u : disk->users) {
    (void)u.passwordAccount();
    (void)v::validUsername(u.username);
  }
  return 0;
}
