// The management address transition against the sandbox's own /etc/kiv, with
// the real caddy judging every web front configuration and the real openssl
// reading the certificate; firewalld and systemd answer through the fake runner.
#include "hostnetwork/transition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hostnetwork/safety.h"
#include "kivtest/fake_runner.h"
#include "kivtest/golden.h"
#include "kivtest/tempdir.h"
#include "platform/encoding.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

namespace fs = std::filesystem;
using kivtest::FakeRunner;
using platform::Context;

const std::string kOld = "10.0.0.10";
const std::string kNew = "10.0.0.20";
// The rule spells out the address in kNew, so a change to one needs the same change in the other.
// The firewall expectations below embed this text in their arguments.
const std::string kRule =
    "rule family=\"ipv4\" destination address=\"10.0.0.20\" port port=\"443\" "
    "protocol=\"tcp\" accept";
// installTree() does not create this file, so a test has management host names only if it installs
// them itself.
const std::string kHostnamesJSON = "/etc/kiv/management-hostnames.json";
// Serves both as the call the fake runner expects and as the arguments for running caddy directly
// in expectCaddyAccepts().
const std::vector<std::string> kValidate = {"validate", "--config", "/etc/kiv/Caddyfile",
                                            "--adapter", "caddyfile"};

// A file that cannot be opened reads as an empty string, so tests that care about absence check
// fs::exists separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// lstat reports on a symbolic link itself, not its target. The mask drops the file type and keeps
// the permission, set-id and sticky bits, so modes compare directly with literals such as 0640.
Stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// One run of the real caddy: the configuration it judged and its verdict.
struct CaddyRun {
  std::string config;
  bool ok = false;
  std::string output;
};

// Each test works on the real paths under /etc/kiv and gives files to other owners, so the suite
// needs root and a disposable sandbox with the groups kiv and kiv-web. Tests share these paths and
// must not run in parallel.
class Transitions : public ::testing::Test {
 protected:
  // The XDG variables point the real caddy's data and configuration directories into the temporary
  // tree, so it writes nothing to the home directory of the account running the tests.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", tree.mkdir("xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tree.mkdir("xdg-config").c_str(), 1);
    kiv = *groupID("kiv");
    kivWeb = *groupID("kiv-web");
    installTree();

    // This is the directory installTree() deletes, so no journal from an earlier test is found
    // here.
    server.StateDir = "/var/lib/kiv-network";
    server.EnableManagement = true;
    // Every command goes to the fake first, which checks it against the script. Only a caddy call
    // that the fake lets succeed is then run for real, and the real verdict replaces the fake one.
    // A systemctl restart is therefore never performed, and a caddy call scripted to fail would
    // not reach the binary.
    server.Run = [this](const Context& c, const std::string& program,
                        const std::vector<std::string>& args) {
      auto r = fake(c, program, args);
      if (program != kCaddy || !r.ok()) return r;
      auto real = commandProcess(c, program, args);
      // The Caddyfile is read here, at the time of the call, because later phases overwrite it.
      caddy.push_back({readFile(kCaddyfilePath), real.ok(), real.output});
      return real;
    };
  }

  // A freshly installed appliance: management address 10.0.0.10 on eth0, a
  // self-signed certificate, no host names, kiv-api on loopback TCP.
  void installTree() {
    // Starting from nothing lets a test call this again in the middle, as PrepareRefusals does for
    // each case. A failed ASSERT in here leaves only this function, not the calling test.
    fs::remove_all("/etc/kiv");
    fs::remove_all("/var/lib/kiv-network");
    for (const char* d : {"/etc/kiv", "/etc/kiv/identity", "/etc/kiv/tls", "/etc/kiv/runtime",
                          "/etc/kiv/runtime/bin", "/etc/kiv/runtime/web"})
      ASSERT_EQ(::mkdir(d, 0755), 0) << d;
    // The code under test runs caddy by its installed path, so the link makes that path reach the
    // system's binary.
    ASSERT_EQ(::symlink("/usr/bin/caddy", kCaddy), 0);
    certificate("/etc/kiv/tls/appliance", "subjectAltName=DNS:appliance.example,IP:" + kOld);
    // certificate() leaves the key at 0600 for root; the installed state also lets the group
    // kiv-web read it.
    ASSERT_EQ(::chown(kCertificateKeyPath, 0, kivWeb), 0);
    ASSERT_EQ(::chmod(kCertificateKeyPath, 0640), 0);
    installed = readFile(kCertificatePath);
    // The identity copy starts with the same bytes as the web front's certificate.
    // expectCertificate() relies on this to tell a newly issued certificate from the installed
    // one.
    install(kIdentityCertificatePath, installed, 0644);
    install(kManagementIdentityPath, R"({"interface":"eth0","address":"10.0.0.10"})", 0644);
    install(kAPIEnvPath, "KIV_LISTEN=127.0.0.1:8080\nKIV_ORIGIN=https://10.0.0.10\n", 0640, kiv);
    // proxy() reads api.env to choose the upstream, so this must come after api.env is installed.
    install(kCaddyfilePath, proxy({kOld}, {}), 0644);
    // Taken last, so that it records the complete installed state that a rollback has to
    // reproduce.
    before = snapshot();
  }

  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // An existing file is truncated and rewritten in place. The mode is set explicitly at the end,
  // so the result depends neither on the umask nor on the mode the file had before.
  void install(const std::string& path, const std::string& content, mode_t mode, gid_t gid = 0) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chown(path.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Runs outside server.Run, so these calls need no expectation in the fake and do not disturb its
  // script.
  std::string openssl(const std::vector<std::string>& args) {
    auto r = platform::runProcess(Context::background(), "/usr/bin/openssl", args);
    EXPECT_FALSE(r.error) << r.output;
    return r.output;
  }

  // <base>.crt and <base>.key: a self-signed EC certificate with `ext`.
  void certificate(const std::string& base, const std::string& ext) {
    // The critical key usage and the DNS name are there to be checked again in
    // expectCertificate(), which shows that reissuing keeps them.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", base + ".key", "-out", base + ".crt", "-days", "30", "-subj",
             "/CN=appliance", "-addext", ext, "-addext", "keyUsage=critical,digitalSignature"});
    ::chmod((base + ".crt").c_str(), 0644);
    ::chmod((base + ".key").c_str(), 0600);
  }

  // Two management DNS names with their certificate pair.
  void hostNames() {
    // The pair belongs with the names: a configuration with names but no certificate for them is
    // refused by caddy, as ARejectedConfigurationIsRolledBackToTheOldOne shows.
    install(kHostnamesJSON, R"(["kiv.example.com","admin.example.com"])", 0644);
    certificate("/etc/kiv/tls/management-hostnames",
                "subjectAltName=DNS:kiv.example.com,DNS:admin.example.com");
  }

  // Every management file with its mode and group, and whether origins exist.
  std::map<std::string, std::pair<std::string, Stat>> snapshot() {
    std::map<std::string, std::pair<std::string, Stat>> s;
    for (const auto& p : transitionPaths()) s[p] = {readFile(p), statOf(p)};
    // The origins file is optional, so it gets an entry only when present. The size of the map
    // then tells whether it exists.
    if (fs::exists(kOriginsPath)) s[kOriginsPath] = {readFile(kOriginsPath), statOf(kOriginsPath)};
    return s;
  }

  // Compares content, mode, group and owner with the last snapshot in `before`. A test that alters
  // the installed files on purpose must take a new snapshot first.
  void expectRestored() {
    const auto now = snapshot();
    // An origins file left behind, or one wrongly removed, shows up as a different size. Stopping
    // here also keeps at() below from throwing on a missing path.
    ASSERT_EQ(now.size(), before.size());
    for (const auto& [path, was] : before) {
      SCOPED_TRACE(path);
      EXPECT_EQ(now.at(path).first, was.first);
      EXPECT_EQ(now.at(path).second.mode, was.second.mode);
      EXPECT_EQ(now.at(path).second.gid, was.second.gid);
      EXPECT_EQ(now.at(path).second.uid, 0u);
    }
  }

  Request request(const std::string& address = "10.0.0.20/24") {
    Request r;
    r.interface = "eth0";
    r.method = "static";
    r.addresses = {address};
    r.gateway = "10.0.0.1";
    return r;
  }

  // A pending record as preparation journals it.
  Transaction prepared(const Request& r) {
    // A refusal is reported but does not stop the test, and tx.transition then stays empty.
    // Callers that go on to dereference it depend on preparation having succeeded.
    auto t = prepareTransition(server, ctx, r);
    EXPECT_TRUE(t) << t.error().message();
    Transaction tx;
    tx.id = platform::base64URLEncode(std::string(32, '\x11'));
    tx.owner = std::string(64, 'b');
    tx.status = "pending";
    // Two minutes ahead, so the record is still unexpired while the test runs.
    tx.expiresAt =
        platform::SystemTime(std::chrono::system_clock::now()) + std::chrono::seconds(120);
    tx.request = r;
    tx.checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/3";
    tx.connectionUUID = "3f0b7a52-8a4e-4c61-9a0e-1d2c3b4a5f60";
    tx.original = request(kOld + "/24");
    if (t && *t) tx.transition = **t;
    return tx;
  }

  // The script for a move with firewalld running: find the interface's zone, ask whether the rule
  // exists, and add it because the answer is no. None of the calls has --permanent, since the
  // lasting rule waits for confirmation.
  void expectActivationFirewall() {
    fake.expect(kFirewallCmd, {"--state"}).returns("running\n");
    fake.expect(kFirewallCmd, {"--get-zone-of-interface=eth0"}).returns("public\n");
    fake.expect(kFirewallCmd, {"--zone=public", "--query-rich-rule=" + kRule}).fails("no\n");
    fake.expect(kFirewallCmd, {"--zone=public", "--add-rich-rule=" + kRule}).returns("success\n");
  }
  // Validation comes before the restart, so a configuration that caddy rejects never reaches the
  // service.
  void expectRestart() {
    fake.expect(kCaddy, kValidate);
    fake.expect(kSystemctl, {"restart", "kiv-web.service"});
  }

  // The real caddy's verdict on the configuration as it stands now.
  void expectCaddyAccepts() {
    // Calls caddy directly, so it consumes no expectation and adds nothing to the `caddy` list
    // whose size the tests check.
    auto r = commandProcess(ctx, kCaddy, kValidate);
    EXPECT_TRUE(r.ok()) << r.output;
  }

  // Must run before confirmation: it compares with the identity copy, which still holds the
  // installed certificate until then.
  void expectCertificate(const std::vector<std::string>& addresses) {
    const std::string sans = openssl({"x509", "-in", kCertificatePath, "-noout", "-ext",
                                      "subjectAltName,keyUsage", "-subject", "-issuer"});
    std::string ips;
    for (const auto& a : addresses) ips += ", IP Address:" + a;
    EXPECT_EQ(sans, "X509v3 Subject Alternative Name: \n    DNS:appliance.example" + ips +
                        "\nX509v3 Key Usage: critical\n    Digital Signature\n"
                        "subject=CN = appliance\nissuer=CN = appliance\n");
    // Equal public keys prove that the new certificate was made for the installed key, which was
    // not replaced.
    EXPECT_EQ(openssl({"x509", "-in", kCertificatePath, "-noout", "-pubkey"}),
              openssl({"pkey", "-in", kCertificateKeyPath, "-pubout"}));
    // A different serial proves that the certificate was really issued again and is not the
    // installed one.
    EXPECT_NE(openssl({"x509", "-in", kCertificatePath, "-noout", "-serial"}),
              openssl({"x509", "-in", kIdentityCertificatePath, "-noout", "-serial"}));
    // Valid from five minutes ago for 365 days.
    const auto now = std::chrono::system_clock::now();
    auto dates = openssl({"x509", "-in", kCertificatePath, "-noout", "-dateopt", "iso_8601",
                          "-startdate", "-enddate"});
    const auto nl = dates.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // A first line such as "notBefore=2030-01-02 03:04:05Z" has its date at offset 10 and its time
    // at 21. Joining them with "T" gives the RFC 3339 form the parser takes.
    auto start = platform::parseRFC3339(dates.substr(10, 10) + "T" + dates.substr(21, nl - 21));
    const std::string endLine = dates.substr(nl + 1);
    // "notAfter=" is one character shorter, so the offsets are 9 and 20; the time with its "Z" is
    // nine characters.
    auto end = platform::parseRFC3339(endLine.substr(9, 10) + "T" + endLine.substr(20, 9));
    ASSERT_TRUE(start && end) << dates;
    // The ten seconds allow for the time between issuing the certificate and this check.
    EXPECT_LE(std::chrono::abs(*start - (now - std::chrono::minutes(5))), std::chrono::seconds(10));
    // The end is 365 days after issue and the start five minutes before it, so the whole span is
    // 365 days and five minutes.
    EXPECT_EQ(*end - *start, std::chrono::days(365) + std::chrono::minutes(5));
  }

  kivtest::TempTree tree;
  FakeRunner fake;
  Server server;
  Context ctx = Context::background();
  // In order of the calls, so in a full cycle index 0 is the activation and index 1 the rollback.
  std::vector<CaddyRun> caddy;
  std::string installed;  // the certificate as installed
  std::map<std::string, std::pair<std::string, Stat>> before;
  gid_t kiv = 0, kivWeb = 0;
};

TEST_F(Transitions, PrepareCopiesEveryManagementFileAndChangesNothing) {
  auto t = prepareTransition(server, ctx, request());
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->has_value());
  const Transition& tr = **t;
  EXPECT_EQ(tr.oldAddress, kOld);
  EXPECT_EQ(tr.newAddress, kNew);
  EXPECT_EQ(tr.interface, "eth0");
  EXPECT_FALSE(tr.hadOrigins);
  // The five files are those from transitionPaths(); origins are not among the copies because none
  // exist yet.
  ASSERT_EQ(tr.backups.size(), 5u);
  for (const auto& [path, was] : before) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tr.backups.at(path).data, was.first);
    EXPECT_EQ(tr.backups.at(path).mode, was.second.mode);
    EXPECT_EQ(tr.backups.at(path).gid, static_cast<std::int64_t>(was.second.gid));
  }
  expectRestored();
  EXPECT_FALSE(fs::exists(kOriginsPath));

  // With an origins file present, preparation copies it too and sets hadOrigins. That separates a
  // file to write back from one that activation created and rollback has to remove.
  install(kOriginsPath, R"(["https://10.0.0.10"])", 0640, kiv);
  auto withOrigins = prepareTransition(server, ctx, request());
  ASSERT_TRUE(withOrigins && withOrigins->has_value());
  EXPECT_TRUE((*withOrigins)->hadOrigins);
  EXPECT_EQ((*withOrigins)->backups.at(kOriginsPath).data, R"(["https://10.0.0.10"])");
  EXPECT_EQ((*withOrigins)->backups.at(kOriginsPath).gid, static_cast<std::int64_t>(kiv));

  Transaction tx = prepared(request());
  EXPECT_TRUE(validateTransaction(tx)) << "preparation journals only what the loader accepts";
}

// No transition is a successful, empty result, not an error. It arises when the request is for an
// interface other than the management one, or when the server does not have management enabled.
TEST_F(Transitions, PrepareDecidesWhetherThereIsATransition) {
  Request other = request();
  other.interface = "eth1";
  auto none = prepareTransition(server, ctx, other);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Request override;
  override.interface = "eth0";
  override.method = "dhcp";
  override.dhcpOverrides = true;
  override.addresses = {"10.0.0.30/24"};
  auto moved = prepareTransition(server, ctx, override);
  ASSERT_TRUE(moved && moved->has_value());
  EXPECT_EQ((*moved)->newAddress, "10.0.0.30");

  Server unmanaged;
  auto off = prepareTransition(unmanaged, ctx, request());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

// Each case damages a fresh installation in one way and expects preparation to refuse. As root can
// read a file whatever its mode, the cases with unreadable modes show that the mode itself is
// examined.
TEST_F(Transitions, PrepareRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Request request;
    std::string error;
  };
  Request plainDHCP;
  plainDHCP.interface = "eth0";
  plainDHCP.method = "dhcp";
  Request overridesWithoutAddress = plainDHCP;
  overridesWithoutAddress.dhcpOverrides = true;
  // A request for eth1 would normally give no transition. Its failure on a bad or missing identity
  // shows that the identity is read and checked before the interfaces are compared.
  Request otherInterface = request();
  otherInterface.interface = "eth1";
  const std::string recovery = "invalid management recovery file";
  const std::vector<Case> cases = {
      {"plain DHCP", [] {}, plainDHCP,
       "Management requires static IPv4 or a supplemental fixed DHCP address"},
      {"overrides without an address", [] {}, overridesWithoutAddress,
       "Management requires static IPv4 or a supplemental fixed DHCP address"},
      {"identity names a bad address",
       [&] {
         install(kManagementIdentityPath, R"({"interface":"eth0","address":"127.0.0.1"})", 0644);
       },
       request(), "invalid management identity"},
      {"identity of another interface is still read",
       [&] {
         install(kManagementIdentityPath, R"({"interface":"eth 0","address":"10.0.0.10"})", 0644);
       },
       otherInterface, "invalid management identity"},
      {"identity missing", [] { ::unlink(kManagementIdentityPath); }, otherInterface, "not found"},
      {"identity writable by its group", [] { ::chmod(kManagementIdentityPath, 0664); }, request(),
       "host-control path is writable by another account"},
      {"Caddyfile not owned by root", [] { ::chown(kCaddyfilePath, 1000, 0); }, request(),
       "management file must be root owned"},
      {"Caddyfile redirected",
       [&] {
         // The target is itself a root-owned regular file, so only the symbolic link can be the
         // reason for the refusal.
         install("/etc/kiv/Caddyfile.real", "{\n}\n", 0644);
         ::unlink(kCaddyfilePath);
         ::symlink("/etc/kiv/Caddyfile.real", kCaddyfilePath);
       },
       request(), "redirected host-control path"},
      {"api.env the owner cannot read", [] { ::chmod(kAPIEnvPath, 0200); }, request(), recovery},
      {"api.env of 65,537 bytes", [&] { install(kAPIEnvPath, std::string(65537, '#'), 0640, kiv); },
       request(), recovery},
      {"origins the owner cannot read", [&] { install(kOriginsPath, "[]", 0040, kiv); }, request(),
       recovery},
      {"origins not owned by root",
       [&] {
         install(kOriginsPath, "[]", 0640, kiv);
         ::chown(kOriginsPath, 1000, kiv);
       },
       request(), "management file must be root owned"},
      {"host names invalid", [&] { install(kHostnamesJSON, R"(["Not A Name"])", 0644); }, request(),
       "invalid management hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the tree keeps the damage of one case from causing the refusal expected in the
    // next.
    installTree();
    c.arrange();
    auto t = prepareTransition(server, ctx, c.request);
    ASSERT_FALSE(t);
    // A missing file is checked by error kind; the other cases fix the exact message.
    if (c.error == "not found")
      EXPECT_TRUE(t.error().is(platform::kNotFound)) << t.error().message();
    else
      EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST_F(Transitions, AnAuthorityIssuedCertificateMustAlreadyCoverTheNewAddress) {
  certificate("/etc/kiv/tls/ca", "basicConstraints=critical,CA:TRUE");
  // Overwrites the installed key, so that the issued leaf certificate and the key on disk match.
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", kCertificateKeyPath, "-out", "/etc/kiv/tls/leaf.csr", "-subj", "/CN=leaf"});
  // The addresses are passed as an extension file at signing, because the request itself carries
  // none.
  const std::string ext = tree.write("ext.cnf", "subjectAltName=IP:10.0.0.10,IP:10.0.0.20\n");
  openssl({"x509", "-req", "-in", "/etc/kiv/tls/leaf.csr", "-CA", "/etc/kiv/tls/ca.crt", "-CAkey",
           "/etc/kiv/tls/ca.key", "-CAcreateserial", "-out", kCertificatePath, "-days", "5",
           "-extfile", ext});
  ::chmod(kCertificatePath, 0644);
  ::chmod(kCertificateKeyPath, 0600);
  const std::string issued = readFile(kCertificatePath);
  auto same = transitionCertificate(kOld, kNew);
  ASSERT_TRUE(same) << same.error().message();
  // An issued certificate that names the new address is returned byte for byte, not issued again.
  EXPECT_EQ(*same, issued);

  auto uncovered = transitionCertificate(kOld, "10.0.0.30");
  ASSERT_FALSE(uncovered);
  EXPECT_EQ(uncovered.error().message(),
            "installed management certificate does not cover the new address");
  // The same refusal already comes from preparation, before any file or rule has been changed.
  auto t = prepareTransition(server, ctx, request("10.0.0.30/24"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "installed management certificate does not cover the new address");
}

// Follows one change through all phases, including a rollback after confirmation, which must undo
// the permanent rule and the confirmed files as well.
TEST_F(Transitions, ActivateCommitAndRestoreWithLoopbackUpstream) {
  Transaction tx = prepared(request());
  ASSERT_TRUE(tx.transition);

  expectActivationFirewall();
  expectRestart();
  auto activated = activateTransition(server, ctx, tx);
  ASSERT_TRUE(activated) << activated.error().message();
  ASSERT_TRUE(fake.verify());

  kivtest::expectGolden(readFile(kCaddyfilePath),
                        "internal/hostnetwork/testdata/caddyfile-activate");
  ASSERT_EQ(caddy.size(), 1u);
  EXPECT_TRUE(caddy[0].ok) << caddy[0].output;
  EXPECT_EQ(caddy[0].config, readFile(kCaddyfilePath));
  // Both addresses are accepted while confirmation is pending, so a browser on either one can
  // still reach the API.
  EXPECT_EQ(readFile(kOriginsPath), R"(["https://10.0.0.10","https://10.0.0.20"])");
  EXPECT_EQ(statOf(kOriginsPath).mode, 0640u);
  EXPECT_EQ(statOf(kOriginsPath).gid, kiv);
  EXPECT_EQ(statOf(kCertificatePath).mode, 0644u);
  expectCertificate({kOld, kNew});
  EXPECT_EQ(tx.managementUrls, std::vector<std::string>{"https://10.0.0.20/"});
  EXPECT_EQ(tx.transition->zone, "public");
  EXPECT_TRUE(tx.transition->addedRule);
  auto journal = server.load();
  ASSERT_TRUE(journal && journal->has_value()) << (journal ? "none" : journal.error().message());
  // The saved record already holds the zone, addedRule and the new URL, which a rollback working
  // from the journal needs to know what to undo.
  EXPECT_EQ(**journal, tx);
  // Untouched until confirmation.
  EXPECT_EQ(readFile(kManagementIdentityPath), before.at(kManagementIdentityPath).first);
  EXPECT_EQ(readFile(kAPIEnvPath), before.at(kAPIEnvPath).first);

  // Only confirmation makes the rule permanent, and it asks first so that it can record whether
  // the rule is its own.
  fake.expect(kFirewallCmd, {"--permanent", "--zone=public", "--query-rich-rule=" + kRule})
      .fails("no\n");
  fake.expect(kFirewallCmd, {"--permanent", "--zone=public", "--add-rich-rule=" + kRule});
  auto committed = commitTransition(server, ctx, tx);
  ASSERT_TRUE(committed) << committed.error().message();
  ASSERT_TRUE(fake.verify());
  EXPECT_EQ(caddy.size(), 1u) << "confirmation restarts nothing";

  EXPECT_EQ(readFile(kManagementIdentityPath), R"({"address":"10.0.0.20","interface":"eth0"})");
  // Only the KIV_ORIGIN line changes; the listen address, group and mode stay as installed.
  EXPECT_EQ(readFile(kAPIEnvPath), "KIV_LISTEN=127.0.0.1:8080\nKIV_ORIGIN=https://10.0.0.20\n");
  EXPECT_EQ(statOf(kAPIEnvPath).gid, kiv);
  EXPECT_EQ(statOf(kAPIEnvPath).mode, 0640u);
  // Confirmation brings the identity copy into line with the certificate the web front has served
  // since activation.
  EXPECT_EQ(readFile(kIdentityCertificatePath), readFile(kCertificatePath));
  EXPECT_EQ(readFile(kOriginsPath), R"(["https://10.0.0.20"])");
  kivtest::expectGolden(readFile(kCaddyfilePath), "internal/hostnetwork/testdata/caddyfile-commit");
  expectCaddyAccepts();
  EXPECT_TRUE(tx.transition->addedPermanent);
  ASSERT_TRUE(server.load());
  EXPECT_EQ(**server.load(), tx);

  // Both removals are expected because both flags were set: addedRule at activation and
  // addedPermanent at confirmation.
  fake.expect(kFirewallCmd, {"--zone=public", "--remove-rich-rule=" + kRule});
  fake.expect(kFirewallCmd, {"--permanent", "--zone=public", "--remove-rich-rule=" + kRule});
  expectRestart();
  auto restored = restoreTransition(server, ctx, tx);
  ASSERT_TRUE(restored) << restored.error().message();
  expectRestored();
  EXPECT_FALSE(fs::exists(kOriginsPath));
  ASSERT_EQ(caddy.size(), 2u);
  EXPECT_TRUE(caddy[1].ok) << caddy[1].output;
  // Caddy judged the old configuration, so the files are written back before the web front is
  // validated and restarted.
  EXPECT_EQ(caddy[1].config, before.at(kCaddyfilePath).first);
}

TEST_F(Transitions, ActivateCommitAndRestoreWithHostNamesAndUnixUpstream) {
  hostNames();
  install(kAPIEnvPath,
          "KIV_UNIX_LISTEN=/run/kiv-api/api.sock\nKIV_ORIGIN=https://10.0.0.10\nKIV_X=1\n", 0640,
          kiv);
  install(kOriginsPath, R"(["https://10.0.0.10"])", 0640, kiv);
  // Written again after api.env changed, because the upstream in the generated text depends on it.
  install(kCaddyfilePath, proxy({kOld}, {"kiv.example.com", "admin.example.com"}), 0644);
  // The snapshot from SetUp no longer describes this installation, so rollback needs a new
  // reference.
  before = snapshot();
  kivtest::expectGolden(before.at(kCaddyfilePath).first,
                        "internal/hostnetwork/testdata/caddyfile-installed-hosts-unix");
  expectCaddyAccepts();

  Transaction tx = prepared(request());
  ASSERT_TRUE(tx.transition);
  EXPECT_TRUE(tx.transition->hadOrigins);

  expectActivationFirewall();
  expectRestart();
  auto activated = activateTransition(server, ctx, tx);
  ASSERT_TRUE(activated) << activated.error().message();
  kivtest::expectGolden(readFile(kCaddyfilePath),
                        "internal/hostnetwork/testdata/caddyfile-activate-hosts-unix");
  ASSERT_EQ(caddy.size(), 1u);
  EXPECT_TRUE(caddy[0].ok) << caddy[0].output;
  expectCertificate({kOld, kNew});

  // This query succeeds, meaning that the permanent rule exists. No add follows, and rollback
  // below removes only the runtime rule.
  fake.expect(kFirewallCmd, {"--permanent", "--zone=public", "--query-rich-rule=" + kRule});
  auto committed = commitTransition(server, ctx, tx);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_FALSE(tx.transition->addedPermanent) << "the permanent rule was there already";
  EXPECT_EQ(readFile(kAPIEnvPath),
            "KIV_UNIX_LISTEN=/run/kiv-api/api.sock\nKIV_ORIGIN=https://10.0.0.20\nKIV_X=1\n");
  kivtest::expectGolden(readFile(kCaddyfilePath),
                        "internal/hostnetwork/testdata/caddyfile-commit-hosts-unix");
  expectCaddyAccepts();

  fake.expect(kFirewallCmd, {"--zone=public", "--remove-rich-rule=" + kRule});
  expectRestart();
  ASSERT_TRUE(restoreTransition(server, ctx, tx));
  expectRestored();
  EXPECT_TRUE(caddy.back().ok) << caddy.back().output;
}

TEST_F(Transitions, KeepingTheAddressStillMovesTheWebFrontButTouchesNoRule) {
  Transaction tx = prepared(request(kOld + "/24"));
  ASSERT_TRUE(tx.transition);
  // Only the state is asked. With old and new address equal, the zone is not looked up and no rule
  // is queried.
  fake.expect(kFirewallCmd, {"--state"}).returns("running\n");
  expectRestart();
  ASSERT_TRUE(activateTransition(server, ctx, tx));
  EXPECT_EQ(readFile(kCertificatePath), installed);
  // The list is not reduced to distinct entries, so an unchanged address appears twice until
  // confirmation.
  EXPECT_EQ(readFile(kOriginsPath), R"(["https://10.0.0.10","https://10.0.0.10"])");
  kivtest::expectGolden(readFile(kCaddyfilePath),
                        "internal/hostnetwork/testdata/caddyfile-same-address");
  ASSERT_EQ(caddy.size(), 1u);
  EXPECT_TRUE(caddy[0].ok) << caddy[0].output;
  EXPECT_TRUE(tx.transition->zone.empty());

  // No firewall call is expected, since no zone was recorded at activation.
  ASSERT_TRUE(commitTransition(server, ctx, tx));
  EXPECT_EQ(readFile(kAPIEnvPath), before.at(kAPIEnvPath).first);
  EXPECT_EQ(readFile(kCaddyfilePath), before.at(kCaddyfilePath).first);
}

TEST_F(Transitions, WithoutFirewalldNoZoneIsRecordedAndNoRuleAdded) {
  Transaction tx = prepared(request());
  // A failing state query counts as firewalld not running and does not stop the activation.
  fake.expect(kFirewallCmd, {"--state"}).fails("not running\n", "exit status 252");
  expectRestart();
  ASSERT_TRUE(activateTransition(server, ctx, tx));
  EXPECT_TRUE(tx.transition->zone.empty());
  EXPECT_FALSE(tx.transition->addedRule);
  ASSERT_TRUE(commitTransition(server, ctx, tx));  // no firewall-cmd call at all
  expectRestart();
  ASSERT_TRUE(restoreTransition(server, ctx, tx));
  expectRestored();
}

// The answers cover an empty zone, one containing a space and one of 65 characters. All are
// refused before any rule is queried or added.
TEST_F(Transitions, AnImplicitOrUnreadableZoneStopsTheActivation) {
  for (const std::string& answer :
       {std::string("\n"), std::string("public zone\n"), std::string(65, 'z')}) {
    SCOPED_TRACE(answer);
    Transaction tx = prepared(request());
    fake.expect(kFirewallCmd, {"--state"}).returns("running\n");
    fake.expect(kFirewallCmd, {"--get-zone-of-interface=eth0"}).returns(answer);
    auto r = activateTransition(server, ctx, tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "management interface needs an explicit firewall zone");
    EXPECT_FALSE(tx.transition->addedRule);
  }
  Transaction tx = prepared(request());
  fake.expect(kFirewallCmd, {"--state"}).returns("running\n");
  // When the command itself fails, its own error is passed on in place of the message about an
  // explicit zone.
  fake.expect(kFirewallCmd, {"--get-zone-of-interface=eth0"}).fails("no zone\n", "exit status 2");
  auto r = activateTransition(server, ctx, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 2");
}

TEST_F(Transitions, ARuleThatIsAlreadyThereIsNeitherAddedNorRemoved) {
  Transaction tx = prepared(request());
  fake.expect(kFirewallCmd, {"--state"}).returns("running\n");
  fake.expect(kFirewallCmd, {"--get-zone-of-interface=eth0"}).returns("internal\n");
  const std::string query = "--query-rich-rule=" + kRule;
  // The query succeeds, so addedRule stays false and rollback leaves a rule that was there before
  // the change.
  fake.expect(kFirewallCmd, {"--zone=internal", query}).returns("yes\n");
  expectRestart();
  ASSERT_TRUE(activateTransition(server, ctx, tx));
  EXPECT_FALSE(tx.transition->addedRule);
  expectRestart();
  ASSERT_TRUE(restoreTransition(server, ctx, tx));
}

TEST_F(Transitions, CommitRefusesAnEnvironmentThatNamesAnotherAddress) {
  install(kAPIEnvPath, "KIV_ORIGIN=https://10.0.0.99\n", 0640, kiv);
  before = snapshot();
  Transaction tx = prepared(request());
  fake.expect(kFirewallCmd, {"--state"}).fails("not running\n");
  expectRestart();
  ASSERT_TRUE(activateTransition(server, ctx, tx));
  auto r = commitTransition(server, ctx, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected management environment");
  expectRestart();
  ASSERT_TRUE(restoreTransition(server, ctx, tx));
  expectRestored();
}

TEST_F(Transitions, ARejectedConfigurationIsRolledBackToTheOldOne) {
  // Names without their certificate pair: caddy refuses the new configuration.
  install(kHostnamesJSON, R"(["kiv.example.com"])", 0644);
  Transaction tx = prepared(request());
  fake.expect(kFirewallCmd, {"--state"}).fails("not running\n");
  // No restart is expected after the rejected validation, so the running web front is left alone.
  fake.expect(kCaddy, kValidate);
  auto r = activateTransition(server, ctx, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "management HTTPS configuration rejected");
  ASSERT_EQ(caddy.size(), 1u);
  EXPECT_FALSE(caddy[0].ok);

  expectRestart();
  ASSERT_TRUE(restoreTransition(server, ctx, tx));
  expectRestored();
  ASSERT_EQ(caddy.size(), 2u);
  EXPECT_TRUE(caddy[1].ok) << caddy[1].output;
}

TEST_F(Transitions, RestoreGoesOnAfterFailuresAndReportsThemAll) {
  Transaction tx = prepared(request());
  // The rule is marked as added by hand, without an activation, so that rollback has a firewall
  // step that can fail.
  tx.transition->addedRule = true;
  tx.transition->zone = "public";
  ::unlink(kAPIEnvPath);  // cannot be written back: it must exist as a root file
  fake.expect(kFirewallCmd, {"--zone=public", "--remove-rich-rule=" + kRule})
      .fails("", "exit status 34");
  fake.expect(kCaddy, kValidate);
  fake.expect(kSystemctl, {"restart", "kiv-web.service"}).fails("", "exit status 5");
  auto r = restoreTransition(server, ctx, tx);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // The leading newline shows that the api.env failure comes first, followed by the firewall and
  // restart errors in the order of the steps.
  EXPECT_NE(m.find("\nexit status 34\nexit status 5"), std::string::npos) << m;
  // Two newlines separate exactly three messages, one for each failed step.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 2);
  EXPECT_EQ(readFile(kCaddyfilePath), before.at(kCaddyfilePath).first);
}

TEST_F(Transitions, ALeaseLearntAtActivationBecomesTheNewAddress) {
  auto ip = [&](std::vector<std::string> args) {
    auto r = platform::runProcess(ctx, "/usr/sbin/ip", args);
    ASSERT_FALSE(r.error) << r.output;
  };
  // The address is read from a real interface, so a veth pair supplies one with the name in the
  // management identity.
  ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"});
  ip({"link", "set", "eth0", "up"});
  Transaction tx = prepared(request());
  // An empty new address makes activation look for the address on the interface itself.
  tx.transition->newAddress.clear();
  tx.request.method = "dhcp";
  tx.request.addresses = {};

  // With no IPv4 address on eth0, activation fails before it runs any command, so nothing is
  // scripted.
  auto none = activateTransition(server, ctx, tx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "DHCP did not produce a management IPv4 address");

  // The link-local address is added first and must be passed over in favour of 10.0.0.44.
  ip({"address", "add", "169.254.7.7/16", "dev", "eth0"});
  ip({"address", "add", "10.0.0.44/24", "dev", "eth0"});
  fake.expect(kFirewallCmd, {"--state"}).fails("not running\n");
  expectRestart();
  ASSERT_TRUE(activateTransition(server, ctx, tx));
  EXPECT_EQ(tx.transition->newAddress, "10.0.0.44");
  EXPECT_EQ(tx.managementUrls, std::vector<std::string>{"https://10.0.0.44/"});
  EXPECT_EQ(readFile(kOriginsPath), R"(["https://10.0.0.10","https://10.0.0.44"])");
  expectCertificate({kOld, "10.0.0.44"});
}

// The setting counts only as a complete line ending in a newline. It may be the first line, but a
// prefix such as "X" or a missing final newline selects loopback TCP, as does a missing file.
TEST_F(Transitions, ProxyUsesTheUnixSocketOnlyForAWholeLine) {
  struct Case {
    std::optional<std::string> env;
    bool unix;
  };
  const std::vector<Case> cases = {
      {"KIV_UNIX_LISTEN=/run/kiv-api/api.sock\n", true},
      {"A=1\nKIV_UNIX_LISTEN=/run/kiv-api/api.sock\nB=2\n", true},
      {"A=1\nKIV_UNIX_LISTEN=/run/kiv-api/api.sock", false},
      {"XKIV_UNIX_LISTEN=/run/kiv-api/api.sock\n", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(none)"));
    ::unlink(kAPIEnvPath);
    if (c.env) install(kAPIEnvPath, *c.env, 0640, kiv);
    const std::string text = proxy({kOld, kNew}, {"kiv.example.com"});
    // Counts the occurrences of whatever text it is given, so it serves for both upstreams.
    const auto unixCount = [&](std::string_view s) {
      std::size_t n = 0;
      for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
      return n;
    };
    // Two addresses and one host name give four proxy directives, and all of them must use the
    // same upstream.
    EXPECT_EQ(unixCount("reverse_proxy unix//run/kiv-api/api.sock\n"), c.unix ? 4u : 0u);
    EXPECT_EQ(unixCount("reverse_proxy 127.0.0.1:8080\n"), c.unix ? 0u : 4u);
  }
}

TEST_F(Transitions, IdentityReadsTheInstalledManagementInterface) {
  // The capitalised key is still recognised and the extra "serial" member is ignored.
  install(kManagementIdentityPath, R"({"Interface":"eth0","address":"10.0.0.10","serial":"x"})",
          0644);
  auto id = identity();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->interface, "eth0");
  EXPECT_EQ(id->address, "10.0.0.10");
  // The identity holds a bare address, so one with a prefix length is refused.
  install(kManagementIdentityPath, R"({"interface":"eth0","address":"10.0.0.10/24"})", 0644);
  EXPECT_EQ(identity().error().message(), "invalid management identity");
  install(kManagementIdentityPath, R"({"interface":"eth0",)", 0644);
  EXPECT_FALSE(identity());
}

}  // namespace
}  // namespace kiv::hostnetwork
