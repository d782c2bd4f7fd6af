// SSL VPN activation from the saved draft, on a started Server: the request
// built from draft variants, the body a scripted control socket receives, the
// refusals that send nothing, the lifecycle words, the setup console relay and
// the flag added to the status answer.
#include "management/tls_activation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "hostnetwork/tls_plan.h"
#include "kivtest/golden.h"
#include "management/admin_testing.h"
#include "management/config.h"
#include "management/identity.h"
#include "management/network.h"
#include "management/network_testing.h"
#include "management/objects.h"
#include "management/tls_activation_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using testing::FakeNetwork;
using testing::Received;
using testing::ScriptedSocket;
namespace json = platform::json;

constexpr char kGolden[] = "internal/management/testdata/tls-activation.json";
constexpr char kPending[] = R"({"id":"tx1","status":"pending"})";
constexpr char kDisabled[] = "enable and review the TLS draft before activation";
constexpr char kApplying[] = "SSL VPN changes are still applying; your edits can be saved after this operation";
constexpr char kLifecycleFailed[] = "TLS lifecycle helper unavailable; inspect kiv-network.service";

const std::string& kDraft = testing::kTLSDraft;

std::string hexSHA256(std::string_view bytes) { return platform::hexEncode(platform::sha256(bytes)); }

std::string draftWith(const std::function<void(json::Value&)>& change) {
  json::Value d = json::Value::parse(kDraft);
  change(d);
  return json::encode(d);
}

std::string policyDigest(std::string_view draft) {
  auto d = tlsConfigurationPolicyDigest(draft);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : std::string();
}

json::Value built(std::string_view draft) {
  auto request = tlsActivationRequest(draft, 7);
  EXPECT_TRUE(request) << request.error();
  return request ? hostnetwork::toValue(*request) : json::Value();
}

std::string refusal(std::string_view draft) {
  auto request = tlsActivationRequest(draft, 7);
  EXPECT_FALSE(request) << json::encode(hostnetwork::toValue(*request));
  return request ? std::string() : request.error();
}

// ---- the request built from the draft ----

TEST(TLSActivationRequest, EnabledProfilesBecomeThePlanAndItsChildrenInDraftOrder) {
  json::Value r = built(kDraft);
  const json::Value& plan = r["plan"];
  EXPECT_EQ(r["revision"], 7);
  EXPECT_EQ(r["configDigest"], hexSHA256(kDraft));
  EXPECT_EQ(r["policyDigest"], policyDigest(kDraft));
  EXPECT_EQ(plan["profile_id"], 2);
  EXPECT_EQ(plan["name"], "staff");
  EXPECT_EQ(plan["inside_interface"], "eth1");
  EXPECT_EQ(plan["probe_address"], "10.20.1.1");
  EXPECT_EQ(plan["runtime"]["tun_interface"], "kivtls2");
  ASSERT_EQ(plan["profiles"].size(), 1u);
  const json::Value& child = plan["profiles"][0];
  EXPECT_EQ(child["profile_id"], 7);
  EXPECT_EQ(child["runtime"]["tun_interface"], "kivtls7");
  EXPECT_EQ(child["runtime"]["identity_store"], "partners");
  EXPECT_FALSE(child.contains("profiles"));
  EXPECT_FALSE(child.contains("inside_interface"));
  // The shared members come from the section, the profile's own from the profile.
  for (const json::Value* p : {&plan, &child}) {
    EXPECT_EQ((*p)["runtime"]["listen"], "203.0.113.5:443");
    EXPECT_EQ((*p)["ipsec_pool"], "10.99.0.0/24");
    EXPECT_EQ((*p)["management_cidrs"], json::Value::parse(R"(["10.10.0.0/24"])"));
    EXPECT_EQ((*p)["allow_inside_ping"], true);
    EXPECT_FALSE((*p)["runtime"].contains("profiles"));
  }
}

TEST(TLSActivationRequest, ClientTrustFollowsEachProfilesAuthenticationMode) {
  json::Value r = built(kDraft);
  const json::Value& password = r["plan"]["runtime"];
  const json::Value& certificate = r["plan"]["profiles"][0]["runtime"];
  // The section's own client CA never reaches a password profile.
  EXPECT_EQ(password["client_ca"], "");
  EXPECT_EQ(password["crl"], "");
  EXPECT_EQ(certificate["client_ca"], "/etc/kiv/vpn/console-client-ca.pem");
  EXPECT_EQ(certificate["crl"], "/etc/kiv/vpn/console-client-ca.crl.pem");
  EXPECT_EQ(certificate["gateway"]["auth_mode"], "certificate");
  EXPECT_EQ(certificate["gateway"]["max_sessions"], 20);
}

TEST(TLSActivationRequest, ManagementWebAccessAndNetworks) {
  struct Case {
    const char* name;
    json::Value vpnHTTPS;  // null: absent from "management"
    bool sectionWeb, sectionNetworks;
    bool web, networks;
  };
  const Case cases[] = {
      {"management off beats the section", false, true, false, false, false},
      {"management off keeps the section's networks", false, true, true, false, true},
      {"management on forces networks", true, false, false, true, true},
      {"the section decides without a management setting", nullptr, true, false, true, true},
      {"all off", nullptr, false, false, false, false},
      {"networks alone", nullptr, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string draft = draftWith([&](json::Value& d) {
      if (!c.vpnHTTPS.is_null()) d["management"]["allow_vpn_https"] = c.vpnHTTPS;
      d["tls"]["allow_management_web"] = c.sectionWeb;
      d["tls"]["allow_management_networks"] = c.sectionNetworks;
    });
    json::Value r = built(draft);
    for (const json::Value* p : {&r["plan"], &r["plan"]["profiles"][0]}) {
      EXPECT_EQ(p->value("allow_management_web", false), c.web);
      EXPECT_EQ(p->value("allow_management_networks", false), c.networks);
    }
  }
}

TEST(TLSActivationRequest, WithoutProfilesTheSectionItselfIsSent) {
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "empty list" : "no list");
    const std::string draft = draftWith([listed](json::Value& d) {
      if (listed)
        d["tls"]["profiles"] = json::Value::array();
      else
        d["tls"].erase("profiles");
      d["tls"].erase("client_ca");
    });
    json::Value plan = built(draft)["plan"];
    EXPECT_FALSE(plan.contains("profile_id"));
    EXPECT_FALSE(plan.contains("name"));
    EXPECT_FALSE(plan.contains("profiles"));
    EXPECT_EQ(plan["runtime"]["tun_interface"], "kivtls0");
    EXPECT_EQ(plan["probe_address"], "10.20.0.1");
    EXPECT_EQ(plan["vrf"], "blue");
    EXPECT_EQ(plan["runtime"]["gateway"]["pool_start"], "10.20.0.10");
  }
  // The section's own runtime as written, and kiv-network's rules decide: a
  // client CA on a password gateway is refused.
  const std::string withCA = draftWith([](json::Value& d) { d["tls"]["profiles"] = json::Value::array(); });
  EXPECT_EQ(refusal(withCA), "invalid bounded TLS activation plan");
}

TEST(TLSActivationRequest, APoolObjectFillsItsProfileButNotTheDigest) {
  const std::string draft = draftWith([](json::Value& d) {
    d["objects"]["vpn_pools"] = json::Value::parse(
        R"([{"id":"p1","name":"field","pool_start":"10.20.3.10","pool_end":"10.20.3.20","probe_address":"10.20.3.1"}])");
    d["tls"]["profiles"][2]["pool_ref"] = "p1";
  });
  json::Value r = built(draft);
  const json::Value& child = r["plan"]["profiles"][0];
  EXPECT_EQ(child["probe_address"], "10.20.3.1");
  EXPECT_EQ(child["runtime"]["gateway"]["pool_start"], "10.20.3.10");
  EXPECT_EQ(child["runtime"]["gateway"]["pool_end"], "10.20.3.20");
  EXPECT_EQ(r["configDigest"], hexSHA256(draft));
}

TEST(TLSActivationRequest, RefusalsCarryTheirSentence) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string sentence;
  };
  const Case cases[] = {
      {"section disabled with profiles enabled", [](json::Value& d) { d["tls"]["enabled"] = false; }, kDisabled},
      {"section without enabled", [](json::Value& d) { d["tls"].erase("enabled"); }, kDisabled},
      {"section unreadable", [](json::Value& d) { d["tls"]["enabled"] = "yes"; }, kDisabled},
      {"profile unreadable", [](json::Value& d) { d["tls"]["profiles"][0]["id"] = "two"; }, kDisabled},
      {"no tls section", [](json::Value& d) { d.erase("tls"); }, kDisabled},
      {"every profile disabled",
       [](json::Value& d) {
         for (auto& p : d["tls"]["profiles"]) p["enabled"] = false;
       },
       "enable an SSL profile before activation"},
      {"missing pool object", [](json::Value& d) { d["tls"]["profiles"][0]["pool_ref"] = "gone"; },
       "SSL profile references a missing VPN pool object"},
      {"listener port", [](json::Value& d) { d["tls"]["listen"] = "203.0.113.5:80"; },
       "TLS listener must use an explicit WAN IPv4 and port 443 or 1024–65535"},
      {"overlapping pools",
       [](json::Value& d) {
         d["tls"]["profiles"][2]["gateway"]["pool_start"] = "10.20.1.15";
         d["tls"]["profiles"][2]["gateway"]["pool_end"] = "10.20.1.25";
       },
       "shared SSL pools require identical ranges, tunnel test address, VRF, inside interface and forwarding "
       "policy"},
      {"duplicate ids", [](json::Value& d) { d["tls"]["profiles"][2]["id"] = 2; },
       "unique SSL profile identities and names required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(draftWith(c.change)), c.sentence);
  }
  EXPECT_FALSE(refusal("not json").empty());
}

TEST(TLSActivationRequest, TheRevisionMustBePositive) {
  auto request = tlsActivationRequest(kDraft, 0);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "revision and lowercase SHA-256 draft digest required");
}

// ---- the match flag ----

TEST(TLSStatusMatch, TheFlagComparesTheActiveDigestsWithTheSavedDraft) {
  const std::string config = hexSHA256(kDraft), policy = policyDigest(kDraft), other(64, 'e');
  auto status = [](const std::string& active) { return R"({"transaction":null,"z":1.50,"active":)" + active + "}"; };
  auto record = [](const std::string& c, const std::string& p) {
    return R"({"configDigest":")" + c + R"(","policyDigest":")" + p + R"(","revision":3})";
  };
  struct Case {
    const char* name;
    std::string draft, active;
    bool flag;
  };
  const std::string outside = draftWith([](json::Value& d) {
    d["name"] = "lab2";
    d["routing"]["vrfs"] = json::Value::parse(R"([{"name":"red","table":1002}])");
  });
  const std::string inside = draftWith([](json::Value& d) { d["tls"]["profiles"][0]["name"] = "staff2"; });
  const Case cases[] = {
      {"same draft", kDraft, record(config, other), true},
      {"edit outside the policy", outside, record(config, policy), true},
      {"edit inside the policy", inside, record(config, policy), false},
      {"no active SSL VPN", kDraft, "null", false},
      {"empty digests", kDraft, record("", ""), false},
      {"digests absent", kDraft, "{}", false},
      {"unreadable draft", "not json", record(other, policy), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json expected = nlohmann::json::parse(status(c.active));
    expected["matchesSavedConfiguration"] = c.flag;
    // Compact, every object's members in byte order, numbers as written.
    auto got = tlsStatusWithMatch(status(c.active), c.draft);
    EXPECT_EQ(nlohmann::json::parse(got), expected) << got;
    EXPECT_TRUE(got.starts_with(R"({"active":)")) << got;
    EXPECT_NE(got.find(R"("matchesSavedConfiguration":)" + std::string(c.flag ? "true" : "false") +
                       R"(,"transaction":null,"z":1.50})"),
              std::string::npos)
        << got;
  }
}

TEST(TLSStatusMatch, AnswersWithoutAnActiveRecordStayUnchanged) {
  for (std::string answer : {R"([1,2])", R"("active")", R"({"transaction":null})", R"({"active":"x"})",
                             R"({"active":{"configDigest":1}})", R"({"active":{"policyDigest":[]}})",
                             R"({"active":null,"active":null})", "{\"active\":null}\n tail"}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(tlsStatusWithMatch(answer, kDraft), answer);
  }
}

// ---- the routes ----

class TLSRouteTest : public testing::NetworkAdminTest {
 protected:
  void SetUp() override {
    NetworkAdminTest::SetUp();
    if (HasFatalFailure()) return;
    saveDraft(kDraft);
  }
  void saveDraft(std::string draft, std::int64_t revision = 7) {
    server_->state.Config = std::move(draft);
    server_->state.Revision = revision;
  }
  static std::string activation(std::int64_t revision = 7, std::string word = "activate") {
    return R"({"confirmation":")" + word + R"(","revision":)" + std::to_string(revision) + "}";
  }
  std::string owner() {
    auto r = request("GET", "/api/vpn/tls/activation");
    return sessionOwner(*server_, r);
  }
};

TEST_F(TLSRouteTest, ActivationSendsTheBuiltRequestWithTheLockReleased) {
  bool applyingDuringCall = false;
  network_->onCall = [&](const FakeNetwork::Call&) { applyingDuringCall = server_->networkApplying; };
  network_->answer(202, kPending);
  auto w = serve("POST", "/api/vpn/tls/activate", activation());
  EXPECT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.body, kPending);
  auto calls = network_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "/tls/activate");
  EXPECT_EQ(calls[0].owner, owner());
  EXPECT_FALSE(calls[0].lockHeld);
  EXPECT_TRUE(applyingDuringCall);
  EXPECT_FALSE(server_->networkApplying);
  EXPECT_EQ(calls[0].body, json::encode(hostnetwork::toValue(*tlsActivationRequest(kDraft, 7))));
}

TEST_F(TLSRouteTest, RefusedActivationsSendNothing) {
  struct Case {
    const char* name;
    std::string draft, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"wrong word", kDraft, activation(7, "apply"), 400, "explicit TLS activation confirmation required"},
      {"no word", kDraft, R"({"revision":7})", 400, "explicit TLS activation confirmation required"},
      {"undeclared member", kDraft, R"({"confirmation":"activate","revision":7,"force":true})", 400,
       "invalid JSON request"},
      {"older revision", kDraft, activation(6), 409,
       "draft revision changed; review the current revision before activation"},
      {"schema", draftWith([](json::Value& d) { d["tls"]["colour"] = "red"; }), activation(), 422,
       std::string(kUnsupported)},
      {"disabled", draftWith([](json::Value& d) { d["tls"]["enabled"] = false; }), activation(), 422, kDisabled},
      {"plan rule", draftWith([](json::Value& d) { d["tls"]["listen"] = "wan0:443"; }), activation(), 422,
       "TLS listener must use an explicit WAN IPv4 and port 443 or 1024–65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saveDraft(c.draft);
    expectError(serve("POST", "/api/vpn/tls/activate", c.body), c.status, c.error);
  }
  EXPECT_TRUE(network_->calls().empty());
}

// Seven certificate profiles of 256 users each: a draft the schema, the
// renderer and every plan rule accept, whose request is too large for
// kiv-network to read.
std::string sevenFullCertificateProfiles() {
  return draftWith([](json::Value& d) {
    json::Value profiles = json::Value::array();
    for (int id = 1; id <= 7; ++id) {
      const std::string net = "10.20." + std::to_string(10 + id) + ".";
      json::Value users = json::Value::object();
      for (int u = 0; u < 256; ++u) {
        const std::string name = "member-" + std::to_string(id) + "-" + std::to_string(u);
        users[hexSHA256(name)] = name + ".example-partner";
      }
      profiles.push_back(json::Value{
          {"id", id},
          {"name", "partners" + std::to_string(id)},
          {"enabled", true},
          {"identity_store", "partners"},
          {"vrf", "blue"},
          {"probe_address", net + "1"},
          {"gateway",
           {{"auth_mode", "certificate"},
            {"pool_start", net + "10"},
            {"pool_end", net + "20"},
            {"dns", {"10.20.0.2"}},
            {"allowed_networks", {"10.20.0.0/16"}},
            {"denied_networks", {"10.99.0.0/24", "10.10.0.0/24"}},
            {"certificate_users", users},
            {"max_sessions", 20},
            {"session_seconds", 900}}}});
    }
    d["tls"]["profiles"] = std::move(profiles);
  });
}

TEST_F(TLSRouteTest, ARequestTooLargeForKivNetworkIsRefusedBeforeItIsSent) {
  const std::string draft = sevenFullCertificateProfiles();
  auto request = tlsActivationRequest(draft, 7);
  ASSERT_TRUE(request) << request.error();
  const std::size_t size = json::encode(hostnetwork::toValue(*request)).size();
  ASSERT_GT(size, hostnetwork::kTLSBodyLimit);
  saveDraft(draft);
  expectError(serve("POST", "/api/vpn/tls/activate", activation()), 422,
              "SSL VPN configuration is too large to activate: its request would be " + std::to_string(size) +
                  " bytes, above the limit of 131072 bytes");
  EXPECT_TRUE(network_->calls().empty());
  EXPECT_FALSE(server_->networkApplying);
}

// The renderer refuses every draft.
class RefusingCompiler : public Compiler {
 public:
  platform::Result<std::map<std::string, std::string>> Render(const platform::Context&, std::string_view) override {
    return platform::fail("render must not run");
  }
  platform::Status Validate(const platform::Context&, std::string_view) override {
    return platform::fail("renderer refuses the draft");
  }
};

TEST_F(TLSRouteTest, TheRenderersRefusalAndMaintenanceStopActivation) {
  server_->options.Compiler = std::make_shared<RefusingCompiler>();
  expectError(serve("POST", "/api/vpn/tls/activate", activation()), 422, "renderer refuses the draft");
  server_->powerPending = true;
  expectError(serve("POST", "/api/vpn/tls/activate", activation()), 409, "wait for appliance maintenance to finish");
  EXPECT_TRUE(network_->calls().empty());
}

TEST_F(TLSRouteTest, LifecycleWordsAndBodies) {
  struct Case {
    const char* path;
    std::string body;
    std::string operation, sent;  // operation empty: refused with 400 `error`
    std::string error;
  };
  const std::string stopError = "explicit TLS stop and active revision required";
  const std::string settleError = "explicit TLS confirmation and transaction ID required";
  const Case cases[] = {
      {"/api/vpn/tls/stop", R"({"confirmation":"stop","revision":3})", "/tls/stop", R"({"revision":3})", ""},
      {"/api/vpn/tls/stop", R"({"confirmation":"stop","revision":0})", "", "", stopError},
      {"/api/vpn/tls/stop", R"({"confirmation":"stop"})", "", "", stopError},
      {"/api/vpn/tls/stop", R"({"confirmation":"activate","revision":3})", "", "", stopError},
      {"/api/vpn/tls/confirm", R"({"confirmation":"confirm","id":"tx1"})", "/tls/confirm", R"({"id":"tx1"})", ""},
      {"/api/vpn/tls/confirm", R"({"confirmation":"rollback","id":"tx1"})", "", "", settleError},
      {"/api/vpn/tls/confirm", R"({"confirmation":"confirm","id":""})", "", "", settleError},
      {"/api/vpn/tls/rollback", R"({"confirmation":"rollback","id":"tx1"})", "/tls/rollback", R"({"id":"tx1"})",
       ""},
      {"/api/vpn/tls/rollback", R"({"confirmation":"Rollback","id":"tx1"})", "", "", settleError},
  };
  network_->answer(200, R"({"status":"confirmed"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const std::size_t before = network_->calls().size();
    auto w = serve("POST", c.path, c.body);
    auto calls = network_->calls();
    if (c.operation.empty()) {
      expectError(w, 400, c.error);
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"status":"confirmed"})");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, c.operation);
    EXPECT_EQ(calls.back().body, c.sent);
    EXPECT_FALSE(calls.back().lockHeld);
  }
}

TEST_F(TLSRouteTest, WhileATransactionCallIsInFlightOnlyTheStatusIsForwarded) {
  server_->networkApplying = true;
  for (const auto& [path, body] : std::initializer_list<std::pair<const char*, std::string>>{
           {"/api/vpn/tls/activate", activation()},
           {"/api/vpn/tls/confirm", R"({"confirmation":"confirm","id":"tx1"})"},
           {"/api/vpn/tls/rollback", "not even JSON"},
           {"/api/vpn/tls/stop", R"({"confirmation":"stop","revision":3})"}}) {
    SCOPED_TRACE(path);
    expectError(serve("POST", path, body), 409, kApplying);
  }
  EXPECT_TRUE(network_->calls().empty());
  network_->answer(200, R"({"active":null})");
  auto w = serve("GET", "/api/vpn/tls/activation");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"active":null,"matchesSavedConfiguration":false})");
  server_->networkApplying = false;
}

TEST_F(TLSRouteTest, StatusGetsTheFlagOnlyOn200) {

  // The active SSL VPN came from kDraft; the saved draft was edited outside its policy since.
  saveDraft(draftWith([](json::Value& d) { d["name"] = "lab2"; }), 8);
  network_->answer(200, R"({"active":{"configDigest":")" + hexSHA256(kDraft) + R"(","policyDigest":")" +
                            policyDigest(kDraft) + R"("}})");
  auto w = serve("GET", "/api/vpn/tls/activation");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json::Value::parse(w.body)["matchesSavedConfiguration"], true) << w.body;
  auto calls = network_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "/tls");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_FALSE(calls[0].lockHeld);

  network_->answer(503, R"({"active":null})");
  w = serve("GET", "/api/vpn/tls/activation");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, R"({"active":null})");
}

TEST_F(TLSRouteTest, FailedOrMissingNetworkService) {
  network_->failWith("connection refused");
  expectError(serve("GET", "/api/vpn/tls/activation"), 503, kLifecycleFailed);
  expectError(serve("POST", "/api/vpn/tls/stop", R"({"confirmation":"stop","revision":3})"), 503, kLifecycleFailed);
  expectError(serve("GET", "/api/vpn/tls/setup"), 503,
              "SSL VPN setup could not complete; refresh its status before retrying");
  EXPECT_FALSE(server_->networkApplying);

  server_->options.NetworkControl = nullptr;
  expectError(serve("GET", "/api/vpn/tls/activation"), 503, "TLS lifecycle helper unavailable");
  expectError(serve("POST", "/api/vpn/tls/activate", activation()), 503, "TLS lifecycle helper unavailable");
  expectError(serve("GET", "/api/vpn/tls/setup"), 503, "SSL VPN setup is unavailable");
  expectError(serve("POST", "/api/vpn/tls/setup", "{}"), 503, "SSL VPN setup is unavailable");
}

TEST_F(TLSRouteTest, OtherMethodsAndPathsAreNotHandled) {
  for (const auto& [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/api/vpn/tls/activate"}, {"PUT", "/api/vpn/tls/setup"}, {"POST", "/api/vpn/tls/activation"},
           {"POST", "/api/vpn/tls"}, {"POST", "/api/vpn/tls/activate/"}, {"DELETE", "/api/vpn/tls/stop"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    expectError(serve(method, path, "{}"), 404, "API route not found");
  }
  EXPECT_TRUE(network_->calls().empty());
}

TEST_F(TLSRouteTest, SetupIsRelayedWithItsMembersInByteOrder) {
  network_->script([](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
    if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
    return NetworkReply{201, R"({"z":1,"a":2})"};
  });
  auto w = serve("POST", "/api/vpn/tls/setup",
                 R"({"username":"alice","action":"user","password":"correct horse","Address":""})");
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, R"({"z":1,"a":2})");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  auto calls = network_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "");  // the pending interface change probe
  EXPECT_EQ(calls[1].operation, "/tls/setup");
  EXPECT_EQ(calls[1].body, R"({"Address":"","action":"user","password":"correct horse","username":"alice"})");
  EXPECT_FALSE(calls[1].lockHeld);

  w = serve("GET", "/api/vpn/tls/setup");
  EXPECT_EQ(w.status, 201);
  calls = network_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].operation, "/tls/setup");
  EXPECT_EQ(calls[2].body, "");
  EXPECT_FALSE(calls[2].lockHeld);
}

TEST_F(TLSRouteTest, SetupRefusals) {
  bool busy = false;
  network_->script([&busy](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
    if (c.operation.empty()) return NetworkReply{200, busy ? R"({"networkBusy":true})" : R"({"networkBusy":false})"};
    return NetworkReply{200, "{}"};
  });
  for (std::string body : {R"({"action":1})", R"({"action":{"x":"y"}})", R"(["user"])", R"({"a":"b"} x)"}) {
    SCOPED_TRACE(body);
    expectError(serve("POST", "/api/vpn/tls/setup", body), 400, "invalid JSON request");
  }
  busy = true;
  // The pending change is told first, whatever the body.
  expectError(serve("POST", "/api/vpn/tls/setup", R"({"action":1})"), 409,
              "confirm or undo the pending NIC change before appliance maintenance");
  for (const auto& c : network_->calls()) EXPECT_EQ(c.operation, "");
}

// The body a real control socket receives, byte for byte.
TEST_F(TLSRouteTest, TheRecordedActivationBodyEqualsTheGoldenFile) {
  const std::string socketPath = tree_.path("control.sock");
  ScriptedSocket socket(socketPath, [](const Received&) { return ScriptedSocket::Answer{202, kPending}; });
  server_->options.NetworkControl = std::make_shared<NetworkClient>(socketPath);
  auto w = serve("POST", "/api/vpn/tls/activate", activation());
  EXPECT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.body, kPending);
  auto got = socket.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/network/tls/activate");
  EXPECT_EQ(got[0].owner, owner());
  kivtest::expectGolden(got[0].body, kGolden);

  // kiv-network's own strict reader takes it and its rules pass it.
  hostnetwork::TLSRequest sent;
  ASSERT_TRUE(json::decode(got[0].body, sent));
  EXPECT_TRUE(sent.Validate()) << sent.Validate().error().message();
  EXPECT_EQ(sent.plan.runtime.TunInterface, "kivtls2");
  ASSERT_EQ(sent.plan.profiles.size(), 1u);
  EXPECT_EQ(sent.plan.profiles[0].runtime.TunInterface, "kivtls7");
}

}  // namespace
}  // namespace kiv::management
