#pragma once
// The setup console's test material: the certificate fixtures of
// testdata/tls-setup (a client CA with its CRL and server leaves for the
// outside address 203.0.113.5, made by make.sh there), a clock inside their
// validity, and small file helpers.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "hostnetwork/tls_setup.h"
#include "kivtest/paths.h"
#include "platform/files.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork::testsetup {

inline constexpr char kAddress[] = "203.0.113.5";

// The content of a fixture file.
inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(kivtest::sourceRoot()) + "/internal/hostnetwork/testdata/tls-setup/" +
                   std::string(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 1 June 2027: every fixture is current.
inline platform::SystemTime clock() { return *platform::parseRFC3339("2027-06-01T00:00:00Z"); }

inline std::optional<std::string> readFile(const std::string& path) {
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = platform::readBounded(fd->get(), 1 << 22);
  if (!bytes) return std::nullopt;
  return *bytes;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An upload of a fixture leaf with its key for the outside address.
inline tlsSetupRequest upload(std::string_view leaf, std::string_view key = {}) {
  tlsSetupRequest r;
  r.action = "upload-certificate";
  r.address = kAddress;
  r.certificate = fixture(std::string(leaf) + ".pem");
  r.privateKey = fixture(key.empty() ? std::string(leaf) + ".key" : std::string(key));
  return r;
}

}  // namespace kiv::hostnetwork::testsetup
