#pragma once
// The command-line option reader of the programs: options written with one or two
// dashes, a value as the next argument or after "=", booleans only as -name or
// -name=value, reading stopping at the first argument that is no option. It
// reports what it found and never prints or exits: each program decides what an
// unknown option, a request for help or a stray argument does to it.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

struct Option {
  std::string_view name;
  // A boolean: -name alone means "true"; a value only as -name=value, never the
  // next argument.
  bool flag = false;
  std::string_view usage;
  std::string_view defaultValue;  // shown in the usage text when not empty
};

struct ReadOptions {
  // The options given, by name, with their last value as written ("true" for a
  // flag given alone).
  std::map<std::string, std::string, std::less<>> values;
  // The arguments after the options.
  std::vector<std::string> rest;
  // -h, -help, --h or --help, unless the program declares such an option.
  bool help = false;
  // Why the arguments are no valid command line: "flag provided but not defined:
  // -x" or "flag needs an argument: -x". Help and a problem end the reading.
  std::optional<std::string> problem;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  // The value given, or `fallback`.
  std::string value(std::string_view name, std::string_view fallback = {}) const;
};

// Reads `args` (the arguments after the program name). Only full names are
// options; an abbreviation is unknown. Uses getopt's process-wide state under a
// lock of its own.
ReadOptions readOptions(std::span<const std::string> args, std::span<const Option> options);

// "Usage of <program>:" and one entry per option with its usage and default.
std::string optionsUsage(std::string_view program, std::span<const Option> options);

// A boolean value as the options take it: 1, t, T, true, TRUE, True and their
// false forms.
std::optional<bool> parseBoolOption(std::string_view text);

}  // namespace kiv::platform
