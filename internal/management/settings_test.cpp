/*
 * Checks how environment variables become the service's settings: which listen addresses and
 * boolean spellings pass, which defaults apply, and which error wins when several values are bad.
 * The fixture answers readSettings from a map, so a test case is a set of map entries and the
 * process environment is left alone. Results are read from the returned Settings, and pointers in
 * its options are cast down to concrete types to see which paths they were given. Errors are
 * compared by their whole text, so rewording a message in the settings code fails these tests.
 */
#include "management/settings.h"

#include <map>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/network.h"
#include "management/power.h"
#include "management/renderer.h"
#include "management/updates.h"

namespace kiv::management {
namespace {

TEST(Settings, ValidateListen) {
  for (std::string_view ok : {"127.0.0.1:8080", "127.0.0.2:9000", "[::1]:8080", "127.255.0.1:0",
                              "[::ffff:127.0.0.1]:80", "[127.0.0.1]:80", "127.0.0.1:"})
    EXPECT_TRUE(ValidateListen(ok)) << ok;
  // Names are refused even when they would resolve to loopback, as "localhost" shows. The rest
  // covers wildcards, IPv6 without brackets, a missing port separator, a zone, a leading zero in
  // an octet and an empty host.
  for (std::string_view bad : {"localhost:8080", "0.0.0.0:8080", "[::]:8080", "::1:8080", "127.0.0.1",
                               "[::1]", "[::1]8080", "[fe80::1%lo]:80", "10.0.0.1:80",
                               "127.0.0.01:80", "", ":8080"}) {
    auto s = ValidateListen(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "KIV_LISTEN must use a numeric loopback address");
  }
}

TEST(Settings, EnvBool) {
  // Surrounding white space and letter case don't matter, but the word must be "true". "1" and
  // "yes" count as false, and "tru e" shows that inner spaces are not dropped.
  for (std::string_view yes : {"true", "TRUE", " True\n", "\ttRuE "}) EXPECT_TRUE(EnvBool(yes)) << yes;
  for (std::string_view no : {"", "1", "yes", "t", "true1", "tru e"}) EXPECT_FALSE(EnvBool(no)) << no;
}

// Holds the variables for one test; tests fill env_ first and then call read().
class ReadSettingsTest : public ::testing::Test {
 protected:
  // Each test starts with a readable draft, because readSettings fails with "cannot read default
  // configuration" when the named file can't be read.
  ReadSettingsTest() { env_["KIV_DEFAULT_CONFIG"] = tree_.write("draft.json", "{\"name\":\"lab\"}"); }

  platform::Result<Settings> read() {
    // A missing name yields an empty string, so readSettings sees no difference between an unset
    // variable and an empty one.
    return readSettings([this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    });
  }

  kivtest::TempTree tree_;
  std::map<std::string, std::string> env_;
};

TEST_F(ReadSettingsTest, Defaults) {
  auto s = read();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->listen, "127.0.0.1:8080");
  EXPECT_EQ(s->unixListen, "");
  const Options& o = s->options;
  // The option holds the text of the draft file, not its path.
  EXPECT_EQ(o.DefaultConfig, "{\"name\":\"lab\"}");
  EXPECT_EQ(o.StateDir, "/var/lib/kiv");
  EXPECT_FALSE(o.DevHTTP);
  EXPECT_EQ(o.ManagementHostnamesFile, "/etc/kiv/management-hostnames.json");
  EXPECT_EQ(o.NetworkOriginFile, "");
  auto* r = dynamic_cast<PythonCompiler*>(o.Compiler.get());
  // The cast gives null for another compiler type; the assertion ends the test before the pointer
  // is used.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Python, "python3");
  EXPECT_EQ(r->Script, "/usr/share/kiv/kivctl.py");
  EXPECT_EQ(r->TempDir, "/var/lib/kiv");
  EXPECT_EQ(r->Timeout.count(), 0);
}

TEST_F(ReadSettingsTest, EmptyValuesCountAsUnset) {
  env_["KIV_LISTEN"] = "";
  env_["KIV_STATE_DIR"] = "";
  // If an empty value counted as set, this one would be refused for not being the fixed appliance
  // socket.
  env_["KIV_NETWORK_SOCKET"] = "";
  auto s = read();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->listen, "127.0.0.1:8080");
  EXPECT_EQ(s->options.StateDir, "/var/lib/kiv");
}

TEST_F(ReadSettingsTest, HostControlAndFiles) {
  const std::string power = "host power control requires the appliance state path and HTTPS";
  const std::string updates = "host updates require Linux, the appliance state paths, and HTTPS";
  const std::string nic = "NIC control requires Linux, the fixed appliance socket, and HTTPS";
  // An empty error means that the case must succeed. Only then are the two file names compared,
  // and an empty name means that the option must stay empty.
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
    std::string hostnamesFile = {};
    std::string originsFile = {};
  };
  // Paths are matched as text: "/var/lib/kiv/" with its trailing slash is refused although it
  // names the default directory. Updates need both the request and the status path, so either one
  // alone fails. " TRUE " turns on development mode just as "true" does.
  const Case cases[] = {
      {{{"KIV_POWER_REQUEST", "/var/lib/kiv/power-request.json"}}, "", "/etc/kiv/management-hostnames.json"},
      {{{"KIV_POWER_REQUEST", "/var/lib/kiv/other.json"}}, power},
      {{{"KIV_POWER_REQUEST", "/var/lib/kiv/power-request.json"}, {"KIV_STATE_DIR", "/var/lib/kiv/"}}, power},
      {{{"KIV_POWER_REQUEST", "/var/lib/kiv/power-request.json"}, {"KIV_DEV_HTTP", "true"}}, power},
      {{{"KIV_UPDATE_REQUEST", "/var/lib/kiv/update-request.json"},
        {"KIV_UPDATE_STATUS", "/var/lib/kiv-updates/status.json"}},
       "",
       "/etc/kiv/management-hostnames.json"},
      {{{"KIV_UPDATE_STATUS", "/var/lib/kiv-updates/status.json"}}, updates},
      {{{"KIV_UPDATE_REQUEST", "/var/lib/kiv/update-request.json"}}, updates},
      {{{"KIV_UPDATE_REQUEST", "/var/lib/kiv/update-request.json"},
        {"KIV_UPDATE_STATUS", "/var/lib/kiv-updates/status.json"},
        {"KIV_STATE_DIR", "/srv/kiv"}},
       updates},
      {{{"KIV_NETWORK_SOCKET", "/run/kiv-network/control.sock"}},
       "",
       "/etc/kiv/management-hostnames.json",
       "/etc/kiv/network-origins.json"},
      {{{"KIV_NETWORK_SOCKET", "/run/kiv-network/other.sock"}}, nic},
      {{{"KIV_NETWORK_SOCKET", "/run/kiv-network/control.sock"}, {"KIV_DEV_HTTP", " TRUE "}}, nic},
      {{{"KIV_NETWORK_SOCKET", "/run/kiv-network/control.sock"}, {"KIV_STATE_DIR", "/srv/kiv"}}, nic},
      // Development mode or another state directory read neither file.
      {{{"KIV_DEV_HTTP", "true"}}, ""},
      {{{"KIV_STATE_DIR", "/srv/kiv"}}, ""},
      // The checks run in their order: power before updates before the network.
      {{{"KIV_POWER_REQUEST", "x"}, {"KIV_UPDATE_REQUEST", "x"}, {"KIV_NETWORK_SOCKET", "x"}}, power},
      {{{"KIV_UPDATE_REQUEST", "x"}, {"KIV_NETWORK_SOCKET", "x"}}, updates},
      {{{"KIV_LISTEN", "0.0.0.0:8080"}, {"KIV_POWER_REQUEST", "x"}}, "KIV_LISTEN must use a numeric loopback address"},
      {{{"KIV_DEFAULT_CONFIG", "/nonexistent/draft.json"}, {"KIV_POWER_REQUEST", "x"}},
       "cannot read default configuration"},
  };
  for (const auto& c : cases) {
    auto saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto s = read();
    // Restoring before the checks means that the `continue` for expected errors can't carry one
    // case's variables into the next. The fixture's draft entry comes back too, even after a case
    // has replaced it.
    env_ = saved;
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->options.ManagementHostnamesFile, c.hostnamesFile);
    EXPECT_EQ(s->options.NetworkOriginFile, c.originsFile);
    // The socket setting is what gives the service its network client.
    auto* client = dynamic_cast<NetworkClient*>(s->options.NetworkControl.get());
    // Compared in both directions: a case without the variable must leave the cast null, so a
    // client created by default would fail here.
    EXPECT_EQ(client != nullptr, c.env.contains("KIV_NETWORK_SOCKET"));
    if (client) {
      EXPECT_EQ(client->SocketPath, "/run/kiv-network/control.sock");
    }
    // The request paths give it the power and update queues, on those paths alone.
    auto* powerQueue = dynamic_cast<PowerQueue*>(s->options.PowerControl.get());
    EXPECT_EQ(powerQueue != nullptr, c.env.contains("KIV_POWER_REQUEST"));
    if (powerQueue) {
      EXPECT_EQ(powerQueue->RequestPath, "/var/lib/kiv/power-request.json");
    }
    auto* updateQueue = dynamic_cast<UpdateQueue*>(s->options.UpdateControl.get());
    EXPECT_EQ(updateQueue != nullptr, c.env.contains("KIV_UPDATE_REQUEST"));
    if (updateQueue) {
      EXPECT_EQ(updateQueue->RequestPath, "/var/lib/kiv/update-request.json");
      EXPECT_EQ(updateQueue->StatusPath, "/var/lib/kiv-updates/status.json");
    }
  }
}

// Another state directory is fine here because no power, update or network variable is set; with
// one of them it would be refused.
TEST_F(ReadSettingsTest, TakesTheRest) {
  env_["KIV_LISTEN"] = "[::1]:9000";
  env_["KIV_UNIX_LISTEN"] = "/run/kiv-api/api.sock";
  env_["KIV_STATE_DIR"] = "/srv/kiv";
  env_["KIV_ORIGIN"] = "https://kiv.example";
  env_["KIV_TAVIK_CONFIG"] = "/etc/kiv/tavik.json";
  env_["KIV_PYTHON"] = "/usr/bin/python3.11";
  env_["KIV_RENDERER"] = "/opt/kivctl.py";
  auto s = read();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->listen, "[::1]:9000");
  EXPECT_EQ(s->unixListen, "/run/kiv-api/api.sock");
  EXPECT_EQ(s->options.Origin, "https://kiv.example");
  EXPECT_EQ(s->options.TavikConfigPath, "/etc/kiv/tavik.json");
  auto* r = dynamic_cast<PythonCompiler*>(s->options.Compiler.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Python, "/usr/bin/python3.11");
  EXPECT_EQ(r->Script, "/opt/kivctl.py");
  EXPECT_EQ(r->TempDir, "/srv/kiv");
}

}  // namespace
}  // namespace kiv::management
