// Certificate requests: the request rules, the key and CSR a request gets, the
// cross-checks of a stored key and CSR, and the chain checks of an import, with
// openssl signing as the outside CA.
#include "management/certificate_requests.h"

#include <gtest/gtest.h>

#include "management/certificate_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;

// Throws when strict decoding refuses the body, so a malformed case fails with the decoder's own
// message and is never mistaken for a refusal by normalizeCSR.
csrRequest parsed(const std::string& body) {
  csrRequest r;
  auto ok = strictDecode(body, r);
  if (!ok) throw std::runtime_error(ok.error().message());
  return r;
}

// Bodies that decode but break a request rule must give the exact message, then bodies that pass
// must come out in canonical form. The message texts are compared whole, so rewording one in
// normalizeCSR means changing it here too.
TEST(CertificateRequests, Normalization) {
  const std::string cn64(64, 'c');
  struct Case {
    std::string body, error;
    std::vector<std::string> dns, ips;
  };
  // 31 DNS names and one address make exactly 32, which must pass. The second address added to
  // thirtyThree makes 33, so the limit is shown to count both lists together.
  std::vector<std::string> names32;
  for (int i = 0; i < 31; ++i) names32.push_back("h" + std::to_string(i) + ".example");
  njson thirtyTwo = {{"commonName", "gw"}, {"web", true}, {"dnsNames", names32}, {"ipAddresses", {"192.0.2.1"}}};
  njson thirtyThree = thirtyTwo;
  thirtyThree["ipAddresses"].push_back("192.0.2.2");
  std::vector<std::string> want32 = names32;
  for (const auto& c : std::vector<Case>{
           {R"({"commonName":"gw","dnsNames":["Gw.Example"],"web":false,"vpn":false,"ssl":false})",
            "select at least one certificate purpose"},
           {R"({"commonName":"","dnsNames":["a.b"],"vpn":true})",
            "common name must contain 1\u201364 characters without surrounding whitespace"},
           {R"({"commonName":"","dnsNames":["a.b"],"web":true})",
            "common name must contain 1\u201364 characters without surrounding whitespace"},
           {R"({"commonName":" gw","dnsNames":["a.b"],"web":true})",
            "common name must contain 1\u201364 characters without surrounding whitespace"},
           {R"({"commonName":"gw\t","dnsNames":["a.b"],"web":true})",
            "common name must contain 1\u201364 characters without surrounding whitespace"},
           {R"({"commonName":")" + cn64 + R"(c","dnsNames":["a.b"],"web":true})",
            "common name must contain 1\u201364 characters without surrounding whitespace"},
           {R"({"commonName":"g\tw","dnsNames":["a.b"],"web":true})",
            "common name must contain printable ASCII characters"},
           {R"({"commonName":"gäte","dnsNames":["a.b"],"web":true})",
            "common name must contain printable ASCII characters"},
           {R"({"commonName":"gw","web":true})", "provide between 1 and 32 DNS or IP subject alternative names"},
           {thirtyThree.dump(), "provide between 1 and 32 DNS or IP subject alternative names"},
           {R"({"commonName":"gw","dnsNames":["a.example","A.Example"],"web":true})",
            "DNS SANs must be unique valid hostnames without wildcards"},
           {R"({"commonName":"gw","dnsNames":["*.example"],"web":true})",
            "DNS SANs must be unique valid hostnames without wildcards"},
           {R"({"commonName":"gw","dnsNames":["192.0.2.1"],"web":true})",
            "DNS SANs must be unique valid hostnames without wildcards"},
           {R"({"commonName":"gw","ipAddresses":["192.0.2.1","::ffff:192.0.2.1"],"web":true})",
            "IP SANs must be unique IPv4 or IPv6 addresses"},
           {R"({"commonName":"gw","ipAddresses":["gw.example"],"web":true})",
            "IP SANs must be unique IPv4 or IPv6 addresses"},
       }) {
    // Decoded afresh for each row because normalizeCSR rewrites the request in place.
    csrRequest r = parsed(c.body);
    auto got = normalizeCSR(r);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.error) << c.body;
  }
  struct Good {
    std::string body;
    std::vector<std::string> dns, ips;
  };
  // The accepted edges: a name of exactly 64 characters, a name with an inner space and
  // punctuation, and a full set of 32 names. The IPv4-mapped address becomes plain IPv4 and
  // "2001:0db8::0001" shrinks to "2001:db8::1".
  for (const auto& c : std::vector<Good>{
           {R"({"commonName":")" + cn64 + R"(","dnsNames":["Gw.EXAMPLE","vpn.example"],"vpn":true})",
            {"gw.example", "vpn.example"}, {}},
           {R"({"commonName":"gw ~!","ipAddresses":["::ffff:192.0.2.1","2001:0db8::0001"],"ssl":true})",
            {}, {"192.0.2.1", "2001:db8::1"}},
           {thirtyTwo.dump(), want32, {"192.0.2.1"}},
       }) {
    csrRequest r = parsed(c.body);
    ASSERT_TRUE(normalizeCSR(r)) << c.body;
    // Both lists can be dereferenced although some bodies leave one out, since a successful
    // normalization turns an absent list into an empty one.
    EXPECT_EQ(*r.DNSNames, c.dns);
    EXPECT_EQ(*r.IPAddresses, c.ips);
  }
}

// The length bytes follow from the number of purposes. One identifier takes ten bytes (tag, length
// and eight of content), hence 300a; two take twenty, hence 3014, with server authentication
// first.
TEST(CertificateRequests, PurposeDER) {
  EXPECT_EQ(platform::hexEncode(extendedKeyUsageDER(true, true)),
            "3014" "06082b06010505070301" "06082b06010505070311");
  EXPECT_EQ(platform::hexEncode(extendedKeyUsageDER(true, false)), "300a06082b06010505070301");
  EXPECT_EQ(platform::hexEncode(extendedKeyUsageDER(false, true)), "300a06082b06010505070311");
}

// A record on the fixture's root key (an RSA 3072 key in PKCS #8) with a CSR
// openssl made with the given request options.
certificateRecord recordWith(const std::vector<std::string>& reqArgs, bool web, bool vpn) {
  // The caller's options follow -sha384, so a later -sha256 replaces it; the SHA-256 case depends
  // on this order.
  std::vector<std::string> args{"req", "-new", "-key", fixturePath("root.key"), "-sha384"};
  args.insert(args.end(), reqArgs.begin(), reqArgs.end());
  // The names match the subject options used by the test below, so that the identity check passes
  // and only the digest or the purposes can make a record fail.
  certificateRecord r{.ID = std::string(32, 'a'), .CommonName = "gw.example.test",
                      .DNSNames = {"gw.example.test"}, .Web = web, .VPN = vpn};
  r.CSRPEM = openssl(args);
  // This is the same key that signed the CSR above, which keeps the key comparison from failing
  // first.
  r.PrivateKeyPEM = fixture("root.key");
  return r;
}

// Each case departs from a record that loads, and the expected message names the check that must
// catch it. Together the cases also fix the order of the checks in loadRecordKey, because some
// records break more than one.
TEST(CertificateRequests, StoredKeyAndCSRCrossChecks) {
  auto stored = decodeCertificateStore(fixture("store.json"));
  ASSERT_TRUE(stored);
  const certificateRecord good = stored->Certificates[0];
  ASSERT_TRUE(loadRecordKey(good));
  const std::vector<std::string> subject{"-subj", "/CN=gw.example.test", "-addext",
                                         "subjectAltName=DNS:gw.example.test"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = subject;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // A record built by recordWith does load when its digest and purposes are right, so the refusals
  // of such records below come from the options they vary.
  ASSERT_TRUE(loadRecordKey(recordWith(with({"-addext", "extendedKeyUsage=1.3.6.1.5.5.7.3.17"}), false, true)));

  // Applies one change to a copy, leaving the good record intact for the next case.
  auto changed = [&](const std::function<void(certificateRecord&)>& f) {
    certificateRecord r = good;
    f(r);
    return r;
  };
  // This key does not belong to the good record's CSR either, yet the expected error is about the
  // key itself: the encoding must be refused before the key is compared with the CSR. The EC key
  // case shows the same for the key type.
  const std::string pkcs1 = openssl({"pkey", "-in", fixturePath("root.key"), "-traditional"});
  struct Case {
    std::string what;
    certificateRecord record;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"no key", changed([](auto& r) { r.PrivateKeyPEM = ""; }), "invalid stored private key"},
           {"text after the key", changed([](auto& r) { r.PrivateKeyPEM += "x"; }), "invalid stored private key"},
           {"two keys", changed([](auto& r) { r.PrivateKeyPEM += r.PrivateKeyPEM; }), "invalid stored private key"},
           {"PKCS #1", changed([&](auto& r) { r.PrivateKeyPEM = pkcs1; }), "invalid stored private key"},
           {"an EC key", changed([](auto& r) { r.PrivateKeyPEM = fixture("inter.key"); }), "invalid stored RSA key"},
           {"no CSR", changed([](auto& r) { r.CSRPEM = ""; }), "invalid stored CSR"},
           {"a certificate for a CSR", changed([](auto& r) { r.CSRPEM = fixture("root.pem"); }), "invalid stored CSR"},
           {"another request's key", changed([](auto& r) { r.PrivateKeyPEM = fixture("root.key"); }),
            "stored CSR key mismatch"},
           {"another common name", changed([](auto& r) { r.CommonName = "gw"; }), "stored CSR identity mismatch"},
           {"a DNS name less", changed([](auto& r) { r.DNSNames.pop_back(); }), "stored CSR identity mismatch"},
           {"another address", changed([](auto& r) { r.IPAddresses = {"192.0.2.11"}; }),
            "stored CSR identity mismatch"},
           {"purposes not requested", changed([](auto& r) { r.Web = false; }), "stored CSR purpose mismatch"},
           {"SHA-256 CSR", recordWith(with({"-sha256", "-addext", "extendedKeyUsage=serverAuth"}), true, false),
            "invalid stored CSR signature"},
           {"no extended key usage", recordWith(subject, true, false), "stored CSR purpose is missing"},
       }) {
    auto got = loadRecordKey(c.record);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.error) << c.what;
  }
}

// Compares the view of a record with a verified chain to that of one still waiting for its
// certificate.
TEST(CertificateRequests, PublicViewNeverShowsTheKey) {
  auto stored = decodeCertificateStore(fixture("store.json"));
  ASSERT_TRUE(stored);
  const njson prepared = njson::parse(json::Value(publicCertificate(stored->Certificates[0])).dump());
  EXPECT_EQ(prepared["status"], "prepared");
  // A trusted CA's ID is the fingerprint of its certificate, so the view's anchor can be matched
  // to an entry of the store.
  EXPECT_EQ(prepared["trustAnchorFingerprint"], stored->TrustedCAs[0].ID);
  EXPECT_EQ(prepared["issuer"], "CN=Kiv Test Intermediate,O=Kiv Test");
  EXPECT_EQ(prepared["subject"], "CN=gw.example.test");
  // The text is searched as a whole, so the member would be found at any depth and not just at the
  // top level.
  const std::string pending = json::Value(publicCertificate(stored->Certificates[1])).dump();
  EXPECT_EQ(pending.find("privateKeyPEM"), std::string::npos);
  EXPECT_EQ(njson::parse(pending)["status"], "csr_pending");
  // These members must be left out altogether while no certificate is there, not sent as empty
  // strings or null.
  for (const char* member : {"subject", "issuer", "notBefore", "notAfter", "fingerprint", "trustAnchorFingerprint"})
    EXPECT_FALSE(njson::parse(pending).contains(member)) << member;
}

}  // namespace
}  // namespace kiv::management
