/*
 * Turns the service context file into a validated Context, or into the reason it is refused. A
 * read goes through examine, which judges the file and its directory by lstat, then readExamined,
 * which opens the path against that record, then Decode, which parses and validates the bytes. An
 * absent file is no error and gives a context without VRFs. The order of the checks decides which
 * message a caller sees, and the tests fix that order.
 */
#include "servicecontext/context.h"

#include <re2/re2.h>

#include <cerrno>
#include <map>
#include <optional>

#include "platform/json.h"

namespace kiv::servicecontext {

namespace {

using platform::fail;
using platform::FileInfo;
using platform::Result;
using platform::Status;

// Applied to the size lstat reports and again to the bytes read, since the file can grow in
// between.
constexpr std::size_t kMaxBytes = 4096;

const RE2& vrfPattern() {
  // One letter and up to 14 more characters make 15, the longest interface name Linux allows.
  static const RE2 re("^[A-Za-z][A-Za-z0-9_.-]{0,14}$");
  return re;
}

const RE2& generationPattern() {
  static const RE2 re("^[A-Za-z0-9_.-]{1,128}$");
  return re;
}

bool validVRF(const std::string& name) {
  // Empty means no VRF, so it passes before the pattern, which needs at least one letter.
  if (name.empty()) return true;
  return RE2::FullMatch(name, vrfPattern()) && name != "lo" && name != "default";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the first JSON value in `text` (leading white space included), found
// by its brackets and quotes alone. The file is decoded value by value: the first
// value is judged on its own before anything after it is looked at, so what
// follows a bad object never changes which error is reported.
std::size_t firstValueLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return i;
  // Gives the index after the closing quote, or the text's end when the string is unfinished. A
  // backslash skips the next character, so \" does not close the string.
  auto skipString = [&](std::size_t j) {  // j at the opening quote
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return text.size();
  };
  char c = text[i];
  if (c == '"') return skipString(i);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter. A mismatch such as {] counts as closed here and is
    // left for the parser to refuse.
    int depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skipString(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  // A bare word such as null ends at white space or punctuation: "null{}" gives 4.
  while (i < text.size() && !isSpace(text[i]) &&
         std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos)
    ++i;
  return i;
}

}  // namespace

Status Context::Validate() const {
  if (!validVRF(managementVRF) || !validVRF(wanVRF)) return fail("invalid service routing context");
  if (!RE2::FullMatch(generation, generationPattern()))
    return fail("invalid service context generation");
  return {};
}

Result<Context> Decode(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return fail("invalid service context");
  std::size_t first = firstValueLength(bytes);
  platform::json::ParseOptions opts;
  // Bad UTF-8 is not a parse error here. Inside a value, the substitute then fails the ASCII
  // patterns in Validate.
  opts.invalidUTF8 = platform::json::InvalidUTF8::Replace;
  auto value = platform::json::parse(bytes.substr(0, first), opts);
  if (!value || !(value->is_object() || value->is_null())) return fail("invalid service context");

  std::map<std::string, std::optional<std::string>> members;
  if (value->is_object()) {
    for (const auto& [key, v] : value->items()) {
      if (v.is_string()) {
        members[key] = v.get<std::string>();
      } else if (v.is_null()) {
        // Null keeps its place in the count, but member() reports it as absent, so the context is
        // incomplete.
        members[key] = std::nullopt;
      } else {
        return fail("invalid service context");
      }
    }
  }
  auto member = [&](const char* key) -> const std::optional<std::string>* {
    auto it = members.find(key);
    return it == members.end() || !it->second ? nullptr : &it->second;
  };
  auto* mgmt = member("managementVRF");
  auto* wan = member("wanVRF");
  auto* gen = member("generation");
  // Three members with these three present leave no room for an unknown key. A top-level null
  // arrives here with none.
  if (members.size() != 3 || !mgmt || !wan || !gen) return fail("incomplete service context");

  for (char c : bytes.substr(first))
    if (!isSpace(c)) return fail("invalid service context trailing data");

  Context ctx{**mgmt, **wan, **gen};
  KIV_TRY(ctx.Validate());
  return ctx;
}

Result<std::optional<FileInfo>> examine(const std::string& path) {
  auto info = platform::lstatPath(path);
  if (!info) {
    // Only ENOENT means "no file". A path leading through a regular file fails with ENOTDIR and is
    // refused.
    if (info.error().sysErrno() == ENOENT) return std::optional<FileInfo>();
    return fail("untrusted service context");
  }
  // lstat does not follow a final link, so a symbolic link is not regular. 022 covers the write
  // bits of group and others.
  if (!info->isRegular() || (info->perm() & 022) != 0 ||
      info->size > static_cast<std::int64_t>(kMaxBytes) || !rootOwned(*info))
    return fail("untrusted service context");

  auto dir = platform::lstatPath(platform::dirName(platform::cleanPath(path)));
  if (!dir || !dir->isDirectory() || (dir->perm() & 022) != 0 || !rootOwned(*dir))
    return fail("untrusted service context directory");
  return std::optional<FileInfo>(*info);
}

Result<Context> readExamined(const std::string& path, const FileInfo& examined) {
  auto fd = platform::openExamined(path, examined, platform::Error("service context changed"));
  if (!fd) return std::unexpected(fd.error());
  // With one byte over the limit allowed, 4097 bytes still reach Decode, which refuses them with
  // the same message as the branch below.
  auto bytes = platform::readBounded(fd->get(), kMaxBytes + 1);
  if (!bytes) {
    // More than the bound is a size refusal of the decoder, not a read failure.
    if (bytes.error().is(platform::kTooLarge)) return fail("invalid service context");
    return std::unexpected(bytes.error());
  }
  return Decode(*bytes);
}

Result<Context> read(const std::string& path) {
  auto examined = examine(path);
  if (!examined) return std::unexpected(examined.error());
  if (!*examined) return Context{"", "", "legacy"};
  return readExamined(path, **examined);
}

Result<Context> Read() { return read(std::string(kContextPath)); }

}  // namespace kiv::servicecontext
