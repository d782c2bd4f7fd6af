#pragma once
// openssl as the outside CA for the certificate tests, the committed fixtures
// (a root CA, an intermediate, store.json with one prepared and one pending
// request) and a route fixture whose server starts on that store.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "management/certificate_rules.h"
#include "management/network_testing.h"
#include "platform/process.h"

namespace kiv::management::testing {

inline std::string fixturePath(const std::string& name) {
  return std::string(KIV_SOURCE_DIR) + "/internal/management/testdata/certificates/" + name;
}

inline std::string fixture(const std::string& name) {
  std::ifstream in(fixturePath(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The prepared request of store.json (web and vpn) and the pending one (ssl).
inline constexpr char kPreparedID[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr char kPendingID[] = "00112233445566778899aabbccddeeff";

// One openssl run; its standard output, with a test failure when it fails.
inline std::string openssl(const std::vector<std::string>& args, const std::string& input = "") {
  platform::ProcessOptions o{.mergeOutput = false};
  if (!input.empty()) o.input = input;
  auto r = platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(60)),
                                "/usr/bin/openssl", args, o);
  EXPECT_EQ(r.exitStatus, 0) << r.errorOutput;
  return r.output;
}

// The outside CA: signs a CSR or a new key's request in its own scratch tree.
class OutsideCA {
 public:
  // A CSR signed by the CA in `caCert`/`caKey` with the extension lines `ext`.
  std::string sign(const std::string& csrPEM, const std::string& caCert, const std::string& caKey,
                   const std::string& ext, const std::string& digest = "sha384", int days = 30) {
    const std::string csr = tree_.write("req" + std::to_string(++n_) + ".csr", csrPEM);
    const std::string extFile = tree_.write("ext" + std::to_string(n_), ext);
    return openssl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-set_serial",
                    std::to_string(1000 + n_), "-" + digest, "-days", std::to_string(days), "-extfile", extFile});
  }
  // A new CA certificate for `key` (a key file), self-signed when no issuer is
  // given.
  std::string ca(const std::string& subject, const std::string& key, const std::string& issuerCert = "",
                 const std::string& issuerKey = "", const std::string& digest = "sha384",
                 const std::string& ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n") {
    std::vector<std::string> md;
    if (!digest.empty()) md.push_back("-" + digest);  // Ed25519 takes none
    std::vector<std::string> req{"req", "-new", "-key", key, "-subj", subject};
    req.insert(req.end(), md.begin(), md.end());
    const std::string csr = openssl(req);
    if (issuerCert.empty()) {
      const std::string extFile = tree_.write("ext" + std::to_string(++n_), ext);
      const std::string csrFile = tree_.write("req" + std::to_string(n_) + ".csr", csr);
      std::vector<std::string> x509{"x509", "-req", "-in", csrFile, "-signkey", key, "-days", "3650", "-extfile",
                                    extFile};
      x509.insert(x509.end(), md.begin(), md.end());
      return openssl(x509);
    }
    return sign(csr, issuerCert, issuerKey, ext, digest, 3650);
  }
  // A fresh key of the given genpkey options, as a file.
  std::string key(const std::vector<std::string>& genpkey) {
    const std::string path = tree_.path("key" + std::to_string(++n_));
    std::vector<std::string> args{"genpkey"};
    args.insert(args.end(), genpkey.begin(), genpkey.end());
    args.insert(args.end(), {"-out", path});
    openssl(args);
    return path;
  }
  std::string write(const std::string& name, const std::string& text) { return tree_.write(name, text); }

 private:
  kivtest::TempTree tree_;
  int n_ = 0;
};

// The leaf extensions of the fixture's pending request (ssl.example.test).
inline const std::string kPendingLeafExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:ssl.example.test\n";

inline nlohmann::json storeFixture() { return nlohmann::json::parse(fixture("store.json")); }

// NetworkAdminTest whose server starts on `store_` as certificates/store.json
// (the committed fixture unless a test changes it before SetUp).
class CertificateTest : public NetworkAdminTest {
 protected:
  void SetUp() override {
    ::mkdir(tree_.path("state").c_str(), 0700);
    ::mkdir(tree_.path("state/certificates").c_str(), 0700);
    if (!store_.empty()) tree_.write("state/certificates/store.json", store_);
    NetworkAdminTest::SetUp();
  }
  std::string storeFile() const { return tree_.path("state/certificates/store.json"); }
  const certificateRecord& record(const std::string& id) const {
    for (const auto& r : server_->certificates.Certificates)
      if (r.ID == id) return r;
    throw std::runtime_error("no record " + id);
  }

  std::string store_ = fixture("store.json");
  OutsideCA ca_;
};

}  // namespace kiv::management::testing
