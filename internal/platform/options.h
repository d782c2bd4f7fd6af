#pragma once
// Options after a program's command word, read without printing anything:
// each one named, taking a text value, written with one or two hyphens and the
// value as the next argument or after "=". Callers answer every failure with
// their own sentence.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kiv::platform {

// The options given, by name, each with its last value. Fails on an unknown
// or abbreviated name, a missing value, a request for help, or any argument
// left after the options. Uses getopt's process-wide state: one call at a time.
Result<std::map<std::string, std::string>> readOptions(std::string_view program,
                                                       std::span<const std::string> args,
                                                       std::span<const std::string_view> names);

}  // namespace kiv::platform
