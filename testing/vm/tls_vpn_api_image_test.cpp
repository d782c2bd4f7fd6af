// The SSL VPN road through kiv-api in the full image: an administrator saves a
// draft whose SSL VPN section is the boot's profile, and kiv-api builds the
// activation from that saved draft alone and sends it to the real
// kiv-network. The gateway comes up under the real systemd (tunnels through it
// are the earlier cases' part), kiv-api's status tells the saved draft is the
// running one once confirmed (an edit outside the SSL VPN policy keeps it so),
// and the stop leaves the host as the boot's other cases expect it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/tls_plan.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/tempdir.h"
#include "management/program_testing.h"
#include "management/settings.h"
#include "management/tls_activation.h"
#include "platform/json.h"
#include "routing_image_plans.h"
#include "tls_vpn_image.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;
namespace api = kiv::management::testing;

// The revision the SSL VPN draft is saved at: this case's own, above the
// boot's earlier activations.
constexpr std::int64_t kDraftRevision = 10;
constexpr std::chrono::seconds kServiceCall{600};

// The blue plan as the boot confirmed it, and an SSL VPN section that yields
// profileRecord()'s plan: one password profile, pool 10.20.0.10-20 behind
// blue, listening on wan0 with the console's certificate.
json tlsDraft(const Ports& ports, const std::string& name) {
  return {
      {"name", name},
      {"management", {{"interface", "mgmt0"}, {"allowed_cidrs", {"192.168.100.0/24"}}}},
      {"wan", {{"interface", "wan0"}}},
      {"vpn", {{"pool_network", "10.99.0.0/24"}}},
      {"routing",
       {{"vrfs", {{{"name", "blue"},
                   {"table", 100},
                   {"interfaces", {ports.a}},
                   {"addresses", {{{"interface", ports.a}, {"address", "10.1.0.1/24"}}}}}}},
        {"vlans", {{{"name", "vl10"}, {"parent", ports.b}, {"id", 10}, {"vrf", "blue"},
                    {"addresses", {"10.10.0.1/24"}}}}}}},
      {"tls",
       {{"enabled", true},
        {"allow_management_networks", false},
        {"allow_management_web", false},
        {"auth_backend", "local"},
        {"listen", "203.0.113.5:443"},
        {"certificate", "/etc/kiv/vpn/console-server.pem"},
        {"private_key", "/etc/kiv/vpn/console-server-key.pem"},
        {"user_store", "/var/lib/kiv-vpn/console-users.json"},
        {"tun_interface", "kivtls0"},
        {"vrf", "blue"},
        {"probe_address", "10.20.0.1"},
        {"gateway",
         {{"auth_mode", "password"},
          {"pool_start", "10.20.0.10"},
          {"pool_end", "10.20.0.20"},
          {"dns", {"10.20.0.2"}},
          {"allowed_networks", {"10.20.0.0/24", "10.1.0.0/24"}},
          {"denied_networks", {"10.99.0.0/24", "192.168.100.0/24"}},
          {"max_sessions", 50},
          {"session_seconds", 600}}}}}};
}

class TLSVPNApiImage : public TLSVPNImageCase {
 protected:
  static std::int64_t revision(const api::Client& admin) {
    auto shown = api::curl("GET", "/api/config", admin);
    EXPECT_EQ(shown.status, 200) << shown.body;
    return json::parse(shown.body, nullptr, false).value("revision", std::int64_t{-1});
  }

  // Saves `draft` over the current revision; the revision it got.
  static std::int64_t save(const api::Client& admin, const json& draft) {
    const std::int64_t before = revision(admin);
    auto saved = api::curl("PUT", "/api/config", admin, json{{"revision", before}, {"config", draft}}.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    return revision(admin);
  }

  // kiv-api's SSL VPN status, with the flag of the saved draft.
  static json status(const api::Client& admin) {
    auto s = api::curl("GET", "/api/vpn/tls/activation", admin);
    EXPECT_EQ(s.status, 200) << s.body;
    return json::parse(s.body, nullptr, false);
  }
};

TEST_F(TLSVPNApiImage, AnActivationFromTheSavedDraftIsConfirmedAndStopped) {
  ASSERT_NO_FATAL_FAILURE(ensureManagementInterface());
  const Ports& ports = tlsPorts();
  ASSERT_FALSE(ports.a.empty()) << "the boot's first case found no ports";
  // kiv-api keeps its administrators there; a later case sets up its own.
  const bool hadApplianceState = std::filesystem::exists(kiv::management::kApplianceStateDir);

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network-api.log", 300s));
  const json routingBefore = routingStatus(kTLSSocket, kTLSOwner);
  ASSERT_FALSE(at(routingBefore, {"active"}).is_null()) << routingBefore.dump();

  {
    kiv::kivtest::TempTree tree;
    api::Env env = api::programEnv(tree);
    env["KIV_NETWORK_SOCKET"] = kTLSSocket;
    api::Api program(tree, env);
    ASSERT_TRUE(api::serving()) << program.err();
    const api::Client admin = api::setUpAdministrator();

    // Earlier saves carry the draft up to this case's revision.
    const json draft = tlsDraft(ports, "lab");
    std::int64_t saved = revision(admin);
    ASSERT_LT(saved, kDraftRevision);
    while (saved < kDraftRevision - 1) {
      const std::int64_t next = save(admin, tlsDraft(ports, "lab-" + std::to_string(saved)));
      ASSERT_EQ(next, saved + 1);
      saved = next;
    }
    ASSERT_EQ(save(admin, draft), kDraftRevision);

    // What kiv-api sends is the boot's profile.
    auto built = kiv::management::tlsActivationRequest(draft.dump(), kDraftRevision);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(kiv::platform::json::encode(kiv::hostnetwork::toValue(built->plan)),
              kiv::platform::json::encode(kiv::hostnetwork::toValue(profileRecord().plan)));

    // The activation, confirmation and stop start, check and stop the gateway
    // inside the request, which kiv-api forwards for up to 905 s; on a guest
    // emulated beside other work that takes minutes.
    auto activated = api::curl("POST", "/api/vpn/tls/activate", admin,
                               json{{"confirmation", "activate"}, {"revision", kDraftRevision}}.dump(), kServiceCall);
    ASSERT_EQ(activated.status, 202) << activated.body << program.err() << daemon.logTail() << tlsHostView();
    const json pending = json::parse(activated.body, nullptr, false);
    EXPECT_EQ(at(pending, {"status"}), "pending") << activated.body;
    EXPECT_EQ(at(pending, {"applied"}), true) << activated.body;
    EXPECT_EQ(at(pending, {"revision"}), kDraftRevision) << activated.body;
    const std::string id = text(pending, {"id"});
    EXPECT_EQ(tlsUnitState(), "active");

    // Nothing is active until it is confirmed, so the saved draft is not yet running.
    const json unconfirmed = status(admin);
    EXPECT_EQ(at(unconfirmed, {"activation", "id"}), id) << unconfirmed.dump();
    EXPECT_TRUE(at(unconfirmed, {"active"}).is_null()) << unconfirmed.dump();
    EXPECT_EQ(at(unconfirmed, {"matchesSavedConfiguration"}), false) << unconfirmed.dump();

    auto confirmed = api::curl("POST", "/api/vpn/tls/confirm", admin,
                               json{{"confirmation", "confirm"}, {"id", id}}.dump(), kServiceCall);
    ASSERT_EQ(confirmed.status, 200) << confirmed.body << daemon.logTail();
    EXPECT_EQ(at(json::parse(confirmed.body, nullptr, false), {"status"}), "confirmed") << confirmed.body;

    const json running = status(admin);
    EXPECT_EQ(at(running, {"active", "revision"}), kDraftRevision) << running.dump();
    EXPECT_EQ(at(running, {"tlsBusy"}), false) << running.dump();
    EXPECT_EQ(at(running, {"matchesSavedConfiguration"}), true) << running.dump();
    // A new name is no SSL VPN change: the running gateway is still the saved one.
    ASSERT_EQ(save(admin, tlsDraft(ports, "renamed-lab")), kDraftRevision + 1);
    const json renamed = status(admin);
    EXPECT_EQ(at(renamed, {"matchesSavedConfiguration"}), true) << renamed.dump();

    auto stopped = api::curl("POST", "/api/vpn/tls/stop", admin,
                             json{{"confirmation", "stop"}, {"revision", kDraftRevision}}.dump(), kServiceCall);
    ASSERT_EQ(stopped.status, 200) << stopped.body << daemon.logTail();
    expectClean("after the stop through kiv-api");
    const json idle = status(admin);
    EXPECT_TRUE(at(idle, {"active"}).is_null()) << idle.dump();
    EXPECT_EQ(at(idle, {"matchesSavedConfiguration"}), false) << idle.dump();
  }

  // Blue is as the boot confirmed it.
  const json routingAfter = routingStatus(kTLSSocket, kTLSOwner);
  EXPECT_EQ(at(routingAfter, {"active", "revision"}), at(routingBefore, {"active", "revision"}))
      << routingAfter.dump();
  EXPECT_EQ(at(routingAfter, {"routingBusy"}), false) << routingAfter.dump();
  EXPECT_NE(ip({"-d", "link", "show", "dev", "blue"}).find("vrf table 100"), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
  expectClean("at the end of the case");
  if (!hadApplianceState) std::filesystem::remove_all(kiv::management::kApplianceStateDir);
}

}  // namespace
