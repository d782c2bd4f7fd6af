// Fuzz target of what the Tavik identity provider answers: the claims of an ID
// token whose signature was verified, the userinfo answer and the key set. The
// first byte picks the form. Accepted claims hold times within the clock's
// range that agree with the numbers the provider wrote; an accepted userinfo
// answer says what a plain reading of it says; every key of a set is a public
// signing key that reads back the same from its own JSON form.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "management/tavik.h"
#include "platform/jose.h"
#include "platform/json.h"

namespace m = kiv::management;
namespace json = kiv::platform::json;
namespace jose = kiv::platform::jose;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr double kNow = 1700000000;  // seconds since 1970

// Read without the rules under test: the last of repeated names counts.
json::Value plain(std::string_view text) {
  auto v = json::parse(text, {.maxDepth = 16});
  check(v.has_value() && v->is_object());
  return *v;
}

void idToken(std::string_view payload) {
  m::TavikConfig c;
  c.Issuer = "https://idp.example";
  c.ClientID = "kiv";
  const m::Time now{std::chrono::seconds(static_cast<std::int64_t>(kNow))};
  auto got = m::tavikIDTokenClaims(payload, c, now);
  if (!got) {
    check(got.error().message() == "ID token rejected");
    return;
  }
  check(got->Expires > now);
  const json::Value v = plain(payload);
  check(v.at("iss").get<std::string>() == c.Issuer);
  const json::Value& aud = v.at("aud");
  const json::Value client(c.ClientID);
  check(aud == client || (aud.is_array() && std::find(aud.begin(), aud.end(), client) != aud.end()));
  // The instants stand for the numbers within the clock's rounding (the
  // nearest double of a time near now is about 0.2 µs wide).
  const double exp = v.at("exp").get<double>();
  check(exp > kNow - 1e-6);
  if (exp < 9e9) {
    const double back = std::chrono::duration<double>(got->Expires.time_since_epoch()).count();
    check(back > exp - 1e-3 && back < exp + 1e-3);
  } else if (exp > 9.3e9) {
    check(got->Expires == m::Time::max());
  }
  if (auto nbf = v.find("nbf"); nbf != v.end() && !nbf->is_null()) check(nbf->get<double>() < kNow + 1e-6);
}

void userinfo(std::string_view body) {
  auto got = m::tavikUserClaims(body);
  if (!got) {
    check(got.error().message() == "Tavik administrator grant required");
    return;
  }
  const json::Value v = plain(body);
  check(!got->Subject.empty() && v.at("sub").get<std::string>() == got->Subject);
  check(v.at("roles").get<std::vector<std::string>>() == got->Roles);
  check(std::find(got->Roles.begin(), got->Roles.end(), "admin") != got->Roles.end());
  auto name = v.find("preferred_username");
  if (name == v.end() || name->is_null())
    check(got->Username.empty());
  else
    check(name->get<std::string>() == got->Username);
}

void keySet(std::string_view text) {
  auto keys = jose::parseJWKS(text);
  if (!keys) return;
  check(keys->size() <= 100);
  for (const auto& k : *keys) {
    check(!k.key.empty() && !k.key.isPrivate());
    check(k.use.empty() || k.use == "sig");
    auto written = jose::publicJWK(k.key);
    check(written.has_value());
    // OpenSSL's public check of an RSA modulus draws random Miller-Rabin
    // witnesses, so a crafted composite can pass one reading and fail the next
    // (seen about once in 300); a few readings tell that from a real change.
    auto again = jose::parseJWK(*written);
    for (int i = 0; i < 4 && !again && k.key.type() == jose::KeyType::RSA; ++i) again = jose::parseJWK(*written);
    check(again.has_value() && jose::samePublicKey(*again, k.key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      idToken(rest);
      break;
    case 1:
      userinfo(rest);
      break;
    default:
      keySet(rest);
  }
  return 0;
}
