#include "platform/x509.h"

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/jose.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// Keys and certificates made by the openssl tool, so the code is checked
// against an independent implementation.
class X509Test : public ::testing::Test {
 protected:
  std::string openssl(std::vector<std::string> args) {
    auto r = runProcess(Context::background(), "/usr/bin/openssl", args);
    EXPECT_FALSE(r.error) << r.output << r.errorOutput;
    return r.output;
  }

  // A self-signed certificate and its key, PEM; `extra` adds req options.
  std::pair<std::string, std::string> selfSigned(const std::string& name,
                                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-keyout",
                                     tree.path(name + ".key"),
                                     "-out",
                                     tree.path(name + ".crt"),
                                     "-days",
                                     "30",
                                     "-subj",
                                     "/CN=appliance"};
    args.insert(args.end(), extra.begin(), extra.end());
    openssl(args);
    return {tree.read(name + ".crt"), tree.read(name + ".key")};
  }

  // A self-signed certificate with exact validity times ("YYYYMMDDHHMMSSZ"), which
  // only `openssl ca` sets; its PEM.
  std::string selfSignedBetween(const std::string& name, const std::string& notBefore,
                                const std::string& notAfter) {
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", tree.path(name + ".key"), "-out", tree.path(name + ".csr"), "-subj",
             "/CN=appliance"});
    tree.write(name + ".index", "");
    tree.write(name + ".serial", "01\n");
    tree.mkdir(name + ".issued");
    tree.write(name + ".cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + tree.path(name + ".index") +
                                  "\nserial = " + tree.path(name + ".serial") +
                                  "\nnew_certs_dir = " + tree.path(name + ".issued") +
                                  "\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
    openssl({"ca", "-batch", "-selfsign", "-notext", "-config", tree.path(name + ".cnf"),
             "-keyfile", tree.path(name + ".key"), "-in", tree.path(name + ".csr"), "-startdate",
             notBefore, "-enddate", notAfter, "-out", tree.path(name + ".crt")});
    return tree.read(name + ".crt");
  }

  kivtest::TempTree tree;
};

// 99991231235959Z is how a certificate says it never expires; it and any other
// time past 2262 lie beyond what the clock type holds and must still compare as
// later than every time the clock can show.
TEST_F(X509Test, ValidityBeyond2262ComparesAsTheFarFuture) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const SystemTime start = sys_days{2024y / January / 1};
  struct Case {
    std::string notBefore, notAfter;
    SystemTime wantBefore, wantAfter;
  };
  const Case cases[] = {
      {"20240101000000Z", "99991231235959Z", start, SystemTime::max()},
      {"20240101000000Z", "22630101000000Z", start, SystemTime::max()},
      {"22630101000000Z", "99991231235959Z", SystemTime::max(), SystemTime::max()},
      {"20240101000000Z", "22620101000000Z", start, sys_days{2262y / January / 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notBefore + " " + c.notAfter);
    auto cert = parseCertificatePEM(selfSignedBetween("far" + std::to_string(n++), c.notBefore,
                                                      c.notAfter));
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(cert->notBefore(), c.wantBefore);
    EXPECT_EQ(cert->notAfter(), c.wantAfter);
  }
}

TEST_F(X509Test, ParsesAndDescribesACertificate) {
  auto [crt, key] =
      selfSigned("a", {"-addext", "subjectAltName=DNS:appliance.example,IP:10.0.0.10,IP:fd00::1"});
  auto c = parseCertificatePEM(crt + crt);  // a chain: the first counts
  ASSERT_TRUE(c) << c.error().message();
  auto k = parsePrivateKeyPEM(key);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(c->selfSigned());
  EXPECT_TRUE(k->matches(*c));
  EXPECT_TRUE(k->canSign());
  EXPECT_EQ(c->publicKeyDER(), k->publicKeyDER());
  EXPECT_EQ(c->ipAddresses(), (std::vector<std::string>{"10.0.0.10", "fd00::1"}));
  EXPECT_EQ(c->dnsNames(), std::vector<std::string>{"appliance.example"});
  EXPECT_EQ(c->subject(), "CN=appliance");
  EXPECT_TRUE(c->validForHost("10.0.0.10"));
  EXPECT_TRUE(c->validForHost("appliance.example"));
  EXPECT_FALSE(c->validForHost("10.0.0.11"));
  EXPECT_FALSE(c->validForHost("appliance"));  // the CN is no name
  EXPECT_EQ(c->notAfter() - c->notBefore(), std::chrono::days(30));
  EXPECT_EQ(parseCertificatePEM(c->pem())->der(), c->der());

  EXPECT_FALSE(
      parseCertificatePEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(parsePrivateKeyPEM(crt));
  auto [other, otherKey] = selfSigned("b");
  EXPECT_FALSE(parsePrivateKeyPEM(otherKey)->matches(*c));
}

TEST_F(X509Test, SelfSignedMeansItsOwnKeySigned) {
  // A SHA-1 self-signature still counts.
  auto [sha1, sha1Key] = selfSigned("sha1", {"-sha1"});
  EXPECT_TRUE(parseCertificatePEM(sha1)->selfSigned());

  // A certificate issued by an authority does not.
  selfSigned("ca", {"-addext", "basicConstraints=critical,CA:TRUE"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", tree.path("leaf.key"), "-out", tree.path("leaf.csr"), "-subj", "/CN=leaf"});
  openssl({"x509", "-req", "-in", tree.path("leaf.csr"), "-CA", tree.path("ca.crt"), "-CAkey",
           tree.path("ca.key"), "-CAcreateserial", "-out", tree.path("leaf.crt"), "-days", "5"});
  auto leaf = parseCertificatePEM(tree.read("leaf.crt"));
  ASSERT_TRUE(leaf);
  EXPECT_FALSE(leaf->selfSigned());
}

TEST_F(X509Test, ReissueKeepsEverythingButSerialValidityAndAddresses) {
  auto [crt, key] = selfSigned(
      "a",
      {"-addext", "subjectAltName=DNS:appliance.example,IP:10.0.0.10,URI:https://kiv.example/",
       "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=serverAuth"});
  auto base = parseCertificatePEM(crt);
  auto k = parsePrivateKeyPEM(key);
  ASSERT_TRUE(base && k);
  const auto now =
      SystemTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  Reissue changes{"", now - 5min, now + std::chrono::days(365), {"10.0.0.10", "10.0.0.20"}};
  auto c = reissueSelfSigned(*base, *k, changes);
  ASSERT_TRUE(c) << c.error().message();
  tree.write("new.crt", c->pem());

  EXPECT_TRUE(c->selfSigned());
  EXPECT_NE(c->serial(), base->serial());
  EXPECT_LE(c->serial().size(), 16u);
  EXPECT_EQ(c->notBefore(), now - 5min);
  EXPECT_EQ(c->notAfter(), now + std::chrono::days(365));
  EXPECT_EQ(openssl({"x509", "-in", tree.path("new.crt"), "-noout", "-subject", "-issuer", "-ext",
                     "subjectAltName,keyUsage,extendedKeyUsage"}),
            "subject=CN = appliance\n"
            "issuer=CN = appliance\n"
            "X509v3 Subject Alternative Name: \n"
            "    DNS:appliance.example, IP Address:10.0.0.10, IP Address:10.0.0.20, "
            "URI:https://kiv.example/\n"
            "X509v3 Key Usage: critical\n"
            "    Digital Signature\n"
            "X509v3 Extended Key Usage: \n"
            "    TLS Web Server Authentication\n");
  EXPECT_EQ(openssl({"x509", "-in", tree.path("new.crt"), "-noout", "-pubkey"}),
            openssl({"pkey", "-in", tree.path("a.key"), "-pubout"}));
}

TEST_F(X509Test, ReissueAddsNamesToACertificateWithoutAny) {
  auto [crt, key] = selfSigned("bare");
  auto c = reissueSelfSigned(*parseCertificatePEM(crt), *parsePrivateKeyPEM(key),
                             {"\x01\x02",
                              SystemTime(std::chrono::seconds(1700000000)),
                              SystemTime(std::chrono::seconds(1800000000)),
                              {"192.0.2.1"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ipAddresses(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(c->serial(), "\x01\x02");
  // openssl itself accepts the new self-signature.
  tree.write("bare-new.crt", c->pem());
  EXPECT_EQ(openssl({"verify", "-CAfile", tree.path("bare-new.crt"), "-check_ss_sig",
                     "-no_check_time", tree.path("bare-new.crt")}),
            tree.path("bare-new.crt") + ": OK\n");
  EXPECT_FALSE(reissueSelfSigned(*parseCertificatePEM(crt), *parsePrivateKeyPEM(key),
                                 {"", {}, {}, {"not-an-ip"}}));
}

TEST_F(X509Test, CreatesASelfSignedCertificate) {
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           tree.path("rsa.key")});
  auto k = parsePrivateKeyPEM(tree.read("rsa.key"));
  ASSERT_TRUE(k);
  SelfSignedFields f;
  f.notBefore = SystemTime(std::chrono::seconds(1700000000));
  f.notAfter = f.notBefore + std::chrono::days(10);
  f.commonName = "vpn.example";
  f.dnsNames = {"vpn.example"};
  f.ipAddresses = {"198.51.100.7"};
  auto c = createSelfSigned(*k, f);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->selfSigned());
  EXPECT_TRUE(k->matches(*c));
  EXPECT_EQ(c->serial().size() <= 16, true);
  tree.write("rsa.crt", c->pem());
  EXPECT_EQ(openssl({"x509", "-in", tree.path("rsa.crt"), "-noout", "-subject", "-dateopt",
                     "iso_8601", "-startdate", "-enddate", "-ext", "subjectAltName"}),
            "subject=CN = vpn.example\n"
            "notBefore=2023-11-14 22:13:20Z\n"
            "notAfter=2023-11-24 22:13:20Z\n"
            "X509v3 Subject Alternative Name: \n"
            "    DNS:vpn.example, IP Address:198.51.100.7\n");
}

// A TLS server leaf as the SSL VPN's temporary identity is made, read back by
// the openssl tool; its key in the PKCS #1 form the tool also reads.
TEST_F(X509Test, CreatesAServerLeafWithTheGivenDigestAndWritesAPKCS1Key) {
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", tree.path("rsa.key")});
  auto k = parsePrivateKeyPEM(tree.read("rsa.key"));
  ASSERT_TRUE(k);
  SelfSignedFields f;
  f.notBefore = SystemTime(std::chrono::seconds(1700000000));
  f.notAfter = f.notBefore + std::chrono::days(14);
  f.commonName = "198.51.100.7";
  f.ipAddresses = {"198.51.100.7"};
  f.serverLeaf = true;
  f.digest = "SHA384";
  auto c = createSelfSigned(*k, f);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->isCA());
  EXPECT_EQ(c->signatureInfo().digest, "SHA384");
  tree.write("leaf.crt", c->pem());
  EXPECT_EQ(openssl({"x509", "-in", tree.path("leaf.crt"), "-noout", "-ext",
                     "basicConstraints,keyUsage,extendedKeyUsage"}),
            "X509v3 Basic Constraints: critical\n"
            "    CA:FALSE\n"
            "X509v3 Key Usage: critical\n"
            "    Digital Signature, Key Encipherment\n"
            "X509v3 Extended Key Usage: \n"
            "    TLS Web Server Authentication\n");
  f.digest = "MD5";
  EXPECT_FALSE(createSelfSigned(*k, f));

  auto pkcs1 = k->pkcs1PEM();
  ASSERT_TRUE(pkcs1) << pkcs1.error().message();
  EXPECT_TRUE(pkcs1->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  tree.write("pkcs1.key", *pkcs1);
  EXPECT_EQ(openssl({"pkey", "-in", tree.path("pkcs1.key"), "-pubout"}),
            openssl({"pkey", "-in", tree.path("rsa.key"), "-pubout"}));
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", tree.path("ec.key")});
  EXPECT_FALSE(parsePrivateKeyPEM(tree.read("ec.key"))->pkcs1PEM());
}

// OpenSSL reads an end-of-contents marked constructed as the signature
// algorithm's parameters, then writes it as one it cannot read: taken in, such a
// certificate would be saved in a form that never loads again.
TEST_F(X509Test, RefusesAnEncodingThatCannotBeReadBackOnceWritten) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tree.path("rsa.key"), "-out",
           tree.path("rsa.der"), "-outform", "DER", "-days", "30", "-subj", "/CN=appliance"});
  const std::string der = tree.read("rsa.der");
  ASSERT_TRUE(parseCertificateDER(der));
  // The outer sha256WithRSAEncryption, the last algorithm before the signature:
  // its NULL parameters become a constructed end-of-contents of the same length.
  const std::string nullParams("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b\x05\x00", 13);
  const auto at = der.rfind(nullParams);
  ASSERT_NE(at, std::string::npos);
  std::string bad = der;
  bad[at + 11] = '\x20';

  for (const auto& parsed : {parseCertificateDER(bad), parseCertificatePEM(std::string(jose::writePem("CERTIFICATE", bad).view()))}) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "invalid certificate: malformed encoding");
  }
}

TEST_F(X509Test, ReadsEveryPEMBlockAndTheQuestionsOfATLSPeer) {
  auto [ca, caKey] = selfSigned("ca", {"-addext", "basicConstraints=critical,CA:TRUE"});
  auto [leaf, leafKey] = selfSigned("leaf", {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                                             "extendedKeyUsage=serverAuth"});
  auto blocks = readPEMBlocks("intro\n" + ca + "between\n" + leafKey + " \n\t\n");
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].type, "CERTIFICATE");
  EXPECT_EQ((*blocks)[1].type, "PRIVATE KEY");
  auto fromDER = parseCertificateDER((*blocks)[0].body);
  ASSERT_TRUE(fromDER) << fromDER.error().message();
  EXPECT_EQ(fromDER->der(), (*blocks)[0].body);
  EXPECT_FALSE(parseCertificateDER((*blocks)[0].body + "x"));
  EXPECT_FALSE(readPEMBlocks(ca + "trailing text"));
  EXPECT_TRUE(readPEMBlocks(" \n")->empty());

  auto c = parseCertificatePEM(ca);
  auto l = parseCertificatePEM(leaf);
  ASSERT_TRUE(c && l);
  EXPECT_TRUE(c->isCA());
  EXPECT_FALSE(l->isCA());
  EXPECT_TRUE(c->permitsClientAuth());  // no extended key usage at all
  EXPECT_FALSE(l->permitsClientAuth());
  EXPECT_TRUE(l->validAt(l->notBefore()));
  EXPECT_FALSE(l->validAt(l->notAfter()));
  EXPECT_FALSE(l->validAt(l->notBefore() - 1s));
}

}  // namespace
}  // namespace kiv::platform
