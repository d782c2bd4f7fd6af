#pragma once
// Small text helpers shared by the readers of command output and settings.

#include <string_view>

namespace kiv::platform {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace kiv::platform
