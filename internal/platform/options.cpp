#include "platform/options.h"

#include <getopt.h>

#include <algorithm>
#include <mutex>

namespace kiv::platform {

namespace {

// getopt keeps its position in globals.
std::mutex getoptMu;

constexpr int kHelp = 1;
constexpr int kFirst = 2;

// The name as written in `arg`, without its one or two dashes and any "=value".
std::string_view writtenName(std::string_view arg) {
  arg.remove_prefix(std::min<std::size_t>(arg.size(), arg.starts_with("--") ? 2 : 1));
  return arg.substr(0, arg.find('='));
}

bool declared(std::span<const Option> options, std::string_view name) {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
}

}  // namespace

std::string ReadOptions::value(std::string_view name, std::string_view fallback) const {
  auto it = values.find(name);
  return std::string(it == values.end() ? fallback : std::string_view(it->second));
}

ReadOptions readOptions(std::span<const std::string> args, std::span<const Option> options) {
  std::vector<std::string> names;
  names.reserve(options.size() + 2);
  for (const auto& o : options) names.emplace_back(o.name);
  std::vector<option> table;
  for (std::size_t i = 0; i < options.size(); ++i)
    table.push_back({names[i].c_str(), options[i].flag ? optional_argument : required_argument, nullptr,
                     kFirst + static_cast<int>(i)});
  for (const char* h : {"h", "help"}) {
    if (!declared(options, h)) table.push_back({h, no_argument, nullptr, kHelp});
  }
  table.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("program");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  ReadOptions out;
  std::lock_guard lock(getoptMu);
  opterr = 0;  // getopt would print its own complaints
  optind = 0;  // a fresh scan, as glibc defines for 0
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    int index = -1;
    // "+": stop at the first argument that is no option; ":": a missing value is ':'.
    const int c = getopt_long_only(argc, argv.data(), "+:", table.data(), &index);
    if (c == -1) break;
    const std::string written = at < argc ? storage[static_cast<std::size_t>(at)] : std::string();
    if (c == ':') {
      out.problem = "flag needs an argument: " + written;
      return out;
    }
    // getopt accepts unambiguous prefixes; only the full names are options here.
    if (c == '?' || index < 0 || writtenName(written) != table[static_cast<std::size_t>(index)].name) {
      out.problem = "flag provided but not defined: " + written.substr(0, written.find('='));
      return out;
    }
    if (c == kHelp) {
      out.help = true;
      return out;
    }
    const auto& o = options[static_cast<std::size_t>(c - kFirst)];
    out.values[std::string(o.name)] = optarg != nullptr ? std::string(optarg) : std::string("true");
  }
  for (int i = optind; i < argc; ++i) out.rest.push_back(storage[static_cast<std::size_t>(i)]);
  return out;
}

std::string optionsUsage(std::string_view program, std::span<const Option> options) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const auto& o : options) {
    text += "  -" + std::string(o.name);
    if (!o.flag) text += " string";
    text += "\n    \t" + std::string(o.usage);
    if (!o.defaultValue.empty()) text += " (default \"" + std::string(o.defaultValue) + "\")";
    text += "\n";
  }
  return text;
}

std::optional<bool> parseBoolOption(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace kiv::platform
