#pragma once
// The IKEv2 gateway's files made by openssl for the staged-file, CRL fetch and
// VPN profile tests: a P-384 CA, a gateway certificate and key it issued, and
// CRLs of that CA in PEM and DER, with entries revoked on request.

#include <string>
#include <vector>

#include "management/certificate_testing.h"

namespace kiv::management::testing {

class VPNMaterial {
 public:
  // `digest` signs the CA, the gateway certificate and the CRLs.
  explicit VPNMaterial(const std::string& name = "Kiv VPN CA") {
    caKeyFile_ = ca_.key({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    caPEM = ca_.ca("/CN=" + name, caKeyFile_);
    caFile_ = ca_.write("ca.pem", caPEM);
    const std::string gwKey = ca_.key({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    keyPEM = openssl({"pkey", "-in", gwKey});
    const std::string csr = openssl({"req", "-new", "-key", gwKey, "-subj", "/CN=vpn.example.test", "-sha384"});
    certificatePEM = ca_.sign(csr, caFile_, caKeyFile_, kGatewayExt);
    certificateFile_ = ca_.write("gw.pem", certificatePEM);
    const std::string index = ca_.write("index.txt", "");
    config_ = ca_.write("ca.cnf", "[ca]\ndefault_ca = kiv\n[kiv]\ndatabase = " + index + "\ndefault_md = sha384\n");
  }

  inline static const std::string kGatewayExt =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth,1.3.6.1.5.5.7.3.17\nsubjectAltName=DNS:vpn.example.test,IP:192.0.2.44\n";

  // A CRL of the CA, PEM, valid from now for `hours`.
  std::string crl(const std::string& digest = "sha384", int hours = 48) {
    return openssl({"ca", "-gencrl", "-config", config_, "-keyfile", caKeyFile_, "-cert", caFile_, "-md", digest,
                    "-crlhours", std::to_string(hours)});
  }
  std::string der(const std::string& crlPEM) {
    return openssl({"crl", "-in", ca_.write("crl-in.pem", crlPEM), "-outform", "DER"});
  }
  // Puts the gateway certificate on the CA's list.
  void revokeGateway() {
    openssl({"ca", "-config", config_, "-keyfile", caKeyFile_, "-cert", caFile_, "-revoke", certificateFile_});
  }
  // Another certificate the CA issued for a fresh key, with `ext`.
  std::string issue(const std::string& ext, const std::string& subject = "/CN=other.example.test") {
    return issueFor(ca_.key({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}), ext, subject);
  }
  // A certificate the CA issued for the key in `keyFile`.
  std::string issueFor(const std::string& keyFile, const std::string& ext, const std::string& subject) {
    return ca_.sign(openssl({"req", "-new", "-key", keyFile, "-subj", subject, "-sha384"}), caFile_, caKeyFile_, ext);
  }

  std::string caPEM, certificatePEM, keyPEM;
  OutsideCA ca_;

 private:
  std::string caKeyFile_, caFile_, certificateFile_, config_;
};

}  // namespace kiv::management::testing
