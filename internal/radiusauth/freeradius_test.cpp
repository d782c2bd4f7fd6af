// The client against a real FreeRADIUS server on loopback: password checks,
// grants from its replies and accounting into its detail file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/process.h"
#include "radiusauth/client.h"

namespace kiv::radiusauth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "a shared secret of the tests";
constexpr const char* kAuth = "127.0.0.1:18120";
constexpr const char* kAcct = "127.0.0.1:18130";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Its own directories, no user or group to switch to, one client per address
// family, and a Message-Authenticator on every reply except to "nomac".
constexpr std::string_view kRadiusdConf = R"(
prefix = /usr
exec_prefix = /usr
sysconfdir = @T@
localstatedir = @T@
sbindir = /usr/sbin
logdir = @T@/log
raddbdir = @T@/raddb
radacctdir = @T@/acct
name = freeradius
confdir = ${raddbdir}
modconfdir = ${confdir}/mods-config
certdir = ${confdir}/certs
cadir = ${confdir}/certs
run_dir = @T@/run
db_dir = ${raddbdir}
libdir = /usr/lib/freeradius
pidfile = ${run_dir}/${name}.pid
max_request_time = 30
cleanup_delay = 0
max_requests = 1024
hostname_lookups = no
log {
  destination = files
  file = ${logdir}/radius.log
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = no
}
thread pool {
  start_servers = 2
  max_servers = 4
  min_spare_servers = 1
  max_spare_servers = 4
  max_requests_per_server = 0
}
client ipv4 {
  ipaddr = 127.0.0.1
  secret = "@SECRET@"
  require_message_authenticator = yes
}
client ipv6 {
  ipv6addr = ::1
  secret = "@SECRET@"
  require_message_authenticator = yes
}
modules {
  pap {
  }
  files {
    filename = @T@/users
  }
  detail {
    filename = ${radacctdir}/detail
    permissions = 0600
    header = "%t"
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = 18120
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = 18130
  }
  authorize {
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  accounting {
    detail
  }
  post-auth {
    if (User-Name != "nomac") {
      update reply {
        Message-Authenticator := 0x00
      }
    }
    Post-Auth-Type REJECT {
      update reply {
        Message-Authenticator := 0x00
      }
    }
  }
}
)";

constexpr std::string_view kUsers = R"(alice Cleartext-Password := "correct horse battery"
  Session-Timeout := 60,
  Service-Type := NAS-Prompt-User,
  Reply-Message := "welcome",
  Reply-Message := "again",
  Cisco-AVPair := "shell:priv-lvl=15"

bob Cleartext-Password := "bob's password"

nomac Cleartext-Password := "nomac's password"

carol Cleartext-Password := "carol's password"
  Class := "gold"
)";

class FreeRADIUS : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::exists("/usr/sbin/freeradius")) << "freeradius is not installed (./setup)";
    fs::copy("/etc/freeradius/3.0", tree_.path("raddb"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (auto dir : {"log", "run", "acct"}) tree_.mkdir(dir);
    tree_.write("raddb/radiusd.conf",
                replaceAll(replaceAll(std::string(kRadiusdConf), "@T@", tree_.root()), "@SECRET@",
                           kSecret));
    tree_.write("users", kUsers);

    server_ = std::thread([this] {
      platform::ProcessOptions o;
      o.outputLimit = 1 << 20;
      auto r = platform::runProcess(
          stop_, "/usr/sbin/freeradius",
          {"-f", "-xx", "-l", tree_.path("log/debug.log"), "-d", tree_.path("raddb")}, o);
      output_ = r.output;
    });
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (log().find("Ready to process requests") != std::string::npos) return;
    }
    FAIL() << "freeradius did not start:\n" << log();
  }

  void TearDown() override {
    stop_.cancel();
    if (server_.joinable()) server_.join();
    if (HasFailure()) ADD_FAILURE() << "freeradius log:\n" << log() << "\n" << output_;
  }

  std::string log() const {
    std::ifstream in(tree_.path("log/debug.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<Client> client(std::string_view secret = kSecret) const {
    Config c;
    c.AuthAddress = kAuth;
    c.AcctAddress = kAcct;
    c.SourceAddress = "127.0.0.1";
    // Short where silence is expected, roomy where the server answers.
    c.TimeoutSeconds = secret == kSecret ? 5 : 1;
    auto r = Client::New(secret, c);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? *r : nullptr;
  }

  // The detail file's records, each as attribute name → value.
  std::vector<std::map<std::string, std::string>> detail() const {
    std::vector<std::map<std::string, std::string>> records;
    std::ifstream in(tree_.path("acct/detail"));
    std::string line;
    bool open = false;
    while (std::getline(in, line)) {
      if (line.empty()) {
        open = false;
        continue;
      }
      if (line[0] != '\t') {  // the time stamp header opens a record
        records.emplace_back();
        open = true;
        continue;
      }
      auto eq = line.find(" = ");
      if (open && eq != std::string::npos)
        records.back()[line.substr(1, eq - 1)] = line.substr(eq + 3);
    }
    return records;
  }

  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  kivtest::TempTree tree_;
  platform::Context stop_ = platform::Context::background().withCancel();
  std::thread server_;
  std::string output_;
};

TEST_F(FreeRADIUS, KnownUserIsAcceptedAndWrongPasswordsRefused) {
  auto c = client();
  EXPECT_TRUE(c->VerifyPassword("alice", "correct horse battery"));
  EXPECT_TRUE(c->VerifyPassword("bob", "bob's password"));
  EXPECT_FALSE(c->VerifyPassword("alice", "correct horse"));
  EXPECT_FALSE(c->VerifyPassword("mallory", "correct horse battery"));
  // The server rejected those two itself, with an authenticated Access-Reject.
  EXPECT_EQ(count(log(), "Sent Access-Reject"), 2u);
}

TEST_F(FreeRADIUS, SessionTimeoutShortensTheGrant) {
  auto c = client();
  auto before = std::chrono::system_clock::now();
  auto id = c->VerifyPassword("alice", "correct horse battery");
  ASSERT_TRUE(id);
  auto deadline = c->GrantDeadline("alice", *id);
  EXPECT_GE(deadline, before + 60s);
  EXPECT_LE(deadline, std::chrono::system_clock::now() + 60s);
  EXPECT_TRUE(c->ActiveGrant("alice", *id, false));

  // Without a Session-Timeout the lease stays 300 s.
  before = std::chrono::system_clock::now();
  auto plain = c->VerifyPassword("bob", "bob's password");
  ASSERT_TRUE(plain);
  EXPECT_GE(c->GrantDeadline("bob", *plain), before + 300s);
}

TEST_F(FreeRADIUS, AcceptThatTheClientMayNotTrustIsRefused) {
  auto c = client();
  // Accepted by the server, but without Message-Authenticator, or with an
  // attribute outside what a grant may carry.
  EXPECT_FALSE(c->VerifyPassword("nomac", "nomac's password"));
  EXPECT_FALSE(c->VerifyPassword("carol", "carol's password"));
  EXPECT_EQ(count(log(), "Sent Access-Accept"), 2u);
}

TEST_F(FreeRADIUS, WrongSecretGetsNoGrant) {
  // The server drops the request: its Message-Authenticator does not verify.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      client("another secret, not the server's")->VerifyPassword("alice", "correct horse battery"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(count(log(), "Sent Access-"), 0u);
}

TEST_F(FreeRADIUS, AccountingArrivesWithItsCounters) {
  auto c = client();
  auto id = c->VerifyPassword("alice", "correct horse battery");
  ASSERT_TRUE(id);
  auto ctx = platform::Context::background();
  const std::string session(64, 'a');
  ASSERT_TRUE(c->SessionStart(ctx, "alice", *id, session, "192.0.2.7"));
  ASSERT_TRUE(c->SessionInterim(ctx, "alice", *id, session, "192.0.2.7", 5'000'000'000, 1234, 30));
  ASSERT_TRUE(c->SessionStop(ctx, "alice", *id, session, "192.0.2.7", 5'000'000'001,
                             (std::uint64_t{2} << 32) + 99, 61));
  EXPECT_FALSE(c->ActiveGrant("alice", *id, false));

  auto records = detail();
  ASSERT_EQ(records.size(), 3u);
  const struct {
    std::string status, in, inGiga, out, outGiga, time;
  } want[] = {
      {"Start", "0", "0", "0", "0", "0"},
      {"Interim-Update", "705032704", "1", "1234", "0", "30"},
      {"Stop", "705032705", "1", "99", "2", "61"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    auto& r = records[i];
    EXPECT_EQ(r["Acct-Status-Type"], want[i].status);
    EXPECT_EQ(r["User-Name"], "\"alice\"");
    EXPECT_EQ(r["Acct-Session-Id"], "\"" + session + "\"");
    EXPECT_EQ(r["NAS-IP-Address"], "127.0.0.1");
    EXPECT_EQ(r["Framed-IP-Address"], "192.0.2.7");
    EXPECT_EQ(r["Service-Type"], "NAS-Prompt-User");
    EXPECT_EQ(r["Acct-Authentic"], "RADIUS");
    EXPECT_EQ(r["Acct-Input-Octets"], want[i].in) << want[i].status;
    EXPECT_EQ(r["Acct-Input-Gigawords"], want[i].inGiga) << want[i].status;
    EXPECT_EQ(r["Acct-Output-Octets"], want[i].out) << want[i].status;
    EXPECT_EQ(r["Acct-Output-Gigawords"], want[i].outGiga) << want[i].status;
    EXPECT_EQ(r["Acct-Session-Time"], want[i].time) << want[i].status;
  }
}

}  // namespace
}  // namespace kiv::radiusauth
