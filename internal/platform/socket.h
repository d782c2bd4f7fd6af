#pragma once
// Client side of Unix stream sockets.

#include <chrono>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace kiv::platform {

// Connects to the Unix stream socket at `path`, waiting at most `timeout` for a
// listener whose queue is full. The error keeps the system's errno (ECONNREFUSED:
// nobody listens; ETIMEDOUT: the time ran out; ENOENT: no such file).
Result<UniqueFd> connectUnix(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace kiv::platform
