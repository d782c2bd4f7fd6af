#include "platform/secret_input.h"

#include <unistd.h>

#include <cerrno>

namespace kiv::platform {

Result<SecretBytes> readSecretInput(int fd, std::size_t limit) {
  // Sized once up front: no reallocation can leave a copy of the secret behind.
  SecretBytes buf(limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, buf.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read secret input", errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace kiv::platform
