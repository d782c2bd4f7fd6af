#pragma once
// strongSwan's charon with only the plugins it needs to start and serve VICI on
// a socket in the test's tree, stopped (its whole process group) with the
// object.

#include <string>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::kivtest {

inline constexpr char kCharon[] = "/usr/lib/ipsec/charon";
inline constexpr char kCharonPlugins[] = "random nonce openssl socket-default kernel-netlink vici";
// Enough to take certificates, keys and CRLs in PEM from swanctl --load-creds.
inline constexpr char kCharonCredentialPlugins[] =
    "random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints socket-default kernel-netlink vici";

class Charon {
 public:
  // Starts charon and waits up to 15 s for its socket; socket() is then missing
  // when it did not start, and output() says why.
  explicit Charon(const TempTree& tree, const std::string& plugins = kCharonPlugins);
  ~Charon();
  Charon(const Charon&) = delete;
  Charon& operator=(const Charon&) = delete;

  const std::string& socket() const { return socket_; }
  // What charon printed; complete once it has stopped.
  const std::string& output() const { return run_.output; }

  // The identifiers of every loaded shared secret, straight from the daemon.
  platform::Result<std::vector<std::string>> sharedKeys() const;

 private:
  std::string socket_;
  platform::Context ctx_ = platform::Context::background().withCancel();
  platform::ProcessResult run_;
  std::thread thread_;
};

}  // namespace kiv::kivtest
