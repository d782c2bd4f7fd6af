#pragma once
// The terminal configuration editor: one typed command applied to a candidate
// draft by the renderer's "cli-edit" action. Nothing is saved here.

#include <cstddef>
#include <string>

#include "management/body.h"
#include "management/server.h"

namespace kiv::management {

inline constexpr std::size_t kCLICommandLimit = 4096;
inline constexpr std::size_t kCLIInputLimit = 262144;
inline constexpr std::size_t kCLIOutputLimit = 524288;
inline constexpr std::size_t kCLIPromptLimit = 64;
inline constexpr std::size_t kCLITextLimit = 262144;
inline constexpr std::string_view kCLIRefused =
    "Malformed or unsupported CLI command, candidate or state; use ? for supported commands";

struct CLIEditRequest {
  std::string Command;
  json::Value Config;
  json::Value Network;  // null: left out
  json::Value State;    // null: left out
};

struct CLIEditResult {
  json::Value Config;
  json::Value State;
  std::string Prompt;
  std::string Output;
  bool Dirty = false;
  json::Value PendingNics;
  std::string Error;  // empty: left out
};

json::Value toValue(const CLIEditRequest& r);
json::Value toValue(const CLIEditResult& r);
platform::Status decodeValue(const json::Value& v, CLIEditRequest& r, const json::DecodeOptions& o);
platform::Status decodeValue(const json::Value& v, CLIEditResult& r, const json::DecodeOptions& o);

// The renderer's standard output, held to kCLIOutputLimit bytes.
class cliOutput {
 public:
  // Refuses, with "CLI output exceeds limits", a write beyond the limit.
  platform::Result<std::size_t> Write(std::string_view bytes);
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

// POST /api/cli/edit.
bool editCLI(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
