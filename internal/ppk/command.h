#pragma once
// The kiv-ppk command line: one operation per run, named by the first
// argument, options after it; public inputs from files, secrets from standard
// input, results on standard output, a failure as one line on standard error
// with status 1.

#include <span>
#include <string>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::ppk {

inline constexpr std::size_t kMaxTokenInput = 32768;
inline constexpr std::size_t kMaxEnrollmentFile = 16384;

// One run; `ctx` ends on a stop signal and reaches only the VICI operations.
platform::Status run(const platform::Context& ctx, std::span<const std::string> args, int in, int out);

// At most `n` bytes from `fd`, or "cannot read bounded PPK input".
platform::Result<platform::SecretBytes> bounded(int fd, std::size_t n);
// A token from `fd`: bounded, then trimmed of spaces, tabs, CR and LF.
platform::Result<platform::SecretBytes> readToken(int fd);

// The program: SIGINT and SIGTERM end the run's context, the failure goes to
// standard error; the exit status.
int commandMain(std::span<const std::string> args);

}  // namespace kiv::ppk
