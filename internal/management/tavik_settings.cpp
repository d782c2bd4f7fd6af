/*
 * Loads and saves the Tavik client settings, which include a secret, as private JSON files.
 * Loading prefers tavik.json in the state directory; only when that does not exist does it take a
 * preset or the fallback file. Both files go through the same steps: examine the path, open it,
 * make sure it is still the same file, read up to a limit, decode strictly, wipe the bytes. Saving
 * writes the flat object that loading reads.
 */
#include "management/tavik_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include "management/body.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

struct privateFileMessages {
  std::string_view notPrivate;
  std::string_view cannotRead;
  std::string_view changed;
};

// A size equal to the limit passes. Mode 0600 gives 0600 & 077 = 0 and passes; 0640 gives 040 and
// is refused.
bool privateRegular(const platform::FileInfo& info) {
  return info.isRegular() && info.size <= static_cast<std::int64_t>(kTavikFileLimit) && (info.perm() & 077) == 0;
}

// Reads a private file whose path was examined as `info`, only when the opened
// file is still that file.
Result<std::string> readExamined(const std::string& path, const platform::FileInfo& info,
                                 const privateFileMessages& m) {
  // Does not follow a symbolic link put at the path after it was examined.
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return fail(std::string(m.cannotRead));
  auto opened = platform::statFd(fd->get());
  if (!opened) return fail(std::string(m.cannotRead));
  // The checks were made on the path, so they hold for the opened file only if it is the same one.
  if (!opened->sameFile(info)) return fail(std::string(m.changed));
  // Bounded again, since the file may have grown after its size was examined.
  auto bytes = platform::readBounded(fd->get(), kTavikFileLimit);
  if (!bytes) return fail(std::string(m.cannotRead));
  return bytes;
}

}  // namespace

TavikConfig::~TavikConfig() { platform::wipe(ClientSecret); }

// Carries the secret in clear, as the file needs it. An empty CAFile is left out.
json::Value toValue(const TavikConfig& c) {
  json::Value v{{"issuer", c.Issuer}, {"clientId", c.ClientID}, {"clientSecret", c.ClientSecret},
                {"redirectUri", c.RedirectURI}};
  if (!c.CAFile.empty()) v["caFile"] = c.CAFile;
  return v;
}

// Puts the client's members beside enabled, not in an object of their own, as decodeValue expects
// them.
json::Value toValue(const tavikSettings& s) {
  json::Value v{{"enabled", s.Enabled}};
  json::Value config = toValue(s.Config);
  for (auto& [k, member] : config.items()) v[k] = member;
  return v;
}

Status decodeValue(const json::Value& v, TavikConfig& c, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("issuer", c.Issuer), json::member("clientId", c.ClientID),
                           json::member("clientSecret", c.ClientSecret), json::member("redirectUri", c.RedirectURI),
                           json::member("caFile", c.CAFile)});
}

Status decodeValue(const json::Value& v, tavikSettings& s, const json::DecodeOptions& o) {
  TavikConfig& c = s.Config;
  return json::readObject(v, o,
                          {json::member("enabled", s.Enabled), json::member("issuer", c.Issuer),
                           json::member("clientId", c.ClientID), json::member("clientSecret", c.ClientSecret),
                           json::member("redirectUri", c.RedirectURI), json::member("caFile", c.CAFile)});
}

Result<std::optional<TavikConfig>> LoadTavikConfig(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto info = platform::lstatPath(path);
  // A missing file gets the same error: a path that was configured must lead to a usable file.
  if (!info || !privateRegular(*info)) return fail("Tavik config must be a private regular file (0600)");
  auto bytes = readExamined(path, *info, {"", "cannot read Tavik config", "Tavik config changed"});
  if (!bytes) return fail(bytes.error());
  TavikConfig c;
  auto decoded = strictDecode(*bytes, c);
  // Wiped before the result is looked at, so a failed decode clears the secret too.
  platform::wipe(*bytes);
  if (!decoded) return fail("invalid Tavik config");
  return c;
}

Result<tavikSettings> loadTavikSettings(const std::string& stateDir, const TavikConfig* preset,
                                        const std::string& fallbackPath, const std::string& origin) {
  const std::string path = stateDir + "/tavik.json";
  // Any other error, or something unusable at this path, fails below and does not bring the
  // fallback back.
  if (auto first = platform::lstatPath(path); !first && first.error().is(platform::kNotFound)) {
    tavikSettings s;
    if (preset) {
      s.Enabled = true;
      s.Config = *preset;
    } else if (!fallbackPath.empty()) {
      auto fallback = LoadTavikConfig(fallbackPath);
      if (!fallback) return fail(fallback.error());
      s.Enabled = true;
      // The optional holds a value here, because nullopt is returned for an empty path alone.
      s.Config = std::move(**fallback);
    }
    return s;
  }
  auto info = platform::lstatPath(path);
  if (!info) return fail("cannot read Tavik settings");
  if (!privateRegular(*info)) return fail("Tavik settings must be a private regular file (0600)");
  auto bytes = readExamined(path, *info, {"", "cannot read Tavik settings", "Tavik settings changed"});
  if (!bytes) return fail(bytes.error());
  tavikSettings s;
  auto decoded = strictDecode(*bytes, s);
  platform::wipe(*bytes);
  if (!decoded) return fail("invalid Tavik settings");
  // Replaces what the file says, so the callback follows the configured origin. The fallback's own
  // redirectUri is left as it is.
  s.Config.RedirectURI = origin + std::string(kTavikCallbackPath);
  return s;
}

Status persistTavikSettings(const std::string& stateDir, const tavikSettings& s) {
  std::string bytes = json::encode(toValue(s));
  // Checked before writing, because loading would refuse a larger file at the next start.
  Status result = bytes.size() > kTavikFileLimit
                      ? Status(fail("Tavik settings exceed allowed lengths"))
                      : platform::atomicReplace(stateDir + "/tavik.json", bytes,
                                                {.mode = 0600, .uid = ::geteuid(), .gid = ::getegid(),
                                                 .tempPrefix = ".tavik-"});
  platform::wipe(bytes);
  return result;
}

}  // namespace kiv::management
