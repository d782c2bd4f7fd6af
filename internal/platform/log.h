#pragma once
// Log lines: one write per event to standard error, prefixed with the local date
// and time "YYYY/MM/DD HH:MM:SS ", no level and no component tag.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv::platform {

// Writes the prefix, the message and a line feed in one write(2).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// %q: the text in double quotes, with \", \\ and control characters escaped
// (\a \b \f \n \r \t \v, else \xNN, \uNNNN or \UNNNNNNNN), invalid UTF-8 bytes as \xNN and
// printable UTF-8 kept as it is.
std::string quote(std::string_view text);
// %.1024q: the same for at most the first `runes` characters.
std::string quote(std::string_view text, std::size_t runes);
// %t
inline std::string_view boolText(bool b) { return b ? "true" : "false"; }

// The prefix for a given time (exposed for tests).
std::string logPrefix(std::chrono::system_clock::time_point t);

}  // namespace kiv::platform
