// The staged IKEv2 gateway files and client certificates through the real
// kiv-api with curl, openssl making the material, a restart reading them back,
// strongSwan's charon loading the four staged files through swanctl, and the
// VPN profile routes through the real kiv-network and the profile script's
// stand-in.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kivtest/assert_ok.h"
#include "kivtest/charon.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "management/network_testing.h"
#include "management/program_testing.h"
#include "management/vpn_files_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;
using namespace std::chrono_literals;

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

constexpr char kStore[] = "/var/lib/kiv/certificates/store.json";
constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kScript[] = "/etc/kiv/runtime/scripts/kiv-vpn-profiles.py";

Client signInAgain() {
  auto login = curl("POST", "/api/login", signedIn(curl("GET", "/api/status", {})), credentials("admin1"));
  EXPECT_EQ(login.status, 200) << login.body;
  return signedIn(login);
}

std::string pemOf(const Answer& download) { return njson::parse(download.body).value("pem", ""); }

TEST(VPNFilesProgram, StagedFilesAndClientsSurviveARestartAndCharonLoadsThem) {
  kivtest::TempTree tree;
  VPNMaterial m;
  // An RSA gateway whose key is uploaded as PKCS #1.
  const std::string rsaKey = openssl({"rsa", "-in", fixturePath("root.key"), "-traditional"});
  ASSERT_TRUE(rsaKey.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  const std::string rsaGateway = m.issueFor(fixturePath("root.key"), VPNMaterial::kGatewayExt, "/CN=vpn.example.test");
  const std::string crl = m.crl();
  const std::string client = m.issue(
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n", "/CN=alice");
  njson inventory;
  std::string clientID;
  {
    Api api(tree, programEnv(tree));
    ASSERT_TRUE(serving()) << api.err();
    Client admin = setUpAdministrator();
    auto empty = curl("GET", "/api/certificates/vpn-files", admin);
    EXPECT_EQ(empty.body,
              R"({"crlFetch":{"url":"","status":"never"},"files":[],"installationCommand":"sudo kiv certificates-vpn-install","installationRequired":true})"
              "\n");
    for (const auto& [kind, text] : std::vector<std::pair<std::string, std::string>>{
             {"certificate", rsaGateway}, {"private_key", rsaKey}, {"ca_certificate", m.caPEM}, {"crl", crl}}) {
      auto staged = curl("POST", "/api/certificates/vpn-files/" + kind, admin,
                         njson{{"pem", text}, {"filename", kind + ".pem"}}.dump());
      ASSERT_EQ(staged.status, 200) << kind << ": " << staged.body;
    }
    inventory = njson::parse(curl("GET", "/api/certificates/vpn-files", admin).body);
    ASSERT_EQ(inventory["files"].size(), 4u);
    for (const auto& row : inventory["files"]) {
      EXPECT_EQ(row["keyMatch"], true) << row.dump();
      EXPECT_FALSE(row.contains("validationError")) << row.dump();
    }
    auto key = curl("GET", "/api/certificates/vpn-files/private_key/download", admin);
    EXPECT_EQ(key.status, 403);
    EXPECT_EQ(key.body, "{\"error\":\"private keys cannot be downloaded\"}\n");

    auto imported = curl("POST", "/api/certificates/clients", admin, njson{{"certificatePEM", client}}.dump());
    ASSERT_EQ(imported.status, 201) << imported.body;
    clientID = njson::parse(imported.body)["fingerprint"];

    // The key is stored as PKCS #8 and goes nowhere else.
    const auto store = njson::parse(slurp(kStore));
    EXPECT_TRUE(store["vpnFiles"]["private_key"]["pem"].get<std::string>().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(api.out().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(api.err().find("PRIVATE KEY"), std::string::npos);
    api.signal(SIGTERM);
    EXPECT_EQ(api.wait(), 0) << api.err();
  }
  Api api(tree, programEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = signInAgain();
  auto again = njson::parse(curl("GET", "/api/certificates/vpn-files", admin).body);
  EXPECT_EQ(again["files"], inventory["files"]);
  auto clients = njson::parse(curl("GET", "/api/certificates/clients", admin).body);
  ASSERT_EQ(clients["certificates"].size(), 1u);
  EXPECT_EQ(clients["certificates"][0]["fingerprint"], clientID);

  // The four files as the operator's install would place them, for charon.
  const std::string dir = tree.mkdir("swanctl");
  for (const char* sub : {"x509", "x509ca", "x509crl", "private"}) tree.mkdir(std::string("swanctl/") + sub);
  const auto store = njson::parse(slurp(kStore));
  tree.write("swanctl/x509/kiv-server.pem", pemOf(curl("GET", "/api/certificates/vpn-files/certificate/download", admin)));
  tree.write("swanctl/x509ca/kiv-ca.pem", pemOf(curl("GET", "/api/certificates/vpn-files/ca_certificate/download", admin)));
  tree.write("swanctl/x509crl/kiv-ca.crl", pemOf(curl("GET", "/api/certificates/vpn-files/crl/download", admin)));
  tree.write("swanctl/private/kiv-server-key.pem", store["vpnFiles"]["private_key"]["pem"].get<std::string>());
  tree.write("swanctl/swanctl.conf", "");
  api.signal(SIGTERM);
  EXPECT_EQ(api.wait(), 0) << api.err();

  kivtest::Charon charon(tree, kivtest::kCharonCredentialPlugins);
  ASSERT_EQ(::access(charon.socket().c_str(), F_OK), 0) << charon.output();
  platform::ProcessOptions o;
  o.addEnv = {"SWANCTL_DIR=" + dir};
  auto load = platform::runProcess(platform::Context::background().withTimeout(30s), "/usr/sbin/swanctl",
                                   {"--load-creds", "--noprompt", "--uri", "unix://" + charon.socket()}, o);
  EXPECT_EQ(load.exitStatus, 0) << load.output << load.errorOutput;
  for (const std::string& line : {"loaded certificate from '" + dir + "/x509/kiv-server.pem'",
                                  "loaded certificate from '" + dir + "/x509ca/kiv-ca.pem'",
                                  "loaded certificate from '" + dir + "/x509crl/kiv-ca.crl'",
                                  "loaded private key from '" + dir + "/private/kiv-server-key.pem'"})
    EXPECT_NE(load.output.find(line), std::string::npos) << line << "\n" << load.output;
  auto certs = platform::runProcess(platform::Context::background().withTimeout(30s), "/usr/sbin/swanctl",
                                    {"--list-certs", "--uri", "unix://" + charon.socket()}, o);
  EXPECT_NE(certs.output.find("vpn.example.test"), std::string::npos) << certs.output;
  EXPECT_NE(certs.output.find("Kiv VPN CA"), std::string::npos) << certs.output;
}

// What the profile script found staged for each run, in order.
std::vector<njson> scriptRuns(const std::string& record) {
  std::vector<njson> out;
  std::istringstream lines(slurp(record));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(njson::parse(line));
  return out;
}

TEST(VPNProfilesProgram, MaterialAndCredentialsReachTheProfileScript) {
  kivtest::TempTree tree;
  VPNMaterial m;
  const std::string crl = m.crl();
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  ASSERT_OK(bus.start());
  ASSERT_OK(nm.start(bus));
  ASSERT_OK(kivtest::prepareNetworkHost());
  for (const char* d : {"/etc/kiv/runtime", "/etc/kiv/runtime/scripts"})
    ASSERT_TRUE(::mkdir(d, 0755) == 0 || errno == EEXIST) << d;
  std::ofstream(kScript) << slurp(std::string(KIV_SOURCE_DIR) + "/standins/kiv-vpn-profiles.py");
  ASSERT_EQ(::chmod(kScript, 0644), 0);
  const std::string record = tree.path("actions.jsonl");
  ASSERT_EQ(::setenv("KIV_VPN_PROFILES_STANDIN_RECORD", record.c_str(), 1), 0);

  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Env env = programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kSocket;
  Api api(tree, env);
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();
  for (const auto& [kind, text] : std::vector<std::pair<std::string, std::string>>{
           {"certificate", m.certificatePEM}, {"private_key", m.keyPEM}, {"ca_certificate", m.caPEM}, {"crl", crl}})
    ASSERT_EQ(curl("POST", "/api/certificates/vpn-files/" + kind, admin,
                   njson{{"pem", text}, {"filename", kind + ".pem"}}.dump())
                  .status,
              200)
        << kind;

  auto material = curl("POST", "/api/vpn/profiles/material", admin, "{}");
  EXPECT_EQ(material.status / 100, 2) << material.body << network.logTail();
  const auto store = njson::parse(slurp(kStore));
  auto runs = scriptRuns(record);
  ASSERT_FALSE(runs.empty()) << network.logTail();
  EXPECT_EQ(runs.back()["action"], "material");
  njson expected = njson::object();
  for (const char* kind : {"certificate", "private_key", "ca_certificate", "crl"})
    expected[kind] = store["vpnFiles"][kind]["pem"];
  EXPECT_EQ(runs.back()["input"], expected);

  const std::string psk = "Z9!" + std::string(37, 'q');
  auto short31 = curl("POST", "/api/vpn/profiles/credentials", admin,
                      njson{{"reference", "branch-1"}, {"secret", psk.substr(0, 31)}}.dump());
  EXPECT_EQ(short31.status, 422);
  EXPECT_EQ(short31.body,
            "{\"error\":\"Enter a credential reference and a PSK containing 32 through 128 characters\"}\n");
  auto set = curl("POST", "/api/vpn/profiles/credentials", admin,
                  njson{{"reference", "branch-1"}, {"secret", psk}}.dump());
  EXPECT_EQ(set.status / 100, 2) << set.body << network.logTail();
  runs = scriptRuns(record);
  EXPECT_EQ(runs.back()["action"], "credential");
  EXPECT_EQ(runs.back()["input"], (njson{{"reference", "branch-1"}, {"secret", psk}}));
  auto listed = curl("GET", "/api/vpn/profiles/credentials", admin);
  EXPECT_EQ(listed.status, 200) << listed.body;
  // The stand-in lists the member names it was handed, relayed as it answered.
  EXPECT_NE(listed.body.find("\"secret\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(psk), std::string::npos) << listed.body;
  // The secret is neither kept nor logged by kiv-api.
  EXPECT_EQ(slurp(kStore).find(psk), std::string::npos);
  EXPECT_EQ(api.out().find(psk), std::string::npos);
  EXPECT_EQ(api.err().find(psk), std::string::npos);
  EXPECT_EQ(api.err().find("PRIVATE KEY"), std::string::npos);

  auto status = curl("GET", "/api/vpn/profiles/status", admin);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(njson::parse(status.body)["neighbors"].is_array()) << status.body;
  EXPECT_EQ(network.stop(), 0) << network.logTail();
  ::unsetenv("KIV_VPN_PROFILES_STANDIN_RECORD");
}

}  // namespace
}  // namespace kiv::management
