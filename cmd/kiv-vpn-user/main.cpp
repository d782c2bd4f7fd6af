// kiv-vpn-user: the administrator's command for one VPN user store and the
// loading of its IKEv2 password accounts into strongSwan. Reads no environment.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/crypto_legacy.h"
#include "vpnusers/cli.h"

int main(int argc, char** argv) {
  // A closed output pipe must end in the one-line failure, not a silent signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = kiv::platform::initOpenSSLWithoutConfiguration(); !st) {
    std::string line = st.error().message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  return kiv::vpnusers::commandMain(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
