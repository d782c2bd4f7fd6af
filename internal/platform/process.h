#pragma once
// Running outside programs: an absolute path and an argument vector, never a
// shell; standard input from /dev/null; every descriptor of ours close-on-exec;
// the whole process group killed when the context ends.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace kiv::platform {

struct ProcessOptions {
  // Entries added after the inherited environment ("NAME=value"); a later entry
  // wins over an earlier one of the same name.
  std::vector<std::string> addEnv;
  // Standard output and standard error into one buffer in the order written.
  bool mergeOutput = true;
  // Bytes fed to standard input instead of /dev/null.
  std::optional<std::string> input;
  // Output beyond this many bytes per stream is read and dropped (0: unbounded).
  std::size_t outputLimit = 0;
  // Standard error to /dev/null (only without mergeOutput).
  bool discardErrorOutput = false;
};

// What a run produced. `error` is empty exactly when the program ran and exited
// with status 0; the output gathered so far is kept in every case.
struct ProcessResult {
  std::string output;       // standard output, with standard error when merged
  std::string errorOutput;  // standard error when not merged
  int exitStatus = -1;      // -1 when it did not exit normally
  bool truncated = false;   // output past outputLimit was dropped
  std::optional<Error> error;
};

ProcessResult runProcess(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& opts = {});

// The result of one outside command as the runner seams of the libraries see it:
// the output (standard output and error together) and the error, both at once.
struct CommandResult {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

// A program left running while its standard output is read through a pipe
// (standard error merged into it with mergeOutput, else dropped; `input` and
// `outputLimit` do not apply). When the context ends, the whole process group
// is killed; wait() then reaps it. Destroying it kills and reaps what still runs.
// One reader at a time; wait() may come from another thread.
class StartedProcess {
 public:
  StartedProcess(StartedProcess&&) noexcept;
  StartedProcess& operator=(StartedProcess&&) noexcept;
  ~StartedProcess();

  // Up to `n` bytes of output into `buf`, waiting until some arrive: 0 at the
  // end of the output. After the context's end the program is killed and what
  // it wrote before is still read.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Waits for the program's end (killing it at the context's end): empty exactly
  // when it exited with status 0, else "exit status N", the signal, or the
  // context's error when it was killed.
  std::optional<Error> wait();

 private:
  struct State;
  explicit StartedProcess(std::unique_ptr<State> s);
  friend Result<StartedProcess> startProcess(const Context&, const std::string&,
                                             const std::vector<std::string>&, const ProcessOptions&);
  std::unique_ptr<State> s_;
};

// Starts the program as runProcess does, but returns once it runs.
Result<StartedProcess> startProcess(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace kiv::platform
