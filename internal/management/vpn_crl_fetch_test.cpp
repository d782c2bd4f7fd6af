// The CRL fetch: the URL and address rules, then real fetches from
// python3's http.server in a peer namespace over a veth whose local end stands
// in for the management VRF (its address has no prefix route, so only sockets
// bound to it reach the peer), names answered by the dial tests' name server.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "management/vpn_files.h"
#include "management/vpn_files_testing.h"
#include "platform/process.h"
#include "servicecontext/context.h"
#include "servicecontext/dial.h"
#include "servicecontext/dial_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;
using namespace std::chrono_literals;

TEST(CRLURLRule, Table) {
  const std::string rule = "CRL URL must be an explicit HTTP file URL without credentials, query or fragment";
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"http://crl.example.test/ca.crl", true},
           {"http://192.0.2.7:8080/pki/ca-2026_1.crl", true},
           {"http://crl.example.test:80/a/b/c", true},
           {"https://crl.example.test/ca.crl", false},
           {"HTTP://crl.example.test/ca.crl", false},
           {"http://user@crl.example.test/ca.crl", false},
           {"http://user:pw@crl.example.test/ca.crl", false},
           {"http://crl.example.test/ca.crl?x=1", false},
           {"http://crl.example.test/ca.crl#top", false},
           {"http://crl.example.test/", false},
           {"http://crl.example.test", false},
           {"http://crl.example.test/ca%20x.crl", false},
           {"http://[2001:db8::1]/ca.crl", false},
           {"http://crl.example.test:123456/ca.crl", false},
           {"http://crl.example.test:/ca.crl", false},
           {"http:///ca.crl", false},
           {"http://crl_example.test/ca.crl", false},
           {"http://crl.example.test/" + std::string(2048 - 24, 'a'), true},
           {"http://crl.example.test/" + std::string(2049 - 24, 'a'), false},
       }) {
    auto u = validCRLURL(url);
    EXPECT_EQ(bool(u), ok) << url;
    // The error may be read only when the URL was refused; an accepted result holds none.
    if (!u) {
      EXPECT_EQ(u.error().message(), rule);
    }
  }
}

TEST(CRLAddressRule, Table) {
  for (const auto& [address, ok] : std::vector<std::pair<std::string, bool>>{
           {"192.0.2.7", true},
           {"10.1.2.3", true},
           {"172.16.0.1", true},
           {"192.168.1.1", true},
           {"100.64.0.1", true},
           {"100.100.100.201", true},
           {"2001:db8::1", true},
           {"fc00::1", true},
           {"::ffff:192.0.2.7", true},
           {"223.255.255.255", true},
           {"100.100.100.200", false},
           {"255.255.255.255", false},
           {"0.0.0.0", false},
           {"::", false},
           {"127.0.0.1", false},
           {"127.255.0.9", false},
           {"::1", false},
           {"169.254.169.254", false},
           {"fe80::1", false},
           {"febf::1", false},
           {"224.0.0.1", false},
           {"239.1.1.1", false},
           {"ff02::1", false},
           {"ff0e::1", false},
           {"::ffff:127.0.0.1", false},
           {"::ffff:169.254.169.254", false},
           {"::ffff:100.100.100.200", false},
           {"not an address", false},
       })
    EXPECT_EQ(crlAddressAllowed(address), ok) << address;
}

// A veth end, not a real VRF; the context file names it as managementVRF, so the dialer binds its
// sockets to it.
constexpr const char* kDevice = "vrf-mgmt";
constexpr const char* kLocal = "10.201.0.1";
// The peer holds the name server and both HTTP servers on this one address, so every name that
// should work resolves to it.
constexpr const char* kPeer = "10.201.0.2";
constexpr const char* kPeerNs = "kiv-crl-peer";

// A fatal assertion in a helper returns from the helper only, so the caller goes on to its next
// command. The failure message reads two arguments, so pass at least two. Creating namespaces and
// links needs root or the matching capabilities.
void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip", args);
  ASSERT_FALSE(r.error) << "ip " << args[0] << " " << args[1] << ": " << r.output;
}

// Writes the context under a temporary name and renames it into place, so a reader finds either
// the old file or the whole new one. The rename fails if the temporary tree is on another
// filesystem, which the assertion reports. The mode is a parameter so that a test can publish a
// file the service context refuses.
void writeContext(const std::string& vrf, mode_t mode = 0640) {
  ::mkdir("/run/kiv-network", 0750);
  kivtest::TempTree tree;
  auto staged = tree.write("ctx.json", R"({"managementVRF":")" + vrf + R"(","wanVRF":"","generation":"g1"})", mode);
  ASSERT_EQ(::rename(staged.c_str(), std::string(servicecontext::kContextPath).c_str()), 0);
}

// The distribution point: http.server on port 8080 serving `files_`, and a
// handler on 8081 that answers every request with a redirect to it.
class CRLFetch : public CertificateTest {
 protected:
  // The two sets of keys and certificates are built once and shared by the whole suite, so a test
  // must treat them as read-only. The second stands for a CA that did not issue the gateway
  // certificate.
  static void SetUpTestSuite() {
    material_ = new VPNMaterial();
    other_ = new VPNMaterial("Other VPN CA");
  }
  static void TearDownTestSuite() {
    delete material_;
    delete other_;
  }
  static VPNMaterial& m() { return *material_; }

  // The order matters: the namespace must exist before the veth end is placed in it, the addresses
  // before the servers bind to them, and the context file before the dialer is polled. The gateway
  // files come last, since the CRL checks compare against them.
  void SetUp() override {
    CertificateTest::SetUp();
    ip({"netns", "add", kPeerNs});
    ip({"link", "add", kDevice, "type", "veth", "peer", "name", "peer0", "netns", kPeerNs});
    ip({"addr", "add", std::string(kLocal) + "/24", "dev", kDevice, "noprefixroute"});
    ip({"link", "set", kDevice, "up"});
    ip({"-n", kPeerNs, "addr", "add", std::string(kPeer) + "/24", "dev", "peer0"});
    ip({"-n", kPeerNs, "link", "set", "peer0", "up"});
    ip({"-n", kPeerNs, "link", "set", "lo", "up"});
    ::unlink("/etc/resolv.conf");
    // One attempt of one second keeps a lookup short when the name server cannot be reached, as
    // happens when a test removes the binding.
    std::ofstream("/etc/resolv.conf") << "nameserver " << kPeer << "\noptions timeout:1 attempts:1\n";
    // The mixed name lists the good address first, so its refusal shows that the later addresses
    // are screened too. A name left out of this map, such as nothing.kiv.test, does not resolve.
    dns_ = std::make_unique<servicecontext::testpeer::Peer>(
        kPeerNs, kPeer,
        std::map<std::string, servicecontext::testpeer::Record>{
            {"crl.kiv.test", {{kPeer}, {}, false}},
            {"local.kiv.test", {{"127.0.0.1"}, {}, false}},
            {"mixed.kiv.test", {{kPeer, "127.0.0.1"}, {}, false}},
            {"metadata.kiv.test", {{"100.100.100.200"}, {}, false}},
        });
    ASSERT_EQ(dns_->startError(), "");
    files_ = tree_.mkdir("www");
    // The redirect points at a file the other server really offers. If the client followed it, the
    // fetch would succeed and the test expecting a failure would notice.
    const std::string redirect =
        "import http.server\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        self.send_response(302)\n"
        "        self.send_header('Location', 'http://crl.kiv.test:8080/ca.crl')\n"
        "        self.send_header('Content-Length', '0')\n"
        "        self.end_headers()\n"
        "http.server.HTTPServer(('" + std::string(kPeer) + "', 8081), H).serve_forever()\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"netns", "exec", kPeerNs, "python3", "-m", "http.server", "8080", "--bind", kPeer, "--directory", files_},
             {"netns", "exec", kPeerNs, "python3", "-c", redirect}}) {
      // Each server is started under the servers_ context, which TearDown cancels to end them.
      auto p = platform::startProcess(servers_, "/usr/sbin/ip", args);
      ASSERT_TRUE(p) << p.error().message();
      processes_.push_back(std::move(*p));
    }
    writeContext(kDevice);
    // Up once both answer through the bound dialer.
    for (int i = 0; i < 100; ++i) {
      // Tries both ports for up to 100 rounds with a 100 ms pause between them. Running out of
      // rounds is not reported here; it shows in the fetches that follow.
      auto a = servicecontext::DialManagement(platform::Context::background().withTimeout(2s), "tcp",
                                              std::string(kPeer) + ":8080");
      auto b = servicecontext::DialManagement(platform::Context::background().withTimeout(2s), "tcp",
                                              std::string(kPeer) + ":8081");
      if (a && b) break;
      std::this_thread::sleep_for(100ms);
    }
    // The gateway files the CRL is checked against.
    for (const auto& [kind, text] : std::vector<std::pair<std::string, std::string>>{
             {"certificate", m().certificatePEM}, {"private_key", m().keyPEM}, {"ca_certificate", m().caPEM}})
      ASSERT_EQ(serve("POST", "/api/certificates/vpn-files/" + kind, njson{{"pem", text}, {"filename", kind}}.dump())
                    .status,
                200);
  }
  // Stops the servers and the name server before their namespace is deleted. The results of the ip
  // commands are ignored, so one failed cleanup step does not hold back the next.
  void TearDown() override {
    servers_.cancel();
    processes_.clear();
    dns_.reset();
    ::unlink(std::string(servicecontext::kContextPath).c_str());
    // Deleting one end of a veth pair removes the other end as well.
    platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip", {"link", "del", kDevice});
    platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip",
                         {"netns", "del", kPeerNs});
    CertificateTest::TearDown();
  }

  // The web server reads its directory on each request, so files may be published after it has
  // started.
  void publish(const std::string& name, const std::string& content) { tree_.write("www/" + name, content, 0644); }
  // The default of 200 applies to failed fetches too, because the handler reports those inside the
  // inventory. Use expectFailed on the result to check the reason.
  njson fetch(const std::string& url, int status = 200) {
    auto w = serve("POST", "/api/certificates/vpn-files/crl/fetch", njson{{"url", url}}.dump());
    EXPECT_EQ(w.status, status) << w.body;
    return njson::parse(w.body);
  }
  static void expectFailed(const njson& inventory, const std::string& error) {
    EXPECT_EQ(inventory["crlFetch"]["status"], "failed") << inventory["crlFetch"].dump();
    EXPECT_EQ(inventory["crlFetch"]["error"], error);
  }

  inline static VPNMaterial* material_ = nullptr;
  inline static VPNMaterial* other_ = nullptr;
  // Must outlive the processes started under it; members are destroyed in reverse order, so it is
  // declared before them.
  platform::Context servers_ = platform::Context::background().withCancel();
  std::vector<platform::StartedProcess> processes_;
  std::unique_ptr<servicecontext::testpeer::Peer> dns_;
  std::string files_;
};

TEST_F(CRLFetch, ADERCRLIsStagedAndFailuresKeepIt) {
  const std::string crl = m().crl();
  publish("ca.crl", m().der(crl));
  const std::string url = "http://crl.kiv.test:8080/ca.crl";
  auto ok = fetch(url);
  EXPECT_EQ(ok["crlFetch"]["status"], "succeeded");
  EXPECT_EQ(ok["crlFetch"]["url"], url);
  EXPECT_FALSE(ok["crlFetch"].contains("error"));
  EXPECT_TRUE(ok["crlFetch"].contains("checkedAt"));
  ASSERT_EQ(ok["files"].size(), 4u);
  EXPECT_EQ(ok["files"][3]["filename"], "kiv-ca.crl");
  EXPECT_EQ(ok["files"][0]["keyMatch"], true);
  EXPECT_FALSE(ok["files"][3].contains("validationError"));
  // The file was published as DER, so equality with the PEM original shows that the conversion
  // gives back the same text.
  EXPECT_EQ(server_->certificates.VPNFiles["crl"].PEM, crl);
  // The snapshot that each failing case below is compared with.
  const certificateStore staged = server_->certificates;

  publish("other.crl", other_->crl());
  publish("ca-sha256.crl", m().crl("sha256"));
  publish("trailing.pem", crl + "trailing\n");
  publish("leading.pem", "lab CA\n" + crl);
  // 98304 is 96 × 1024, exactly the limit, so this body is read in full and fails as not being a
  // CRL. The next file is one byte longer and fails on its size.
  publish("junk.bin", std::string(98304, 'x'));
  publish("big.bin", std::string(98305, 'x'));
  struct Case {
    std::string url, error;
  };
  for (const auto& c : std::vector<Case>{
           {"http://crl.kiv.test:8080/missing.crl", "CRL server did not return HTTP 200"},
           {"http://crl.kiv.test:8081/ca.crl", "CRL fetch failed; redirects and prohibited addresses are not allowed"},
           {"http://local.kiv.test:8080/ca.crl", "CRL host resolves to a prohibited local or metadata address"},
           {"http://mixed.kiv.test:8080/ca.crl", "CRL host resolves to a prohibited local or metadata address"},
           {"http://metadata.kiv.test/ca.crl", "CRL host resolves to a prohibited local or metadata address"},
           {"http://127.0.0.1:8080/ca.crl", "CRL host resolves to a prohibited local or metadata address"},
           {"http://nothing.kiv.test/ca.crl", "CRL host could not be resolved"},
           {"http://crl.kiv.test:8082/ca.crl", "CRL fetch failed; redirects and prohibited addresses are not allowed"},
           // Signed by another CA, whose name also differs: the last failing check is reported.
           {"http://crl.kiv.test:8080/other.crl", "CRL must cover the gateway certificate issuing CA"},
           {"http://crl.kiv.test:8080/ca-sha256.crl", "CRL signatures must use SHA-384 or SHA-512"},
           {"http://crl.kiv.test:8080/trailing.pem", "provide one PEM X509 CRL"},
           {"http://crl.kiv.test:8080/junk.bin", "CRL response is neither PEM nor DER X.509 CRL"},
           {"http://crl.kiv.test:8080/big.bin", "CRL response exceeds 96 KiB or could not be read"},
       }) {
    // Each failure must replace the recorded URL and error while the staged files, including the
    // earlier good CRL, stay equal to the snapshot.
    expectFailed(fetch(c.url), c.error);
    EXPECT_EQ(server_->certificates.CRLFetch.URL, c.url);
    EXPECT_EQ(server_->certificates.VPNFiles, staged.VPNFiles) << c.url;
  }
  // Text before a PEM block is dropped.
  auto leading = fetch("http://crl.kiv.test:8080/leading.pem");
  EXPECT_EQ(leading["crlFetch"]["status"], "succeeded");
  EXPECT_EQ(server_->certificates.VPNFiles["crl"].PEM, crl);

  // A URL refused by the rule records nothing.
  const vpnCRLFetch last = server_->certificates.CRLFetch;
  // An https URL fails the rule before the fetch begins, so the record of the previous attempt
  // must remain.
  auto refused = serve("POST", "/api/certificates/vpn-files/crl/fetch",
                       njson{{"url", "https://crl.kiv.test/ca.crl"}}.dump());
  expectError(refused, 400, "CRL URL must be an explicit HTTP file URL without credentials, query or fragment");
  EXPECT_EQ(server_->certificates.CRLFetch, last);
  // Every attempt is in the store and survives a reload.
  const certificateStore memory = server_->certificates;
  // Loading replaces the store in memory with the saved one, so the comparison below proves that
  // the save was complete.
  ASSERT_TRUE(loadCertificates(*server_));
  EXPECT_EQ(server_->certificates, memory);
}

// The fetch goes only where the service context sends it: without the
// management binding the peer's name server is out of reach, and an untrusted
// context file is reported as it is.
TEST_F(CRLFetch, TheManagementBindingCarriesTheFetch) {
  publish("ca.crl", m().der(m().crl()));
  // An empty VRF name leaves the sockets unbound, and without a prefix route they find no way to
  // the name server.
  writeContext("");
  expectFailed(fetch("http://crl.kiv.test:8080/ca.crl"), "CRL host could not be resolved");
  writeContext(kDevice, 0660);
  // The error comes from creating the dialer, and fetchCRL passes it on unchanged.
  expectFailed(fetch("http://crl.kiv.test:8080/ca.crl"), "untrusted service context");
  // Repeating the same URL with the binding restored shows that the two failures came from the
  // context file alone.
  writeContext(kDevice);
  EXPECT_EQ(fetch("http://crl.kiv.test:8080/ca.crl")["crlFetch"]["status"], "succeeded");
}

TEST_F(CRLFetch, WithoutAStagedCAAValidCRLFails) {
  // Clearing the set removes the gateway certificate along with the CA. With no leaf the later
  // issuer comparison is skipped, so the message about the missing CA is the one that remains.
  server_->certificates.VPNFiles.clear();
  publish("ca.crl", m().der(m().crl()));
  expectFailed(fetch("http://crl.kiv.test:8080/ca.crl"), "import the issuing CA before importing a CRL");
  EXPECT_TRUE(server_->certificates.VPNFiles.empty());
}

TEST_F(CRLFetch, AFailedSaveAnswers500) {
  publish("ca.crl", m().der(m().crl()));
  const certificateStore memory = server_->certificates;
  // Loosening the mode of the store directory makes the save fail while the fetch itself still
  // succeeds. The mode is put back before the final comparison.
  const std::string dir = tree_.path("state/certificates");
  ::chmod(dir.c_str(), 0755);
  expectError(serve("POST", "/api/certificates/vpn-files/crl/fetch",
                    njson{{"url", "http://crl.kiv.test:8080/ca.crl"}}.dump()),
              500, "could not save CRL fetch status");
  ::chmod(dir.c_str(), 0700);
  // The handler assigns its modified copy only after a successful save, so memory must match the
  // state before the request.
  EXPECT_EQ(server_->certificates, memory);
}

}  // namespace
}  // namespace kiv::management
