// The certificate rules on certificates that openssl made: DNS names, address
// texts, the strict PEM bundle reader, the strength policy, the CA rule, name
// lists and the extended key usage rule.
#include "management/certificate_rules.h"

#include <gtest/gtest.h>

#include "management/certificate_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using platform::Certificate;

// Reads the text through parseCertificatePEM itself, so a fixture the reader refuses throws with
// the error and the PEM, and the test fails with both in its report. Only the first certificate of
// a bundle comes back.
Certificate one(const std::string& pem) {
  auto certs = parseCertificatePEM(pem);
  if (!certs) throw std::runtime_error(certs.error().message() + "\n" + pem);
  return certs->front();
}

// Turns success into an empty text, so a table can list accepted and refused cases in one error
// column and compare them with a single EXPECT_EQ.
std::string failure(const platform::Status& s) { return s ? "" : s.error().message(); }

TEST(CertificateRules, DNSNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"gw.example", true},
                                         {"1.2.3", true},
                                         {"a-b.c0", true},
                                         {"Gw.example", false},
                                         {"gw.example.", false},
                                         {".gw.example", false},
                                         {"gw..example", false},
                                         {"*.example", false},
                                         {"gw_1.example", false},
                                         {"-gw.example", false},
                                         {"gw-.example", false},
                                         {std::string(64, 'a') + ".example", false},
                                         {std::string(63, 'a') + ".example", true},
                                         {"192.0.2.1", false},
                                         {"::1", false},
                                         {"gw.exämple", false},
                                         {"", false},
                                         {std::string(254, 'a'), false}})
    EXPECT_EQ(validDNS(c.name), c.valid) << c.name;
}

TEST(CertificateRules, CanonicalAddressTexts) {
  struct Case {
    std::string in, out;
  };
  // The mapped form in hexadecimal gives the same text as the dotted one: c000 is 192.0 and 201 is
  // 2.1. For other IPv6 texts the cases fix where "::" goes. In 2001:db8:0:1:0:0:1:1 the run of
  // two zeros is shortened and the single zero stays; with two runs of equal length the first is
  // shortened; a lone zero group is never replaced. ::102:304 has no ffff group, so it stays IPv6
  // and does not become 1.2.3.4.
  for (const auto& c : std::vector<Case>{{"192.0.2.1", "192.0.2.1"},
                                         {"::ffff:192.0.2.1", "192.0.2.1"},
                                         {"::ffff:c000:201", "192.0.2.1"},
                                         {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
                                         {"2001:db8:0:1:0:0:1:1", "2001:db8:0:1::1:1"},
                                         {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                                         {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                                         {"::102:304", "::102:304"},
                                         {"::", "::"},
                                         {"::1", "::1"},
                                         {"01.2.3.4", ""},
                                         {"192.0.2", ""},
                                         {"fe80::1%eth0", ""},
                                         {"gw.example", ""}})
    EXPECT_EQ(canonicalIP(c.in), c.out) << c.in;
}

TEST(CertificateRules, PEMBundles) {
  const std::string root = fixture("root.pem"), inter = fixture("inter.pem");
  // Blank lines, spaces and a carriage return between or after blocks are allowed; any other text
  // there is refused by the cases below. The order of the blocks is kept, which the index checks
  // rely on.
  auto two = parseCertificatePEM(root + "\n\n  \r\n" + inter + "\n");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(fingerprint((*two)[0]), platform::hexEncode(platform::sha256((*two)[0].der())));
  EXPECT_EQ(fingerprint((*two)[0]).size(), 64u);
  // Written back and read again: the same certificates, the same text as openssl's.
  EXPECT_EQ(encodeCertificates(*two), root + inter);
  auto again = parseCertificatePEM(encodeCertificates(*two));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1].der(), (*two)[1].der());

  std::string nine;
  // The same certificate nine times: the capacity of eight counts blocks, not distinct
  // certificates. The copies must stay under the byte limit together, or the size error would come
  // first.
  for (int i = 0; i < 9; ++i) nine += root;
  // Trailing spaces are accepted, so padding brings the text to exactly 98304 bytes without
  // changing what it holds. This text must pass, and the same text with one more space must fail
  // on size alone.
  std::string atLimit = root + std::string(kCertificateBundleLimit - root.size(), ' ');
  // The base64 lines between the two marker lines, for rebuilding the block under other labels.
  // The first marker line has 27 characters, so its line break is at index 27 and the body runs
  // from 28 up to "-----END". The body keeps its own last line break, so an end marker can follow
  // it directly.
  const std::string body = root.substr(root.find('\n') + 1, root.find("-----END") - root.find('\n') - 1);
  struct Case {
    std::string text, error;
  };
  // The expected text shows which step refused the input. Size is judged before content, a foreign
  // label or stray text before decoding, and the PEM body before X.509: "!!!!" is not base64 and
  // fails as PEM, while "AAAA" is well-formed base64 and fails only as a certificate. A block with
  // PEM headers or without its end marker counts as invalid PEM.
  for (const auto& c : std::vector<Case>{
           {"", "provide a PEM certificate bundle of at most 96 KiB"},
           {atLimit + " ", "provide a PEM certificate bundle of at most 96 KiB"},
           {" \n\t ", "certificate bundle is empty"},
           {"subject=CN test\n" + root, "only PEM CERTIFICATE blocks are accepted"},
           {root + fixture("inter.key"), "only PEM CERTIFICATE blocks are accepted"},
           {"-----BEGIN X509 CERTIFICATE-----\n" + body + "-----END X509 CERTIFICATE-----\n",
            "only PEM CERTIFICATE blocks are accepted"},
           {"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body + "-----END CERTIFICATE-----\n",
            "invalid PEM certificate"},
           {"-----BEGIN CERTIFICATE-----\n" + body, "invalid PEM certificate"},
           {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "invalid PEM certificate"},
           {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "invalid X.509 certificate"},
           {nine, "certificate bundle may contain at most eight certificates"},
       }) {
    // The assertion has to come before error(), which may be called only on a failed result.
    auto got = parseCertificatePEM(c.text);
    ASSERT_FALSE(got) << c.text.substr(0, 80);
    EXPECT_EQ(got.error().message(), c.error) << c.text.substr(0, 80);
  }
  auto limit = parseCertificatePEM(atLimit);
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_EQ(limit->size(), 1u);
}

// GoogleTest builds a new fixture object for every test, so each test has its own OutsideCA, and
// certificates or keys made in one test are not shared with another.
class CertificatePolicy : public ::testing::Test {
 protected:
  OutsideCA ca_;
  const std::string rootKey_ = fixturePath("root.key");
};

TEST_F(CertificatePolicy, KeysSignaturesAndCriticalExtensions) {
  const std::string p256 = fixturePath("p256.key");
  // Long enough at 3072 bits, so only the public exponent can cause the refusal. The policy
  // reports it with the same text as a key that is too short.
  const std::string exp3 = ca_.key({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-pkeyopt",
                                    "rsa_keygen_pubexp:3"});
  const std::string rsa2048 = ca_.key({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  const std::string ed = ca_.key({"-algorithm", "ED25519"});
  const std::string p521 = ca_.key({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"});
  struct Case {
    std::string what, pem, error;
  };
  // Each refused case is meant to break one rule while the rest of the certificate is acceptable.
  // The last two rows differ in the kind of critical extension: a private one is refused, while
  // critical key identifiers and certificate policies pass, so being critical is not itself the
  // reason. Ed25519 gets an empty digest name because its signature takes no separate digest, and
  // it is refused for its key type.
  for (const auto& c : std::vector<Case>{
           {"RSA 3072, SHA-384", fixture("root.pem"), ""},
           {"P-384 under RSA, SHA-384", fixture("inter.pem"), ""},
           {"P-521, SHA-512", ca_.ca("/CN=p521", p521, "", "", "sha512"), ""},
           {"RSA 3072, SHA-256", ca_.ca("/CN=sha256", rootKey_, "", "", "sha256"),
            "certificate signatures must use SHA-384 or SHA-512"},
           {"RSA 2048", ca_.ca("/CN=small", rsa2048), "RSA certificate keys must be at least 3072 bits"},
           {"RSA 3072, exponent 3", ca_.ca("/CN=e3", exp3), "RSA certificate keys must be at least 3072 bits"},
           {"P-256", ca_.ca("/CN=p256", p256), "ECDSA certificate keys must be at least 384 bits"},
           {"Ed25519", ca_.ca("/CN=ed", ed, "", "", ""), "certificate key must be RSA 3072+ or ECDSA 384+"},
           {"critical private extension",
            ca_.ca("/CN=crit", rootKey_, "", "", "sha384",
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                   "1.3.6.1.4.1.99999.1=critical,ASN1:NULL\n"),
            "unsupported critical certificate extension"},
           {"critical key identifiers and policies",
            ca_.ca("/CN=ids", rootKey_, "", "", "sha384",
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                   "subjectKeyIdentifier=critical,hash\ncertificatePolicies=critical,2.5.29.32.0\n"),
            ""},
       })
    EXPECT_EQ(failure(strongCertificate(one(c.pem))), c.error) << c.what;
}

TEST_F(CertificatePolicy, CARule) {
  const Certificate root = one(fixture("root.pem"));
  // The validity period is half open: the first instant, notBefore, counts as valid, the second
  // before notAfter still does, and notAfter itself does not.
  EXPECT_EQ(failure(validCA(root, root.notBefore(), true)), "");
  EXPECT_EQ(failure(validCA(root, root.notAfter() - std::chrono::seconds(1), true)), "");
  EXPECT_EQ(failure(validCA(root, root.notAfter(), true)), "trusted CA certificate is not currently valid");
  EXPECT_EQ(failure(validCA(root, root.notBefore() - std::chrono::seconds(1), true)),
            "trusted CA certificate is not currently valid");
  // With the last argument false the time plays no part, so a default time, the clock's epoch, is
  // enough here and in the calls below.
  EXPECT_EQ(failure(validCA(root, {}, false)), "");
  // An intermediate is a CA too, trusted without a signature test of its own.
  EXPECT_EQ(failure(validCA(one(fixture("inter.pem")), {}, false)), "");

  // Three ways to miss one part of the CA rule: no key usage at all, a key usage without
  // keyCertSign, and keyCertSign on a certificate whose basic constraints say CA:FALSE. All share
  // one error text.
  const std::string kNotCA =
      "trusted certificate must be a CA with basic constraints and certificate-signing key usage";
  EXPECT_EQ(failure(validCA(one(ca_.ca("/CN=nokeyusage", rootKey_, "", "", "sha384",
                                       "basicConstraints=critical,CA:TRUE\n")),
                            {}, false)),
            kNotCA);
  EXPECT_EQ(failure(validCA(one(ca_.ca("/CN=nocertsign", rootKey_, "", "", "sha384",
                                       "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n")),
                            {}, false)),
            kNotCA);
  EXPECT_EQ(failure(validCA(one(ca_.ca("/CN=leaf", rootKey_, "", "", "sha384",
                                       "basicConstraints=CA:FALSE\nkeyUsage=critical,keyCertSign\n")),
                            {}, false)),
            kNotCA);

  // The last byte of the signature changed: still a certificate, no longer its own.
  std::string der = root.der();
  // Flipping one bit leaves every DER length intact, so the parser still accepts the certificate.
  // The signature is the last element of a certificate, so the names, key and extensions are
  // untouched and only the signature test can fail.
  der.back() = static_cast<char>(der.back() ^ 0x01);
  auto broken = platform::parseCertificateDER(der);
  ASSERT_TRUE(broken);
  EXPECT_EQ(failure(validCA(*broken, {}, false)), "invalid self-signed CA signature");
}

TEST(CertificateRules, NameLists) {
  // Order does not matter but repetition does. {a, a, b} and {a, b, b} have the same length and
  // the same distinct names and still differ, so comparing sizes and membership would not be
  // enough.
  EXPECT_TRUE(sameNames({"b", "a"}, {"a", "b"}));
  EXPECT_FALSE(sameNames({"a", "a"}, {"a"}));
  EXPECT_FALSE(sameNames({"a", "a", "b"}, {"a", "b", "b"}));
  EXPECT_TRUE(sameNames({}, {}));
  // The reported address is brought to its canonical text before comparing, so the mapped form
  // matches a stored 192.0.2.1.
  EXPECT_TRUE(sameIPs({"::ffff:192.0.2.1", "2001:db8::1"}, {"2001:db8::1", "192.0.2.1"}));
  EXPECT_FALSE(sameIPs({"192.0.2.1"}, {"192.0.2.2"}));
}

TEST_F(CertificatePolicy, ExtendedKeyUsage) {
  auto leaf = [&](const std::string& eku) {
    std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n";
    // An empty string leaves the extension out altogether, which is a different case from an
    // extension that lists other purposes.
    if (!eku.empty()) ext += "extendedKeyUsage=" + eku + "\n";
    return one(ca_.ca("/CN=leaf", rootKey_, "", "", "sha384", ext));
  };
  struct Case {
    std::string eku;
    bool server, ike, permitted;
  };
  // Without the extension every purpose is permitted. With it, each purpose asked for must be
  // listed: serverAuth alone fails when ike is asked as well. clientAuth passes when neither is
  // asked, because nothing is then missing, and anyExtendedKeyUsage covers both.
  for (const auto& c : std::vector<Case>{{"", true, true, true},
                                         {"serverAuth", true, true, false},
                                         {"serverAuth", true, false, true},
                                         {"serverAuth,1.3.6.1.5.5.7.3.17", true, true, true},
                                         {"1.3.6.1.5.5.7.3.17", false, true, true},
                                         {"1.3.6.1.5.5.7.3.17", true, false, false},
                                         {"clientAuth", true, false, false},
                                         {"clientAuth", false, false, true},
                                         {"anyExtendedKeyUsage", true, true, true}})
    EXPECT_EQ(permitsPurposes(leaf(c.eku), c.server, c.ike), c.permitted) << c.eku << c.server << c.ike;
}

}  // namespace
}  // namespace kiv::management
