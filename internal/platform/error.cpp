/*
 * Builds errors whose message reads "context: cause"; wrapping only lengthens the text, so callers
 * can still test the kind and errno of the first failure.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace kiv::platform {

Error Error::fromErrno(std::string_view what, int sysErrno) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(sysErrno);
  return Error(std::move(msg), sysErrno == ENOENT ? kNotFound : kNoKind, sysErrno);
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause.kind(), cause.sysErrno());
}

}  // namespace kiv::platform
