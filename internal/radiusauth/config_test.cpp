/*
 * Tests the RADIUS settings without a server: the accept and refuse rules of ValidateConfig, and
 * the JSON form in both directions. The rules run from a table in which a case makes one change to
 * a known good configuration, so a wrong verdict points at that change. The JSON tests compare
 * whole strings, so member order and omissions count too.
 */
#include "radiusauth/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::radiusauth {
namespace {

namespace json = platform::json;

// The good starting point of the table and the last round-trip check. It must pass ValidateConfig,
// or the refusal cases would fail for a reason other than their own change.
Config valid() {
  Config c;
  c.AuthAddress = "192.0.2.10:1812";
  c.AcctAddress = "192.0.2.10:1813";
  c.SourceAddress = "10.1.0.1";
  c.SourceVRF = "kivmgmt";
  c.SecretFile = "/etc/kiv/vpn/identity-store-1.secret";
  c.TimeoutSeconds = 2;
  return c;
}

// One row: change edits a fresh copy of valid(), and ok is the verdict expected afterwards. The
// name is printed when a check fails.
struct Case {
  std::string name;
  std::function<void(Config&)> change;
  bool ok;
};

TEST(RadiusValidateConfig, Rules) {
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, true},
      // Time limit
      {"timeout 0", [](Config& c) { c.TimeoutSeconds = 0; }, true},
      {"timeout 5", [](Config& c) { c.TimeoutSeconds = 5; }, true},
      {"timeout 6", [](Config& c) { c.TimeoutSeconds = 6; }, false},
      {"timeout -1", [](Config& c) { c.TimeoutSeconds = -1; }, false},
      // Server addresses
      {"loopback server", [](Config& c) { c.AuthAddress = "127.0.0.1:1812"; }, true},
      {"port 65535", [](Config& c) { c.AcctAddress = "192.0.2.10:65535"; }, true},
      {"no port", [](Config& c) { c.AuthAddress = "192.0.2.10"; }, false},
      {"empty port", [](Config& c) { c.AuthAddress = "192.0.2.10:"; }, false},
      {"port 0", [](Config& c) { c.AuthAddress = "192.0.2.10:0"; }, false},
      {"port 65536", [](Config& c) { c.AcctAddress = "192.0.2.10:65536"; }, false},
      {"port with a sign", [](Config& c) { c.AuthAddress = "192.0.2.10:+1812"; }, false},
      {"port 99999999999", [](Config& c) { c.AuthAddress = "192.0.2.10:99999999999"; }, false},
      {"accounting required", [](Config& c) { c.AcctAddress = ""; }, false},
      {"host name", [](Config& c) { c.AuthAddress = "radius.example:1812"; }, false},
      {"IPv6 server", [](Config& c) { c.AuthAddress = "[2001:db8::1]:1812"; }, false},
      {"IPv4-mapped server", [](Config& c) { c.AuthAddress = "[::ffff:192.0.2.10]:1812"; }, false},
      {"unspecified server", [](Config& c) { c.AuthAddress = "0.0.0.0:1812"; }, false},
      {"multicast server", [](Config& c) { c.AcctAddress = "224.0.0.1:1813"; }, false},
      {"link-local server", [](Config& c) { c.AcctAddress = "169.254.1.1:1813"; }, false},
      // Source address
      {"loopback source", [](Config& c) { c.SourceAddress = "127.0.0.1"; }, true},
      {"source 0.0.0.0", [](Config& c) { c.SourceAddress = "0.0.0.0"; }, false},
      {"source broadcast", [](Config& c) { c.SourceAddress = "255.255.255.255"; }, false},
      {"source with port", [](Config& c) { c.SourceAddress = "10.1.0.1:1812"; }, false},
      {"source leading zero", [](Config& c) { c.SourceAddress = "10.1.0.01"; }, false},
      {"no source", [](Config& c) { c.SourceAddress = ""; }, false},
      // VRF
      {"no VRF", [](Config& c) { c.SourceVRF = ""; }, true},
      {"VRF of 15 characters", [](Config& c) { c.SourceVRF = "a23456789012345"; }, true},
      {"VRF with _ and -", [](Config& c) { c.SourceVRF = "mgmt_vrf-1"; }, true},
      {"VRF of 16 characters", [](Config& c) { c.SourceVRF = "a234567890123456"; }, false},
      {"VRF starting with a digit", [](Config& c) { c.SourceVRF = "1mgmt"; }, false},
      {"VRF with a dot", [](Config& c) { c.SourceVRF = "mgmt.1"; }, false},
      // The secret file is start-up's business.
      {"no secret file", [](Config& c) { c.SecretFile = ""; }, true},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so an edit from one row cannot leak into the next.
    Config config = valid();
    c.change(config);
    auto r = ValidateConfig(config);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Refusals must also carry the shared error kind and its exact text, since callers see nothing
    // more specific.
    if (!r) {
      EXPECT_TRUE(r.error().is(kExchange)) << c.name;
      EXPECT_EQ(r.error().message(), "RADIUS exchange failed") << c.name;
    }
  }
}

// The first text has all six members; the second leaves out the VRF and has a zero timeout. Zero
// must come back as 0, not be replaced by a default or dropped, while the empty VRF must stay
// absent.
TEST(RadiusConfigJSON, RoundTripsByteForByte) {
  for (
      std::string text :
      {R"({"auth_address":"192.0.2.10:1812","acct_address":"192.0.2.10:1813","source_address":"10.1.0.1","source_vrf":"kivmgmt","secret_file":"/etc/kiv/vpn/identity-store-1.secret","timeout_seconds":2})",
       R"({"auth_address":"127.0.0.1:1812","acct_address":"127.0.0.1:1813","source_address":"127.0.0.1","secret_file":"/s","timeout_seconds":0})"}) {
    // Starts with an empty VRF, which the second text leaves untouched.
    Config c;
    auto r = json::decode(text, c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::encode(toValue(c)), text);
  }
  // Encodes a configuration that was filled in directly, so the expected text does not depend on
  // the decoder.
  Config c = valid();
  EXPECT_EQ(
      json::encode(toValue(c)),
      R"({"auth_address":"192.0.2.10:1812","acct_address":"192.0.2.10:1813","source_address":"10.1.0.1","source_vrf":"kivmgmt","secret_file":"/etc/kiv/vpn/identity-store-1.secret","timeout_seconds":2})");
}

// Besides an unknown member, this covers wrong types for a declared one: the timeout must be a
// whole JSON number, so neither the string "2" nor 2.5 is converted.
TEST(RadiusConfigJSON, RefusesUndeclaredMembers) {
  for (std::string text :
       {R"({"secret":"x"})", R"({"timeout_seconds":"2"})", R"({"timeout_seconds":2.5})"}) {
    Config c;
    EXPECT_FALSE(json::decode(text, c)) << text;
  }
}

}  // namespace
}  // namespace kiv::radiusauth
