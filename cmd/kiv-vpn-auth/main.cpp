// kiv-vpn-auth: run by PAM's exec module for the service kiv-vpn-local; checks
// the password on standard input against the console store and answers with
// its exit status alone.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/crypto_legacy.h"
#include "vpnusers/pam.h"

int main(int argc, char**) {
  // Its input is the password and PAM's variables, nothing else.
  if (!kiv::platform::initOpenSSLWithoutConfiguration()) return 1;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  return kiv::vpnusers::authMain(static_cast<std::size_t>(argc > 0 ? argc - 1 : 0), ::geteuid(),
                                 env, STDIN_FILENO);
}
