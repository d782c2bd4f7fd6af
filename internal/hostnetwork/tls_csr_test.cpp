#include "hostnetwork/tls_csr.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/safety.h"
#include "hostnetwork/tls_setup_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/x509.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using testsetup::clock;
using testsetup::fixture;
using testsetup::kAddress;
using testsetup::modeOf;
using testsetup::readFile;
namespace json = platform::json;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TLSPublicCertificateChain, AcceptsOnlyWholeCertificateBlocks) {
  const std::string leaf = fixture("server-p384.pem"), ca = fixture("ca.pem");
  std::string headers = leaf;
  headers.insert(headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string damaged = leaf;
  damaged[damaged.find('\n') + 10] ^= 0x01;
  const struct {
    std::string name, text;
    bool chain;
  } cases[] = {
      {"one certificate", leaf, true},
      {"leaf and CA with white space around", "\n  " + leaf + "\r\n\n" + ca + "\t\n", true},
      {"sixteen certificates", repeat(leaf, 16), true},
      {"seventeen certificates", repeat(leaf, 17), false},
      {"empty", "", false},
      {"white space only", " \n\t", false},
      {"text before", "leaf:\n" + leaf, false},
      {"text between", leaf + "and\n" + ca, false},
      {"text after", leaf + ca + "#", false},
      {"a private key", fixture("server-p384.key"), false},
      {"a CRL", fixture("crl.pem"), false},
      {"PEM headers", headers, false},
      {"a body that is no certificate", damaged, false},
      {"no end line", leaf.substr(0, leaf.size() - 30), false},
      {"more than 65536 bytes", repeat(leaf, 16) + std::string(65536, ' ') + leaf, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsPublicCertificateChain(c.text), c.chain) << c.name;
}

TEST(TLSCSRNames, PutsADNSLikeCommonNameFirstOnce) {
  const struct {
    std::string commonName, dnsNames;
    std::vector<std::string> names;
  } cases[] = {
      {"vpn.example.test", "", {"vpn.example.test"}},
      {"vpn.example.test", "a.example.test, b.example.test", {"vpn.example.test", "a.example.test", "b.example.test"}},
      {"vpn.example.test", "a.example.test\tvpn.example.test", {"a.example.test", "vpn.example.test"}},
      {"203.0.113.5", "a.example.test", {"a.example.test"}},
      {"VPN.example.test", "a.example.test", {"a.example.test"}},
      {"KIV gateway", "\n,a.example.test,,\n b.example.test ", {"a.example.test", "b.example.test"}},
      {"-vpn", "", {}},
  };
  for (const auto& c : cases) {
    tlsSetupRequest r;
    r.commonName = c.commonName;
    r.dnsNames = c.dnsNames;
    EXPECT_EQ(tlsCSRNames(r), c.names) << c.commonName << " / " << c.dnsNames;
  }
}

TEST(ValidateTLSCSR, RefusesEachRuleWithItsSentence) {
  constexpr char kShape[] = "Enter a common name, outside IPv4 address and optional DNS SANs for the CSR";
  std::string names31, names32;
  for (int i = 0; i < 31; ++i) names31 += "n" + std::to_string(i) + ".example.test ";
  names32 = names31 + "x.example.test";
  const struct {
    std::string name;
    std::function<void(tlsSetupRequest&)> change;
    std::string error;  // "" passes
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"loopback address", [](auto& r) { r.address = "127.0.0.1"; }, kShape},
      {"an IPv6 address", [](auto& r) { r.address = "2001:db8::1"; }, kShape},
      {"a password", [](auto& r) { r.password = "correct horse battery"; }, kShape},
      {"a certificate", [](auto& r) { r.certificate = "x"; }, kShape},
      {"empty common name", [](auto& r) { r.commonName = ""; }, kShape},
      // Upper case, so it stays out of the DNS names and only its length counts.
      {"common name of 64 bytes", [](auto& r) { r.commonName = std::string(64, 'A'); }, ""},
      {"DNS-like common name with a label of 64 bytes", [](auto& r) { r.commonName = std::string(64, 'a'); },
       "Invalid DNS SAN"},
      {"common name of 65 bytes", [](auto& r) { r.commonName = std::string(65, 'a'); }, kShape},
      {"dnsNames of 4097 bytes", [](auto& r) { r.dnsNames = std::string(4097, ' '); }, kShape},
      {"a control character", [](auto& r) { r.commonName = "KIV\tgateway"; }, "Common name must contain printable characters"},
      {"non-ASCII", [](auto& r) { r.commonName = "K\xc3\xafV"; }, "Common name must contain printable characters"},
      {"31 names with the common name", [&](auto& r) { r.commonName = "n0.example.test"; r.dnsNames = names31; }, ""},
      {"32 names counting the common name", [&](auto& r) { r.dnsNames = names31; }, "At most 31 DNS SANs are supported"},
      {"32 names", [&](auto& r) { r.commonName = "KIV"; r.dnsNames = names32; }, "At most 31 DNS SANs are supported"},
      {"upper case", [](auto& r) { r.dnsNames = "A.example.test"; }, "Enter unique lowercase DNS SANs"},
      {"repeated", [](auto& r) { r.dnsNames = "a.example.test a.example.test"; }, "Enter unique lowercase DNS SANs"},
      {"an IP address", [](auto& r) { r.dnsNames = "192.0.2.7"; }, "Enter unique lowercase DNS SANs"},
      {"254 bytes", [](auto& r) { r.dnsNames = repeat("abcdefghi.", 25) + "abcd"; }, "Enter unique lowercase DNS SANs"},
      {"empty label", [](auto& r) { r.dnsNames = "a..example.test"; }, "Invalid DNS SAN"},
      {"label of 63 bytes", [](auto& r) { r.dnsNames = std::string(63, 'a') + ".test"; }, ""},
      {"label of 64 bytes", [](auto& r) { r.dnsNames = std::string(64, 'a') + ".test"; }, "Invalid DNS SAN"},
      {"leading hyphen", [](auto& r) { r.dnsNames = "-a.example.test"; }, "Invalid DNS SAN"},
      {"trailing hyphen", [](auto& r) { r.dnsNames = "a-.example.test"; }, "Invalid DNS SAN"},
      {"wildcard", [](auto& r) { r.dnsNames = "*.example.test"; }, "Invalid DNS SAN"},
      {"underscore", [](auto& r) { r.dnsNames = "a_b.example.test"; }, "Invalid DNS SAN"},
  };
  for (const auto& c : cases) {
    tlsSetupRequest r;
    r.action = "generate-csr";
    r.address = kAddress;
    r.commonName = "vpn.example.test";
    c.change(r);
    auto v = validateTLSCSR(r);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
    }
  }
}

TEST(ValidateTLSServerCertificate, TakesCurrentStrongServerLeavesForTheAddress) {
  constexpr char kCurrent[] = "Choose a current server certificate that covers the outside IPv4 address";
  const struct {
    std::string leaf, key;
    platform::SystemTime at;
    std::string error;
  } cases[] = {
      {"server-p384", "", clock(), ""},
      {"server-p384", "server-p384.pkcs8.key", clock(), ""},
      {"server-p384", "server-p384.sec1.key", clock(), ""},
      {"server-rsa3072", "", clock(), ""},
      {"server-rsa3072", "server-rsa3072.pkcs1.key", clock(), ""},
      {"server-p384", "server-rsa3072.key", clock(), "Certificate and private key do not match"},
      {"server-p384", "ca.pem", clock(), "Certificate and private key do not match"},
      {"server-p384", "", *platform::parseRFC3339("2126-12-01T00:00:00Z"), kCurrent},
      {"server-p384", "", *platform::parseRFC3339("2026-01-01T00:00:00Z"), kCurrent},
      {"server-ca", "", clock(), kCurrent},
      {"server-other-ip", "", clock(), kCurrent},
      {"server-p256", "", clock(), "Use an EC key of at least 384 bits"},
      {"server-rsa2048", "", clock(), "Use RSA 3072 bits or stronger"},
      {"server-ed25519", "", clock(), "Use an RSA or ECDSA server certificate"},
      {"server-no-eku", "", clock(), "Server certificate must allow TLS server authentication"},
      {"server-client-eku", "", clock(), "Server certificate must allow TLS server authentication"},
  };
  for (const auto& c : cases) {
    auto v = validateTLSServerCertificate(testsetup::upload(c.leaf, c.key), c.at);
    const std::string name = c.leaf + " with " + (c.key.empty() ? c.leaf + ".key" : c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << name;
      EXPECT_EQ(v.error().message(), c.error) << name;
    }
  }
}

class TLSIdentityFiles : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }

  // A pending request as generate-csr leaves it, for the RSA 3072 fixture's key.
  tlsCSR pending(std::vector<std::string> names = {"vpn.example.test", "a.vpn.example.test"}) {
    tlsCSR c{"vpn.example.test", std::move(names), kAddress,
             "-----BEGIN CERTIFICATE REQUEST-----\nfixture\n-----END CERTIFICATE REQUEST-----\n"};
    tree.write("vpn/console-pending-csr.json", json::encode(toValue(c)));
    tree.write("vpn/console-pending-csr-key.pem", fixture("server-rsa3072.pkcs1.key"));
    return c;
  }
  tlsSetupRequest signedImport(std::string_view leaf = "server-rsa3072") {
    tlsSetupRequest r;
    r.action = "import-signed-certificate";
    r.address = kAddress;
    r.certificate = fixture(std::string(leaf) + ".pem") + fixture("ca.pem");
    return r;
  }
  std::string hashed(const tlsCSR& c, std::string_view prefix) { return path(std::string(prefix) + tlsCSRHash(c) + ".pem"); }

  kivtest::TempTree tree;
  std::string dir = tree.mkdir("vpn");
};

TEST_F(TLSIdentityFiles, ARequestKeepsItsKeyAndAsksForAServerCertificateOfItsNames) {
  tlsSetupRequest r;
  r.action = "generate-csr";
  r.address = kAddress;
  r.commonName = "vpn.example.test";
  r.dnsNames = "a.example.test";
  ASSERT_OK(writeTLSCSR(dir, r));

  EXPECT_EQ(modeOf(path(kTLSPendingKey)), 0600u);
  EXPECT_EQ(modeOf(path(kTLSPendingCSR)), 0600u);
  auto keyPEM = readFile(path(kTLSPendingKey));
  ASSERT_TRUE(keyPEM);
  EXPECT_TRUE(keyPEM->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto key = platform::parsePrivateKeyPEM(*keyPEM);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isRSA());
  EXPECT_EQ(key->bits(), 3072);

  auto record = readTLSCSR(dir);
  ASSERT_OK(record);
  EXPECT_EQ(record->commonName, "vpn.example.test");
  EXPECT_EQ(record->dnsNames, (std::vector<std::string>{"vpn.example.test", "a.example.test"}));
  EXPECT_EQ(record->address, kAddress);
  auto blocks = platform::readPEMBlocks(record->pem);
  ASSERT_TRUE(blocks && blocks->size() == 1);
  EXPECT_EQ(blocks->front().type, "CERTIFICATE REQUEST");
  auto csr = platform::parseCertificateRequestDER(blocks->front().body);
  ASSERT_TRUE(csr);
  EXPECT_TRUE(csr->signatureValid());
  EXPECT_TRUE(csr->sha384WithRSA());
  EXPECT_EQ(csr->publicKeyDER(), key->publicKeyDER());
  EXPECT_EQ(csr->commonName(), "vpn.example.test");
  EXPECT_EQ(csr->dnsNames(), record->dnsNames);
  EXPECT_EQ(csr->ipAddresses(), std::vector<std::string>{kAddress});
  bool eku = false;
  for (const auto& e : csr->extensions()) {
    if (e.oid != "2.5.29.37") continue;
    eku = true;
    EXPECT_FALSE(e.critical);
    EXPECT_EQ(platform::hexEncode(e.value), "300a06082b06010505070301");
  }
  EXPECT_TRUE(eku);

  const std::string before = *readFile(path(kTLSPendingCSR));
  auto again = writeTLSCSR(dir, r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "A CSR is already pending; import its signed certificate before requesting another");
  EXPECT_EQ(*readFile(path(kTLSPendingCSR)), before);
}

TEST_F(TLSIdentityFiles, AKeyLeftWithoutItsRecordBlocksBothRequestAndImport) {
  tree.write("vpn/console-pending-csr-key.pem", fixture("server-rsa3072.pkcs1.key"));
  tlsSetupRequest r;
  r.action = "generate-csr";
  r.address = kAddress;
  r.commonName = "vpn.example.test";
  auto w = writeTLSCSR(dir, r);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "A CSR is already pending; import its signed certificate before requesting another");
  auto i = importTLSCSR(dir, path("a.pem"), path("b.pem"), signedImport(), clock());
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), "No pending CSR is available");
}

TEST_F(TLSIdentityFiles, AnImportInstallsHashNamedFilesKeepsWhatTheyHeldAndEndsTheRequest) {
  const tlsCSR c = pending();
  const std::string cert = hashed(c, "console-server-"), key = hashed(c, "console-server-key-");
  const std::string certBackup = cert + ".before-csr-" + tlsCSRHash(c), keyBackup = key + ".before-csr-" + tlsCSRHash(c);
  // An earlier import of the same request left the certificate and its
  // backup; the backup stays as it is.
  tree.write(platform::baseName(cert).insert(0, "vpn/"), "earlier certificate");
  tree.write(platform::baseName(certBackup).insert(0, "vpn/"), "first certificate");
  tree.write(platform::baseName(key).insert(0, "vpn/"), "earlier key");
  tree.write("vpn/console-server-identity.json", R"({"certificate":"console-server.pem","private_key":"console-server-key.pem"})");

  const auto r = signedImport();
  ASSERT_OK(importTLSCSR(dir, cert, key, r, clock()));

  EXPECT_EQ(readFile(cert), r.certificate);
  EXPECT_EQ(readFile(key), fixture("server-rsa3072.pkcs1.key"));
  EXPECT_EQ(modeOf(cert), 0600u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(readFile(certBackup), "first certificate");
  EXPECT_EQ(readFile(keyBackup), "earlier key");
  EXPECT_EQ(modeOf(keyBackup), 0600u);
  EXPECT_FALSE(readFile(path(kTLSPendingCSR)));
  EXPECT_FALSE(readFile(path(kTLSPendingKey)));
  auto selected = tlsServerIdentityPaths(dir);
  ASSERT_OK(selected);
  EXPECT_EQ(selected->first, cert);
  EXPECT_EQ(selected->second, key);
  EXPECT_EQ(readFile(path(kTLSServerSelection)),
            "{\"certificate\":\"" + platform::baseName(cert) + "\",\"private_key\":\"" + platform::baseName(key) + "\"}");
}

TEST_F(TLSIdentityFiles, AnImportThatDoesNotFitTheRequestChangesNothing) {
  const struct {
    std::string name;
    std::vector<std::string> names;
    std::function<void(tlsSetupRequest&)> change;
    std::string error;
  } cases[] = {
      {"another address", {"vpn.example.test"}, [](auto& r) { r.address = "203.0.113.6"; },
       "Outside address differs from the pending CSR"},
      {"a name the leaf lacks", {"vpn.example.test", "other.example.test"}, [](auto&) {},
       "Signed certificate omits a requested DNS identity"},
      {"two labels under the wildcard", {"b.c.vpn.example.test"}, [](auto&) {},
       "Signed certificate omits a requested DNS identity"},
      {"another key", {"vpn.example.test"},
       [](auto& r) { r.certificate = fixture("server-p384.pem"); }, "Certificate and private key do not match"},
  };
  for (const auto& c : cases) {
    const tlsCSR p = pending(c.names);
    auto r = signedImport();
    c.change(r);
    const std::string cert = hashed(p, "console-server-"), key = hashed(p, "console-server-key-");
    auto i = importTLSCSR(dir, cert, key, r, clock());
    ASSERT_FALSE(i) << c.name;
    EXPECT_EQ(i.error().message(), c.error) << c.name;
    EXPECT_FALSE(readFile(cert)) << c.name;
    EXPECT_FALSE(readFile(key)) << c.name;
    EXPECT_TRUE(readFile(path(kTLSPendingCSR))) << c.name;
    EXPECT_TRUE(readFile(path(kTLSPendingKey))) << c.name;
    EXPECT_FALSE(readFile(path(kTLSServerSelection))) << c.name;
  }
}

TEST_F(TLSIdentityFiles, AnImportRefusesALinkedDestination) {
  const tlsCSR c = pending();
  const std::string cert = hashed(c, "console-server-"), key = hashed(c, "console-server-key-");
  tree.write("elsewhere", "not the gateway's");
  ASSERT_EQ(::symlink(tree.path("elsewhere").c_str(), key.c_str()), 0);
  auto i = importTLSCSR(dir, cert, key, signedImport(), clock());
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), "Unsafe SSL identity destination");
  EXPECT_EQ(readFile(tree.path("elsewhere")), "not the gateway's");
  EXPECT_FALSE(readFile(cert));
}

TEST(TemporaryTLSIdentity, IsAFortnightsRSAServerLeafForTheAddress) {
  const platform::SystemTime t = clock();
  auto made = temporaryTLSIdentity(kAddress, t);
  ASSERT_OK(made);
  EXPECT_TRUE(made->key.view().starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto cert = platform::parseCertificatePEM(made->certificate);
  auto key = platform::parsePrivateKeyPEM(made->key.view());
  ASSERT_TRUE(cert && key);
  EXPECT_TRUE(key->matches(*cert));
  EXPECT_EQ(key->bits(), 3072);
  EXPECT_EQ(cert->notBefore(), t - 60s);
  EXPECT_EQ(cert->notAfter(), t + 14 * 24h);
  EXPECT_EQ(cert->commonName(), kAddress);
  EXPECT_EQ(cert->subject(), cert->issuer());
  EXPECT_TRUE(cert->selfSigned());
  EXPECT_EQ(cert->ipAddresses(), std::vector<std::string>{kAddress});
  EXPECT_TRUE(cert->dnsNames().empty());
  EXPECT_FALSE(cert->isCA());
  EXPECT_EQ(cert->keyUsage(), platform::kKeyUsageDigitalSignature | platform::kKeyUsageKeyEncipherment);
  EXPECT_EQ(cert->extendedKeyUsages(), std::vector<std::string>{"1.3.6.1.5.5.7.3.1"});
  EXPECT_EQ(cert->signatureInfo().digest, "SHA384");
  EXPECT_LE(cert->serial().size(), 20u);
  if (cert->serial().size() == 20) {
    EXPECT_LT(static_cast<unsigned char>(cert->serial()[0]), 0x80);
  }

  tlsSetupRequest r;
  r.address = kAddress;
  r.certificate = made->certificate;
  r.privateKey = std::string(made->key.view());
  EXPECT_TRUE(validateTLSServerCertificate(r, t));
  EXPECT_FALSE(validateTLSServerCertificate(r, t - 61s));
}

TEST_F(TLSIdentityFiles, TheSelectionNamesAPairOfTheDirectoryOrFallsBackToTheDefault) {
  auto none = tlsServerIdentityPaths(dir);
  ASSERT_OK(none);
  EXPECT_EQ(none->first, path("console-server.pem"));
  EXPECT_EQ(none->second, path("console-server-key.pem"));

  const std::string h(16, 'a');
  const struct {
    std::string name, content;
    mode_t mode;
    std::string error;  // "" selects
  } cases[] = {
      {"hash-named pair", R"({"certificate":"console-server-)" + h + R"(.pem","private_key":"console-server-key-)" + h + R"(.pem"})", 0600, ""},
      {"default pair", R"({"certificate":"console-server.pem","private_key":"console-server-key.pem"})", 0600, ""},
      {"a path", R"({"certificate":"../console-server.pem","private_key":"console-server-key.pem"})", 0600,
       "Invalid server identity selection"},
      {"upper-case hash", R"({"certificate":"console-server-)" + std::string(16, 'A') + R"(.pem","private_key":"console-server-key.pem"})", 0600,
       "Invalid server identity selection"},
      {"the key as certificate", R"({"certificate":"console-server-key.pem","private_key":"console-server-key.pem"})", 0600,
       "Invalid server identity selection"},
      {"an unknown member", R"({"certificate":"console-server.pem","private_key":"console-server-key.pem","x":1})", 0600,
       "Invalid server identity selection"},
      {"trailing data", R"({"certificate":"console-server.pem","private_key":"console-server-key.pem"} {})", 0600,
       "Invalid server identity selection"},
      {"readable by the group", R"({"certificate":"console-server.pem","private_key":"console-server-key.pem"})", 0640,
       "Unsafe authentication material"},
      {"larger than 4096 bytes", std::string(4097, ' '), 0600, "Unsafe authentication material"},
  };
  for (const auto& c : cases) {
    tree.write("vpn/console-server-identity.json", c.content, c.mode);
    auto p = tlsServerIdentityPaths(dir);
    if (c.error.empty()) {
      ASSERT_OK(p);
      EXPECT_TRUE(p->first.starts_with(dir + "/console-server")) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
    }
    ASSERT_EQ(::unlink(path("console-server-identity.json").c_str()), 0);
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
