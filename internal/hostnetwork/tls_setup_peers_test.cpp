// The SSL VPN setup console through the real kiv-network program on its control
// socket: openssl signs the console's certificate request with a test CA and
// reads it back, a console account made through the route signs in with
// pamtester through kiv-vpn-auth, forwarding is read from the namespace's own
// sysctl, and a RADIUS identity store made through the route resolves with the
// real `ip` against a veth in this namespace.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_plan.h"
#include "hostnetwork/tls_setup_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/tempdir.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/process.h"
#include "platform/x509.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif
#ifndef KIV_VPN_AUTH_BIN
#error "KIV_VPN_AUTH_BIN names the kiv-vpn-auth program"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsetup::fixture;
using testsetup::kAddress;
using testsetup::modeOf;
using testsetup::readFile;

const std::string kOwner = std::string(32, '0') + std::string(32, 'd');
constexpr char kVPN[] = "/etc/kiv/vpn";

kivtest::ParsedAnswer<json> setup(const json& body) {
  return kivtest::networkCallJSON<json>("POST", "/network/tls/setup", body.dump(), kOwner);
}
kivtest::ParsedAnswer<json> status() { return kivtest::networkCallJSON<json>("GET", "/network/tls/setup", "", kOwner); }

platform::ProcessResult run(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
  platform::ProcessOptions o;
  o.input = std::move(input);
  return platform::runProcess(platform::Context::background().withTimeout(60s), argv[0],
                              std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

std::string vpn(const std::string& name) { return std::string(kVPN) + "/" + name; }

class TLSSetupPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(kivtest::prepareNetworkHost());
    ASSERT_TRUE(::mkdir("/var/lib/kiv-network", 0700) == 0 || errno == EEXIST);
    ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  }
  void TearDown() override { EXPECT_EQ(daemon.stop(), 0) << daemon.logTail(); }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess daemon;
};

TEST_F(TLSSetupPeers, ARequestSignedByOpenSSLBecomesTheSelectedIdentity) {
  auto made = setup({{"action", "generate-csr"},
                     {"address", kAddress},
                     {"commonName", "vpn.example.test"},
                     {"dnsNames", "a.example.test"}});
  ASSERT_EQ(made.status, 200) << made.raw << daemon.logTail();
  EXPECT_EQ(modeOf(kVPN), 0700u);
  EXPECT_EQ(modeOf("/var/lib/kiv-vpn"), 0700u);
  EXPECT_EQ(modeOf(vpn("console-pending-csr-key.pem")), 0600u);
  const std::string pem = made.body["csr"]["pem"];
  EXPECT_EQ(made.body["csr"]["dnsNames"], json::parse(R"(["vpn.example.test","a.example.test"])"));

  const std::string csr = tree.write("request.csr", pem);
  auto text = run({"/usr/bin/openssl", "req", "-in", csr, "-noout", "-text", "-verify"});
  ASSERT_EQ(text.exitStatus, 0) << text.output;
  EXPECT_NE(text.output.find("Subject: CN = vpn.example.test\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("DNS:vpn.example.test, DNS:a.example.test, IP Address:203.0.113.5"), std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("Signature Algorithm: sha384WithRSAEncryption"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("X509v3 Extended Key Usage: \n                    TLS Web Server Authentication\n"),
            std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("Public-Key: (3072 bit)"), std::string::npos) << text.output;

  // A file of that name from before is kept as its backup.
  const std::string h = platform::hexEncode(platform::sha256(pem).substr(0, 8));
  const std::string cert = vpn("console-server-" + h + ".pem"), key = vpn("console-server-key-" + h + ".pem");
  ASSERT_OK(platform::atomicReplace(cert, "previous certificate", {}));

  tree.write("ca.pem", fixture("ca.pem"));
  tree.write("ca.key", fixture("ca.key"));
  tree.write("server.ext",
             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:vpn.example.test,DNS:a.example.test,IP:203.0.113.5\n");
  auto sign = run({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", tree.path("ca.pem"), "-CAkey",
                   tree.path("ca.key"), "-set_serial", "7", "-days", "30", "-sha384", "-extfile",
                   tree.path("server.ext"), "-out", tree.path("signed.pem")});
  ASSERT_EQ(sign.exitStatus, 0) << sign.output;
  const std::string chain = tree.read("signed.pem") + fixture("ca.pem");

  auto wrong = setup({{"action", "import-signed-certificate"}, {"address", "203.0.113.6"}, {"certificate", chain}});
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.body["error"], "Outside address differs from the pending CSR");

  auto imported = setup({{"action", "import-signed-certificate"}, {"address", kAddress}, {"certificate", chain}});
  ASSERT_EQ(imported.status, 200) << imported.raw << daemon.logTail();
  EXPECT_EQ(imported.body["certificate"], cert);
  EXPECT_EQ(imported.body["private_key"], key);
  EXPECT_EQ(imported.body["certificateReady"], true);
  EXPECT_EQ(imported.body["subject"], "vpn.example.test");
  EXPECT_FALSE(imported.body.contains("csr"));
  EXPECT_EQ(imported.raw.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(readFile(cert), chain);
  EXPECT_TRUE(readFile(key)->starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(readFile(cert + ".before-csr-" + h), "previous certificate");
  EXPECT_FALSE(readFile(key + ".before-csr-" + h));
  EXPECT_FALSE(readFile(vpn("console-pending-csr.json")));
  EXPECT_FALSE(readFile(vpn("console-pending-csr-key.pem")));
  EXPECT_EQ(readFile(vpn("console-server-identity.json")),
            R"({"certificate":"console-server-)" + h + R"(.pem","private_key":"console-server-key-)" + h + R"(.pem"})");
}

TEST_F(TLSSetupPeers, TemporaryAndUploadedIdentitiesWaitForAnActiveSSLVPN) {
  const auto before = std::chrono::system_clock::now();
  auto temporary = setup({{"action", "temporary-certificate"}, {"address", kAddress}});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(temporary.status, 200) << temporary.raw << daemon.logTail();
  EXPECT_EQ(temporary.body["certificateReady"], true);
  auto cert = platform::parseCertificatePEM(*readFile(vpn("console-server.pem")));
  auto key = platform::parsePrivateKeyPEM(*readFile(vpn("console-server-key.pem")));
  ASSERT_TRUE(cert && key);
  EXPECT_TRUE(key->isRSA());
  EXPECT_EQ(key->bits(), 3072);
  EXPECT_TRUE(key->matches(*cert));
  EXPECT_EQ(cert->notAfter() - cert->notBefore(), 14 * 24h + 60s);
  EXPECT_GE(cert->notBefore(), std::chrono::floor<std::chrono::seconds>(before) - 60s);
  EXPECT_LE(cert->notBefore(), after - 60s);
  EXPECT_EQ(cert->ipAddresses(), std::vector<std::string>{kAddress});

  auto p256 = setup({{"action", "upload-certificate"}, {"address", kAddress},
                     {"certificate", fixture("server-p256.pem")}, {"privateKey", fixture("server-p256.key")}});
  EXPECT_EQ(p256.status, 422);
  EXPECT_EQ(p256.body["error"], "Use an EC key of at least 384 bits");

  // An active SSL VPN keeps the identity it was started with.
  tlsState active{1, testtls::tree(testtls::plan()), std::nullopt, ""};
  ASSERT_OK(platform::atomicReplace("/var/lib/kiv-network/tls.json", encodeTLSState(active), {}));
  const std::string inUse = *readFile(vpn("console-server.pem"));
  for (const json& body : {json{{"action", "upload-certificate"}, {"address", kAddress},
                                {"certificate", fixture("server-p384.pem")}, {"privateKey", fixture("server-p384.key")}},
                           json{{"action", "temporary-certificate"}, {"address", kAddress}}}) {
    auto refused = setup(body);
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(refused.body["error"], "Stop SSL VPN before replacing its server identity");
  }
  EXPECT_EQ(readFile(vpn("console-server.pem")), inUse);
  ASSERT_EQ(::unlink("/var/lib/kiv-network/tls.json"), 0);

  auto uploaded = setup({{"action", "upload-certificate"}, {"address", kAddress},
                         {"certificate", fixture("server-p384.pem")}, {"privateKey", fixture("server-p384.key")}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
  EXPECT_EQ(uploaded.body["certificatePEM"], fixture("server-p384.pem"));
}

TEST_F(TLSSetupPeers, ClientTrustAndARadiusStoreMadeThroughTheRouteAreUsable) {
  auto trust = setup({{"action", "client-trust"}, {"certificate", fixture("ca.pem")}, {"crl", fixture("crl.pem")}});
  ASSERT_EQ(trust.status, 200) << trust.raw << daemon.logTail();
  EXPECT_EQ(trust.body["clientTrustReady"], true);
  EXPECT_EQ(trust.body["client_ca"], vpn("console-client-ca.pem"));
  EXPECT_EQ(trust.body["crl"], vpn("console-client-ca.crl.pem"));

  const std::string secret = "a RADIUS secret of some length";
  json store{{"action", "identity-store"},          {"storeName", "Campus"},
             {"storeType", "radius"},               {"authAddress", "192.0.2.50:1812"},
             {"acctAddress", "192.0.2.50:1813"},    {"sourceAddress", "192.0.2.10"},
             {"secret", secret}};
  auto created = setup(store);
  ASSERT_EQ(created.status, 200) << created.raw;
  ASSERT_EQ(created.body["identityStores"].size(), 3u);
  const std::string id = created.body["identityStores"][2]["id"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(id.starts_with("store-"));
  const std::string secretFile = vpn("identity-store-" + id + ".secret");
  EXPECT_EQ(created.body["identityStores"][2]["radius"]["secret_file"], secretFile);
  EXPECT_EQ(modeOf(secretFile), 0600u);
  EXPECT_EQ(readFile(secretFile), secret);
  EXPECT_EQ(created.raw.find(secret), std::string::npos);

  store["storeId"] = id;
  store.erase("secret");
  store["storeName"] = "Campus NPS";
  auto replaced = setup(store);
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_EQ(replaced.body["identityStores"][2]["name"], "Campus NPS");
  EXPECT_EQ(readFile(secretFile), secret);

  // The source address on a link of this namespace, the server on its subnet.
  ASSERT_EQ(run({"/usr/sbin/ip", "link", "add", "kivsrc0", "type", "veth", "peer", "name", "kivsrc1"}).exitStatus, 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "address", "add", "192.0.2.10/24", "dev", "kivsrc0"}).exitStatus, 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "kivsrc1", "up"}).exitStatus, 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "kivsrc0", "up"}).exitStatus, 0);
  Server server;
  server.EnableManagement = true;
  sslvpnruntime::TLSRuntime runtime = testtls::plan().runtime;
  runtime.IdentityStore = id;
  auto resolved = server.tlsResolveIdentity(platform::Context::background().withTimeout(30s), runtime);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(runtime.AuthBackend, "radius");
  EXPECT_TRUE(tlsRuntimeAuthenticationValid(runtime));
  (void)run({"/usr/sbin/ip", "link", "del", "kivsrc0"});
}

TEST_F(TLSSetupPeers, AConsoleAccountSignsInThroughPAMAndForwardingIsReadFromTheKernel) {
  const std::string line = std::string("auth required pam_exec.so expose_authtok ") + KIV_VPN_AUTH_BIN + "\n";
  // The sandbox's /etc is an overlay: the service file goes with the test.
  platform::AtomicOptions readable;
  readable.mode = 0644;
  ASSERT_OK(platform::atomicReplace("/etc/pam.d/kiv-vpn-local", line, readable));
  auto signIn = [](const std::string& user, const std::string& password) {
    return run({"/usr/bin/pamtester", "kiv-vpn-local", user, "authenticate"}, password + "\n").exitStatus;
  };

  auto made = setup({{"action", "user"}, {"username", "alice"}, {"password", "alice's first password"}});
  ASSERT_EQ(made.status, 200) << made.raw << daemon.logTail();
  EXPECT_EQ(made.body["user_store"], "/var/lib/kiv-vpn/console-users.json");
  EXPECT_EQ(made.body["users"][0]["username"], "alice");
  EXPECT_EQ(made.body["users"][0]["protocols"], json::parse(R"(["tls-password"])"));
  EXPECT_EQ(made.raw.find("alice's first password"), std::string::npos);
  EXPECT_EQ(signIn("alice", "alice's first password"), 0);
  EXPECT_NE(signIn("alice", "alice's other password"), 0);

  ASSERT_EQ(setup({{"action", "reset-password"}, {"username", "alice"}, {"password", "alice's second password"}}).status,
            200);
  EXPECT_NE(signIn("alice", "alice's first password"), 0);
  EXPECT_EQ(signIn("alice", "alice's second password"), 0);
  ASSERT_EQ(setup({{"action", "disable-user"}, {"username", "alice"}}).status, 200);
  EXPECT_NE(signIn("alice", "alice's second password"), 0);
  auto listed = status();
  EXPECT_EQ(listed.body["users"][0]["enabled"], false);

  ASSERT_EQ(setup({{"action", "certificate-user"}, {"username", "carol"}}).status, 200);
  auto refused = setup({{"action", "reset-password"}, {"username", "carol"}, {"password", "carol's new password"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"], "Cannot update the local SSL VPN account");
  ASSERT_EQ(setup({{"action", "delete-user"}, {"username", "alice"}}).status, 200);
  auto store = json::parse(*readFile("/var/lib/kiv-vpn/console-users.json"));
  EXPECT_EQ(store.dump().find("alice"), std::string::npos);
  EXPECT_NE(store.dump().find("carol"), std::string::npos);

  // While another maintenance holds its lock the console changes nothing.
  auto lock = platform::openNoFollow("/run/kiv-maintenance/lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock) << lock.error().message();
  // kiv-network answers before it lets its own hold of the lock go.
  bool locked = ::flock(lock->get(), LOCK_EX | LOCK_NB) == 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !locked && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    locked = ::flock(lock->get(), LOCK_EX | LOCK_NB) == 0;
  }
  ASSERT_TRUE(locked) << std::strerror(errno);
  auto busy = setup({{"action", "delete-user"}, {"username", "carol"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "another maintenance operation is active");
  ::flock(lock->get(), LOCK_UN);
  EXPECT_NE(readFile("/var/lib/kiv-vpn/console-users.json")->find("carol"), std::string::npos);

  ASSERT_EQ(run({"/usr/sbin/sysctl", "-w", "net.ipv4.ip_forward=0"}).exitStatus, 0);
  EXPECT_EQ(status().body["forwardingEnabled"], false);
  ASSERT_EQ(run({"/usr/sbin/sysctl", "-w", "net.ipv4.ip_forward=1"}).exitStatus, 0);
  auto on = status();
  EXPECT_EQ(on.body["forwardingEnabled"], true);
  // No systemd here: the unit's enablement cannot be read.
  EXPECT_EQ(on.body["forwardingPersistent"], false);
  EXPECT_EQ(on.body["webCertificate"], nullptr);
}

}  // namespace
}  // namespace kiv::hostnetwork
