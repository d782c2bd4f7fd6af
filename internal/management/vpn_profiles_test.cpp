// /api/vpn/profiles against a scripted kiv-network: the completed status, apply
// of the saved draft, the staged or sent certificate material and the PSK
// credentials, with what each sends and when it sends nothing.
#include "management/vpn_profiles.h"

#include <gtest/gtest.h>

#include "management/vpn_files_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;

const std::string kReference = "cert-0123456789abcdef0123456789abcdef";

class VPNProfiles : public CertificateTest {
 protected:
  static void SetUpTestSuite() {
    material_ = new VPNMaterial();
    crl_ = new std::string(material_->crl());
  }
  static void TearDownTestSuite() {
    delete material_;
    delete crl_;
  }
  static VPNMaterial& m() { return *material_; }

  void SetUp() override {
    CertificateTest::SetUp();
    answer(200, "{}");
  }
  // The host is idle; every VPN operation answers `status` and `body`.
  void answer(int status, std::string body) {
    network_->script([status, body](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
      if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
      return NetworkReply{status, body};
    });
  }
  // The calls other than the idle probe.
  std::vector<FakeNetwork::Call> sent() {
    std::vector<FakeNetwork::Call> out;
    for (auto& c : network_->calls())
      if (!c.operation.empty()) out.push_back(c);
    return out;
  }
  void stage(const std::map<std::string, std::string>& files) {
    for (const auto& [kind, text] : files) {
      auto w = serve("POST", "/api/certificates/vpn-files/" + kind, njson{{"pem", text}, {"filename", kind}}.dump());
      ASSERT_EQ(w.status, 200) << kind << ": " << w.body;
    }
  }
  static std::map<std::string, std::string> fullSet() {
    return {{"certificate", m().certificatePEM},
            {"private_key", m().keyPEM},
            {"ca_certificate", m().caPEM},
            {"crl", *crl_}};
  }
  njson certificateSet() const {
    njson body{{"reference", kReference}};
    for (const auto& [k, v] : fullSet()) body[k] = v;
    return body;
  }

  inline static VPNMaterial* material_ = nullptr;
  inline static std::string* crl_ = nullptr;
};

TEST_F(VPNProfiles, StatusAddsTheConfiguredProfilesTheRuntimeDoesNotReport) {
  server_->state.Config = R"({"vpn_profiles":[)"
                          R"({"id":"p1","name":"Branch","kind":"site","enabled":true,"remote_address":"198.51.100.7"},)"
                          R"({"id":"p2","name":"Lab","kind":"remote","enabled":false,"remote_address":"lab.example"},)"
                          R"({"id":"p3","name":"Seen","kind":"site","enabled":true,"remote_address":"192.0.2.9"}]})";
  answer(200, R"({"daemon":"up","neighbors":[{"profileId":"p3","state":"Established","bytesIn":12},)"
              R"({"profileId":1}],"generation":7})");
  auto w = serve("GET", "/api/vpn/profiles/status");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"daemon":"up","neighbors":[{"profileId":"p3","state":"Established","bytesIn":12},{"profileId":1},)"
            R"({"profileId":"p1","name":"Branch","kind":"site","peer":"198.51.100.7","state":"Not applied",)"
            R"("establishedSeconds":0,"children":0,"bytesIn":0,"bytesOut":0,"ppk":"Not negotiated"},)"
            R"({"profileId":"p2","name":"Lab","kind":"remote","peer":"lab.example","state":"Disabled",)"
            R"("establishedSeconds":0,"children":0,"bytesIn":0,"bytesOut":0,"ppk":"Not negotiated"}],"generation":7})"
            "\n");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].operation, "/vpn-profiles");
  EXPECT_FALSE(sent()[0].lockHeld);

  struct Case {
    std::string what;
    int status;
    std::string body, expected;
  };
  server_->state.Config = kValidDraft;
  for (const auto& c : std::vector<Case>{
           {"no neighbors member", 200, R"({"daemon":"down"})", "{\"daemon\":\"down\",\"neighbors\":[]}\n"},
           {"neighbors not objects", 200, R"({"neighbors":[1]})", "{\"neighbors\":[]}\n"},
           {"an error relayed", 502, R"({"error":"vici down"})", R"({"error":"vici down"})"},
           {"not an object", 200, "[]", "{\"error\":\"Invalid VPN observation\"}\n"},
       }) {
    answer(c.status, c.body);
    auto got = serve("GET", "/api/vpn/profiles/status");
    EXPECT_EQ(got.status, c.what == "not an object" ? 503 : c.status) << c.what;
    EXPECT_EQ(got.body, c.expected) << c.what;
  }
}

TEST_F(VPNProfiles, AnAddedRowHoldsEmptyTextsForWhatTheProfileLeavesOut) {
  struct Case {
    std::string what, profile;
    njson row;
  };
  auto row = [](std::string id, std::string name, std::string kind, std::string peer) {
    return njson{{"profileId", id}, {"name", name}, {"kind", kind}, {"peer", peer}, {"state", "Not applied"},
                 {"establishedSeconds", 0}, {"children", 0}, {"bytesIn", 0}, {"bytesOut", 0},
                 {"ppk", "Not negotiated"}};
  };
  answer(200, R"({"neighbors":[{"profileId":""}]})");
  for (const auto& c : std::vector<Case>{
           {"no remote address", R"({"id":"p1","name":"Branch","kind":"site","enabled":true})",
            row("p1", "Branch", "site", "")},
           {"no name", R"({"id":"p1","kind":"site","enabled":true,"remote_address":"192.0.2.9"})",
            row("p1", "", "site", "192.0.2.9")},
           {"no kind", R"({"id":"p1","name":"Branch","enabled":true,"remote_address":"192.0.2.9"})",
            row("p1", "Branch", "", "192.0.2.9")},
           // Not hidden by the runtime's row of an empty id.
           {"no id", R"({"name":"Branch","kind":"site","enabled":true,"remote_address":"192.0.2.9"})",
            row("", "Branch", "site", "192.0.2.9")},
           {"only enabled", R"({"enabled":true})", row("", "", "", "")},
       }) {
    server_->state.Config = R"({"vpn_profiles":[)" + c.profile + "]}";
    auto w = serve("GET", "/api/vpn/profiles/status");
    ASSERT_EQ(w.status, 200) << c.what;
    EXPECT_EQ(njson::parse(w.body), (njson{{"neighbors", njson::array({njson{{"profileId", ""}}, c.row})}})) << c.what;
  }
}

TEST_F(VPNProfiles, ApplySendsTheSavedDraftAtItsRevision) {
  server_->state.Revision = 5;
  expectError(serve("POST", "/api/vpn/profiles/apply", R"({"revision":4})"), 409,
              "The configuration changed; reload before saving VPN profiles");
  EXPECT_TRUE(network_->calls().empty());  // not even the idle probe

  auto w = serve("POST", "/api/vpn/profiles/apply", R"({"revision":5})");
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].operation, "/vpn-profiles/apply");
  EXPECT_EQ(sent()[0].body, "{\"config\":" + server_->state.Config + ",\"revision\":5}");

  server_->state.Config = R"({"name":"lab"})";
  EXPECT_EQ(serve("POST", "/api/vpn/profiles/apply", R"({"revision":5})").status, 422);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(VPNProfiles, MaterialSendsTheFourStagedTexts) {
  expectError(serve("POST", "/api/vpn/profiles/material", "{}"), 422,
              "Upload a complete matching certificate, private key, CA certificate and current CRL under VPN "
              "Certificates");
  auto files = fullSet();
  files.erase("crl");
  stage(files);
  expectError(serve("POST", "/api/vpn/profiles/material", "{}"), 422, "A complete VPN certificate set is required");
  stage({{"crl", *crl_}});
  EXPECT_EQ(serve("POST", "/api/vpn/profiles/material", R"({"x":1})").status, 400);
  EXPECT_TRUE(sent().empty());

  answer(202, R"({"state":"staged"})");
  auto w = serve("POST", "/api/vpn/profiles/material", "{}");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, R"({"state":"staged"})");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].operation, "/vpn-profiles/material");
  EXPECT_FALSE(sent()[0].lockHeld);
  const auto& staged = server_->certificates.VPNFiles;
  EXPECT_EQ(njson::parse(sent()[0].body),
            (njson{{"ca_certificate", staged.at("ca_certificate").PEM},
                   {"certificate", staged.at("certificate").PEM},
                   {"crl", staged.at("crl").PEM},
                   {"private_key", staged.at("private_key").PEM}}));
}

TEST_F(VPNProfiles, CertificateSetIsNormalisedAndSentWithoutStaging) {
  struct Case {
    std::string what;
    std::function<void(njson&)> edit;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"six members", [](njson& b) { b["extra"] = "x"; }, "Choose a complete certificate set"},
           {"upper-case reference", [](njson& b) { b["reference"] = "cert-0123456789ABCDEF0123456789ABCDEF"; },
            "Choose a complete certificate set"},
           {"no reference", [](njson& b) { b.erase("reference"); b["extra"] = "x"; },
            "Choose a complete certificate set"},
           {"another fifth member in place of the CRL", [](njson& b) { b.erase("crl"); b["extra"] = "x"; },
            "Invalid crl: provide a CRL of at most 96 KiB"},
           {"a CA as gateway", [](njson& b) { b["certificate"] = m().caPEM; },
            "Invalid certificate: gateway certificate must permit VPN digital signatures and must not be a CA"},
           {"a P-256 key", [](njson& b) { b["private_key"] = fixture("p256.key"); },
            "Invalid private_key: EC private keys must be at least 384 bits"},
           {"another key",
            [](njson& b) { b["private_key"] = openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}); },
            "Choose a matching gateway certificate and private key, its CA certificate and a current CRL"},
       }) {
    njson body = certificateSet();
    c.edit(body);
    expectError(serve("POST", "/api/vpn/profiles/certificate-set", body.dump()), 422, c.error);
  }
  EXPECT_TRUE(sent().empty());

  njson body = certificateSet();
  const std::string sec1 = openssl({"ec"}, m().keyPEM);
  body["private_key"] = sec1;
  body["crl"] = "CRL of the lab CA\n" + *crl_;
  auto w = serve("POST", "/api/vpn/profiles/certificate-set", body.dump());
  EXPECT_EQ(w.status, 200) << w.body;
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].operation, "/vpn-profiles/material");
  const auto got = njson::parse(sent()[0].body);
  EXPECT_EQ(got["reference"], kReference);
  EXPECT_EQ(got["crl"], *crl_);
  EXPECT_EQ(got["certificate"], m().certificatePEM);
  EXPECT_TRUE(got["private_key"].get<std::string>().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(got.size(), 5u);
  EXPECT_TRUE(server_->certificates.VPNFiles.empty());
}

TEST_F(VPNProfiles, Credentials) {
  const std::string psk40 = std::string(40, 'k');
  struct Case {
    std::string what, reference, secret, error;
  };
  for (const auto& c : std::vector<Case>{
           {"31 characters", "branch-1", std::string(31, 'k'),
            "Enter a credential reference and a PSK containing 32 through 128 characters"},
           {"129 characters", "branch-1", std::string(129, 'k'),
            "Enter a credential reference and a PSK containing 32 through 128 characters"},
           {"a reference with a slash", "branch/1", psk40,
            "Enter a credential reference and a PSK containing 32 through 128 characters"},
           {"a reference of 64", std::string(64, 'r'), psk40,
            "Enter a credential reference and a PSK containing 32 through 128 characters"},
           {"a space", "branch-1", psk40.substr(0, 20) + " " + psk40.substr(21),
            "PSKs must contain printable non-space ASCII characters"},
           {"a non-ASCII letter", "branch-1", psk40.substr(0, 38) + "\xc3\xa9",
            "PSKs must contain printable non-space ASCII characters"},
       })
    expectError(serve("POST", "/api/vpn/profiles/credentials",
                      njson{{"reference", c.reference}, {"secret", c.secret}}.dump()),
                422, c.error);
  EXPECT_TRUE(sent().empty());

  const std::string secret = "!~" + std::string(30, 'Z') + std::string(96, '9');  // 128, both ends of the range
  auto w = serve("POST", "/api/vpn/profiles/credentials",
                 njson{{"reference", "Branch_1.a-b"}, {"secret", secret}}.dump());
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].operation, "/vpn-profiles/credential");
  EXPECT_EQ(sent()[0].body, njson({{"reference", "Branch_1.a-b"}, {"secret", secret}}).dump());

  answer(200, R"({"credentials":[{"reference":"Branch_1.a-b"}]})");
  auto list = serve("GET", "/api/vpn/profiles/credentials");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"credentials":[{"reference":"Branch_1.a-b"}]})");
  EXPECT_EQ(sent().back().operation, "/vpn-profiles/credentials");
}

TEST_F(VPNProfiles, UnavailableBusyFailedAndDeclined) {
  const std::string credential = njson{{"reference", "r"}, {"secret", std::string(40, 'k')}}.dump();
  server_->state.Revision = 1;
  struct Route {
    std::string method, path, body;
    bool isPrivate, post;
  };
  const std::vector<Route> routes{
      {"GET", "/api/vpn/profiles/status", "", false, false},
      {"POST", "/api/vpn/profiles/apply", R"({"revision":1})", false, true},
      {"POST", "/api/vpn/profiles/material", "{}", true, true},
      {"POST", "/api/vpn/profiles/certificate-set", certificateSet().dump(), true, true},
      {"GET", "/api/vpn/profiles/credentials", "", true, false},
      {"POST", "/api/vpn/profiles/credentials", credential, true, true},
  };
  stage(fullSet());

  // A routing or SSL VPN transaction in flight: every POST is refused, reads go on.
  server_->networkApplying = true;
  for (const auto& r : routes) {
    auto w = serve(r.method, r.path, r.body);
    EXPECT_EQ(w.status, r.post ? 409 : 200) << r.path;
  }
  server_->networkApplying = false;

  network_->script([](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
    if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
    return platform::fail("control socket closed");
  });
  for (const auto& r : routes)
    expectError(serve(r.method, r.path, r.body), 503,
                r.isPrivate ? "VPN credential request did not complete; inspect its status before retrying"
                            : "VPN request could not complete; refresh VPN status before retrying");

  server_->options.NetworkControl = nullptr;
  for (const auto& r : routes)
    expectError(serve(r.method, r.path, r.body), 503,
                r.isPrivate ? "VPN credential provisioning is unavailable"
                            : "IKEv2 runtime is unavailable on this appliance");

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/vpn/profiles/apply"},
           {"GET", "/api/vpn/profiles/status/"},
           {"GET", "/api/vpn/profiles/material"},
           {"DELETE", "/api/vpn/profiles/credentials"},
           {"GET", "/api/vpn/profiles"},
       })
    expectError(serve(method, path, method == "GET" ? "" : "{}"), 404, "API route not found");
}

}  // namespace
}  // namespace kiv::management
