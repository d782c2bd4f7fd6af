#pragma once
// The service routing context: which VRF devices hold the management and WAN
// interfaces, as kiv-network records them in /run/kiv-network/service-context.json.
// Every read goes to the file again; nothing is remembered between calls.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace kiv::servicecontext {

inline constexpr std::string_view kContextPath = "/run/kiv-network/service-context.json";

struct Context {
  std::string managementVRF;  // "managementVRF"; empty: the main routing table
  std::string wanVRF;         // "wanVRF"; empty: none
  std::string generation;     // "generation"; "legacy" when there is no file

  // The VRF names, then the generation.
  platform::Status Validate() const;
  friend bool operator==(const Context&, const Context&) = default;
};

// Strict decoding of the file's bytes, then Validate.
platform::Result<Context> Decode(std::string_view bytes);

// The trusted read of a context file: {"", "", "legacy"} when it does not exist.
platform::Result<Context> read(const std::string& path);
// read of kContextPath.
platform::Result<Context> Read();

// The two halves of read, apart so that a replacement between the checks and the
// open can be shown: examine checks the file and its directory and gives the
// file's lstat record (nullopt when there is no file); readExamined opens the path,
// makes sure it is still that file, and decodes it.
platform::Result<std::optional<platform::FileInfo>> examine(const std::string& path);
platform::Result<Context> readExamined(const std::string& path, const platform::FileInfo& examined);

// Refuses information whose owner is not uid 0.
platform::Status rootOwned(const platform::FileInfo& info);

}  // namespace kiv::servicecontext
