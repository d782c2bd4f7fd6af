#pragma once
// The outside renderer: the Python program that checks the configuration draft,
// renders it into files and runs the terminal editor's commands.

#include <chrono>
#include <string>

#include "management/cli.h"
#include "management/server.h"

namespace kiv::management {

inline constexpr std::chrono::seconds kRendererTimeout{10};
inline constexpr std::size_t kRenderFileLimit = 16;
inline constexpr std::size_t kRenderFileBytes = 1048576;
inline constexpr std::size_t kRenderTotalBytes = 2097152;
inline constexpr std::string_view kCompilerFailed =
    "configuration compiler failed; check supported addresses, interfaces, routing and certificate paths";

class PythonCompiler final : public Compiler, public CLIEditor {
 public:
  std::string Python;   // the interpreter; empty: python3 from the search path
  std::string Script;   // the renderer program
  std::string TempDir;  // where its work directories go
  std::chrono::nanoseconds Timeout{0};  // zero: kRendererTimeout

  platform::Result<std::map<std::string, std::string>> Render(const platform::Context& ctx,
                                                              std::string_view config) override;
  platform::Status Validate(const platform::Context& ctx, std::string_view config) override;
  platform::Result<CLIEditResult> EditCLI(const platform::Context& ctx, const CLIEditRequest& req) override;

 private:
  platform::Result<std::map<std::string, std::string>> run(const platform::Context& ctx, std::string_view action,
                                                           std::string_view config);
};

}  // namespace kiv::management
