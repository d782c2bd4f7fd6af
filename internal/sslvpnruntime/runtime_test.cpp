/*
 * Tests how the runtime file is written, checked and expanded into one configuration per profile,
 * and which files readPrivate accepts. Most decoding tests begin with primary(), a valid password
 * configuration with local accounts; fileWith turns it into JSON, applies a change and hands the
 * text to decodeConfig. A refusal can then be traced to that change. The file tests build real
 * files in a temporary tree and must run as root, since readPrivate accepts only root's files.
 */
#include "sslvpnruntime/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kivtest/tempdir.h"
#include "sslgateway/gateway_testing.h"

namespace kiv::sslvpnruntime {
namespace {

namespace json = platform::json;

using sslgateway::Config;
using sslgateway::testing::peersConfig;

// Complete enough for radiusauth::ValidateConfig, as the accepted "radius" case shows. Cases that
// need a faulty one alter their own copy.
radiusauth::Config radius() {
  radiusauth::Config r;
  r.AuthAddress = "127.0.0.1:18120";
  r.AcctAddress = "127.0.0.1:18130";
  r.SourceAddress = "127.0.0.1";
  r.SecretFile = "/etc/kiv/vpn/radius-secret";
  r.TimeoutSeconds = 2;
  return r;
}

// The paths need not exist, because decodeConfig checks their form and opens none of them. The
// password mode comes from peersConfig.
TLSRuntime primary() {
  TLSRuntime r;
  r.AuthBackend = "local";
  r.Listen = "10.99.0.1:443";
  r.Certificate = "/etc/kiv/vpn/server.pem";
  r.PrivateKey = "/etc/kiv/vpn/server.key";
  r.UserStore = "/var/lib/kiv-vpn/console-users.json";
  r.TunInterface = "kivtls0";
  r.Gateway = peersConfig("");
  return r;
}

// Compares whole strings, so the order of members, the escapes and the choice between null, empty
// and absent are all fixed. A new or moved member in the encoder has to be matched here.
TEST(RuntimeFile, EncodingIsByteExact) {
  TLSRuntime r = primary();
  r.IdentityStore = "local";
  r.Gateway.ProfileName = "Staff <&>";
  // This profile leaves its identity store, user store, client CA and CRL empty, and they are
  // absent from the expected text. The top level, in contrast, writes client_ca and crl as empty
  // strings.
  TLSRuntimeProfile p;
  p.AuthBackend = "radius";
  p.Radius = radius();
  p.TunInterface = "kivtls1";
  p.Gateway = peersConfig("Contractors", "10.201.0.10", "10.201.0.20");
  p.Gateway.AuthMode = "password";
  r.Profiles.push_back(p);
  // Names no backend, so its expected JSON begins directly with tun_interface.
  TLSRuntimeProfile same;
  same.TunInterface = "kivtls0";
  same.Gateway = peersConfig("Guests");
  // An unset DNS list is written as null, which differs from an empty list.
  same.Gateway.DNS.reset();
  // The users are given as bb, aa but expected as aa, bb: std::map keeps its keys sorted, which
  // makes the output repeatable.
  same.Gateway.CertificateUsers = std::map<std::string, std::string>{{"bb", "b"}, {"aa", "a"}};
  r.Profiles.push_back(same);
  const std::string gw0 =
      R"("gateway":{"profile_name":"Staff \u003c\u0026\u003e","auth_mode":"password","pool_start":"10.200.0.10",)"
      R"("pool_end":"10.200.0.20","dns":["10.98.0.53"],"allowed_networks":["10.98.0.0/24"],)"
      R"("denied_networks":["10.99.0.0/24"],"certificate_users":null,"max_sessions":4,"session_seconds":3600})";
  const std::string want =
      R"({"identity_store":"local","profiles":[{"auth_backend":"radius","radius":{"auth_address":"127.0.0.1:18120",)"
      R"("acct_address":"127.0.0.1:18130","source_address":"127.0.0.1","secret_file":"/etc/kiv/vpn/radius-secret",)"
      R"("timeout_seconds":2},"tun_interface":"kivtls1","gateway":{"profile_name":"Contractors","auth_mode":"password",)"
      R"("pool_start":"10.201.0.10","pool_end":"10.201.0.20","dns":["10.98.0.53"],"allowed_networks":["10.98.0.0/24"],)"
      R"("denied_networks":["10.99.0.0/24"],"certificate_users":null,"max_sessions":4,"session_seconds":3600}},)"
      R"({"tun_interface":"kivtls0","gateway":{"profile_name":"Guests","auth_mode":"password","pool_start":"10.200.0.10",)"
      R"("pool_end":"10.200.0.20","dns":null,"allowed_networks":["10.98.0.0/24"],"denied_networks":["10.99.0.0/24"],)"
      R"("certificate_users":{"aa":"a","bb":"b"},"max_sessions":4,"session_seconds":3600}}],)"
      R"("auth_backend":"local","listen":"10.99.0.1:443","certificate":"/etc/kiv/vpn/server.pem",)"
      R"("private_key":"/etc/kiv/vpn/server.key","client_ca":"","crl":"","user_store":"/var/lib/kiv-vpn/console-users.json",)"
      R"("tun_interface":"kivtls0",)" + gw0 + "}";
  EXPECT_EQ(encodeRuntime(r), want);

  // What was read back writes the same bytes again.
  TLSRuntime back;
  // json::decode fills the structure without the rules of decodeConfig, so this step tests reading
  // and writing alone.
  ASSERT_TRUE(json::decode(want, back));
  EXPECT_EQ(encodeRuntime(back), want);

  // A single profile has no profiles member.
  EXPECT_EQ(encodeRuntime(primary()).find("profiles"), std::string::npos);
}

// Writes a valid file's JSON with a change applied to it.
std::string fileWith(const std::function<void(json::Value&)>& change) {
  // The change works on the JSON tree and not on the structure, so a case can also add an unknown
  // member or give a member the wrong type.
  json::Value v = toValue(primary());
  change(v);
  return json::encode(v);
}

json::Value profile(const std::string& device, const std::string& name, const std::string& poolStart = "10.201.0.10",
                    const std::string& poolEnd = "10.201.0.20") {
  TLSRuntimeProfile p;
  p.TunInterface = device;
  p.Gateway = peersConfig(name, poolStart, poolEnd);
  return toValue(p);
}

// The cases start from the same valid file. Where one sets several members, the extra ones keep
// the rest valid, so that the rule named in the case decides the result.
TEST(RuntimeFile, DecodeConfigChecks) {
  const struct {
    const char* what;
    std::function<void(json::Value&)> change;
    bool ok;
  } cases[] = {
      {"valid", [](json::Value&) {}, true},
      {"listen 0.0.0.0", [](json::Value& v) { v["listen"] = "0.0.0.0:443"; }, false},
      {"listen loopback", [](json::Value& v) { v["listen"] = "127.0.0.1:443"; }, false},
      {"listen port 0", [](json::Value& v) { v["listen"] = "10.0.0.1:0"; }, false},
      {"listen port 65536", [](json::Value& v) { v["listen"] = "10.0.0.1:65536"; }, false},
      {"listen IPv6", [](json::Value& v) { v["listen"] = "[2001:db8::1]:443"; }, false},
      {"listen private", [](json::Value& v) { v["listen"] = "10.0.0.1:443"; }, true},
      {"listen multicast", [](json::Value& v) { v["listen"] = "224.0.0.1:443"; }, false},
      {"relative certificate", [](json::Value& v) { v["certificate"] = "server.pem"; }, false},
      {"empty key", [](json::Value& v) { v["private_key"] = ""; }, false},
      {"password with client CA", [](json::Value& v) { v["client_ca"] = "/etc/kiv/vpn/ca.pem"; }, false},
      {"certificate without client CA",
       [](json::Value& v) {
         // client_ca is still empty here, and certificate mode needs an absolute path there.
         v["gateway"]["auth_mode"] = "certificate";
       },
       false},
      {"certificate with client CA",
       [](json::Value& v) {
         // The user store stays set, since the local backend needs it in certificate mode as well.
         v["gateway"]["auth_mode"] = "certificate";
         v["client_ca"] = "/etc/kiv/vpn/ca.pem";
         v["crl"] = "/etc/kiv/vpn/ca.crl";
       },
       true},
      {"empty backend is local", [](json::Value& v) { v["auth_backend"] = ""; }, true},
      {"unknown backend", [](json::Value& v) { v["auth_backend"] = "ldap"; }, false},
      {"local without store", [](json::Value& v) { v["user_store"] = ""; }, false},
      {"local with radius", [](json::Value& v) { v["radius"] = radiusauth::toValue(radius()); }, false},
      {"radius",
       [](json::Value& v) {
         v["auth_backend"] = "radius";
         // A RADIUS configuration must have no user store, so the one from primary() has to be
         // emptied.
         v["user_store"] = "";
         v["radius"] = radiusauth::toValue(radius());
       },
       true},
      {"radius with a store",
       [](json::Value& v) {
         // The user store of primary() is left in place, and that alone causes the refusal.
         v["auth_backend"] = "tavik-radius";
         v["radius"] = radiusauth::toValue(radius());
       },
       false},
      {"radius with certificates",
       [](json::Value& v) {
         // With the client CA set, certificate mode itself would be in order; what fails is that
         // RADIUS needs password mode.
         v["auth_backend"] = "radius";
         v["user_store"] = "";
         v["radius"] = radiusauth::toValue(radius());
         v["gateway"]["auth_mode"] = "certificate";
         v["client_ca"] = "/etc/kiv/vpn/ca.pem";
       },
       false},
      {"radius relative secret",
       [](json::Value& v) {
         v["auth_backend"] = "radius";
         v["user_store"] = "";
         auto r = radius();
         r.SecretFile = "secret";
         v["radius"] = radiusauth::toValue(r);
       },
       false},
      {"identity store local", [](json::Value& v) { v["identity_store"] = "local"; }, true},
      {"identity store certificate on password", [](json::Value& v) { v["identity_store"] = "certificate"; }, false},
      {"no device", [](json::Value& v) { v["tun_interface"] = ""; }, false},
      {"lone profile on another device", [](json::Value& v) { v["tun_interface"] = "kivtun9"; }, true},
      {"unknown member", [](json::Value& v) { v["extra"] = 1; }, false},
      {"unknown gateway member", [](json::Value& v) { v["gateway"]["extra"] = 1; }, false},
      {"unknown radius member",
       [](json::Value& v) {
         // The rest is a valid RADIUS file, so this shows that unknown members are refused in
         // nested objects too.
         v["auth_backend"] = "radius";
         v["user_store"] = "";
         v["radius"] = radiusauth::toValue(radius());
         v["radius"]["extra"] = 1;
       },
       false},
      {"wrong type", [](json::Value& v) { v["listen"] = 443; }, false},
      {"bad auth mode", [](json::Value& v) { v["gateway"]["auth_mode"] = "none"; }, false},
      {"one extra profile", [](json::Value& v) { v["profiles"] = {profile("kivtls1", "B")}; }, true},
      {"extra profiles need a kivtls primary",
       [](json::Value& v) {
         // The case "lone profile on another device" shows that such a name passes without extra
         // profiles; adding one makes the kivtls form compulsory.
         v["tun_interface"] = "kivtun0";
         v["profiles"] = {profile("kivtls1", "B")};
       },
       false},
      {"extra profile kivtls16", [](json::Value& v) { v["profiles"] = {profile("kivtls16", "B")}; }, false},
      {"extra profile kivtls01", [](json::Value& v) { v["profiles"] = {profile("kivtls01", "B")}; }, false},
      {"shared device, same pool",
       [](json::Value& v) { v["profiles"] = {profile("kivtls0", "B", "10.200.0.10", "10.200.0.20")}; }, true},
      {"shared device, other pool", [](json::Value& v) { v["profiles"] = {profile("kivtls0", "B")}; }, false},
      {"shared device compared with the latest on it",
       [](json::Value& v) {
         v["profiles"] = {profile("kivtls1", "B"), profile("kivtls1", "C", "10.201.0.10", "10.201.0.20")};
       },
       true},
      {"entry without backend naming a store",
       [](json::Value& v) {
         // The path is a valid one; it is refused because the entry names no backend and the store
         // would have no effect.
         auto p = profile("kivtls1", "B");
         p["user_store"] = "/var/lib/kiv-vpn/other.json";
         v["profiles"] = {p};
       },
       false},
      {"entry inheriting a password backend with a certificate gateway",
       [](json::Value& v) {
         // The top level passes. The entry inherits an empty client CA, so the check of its
         // effective configuration refuses the file.
         auto p = profile("kivtls1", "B");
         p["gateway"]["auth_mode"] = "certificate";
         v["profiles"] = {p};
       },
       false},
      {"entry with its own certificate backend",
       [](json::Value& v) {
         // Naming a backend stops all inheritance of authentication members, so the entry must
         // repeat the user store even though the path equals the primary's.
         auto p = profile("kivtls1", "B");
         p["gateway"]["auth_mode"] = "certificate";
         p["auth_backend"] = "local";
         p["user_store"] = "/var/lib/kiv-vpn/console-users.json";
         p["client_ca"] = "/etc/kiv/vpn/ca.pem";
         v["profiles"] = {p};
       },
       true},
      {"entry with its own radius backend",
       [](json::Value& v) {
         // No user store has to be cleared here: the entry's own is empty and the primary's is not
         // inherited.
         auto p = profile("kivtls1", "B");
         p["auth_backend"] = "radius";
         p["radius"] = radiusauth::toValue(radius());
         v["profiles"] = {p};
       },
       true},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(fileWith(c.change));
    // The case name is printed on failure, as the loop would otherwise not tell which file was
    // judged wrongly.
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid or inaccessible private VPN runtime configuration");
    }
  }
}

TEST(RuntimeFile, FifteenExtraProfilesAtMost) {
  // Tests both sides of the limit: 15 entries pass, 16 do not.
  for (int n : {15, 16}) {
    auto file = fileWith([n](json::Value& v) {
      json::Value list = json::Value::array();
      for (int i = 1; i <= n; ++i) {
        auto start = "10.201." + std::to_string(i) + ".10";
        auto end = "10.201." + std::to_string(i) + ".20";
        // Device names end at kivtls15, so the sixteenth entry reuses kivtls1. The count is
        // checked with the top level, before the loop over entries, and so decides first.
        list.push_back(profile(i <= 15 ? "kivtls" + std::to_string(i) : "kivtls1", "P" + std::to_string(i), start, end));
      }
      v["profiles"] = list;
    });
    EXPECT_EQ(decodeConfig(file).has_value(), n == 15) << n;
  }
}

// White space may follow the value, but a second value or a stray character may not. "[]" is valid
// JSON and fails because it is no object.
TEST(RuntimeFile, OneValueAndNothingAfterIt) {
  const std::string valid = fileWith([](json::Value&) {});
  EXPECT_TRUE(decodeConfig(valid + " \n"));
  EXPECT_FALSE(decodeConfig(valid + valid));
  EXPECT_FALSE(decodeConfig(valid + "x"));
  EXPECT_FALSE(decodeConfig("[]"));
  EXPECT_FALSE(decodeConfig(""));
}

// Covers the primary, a profile that inherits its authentication (B) and one that brings its own
// (C).
TEST(RuntimeFile, EffectiveConfigurations) {
  auto r = decodeConfig(fileWith([](json::Value& v) {
    auto own = profile("kivtls2", "C");
    own["auth_backend"] = "radius";
    own["radius"] = radiusauth::toValue(radius());
    // Left empty on purpose: the primary must read back as "local", and B must inherit that
    // filled-in value, not the empty one.
    v["auth_backend"] = "";
    v["identity_store"] = "local";
    v["tun_interface"] = "kivtls0";
    v["profiles"] = {profile("kivtls1", "B"), own};
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AuthBackend, "local");
  auto list = effectiveConfigs(*r);
  // The primary comes first and the profiles follow in file order, which the indexes below rely
  // on. A wrong size must end the test before they are used.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].Profiles.empty());
  EXPECT_EQ(list[0].TunInterface, "kivtls0");
  // Inherits all six authentication members.
  EXPECT_EQ(list[1].TunInterface, "kivtls1");
  EXPECT_EQ(list[1].Gateway.ProfileName, "B");
  EXPECT_EQ(list[1].AuthBackend, "local");
  EXPECT_EQ(list[1].IdentityStore, "local");
  EXPECT_EQ(list[1].UserStore, r->UserStore);
  // Replaces all six, the empty ones too.
  EXPECT_EQ(list[2].AuthBackend, "radius");
  // The primary has "local" here, so an empty value proves replacement; a merge of the two would
  // leave "local" behind.
  EXPECT_EQ(list[2].IdentityStore, "");
  EXPECT_EQ(list[2].UserStore, "");
  ASSERT_TRUE(list[2].Radius);
  EXPECT_EQ(list[2].Radius->SecretFile, "/etc/kiv/vpn/radius-secret");
  // Listen address and certificate have no counterpart in a profile, so they must be equal
  // throughout.
  for (const auto& c : list) {
    EXPECT_EQ(c.Listen, "10.99.0.1:443");
    EXPECT_EQ(c.Certificate, "/etc/kiv/vpn/server.pem");
  }
}

TEST(RuntimeFile, ValidTUNNames) {
  // Takes both ends of the range, 0 and 15, and both sides of the step from one digit to two.
  for (const char* ok : {"kivtls0", "kivtls9", "kivtls10", "kivtls15"}) EXPECT_TRUE(validTUN(ok)) << ok;
  // These fail for different reasons: no number, above 15, leading zero, a sign, a trailing
  // letter, a capital in the prefix and three digits.
  for (const char* bad : {"kivtls", "kivtls16", "kivtls01", "kivtls-1", "kivtls1a", "Kivtls1", "kivtls100"})
    EXPECT_FALSE(validTUN(bad)) << bad;
}

// readPrivate examines each parent up to "/", so the directories above the tree must also belong
// to root and be closed to writing by others.
class PrivateFiles : public ::testing::Test {
 protected:
  kivtest::TempTree tree_;
};

TEST_F(PrivateFiles, OnlyRootPrivateFilesAreRead) {
  tree_.mkdir("d", 0755);
  const std::string file = tree_.write("d/tls.json", "{}", 0600);
  // value_or turns a refusal into readable text in the failure message.
  EXPECT_EQ(readPrivate(file).value_or("refused"), "{}");
  // Owner bits are not examined, so a file that is read-only for root passes as well.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_TRUE(readPrivate(file));

  const struct {
    const char* what;
    // The files are made when the loop calls make, not when the table is built.
    std::function<std::string()> make;
  } refused[] = {
      {"mode 0640", [&] { return tree_.write("d/a.json", "{}", 0640); }},
      {"mode 0604", [&] { return tree_.write("d/b.json", "{}", 0604); }},
      {"another owner",
       [&] {
         // The mode stays 0600, so the owner is the sole reason for refusal. Changing the owner
         // needs root.
         auto p = tree_.write("d/c.json", "{}", 0600);
         EXPECT_EQ(::chown(p.c_str(), 65534, 0), 0);
         return p;
       }},
      {"a symbolic link",
       [&] {
         // The link points to the file accepted above, so the link itself is what gets refused.
         std::filesystem::create_symlink(file, tree_.path("d/link.json"));
         return tree_.path("d/link.json");
       }},
      {"a symbolic link as parent",
       [&] {
         // lstat follows links in the middle of a path, so tls.json itself looks acceptable here;
         // the walk over the parents is what finds dl.
         std::filesystem::create_directory_symlink(tree_.path("d"), tree_.path("dl"));
         return tree_.path("dl/tls.json");
       }},
      {"a group-writable parent",
       [&] {
         tree_.mkdir("w", 0775);
         return tree_.write("w/tls.json", "{}", 0600);
       }},
      {"a directory", [&] { return tree_.mkdir("d/dir", 0700); }},
      {"missing", [&] { return tree_.path("d/missing.json"); }},
      {"a dot component", [&] { return tree_.path("d/./tls.json"); }},
      {"a repeated separator", [&] { return tree_.path("d//tls.json"); }},
      {"a trailing separator", [&] { return tree_.path("d/tls.json/"); }},
      {"relative", [&] { return std::string("d/tls.json"); }},
      {"empty", [&] { return std::string(); }},
  };
  for (const auto& c : refused) {
    auto r = readPrivate(c.make());
    // Must stop the test on a success, because the next lines read the error.
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(kConfig)) << c.what;
    EXPECT_EQ(r.error().message(), "invalid or inaccessible private VPN runtime configuration");
  }
}

// The limit is inclusive: a file of exactly kMaxPrivateFile bytes is read whole, and one more byte
// is refused.
TEST_F(PrivateFiles, FourMebibytesAtMost) {
  const std::string exact = tree_.write("exact", std::string(kMaxPrivateFile, 'x'));
  const std::string over = tree_.write("over", std::string(kMaxPrivateFile + 1, 'x'));
  auto r = readPrivate(exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kMaxPrivateFile);
  EXPECT_FALSE(readPrivate(over));
}

}  // namespace
}  // namespace kiv::sslvpnruntime
