// The FRR backend: both renderings against golden files, the real bgpd and
// vtysh checkers on candidates, the ownership guard, the drift check, the
// start with its readiness wait and the stop over scripted systemctl answers,
// and the BGP dispatch that hands FRR its share of a plan.
#include "hostnetwork/routing_bgp_peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/golden.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;

// FRRHost::run matches this path literally, so it has to be the exact program the server hands to
// Run; any other spelling would end in the "unexpected program" answer at the bottom of run.
constexpr char kSystemctl[] = "/usr/bin/systemctl";

// Two FRR instances with one neighbour each: the first with every optional
// line, the second with none and an empty import list, where the two forms differ.
RoutingPlan twoInstances() {
  RoutingPlan p = testplans::basic();
  RoutingBGPNeighbor edge = testplans::neighbor("10.1.0.2", 65001);
  edge.name = "edge one";
  edge.multihopTTL = 2;
  edge.sourceAddress = "10.1.0.1";
  edge.importPrefixes = {"203.0.113.0/24", "192.0.2.0/24"};
  edge.exportPrefixes = {"198.51.100.0/24"};
  RoutingBGPNeighbor core = testplans::neighbor("10.2.0.2", 65020);
  core.maximumPrefix = 50;
  // The order matters to the tests: list names carry the instance index, so "blue" renders as
  // KIV0_0_* and "red" as KIV1_0_*. The first instance leaves backend unset and the second says
  // "frr"; routingFRRPlan keeps both, since it drops "bird" and nothing else.
  p.bgp = {
      RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1", .networks = {"198.51.100.0/24"},
                 .neighbors = {edge}},
      RoutingBGP{.backend = "frr", .vrf = "red", .localAS = 65010, .routerID = "10.2.0.1", .neighbors = {core}},
  };
  return p;
}

// Works on its own copy and needs a plan with a second instance that has a neighbour, as
// twoInstances gives. The rule's bounds 24 and 28 on a /24 prefix come out as "le 28" alone,
// because the lower bound is already the prefix's own length.
RoutingPlan withFilter(RoutingPlan p) {
  p.bgp[1].neighbors[0].importFilter =
      BGPImportFilter{.defaultAction = "deny", .rules = {BGPPrefixRule{"permit", "203.0.113.0/24", 24, 28}}};
  return p;
}

// The BIRD instance goes in front, which moves the FRR ones from indexes 0 and 1 to 1 and 2. A
// rendering that numbered by the full plan would then write KIV1_ and KIV2_ lists, and the
// comparisons with twoInstances would fail. The different AS number makes a leaked BIRD instance
// visible as well.
RoutingPlan withBIRD(RoutingPlan p) {
  RoutingBGP bird = p.bgp[0];
  bird.backend = "bird";
  bird.localAS = 65099;
  p.bgp.insert(p.bgp.begin(), bird);
  return p;
}

// A file that cannot be opened reads as "", the same as an empty one, so tests that care about
// absence ask the filesystem instead. Symbolic links are followed, which lets a test read a link's
// target through the link.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Renderings ----

TEST(FRRRenderingTest, TwoInstancesGiveTheirListsThenTheirRouterBlockInBothForms) {
  const RoutingPlan plan = twoInstances();
  // The golden files are only worth comparing for a plan the product would accept, so an invalid
  // fixture stops the test here instead of showing up as a puzzling text difference.
  ASSERT_TRUE(plan.Validate()) << plan.Validate().error().message;
  kivtest::expectGolden(routingBGPConfigVersion(false, plan), "internal/hostnetwork/testdata/frr-bgpd-current.conf");
  kivtest::expectGolden(routingBGPConfigVersion(true, plan), "internal/hostnetwork/testdata/frr-bgpd-legacy.conf");
  // Neither neighbour has an import filter, so the legacy function must return the real text here;
  // the next test covers the case where it returns "".
  EXPECT_EQ(routingBGPConfigLegacy(plan), routingBGPConfigVersion(true, plan));
}

TEST(FRRRenderingTest, ImportFilterLeavesNoLegacyForm) {
  const RoutingPlan plan = withFilter(twoInstances());
  EXPECT_EQ(routingBGPConfigLegacy(plan), "");
  const std::string current = routingBGPConfigVersion(false, plan);
  // KIV1_0_0 is instance 1, neighbour 0, import direction. FRR evaluates a prefix list by
  // ascending sequence number, so the filter's default action sits at a far higher number than the
  // rule and applies only to what the rule did not match.
  EXPECT_NE(current.find("ip prefix-list KIV1_0_0 seq 5 permit 203.0.113.0/24 le 28\n"
                         "ip prefix-list KIV1_0_0 seq 2147483647 deny any\n"),
            std::string::npos)
      << current;
}

TEST(FRRRenderingTest, OptionalNeighbourLines) {
  struct Case {
    std::uint8_t multihop;
    std::string name, source;
    std::string want;  // the neighbour's lines after remote-as, up to the address family
  };
  // Multihop values 0 and 1 both write no line, and 2 is the first that does; 255 is the largest
  // the field's 8 bits hold. Empty names and sources must leave out their lines entirely, since a
  // bare "description" would change what bgpd reads.
  const Case cases[] = {
      {0, "", "", ""},
      {1, "", "", ""},
      {2, "", "", " neighbor 10.1.0.2 ebgp-multihop 2\n"},
      {255, "x", "10.1.0.1",
       " neighbor 10.1.0.2 description x\n neighbor 10.1.0.2 ebgp-multihop 255\n"
       " neighbor 10.1.0.2 update-source 10.1.0.1\n"},
  };
  for (const auto& c : cases) {
    RoutingPlan p = twoInstances();
    // With one instance left, the first "address-family" line in the text belongs to the neighbour
    // under test, so the search below cannot land in another router block.
    p.bgp.resize(1);
    auto& n = p.bgp[0].neighbors[0];
    n.multihopTTL = c.multihop;
    n.name = c.name;
    n.sourceAddress = c.source;
    const std::string text = routingBGPConfigVersion(false, p);
    const std::string head = " neighbor 10.1.0.2 remote-as 65001\n";
    const auto from = text.find(head);
    const auto to = text.find(" address-family ipv4 unicast\n");
    ASSERT_NE(from, std::string::npos);
    // The slice starts just after the remote-as line and ends where the address family begins, so
    // an extra or misplaced line fails the case too, not only a missing one. The cast prints the
    // multihop value as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(text.substr(from + head.size(), to - from - head.size()), c.want) << int(c.multihop);
  }
}

TEST(FRRRenderingTest, FRRPlanCountsOnlyItsOwnInstances) {
  const RoutingPlan mixed = withBIRD(twoInstances());
  const RoutingPlan frr = routingFRRPlan(mixed);
  ASSERT_EQ(frr.bgp.size(), 2u);
  EXPECT_EQ(frr.bgp[0].vrf, "blue");
  EXPECT_EQ(frr.bgp[1].vrf, "red");
  // Equal text proves that the numbering restarts inside the FRR copy: although the two instances
  // stand at 1 and 2 in the mixed plan, their lists are still named KIV0_ and KIV1_.
  EXPECT_EQ(routingBGPConfigVersion(false, frr), routingBGPConfigVersion(false, twoInstances()));
  EXPECT_TRUE(routingFRRPlan(RoutingPlan{}).bgp.empty());
}

TEST(FRRRenderingTest, DiagnosticWords) {
  struct Case {
    std::string output;
    bool problem;
  };
  // The word "warning" alone is not a problem, while "Warning Config Failed" is. The last two
  // cases belong together: the crash-log notice is excused by itself, but it must not hide a real
  // error on another line of the same output.
  const Case cases[] = {
      {"", false},
      {"configuration file read\n", false},
      {"BGP: No such command on config line 3: bogus", true},
      {"line 1: % Unknown command[4]: hostnamex kiv", true},
      {"Command returned Warning Config Failed on config line 9", true},
      {"ERROR: something", true},
      {"% Invalid input", true},
      {"Can't create pid lock file", true},
      {"cannot open", true},
      {"warning: nothing here", false},
      // bgpd's notice about its own crash-log folder, left by an earlier run
      // with the same process number, is not about the configuration.
      {"BGP: [ZG9QC-QRCJZ] failed to mkdir \"/var/tmp/frr/bgpd.1\": File exists\n"
       "BGP: [M1DC0-ZDNYJ] crashlog and per-thread log buffering unavailable!\n",
       false},
      {"BGP: [ZG9QC-QRCJZ] failed to mkdir \"/var/tmp/frr/bgpd.1\": File exists\nerror on line 2\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(routingFRRDiagnostic(c.output), c.problem) << c.output;
}

// ---- Unit status ----

std::string block(std::string id, std::string pid = "812", std::string restarts = "0", std::string sub = "running",
                  std::string active = "active", std::string status = "0") {
  // Id comes fourth, not first, so the reader cannot depend on the order of the properties. The
  // block ends in a single line feed; a caller adds one more to form the empty line between two
  // units, and adding two gives the malformed "three line feeds" case.
  return "MainPID=" + pid + "\nNRestarts=" + restarts + "\nExecMainStatus=" + status + "\nId=" + id +
         "\nActiveState=" + active + "\nSubState=" + sub + "\n";
}

TEST(FRRProcessIdentityTest, ReadsBothUnitsOrNothing) {
  const std::string zebra = block("kiv-zebra.service", "812", "0");
  const std::string bgpd = block("kiv-bgpd.service", "815", "2");
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> want;
  };
  // The identity is compared as text from one poll to the next, so it has one spelling: zebra
  // comes first whichever block arrived first, and "0812" with "00" becomes "812/0". 4294967295 is
  // the largest number accepted and 4294967296 already yields nothing. Malformed, repeated,
  // missing or foreign blocks give no identity at all rather than a partial one.
  const std::vector<Case> cases = {
      {"both", zebra + "\n" + bgpd, "812/0:815/2"},
      {"bgpd first", bgpd + "\n" + zebra, "812/0:815/2"},
      {"padded lines", "  MainPID=812\r\nNRestarts=0\nExecMainStatus=0\nId=kiv-zebra.service\nActiveState=active\n"
                       "SubState=running\n\n" + bgpd + "\n\n",
       "812/0:815/2"},
      {"leading zeros", block("kiv-zebra.service", "0812", "00") + "\n" + bgpd, "812/0:815/2"},
      {"largest numbers", block("kiv-zebra.service", "4294967295", "4294967295") + "\n" + bgpd,
       "4294967295/4294967295:815/2"},
      {"empty", "", std::nullopt},
      {"only zebra", zebra, std::nullopt},
      {"zebra twice", zebra + "\n" + block("kiv-zebra.service", "900"), std::nullopt},
      {"same main process", zebra + "\n" + block("kiv-bgpd.service", "812"), std::nullopt},
      {"main process 0", block("kiv-zebra.service", "0") + "\n" + bgpd, std::nullopt},
      {"starting", block("kiv-zebra.service", "812", "0", "start") + "\n" + bgpd, std::nullopt},
      {"activating", block("kiv-zebra.service", "812", "0", "running", "activating") + "\n" + bgpd, std::nullopt},
      {"exit status", block("kiv-zebra.service", "812", "0", "running", "active", "1") + "\n" + bgpd, std::nullopt},
      {"pid over 32 bits", block("kiv-zebra.service", "4294967296") + "\n" + bgpd, std::nullopt},
      {"signed pid", block("kiv-zebra.service", "+812") + "\n" + bgpd, std::nullopt},
      {"empty restarts", block("kiv-zebra.service", "812", "") + "\n" + bgpd, std::nullopt},
      {"other unit", zebra + "\n" + block("frr.service", "815"), std::nullopt},
      {"third block", zebra + "\n" + bgpd + "\n" + block("frr.service", "900"), std::nullopt},
      {"line without =", zebra + "Names\n\n" + bgpd, std::nullopt},
      {"key twice", zebra + "SubState=running\n\n" + bgpd, std::nullopt},
      {"three line feeds", zebra + "\n\n" + bgpd, std::nullopt},
      {"missing MainPID", "NRestarts=0\nExecMainStatus=0\nId=kiv-zebra.service\nActiveState=active\n"
                          "SubState=running\n\n" + bgpd,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routingFRRProcessIdentity(c.output), c.want) << c.name;
}

// ---- The host steps ----

// The programs the backend runs: systemctl scripted, FRR's checkers real
// unless the test scripts them. Debian installs bgpd in /usr/lib/frr, the
// appliance in /usr/libexec/frr, so the runner maps one to the other.
struct FRRHost {
  // Taken by run and ran around calls, and by run around shows. The scripted answers and candidate
  // are used outside it, so a test sets them before it calls the server and reads candidate after
  // the call has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  // Both halves matter: `systemctl is-active` prints the state and also exits with 3 for a unit
  // that is not running, so the answer that lets the pre-flight pass carries an error.
  CommandResult isActive{"inactive\n", platform::Error("exit status 3")};
  // Empty means that the real checker runs; a value replaces its answer without running anything.
  std::optional<CommandResult> bgpd, vtysh;
  CommandResult start, stop;
  std::deque<std::string> shows;  // answers of `systemctl show`, the last one repeating
  std::string candidate;          // what bgpd was given to check

  CommandResult run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    {
      // The inner scope releases the lock before the dispatch below, because the "show" branch
      // locks the same mutex again and std::mutex is not recursive.
      std::lock_guard held(mu);
      calls.push_back(line);
    }
    if (program == kSystemctl && !args.empty()) {
      if (args[0] == "is-active") return isActive;
      if (args[0] == "start") return start;
      if (args[0] == "stop") return stop;
      if (args[0] == "show") {
        std::lock_guard held(mu);
        // With nothing scripted, a show fails like a systemctl that cannot answer, so a test that
        // forgets to fill shows gets daemons that are never ready instead of a crash on an empty
        // queue.
        if (shows.empty()) return {"", platform::Error("exit status 1")};
        std::string out = shows.front();
        // Keeping the last answer lets a test describe a steady state with one entry, however
        // often the server polls.
        if (shows.size() > 1) shows.pop_front();
        return {out, std::nullopt};
      }
    }
    if (program == kFRRBgpd) {
      // The configuration file is the last argument, after "-f". It has to be read now, since the
      // pre-flight leaves no candidate behind once it returns, and it is read before the scripted
      // answer so that candidate is filled in either way.
      candidate = slurp(args.back());
      if (bgpd) return *bgpd;
      return commandProcess(ctx, "/usr/lib/frr/bgpd", args);
    }
    if (program == kFRRVtysh && vtysh) return *vtysh;
    if (program == kFRRVtysh) return commandProcess(ctx, program, args);
    // Reached by programs and systemctl verbs with no script. The dispatch test counts on this:
    // BIRD's check ends here, and its failure shows that the server did go on to BIRD.
    return {"unexpected", platform::Error("unexpected program " + line)};
  }
  // A prefix match lets a test name a command without its variable tail, such as the temporary
  // file name after "/usr/sbin/bird -p -c ".
  bool ran(std::string_view prefix) {
    std::lock_guard held(mu);
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

class FRRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    // Replacing Run sends the server's commands to the scripted host. The lambda holds `this`, so
    // the fixture must outlive every use of the server.
    server.Run = [this](const Context& c, const std::string& p, const std::vector<std::string>& a) {
      return host.run(c, p, a);
    };
    // What FRR's tmpfiles.d makes at boot: the checker creates its run directory below it.
    std::filesystem::create_directories("/run/frr");
    const group* frrGroup = ::getgrnam("frr");
    const passwd* frrUser = ::getpwnam("frr");
    // The tests need FRR's user and group on the machine and the right to change ownership. A
    // fatal failure in SetUp keeps the test body from running, so a machine without FRR fails here
    // and not in some later comparison.
    ASSERT_TRUE(frrGroup && frrUser);
    ASSERT_EQ(::chown("/run/frr", frrUser->pw_uid, frrGroup->gr_gid), 0);
    ::chmod("/run/frr", 0755);
  }

  // Asked of the server each time, because the directory depends on EnableManagement: production
  // tests set that flag before they call any of the helpers below, or they would install files in
  // the other directory.
  std::string dir() { return server.frrDir(); }
  std::string path(const std::string& name) { return dir() + "/" + name; }
  void install(const std::string& name, std::string_view bytes, mode_t mode = 0640) {
    std::filesystem::create_directories(dir());
    // The temporary stream is closed at the end of this statement, so the bytes are in place
    // before the mode changes. The mode is set explicitly because the umask takes part in the one
    // a new file gets.
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path(name).c_str(), mode);
  }
  // The installed files of a record of `plan`.
  void installAll(const RoutingPlan& plan) {
    install("bgpd.conf", routingBGPConfigVersion(false, plan));
    install("zebra.conf", kFRRZebraConf);
    install("vtysh.conf", kFRRVtyshConf);
  }
  // The error code turns a missing directory into an empty iteration, so tests may ask for
  // leftovers even when the pre-flight never created the directory.
  std::vector<std::string> checkLeftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir(), ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with("check-") || name.starts_with("candidate-")) out.push_back(name);
    }
    return out;
  }
  // Each call starts a new 60 s deadline, well above the 10 s after which the readiness wait gives
  // up, so in these tests it is the server's own limit that shows.
  static Context ctx() { return Context::background().withTimeout(60s); }

  // Members are destroyed in reverse order: the server goes first, while the host its Run uses and
  // the directory it works in still exist.
  kivtest::TempTree tree;
  FRRHost host;
  Server server;
};

TEST_F(FRRTest, RealCheckersAcceptBothFormsOfTheGoldenPlan) {
  for (const RoutingPlan& plan : {twoInstances(), withFilter(twoInstances())}) {
    auto s = server.routingFRRValidate(ctx(), plan);
    ASSERT_TRUE(s) << s.error().message();
    // Shows that what bgpd accepted was the full current rendering and not a shortened or legacy
    // text.
    EXPECT_EQ(host.candidate, routingBGPConfigVersion(false, plan));
  }
  // The legacy form is what an earlier installation may still run: bgpd reads it too.
  install("legacy.conf", routingBGPConfigVersion(true, twoInstances()));
  auto r = commandProcess(ctx(), "/usr/lib/frr/bgpd", {"-S", "-C", "-N", "kiv", "-f", path("legacy.conf")});
  // The exit status is not enough, since bgpd can exit 0 on a line it rejected; the words of its
  // output have to be clean as well.
  EXPECT_TRUE(r.ok() && !routingFRRDiagnostic(r.output)) << r.output;
  EXPECT_TRUE(checkLeftovers().empty());
}

TEST_F(FRRTest, RejectedCandidatesLeaveNothingBehind) {
  RoutingPlan bad = twoInstances();
  bad.bgp[1].routerID = "10.2.0.300";  // bgpd exits 0 and names the line
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::optional<CommandResult> bgpd, vtysh;
    std::string want;
  };
  // Each case leaves the other checker real, and the real ones accept twoInstances, so the refusal
  // can come only from the scripted answer, or in the first case from the router ID whose last
  // part, 300, exceeds 255. The message tells which of the two candidates was refused.
  const std::vector<Case> cases = {
      {"bad line", bad, std::nullopt, std::nullopt, "FRR rejected the candidate BGP configuration"},
      {"bgpd exit status", twoInstances(), CommandResult{"", platform::Error("exit status 1")}, std::nullopt,
       "FRR rejected the candidate BGP configuration"},
      {"bgpd error word", twoInstances(), CommandResult{"some error\n", std::nullopt}, std::nullopt,
       "FRR rejected the candidate BGP configuration"},
      {"vtysh exit 2", twoInstances(), std::nullopt,
       CommandResult{"line 1: % Unknown command[4]: x\n", platform::Error("exit status 2")},
       "FRR rejected the candidate zebra configuration"},
      {"vtysh word", twoInstances(), std::nullopt, CommandResult{"cannot read\n", std::nullopt},
       "FRR rejected the candidate zebra configuration"},
  };
  for (const auto& c : cases) {
    // Assigned on every round, even when empty, so that an answer scripted for one case does not
    // carry over into the next.
    host.bgpd = c.bgpd;
    host.vtysh = c.vtysh;
    auto s = server.routingFRRValidate(ctx(), c.plan);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_TRUE(checkLeftovers().empty()) << c.name;
  }
}

TEST_F(FRRTest, SystemFRRBlocksThePreflightBeforeAnyFile) {
  struct Case {
    CommandResult answer;
    bool passes;
  };
  // The word decides, not the exit status: "inactive" and "activating" both come with status 3,
  // yet only the first passes. An answer without any word blocks too, so a systemctl that cannot
  // tell counts as an active FRR.
  const Case cases[] = {
      {{"active\n", std::nullopt}, false},
      {{"inactive\n", platform::Error("exit status 3")}, true},
      {{"failed\n", platform::Error("exit status 3")}, true},
      {{" unknown \n", platform::Error("exit status 4")}, true},
      {{"activating\n", platform::Error("exit status 3")}, false},
      {{"", platform::Error("exit status 1")}, false},
  };
  for (const auto& c : cases) {
    // An earlier passing case has created the directory; without its removal the check that a
    // blocked pre-flight makes no files would look at old ones.
    std::filesystem::remove_all(dir());
    host.calls.clear();
    host.isActive = c.answer;
    auto s = server.routingFRRValidate(ctx(), twoInstances());
    EXPECT_EQ(bool(s), c.passes) << c.answer.output;
    if (c.passes) continue;
    EXPECT_EQ(s.error().message(), "system FRR is active; isolated KIV routing requires console reconciliation");
    EXPECT_FALSE(std::filesystem::exists(dir())) << c.answer.output;
    // The one call is the question about the system's FRR itself, so no checker ran after the
    // refusal.
    EXPECT_EQ(host.calls.size(), 1u);
  }
}

TEST_F(FRRTest, NothingHappensWithoutBGP) {
  RoutingPlan none = testplans::basic();
  EXPECT_TRUE(server.routingFRRValidate(ctx(), none));
  EXPECT_TRUE(server.routingFRRStart(ctx(), none));
  EXPECT_TRUE(server.routingFRRStop(ctx(), none));
  routingRecord r = testrecords::record(none);
  EXPECT_TRUE(server.routingFRRCurrent(&r));
  EXPECT_TRUE(server.routingFRRCurrent(nullptr));
  // Not even the question about the system's FRR is asked: a host without BGP must not be blocked,
  // stopped or otherwise touched by this backend. A missing record counts as nothing to compare.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(FRRTest, GuardRefusesLinksAndUnownedFiles) {
  std::filesystem::create_directories(dir());
  install("owned.conf", "! KIV owned\nanything\n");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;  // empty: passes
  };
  // The type of the entry is judged before its content: a link is refused although its target
  // carries the marker, and a fifo must be recognised without a plain open for reading, which
  // would block with no writer. The marker counts only as the very first bytes; it needs no line
  // feed after it, but a cut-off "! KIV" or a leading empty line fails.
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, ""},
      {"owned", [&](const std::string& p) { std::ofstream(p) << "! KIV owned\n"; }, ""},
      {"marker alone", [&](const std::string& p) { std::ofstream(p) << "! KIV owned"; }, ""},
      {"link to an owned file", [&](const std::string& p) { std::filesystem::create_symlink(path("owned.conf"), p); },
       "redirected KIV FRR configuration"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "redirected KIV FRR configuration"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "redirected KIV FRR configuration"},
      {"no marker", [](const std::string& p) { std::ofstream(p) << "hostname frr\n"; },
       "refusing unowned FRR configuration"},
      {"short", [](const std::string& p) { std::ofstream(p) << "! KIV"; }, "refusing unowned FRR configuration"},
      {"empty", [](const std::string& p) { std::ofstream{p}; }, "refusing unowned FRR configuration"},
      {"marker later", [](const std::string& p) { std::ofstream(p) << "\n! KIV owned\n"; },
       "refusing unowned FRR configuration"},
  };
  for (const auto& c : cases) {
    const std::string p = path("bgpd.conf");
    // Clears whatever the previous case made, a directory included. For a link it removes the link
    // and not its target, so owned.conf stays usable.
    std::filesystem::remove_all(p);
    c.make(p);
    auto s = server.routingFRRGuard(p);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(FRRTest, PreflightGuardLeavesRefusedFilesUntouched) {
  struct Case {
    std::string file;
    bool link;
    std::string want;
  };
  const Case cases[] = {
      {"bgpd.conf", true, "redirected KIV FRR configuration"},
      {"bgpd.conf", false, "refusing unowned FRR configuration"},
      {"zebra.conf", false, "refusing unowned FRR configuration"},
      {"vtysh.conf", false, "refusing unowned FRR configuration"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    installAll(twoInstances());
    install("target.conf", "! KIV owned\n");
    // The installed file has to go first, because create_symlink fails on a path that already
    // exists.
    std::filesystem::remove(path(c.file));
    if (c.link) {
      std::filesystem::create_symlink(path("target.conf"), path(c.file));
    } else {
      install(c.file, "hostname theirs\n");
    }
    host.calls.clear();
    auto s = server.routingFRRValidate(ctx(), twoInstances());
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().message(), c.want) << c.file;
    // For the link case this reads the target, to show that nothing was written through the link;
    // the next check shows that the link was not replaced by a regular file.
    EXPECT_EQ(c.link ? slurp(path("target.conf")) : slurp(path(c.file)),
              c.link ? "! KIV owned\n" : "hostname theirs\n");
    EXPECT_EQ(c.link, std::filesystem::is_symlink(path(c.file)));
    // The guard comes before the checkers, so a refused directory costs no run of bgpd.
    EXPECT_FALSE(host.ran(kFRRBgpd));
    // The start runs the same pre-flight and so writes nothing either.
    auto started = server.routingFRRStart(ctx(), twoInstances());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
    // In the zebra and vtysh cases bgpd.conf is still the one from installAll. One refused file is
    // therefore enough to keep the start from writing any of the three.
    EXPECT_EQ(slurp(path("bgpd.conf")), c.file == "bgpd.conf" ? (c.link ? "! KIV owned\n" : "hostname theirs\n")
                                                             : routingBGPConfigVersion(false, twoInstances()));
    EXPECT_FALSE(host.ran(std::string(kSystemctl) + " start"));
    EXPECT_TRUE(checkLeftovers().empty());
  }
}

TEST_F(FRRTest, DriftIsAnyOtherByteOfBgpdOrZebra) {
  const RoutingPlan plan = twoInstances();
  const std::string current = routingBGPConfigVersion(false, plan);
  const std::string legacy = routingBGPConfigVersion(true, plan);
  std::string changed = current;
  // Flipping a single bit in the middle keeps the length, so a comparison by size alone would miss
  // it.
  changed[changed.size() / 2] ^= 1;
  const std::string drift = "active KIV FRR configuration drift requires console reconciliation";
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::string file;
    std::optional<std::string> bytes;  // none: removed
    std::string want;                  // empty: no drift
  };
  // The legacy text passes only for a plan that could have been written in it; under an import
  // filter routingBGPConfigLegacy gives "", so the same form counts as drift. An unowned file
  // reports the guard's message and not drift, which shows that the guard runs before the
  // comparison.
  const std::vector<Case> cases = {
      {"current", plan, "bgpd.conf", current, ""},
      {"legacy", plan, "bgpd.conf", legacy, ""},
      {"one byte", plan, "bgpd.conf", changed, drift},
      {"longer", plan, "bgpd.conf", current + "!\n", drift},
      {"shorter", plan, "bgpd.conf", current.substr(0, current.size() - 1), drift},
      {"legacy under an import filter", withFilter(plan), "bgpd.conf", routingBGPConfigVersion(true, withFilter(plan)),
       drift},
      {"missing bgpd", plan, "bgpd.conf", std::nullopt, drift},
      {"unowned bgpd", plan, "bgpd.conf", "hostname x\n", "refusing unowned FRR configuration"},
      {"zebra changed", plan, "zebra.conf", "! KIV owned\nhostname other\n", drift},
      {"missing zebra", plan, "zebra.conf", std::nullopt, drift},
      {"vtysh not compared", plan, "vtysh.conf", "! KIV owned\nanything\n", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    // All three files start out correct for the case's plan, so the one file changed next is the
    // only possible reason for a refusal.
    installAll(c.plan);
    if (c.bytes) {
      install(c.file, *c.bytes);
    } else {
      std::filesystem::remove(path(c.file));
    }
    routingRecord r = testrecords::record(c.plan);
    auto s = server.routingFRRCurrent(&r);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
  // A link is refused as such, even to the right bytes.
  std::filesystem::remove_all(dir());
  installAll(plan);
  install("real.conf", current);
  std::filesystem::remove(path("bgpd.conf"));
  std::filesystem::create_symlink(path("real.conf"), path("bgpd.conf"));
  routingRecord r = testrecords::record(plan);
  auto s = server.routingFRRCurrent(&r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "redirected KIV FRR configuration");
}

std::string ready(std::string zebraPID = "812", std::string bgpdPID = "815", std::string restarts = "0") {
  // The restart count goes to bgpd alone; zebra's stays 0. ready("812", "816", "1") therefore
  // reads as the identity "812/0:816/1".
  return block("kiv-zebra.service", zebraPID) + "\n" + block("kiv-bgpd.service", bgpdPID, restarts);
}

TEST_F(FRRTest, StartInstallsOwnedFilesThenWaitsForStableDaemons) {
  server.EnableManagement = true;
  std::filesystem::create_directories("/etc/kiv");
  ::chmod("/etc/kiv", 0755);
  // The empty answer gives no identity, 812/0:815/0 begins the span, and 812/0:816/1 is a
  // different identity and begins it anew; its repeat then lasts to the end. Counting from the
  // first ready answer would accept a bgpd that had just crashed.
  host.shows = {"", ready("812", "815", "0"), ready("812", "816", "1"), ready("812", "816", "1")};
  const RoutingPlan plan = twoInstances();
  const auto began = std::chrono::steady_clock::now();
  auto s = server.routingFRRStart(ctx(), plan);
  ASSERT_TRUE(s) << s.error().message();
  // The bgpd restart after the first ready answer started the 3 s again.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s + 200ms);

  EXPECT_EQ(dir(), "/etc/kiv/routing-frr");
  const gid_t frr = ::getgrnam("frr")->gr_gid;
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory with the right mode would not pass.
  ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
  // Root owns the directory and the files while the frr group may only read them, so the daemons
  // can load their configuration but not change it.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, frr);
  const std::pair<const char*, std::string> files[] = {
      {"bgpd.conf", routingBGPConfigVersion(false, plan)},
      {"zebra.conf", "! KIV owned\nhostname kiv-zebra\n"},
      {"vtysh.conf", "! KIV owned\n"},
  };
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(slurp(path(name)), bytes) << name;
    ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, frr) << name;
  }
  EXPECT_TRUE(checkLeftovers().empty());
  // zebra is named before bgpd here, and the stop names them the other way round.
  EXPECT_TRUE(host.ran("/usr/bin/systemctl start kiv-zebra.service kiv-bgpd.service"));
  EXPECT_TRUE(host.ran("/usr/bin/systemctl show --no-pager "
                       "--property=Id,ActiveState,SubState,MainPID,NRestarts,ExecMainStatus "
                       "kiv-zebra.service kiv-bgpd.service"));
  // The files stay owned by the system: a second drift check finds nothing.
  routingRecord r = testrecords::record(plan);
  EXPECT_TRUE(server.routingFRRCurrent(&r));
}

TEST_F(FRRTest, ProductionRefusesAWritableFile) {
  server.EnableManagement = true;
  std::filesystem::create_directories("/etc/kiv");
  ::chmod("/etc/kiv", 0755);
  installAll(twoInstances());
  ::chmod(path("zebra.conf").c_str(), 0664);
  // Owner marker and bytes are all correct and only the group's write bit is wrong, so the refusal
  // comes from the permission check and not from the ownership guard.
  auto s = server.routingFRRValidate(ctx(), twoInstances());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "host-control path is writable by another account");
}

TEST_F(FRRTest, FailedUnitStartIsReturnedWithTheFilesWritten) {
  host.start = {"Job failed\n", platform::Error("exit status 1")};
  auto s = server.routingFRRStart(ctx(), twoInstances());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 1");
  // The files are written before the units start and are not taken back when the start fails. The
  // caller gets systemctl's own error, and no readiness wait follows.
  EXPECT_EQ(slurp(path("bgpd.conf")), routingBGPConfigVersion(false, twoInstances()));
  EXPECT_FALSE(host.ran(std::string(kSystemctl) + " show"));
}

TEST_F(FRRTest, WaitNeedsTheSameTwoDaemonsReadyForTheWholeSpan) {
  struct Case {
    std::string name;
    std::deque<std::string> shows;
    bool ready;
  };
  // In the last case both process numbers stay the same and only bgpd's restart count moves, which
  // must still begin the span again. The final answer of a list repeats, so the list has to be
  // long enough to keep changing while a span could still begin; a short one would turn stable and
  // pass.
  const std::vector<Case> cases = {
      {"stable", {ready()}, true},
      {"ready after a failed show", {"", ready()}, true},
      {"same main process", {ready("812", "812")}, false},
      {"main process 0", {ready("0", "815")}, false},
      {"starting", {block("kiv-zebra.service", "812", "0", "start") + "\n" + block("kiv-bgpd.service", "815")},
       false},
      {"restarting all the time", {ready("812", "815", "1"), ready("812", "815", "2"), ready("812", "815", "3"),
                                   ready("812", "815", "4"), ready("812", "815", "5"), ready("812", "815", "6"),
                                   ready("812", "815", "7"), ready("812", "815", "8"), ready("812", "815", "9"),
                                   ready("812", "815", "10"), ready("812", "815", "11")},
       false},
  };
  for (const auto& c : cases) {
    host.shows = c.shows;
    // Within a 1.2 s context a 500 ms span can begin only in the first 700 ms.
    auto s = server.routingFRRWait(Context::background().withTimeout(1200ms), 500ms);
    EXPECT_EQ(bool(s), c.ready) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().message(), "KIV FRR daemons did not remain ready after startup") << c.name;
    }
  }
}

TEST_F(FRRTest, WaitGivesUpAfterTenSeconds) {
  // Both units report the same main process, which never forms an identity, so the wait can end
  // only by its own time limit. The bounds below leave 200 ms under the ten seconds and 2 s above
  // them for polling and a slow machine.
  host.shows = {ready("812", "812")};
  const auto began = std::chrono::steady_clock::now();
  auto s = server.routingFRRWait(ctx(), 3s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "KIV FRR daemons did not remain ready after startup");
  EXPECT_GE(took, 9800ms);
  EXPECT_LT(took, 12s);
}

TEST_F(FRRTest, StopStopsBothUnitsAndKeepsTheFiles) {
  installAll(twoInstances());
  ASSERT_TRUE(server.routingFRRStop(ctx(), twoInstances()));
  // The exact list shows that a stop asks nothing beforehand: no is-active, no checker and no look
  // at the files, so it still works when the configuration is damaged.
  EXPECT_EQ(host.calls, std::vector<std::string>{"/usr/bin/systemctl stop kiv-bgpd.service kiv-zebra.service"});
  host.stop = {"", platform::Error("exit status 5")};
  auto s = server.routingFRRStop(ctx(), twoInstances());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 5");
  EXPECT_EQ(slurp(path("bgpd.conf")), routingBGPConfigVersion(false, twoInstances()));
}

// ---- Dispatch ----

TEST_F(FRRTest, DispatchHandsFRRItsInstancesAndBIRDTheRest) {
  // FRR instances alone go through.
  ASSERT_TRUE(server.routingBGPValidate(ctx(), twoInstances()));
  installAll(twoInstances());
  routingRecord frr = testrecords::record(twoInstances());
  EXPECT_TRUE(server.routingBGPCurrent(ctx(), &frr));
  EXPECT_TRUE(server.routingBGPCurrent(ctx(), nullptr));
  EXPECT_TRUE(server.routingBGPStop(ctx(), twoInstances()));
  EXPECT_TRUE(host.ran("/usr/bin/systemctl stop kiv-bgpd.service kiv-zebra.service"));
  EXPECT_FALSE(host.ran("/usr/sbin/bird"));

  // A BIRD instance: FRR checks its share first (the BIRD one is not in the
  // candidate, and its numbers count past it), then BIRD's check runs, which
  // this host does not answer.
  const RoutingPlan mixed = withBIRD(twoInstances());
  // Forgets the commands of the FRR-only part, so that the search for BIRD's check below sees only
  // what the mixed plan caused.
  host.calls.clear();
  auto v = server.routingBGPValidate(ctx(), mixed);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "BIRD rejected this BGP configuration; verify keychain and platform support");
  EXPECT_EQ(host.candidate, routingBGPConfigVersion(false, twoInstances()));
  EXPECT_TRUE(host.ran("/usr/sbin/bird -p -c "));
  routingRecord both = testrecords::record(mixed);
  auto c = server.routingBGPCurrent(ctx(), &both);
  ASSERT_FALSE(c);
  // The FRR files installed above still match the FRR share of the mixed plan, so that half passes
  // and the error is BIRD's.
  EXPECT_EQ(c.error().message(), "BIRD configuration ownership changed");
  // BIRD is stopped first; when it cannot be, FRR is left alone.
  host.calls.clear();
  host.stop = {"", platform::Error("exit status 5")};
  auto stopped = server.routingBGPStop(ctx(), mixed);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(host.calls, std::vector<std::string>{"/usr/bin/systemctl stop kiv-bird.service"});

  // Drift of the FRR share is found before BIRD's.
  install("bgpd.conf", "! KIV owned\nchanged\n");
  // BIRD's own error from before is still there, so getting FRR's message instead proves the
  // order. The changed file keeps its marker; without it the guard would answer before the
  // comparison.
  c = server.routingBGPCurrent(ctx(), &both);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "active KIV FRR configuration drift requires console reconciliation");
}

}  // namespace
}  // namespace kiv::hostnetwork
