/*
 * Decides a console VPN login from the PAM variables, the effective user id and a password read
 * from a descriptor. authMain opens the console store first, then collects the variables and calls
 * authenticate, which reads the password once the variables have passed and hands it to the
 * store's own check. The outcome leaves as an exit status.
 */
#include "vpnusers/pam.h"

#include <algorithm>

#include "platform/secret_input.h"
#include "platform/utf8.h"
#include "vpnusers/password.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {

namespace {

constexpr std::size_t kMaxPAMUser = 64;
// The longest password, its NUL terminator, and one byte to tell a longer input.
constexpr std::size_t kAuthRead = kMaxPassword + 2;

}  // namespace

bool authenticate(const PAMEnvironment& env, uid_t euid, int in, const PasswordCheck& verify) {
  if (euid != 0 || env.service != kPAMService || env.type != "auth" || env.user.empty() ||
      env.user.size() > kMaxPAMUser)
    return false;
  // The limit is 130 bytes. A password of 129 bytes and a NUL still comes out as 129 after the NUL
  // is dropped, and so fails the length test instead of being cut to fit.
  auto input = platform::readSecretInput(in, kAuthRead);  // zeroed as it goes
  if (!input) return false;
  std::string_view password = input->view();
  // Drops one NUL at most: of "abc\0\0" one remains, and the search below refuses it.
  if (password.ends_with('\0')) password.remove_suffix(1);
  // The explicit length 3 matters, since a view built from the bare literal would end at its
  // leading NUL and search for nothing.
  if (password.empty() || password.size() > kMaxPassword || !platform::validUTF8(password) ||
      password.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return false;
  return verify(env.user, password);
}

int authMain(std::size_t argCount, uid_t euid,
             const std::function<std::string(const char*)>& getenv, int in) {
  if (argCount != 0 || euid != 0) return 1;
  auto store = Open(std::string(kConsoleStore));
  if (!store) return 1;
  PAMEnvironment env{getenv("PAM_SERVICE"), getenv("PAM_TYPE"), getenv("PAM_USER")};
  const bool ok = authenticate(env, euid, in, [&](std::string_view user, std::string_view pw) {
    return (*store)->VerifyLocalPassword(user, pw).has_value();
  });
  return ok ? 0 : 1;
}

}  // namespace kiv::vpnusers
