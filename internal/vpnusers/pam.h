#pragma once
// The password check that PAM's exec module runs for console VPN users
// (kiv-vpn-auth): the answer is the exit status alone, nothing is printed.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::vpnusers {

inline constexpr std::string_view kConsoleStore{"/var/lib/kiv-vpn/console-users.json"};
inline constexpr std::string_view kPAMService{"kiv-vpn-local"};

// The variables the exec module sets; an unset one is empty.
struct PAMEnvironment {
  std::string service;  // PAM_SERVICE
  std::string type;     // PAM_TYPE
  std::string user;     // PAM_USER
};

using PasswordCheck = std::function<bool(std::string_view username, std::string_view password)>;

// True only for root, the kiv-vpn-local service in its auth step, a user name of
// 1 to 64 bytes and, on `in`, a password of 1 to 128 bytes of UTF-8 without NUL,
// CR or LF (one final NUL, as the exec module writes it, is dropped) that
// `verify` accepts. Standard input is not read when the variables are wrong.
bool authenticate(const PAMEnvironment& env, uid_t euid, int in, const PasswordCheck& verify);

// kiv-vpn-auth: refuses any argument and anyone but root, opens the console store
// before looking at `getenv` or `in`, then checks the password against it.
// 0 accepts, 1 refuses.
int authMain(std::size_t argCount, uid_t euid,
             const std::function<std::string(const char*)>& getenv, int in);

}  // namespace kiv::vpnusers
