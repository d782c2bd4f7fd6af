/*
 * Drives the network server in-process with fake requests and checks the status, the exact body
 * and the files left on disk. The early tests cover the owner check, the dispatcher and the JSON
 * helpers; the later fixtures run whole requests for configure, roles and inventory. Each of those
 * fixtures points StateDir at a temporary tree, and host commands go through server.Run, which a
 * test replaces with scripted answers. Routing state is put on disk before the request, because
 * the handlers read the journal from there. One roles test uses the fixed system paths, and the
 * inventory tests create a real veth pair, so both need privileges.
 */
#include "hostnetwork/server.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <sstream>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_plan.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using kivtest::FakeRunner;
namespace http = platform::http;
namespace json = platform::json;

// Sixty-four lowercase hex digits, the shape the owner check accepts. Tests that are not about the
// owner use this value so that a refusal comes from what they do test.
const std::string kOwner(64, 'a');

using testhttp::FakeRequest;
using testhttp::FakeResponse;
using testhttp::serve;

TEST(ServeHTTP, RefusesAnyRequestWithoutAValidOwner) {
  struct Case {
    std::optional<std::string> owner;
    std::string path;
  };
  // Each owner misses the accepted form in one way: absent, empty, one character short or long, an
  // uppercase digit, or a letter past f. Known and unknown paths are mixed, so a 403 for
  // "/elsewhere" also shows that the owner is checked before the path is looked up.
  const std::vector<Case> cases = {
      {std::nullopt, "/network/nothing"},
      {std::nullopt, "/network"},
      {std::string(63, 'a') + "A", "/network/nothing"},
      {std::string(63, 'a') + "A", "/network/configure"},
      {std::string(63, 'a'), "/network/nothing"},
      {std::string(65, 'a'), "/network/nothing"},
      {std::string(63, 'a') + "g", "/network/routing"},
      {"", "/elsewhere"},
  };
  Server s;
  for (const auto& c : cases) {
    auto res = serve(s, FakeRequest("GET", c.path, c.owner));
    EXPECT_EQ(res.status, 403) << c.path << " " << c.owner.value_or("(none)");
    EXPECT_EQ(res.body, "{\"error\":\"authenticated network owner required\"}\n");
    EXPECT_EQ(res.headers["Content-Type"], "application/json");
  }
}

TEST(ServeHTTP, AnswersAnUnknownOperationWith404) {
  Server s;
  // PUT on configure and GET on roles name paths that exist for another method. They get the same
  // 404 as a path that does not exist, not a separate answer for a wrong method.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/network/nothing"}, {"PUT", "/network/configure"}, {"GET", "/network/"},
           {"POST", "/other"}, {"GET", "/network/roles"}}) {
    // Thirty-two zeros and thirty-two f's make a valid owner from both ends of the hex range, so
    // the request gets past the 403.
    auto res = serve(s, FakeRequest(method, path, std::string(32, '0') + std::string(32, 'f')));
    EXPECT_EQ(res.status, 404) << method << " " << path;
    EXPECT_EQ(res.body, "{\"error\":\"unknown network operation\"}\n");
    EXPECT_EQ(res.headers["Content-Type"], "application/json");
  }
}

TEST(ServeHTTP, UnknownOperationWaitsForTheDaemonLock) {
  Server s;
  std::unique_lock held(s.mu);
  // The request runs on its own thread because this one holds the lock. A timeout after 200ms
  // shows it waiting, even though it will end as a 404.
  auto answer = std::async(std::launch::async, [&] { return serve(s, FakeRequest("PUT", "/network/configure")); });
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  // The lock must be given up before get(), or the two threads would wait for each other forever.
  held.unlock();
  EXPECT_EQ(answer.get().status, 404);
}

TEST(ControlRoutes, TableKeepsTheDispatchOrderAndLimits) {
  // Spot checks of the rows other routes will be served from.
  auto find = [](std::string_view method, std::string_view path) -> const Route* {
    // Rows are compared by their stored text, so a row for any method is found with an empty
    // method, not with GET or POST. The pointer leads into the table itself, which has to outlive
    // this loop.
    for (const auto& r : controlRoutes())
      if (r.method == method && r.path == path) return &r;
    return nullptr;
  };
  const Route* inventory = find("GET", "/network");
  ASSERT_NE(inventory, nullptr);
  EXPECT_EQ(inventory->stage, RouteStage::tried);
  EXPECT_EQ(inventory->deadline, 20s);
  const Route* apply = find("", "/network/vpn-profiles/apply");
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->bodyLimit, 262144u);
  const Route* activate = find("POST", "/network/tls/activate");
  ASSERT_NE(activate, nullptr);
  EXPECT_EQ(activate->deadline, 900s);
  const Route* setup = find("", "/network/tls/setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->stage, RouteStage::beforeGuard);
  // Zero means that no deadline is set, not that the time is already up; the Dispatch tests below
  // check this with their own 0s rows.
  EXPECT_EQ(setup->deadline, 0s);
  // Stages never go backwards, so each request meets the journal steps in order.
  RouteStage last = RouteStage::tried;
  // The comparison relies on the order in which the RouteStage values are declared. A new row has
  // to go among the rows of its own stage, or this check fails.
  for (const auto& r : controlRoutes()) {
    EXPECT_GE(r.stage, last) << r.path;
    last = r.stage;
  }
}

// A dispatcher driven with routes of the test's own, recording what the handler saw.
class Dispatch : public ::testing::Test {
 protected:
  // Holds plain values and not the call's pointers, so that a test can look at them after the
  // request has ended. The journals are reduced to whether they were supplied.
  struct Seen {
    std::string route;
    bool busy = false;
    bool lockHeld = false;
    std::optional<platform::Context::Clock::duration> deadlineIn;
    std::size_t bodyLimit = 0;
    bool transaction = false;
    bool routing = false;
  };

  // The handler keeps a pointer to the fixture and writes its result to seen, so it must not run
  // after the fixture is gone. The name it carries tells which row was chosen when several could
  // match.
  RouteHandler record(std::string name) {
    return [this, name](Server& s, RouteCall& c) {
      Seen got{name, c.busy};
      // Whether anyone holds the daemon lock, asked from another thread.
      got.lockHeld = std::async(std::launch::async, [&s] {
                        // A std::mutex may not be tried again by the thread that owns it, hence
                        // the helper thread. It gives back a lock it managed to take, so asking
                        // does not change what the rest of the request meets.
                        bool free = s.mu.try_lock();
                        if (free) s.mu.unlock();
                        return !free;
                      }).get();
      // Stored as the time left when the handler runs. It is therefore a little under the row's
      // figure, and the tests compare it with a range.
      if (auto d = c.ctx.deadline()) got.deadlineIn = *d - platform::Context::Clock::now();
      got.bodyLimit = c.bodyLimit;
      got.transaction = c.transaction != nullptr;
      got.routing = c.routing != nullptr;
      seen = got;
      reply(c.res, 200, json::Value{{"route", name}});
    };
  }

  std::vector<Route> routes() {
    using S = RouteStage;
    // An empty method matches any method, and true in the third column makes the path a prefix.
    // Order matters: setup and activate stand before the "/network/tls" prefix, which would
    // otherwise take their requests. The rows with an empty handler test what happens when a match
    // cannot be served.
    return {
        {"GET", "/network", false, S::tried, 20s, 0, record("inventory")},
        {"POST", "/network/ping", false, S::unlocked, 0s, 16384, record("ping")},
        {"", "/network/tls/setup", false, S::beforeGuard, 0s, 131072, record("setup")},
        {"", "/network/logging", false, S::held, 90s, 196608, {}},
        {"", "/network/inspect", false, S::held, 90s, 16384, record("inspect")},
        {"", "/network/routing", true, S::afterTransaction, 90s, 131072, record("routing")},
        {"POST", "/network/tls/activate", false, S::afterTransaction, 900s, 131072, {}},
        {"", "/network/tls", true, S::afterTransaction, 90s, 131072, record("tls")},
        {"POST", "/network/roles", false, S::afterRouting, 90s, 16384, record("roles")},
    };
  }

  FakeResponse run(FakeRequest req) {
    FakeResponse res;
    // The table is built anew for each request and has to stay alive until dispatch returns.
    // Calling dispatch directly lets these tests use their own rows in place of controlRoutes.
    auto table = routes();
    dispatch(server, table, req, res);
    return res;
  }

  Server server;
  std::optional<Seen> seen;
};

TEST_F(Dispatch, TriedRouteAnswersAtOnceWhenTheLockIsBusy) {
  {
    std::unique_lock held(server.mu);
    // This thread keeps the lock while it waits in get(), so a tried route that waited for the
    // lock would hang the test here. Waiting also makes sure the handler has finished writing seen
    // before it is read.
    auto res = std::async(std::launch::async, [&] { return run(FakeRequest("GET", "/network")); }).get();
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->busy);
  }
  // The second half repeats the request with the lock free: now the handler runs under the lock,
  // is not told busy and is given the transaction.
  seen.reset();
  auto res = run(FakeRequest("GET", "/network"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->busy);
  EXPECT_TRUE(seen->lockHeld);
  EXPECT_TRUE(seen->transaction);
  ASSERT_TRUE(seen->deadlineIn);
  EXPECT_GT(*seen->deadlineIn, 19s);
  EXPECT_LE(*seen->deadlineIn, 20s);
  EXPECT_EQ(res.sends, 1) << "answer goes out before the lock is given back";
}

TEST_F(Dispatch, EachStageGetsItsLockDeadlineAndJournals) {
  struct Case {
    std::string method, path, route;
    bool lockHeld;
    std::optional<std::chrono::seconds> deadline;
    std::size_t bodyLimit;
    bool transaction, routing;
  };
  // The expectations follow the stages: an unlocked route gets neither lock nor journals,
  // beforeGuard and held routes get the lock alone, afterTransaction adds the transaction and
  // afterRouting adds the routing state too. "/network/routingx" reaches the routing row because
  // prefixes are compared as plain text, without regard to a slash.
  const std::vector<Case> cases = {
      {"POST", "/network/ping", "ping", false, std::nullopt, 16384, false, false},
      {"GET", "/network/tls/setup", "setup", true, std::nullopt, 131072, false, false},
      {"POST", "/network/inspect", "inspect", true, 90s, 16384, false, false},
      {"GET", "/network/routing/status", "routing", true, 90s, 131072, true, false},
      {"POST", "/network/routingx", "routing", true, 90s, 131072, true, false},
      // The first row names the deadline even while its own handler is not served.
      {"POST", "/network/tls/activate", "tls", true, 900s, 131072, true, false},
      {"GET", "/network/tls/activate", "tls", true, 90s, 131072, true, false},
      {"POST", "/network/roles", "roles", true, 90s, 16384, true, true},
  };
  for (const auto& c : cases) {
    // Without the reset, a request that reached no handler would be judged by what the previous
    // case left behind.
    seen.reset();
    auto res = run(FakeRequest(c.method, c.path));
    ASSERT_TRUE(seen) << c.path;
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(seen->route, c.route) << c.method << " " << c.path;
    EXPECT_EQ(seen->lockHeld, c.lockHeld) << c.path;
    EXPECT_EQ(seen->bodyLimit, c.bodyLimit) << c.path;
    EXPECT_EQ(seen->transaction, c.transaction) << c.path;
    EXPECT_EQ(seen->routing, c.routing) << c.path;
    EXPECT_FALSE(seen->busy);
    // This stops the test when just one side has a deadline, so the dereferences below are reached
    // only with a value present.
    ASSERT_EQ(seen->deadlineIn.has_value(), c.deadline.has_value()) << c.path;
    if (c.deadline) {
      // One second is allowed for the time spent before the handler runs: for a 90s row, anything
      // above 89s and up to 90s passes.
      EXPECT_GT(*seen->deadlineIn, *c.deadline - 1s) << c.path;
      EXPECT_LE(*seen->deadlineIn, *c.deadline) << c.path;
    }
  }
}

TEST_F(Dispatch, UnservedOrUnmatchedRoutesEndAsUnknown) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/network/logging"},   // row without handler
           {"GET", "/network/ping"},       // method differs
           {"GET", "/network/"},           // no route has the trailing slash
           {"GET", "/network/inspectx"},   // exact paths are not prefixes
           {"POST", "/network/configure"}}) {
    seen.reset();
    auto res = run(FakeRequest(method, path));
    // An empty seen proves that no handler ran, which the 404 alone would not show.
    EXPECT_FALSE(seen) << path;
    EXPECT_EQ(res.status, 404) << method << " " << path;
    EXPECT_EQ(res.body, "{\"error\":\"unknown network operation\"}\n");
  }
}

TEST(Reply, WritesEscapedJSONWithSortedMapsAndANewline) {
  FakeResponse res;
  json::Value v = std::map<std::string, std::string>{{"b", "<a href=\"x\">&</a>"}, {"a", "plain"}};
  reply(res, 202, v);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.headers["Content-Type"], "application/json");
  EXPECT_EQ(res.body, R"({"a":"plain","b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"
                      "\n");
}

TEST(Fail, AddsTheFieldOfARoutingValidationError) {
  struct Case {
    RoutingValidationError err;
    std::string body;
  };
  // The field member appears only when the error names one. With an empty field the body holds the
  // error text alone, not an empty "field".
  for (const auto& c : std::vector<Case>{
           {{"routing.vrfs[0].table", "VRF table must be unique."},
            R"({"error":"VRF table must be unique.","field":"routing.vrfs[0].table"})"},
           {{"", "unsupported standalone VRF/VLAN plan"},
            R"({"error":"unsupported standalone VRF/VLAN plan"})"}}) {
    FakeResponse res;
    fail(res, 400, c.err);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.body + "\n");
  }
}

struct Probe {
  std::string name;
  std::int64_t count = 0;
};

// Only these two members are declared, which is what makes "extra" an undeclared member in the
// cases below.
platform::Status decodeValue(const json::Value& v, Probe& p, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("name", p.name), json::member("count", p.count)});
}

TEST(Decode, AcceptsOneObjectWithinTheLimitAndRefusesTheRest) {
  // A body of exactly `size` bytes holding one object with a long name.
  auto sized = [](std::size_t size) {
    std::string head = R"({"name":")", tail = R"("})";
    // The wrapping takes 9 bytes in front and 2 behind, so a size of 16384 is filled with 16373
    // x's. The size must be at least 11, or the unsigned subtraction wraps round.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string what;
    std::string body;
    std::string error;  // empty: decoded
  };
  // The two messages tell apart where decoding stopped. At 16,385 bytes the closing brace lies
  // past the limit, so the object itself cannot be read. In the last case "{}" is read in full and
  // the 16,390 spaces after it run over the limit, so the complaint is about what follows the
  // object.
  const std::vector<Case> cases = {
      {"plain object", R"({"name":"eth0","count":3})", ""},
      {"exactly 16,384 bytes", sized(16384), ""},
      {"null leaves the record alone", "null", ""},
      {"white space after the value", "{\"name\":\"a\"}\n\t ", ""},
      {"16,385 bytes", sized(16385), "invalid network request"},
      {"undeclared member", R"({"name":"a","extra":1})", "invalid network request"},
      {"empty body", "", "invalid network request"},
      {"wrong type", R"({"count":"3"})", "invalid network request"},
      {"not an object", "[1]", "invalid network request"},
      {"malformed", R"({"name":)", "invalid network request"},
      {"two values", R"({"name":"a"}{"name":"b"})", "one JSON object required"},
      {"stray text", R"({"name":"a"} x)", "one JSON object required"},
      {"limit reached after the value", "{}" + std::string(16390, ' '), "one JSON object required"},
  };
  for (const auto& c : cases) {
    FakeRequest req("POST", "/network/configure", kOwner, c.body);
    FakeResponse res;
    Probe p;
    bool ok = decode(res, req, p);
    EXPECT_EQ(ok, c.error.empty()) << c.what;
    // On success decode writes nothing, leaving the response to the handler; on failure it has
    // already answered, so a handler should just return.
    if (c.error.empty()) {
      EXPECT_TRUE(res.body.empty()) << c.what;
    } else {
      EXPECT_EQ(res.status, 400) << c.what;
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.what;
    }
  }
}

// A null body counts as accepted, so a handler sees the record with its defaults and has to check
// required members itself.
TEST(Decode, NullKeepsTheZeroValue) {
  FakeRequest req("POST", "/network/confirm", kOwner, "null");
  FakeResponse res;
  Probe p;
  ASSERT_TRUE(decode(res, req, p));
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.count, 0);
}

TEST(Runners, GoThroughTheServersRunner) {
  kivtest::FakeRunner fake;
  // The expected arguments are the full command lines. They show what the wrappers add: bus is
  // called with a method, signature and arguments, and supplies the busctl call, service, path and
  // interface.
  fake.expect("/usr/sbin/ip", {"-j", "link", "show"}).returns("[]");
  fake.expect("/usr/bin/nmcli", {"-g", "connection.uuid", "connection", "show", "id", "lan"})
      .returns("u1\n");
  fake.expect("/usr/bin/busctl",
              {"--system", "call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
               "org.freedesktop.NetworkManager", "GetDeviceByIpIface", "s", "eth0"})
      .returns("o \"/org/freedesktop/NetworkManager/Devices/2\"\n");
  Server s;
  s.Run = fake.runner();
  auto ctx = platform::Context::background();
  EXPECT_EQ(s.command(ctx, "/usr/sbin/ip", {"-j", "link", "show"}).output, "[]");
  // Within a read snapshot the second identical read is answered from memory.
  auto snap = withNMReadSnapshot(ctx);
  for (int i = 0; i < 2; ++i) {
    auto r = s.nm(snap, {"-g", "connection.uuid", "connection", "show", "id", "lan"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "u1\n");
  }
  auto r = s.bus(ctx, "GetDeviceByIpIface", "s", {"eth0"});
  EXPECT_TRUE(r.ok());
  // Four requests were made but three commands ran: one ip, one nmcli for the two reads in the
  // snapshot, and one busctl.
  EXPECT_EQ(fake.calls().size(), 3u);
}


// An interface change against a hand-written routing journal whose plan owns
// eth1 and eth2 and keeps lan5 as a profile-preserved member.
class ConfigureRoutingTest : public ::testing::Test {
 protected:
  ConfigureRoutingTest() {
    server.StateDir = tree.mkdir("state");
    // Nothing past the routing checks reaches NetworkManager in these tests.
    server.Run = [](const platform::Context&, const std::string&, const std::vector<std::string>&) {
      return platform::CommandResult{"", platform::Error("exit status 1")};
    };
    RoutingPlan plan = testplans::basic();
    plan.vrfs[0].profileInterfaces = {"lan5"};
    state.active = testrecords::record(plan);
    // lan5 gets a saved baseline because the plan lists it in profileInterfaces. It belongs to the
    // plan without being owned by it, which is the difference the first test relies on.
    state.active->profiles["lan5"] = {testrecords::uuid(50), true, true, {"", "", "0", "0"},
                                      std::string(64, 'e')};
    state.active->controllers["blue"] = {testrecords::uuid(60)};
  }

  static FakeRequest configure(const std::string& interface) {
    // The address and gateway are the same for each request, so different answers come from the
    // interface name and the journal alone.
    return FakeRequest("POST", "/network/configure", kOwner,
                       R"({"interface":")" + interface +
                           R"(","method":"static","addresses":["10.0.0.20/24"],"gateway":"10.0.0.1"})");
  }

  kivtest::TempTree tree;
  Server server;
  routingState state;
};

TEST_F(ConfigureRoutingTest, RefusesAPortTheActivePlanOwns) {
  ASSERT_TRUE(server.routingSave(state));
  // Both groups end in 409, because the failing runner stops the requests that get past the
  // routing check. The body is what tells the ownership refusal from a later failure.
  const std::string refusal =
      "{\"error\":\"edit this LAN port through its standalone routing draft and activation\"}\n";
  for (const std::string owned : {"eth1", "eth2"}) {
    auto res = serve(server, configure(owned));
    EXPECT_EQ(res.status, 409) << owned;
    EXPECT_EQ(res.body, refusal) << owned;
  }
  // A profile-preserved member and a port outside the plan go on to the change.
  for (const std::string other : {"lan5", "eth9"}) {
    auto res = serve(server, configure(other));
    EXPECT_EQ(res.status, 409) << other;
    EXPECT_NE(res.body, refusal) << other;
  }
}

TEST_F(ConfigureRoutingTest, UnreadableJournalAnswers503AndStaysAsItWas) {
  ASSERT_TRUE(server.routingSave(state));
  const std::string journal = tree.path("state/routing.json");
  // Only the mode changes and the content stays valid, so the 503 comes from the file's
  // permissions. The port is eth9, outside the plan, so ownership cannot be the reason for the
  // refusal.
  ASSERT_EQ(::chmod(journal.c_str(), 0640), 0);
  const std::string before = tree.read("state/routing.json");
  auto res = serve(server, configure("eth9"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"routing recovery state unavailable\"}\n");
  // A journal that is refused must not be replaced by an empty one or rewritten, since it is the
  // only record of what to restore.
  EXPECT_EQ(tree.read("state/routing.json"), before);
}

TEST_F(ConfigureRoutingTest, LockedRequestRewritesALegacyServiceState) {
  // The format 2 record has wan0 as its profile-preserved member and a VLAN on eth3. The baseline
  // saved for lan5 is reused for wan0 so that the profiles agree with the plan.
  RoutingPlan plan = state.active->plan;
  plan.vrfs[0].profileInterfaces = {"wan0"};
  plan.vlans = {testplans::vlan("vl5", "eth3", 5, "", {"192.168.50.1/24"})};
  routingRecord legacy = testrecords::record(plan);
  legacy.profiles["wan0"] = state.active->profiles["lan5"];
  legacy.controllers = state.active->controllers;
  state.active = legacy;
  state.format = 2;
  // Encoded and written by hand so that the file starts out in format 2.
  tree.write("state/routing.json", encodeRoutingState(state));
  // eth1 is owned by the plan, so the change itself is refused; the journal is brought up to date
  // all the same.
  auto res = serve(server, configure("eth1"));
  EXPECT_EQ(res.status, 409);
  // The expected text is the same state with only the format number raised, so any other change
  // made by the rewrite would show.
  state.format = 3;
  EXPECT_EQ(tree.read("state/routing.json"), encodeRoutingState(state));
}


// POST /network/roles over a configured roles file and scripted NetworkManager
// and ip answers: mgmt0, wan0 and eth1 to eth3 are plain managed Ethernet
// adapters, br0 a bridge.
class RolesRouteTest : public ::testing::Test {
 protected:
  RolesRouteTest() {
    server.StateDir = tree.mkdir("state");
    server.RoleConfigPath = tree.path("roles.json");
    // This file supplies the current roles, including the management interface that a new choice
    // has to match.
    tree.write("roles.json", kCurrent, 0640);
  }

  // The eligibility reads of one save, in any order, each once.
  // Data ports of an active routing plan are judged by their baselines alone.
  void script(FakeRunner& run, const std::set<std::string>& dataPorts = {}) {
    std::string links = R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"]},)"
                        R"({"ifindex":2,"ifname":"br0","linkinfo":{"info_kind":"bridge"}})";
    std::string status = "lo:loopback:unmanaged\n";
    // Counting starts at 2 because lo and br0 have taken 1 and 2. The same number ends the profile
    // UUID: eth1 is the third name, gets ifindex 5 and a UUID ending in 000000000005, so the
    // scripted reads of different ports cannot be confused.
    int n = 2;
    for (const std::string name : {"mgmt0", "wan0", "eth1", "eth2", "eth3"}) {
      links += fmt::format(R"(,{{"ifindex":{},"ifname":"{}","flags":["UP"]}})", ++n, name);
      status += name + ":ethernet:connected\n";
      // A data port still appears in the link list and the device status; only its profile reads
      // are left out of the script.
      if (dataPorts.contains(name)) continue;
      const std::string uuid = fmt::format("0b1c2d3e-4f50-6172-8394-{:012x}", n);
      run.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", name}).returns(uuid + "\n");
      run.expect(kNmcli, {"-g", "connection.type,connection.master,connection.slave-type", "connection",
                          "show", "uuid", uuid})
          .returns("802-3-ethernet\n\n\n");
      run.expect(kNmcli, {"-t", "--escape", "no", "-f",
                          "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.ignore-auto-dns,ipv4.routes",
                          "connection", "show", "uuid", uuid})
          .returns("ipv4.method:auto\nipv4.addresses:--\nipv4.gateway:--\nipv4.dns:--\n"
                   "ipv4.ignore-auto-dns:no\nipv4.routes:--\n");
    }
    run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(links + "]");
    run.expect(kNmcli, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).returns(status);
  }

  FakeResponse post(FakeRunner& run, const std::string& body) {
    server.Run = run.runner();
    return serve(server, FakeRequest("POST", "/network/roles", kOwner, body));
  }

  static constexpr char kCurrent[] =
      R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1"]})";
  kivtest::TempTree tree;
  Server server;
};

TEST_F(RolesRouteTest, SavesCheckedRolesCompactly) {
  FakeRunner run(FakeRunner::Order::kAnyOrder);
  script(run);
  const std::string next =
      R"({"managementInterface":"mgmt0","wanInterface":"eth1","lanInterfaces":["eth3","wan0"]})";
  auto res = post(run, next);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"roles":)" + next + "}\n");
  EXPECT_EQ(tree.read("roles.json"), next);
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("roles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The save has to give back its maintenance hold, or later work would find it still taken.
  EXPECT_TRUE(server.maintenanceHolders.empty());
}

TEST_F(RolesRouteTest, RefusalsLeaveTheRolesFileAlone) {
  struct Case {
    std::string body;
    int status;
    std::string error;
    bool reads = true;  // the eligibility reads run
  };
  // Just the undeclared member fails before the host is read; the others have the eligibility
  // reads scripted. Listing eth1 nine times breaks both the count and the distinctness rule, and
  // the count is reported. The eth2 case fails because the roles file names mgmt0 for management.
  const std::vector<Case> cases = {
      {R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":[],"colour":1})", 400,
       "invalid network request", false},
      {R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":[]})", 409,
       "select one through eight LAN interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1","eth1","eth1","eth1","eth1","eth1","eth1","eth1","eth1"]})",
       409, "select one through eight LAN interfaces"},
      {R"({"managementInterface":"eth2","wanInterface":"wan0","lanInterfaces":["eth1"]})", 409,
       "Management must match the installed management interface; changing it requires console migration"},
      {R"({"managementInterface":"mgmt0","wanInterface":"","lanInterfaces":["eth1"]})", 409,
       "roles require three through ten distinct managed Ethernet interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1","wan0"]})", 409,
       "roles require three through ten distinct managed Ethernet interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["br0"]})", 409,
       "roles require three through ten distinct managed Ethernet interfaces"},
      {R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["lo"]})", 409,
       "roles require three through ten distinct managed Ethernet interfaces"},
  };
  for (const auto& c : cases) {
    FakeRunner run(FakeRunner::Order::kAnyOrder);
    if (c.reads) script(run);
    auto res = post(run, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
    EXPECT_EQ(tree.read("roles.json"), kCurrent);
  }
}

TEST_F(RolesRouteTest, ActiveRoutingKeepsItsPorts) {
  routingState state;
  RoutingPlan plan = testplans::basic();  // eth1 in blue, eth2 in red
  state.active = testrecords::record(plan);
  ASSERT_TRUE(server.routingSave(state));
  FakeRunner run(FakeRunner::Order::kAnyOrder);
  script(run, {"eth1", "eth2"});
  // eth1 stays a LAN port but eth2 is dropped while the red VRF still uses it, so the refusal
  // names eth2.
  auto res = post(run, R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1","eth3"]})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"error\":\"keep routing-owned interface eth2 assigned as LAN while routing uses it\"}\n");
  EXPECT_EQ(tree.read("roles.json"), kCurrent);

  state.transaction = testrecords::transaction(testrecords::record(plan, 2), state.active);
  ASSERT_TRUE(server.routingSave(state));
  // This runner has no script, so the refusal has to come before any host command. The roles asked
  // for keep both routing ports, which leaves the added transaction as the reason.
  FakeRunner none;
  auto busy = post(none, R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1","eth2"]})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"finish routing activation before changing interfaces or roles\"}\n");
}

// The appliance's own paths: the fixed roles file, owned root:kiv, written only
// after every check, with the maintenance locks taken for the save.
TEST_F(RolesRouteTest, ProductionWritesTheFixedRolesFileForTheGroupKiv) {
  // The switch makes the server use kRolesPath even though the fixture has set RoleConfigPath. The
  // test writes under /etc and /run and checks for root ownership, so it needs root and a group
  // named kiv.
  server.EnableManagement = true;
  std::filesystem::create_directories("/etc/kiv/identity");
  // The identity file names mgmt0, the same management interface the request asks for. The modes
  // are then set with chmod because those given at creation are cut by the umask and do not apply
  // to what already exists.
  std::ofstream("/etc/kiv/identity/management.json") << R"({"interface":"mgmt0","address":"192.0.2.10"})";
  ::chmod("/etc/kiv/identity/management.json", 0644);
  ::mkdir("/run/kiv-maintenance", 0700);
  ::chmod("/run/kiv-maintenance", 0700);
  ::close(::open("/run/kiv-lifecycle.lock", O_CREAT | O_WRONLY, 0600));

  FakeRunner run(FakeRunner::Order::kAnyOrder);
  script(run);
  const std::string next =
      R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["eth1","eth2"]})";
  auto res = post(run, next);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"roles":)" + next + "}\n");
  std::ifstream in(kRolesPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), next);
  struct stat st {};
  ASSERT_EQ(::stat(kRolesPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  auto kiv = groupID("kiv");
  ASSERT_TRUE(kiv);
  EXPECT_EQ(st.st_gid, *kiv);
  // The lock taken for the save must be released by the time the answer is out.
  EXPECT_FALSE(server.lock.valid());

  // A roles file that is no longer root-private stops the next change.
  ::chmod(kRolesPath, 0666);
  // With nothing scripted, the 503 has to come from the check of the roles file, before the host
  // is asked anything.
  FakeRunner none;
  auto refused = post(none, next);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"interface role state unavailable\"}\n");
}

// GET /network over this test's own network namespace (the loopback and one
// veth pair) with NetworkManager and `ip` scripted: how each failed read
// degrades the answer.
class InventoryTest : public ::testing::Test {
 protected:
  static constexpr char kNmcli[] = "/usr/bin/nmcli";
  static constexpr char kIP[] = "/usr/sbin/ip";
  void SetUp() override {
    // This runs the real ip command, not server.Run, because the inventory reads its interfaces
    // from the kernel. A failed ASSERT in the helper leaves only the helper, so SetUp still goes
    // on.
    ip({"link", "add", "kivinv0", "type", "veth", "peer", "name", "kivinv0p"});
    server.StateDir = tree.mkdir("state");
  }
  // Deleting one end of a veth pair removes its peer as well.
  void TearDown() override { ip({"link", "del", "kivinv0"}); }
  static void ip(const std::vector<std::string>& args) {
    auto r = platform::runProcess(platform::Context::background().withTimeout(30s), kIP, args);
    ASSERT_FALSE(r.error) << r.output;
  }
  json::Value get(FakeRunner& run) {
    server.Run = run.runner();
    FakeResponse res;
    server.ServeHTTP(*std::make_unique<FakeRequest>("GET", "/network"), res);
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = json::parse(res.body);
    EXPECT_TRUE(v) << res.body;
    return v ? *v : json::Value();
  }
  // The result refers into the answer, so callers keep the answer in a variable while they use it.
  // An unknown name gives a shared empty value, which makes the checks on it fail without ending
  // the test.
  static const json::Value& entry(const json::Value& answer, const std::string& name) {
    for (const auto& e : answer["interfaces"])
      if (e["name"] == name) return e;
    static const json::Value none;
    return none;
  }
  static constexpr char kListing[] =
      R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"],"operstate":"UNKNOWN"},)"
      R"({"ifindex":2,"ifname":"kivinv0p","master":"kivinv0"},{"ifindex":3,"ifname":"kivinv0","operstate":"DOWN"}])";

  kivtest::TempTree tree;
  Server server;
};

TEST_F(InventoryTest, WithoutNetworkManagerOrALinkListingOnlyTheKernelIsShown) {
  FakeRunner run(FakeRunner::Order::kAnyOrder);
  run.expect(kNmcli, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).fails("Error: NetworkManager is not running.");
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).fails("");
  json::Value a = get(run);
  EXPECT_EQ(a["networkError"], "NetworkManager telemetry unavailable");
  EXPECT_EQ(a["networkBusy"], false);
  EXPECT_EQ(a["roles"], nullptr);
  const auto& lo = entry(a, "lo");
  EXPECT_EQ(lo["mac"], "");
  EXPECT_EQ(lo["flags"], json::parse(R"(["up","loopback","running"])").value());
  // A veth without its peer up has no flag set at all.
  const auto& veth = entry(a, "kivinv0");
  EXPECT_EQ(veth["flags"], json::parse(R"(["broadcast","multicast"])").value()) << veth.dump();
  EXPECT_EQ(veth["up"], false);
  for (const auto& e : a["interfaces"]) {
    EXPECT_EQ(e["vrfKnown"], false) << e.dump();
    // These members depend on the two reads that failed. They have to be absent, since an empty
    // value would look like something that was observed.
    for (const char* m : {"observedKind", "observedVRF", "config", "configurationError", "roleEligible"})
      EXPECT_FALSE(e.contains(m)) << m << " in " << e.dump();
  }
}

TEST_F(InventoryTest, AnUnreadableRoutingJournalLeavesEveryInterfaceWithoutConfiguration) {
  // A lone brace is not valid JSON, so the journal cannot be read. The answer then reports the
  // network as busy though routing is not active, and no profile read is scripted because none may
  // be made.
  tree.write("state/routing.json", "{");
  // An empty array parses as JSON but is not a roles object. The answer carries rolesError and no
  // roles member, unlike the test above, where roles is null.
  server.RoleConfigPath = tree.write("roles.json", "[]");
  FakeRunner run(FakeRunner::Order::kAnyOrder);
  run.expect(kNmcli, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).returns("kivinv0:ethernet:disconnected\n");
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).returns(kListing);
  json::Value a = get(run);
  EXPECT_EQ(a["networkBusy"], true);
  EXPECT_EQ(a["routingActive"], false);
  EXPECT_EQ(a["rolesError"], "interface roles unavailable");
  EXPECT_FALSE(a.contains("roles"));
  const auto& veth = entry(a, "kivinv0");
  EXPECT_FALSE(veth.contains("config")) << veth.dump();
  EXPECT_FALSE(veth.contains("configurationError")) << veth.dump();
  EXPECT_EQ(veth["observedKind"], "ethernet");
  EXPECT_EQ(veth["operationalState"], "DOWN");
  EXPECT_EQ(veth["observedVRF"], "");
  // Its peer's master is listed as no VRF: the walk ends there with "".
  EXPECT_EQ(entry(a, "kivinv0p")["observedVRF"], "");
  EXPECT_EQ(entry(a, "lo")["observedKind"], "loopback");
}

TEST_F(InventoryTest, AFailedProfileReadIsShownOnItsInterfaceAndAskedOnce) {
  FakeRunner run(FakeRunner::Order::kAnyOrder);
  run.expect(kNmcli, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).returns("kivinv0:ethernet:disconnected\n");
  // Asked by the inventory and again by the eligibility test; answered once.
  run.expect(kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", "kivinv0"}).fails("", "NetworkManager went away");
  // The listing is scripted twice because the inventory and the eligibility test each ask for it.
  // With the unreadable journal above, one listing is enough.
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).returns(kListing);
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).returns(kListing);
  json::Value a = get(run);
  EXPECT_EQ(a["networkBusy"], false);
  const auto& veth = entry(a, "kivinv0");
  EXPECT_EQ(veth["configurationError"], "NetworkManager went away") << veth.dump();
  EXPECT_FALSE(veth.contains("config"));
  EXPECT_EQ(veth["roleEligible"], false);
  EXPECT_EQ(entry(a, "lo")["roleEligible"], false);
}

TEST_F(InventoryTest, RoutingOwnedInterfacesCarryThePlansMembers) {
  RoutingPlan plan = testplans::basic();
  // The veth takes the place of eth1 in the blue VRF, so the plan owns an interface that exists in
  // the kernel. Its addresses are emptied to check that they appear as an empty list and are not
  // left out.
  plan.vrfs[0].interfaces = {"kivinv0"};
  plan.vrfs[0].addresses = {};
  routingState state;
  state.active = testrecords::record(plan, 4);
  ASSERT_TRUE(server.routingSave(state));
  FakeRunner run(FakeRunner::Order::kAnyOrder);
  run.expect(kNmcli, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}).returns("kivinv0:ethernet:unmanaged\n");
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).returns(kListing);
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).returns(kListing);
  json::Value a = get(run);
  EXPECT_EQ(a["routingActive"], true);
  EXPECT_EQ(a["networkBusy"], false);
  const auto& veth = entry(a, "kivinv0");
  EXPECT_EQ(veth["configurationSource"], "routing");
  // The revision is the 4 given to the record above, so it comes from the journal and not from a
  // counter of the server's.
  EXPECT_EQ(veth["routingRevision"], 4);
  EXPECT_EQ(veth["vrf"], "blue");
  EXPECT_EQ(veth["method"], "static");
  EXPECT_EQ(veth["routingAddresses"], json::Value::array());
  // A data port with a valid baseline may keep its LAN role.
  EXPECT_EQ(veth["roleEligible"], true);
  EXPECT_FALSE(veth.contains("config"));
}

}  // namespace
}  // namespace kiv::hostnetwork
