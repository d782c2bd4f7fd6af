/*
 * Checks the settings a RADIUS client needs and converts them to and from JSON. ValidateConfig
 * runs small text checks on addresses, ports and the VRF name and folds whatever fails into one
 * error, so a caller learns that the settings are bad but not which one. Decoding does not
 * validate, so code that reads settings has to call ValidateConfig itself.
 */
#include "radiusauth/config.h"

#include <optional>
#include <string_view>

#include "sslgateway/packet.h"

namespace kiv::radiusauth {

namespace json = platform::json;
using platform::Status;

namespace {

bool usableAddress(std::string_view text) {
  auto a = sslgateway::parseIPv4(text);
  return a && (sslgateway::globalUnicast(*a) || sslgateway::loopback(*a));
}

// "address:port" with a decimal port from 1 to 65535.
bool usableEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  // Splitting at the last colon leaves everything before it to the IPv4 check, so
  // "[2001:db8::1]:1812" fails on its address part.
  if (colon == std::string_view::npos || !usableAddress(text.substr(0, colon))) return false;
  std::string_view port = text.substr(colon + 1);
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and cannot
    // pass 655359, however long the text is.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// ^[A-Za-z][A-Za-z0-9_-]{0,14}$
bool validVRF(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.empty() || name.size() > 15 || !letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

platform::Error errExchange() { return platform::Error(std::string(kExchange.name), kExchange); }

Status ValidateConfig(const Config& c) {
  // An empty VRF skips the name check, while empty addresses fail.
  if ((!c.SourceVRF.empty() && !validVRF(c.SourceVRF)) || !usableAddress(c.SourceAddress) ||
      !usableEndpoint(c.AuthAddress) || !usableEndpoint(c.AcctAddress) || c.TimeoutSeconds < 0 ||
      c.TimeoutSeconds > 5) {
    return std::unexpected(errExchange());
  }
  return {};
}

json::Value toValue(const Config& c) {
  json::Value v = json::Value::object();
  v["auth_address"] = c.AuthAddress;
  v["acct_address"] = c.AcctAddress;
  v["source_address"] = c.SourceAddress;
  if (!c.SourceVRF.empty()) v["source_vrf"] = c.SourceVRF;
  v["secret_file"] = c.SecretFile;
  v["timeout_seconds"] = c.TimeoutSeconds;
  return v;
}

Status decodeValue(const json::Value& v, Config& c, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("auth_address", c.AuthAddress), json::member("acct_address", c.AcctAddress),
       json::member("source_address", c.SourceAddress), json::member("source_vrf", c.SourceVRF),
       json::member("secret_file", c.SecretFile),
       json::member("timeout_seconds", c.TimeoutSeconds)});
}

}  // namespace kiv::radiusauth
