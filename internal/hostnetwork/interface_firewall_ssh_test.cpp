// The inside SSH listeners on a simulated host: the units written, linked and
// started, listeners no longer wanted stopped, and unit names that systemd's
// own directories give to something else refused.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/interface_firewall_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_manager.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using interfacefirewall::Config;
using testfirewall::FakeHost;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Every named interface gets the same settings, a default rule of deny and SSH on, and keeps its
// place in names, so a test sets the order in which listeners are expected by the order of its
// names.
Config ssh(std::vector<std::string> names) {
  Config c;
  for (auto& n : names) c.Interfaces.push_back({.Name = n, .DefaultRule = "deny", .SSH = true});
  return c;
}

// Unit files and the saved record are real files in a temporary tree, while commands go to the
// simulated host. Only the lookup of names already in use touches a system path,
// /etc/systemd/system.
class InsideSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refusals creates files under /etc/systemd, so the whole fixture insists on a sandbox. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_OK(kivtest::requireSandbox());
    s.StateDir = tree.mkdir("state");
    s.RoleConfigPath = tree.write("roles.json", R"({"managementInterface":"mgmt0","lanInterfaces":["eth1","eth2"]})");
    // The runner holds a pointer to host, so host has to outlive s. Declaring host before s
    // ensures that, as members are destroyed in reverse order.
    s.Run = host.runner();
    // Tests change eth2 as links[2], so the order matters. eth1 has the VRF blue as its master and
    // carries two IPv4 addresses around an IPv6 one; eth2 stands alone with one IPv4 address.
    host.links = {{"mgmt0", "", "", "", {"192.0.2.10/24"}},
                  {"eth1", "", "blue", "", {"10.0.1.1/24", "fd00::1/64", "10.0.9.1/24"}},
                  {"eth2", "", "", "", {"10.0.2.1/24"}},
                  {"blue", "vrf"}};
    dir = s.StateDir + "/inside-ssh";
  }

  // The link list is decoded afresh on each call, so changes to host.links between runs take
  // effect. r goes in as the state left by the last run and comes out updated, which is how a
  // later run learns which listeners to stop.
  platform::Status run(interfaceFirewallRecord& r, const Config& c) {
    std::lock_guard held(s.mu);
    return s.interfaceFirewallSSH(platform::Context::background().withTimeout(30s), r, *decodeRoutingLinks(host.linkListing()), c);
  }

  // The suffix is ".socket" for the listener or "@.service" for the template. With Accept=yes
  // systemd starts one instance of that template per connection.
  std::string unit(const std::string& interface, std::string_view suffix) {
    return dir + "/" + interfaceFirewallUnitBase(interface) + std::string(suffix);
  }

  kivtest::TempTree tree;
  FakeHost host;
  Server s;
  std::string dir;
};

TEST_F(InsideSSH, ListenersAreWrittenLinkedAndStartedPerInterface) {
  interfaceFirewallRecord r;
  // mgmt0 is the managementInterface of roles.json and stands between the other two, so skipping
  // it must not end the walk before eth2.
  ASSERT_OK(run(r, ssh({"eth1", "mgmt0", "eth2"})));
  const std::string one = interfaceFirewallUnitBase("eth1") + ".socket", two = interfaceFirewallUnitBase("eth2") + ".socket";
  EXPECT_THAT(r.sockets, ElementsAre(one, two));
  // eth1 belongs to a VRF, so its socket binds to blue and not to eth1. Both IPv4 addresses get a
  // ListenStream on port 22 in listed order, and fd00::1 gets none.
  EXPECT_EQ(tree.read("state/inside-ssh/" + one),
            "[Unit]\nDescription=KIV inside SSH listener\nPartOf=kiv-network.service\n[Socket]\nAccept=yes\n"
            "BindToDevice=blue\nFreeBind=yes\nListenStream=10.0.1.1:22\nListenStream=10.0.9.1:22\n");
  // Without a master the socket binds to the interface itself.
  EXPECT_NE(tree.read("state/inside-ssh/" + two).find("BindToDevice=eth2\n"), std::string::npos);
  EXPECT_EQ(tree.read("state/inside-ssh/" + interfaceFirewallUnitBase("eth2") + "@.service"),
            kInsideSSHConnectionUnit);
  struct stat st {};
  ASSERT_EQ(::stat(unit("eth1", ".socket").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The management interface gets no listener; every step runs in order.
  EXPECT_EQ(::access(unit("mgmt0", ".socket").c_str(), F_OK), -1);
  // Two interfaces with a socket and a template each make four links, and a single reload serves
  // them all.
  EXPECT_EQ(host.count("/usr/bin/systemctl link"), 4);
  EXPECT_EQ(host.count("/usr/bin/systemctl daemon-reload"), 1);
  EXPECT_EQ(host.count("/usr/bin/systemctl restart " + one), 1);
  EXPECT_EQ(host.count("/usr/sbin/restorecon"), 0);  // no labels outside production and a chosen directory
  auto saved = s.interfaceFirewallLoad();
  ASSERT_OK(saved);
  EXPECT_EQ(saved->sockets, r.sockets);
}

TEST_F(InsideSSH, TurningSSHOffStopsTheListenerAndKeepsItsFiles) {
  interfaceFirewallRecord r;
  ASSERT_OK(run(r, ssh({"eth1", "eth2"})));
  const std::string one = interfaceFirewallUnitBase("eth1") + ".socket", two = interfaceFirewallUnitBase("eth2") + ".socket";
  // Forgetting the first run's calls lets the list below be compared whole.
  host.calls.clear();
  ASSERT_OK(run(r, ssh({"eth2"})));
  EXPECT_THAT(r.sockets, ElementsAre(two));
  // The order is part of the contract: both units are linked and systemd has reloaded before
  // anything is stopped or restarted. The stop of eth1's socket comes from r.sockets, since eth1
  // is absent from the new configuration.
  EXPECT_THAT(host.calls, ElementsAre("/usr/sbin/ip -j address show dev eth2",
                                      "/usr/bin/systemctl link " + unit("eth2", ".socket"),
                                      "/usr/bin/systemctl link " + unit("eth2", "@.service"),
                                      "/usr/bin/systemctl daemon-reload", "/usr/bin/systemctl stop " + one,
                                      "/usr/bin/systemctl restart " + two));
  EXPECT_EQ(::access(unit("eth1", ".socket").c_str(), F_OK), 0);
}

TEST_F(InsideSSH, ARecordNamesEveryListenerThatMayRunBeforeAnyStartsOrStops) {
  interfaceFirewallRecord r;
  ASSERT_OK(run(r, ssh({"eth1"})));
  const std::string one = interfaceFirewallUnitBase("eth1") + ".socket", two = interfaceFirewallUnitBase("eth2") + ".socket";
  // The first run has already succeeded, so r names eth1's socket when the switch to eth2 breaks
  // at its last step.
  host.fail = {"/usr/bin/systemctl restart"};
  auto got = run(r, ssh({"eth2"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "The inside SSH listener could not start");
  auto saved = s.interfaceFirewallLoad();
  ASSERT_OK(saved);
  // Both names must survive the failure, on disk and in r. A record holding only eth2's socket
  // would lose track of eth1's listener if the run broke before stopping it, and one holding only
  // eth1's would miss a listener that did start.
  EXPECT_THAT(saved->sockets, ElementsAre(one, two));
  EXPECT_THAT(r.sockets, ElementsAre(one, two));
}

TEST_F(InsideSSH, UnchangedUnitsAreNotWrittenAgainButEveryStepRuns) {
  interfaceFirewallRecord r;
  ASSERT_OK(run(r, ssh({"eth2"})));
  struct stat before {};
  ASSERT_EQ(::stat(unit("eth2", ".socket").c_str(), &before), 0);
  host.calls.clear();
  ASSERT_OK(run(r, ssh({"eth2"})));
  struct stat after {};
  ASSERT_EQ(::stat(unit("eth2", ".socket").c_str(), &after), 0);
  // A file replaced by rename gets a new inode, so equal numbers show that the second run left the
  // first file in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(host.count("/usr/bin/systemctl link"), 2);
  EXPECT_EQ(host.count("/usr/bin/systemctl daemon-reload"), 1);
  EXPECT_EQ(host.count("/usr/bin/systemctl restart"), 1);
  // New addresses: the socket unit is rewritten.
  host.links[2].addresses = {"10.0.2.7/24"};
  // Addresses are listed again on each run, so the same configuration yields a different unit once
  // eth2 has moved to 10.0.2.7.
  ASSERT_OK(run(r, ssh({"eth2"})));
  EXPECT_NE(tree.read("state/inside-ssh/" + interfaceFirewallUnitBase("eth2") + ".socket").find("10.0.2.7:22"),
            std::string::npos);
}

TEST_F(InsideSSH, Refusals) {
  // The name of eth2's template in systemd's own directory. A file or foreign link placed here
  // stands for another owner of the unit name.
  const std::string taken = "/etc/systemd/system/" + interfaceFirewallUnitBase("eth2") + "@.service";
  // Each setup breaks one step for eth2, and error is the message the run must then return.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"no IPv4 address", [&] { host.links[2].addresses = {"fd00::2/64"}; }, "eth2 needs an IPv4 address before enabling SSH"},
      {"address listing fails", [&] { host.fail = {"/usr/sbin/ip -j address show dev eth2"}; }, "exit status 1"},
      {"regular file in systemd's directory", [&] { ASSERT_EQ(::close(::creat(taken.c_str(), 0644)), 0); },
       "An inside SSH unit name is already owned by another configuration"},
      {"link to another file", [&] { ASSERT_EQ(::symlink("/etc/elsewhere.service", taken.c_str()), 0); },
       "An inside SSH unit name is already owned by another configuration"},
      {"link fails", [&] { host.fail = {"/usr/bin/systemctl link"}; }, "Cannot register the inside SSH listener"},
      {"reload fails", [&] { host.fail = {"/usr/bin/systemctl daemon-reload"}; }, "exit status 1"},
      {"restorecon of the directory", [&] {
         // Labelling runs only with a chosen directory, so these two cases set one. Failures match
         // by prefix, and "-RF" (the directory) and "-F" (a single unit) are not prefixes of each
         // other, so each case breaks just its own step.
         s.SSHUnitDir = dir;
         host.fail = {"/usr/sbin/restorecon -RF"};
       }, "Cannot label the inside SSH unit directory"},
      {"restorecon of a unit", [&] {
         s.SSHUnitDir = dir;
         host.fail = {"/usr/sbin/restorecon -F"};
       }, "Cannot label the inside SSH listener"},
  };
  // The directories may exist already, and EEXIST is as good as a fresh one. The creat and symlink
  // cases need them.
  ASSERT_EQ(::mkdir("/etc/systemd", 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::mkdir("/etc/systemd/system", 0755) == 0 || errno == EEXIST, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working host, so a failure can come only from its own setup.
    host.links[2].addresses = {"10.0.2.1/24"};
    host.fail.clear();
    s.SSHUnitDir.clear();
    ::unlink(taken.c_str());
    c.setup();
    interfaceFirewallRecord r;
    auto got = run(r, ssh({"eth2"}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The call list is not cleared between cases, so zero here covers the cases before it as well:
    // no refusal may get as far as a restart.
    EXPECT_EQ(host.count("/usr/bin/systemctl restart"), 0);
  }
  ::unlink(taken.c_str());
  // The link `systemctl link` made for exactly this file is systemd's view of it.
  host.fail.clear();
  // A link at the same place is accepted when it points at this server's own template, so running
  // again after `systemctl link` is not mistaken for a conflict.
  ASSERT_EQ(::symlink((dir + "/" + interfaceFirewallUnitBase("eth2") + "@.service").c_str(), taken.c_str()), 0);
  interfaceFirewallRecord r;
  ASSERT_OK(run(r, ssh({"eth2"})));
  ::unlink(taken.c_str());
}

// systemd's own reading of the two units, offline.
TEST_F(InsideSSH, SystemdAcceptsTheUnits) {
  interfaceFirewallRecord r;
  ASSERT_OK(run(r, ssh({"eth1"})));
  // This starts the real systemd-analyze and bypasses the simulated runner, hence the longer time
  // limit.
  auto verified = platform::runProcess(platform::Context::background().withTimeout(60s), "/usr/bin/systemd-analyze",
                                       {"verify", "--man=no", unit("eth1", ".socket")});
  EXPECT_FALSE(verified.error) << verified.output << verified.errorOutput;
  // The output must not mention the units either, which catches a complaint that leaves the exit
  // status at zero.
  EXPECT_EQ((verified.output + verified.errorOutput).find("kiv-inside-ssh"), std::string::npos)
      << verified.output << verified.errorOutput;
}

TEST_F(InsideSSH, AChosenDirectoryIsLabelled) {
  s.SSHUnitDir = tree.path("units");
  // unit() builds its paths from dir, so dir has to follow the chosen directory.
  dir = s.SSHUnitDir;
  interfaceFirewallRecord r;
  ASSERT_OK(run(r, ssh({"eth2"})));
  // The directory is labelled once as a whole, then each of the two units on its own.
  EXPECT_EQ(host.count("/usr/sbin/restorecon -RF " + dir), 1);
  EXPECT_EQ(host.count("/usr/sbin/restorecon -F " + unit("eth2", ".socket")), 1);
  EXPECT_EQ(host.count("/usr/sbin/restorecon -F " + unit("eth2", "@.service")), 1);
}

}  // namespace
}  // namespace kiv::hostnetwork
