#include "platform/options.h"

#include <getopt.h>

#include <algorithm>
#include <vector>

namespace kiv::platform {

namespace {

// The name as written in `arg`, without its one or two hyphens and any "=value".
std::string_view writtenName(std::string_view arg) {
  arg.remove_prefix(std::min<std::size_t>(arg.size(), arg.starts_with("--") ? 2 : 1));
  return arg.substr(0, arg.find('='));
}

}  // namespace

Result<std::map<std::string, std::string>> readOptions(std::string_view program,
                                                       std::span<const std::string> args,
                                                       std::span<const std::string_view> names) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  std::vector<std::string> nameStorage(names.begin(), names.end());
  std::vector<option> longOptions;
  for (std::size_t i = 0; i < nameStorage.size(); ++i)
    longOptions.push_back({nameStorage[i].c_str(), required_argument, nullptr, static_cast<int>(i) + 1});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  std::map<std::string, std::string> given;
  opterr = 0;  // getopt would otherwise print its own complaints
  optind = 0;  // a fresh scan, as glibc defines for 0
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    int index = -1;
    // "+": stop at the first argument that is no option instead of permuting.
    const int c = getopt_long_only(argc, argv.data(), "+", longOptions.data(), &index);
    if (c == -1) break;
    if (c <= 0 || c > static_cast<int>(nameStorage.size()) || index < 0)
      return fail("invalid options");
    // getopt accepts unambiguous prefixes; only the full names are options here.
    if (at >= argc || writtenName(argv[at]) != nameStorage[static_cast<std::size_t>(index)])
      return fail("invalid options");
    given[nameStorage[static_cast<std::size_t>(index)]] = optarg != nullptr ? optarg : "";
  }
  if (optind < argc) return fail("invalid options");
  return given;
}

}  // namespace kiv::platform
