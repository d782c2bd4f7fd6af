// Routing activation from the saved draft, on a started Server with the
// renderer's stand-in: the body sent to a scripted control socket, the
// refusals that send nothing, the confirm and rollback words, and the answers
// for calls that fail or run out of time.
#include "management/routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kivtest/golden.h"
#include "management/admin_testing.h"
#include "management/identity.h"
#include "management/network.h"
#include "management/network_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::Received;
using testing::ScriptedSocket;
namespace json = platform::json;

constexpr char kGolden[] = "internal/hostnetwork/testdata/routing-activation.json";
// SetUp scripts this text as the control socket's answer, and the activation test then expects it
// unchanged in the route's own answer.
constexpr char kPending[] = R"({"id":"tx1","status":"pending"})";
constexpr char kFailed[] = "standalone routing helper is unavailable; inspect kiv-network.service";
constexpr char kTimedOut[] = "Routing checks took too long. Refresh routing status before retrying this change.";
// One sentence answers two refusals: a draft with an entry in "pbr" and a draft with "nat" set to
// true.
constexpr char kPolicyOrNAT[] =
    "standalone activation supports VRFs, VLANs, static routes and BGP; PBR and NAT require operator-managed "
    "activation";

// VRF blue with a DHCP VLAN that takes its default route and one BGP
// neighbour without "maximum_prefix"; members the view does not read are
// spread through it.
const std::string kDraft =
    R"({"name":"lab","management":{"interface":"mgmt0","allowed_cidrs":["192.168.100.0/24"],"ssh_port":22},)"
    R"("wan":{"interface":"wan0","address":"203.0.113.2/24"},"vpn":{},)"
    R"("routing":{"vrfs":[{"name":"blue","table":100,"kind":"vrf","description":"lab","interfaces":["eth1"],)"
    R"("addresses":[{"interface":"eth1","address":"10.1.0.1/24"}]}],)"
    R"("vlans":[{"name":"vl20","parent":"eth1","id":20,"vrf":"blue","ipv4_method":"dhcp",)"
    R"("dhcp_default_route":true,"addresses":[]}],)"
    R"("bgp":[{"vrf":"blue","local_as":65000,"router_id":"10.1.0.1","networks":["10.1.0.0/24"],)"
    R"("neighbors":[{"address":"10.1.0.2","remote_as":65001,"import_prefixes":["198.51.100.0/24"],)"
    R"("export_prefixes":["10.1.0.0/24"]}]}],"pbr":[],"nat":false},"tls":{}})";

// Recomputes the expected digests from plain text, so the tests state which bytes a digest covers
// instead of repeating a stored value.
std::string hexSHA256(std::string_view bytes) { return platform::hexEncode(platform::sha256(bytes)); }

// kDraft with one change made to its tree.
std::string draftWith(const std::function<void(json::Value&)>& change) {
  // The change works on a parsed copy, so kDraft stays as it is for the other cases. The result is
  // newly encoded text, which is why digest checks on a changed draft hash the saved text and not
  // kDraft.
  json::Value d = json::Value::parse(kDraft);
  change(d);
  return json::encode(d);
}

// `extra` is pasted in as raw JSON and must bring its own leading comma: activation(7,
// R"(,"plan":{})") gives {"confirmation":"activate","revision":7,"plan":{}}. The default revision
// is the one saveDraft stores.
std::string activation(std::int64_t revision = 7, std::string extra = "") {
  return R"({"confirmation":"activate","revision":)" + std::to_string(revision) + extra + "}";
}

// The renderer accepts every draft and renders nothing, unless a test puts the
// stand-in `compiler_` in its place.
class RoutingActivationTest : public testing::AdminTest {
 protected:
  // The renderer flag is set ahead of the base SetUp, so that it already holds while the base
  // prepares the server.
  void SetUp() override {
    acceptingRenderer_ = true;
    AdminTest::SetUp();
    // A fatal assertion in the base SetUp ends that function but not this one. Without this return
    // the lines below could use a server_ that was never built.
    if (HasFatalFailure()) return;
    // Name and salt are fixed because owner() hashes the same two values; change them in both
    // places together.
    server_->state.Admin = credential{
        .Username = "admin0", .Salt = std::string(32, '5'), .Hash = std::string(64, '6'), .Iterations = kIterations};
    socket_ = std::make_unique<ScriptedSocket>(socketPath_, [](const Received&) {
      return ScriptedSocket::Answer{202, kPending};
    });
    // The client is given the path, not the socket object, so a test can put a new ScriptedSocket
    // at the same path and keep this client.
    server_->options.NetworkControl = std::make_shared<NetworkClient>(socketPath_);
    saveDraft(kDraft);
  }

  // Writes the state directly and so passes by the checks of the save route. That lets a test
  // plant drafts which activation itself has to refuse, such as one with a member outside the
  // schema.
  void saveDraft(std::string draft, std::int64_t revision = 7) {
    server_->state.Config = std::move(draft);
    server_->state.Revision = revision;
  }
  // The owner sent to the control socket is the hex SHA-256 of "name:salt", here "admin0:"
  // followed by thirty-two fives.
  std::string owner() const { return hexSHA256("admin0:" + std::string(32, '5')); }

  // The one body the socket received.
  json::Value sentBody() {
    // EXPECT_EQ is used because ASSERT_EQ cannot return from a function with a result. The test
    // therefore goes on after a wrong count, and the empty check keeps back() off an empty vector
    // by returning a null value.
    auto got = socket_->received();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json::Value() : json::Value::parse(got.back().body);
  }

  // tree_ belongs to the base fixture, which is constructed before this member, so it can be used
  // in the initializer.
  std::string socketPath_ = tree_.path("control.sock");
  std::unique_ptr<ScriptedSocket> socket_;
};

TEST_F(RoutingActivationTest, TheSavedDraftBecomesTheSharedActivationBody) {
  // With the accepting renderer no files would be rendered and the render digest would be that of
  // an empty object. This renderer yields two files, which gives the digest below something to
  // cover.
  server_->options.Compiler = compiler_;
  auto w = serve("POST", "/api/routing/activate", activation());
  EXPECT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.body, kPending);
  auto got = socket_->received();
  // Fatal on purpose: the lines below index got[0], which must exist.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/network/routing/activate");
  EXPECT_EQ(got[0].owner, owner());
  kivtest::expectGolden(got[0].body, kGolden);

  auto body = json::Value::parse(got[0].body);
  // The digest covers the saved text as a whole, including "management", "wan" and other members
  // that are not part of the routing plan.
  EXPECT_EQ(body["configDigest"], hexSHA256(kDraft));
  // The stand-in renders the draft's name and the draft itself.
  EXPECT_EQ(body["renderDigest"], routingRenderDigest({{"kiv.conf", "name lab\n"}, {"draft.json", kDraft}}));
  EXPECT_EQ(body["ownership"], json::Value::parse(R"({"schemaVersion":1,"authority":"standalone",)"
                                                  R"("ownerId":"local","revision":7})"));
  // kDraft sets neither this metric nor the neighbour's maximum, so both values of 100 are
  // defaults filled in on the way out.
  EXPECT_EQ(body["plan"]["vlans"][0]["dhcp_route_metric"], 100);
  EXPECT_EQ(body["plan"]["bgp"][0]["neighbors"][0]["maximum_prefix"], 100);
  EXPECT_FALSE(body.contains("commitImmediately"));
  // The defaults go into the sent plan alone. Were they written back, the saved text would no
  // longer match the digest just sent.
  EXPECT_EQ(server_->state.Config, kDraft);
}

TEST_F(RoutingActivationTest, OnlyZeroValuesGetDefaultsAndOnlyTrueChoicesAreSent) {
  // A null `change` means kDraft as it stands, `extra` is added to the request's JSON, and `check`
  // looks at the body that reached the socket.
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    std::string extra;
    std::function<void(const json::Value&)> check;
  };
  const Case cases[] = {
      {"a neighbour's own maximum", [](json::Value& d) {
         // A value the draft sets itself must pass through: 5000 arrives as 5000 and is not
         // replaced by the default of 100.
         d["routing"]["bgp"][0]["neighbors"][0]["maximum_prefix"] = 5000;
       }, "", [](const json::Value& b) { EXPECT_EQ(b["plan"]["bgp"][0]["neighbors"][0]["maximum_prefix"], 5000); }},
      {"a DHCP VLAN's own metric", [](json::Value& d) { d["routing"]["vlans"][0]["dhcp_route_metric"] = 50; }, "",
       [](const json::Value& b) { EXPECT_EQ(b["plan"]["vlans"][0]["dhcp_route_metric"], 50); }},
      {"a static VLAN keeps no metric",
       [](json::Value& d) {
         // The reference matters, since the edits must land in the draft's tree and not in a copy.
         // Together they turn the DHCP VLAN into one with a fixed address.
         auto& vlan = d["routing"]["vlans"][0];
         vlan.erase("ipv4_method");
         vlan["dhcp_default_route"] = false;
         vlan["addresses"] = json::Value::array({"10.20.0.1/24"});
       },
       "",
       [](const json::Value& b) {
         // The default metric of 100 belongs to a VLAN that takes its default route from DHCP.
         // Here that choice is false, so neither the metric nor the false value itself is sent.
         EXPECT_FALSE(b["plan"]["vlans"][0].contains("dhcp_route_metric")) << b;
         EXPECT_FALSE(b["plan"]["vlans"][0].contains("dhcp_default_route")) << b;
       }},
      {"absent lists go out as null, empty switching lists not at all",
       [](json::Value& d) {
         // Two kinds of absence are compared. "bgp" is removed here and "static_routes" was never
         // in kDraft, yet both must arrive as null; "switch_vlans" is present but empty and
         // "port_modes" is missing, and both must be left out.
         d["routing"].erase("bgp");
         d["routing"]["switch_vlans"] = json::Value::array();
       },
       "",
       [](const json::Value& b) {
         EXPECT_TRUE(b["plan"]["bgp"].is_null());
         EXPECT_TRUE(b["plan"]["static_routes"].is_null());
         EXPECT_FALSE(b["plan"].contains("switch_vlans"));
         EXPECT_FALSE(b["plan"].contains("port_modes"));
       }},
      {"false choices", nullptr, R"(,"commitImmediately":false,"restartTLS":false)",
       [](const json::Value& b) {
         // An explicit false must give the same body as leaving the choice out.
         EXPECT_FALSE(b.contains("commitImmediately"));
         EXPECT_FALSE(b.contains("restartTLS"));
       }},
      {"true choices, in the body's order", nullptr, R"(,"restartTLS":true,"commitImmediately":true)",
       [](const json::Value& b) {
         // The request names restartTLS first, while the body must name commitImmediately first.
         // Comparing the list of names checks the order as well as the exact set of members.
         std::vector<std::string> names;
         for (const auto& [k, v] : b.items()) names.push_back(k);
         EXPECT_EQ(names, (std::vector<std::string>{"revision", "configDigest", "renderDigest", "ownership", "plan",
                                                    "commitImmediately", "restartTLS"}));
         EXPECT_EQ(b["commitImmediately"], true);
         EXPECT_EQ(b["restartTLS"], true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old socket has to go before the new one is made: a plain assignment would construct the
    // new one first, and a Unix socket cannot bind to a path that still exists. A fresh socket
    // also starts with no received requests, which sentBody() relies on when it expects exactly
    // one.
    socket_ = nullptr;
    ::unlink(socketPath_.c_str());
    // Without a script the socket answers 200, not the 202 that SetUp arranges, hence the status
    // expected below.
    socket_ = std::make_unique<ScriptedSocket>(socketPath_);
    saveDraft(c.change ? draftWith(c.change) : kDraft);
    auto w = serve("POST", "/api/routing/activate", activation(7, c.extra));
    EXPECT_EQ(w.status, 200) << w.body;
    auto body = sentBody();
    // Hashes the draft now in the state, because draftWith may have changed it from kDraft.
    EXPECT_EQ(body["configDigest"], hexSHA256(server_->state.Config));
    c.check(body);
  }
}

TEST_F(RoutingActivationTest, TheConfigDigestOfASavedDraftSurvivesARestart) {
  // Saved the way an administrator saves it, with spaces the store drops.
  std::string pretty = kDraft;
  // Position 1 is just after the opening brace, so the text begins with the brace, a line feed and
  // two spaces before "name".
  pretty.insert(1, "\n  ");
  // The save names revision 7 and moves the draft to revision 8, so both activations below must
  // ask for 8.
  auto saved = serve("PUT", "/api/config", R"({"revision":7,"config":)" + pretty + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(server_->state.Revision, 8);
  auto first = serve("POST", "/api/routing/activate", activation(8));
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string digest = sentBody()["configDigest"];
  EXPECT_EQ(digest, hexSHA256(server_->state.Config));
  // Equality with kDraft's digest shows that saving removed the added spaces and otherwise kept
  // the text, member order included.
  EXPECT_EQ(digest, hexSHA256(kDraft));

  // The options are copied before the server that holds them is destroyed. The copy keeps the
  // state directory and the network client, so the new server loads the saved draft and reaches
  // the same socket path.
  Options o = server_->options;
  server_.reset();
  auto restarted = New(std::move(o));
  ASSERT_TRUE(restarted) << restarted.error().message();
  server_ = std::move(*restarted);
  // Sessions are held in the Server object, so the earlier sign-in went away with it.
  signIn();
  socket_ = nullptr;
  ::unlink(socketPath_.c_str());
  socket_ = std::make_unique<ScriptedSocket>(socketPath_);
  auto second = serve("POST", "/api/routing/activate", activation(8));
  ASSERT_EQ(second.status, 200) << second.body;
  // The second digest is computed from the draft as New loaded it, so a load that altered even one
  // byte would show here.
  EXPECT_EQ(sentBody()["configDigest"], digest);
}

TEST(RoutingRenderDigest, CoversTheFilesAsOneObjectInByteOrder) {
  // "B" sorts before "a" and "é" after "z" in byte order; the writer escapes
  // <, > and & and the line feed.
  const std::map<std::string, std::string> files{{"é.conf", "z"}, {"a.conf", "x<&>\n"}, {"B.conf", ""}};
  // The expected text is spelled out to fix the encoding: no spaces between members, "é" left as
  // plain UTF-8, and an empty file kept as an empty string.
  EXPECT_EQ(routingRenderDigest(files), hexSHA256(R"({"B.conf":"","a.conf":"x\u003c\u0026\u003e\n","é.conf":"z"})"));
  std::map<std::string, std::string> reversed;
  for (auto it = files.rbegin(); it != files.rend(); ++it) reversed.insert(*it);
  EXPECT_EQ(routingRenderDigest(reversed), routingRenderDigest(files));
  // No files still means an object, so the digest is that of the two characters {} and not of
  // empty input.
  EXPECT_EQ(routingRenderDigest({}), hexSHA256("{}"));
}

TEST_F(RoutingActivationTest, RefusalsSendNothingAndLeaveTheDraftAlone) {
  std::vector<json::Value> prefixes;
  for (int i = 0; i < 257; ++i) prefixes.push_back("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32");
  struct Case {
    std::string name;
    std::string draft;  // empty: kDraft
    std::string body = activation();
    std::function<void()> before = nullptr;
    int status;
    std::string answer;
  };
  // Wraps a message as the server's error answer, with its closing line feed. The message is not
  // escaped, so it must not contain quotes, backslashes or control characters.
  auto error = [](std::string_view m) { return R"({"error":")" + std::string(m) + "\"}\n"; };
  // Each case departs from a valid request in one way, so its answer belongs to that one check.
  // Two table numbers show different layers: 4294967296, one more than a 32-bit number can hold,
  // makes the draft invalid, whereas 0 can be read and is refused as an unsupported plan.
  const Case cases[] = {
      {"no word", "", R"({"revision":7})", nullptr, 400, error("explicit routing activation confirmation required")},
      {"another word", "", R"({"revision":7,"confirmation":"Activate"})", nullptr, 400,
       error("explicit routing activation confirmation required")},
      {"undeclared member", "", activation(7, R"(,"plan":{})"), nullptr, 400, error("invalid JSON request")},
      {"stale revision", "", activation(6), nullptr, 409,
       error("draft revision changed; review the current revision before activation")},
      {"power action pending", "", activation(), [this] { server_->powerPending = true; }, 409,
       error("wait for appliance maintenance to finish")},
      {"outside the schema", draftWith([](json::Value& d) { d["routing"]["vrfs"][0]["mtu"] = 1500; }), activation(),
       nullptr, 422, error("configuration contains unsupported fields or values")},
      {"refused by the renderer", "", activation(),
       [this] {
         // Puts the failing renderer in place. The environment variable set with it belongs to the
         // whole process and outlives this case; the loop removes it at the start of the next one.
         server_->options.Compiler = compiler_;
         ::setenv("KIVCTL_STANDIN", "fail", 1);
       },
       422,
       error("configuration compiler failed; check supported addresses, interfaces, routing and certificate paths")},
      {"table out of range", draftWith([](json::Value& d) { d["routing"]["vrfs"][0]["table"] = 4294967296; }),
       activation(), nullptr, 422, error("invalid routing draft")},
      {"one policy route",
       draftWith([](json::Value& d) {
         d["routing"]["pbr"] = json::Value::parse(R"([{"priority":10,"source":"10.1.0.0/24","vrf":"blue"}])");
       }),
       activation(), nullptr, 422, error(kPolicyOrNAT)},
      {"NAT", draftWith([](json::Value& d) { d["routing"]["nat"] = true; }), activation(), nullptr, 422,
       error(kPolicyOrNAT)},
      {"a static route rule names its member",
       draftWith([](json::Value& d) {
         // The only VRF in kDraft is blue, so green does not exist. In the answer the sentence
         // counts routes from 1, while the field path counts from 0.
         d["routing"]["static_routes"] = json::Value::parse(
             R"([{"vrf":"green","destination":"198.51.100.0/24","next_hop":"10.1.0.9","metric":10}])");
       }),
       activation(), nullptr, 422,
       R"({"error":"Static route 1: choose an existing VRF.","field":"routing.static_routes[0].vrf"})" "\n"},
      {"a basic VRF rule names none", draftWith([](json::Value& d) { d["routing"]["vrfs"][0]["table"] = 0; }),
       activation(), nullptr, 422, error("unsupported standalone VRF/VLAN plan")},
      // The draft schema bounds every list at 256 before the routing rules run.
      {"257 filter prefixes",
       draftWith([&](json::Value& d) { d["routing"]["bgp"][0]["neighbors"][0]["import_prefixes"] = prefixes; }),
       activation(), nullptr, 422, error("configuration contains unsupported fields or values")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string draft = c.draft.empty() ? kDraft : c.draft;
    saveDraft(draft);
    // The cases share one server, so what an earlier case may have changed is put back first.
    // `before` must run after these resets, or they would undo it.
    server_->powerPending = false;
    server_->options.Compiler = std::make_shared<testing::AcceptingCompiler>();
    ::unsetenv("KIVCTL_STANDIN");
    if (c.before) c.before();
    auto w = serve("POST", "/api/routing/activate", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.body, c.answer);
    // The socket is kept for the whole loop and its list is never cleared, so a request sent by
    // one case would also fail the cases after it.
    EXPECT_TRUE(socket_->received().empty());
    EXPECT_EQ(server_->state.Config, draft);
    EXPECT_EQ(server_->state.Revision, 7);
    // A refusal must not leave this flag set, since later configuration changes would then be
    // turned away with 409.
    EXPECT_FALSE(server_->networkApplying);
  }
}

TEST_F(RoutingActivationTest, ConfirmAndRollbackNeedTheirWordAndAnIdentifier) {
  const std::string refusal = R"({"error":"explicit routing confirmation and transaction ID required"})" "\n";
  struct Case {
    std::string path, body;
  };
  // The cases cover a missing word, the other route's word, an empty identifier and a missing one.
  // They share a single answer, so a client cannot tell from it which part was wrong.
  const Case refused[] = {
      {"/api/routing/confirm", R"({"id":"tx1"})"},
      {"/api/routing/confirm", R"({"id":"tx1","confirmation":"rollback"})"},
      {"/api/routing/confirm", R"({"id":"","confirmation":"confirm"})"},
      {"/api/routing/confirm", R"({"confirmation":"confirm"})"},
      {"/api/routing/rollback", R"({"id":"tx1","confirmation":"confirm"})"},
      {"/api/routing/rollback", R"({"id":"","confirmation":"rollback"})"},
  };
  for (const auto& c : refused) {
    auto w = serve("POST", c.path, c.body);
    EXPECT_EQ(w.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(w.body, refusal);
  }
  // Word and identifier are both right here; the undeclared member "x" alone causes the 400.
  EXPECT_EQ(serve("POST", "/api/routing/rollback", R"({"id":"tx1","confirmation":"rollback","x":1})").status, 400);
  EXPECT_TRUE(socket_->received().empty());

  // Neither maintenance nor the draft holds a transaction's end.
  server_->powerPending = true;
  saveDraft("{}", 9);
  // The word serves as the last part of the path and as the confirmation, so each route is called
  // with its own word.
  for (std::string word : {"confirm", "rollback"}) {
    auto w = serve("POST", "/api/routing/" + word, R"({"confirmation":")" + word + R"(","id":"tx1"})");
    EXPECT_EQ(w.status, 202) << w.body;
    auto got = socket_->received();
    ASSERT_FALSE(got.empty());
    // The socket keeps both requests of this loop, so back() is the one just sent.
    EXPECT_EQ(got.back().target, "/network/routing/" + word);
    // The confirmation word is checked by the server and not passed on; the identifier alone is
    // sent.
    EXPECT_EQ(got.back().body, R"({"id":"tx1"})");
    EXPECT_EQ(got.back().owner, owner());
  }
}

// The four routes with a scripted NetworkController: no client, failed and
// timed-out calls, answers relayed byte for byte, and the lock's discipline.
class RoutingCallsTest : public testing::NetworkAdminTest {
 protected:
  void SetUp() override {
    NetworkAdminTest::SetUp();
    if (HasFatalFailure()) return;
    // The activation request in kRoutes names revision 7 and needs a valid draft. Without these
    // lines it would be refused before it reached the controller.
    server_->state.Config = kDraft;
    server_->state.Revision = 7;
  }
};

// `operation` is what the controller is asked for. It has no "/network" in front; that prefix
// appears in the target once the request goes through NetworkClient to the socket.
struct RouteCase {
  std::string method, path, body, operation;
};

// Each request passes its route's own checks, so the result depends on what the controller does.
const RouteCase kRoutes[] = {
    {"GET", "/api/routing/activation", "", "/routing"},
    {"POST", "/api/routing/activate", activation(), "/routing/activate"},
    {"POST", "/api/routing/confirm", R"({"confirmation":"confirm","id":"tx1"})", "/routing/confirm"},
    {"POST", "/api/routing/rollback", R"({"confirmation":"rollback","id":"tx1"})", "/routing/rollback"},
};

TEST_F(RoutingCallsTest, FailedCallsAnswerTheirOwnSentenceAndAnswersAreRelayedAsTheyCame) {
  struct Outcome {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string body;
  };
  // Unlike the server's own errors, this text has no closing line feed, so the comparison would
  // notice one added while relaying.
  const std::string relayed = R"({"error":"This routing change requires restarting SSL VPN.","field":"tlsRestart"})";
  // A missing client and a failed call both give 503 but with different sentences, and the wording
  // of the underlying error, such as "Connection refused", does not reach the answer.
  const Outcome outcomes[] = {
      {"no client", [this] { server_->options.NetworkControl = nullptr; }, 503,
       R"({"error":"standalone routing helper is unavailable"})" "\n"},
      {"connection refused", [this] { network_->failWith("connect: Connection refused"); }, 503,
       R"({"error":")" + std::string(kFailed) + "\"}\n"},
      {"time-out",
       [this] {
         // The error code, kDeadlineExceeded, is what sets this apart from the failure above and
         // turns 503 into 504.
         network_->script([](const FakeNetwork::Call&) -> platform::Result<NetworkReply> {
           return std::unexpected(platform::Error("request timed out", platform::kDeadlineExceeded));
         });
       },
       504, R"({"error":")" + std::string(kTimedOut) + "\"}\n"},
      {"kiv-network's answer", [&] { network_->answer(409, relayed); }, 409, relayed},
  };
  for (const auto& o : outcomes) {
    for (const auto& r : kRoutes) {
      SCOPED_TRACE(o.name + ": " + r.method + " " + r.path);
      // The "no client" outcome clears this pointer, so it is set again before each request, and
      // before arrange(), which may clear it once more.
      server_->options.NetworkControl = network_;
      o.arrange();
      auto w = serve(r.method, r.path, r.body);
      EXPECT_EQ(w.status, o.status);
      EXPECT_EQ(w.body, o.body);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
    }
  }
}

TEST_F(RoutingCallsTest, CallsRunWithTheLockReleasedAndOnlyChangesSetTheGuard) {
  bool applying = false;
  // The flag is sampled inside the call because it is already cleared when serve() returns;
  // looking at it afterwards could not show that it had been set.
  network_->onCall = [&](const FakeNetwork::Call&) { applying = server_->networkApplying; };
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(serve(r.method, r.path, r.body).status, 200);
    auto call = network_->calls().back();
    EXPECT_EQ(call.operation, r.operation);
    EXPECT_FALSE(call.lockHeld);
    // Reading the status leaves the flag alone, so it does not block changes that arrive
    // meanwhile.
    EXPECT_EQ(applying, r.method == "POST");
    if (r.method == "GET") {
      EXPECT_EQ(call.body, "");
    }
  }
  EXPECT_FALSE(server_->networkApplying);
}

TEST_F(RoutingCallsTest, WhileATransactionCallRunsChangesAreRefusedAndTheStatusIsRead) {
  // Setting the flag by hand puts the server in the state it has during another request's call,
  // without a second thread.
  server_->networkApplying = true;
  // The body {} has no confirmation word and would otherwise earn a 400. Getting 409 shows that
  // the flag is checked first.
  for (std::string path : {"/api/routing/activate", "/api/routing/confirm", "/api/routing/rollback"})
    expectError(serve("POST", path, "{}"), 409,
                "Configuration changes are applying; retain these edits and retry after the operation finishes");
  EXPECT_TRUE(network_->calls().empty());
  EXPECT_EQ(serve("GET", "/api/routing/activation").status, 200);
  EXPECT_EQ(network_->calls().size(), 1u);
}

TEST_F(RoutingCallsTest, OtherMethodsAndPathsAreNotRoutes) {
  // A known path with the wrong method gets the same 404 as an unknown path, and a closing slash
  // makes a different path.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/routing/activate"}, {"POST", "/api/routing/activation"}, {"PUT", "/api/routing/confirm"},
           {"GET", "/api/routing"}, {"POST", "/api/routing/activate/"}}) {
    expectError(serve(method, path, "{}"), 404, "API route not found");
  }
  EXPECT_TRUE(network_->calls().empty());
}

// kiv-network takes the activation and never answers: the request's own
// deadline ends the wait.
TEST_F(RoutingActivationTest, ADeadlineWithoutAnAnswerGives504) {
  std::atomic<bool> release = false;
  // The handler holds `release` by reference, and that variable dies with this function, before
  // the fixture's members do. The socket must therefore be gone before the test returns.
  socket_->script([&](const Received&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return ScriptedSocket::Answer{202, kPending};
  });
  auto r = request("POST", "/api/routing/activate", activation());
  // The one-second limit sits on the request's context, so the test does not have to wait for a
  // longer limit elsewhere.
  r.setContext(platform::Context::background().withTimeout(1s));
  const auto start = std::chrono::steady_clock::now();
  auto w = serve(r);
  // Must come before the socket is destroyed, because until then the handler never leaves its
  // loop. It comes after serve(), so the route cannot have received an answer in time.
  release = true;
  // Copied out now, since the next line destroys the socket that holds the list.
  const auto got = socket_->received();
  socket_ = nullptr;  // its handler has seen the release
  // A wide bound that leaves room for slow machines; it covers the one-second wait and the
  // socket's shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(w.status, 504);
  EXPECT_EQ(w.body, R"({"error":")" + std::string(kTimedOut) + "\"}\n");
  // One request means that the timed-out activation was not sent again.
  EXPECT_EQ(got.size(), 1u);
  // The flag must be cleared on the time-out path too, or later changes would keep being refused
  // with 409.
  EXPECT_FALSE(server_->networkApplying);
}

}  // namespace
}  // namespace kiv::management
