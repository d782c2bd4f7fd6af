/*
 * Runs the remote syslog settings through tables of accepted and refused input and compares the
 * exact refusal sentence, since the first failing rule decides which one comes back. The TLS
 * material cases use fresh certificates that a fixture makes with the openssl tool before each of
 * its tests. Rendered drop-ins are compared with golden files and then handed to rsyslogd's own
 * configuration check, so a changed golden file still has to be something the daemon accepts. The
 * openssl and rsyslogd programs must therefore be installed at the paths used here.
 */
#include "remotelog/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kivtest/golden.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"

namespace kiv::remotelog {
namespace {

using namespace std::chrono_literals;

TEST(ValidHostTest, AcceptsAddressesAndDNSNamesOnly) {
  // A DNS label may hold 63 bytes at most. The table uses this one whole, and again with one more
  // letter to make the refused 64.
  const std::string label63(63, 'a');
  struct Case {
    std::string host;
    bool valid;
  };
  // A colon alone does not decide: "fd00::5" passes as an IPv6 literal while "host:514" is
  // refused.
  const Case cases[] = {
      {"syslog.lan", true},
      {"10.0.0.5", true},
      {"fd00::5", true},
      {"::ffff:10.0.0.5", true},
      {label63 + ".example", true},
      {"", false},
      {" syslog.lan", false},
      {"syslog.lan.", false},
      {"syslog..lan", false},
      {"-syslog.lan", false},
      {"syslog-.lan", false},
      {"host:514", false},
      {"tcp://host", false},
      {"10.0.0.0/8", false},
      {"[fd00::5]", false},
      {label63 + "a.example", false},
      {std::string(126, 'a') + "." + std::string(127, 'b'), false},  // 254 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHost(c.host), c.valid) << c.host;
}

TEST(ConfigTest, ValidateAppliesTheRulesInOrder) {
  // The starting point of each row. VRF and ServerName stay empty, which is accepted, so a row's
  // refusal comes from its own change.
  const Config good{.Enabled = true, .Host = "syslog.lan", .Port = 6514, .Transport = "tls", .Severity = 6};
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"as is", [](Config&) {}, nullptr},
      {"upper-case transport", [](Config& c) { c.Transport = "TLS"; }, "Choose UDP, TCP or TLS syslog"},
      {"port 0 even when off",
       [](Config& c) {
         // An empty host is excused while forwarding is off, but the port range is not, so both
         // fields change here.
         c.Enabled = false;
         c.Port = 0;
       },
       "Enter a port from 1 through 65535"},
      {"port 65536", [](Config& c) { c.Port = 65536; }, "Enter a port from 1 through 65535"},
      {"severity 8", [](Config& c) { c.Severity = 8; }, "Choose a valid severity threshold"},
      {"VRF vrf-blue", [](Config& c) { c.VRF = "vrf-blue"; }, nullptr},
      {"VRF with a leading hyphen", [](Config& c) { c.VRF = "-blue"; }, "Choose a configured VRF"},
      {"enabled without host", [](Config& c) { c.Host = ""; },
       "Enter a receiver IP address or hostname without a URL or port"},
      {"disabled without host",
       [](Config& c) {
         // The same empty host as in the row above. Enabled alone turns the refusal into
         // acceptance.
         c.Enabled = false;
         c.Host = "";
       },
       nullptr},
      {"host with a port", [](Config& c) { c.Host = "syslog.lan:514"; },
       "Enter a receiver IP address or hostname without a URL or port"},
      {"server name a URL", [](Config& c) { c.ServerName = "https://syslog.lan"; },
       "Enter the TLS receiver certificate name or IP address"},
      {"server name with UDP",
       [](Config& c) {
         c.Transport = "udp";
         c.ServerName = "10.0.0.9";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's change from reaching the next.
    Config cfg = good;
    c.change(cfg);
    auto v = cfg.Validate();
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // asked of an accepted result.
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      // A fatal check, because the next line reads the error and there is none on an accepted
      // result.
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.message) << c.name;
    }
  }
}

// Certificates made by the openssl tool with exactly the extensions given.
class MaterialTest : public ::testing::Test {
 protected:
  // The PEM texts of one self-signed certificate and its private key.
  struct Pair {
    std::string cert, key;
  };
  // Makes a self-signed P-256 certificate that is valid for two days from now, with `name` as its
  // common name, and returns both PEM texts. A failed run is recorded with EXPECT because a fatal
  // GoogleTest assertion cannot be used in a function that returns a value.
  Pair make(const std::string& name, const std::vector<std::string>& extensions) {
    // Naming a minimal configuration keeps the system's openssl.cnf out, whose sections can add
    // extensions of their own.
    const std::string conf = tree_.write(name + ".cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    // -nodes writes the key without a passphrase, so the text can be used as it is.
    std::vector<std::string> args = {"req",  "-x509",   "-config", conf, "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", tree_.path(name + ".key"),
                                     "-out", tree_.path(name + ".crt"), "-days", "2", "-subj", "/CN=" + name};
    // Each extension needs its own -addext option: two entries add four arguments.
    for (const auto& e : extensions) args.insert(args.end(), {"-addext", e});
    auto r = platform::runProcess(platform::Context::background(), "/usr/bin/openssl", args);
    EXPECT_FALSE(r.error) << r.output << r.errorOutput;
    return {tree_.read(name + ".crt"), tree_.read(name + ".key")};
  }
  // Runs before each test of the fixture. The five pairs differ in what the rules look at: two are
  // CAs, one leaf permits client authentication, one permits server authentication only, and one
  // is made with no requested extensions.
  void SetUp() override {
    ca_ = make("ca", {"basicConstraints=critical,CA:TRUE"});
    ca2_ = make("ca2", {"basicConstraints=critical,CA:TRUE"});
    client_ = make("client", {"basicConstraints=critical,CA:FALSE", "extendedKeyUsage=clientAuth"});
    plain_ = make("plain", {});
    server_ = make("server", {"basicConstraints=critical,CA:FALSE", "extendedKeyUsage=serverAuth"});
    // After the certificates: their validity starts at the second they were
    // made, which a slow run puts after a time taken earlier.
    now_ = std::chrono::system_clock::now();
  }

  kivtest::TempTree tree_;
  Pair ca_, ca2_, client_, plain_, server_;
  platform::SystemTime now_;
};

TEST_F(MaterialTest, ValidateAppliesTheRulesInOrder) {
  struct Case {
    const char* name;
    Material m;
    // The moment handed to Validate, so that expiry can be tested without waiting or changing the
    // clock.
    platform::SystemTime at;
    const char* message;  // null: accepted
  };
  // The size rows are one byte over 65536 and 32768. They hold blanks, and a blank bundle within
  // the limit gets the "no CA" sentence, so the size rule must come first. The certificates last
  // two days, so three days ahead is past their end and one hour back is before their start. In
  // the row with a CA as client the key matches, which leaves the certificate itself as the reason
  // for refusal.
  const Case cases[] = {
      {"one CA", {ca_.cert, "", ""}, now_, nullptr},
      {"two CAs with text around them", {"bundle\n" + ca_.cert + "between\n" + ca2_.cert + "\n \n", "", ""}, now_,
       nullptr},
      {"mutual TLS", {ca_.cert, client_.cert, client_.key}, now_, nullptr},
      {"a leaf without extended usages", {ca_.cert, plain_.cert, plain_.key}, now_, nullptr},
      {"CA too large", {std::string(65537, ' '), "", ""}, now_, "Certificate upload is too large"},
      {"key too large", {ca_.cert, client_.cert, std::string(32769, ' ')}, now_, "Certificate upload is too large"},
      {"a key in the bundle", {ca_.cert + ca_.key, "", ""}, now_, "Upload a PEM CA certificate bundle"},
      {"text after the last block", {ca_.cert + "trailing", "", ""}, now_, "Upload a PEM CA certificate bundle"},
      {"a leaf in the bundle", {ca_.cert + client_.cert, "", ""}, now_, "Upload currently valid CA certificates"},
      {"after the CA's end", {ca_.cert, "", ""}, now_ + std::chrono::hours(24 * 3),
       "Upload currently valid CA certificates"},
      {"before the CA's start", {ca_.cert, "", ""}, now_ - std::chrono::hours(1),
       "Upload currently valid CA certificates"},
      {"no CA", {" \n", "", ""}, now_, "Upload the receiver's trusted CA certificate"},
      {"certificate without key", {ca_.cert, client_.cert, ""}, now_,
       "Mutual TLS requires both a client certificate and its private key"},
      {"key without certificate", {ca_.cert, "", client_.key}, now_,
       "Mutual TLS requires both a client certificate and its private key"},
      {"another certificate's key", {ca_.cert, client_.cert, server_.key}, now_,
       "Client certificate and private key do not match"},
      {"a CA as client", {ca_.cert, ca2_.cert, ca2_.key}, now_, "Upload a currently valid client certificate"},
      {"server authentication only", {ca_.cert, server_.cert, server_.key}, now_,
       "Client certificate must permit TLS client authentication"},
  };
  for (const auto& c : cases) {
    auto v = c.m.Validate(c.at);
    if (c.message == nullptr) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.message) << c.name;
    }
  }
}

// Passed to Render as plain text. The tests do not create this directory.
constexpr std::string_view kDir = "/etc/rsyslog.d/kiv-remote-tls-0123456789abcdef0123456789abcdef";

// rsyslog's own check of a configuration that is exactly `text`.
platform::ProcessResult rsyslogCheck(const kivtest::TempTree& tree, std::string_view text) {
  // The same file name is reused, so each check replaces the configuration of the one before.
  const std::string conf = tree.write("rsyslog.conf", text);
  platform::ProcessOptions o;
  // Puts both output streams into `output`, which the caller prints when the check fails.
  o.mergeOutput = true;
  // -N1 makes rsyslogd check the configuration and exit instead of starting to log, and -f keeps
  // it from reading the system's own file.
  return platform::runProcess(platform::Context::background(), "/usr/sbin/rsyslogd", {"-N1", "-f", conf}, o);
}

TEST(RenderTest, WritesTheDropInRsyslogAccepts) {
  struct Case {
    const char* golden;  // below internal/remotelog/testdata; null: no text
    Config config;
    bool client;
  };
  // The first row asks for a client certificate with forwarding off and still expects empty text,
  // so Enabled outweighs the client flag.
  const Case cases[] = {
      {nullptr, {.Enabled = false, .Host = "", .Port = 6514, .Transport = "tls", .Severity = 6}, true},
      {"udp.conf", {.Enabled = true, .Host = "10.0.0.5", .Port = 514, .Transport = "udp", .Severity = 6}, true},
      // The server name matters to TLS alone.
      {"tcp-vrf.conf",
       {.Enabled = true, .Host = "syslog.lan", .Port = 10514, .Transport = "tcp", .VRF = "vrf-blue", .Severity = 0,
        .ServerName = "other.lan"},
       true},
      {"tls-vrf.conf",
       {.Enabled = true, .Host = "syslog.lan", .Port = 6514, .Transport = "tls", .VRF = "vrf-blue", .Severity = 7},
       false},
      {"tls-client.conf",
       {.Enabled = true, .Host = "fd00::5", .Port = 6514, .Transport = "tls", .Severity = 4,
        .ServerName = "logs.example.net"},
       true},
  };
  kivtest::TempTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden ? c.golden : "disabled");
    auto text = Render(c.config, kDir, c.client);
    ASSERT_TRUE(text) << text.error().message();
    if (!c.golden) {
      EXPECT_EQ(*text, "");
      continue;
    }
    // The golden file fixes the exact text, and the daemon's check then shows that this text is
    // valid configuration.
    kivtest::expectGolden(*text, std::string("internal/remotelog/testdata/") + c.golden);
    auto check = rsyslogCheck(tree, *text);
    EXPECT_EQ(check.exitStatus, 0) << check.output;
  }
}

TEST(RenderTest, RefusesWhatValidationRefuses) {
  // Forwarding is off, so valid settings would render as empty text. The refusal shows that
  // validation comes before that shortcut.
  const Config bad{.Enabled = false, .Host = "", .Port = 6514, .Transport = "TLS", .Severity = 6};
  auto text = Render(bad, kDir, false);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Choose UDP, TCP or TLS syslog");
}

// The material directory is the one value no rule has checked: a quote, a
// backslash or a line feed in it stays inside its quoted value.
TEST(RenderTest, QuotesTheMaterialDirectory) {
  const Config c{.Enabled = true, .Host = "syslog.lan", .Port = 6514, .Transport = "tls", .Severity = 6};
  // After "/x" the directory holds a quote, a backslash, a line feed, byte 0x7f, a closing
  // parenthesis and another line feed. The quote and the backslash gain a backslash, the control
  // bytes become three octal digits (line feed \012, 0x7f \177), and the parenthesis stays. Copied
  // raw, each use of the directory would add two lines to the count checked below.
  auto text = Render(c, "/x\"\\\n\x7f)\n", true);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find(R"( StreamDriver.CAFile="/x\"\\\012\177)\012/ca.pem")" "\n"), std::string::npos) << *text;
  // Every line still in place: the value added no line of its own.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 11);
}

}  // namespace
}  // namespace kiv::remotelog
