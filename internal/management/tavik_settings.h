#pragma once
// Where the Tavik client settings live: tavik.json in the state directory,
// written by the API, or, while it does not exist, the fallback file that
// KIV_TAVIK_CONFIG names. Both are private files read strictly.

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::management {

inline constexpr std::size_t kTavikFileLimit = 16384;
inline constexpr std::string_view kTavikCallbackPath = "/api/auth/tavik/callback";

struct TavikConfig {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
  std::string CAFile;  // optional

  TavikConfig() = default;
  TavikConfig(const TavikConfig&) = default;
  TavikConfig(TavikConfig&&) = default;
  TavikConfig& operator=(const TavikConfig&) = default;
  TavikConfig& operator=(TavikConfig&&) = default;
  ~TavikConfig();  // wipes the client secret
};

// The record of tavik.json: "enabled", then the configuration's members.
struct tavikSettings {
  bool Enabled = false;
  TavikConfig Config;
};

platform::json::Value toValue(const TavikConfig& c);
platform::json::Value toValue(const tavikSettings& s);
platform::Status decodeValue(const platform::json::Value& v, TavikConfig& c, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, tavikSettings& s, const platform::json::DecodeOptions& o);

// The fallback file; an empty path gives none.
platform::Result<std::optional<TavikConfig>> LoadTavikConfig(const std::string& path);

// tavik.json when it exists (its redirect URI replaced by the origin's callback),
// else the preset or the fallback file as enabled settings, else disabled empty
// settings.
platform::Result<tavikSettings> loadTavikSettings(const std::string& stateDir, const TavikConfig* preset,
                                                  const std::string& fallbackPath, const std::string& origin);

// Replaces tavik.json. Refuses, with nothing changed, settings whose file would
// exceed what loadTavikSettings accepts.
platform::Status persistTavikSettings(const std::string& stateDir, const tavikSettings& s);

}  // namespace kiv::management
