#include "management/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kiv::management {
namespace {

// A minimal acceptable draft with `extra` spliced into the top-level object and
// the given vpn section.
std::string draft(const std::string& extra = "", const std::string& vpn = "{}") {
  return R"({"name":"lab","management":{},"wan":{},"vpn":)" + vpn + R"(,"routing":{},"tls":{})" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

// The minimal draft with one required section's value replaced.
std::string with(const std::string& section, const std::string& value) {
  std::string d = draft();
  std::string key = q(section) + ":";
  auto at = d.find(key) + key.size();
  auto end = section == "name" ? d.find(',', at) : d.find('}', at) + 1;
  return d.replace(at, end - at, value);
}

std::string listOf(int n, const std::string& element) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + element;
  return s + "]";
}

struct Case {
  std::string name;
  std::string input;
  std::string error;  // empty: accepted
};

void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto st = validateShape(c.input);
    if (c.error.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    else
      EXPECT_EQ(st ? std::string("accepted") : st.error().message(), c.error) << c.name;
  }
}

const std::string kJSON = "invalid configuration JSON";
const std::string kShape = "configuration contains unsupported fields or values";

TEST(ValidateShape, StrictReading) {
  expectCases({
      {"empty", "", kJSON},
      {"white space", " \n\t", kJSON},
      {"object then white space", draft() + " \n", ""},
      {"second value", draft() + " {}", kJSON},
      {"duplicate member", draft(R"("name":"lab2")"), kJSON},
      {"duplicate through an escape", draft(R"("n\u0061me":"lab2")"), kJSON},
      {"same name in two objects", draft("", R"({"pool":"a","ppk":{"mode":"required","identity":"k1"}})"), ""},
      {"syntax error", "{\"name\":", kJSON},
  });
  // The reader's own words are kept by the reader alone.
  EXPECT_EQ(uniqueJSON(draft() + " 1").error().message(), "trailing JSON");
  EXPECT_EQ(uniqueJSON(R"({"a":1,"a":2})").error().message(), "duplicate key");
  EXPECT_FALSE(uniqueJSON(""));
  std::string lists = std::string(25, '[') + std::string(25, ']');
  EXPECT_TRUE(uniqueJSON(lists));
  std::string deep = std::string(25, '[') + "1" + std::string(25, ']');
  EXPECT_EQ(uniqueJSON(deep).error().message(), "JSON too deep");
}

TEST(ValidateShape, StringsAndLists) {
  const std::string s1024(1024, 'a');
  std::string twoByte512, twoByte513;
  for (int i = 0; i < 512; ++i) twoByte512 += "\xc3\xa9";
  twoByte513 = twoByte512 + "\xc3\xa9";
  auto wanAddress = [](const std::string& text) { return with("wan", R"({"address":)" + text + "}"); };
  expectCases({
      {"1024 bytes", wanAddress(q(s1024)), ""},
      {"1025 bytes", wanAddress(q(s1024 + "a")), kShape},
      {"512 two-byte characters", wanAddress(q(twoByte512)), ""},
      {"513 two-byte characters", wanAddress(q(twoByte513)), kShape},
      {"key material", wanAddress(q("x-----BEGIN PRIVATE KEY")), kShape},
      {"escaped line feed", wanAddress(R"("a\nb")"), kShape},
      {"escaped carriage return", wanAddress(R"("a\rb")"), kShape},
      {"escaped NUL", wanAddress(R"("a\u0000b")"), kShape},
      {"tab is fine", wanAddress(R"("a\tb")"), ""},
      {"number for a string", wanAddress("1"), kShape},
      {"null", wanAddress("null"), kShape},
      {"256 elements", with("management", R"({"allowed_cidrs":)" + listOf(256, "\"a\"") + "}"), ""},
      {"257 elements", with("management", R"({"allowed_cidrs":)" + listOf(257, "\"a\"") + "}"), kShape},
      {"key material deep in a list",
       with("routing", R"({"bgp":[{"neighbors":[{"import_prefixes":["-----BEGIN"]}]}]})"), kShape},
      {"unknown member", draft(R"("extra":true)"), kShape},
      {"unknown nested member", draft(R"("objects":{"vpn_pools":[{"id":"a","size":"b"}]})"), kShape},
      {"null optional member", draft(R"("objects":null)"), kShape},
  });
}

TEST(ValidateShape, IntegersBooleansFingerprints) {
  auto port = [](const std::string& v) { return with("management", R"({"ssh_port":)" + v + "}"); };
  expectCases({
      {"10", port("10"), ""},
      {"-10", port("-10"), ""},
      {"-0", port("-0"), ""},
      {"max", port("9223372036854775807"), ""},
      {"min", port("-9223372036854775808"), ""},
      {"10.0", port("10.0"), kShape},
      {"1e1", port("1e1"), kShape},
      {"string form", port("\"10\""), kShape},
      {"above max", port("9223372036854775808"), kShape},
      {"below min", port("-9223372036854775809"), kShape},
      {"boolean for integer", port("true"), kShape},
  });
  auto users = [](const std::string& members) {
    return with("tls", R"({"enabled":true,"gateway":{"certificate_users":)" + members + "}}");
  };
  const std::string fp(64, 'a');
  std::string many = "{";
  for (int i = 0; i < 257; ++i) {
    char head[8];
    std::snprintf(head, sizeof head, "%03x", i);
    many += (i ? "," : "") + q(head + std::string(61, '0')) + ":\"u\"";
  }
  many += "}";
  expectCases({
      {"fingerprint", users("{" + q(fp) + ":\"alice\"}"), ""},
      {"upper case", users("{" + q(std::string(64, 'A')) + ":\"alice\"}"), kShape},
      {"63 characters", users("{" + q(std::string(63, 'a')) + ":\"alice\"}"), kShape},
      {"value not a string", users("{" + q(fp) + ":1}"), kShape},
      {"257 members", users(many), kShape},
      {"boolean as string", with("tls", R"({"enabled":"true"})"), kShape},
  });
}

TEST(ValidateShape, SectionsAndName) {
  auto named = [](const std::string& n) { return with("name", q(n)); };
  expectCases({
      {"top-level list", "[]", kShape},
      {"top-level string", "\"x\"", kShape},
      {"minimal draft", draft(), ""},
      {"without tls", R"({"name":"lab","management":{},"wan":{},"vpn":{},"routing":{}})",
       "configuration is missing required sections"},
      {"without name", R"({"management":{},"wan":{},"vpn":{},"routing":{},"tls":{}})",
       "configuration is missing required sections"},
      {"one letter", named("a"), ""},
      {"64 characters", named("a" + std::string(63, '-')), ""},
      {"65 characters", named("a" + std::string(64, 'b')), "invalid configuration name"},
      {"leading digit", named("1lab"), "invalid configuration name"},
      {"leading underscore", named("_lab"), "invalid configuration name"},
      {"leading hyphen", named("-lab"), "invalid configuration name"},
      {"dot", named("lab.1"), "invalid configuration name"},
  });
}

TEST(ValidateShape, PPKRule) {
  const std::string meta = "PPK requires public required-mode metadata";
  const std::string identity = "invalid public PPK identity";
  const std::string cert = "PPK requires certificate IKEv2";
  auto vpn = [](const std::string& v) { return draft("", v); };
  auto profile = [](const std::string& p) { return draft(R"("vpn_profiles":[)" + p + "]"); };
  const std::string required = R"({"mode":"required","identity":"ppk-1"})";
  expectCases({
      {"vpn: mode only", vpn(R"({"ppk":{"mode":"required"}})"), meta},
      {"vpn: disabled with identity", vpn(R"({"ppk":{"mode":"disabled","identity":"ppk-1"}})"), meta},
      {"vpn: required, no auth method", vpn(R"({"ppk":)" + required + "}"), ""},
      {"vpn: required, certificate", vpn(R"({"auth_method":"certificate","ppk":)" + required + "}"), ""},
      {"vpn: required, psk", vpn(R"({"auth_method":"psk","ppk":)" + required + "}"), cert},
      {"vpn: bad identity", vpn(R"({"ppk":{"mode":"required","identity":"Gateway"}})"), identity},
      {"vpn: identity only", vpn(R"({"ppk":{"identity":"ppk-1"}})"), meta},
      {"vpn: empty ppk", vpn(R"({"ppk":{}})"), meta},
      {"vpn: ppk not an object", vpn(R"({"ppk":"required"})"), kShape},
      {"profile: disabled with identity", profile(R"({"ppk":{"mode":"disabled","identity":"ppk-1"}})"), ""},
      {"profile: required, no auth method", profile(R"({"ppk":)" + required + "}"), cert},
      {"profile: required, certificate",
       profile(R"({"auth_method":"certificate","ppk":{"mode":"required","identity":"ppk-1","preset":"x"}})"), ""},
      {"profile: missing identity", profile(R"({"auth_method":"certificate","ppk":{"mode":"required"}})"), identity},
      {"profile: other mode", profile(R"({"auth_method":"certificate","ppk":{"mode":"optional"}})"), meta},
      {"second profile checked",
       profile(R"({"name":"a"},{"ppk":{"mode":"required","identity":"0.0.0.0"},"auth_method":"certificate"})"),
       identity},
  });
  // The rule on its own, as a profile would see a ppk that the shape refuses.
  EXPECT_EQ(validatePPKShape(uniqueJSON(R"({"ppk":1})").value(), true).error().message(), meta);
  EXPECT_EQ(validatePPKShape(uniqueJSON(R"({"ppk":{"mode":"required","identity":7}})").value(), true).error().message(),
            identity);
}


}  // namespace
}  // namespace kiv::management
