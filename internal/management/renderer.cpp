/*
 * Runs the outside Python program and takes in its results under strict bounds. Rendering and
 * validation share one path: the draft's shape is checked, the draft is written into a new private
 * work directory, the program runs under a deadline, and for a render the output files are read
 * into memory before the directory is removed. Terminal edits use no directory; the request goes
 * in on standard input and the answer comes back on standard output. Failures are reported in
 * fixed words, so the program's own messages are not passed on.
 */
#include "management/renderer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "management/config.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

using Files = std::map<std::string, std::string>;

// The interpreter as an absolute path: a bare name is looked up on the search
// path, as the shell would, since the runner takes absolute paths only.
std::string interpreter(const std::string& python) {
  std::string name = python.empty() ? "python3" : python;
  if (name.find('/') != std::string::npos) return name;
  // An unset PATH gets the fallback list, while one that is set but empty leaves nothing to search
  // and the bare name is returned.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Empty and relative entries are skipped: with PATH ":bin:/usr/bin" just /usr/bin is tried,
    // giving /usr/bin/python3.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return name;  // not found: the run fails to start
}

// The limit is added to the caller's context, so whichever ends first stops the run. A zero
// timeout means the default of 10 seconds.
platform::Context runContext(const platform::Context& ctx, std::chrono::nanoseconds timeout) {
  if (timeout == std::chrono::nanoseconds::zero()) timeout = kRendererTimeout;
  return ctx.withTimeout(std::chrono::duration_cast<platform::Context::Clock::duration>(timeout));
}

// Removes the work directory on every way out of a run.
class WorkDir {
 public:
  static Result<WorkDir> create(const std::string& parent) {
    auto suffix = platform::randomBytes(12);
    if (!suffix) return fail("cannot prepare compiler workspace");
    std::string path = platform::cleanPath(parent) + "/kiv-render-" + platform::hexEncode(*suffix);
    // mkdir fails on a name that exists, so a directory made by someone else is not taken over.
    if (::mkdir(path.c_str(), 0700) != 0) return fail("cannot prepare compiler workspace");
    // The object owns the directory before chmod is tried, so a failure there still removes it.
    // The chmod restores owner bits that the umask may have taken from mkdir's mode.
    WorkDir d(path);
    if (::chmod(path.c_str(), 0700) != 0) return fail("cannot prepare compiler workspace");
    return d;
  }
  // The source is left with an empty path, which its destructor skips; otherwise moving the result
  // out of create would delete the directory still in use.
  WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // a failed removal is not reported
  }
  const std::string& path() const { return path_; }

 private:
  explicit WorkDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Reads the output directory into memory, all or nothing: one entry that breaks a rule refuses the
// whole result.
Result<Files> collect(const std::string& out) {
  auto bad = [] { return fail("invalid compiler output"); };
  auto dirFd = platform::openNoFollow(out, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return bad();
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and dirFd
  // stays open for the lookups below.
  int listFd = ::dup(dirFd->get());
  if (listFd < 0) return bad();
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return bad();
  }
  std::vector<std::string> names;
  bool tooMany = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Tested before adding, so 16 entries pass and the 17th ends the listing.
    if (names.size() == kRenderFileLimit) {
      tooMany = true;
      break;
    }
    names.emplace_back(n);
  }
  ::closedir(dir);
  if (tooMany) return bad();
  std::sort(names.begin(), names.end());

  Files files;
  std::size_t total = 0;
  for (const auto& n : names) {
    struct stat st {};
    // The entry itself is examined, not a link's target, so symbolic links, directories and pipes
    // are refused before the open, which could block on a pipe.
    if (::fstatat(dirFd->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kRenderFileBytes)
      return bad();
    platform::UniqueFd fd(::openat(dirFd->get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return bad();
    // The name may refer to another file by now, so the type is checked again on the descriptor
    // that is read.
    auto info = platform::statFd(fd.get());
    if (!info || !info->isRegular()) return bad();
    auto text = platform::readBounded(fd.get(), kRenderFileBytes);
    if (!text) return bad();
    // The sum is bounded as well as each file: two files of 1048576 bytes reach 2097152 exactly
    // and pass, one byte more does not.
    total += text->size();
    if (total > kRenderTotalBytes || !platform::validUTF8(*text)) return bad();
    files.emplace(n, std::move(*text));
  }
  if (files.empty()) return fail("empty compiler output");
  return files;
}

}  // namespace

// A draft of the wrong shape returns before a directory or process exists. The work directory
// lasts until this function returns, after collect has copied the files.
Result<Files> PythonCompiler::run(const platform::Context& ctx, std::string_view action, std::string_view config) {
  KIV_TRY(validateShape(config));
  auto work = WorkDir::create(TempDir);
  if (!work) return std::unexpected(work.error());
  const std::string input = work->path() + "/config.json";
  const std::string out = work->path() + "/out";
  {
    // Closing is part of the check, since a write error may show up only then, and the program
    // must find the file complete.
    auto fd = platform::createExclusive(input, 0600);
    if (!fd || !platform::writeAll(fd->get(), config) || !fd->close()) return fail("cannot prepare compiler input");
  }
  platform::ProcessOptions opts;
  opts.mergeOutput = false;
  opts.outputLimit = 1;  // nothing it prints is kept
  auto res = platform::runProcess(runContext(ctx, Timeout), interpreter(Python),
                                  {Script, std::string(action), "--config", input, "--output", out}, opts);
  if (res.error) return fail(std::string(kCompilerFailed));
  // Success is the exit alone here; collect would refuse a missing or empty output directory.
  if (action == "validate") return Files{};
  return collect(out);
}

Result<Files> PythonCompiler::Render(const platform::Context& ctx, std::string_view config) {
  return run(ctx, "render", config);
}

Status PythonCompiler::Validate(const platform::Context& ctx, std::string_view config) {
  KIV_TRY(run(ctx, "validate", config));
  return {};
}

namespace {

// A member of the answer under its name, matched as strictDecode matches names.
bool hasMember(const json::Value& v, std::string_view name) {
  for (const auto& [k, e] : v.items()) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return true;
  }
  return false;
}

}  // namespace

// A refusal by the program is a successful result with just Error set, while a parser that fails
// or answers badly gives an error. Callers have to look at both.
Result<CLIEditResult> PythonCompiler::EditCLI(const platform::Context& ctx, const CLIEditRequest& req) {
  std::string input = json::encode(toValue(req));
  if (input.size() > kCLIInputLimit) return fail("invalid CLI input");
  platform::ProcessOptions opts;
  opts.mergeOutput = false;
  opts.input = std::move(input);
  opts.outputLimit = kCLIOutputLimit + 1;  // one byte over tells an overflow
  auto res = platform::runProcess(runContext(ctx, Timeout), interpreter(Python), {Script, "cli-edit"}, opts);
  cliOutput out;
  if (res.error || !out.Write(res.output) || !platform::validUTF8(out.bytes())) return fail("CLI parser is unavailable");

  const std::string invalid = "invalid CLI parser response";
  auto tree = uniqueValue(out.bytes());
  CLIEditResult result;
  // Names that occur twice or are unknown must not slip through, so the tree is built by
  // uniqueValue and decoded strictly. The tree is kept for the presence checks below.
  if (!tree || !decodeValue(*tree, result, kStrictDecode)) return fail(invalid);
  // The renderer's own wording of a refusal never reaches the administrator.
  if (!result.Error.empty()) return CLIEditResult{.Error = std::string(kCLIRefused)};
  // A decoded field cannot show whether it was sent or left at its default, so the two members are
  // looked up in the tree. This comes after the refusal branch, so a refusal may omit them.
  if (!validateShape(json::encode(result.Config)) || result.Prompt.size() > kCLIPromptLimit ||
      result.Output.size() > kCLITextLimit || !hasMember(*tree, "state") || !hasMember(*tree, "pendingNics"))
    return fail(invalid);
  return result;
}

}  // namespace kiv::management
