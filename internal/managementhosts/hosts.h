#pragma once
// The DNS names by which administrators reach the HTTPS front, listed in a file
// that the appliance's provisioning writes. Only read here, afresh at every call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace kiv::managementhosts {

inline constexpr std::string_view kHostnamesPath = "/etc/kiv/management-hostnames.json";

// The trusted read of the names file at `path`: the names in file order, none when
// the file does not exist.
platform::Result<std::vector<std::string>> Read(const std::string& path);

// The name rules over a whole list; nullopt (the file held null) differs from an
// empty list and is refused.
platform::Status Validate(const std::optional<std::vector<std::string>>& names);

// The two halves of Read, apart so that a replacement between the checks and the
// open can be shown: examine gives the checked lstat record (nullopt when there is
// no file); readExamined opens the path, makes sure it is still that file, and
// decodes and validates it.
platform::Result<std::optional<platform::FileInfo>> examine(const std::string& path);
platform::Result<std::vector<std::string>> readExamined(const std::string& path,
                                                        const platform::FileInfo& examined);

}  // namespace kiv::managementhosts
