// The service routing context writer and its checks against the sandbox's own
// /run, /etc and /proc: the real launcher stand-in, the real sshd -T, a real
// bpf or tmpfs mount on /run/kivbpf; systemctl, ip (no VRF in this kernel) and
// the web front's validation answer through the fake runner. The shipped sshd
// unit lives on a tmpfs over /usr/lib/systemd/system in the test's namespace.
#include "hostnetwork/routing_service_context.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hostnetwork/routing_service_dns.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/transaction.h"
#include "hostnetwork/transition.h"
#include "hostnetwork/command.h"
#include "kivtest/fake_runner.h"
#include "kivtest/paths.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kiv::hostnetwork {
namespace {

namespace fs = std::filesystem;
using kivtest::FakeRunner;
using platform::Context;

// The runner compares whole program paths, so expectations queued with this string match only a
// call that names ip by the same absolute path.
const std::string kIP = "/usr/sbin/ip";
const std::string kPython = "/usr/bin/python3";
// Must equal the address SetUp writes into the management identity file; the expected drop-ins and
// the ListenAddress handed to sshd are built from it.
const std::string kAddress = "10.0.0.10";
// Generation of a context with both VRF names empty. It is spelled out rather than computed, so a
// change in how servicePlanContext hashes its names shows up here.
const std::string kEmptyGeneration =
    "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d";
// SSHPreflight edits this text by searching for " $CRYPTO_POLICY" and for the first "-D". Keep
// both findable, and put no earlier "-D" into the unit.
const std::string kShippedSSHUnit =
    "[Unit]\n"
    "Description=OpenSSH server daemon\n"
    "After=network.target sshd-keygen.target\n"
    "[Service]\n"
    "Type=notify\n"
    "EnvironmentFile=-/etc/sysconfig/sshd\n"
    "ExecStart=/usr/sbin/sshd -D $OPTIONS $CRYPTO_POLICY\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "KillMode=process\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// A file that can't be opened reads as an empty string, not as a failure, so a missing file shows
// up only when the caller compares the content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the content is on file before
// owner and mode are set. The explicit chmod makes the mode independent of the umask. All three
// steps follow a symlink at the path, which is why callers unlink first where one may exist. A
// failed ASSERT leaves only this helper; the calling test goes on.
void install(const std::string& path, const std::string& content, mode_t mode, gid_t gid = 0) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chown(path.c_str(), 0, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Sets the mode on the last directory only; parents created on the way keep what the umask gives
// them. Calling it for an existing directory just resets its mode.
void mkdirs(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Uses lstat, so a symlink is described itself rather than its target. The mask 07777 drops the
// file type bits, which lets tests compare with plain values such as 0640.
Stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// The kernel ends the boot id with a newline; it is trimmed because the completion digest is taken
// over the bare id.
std::string bootID() { return std::string(platform::trimSpace(readFile(kBootIDPath))); }

// Management in VRF blue, WAN in VRF red.
RoutingPlan plan(std::string management = "eth0", std::string wan = "eth1") {
  // The VRFs are fixed: eth0 belongs to blue and eth1 to red. The arguments only choose which
  // interface plays which role, so "eth9" or an empty name gives a role without a VRF.
  RoutingPlan p;
  p.management = std::move(management);
  p.wan = std::move(wan);
  p.vrfs = {RoutingVRF{.name = "blue", .table = 100, .interfaces = {"eth0"}},
            RoutingVRF{.name = "red", .table = 200, .interfaces = {"eth1"}}};
  return p;
}

std::string vrfLink(const std::string& name, int index, std::string kind = "vrf") {
  // One link as "ip -j -d link show" prints it. The table stays 100 whatever the name, so red is
  // answered with blue's table too; the lookups under test go by name, index and kind.
  return R"([{"ifindex":)" + std::to_string(index) + R"(,"ifname":")" + name +
         R"(","flags":["NOARP","MASTER","UP","LOWER_UP"],"mtu":65575,"linkinfo":{"info_kind":")" +
         kind + R"(","info_data":{"table":100}}}])";
}

TEST(ServicePlanContext, NamesAndGeneration) {
  // A plan with no interfaces and no VRFs still yields a context that validates: empty names are a
  // legal state, meaning that nothing is bound.
  auto empty = servicePlanContext(RoutingPlan{});
  EXPECT_EQ(empty, (servicecontext::Context{"", "", kEmptyGeneration}));
  EXPECT_TRUE(empty.Validate());

  auto both = servicePlanContext(plan());
  EXPECT_EQ(both.managementVRF, "blue");
  EXPECT_EQ(both.wanVRF, "red");
  // The length 8 is given explicitly (4 for "blue", 1 for the zero byte, 3 for "red"), since a
  // string built from the bare literal would stop at the zero.
  EXPECT_EQ(both.generation, platform::hexEncode(platform::sha256(std::string("blue\0red", 8))));

  // The zero byte keeps ("ab", "") and ("a", "b") apart.
  auto wanOnly = servicePlanContext(plan("eth9", "eth0"));
  // eth9 is in no VRF and eth0 is in blue, so blue lands in the WAN role. The swapped plan puts
  // blue in the management role; without the separator both would hash the same four letters.
  EXPECT_EQ(wanOnly.managementVRF, "");
  EXPECT_EQ(wanOnly.wanVRF, "blue");
  EXPECT_NE(wanOnly.generation, servicePlanContext(plan("eth0", "eth9")).generation);
}

TEST(ServiceBindingCompletion, Digest) {
  const servicecontext::Context c{"blue", "", "gen"};
  const std::string boot = "0f3c2a4e-7b1d-4c55-9a0e-1d2c3b4a5f60";
  // The digest covers generation, boot id and the two interface indexes, joined by zero bytes:
  // "gen", 0, boot, 0, "7", 0, "0". The literal is split because "\07" and "\00" would each be
  // read as a single octal escape; the pieces give exactly 4 bytes.
  EXPECT_EQ(serviceBindingCompletion(c, boot, 7, 0),
            platform::hexEncode(platform::sha256(std::string("gen\0", 4) + boot +
                                                 std::string("\0" "7\0" "0", 4))));
  // A different management index alone changes the digest, which is how a VRF recreated under the
  // same name is told from the one that was bound.
  EXPECT_NE(serviceBindingCompletion(c, boot, 7, 0), serviceBindingCompletion(c, boot, 8, 0));
  EXPECT_EQ(serviceBindingCompletion(c, boot, 7, 0).size(), 64u);
}

TEST(ServiceContextCompleted, Table) {
  // a and b differ only in generation, while c lacks the management name. The expectations show
  // that completion compares the two VRF names and the two markers, and that a new generation with
  // unchanged names still counts as completed.
  const servicecontext::Context a{"blue", "red", "g1"}, b{"blue", "red", "g2"}, c{"", "red", "g1"};
  EXPECT_TRUE(serviceContextCompleted(a, b, "m", "m"));
  EXPECT_FALSE(serviceContextCompleted(a, b, "m", "n"));
  EXPECT_FALSE(serviceContextCompleted(a, c, "m", "m"));
  EXPECT_FALSE(serviceContextCompleted(c, servicecontext::Context{"", "", "g"}, "m", "m"));
  // An empty marker, which is what an absent marker file reads as, does not match a computed one,
  // so a host that never finished a binding is not taken as done.
  EXPECT_FALSE(serviceContextCompleted(a, b, "", "m"));
}

TEST(SSHServiceContextUnit, Forms) {
  // With no VRF name the address is left out of the start line, even though it is passed in.
  const std::string unbound = sshServiceContextUnit("", kAddress);
  EXPECT_EQ(unbound.size(), 330u);
  EXPECT_TRUE(unbound.ends_with("\nExecStart=/usr/sbin/sshd -D $OPTIONS $CRYPTO_POLICY\n"));
  const std::string bound = sshServiceContextUnit("blue", kAddress);
  // Both forms share their first 329 bytes. Dropping the final newline from the 330 and adding the
  // option before a new one gives the bound form, so binding changes nothing but the end of
  // ExecStart.
  EXPECT_EQ(bound, unbound.substr(0, 329) + " -o ListenAddress=10.0.0.10\n");
}

TEST(ServiceBindingUnits, ShippedSizes) {
  // Installed units are compared with these constants byte for byte, so any edit to a constant
  // also has to reach the deployed unit files. The fixed sizes make an accidental edit visible.
  EXPECT_EQ(kServiceBPFMountUnit.size(), 171u);
  EXPECT_EQ(kServiceBindingPrepareUnit.size(), 593u);
}

// The appliance as installed: identity, api.env with the Unix transport, the
// launcher stand-in, a name server, the shipped units linked from deploy, the
// shipped sshd unit and a private sshd configuration; nothing bound yet.
class ServiceContext : public ::testing::Test {
 public:
  // Rebuilds the whole installation from scratch. Some tests call it again between cases, so each
  // step has to cope with what an earlier run left in place.
  void SetUp() override {
    // What an earlier case in the same sandbox left behind.
    while (::umount2("/run/kivbpf", MNT_DETACH) == 0) {
    }
    // Runs after the unmount loop, since mounts can stack and each umount2 takes off only the top
    // one. Removing the directories while a mount remained would reach into that filesystem and
    // fail on the mount point itself.
    for (const char* d : {"/run/kivbpf", "/run/kiv-network", "/run/kiv-service-binding"})
      fs::remove_all(d);
    // Dereferenced without a check: the sandbox has to define the group kiv.
    kiv = *groupID("kiv");
    // Mounted before the sshd unit is written, so that the write and the later edits by test cases
    // land in the tmpfs and vanish when it is unmounted. A second SetUp without a TearDown stacks
    // another tmpfs on top.
    ASSERT_EQ(::mount("kiv-units", "/usr/lib/systemd/system", "tmpfs", 0, "mode=0755"), 0)
        << std::strerror(errno);
    install(kShippedSSHUnitPath, kShippedSSHUnit, 0644);
    for (const char* d : {"/etc/kiv", "/etc/kiv/identity", "/etc/kiv/runtime",
                          "/etc/kiv/runtime/scripts", "/etc/kiv/runtime/deploy",
                          "/etc/systemd/system", "/run/kiv-network"})
      mkdirs(d);
    // The address equals kAddress and the interface is the management interface of the default
    // plan.
    install(kManagementIdentityPath, R"({"interface":"eth0","address":"10.0.0.10"})", 0644);
    // The last line ends in a newline on purpose: the same text without it is refused in
    // PreflightRefusals.
    install(kAPIEnvPath, "KIV_LISTEN=127.0.0.1:8080\nKIV_UNIX_LISTEN=/run/kiv-api/api.sock\n", 0640,
            kiv);
    // Installed as a copy, so cases can delete, replace or chmod the launcher without touching the
    // source tree.
    install(kServiceLauncherPath, readFile(std::string(KIV_SOURCE_DIR) + "/standins/kiv-service-context.py"),
            0755);
    ::unlink(kResolvConfPath);
    // The unlink before this matters where resolv.conf is a symlink: install would otherwise write
    // through it into the target. The name server is the address expectRoute later expects in the
    // route lookup.
    install(kResolvConfPath, "nameserver 10.0.0.53\n", 0644);
    for (auto [unit, text] : {std::pair{"run-kivbpf.mount", kServiceBPFMountUnit},
                              std::pair{"kiv-service-binding-prepare.service",
                                        kServiceBindingPrepareUnit}}) {
      const std::string target = std::string("/etc/kiv/runtime/deploy/") + unit;
      install(target, std::string(text), 0644);
      const std::string link = std::string("/etc/systemd/system/") + unit;
      ::unlink(link.c_str());
      // The link text is the absolute target path. BindingUnitResolved shows that a relative link
      // to the very same file is refused.
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
    // Leaves the host without an SSH drop-in directory, the unmanaged state. Tests that go through
    // the SSH preflight have to create the directory themselves.
    fs::remove_all(kSSHDropInDir);
    // sshd -T: host keys and its privilege separation directory.
    ASSERT_TRUE(commandProcess(Context::background(), "/usr/bin/ssh-keygen", {"-A"}).ok());
    mkdirs("/run/sshd");
    // An empty file leaves sshd on its defaults; test cases then add the single line they are
    // about.
    sshdConfig("");

    server.EnableManagement = true;
    server.StateDir = "/var/lib/kiv-network";
    // sshd and python3 really run, everything else is answered by the fake. Tests that assign
    // their own server.Run lose this split, and their commands no longer appear in real.
    server.Run = [this](const Context& c, const std::string& program,
                        const std::vector<std::string>& args) {
      if (program == "/usr/sbin/sshd" || program == kPython) {
        auto r = commandProcess(c, program, args);
        real.push_back(program + " " + args.back() + (r.ok() ? "" : " failed"));
        return r;
      }
      return fake(c, program, args);
    };
  }
  // The results are ignored because many tests never mount /run/kivbpf. Each call takes off one
  // mount layer, which matters to tests that call SetUp and TearDown themselves.
  void TearDown() override {
    ::umount2("/run/kivbpf", MNT_DETACH);
    ::umount2("/usr/lib/systemd/system", MNT_DETACH);
  }

  void sshdConfig(const std::string& lines) { install("/etc/ssh/sshd_config", lines, 0644); }

  // Queues the two queries made for a unit: where its file was loaded from, then which drop-ins
  // apply. An empty dropIns answers with a bare newline, meaning none.
  void systemctlShow(const std::string& unit, const std::string& fragment,
                     const std::string& dropIns = "") {
    fake.expect(kSystemctl, {"show", unit, "--property=FragmentPath", "--value"})
        .returns(fragment + "\n");
    fake.expect(kSystemctl, {"show", unit, "--property=DropInPaths", "--value"})
        .returns(dropIns + "\n");
  }

  // The service binding preparation as the shipped units do it: the start
  // mounts the private bpf filesystem and provisions the pins with the launcher.
  void expectPrepare() {
    // The two units deliberately report different kinds of path, this one the link in
    // /etc/systemd/system and the next one its target in deploy; both have to be accepted as the
    // shipped unit.
    systemctlShow("run-kivbpf.mount", "/etc/systemd/system/run-kivbpf.mount");
    systemctlShow("kiv-service-binding-prepare.service",
                  "/etc/kiv/runtime/deploy/kiv-service-binding-prepare.service");
    fake.expect(kSystemctl, {"start", "kiv-service-binding-prepare.service"}).then([] {
      ::mkdir("/run/kivbpf", 0700);
      // BindManagementThenUnbind prepares three times in one test; without this check each start
      // would stack another bpf mount and hide the pins of the one before.
      if (!mounted()) {
        ASSERT_EQ(::mount("kiv-service-binding", "/run/kivbpf", "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                          "mode=0700"),
                  0)
            << std::strerror(errno);
      }
      ASSERT_TRUE(commandProcess(Context::background(), kPython,
                                 {std::string(KIV_SOURCE_DIR) + "/standins/kiv-service-context.py",
                                  "provision-pins"})
                      .ok());
    });
  }
  static bool mounted() {
    // The spaces around the path make it match as a whole mountinfo field, so a mount at a longer
    // path such as /run/kivbpf/pins does not count.
    return readFile("/proc/self/mountinfo").find(" /run/kivbpf ") != std::string::npos;
  }

  void expectRoute(const std::string& vrf) {
    // Asks for the name server from SetUp's resolv.conf inside the given VRF. The answer names a
    // device and no special route type, which passes as usable; FailureAfterWriteKeepsOldMarker
    // answers with a blackhole instead.
    fake.expect(kIP, {"-j", "route", "get", "10.0.0.53", "vrf", vrf})
        .returns(R"([{"dst":"10.0.0.53","dev":"eth0","flags":[]}])");
  }
  void expectIndex(const std::string& vrf, int index) {
    fake.expect(kIP, {"-j", "-d", "link", "show", "dev", vrf}).returns(vrfLink(vrf, index));
  }
  void expectSSHPreflight() {
    // systemd is made to report our drop-in as loaded even before the first binding has written
    // it; the preflight accepts that, since the path is the one it owns.
    systemctlShow("sshd.service", kShippedSSHUnitPath, kSSHDropInPath);
  }
  void expectRebind() {
    // systemd uses a changed drop-in only after daemon-reload, so the reload has to come before
    // the sshd restart. The web front's configuration is validated before its service is
    // restarted.
    fake.expect(kSystemctl, {"daemon-reload"});
    fake.expect(kCaddy, {"validate", "--config", "/etc/kiv/Caddyfile", "--adapter", "caddyfile"});
    fake.expect(kSystemctl, {"restart", "kiv-web.service"});
    fake.expect(kSystemctl, {"restart", "sshd.service"});
  }
  // Returns the raw file including its newline, or an empty string when no marker exists.
  std::string marker() { return readFile(kServiceContextMarkerPath); }

  gid_t kiv = 0;
  // Shared by the whole test, and by all cases of a loop that calls SetUp again, so expectations
  // left unused by one step would carry over into the next.
  FakeRunner fake;
  std::vector<std::string> real;  // the commands that ran for real
  Server server;
};

TEST_F(ServiceContext, ManagementOffTouchesNothing) {
  // With the run directory and the launcher both gone, any work done in spite of the switch would
  // either fail or bring the directory back.
  fs::remove_all("/run/kiv-network");
  ::unlink(kServiceLauncherPath);
  server.EnableManagement = false;
  EXPECT_TRUE(routingServiceContextPreflight(server, Context::background(), plan()));
  EXPECT_TRUE(routingServiceContext(server, Context::background(), nullptr));
  auto p = plan();
  EXPECT_TRUE(routingServiceContext(server, Context::background(), &p));
  EXPECT_FALSE(fs::exists("/run/kiv-network"));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(real.empty());
}

TEST_F(ServiceContext, NoVRFWritesContextAndMarkerOnly) {
  // The second pass starts with the context and marker of the first in place and must end in
  // exactly the same files, without restarting anything.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(routingServiceContext(server, Context::background(), nullptr));
    EXPECT_EQ(readFile(std::string(servicecontext::kContextPath)),
              R"({"managementVRF":"","wanVRF":"","generation":")" + kEmptyGeneration + "\"}");
    auto st = statOf(std::string(servicecontext::kContextPath));
    // Root owns the context and the group kiv may only read it, while the marker below is private
    // to root with 0600.
    EXPECT_EQ(st.mode, 0640u);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.gid, kiv);
    const servicecontext::Context empty{"", "", kEmptyGeneration};
    // A role without a VRF enters the digest with index 0, so no link lookup is needed here.
    EXPECT_EQ(marker(), serviceBindingCompletion(empty, bootID(), 0, 0) + "\n");
    EXPECT_EQ(statOf(kServiceContextMarkerPath).mode, 0600u);
    auto read = servicecontext::Read();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, empty);
  }
  // Nothing asked of systemd or ip, nothing run for real, no drop-in.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(real.empty());
  EXPECT_FALSE(fs::exists(kSSHDropInDir));
}

TEST_F(ServiceContext, BindManagementThenUnbind) {
  // The SSH preflight refuses a missing drop-in directory, so it has to exist before the first
  // binding.
  mkdirs(kSSHDropInDir);
  // The empty WAN name leaves only the management role in a VRF, hence one route lookup and one
  // index lookup per run, and a WAN index of 0 in the markers.
  auto p = plan("eth0", "");
  // First binding: everything is done and the services restarted.
  expectPrepare();
  expectRoute("blue");
  expectIndex("blue", 7);
  expectSSHPreflight();
  expectRebind();
  ASSERT_TRUE(routingServiceContext(server, Context::background(), &p)) << fake.calls().size();
  EXPECT_EQ(readFile(kSSHDropInPath), sshServiceContextUnit("blue", kAddress));
  EXPECT_EQ(statOf(kSSHDropInPath).mode, 0644u);
  const auto blue = servicePlanContext(p);
  EXPECT_EQ(marker(), serviceBindingCompletion(blue, bootID(), 7, 0) + "\n");
  // Unmounted before the first preparation: the launcher only judges a mount.
  EXPECT_EQ(real, std::vector<std::string>{"/usr/sbin/sshd ListenAddress=10.0.0.10"});
  ASSERT_TRUE(fake.verify());

  // The same again: the binding is in force, nothing restarts.
  expectPrepare();
  expectRoute("blue");
  expectIndex("blue", 7);
  // With names and marker unchanged, the run only asks whether both services are still active. No
  // SSH preflight and no rebind are queued in this step.
  fake.expect(kSystemctl, {"is-active", "--quiet", "kiv-web.service"});
  fake.expect(kSystemctl, {"is-active", "--quiet", "sshd.service"});
  ASSERT_TRUE(routingServiceContext(server, Context::background(), &p));
  ASSERT_TRUE(fake.verify());

  // The VRF created anew with another index: bound again.
  expectPrepare();
  expectRoute("blue");
  // The name is still blue, so context and generation stay as they were; the index going from 7 to
  // 9 is what makes the stored marker differ and forces the rebind.
  expectIndex("blue", 9);
  expectSSHPreflight();
  expectRebind();
  ASSERT_TRUE(routingServiceContext(server, Context::background(), &p));
  EXPECT_EQ(marker(), serviceBindingCompletion(blue, bootID(), 9, 0) + "\n");
  ASSERT_TRUE(fake.verify());

  // Routing removed: the drop-in stays, unbound, and the services restart.
  expectSSHPreflight();
  expectRebind();
  // A null plan means no VRF at all, so no preparation, route lookup or index lookup is queued.
  // The SSH preflight and the restarts still are, because the host has a drop-in from the earlier
  // binding.
  ASSERT_TRUE(routingServiceContext(server, Context::background(), nullptr));
  // The drop-in is rewritten without ListenAddress rather than deleted, so sshd goes back to its
  // ordinary listeners while the file remains ours.
  EXPECT_EQ(readFile(kSSHDropInPath), sshServiceContextUnit("", kAddress));
  EXPECT_EQ(marker(),
            serviceBindingCompletion({"", "", kEmptyGeneration}, bootID(), 0, 0) + "\n");
  ASSERT_TRUE(fake.verify());
}

TEST_F(ServiceContext, FailureAfterWriteKeepsOldMarker) {
  // Gives the test a valid marker to keep, the one for the empty context.
  ASSERT_TRUE(routingServiceContext(server, Context::background(), nullptr));
  const std::string old = marker();
  auto p = plan("eth0", "");
  expectPrepare();
  // The ip command itself succeeds here; it is the blackhole type in the answer that makes the
  // route unusable.
  fake.expect(kIP, {"-j", "route", "get", "10.0.0.53", "vrf", "blue"})
      .returns(R"([{"type":"blackhole","dst":"10.0.0.53","dev":"lo"}])");
  auto got = routingServiceContext(server, Context::background(), &p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "system DNS has no usable route in the selected service VRF");
  auto read = servicecontext::Read();
  ASSERT_TRUE(read);
  // The new context is already on disk when the DNS check fails, so a reader sees the new VRF
  // names although the binding was not finished.
  EXPECT_EQ(*read, servicePlanContext(p));
  // The marker is written last. Since it still holds the digest of the empty context, it cannot
  // match the one for blue, and the next run does the binding again instead of skipping it.
  EXPECT_EQ(marker(), old);
}

TEST_F(ServiceContext, MarkerReadRules) {
  // No marker file is a normal state and reads as an empty string, not as an error.
  auto none = serviceContextApplied();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // The trailing newline is not part of the value: 65 bytes on file give 64 characters back.
  install(kServiceContextMarkerPath, std::string(64, 'a') + "\n", 0600);
  EXPECT_EQ(serviceContextApplied().value_or("?"), std::string(64, 'a'));
  install(kServiceContextMarkerPath, std::string(128, 'a'), 0600);
  EXPECT_TRUE(serviceContextApplied());
  // The limit is 128 bytes: the case before this one is exactly that long and passes, one byte
  // more is refused. A real marker needs 65, the 64 hex digits and a newline.
  install(kServiceContextMarkerPath, std::string(129, 'a'), 0600);
  EXPECT_EQ(serviceContextApplied().error().message(), "invalid service context completion marker");
  // Mode 0622 lets group and others write, and that alone is refused although the content is short
  // enough.
  install(kServiceContextMarkerPath, "x\n", 0622);
  EXPECT_EQ(serviceContextApplied().error().message(),
            "host-control path is writable by another account");
  ::unlink(kServiceContextMarkerPath);
  // The target is an existing regular file, so the refusal is about the link itself and not about
  // what it leads to.
  ASSERT_EQ(::symlink("/etc/kiv/api.env", kServiceContextMarkerPath), 0);
  EXPECT_EQ(serviceContextApplied().error().message(), "redirected host-control path");
}

TEST_F(ServiceContext, MarkerVRFLookups) {
  const servicecontext::Context c{"blue", "red", "g"};
  // One lookup for each named role. The indexes reach the digest in the order management, WAN, so
  // 7 and 8 must not be swapped.
  expectIndex("blue", 7);
  expectIndex("red", 8);
  auto m = serviceBindingMarker(server, Context::background(), c);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, serviceBindingCompletion(c, bootID(), 7, 8));
  ASSERT_TRUE(fake.verify());

  const std::string notVRF = "service device is not its required VRF";
  struct Case {
    std::string name;
    std::string output;
    bool fails;
    std::string error;
  };
  // Index 0 has to be refused because the digest uses 0 for a role without a VRF. In "two links"
  // the first substr cuts both brackets off one answer and the second cuts the opening bracket off
  // the other, giving a valid JSON array of two links, where exactly one is required.
  const std::vector<Case> cases = {
      {"command fails", "Device \"blue\" does not exist.", true, "service VRF unavailable"},
      {"a bridge", vrfLink("blue", 7, "bridge"), false, notVRF},
      {"another name", vrfLink("blue2", 7), false, notVRF},
      {"index 0", vrfLink("blue", 0), false, notVRF},
      {"two links", "[" + vrfLink("blue", 7).substr(1, vrfLink("blue", 7).size() - 2) + "," +
                        vrfLink("blue", 8).substr(1), false, notVRF},
      {"no linkinfo", R"([{"ifindex":7,"ifname":"blue"}])", false, notVRF},
      {"not JSON", "blue", false, notVRF},
  };
  for (const auto& k : cases) {
    // A fresh fake for each case, so a lookup left over from one case can't answer the next.
    FakeRunner f;
    auto& e = f.expect(kIP, {"-j", "-d", "link", "show", "dev", "blue"});
    if (k.fails) e.fails(k.output);
    else e.returns(k.output);
    server.Run = f.runner();
    auto got = serviceBindingMarker(server, Context::background(), {"blue", "", "g"});
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().message(), k.error) << k.name;
  }
}

TEST_F(ServiceContext, SSHUnmanagedAt) {
  const std::string record = "/run/kiv-service-binding/sshd.json";
  // Two things make SSH count as managed: the runtime record sshd.json or our drop-in. Either one
  // is enough, as the two steps below show separately.
  EXPECT_TRUE(serviceSSHUnmanaged());
  mkdirs("/run/kiv-service-binding");
  ASSERT_EQ(::symlink("/nonexistent", record.c_str()), 0);  // a dangling link exists too
  EXPECT_FALSE(serviceSSHUnmanaged());
  ::unlink(record.c_str());
  mkdirs(kSSHDropInDir);
  // The file is empty on purpose: its existence decides, not its content.
  install(kSSHDropInPath, "", 0644);
  EXPECT_FALSE(serviceSSHUnmanaged());
  // The variant taking paths reports unmanaged when neither path exists, whatever the real
  // locations hold.
  EXPECT_TRUE(serviceSSHUnmanagedAt("/run/none-1", "/run/none-2"));
}

TEST_F(ServiceContext, DependenciesIPsec) {
  const servicecontext::Context none{"", "", "a"}, blue{"blue", "", "b"};
  // Names unchanged: no unit is asked.
  EXPECT_TRUE(routingServiceDependencies(server, Context::background(), blue, {"blue", "", "c"}));
  // systemctl is-active exits with 3 for an inactive unit. The second unit answers as active, and
  // that ends the search, so the other two are not queued.
  fake.expect(kSystemctl, {"is-active", "--quiet", "strongswan.service"}).exits(3);
  fake.expect(kSystemctl, {"is-active", "--quiet", "strongswan-starter.service"});
  auto got = routingServiceDependencies(server, Context::background(), none, blue);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "stop active IPsec services before changing Management or WAN VRF membership; "
            "standalone activation does not bind IPsec listeners");
  ASSERT_TRUE(fake.verify());
  // Leaving a VRF is checked like entering one, and all four units must be inactive before the
  // change is allowed.
  for (const char* u : {"strongswan.service", "strongswan-starter.service", "ipsec.service",
                        "charon-systemd.service"})
    fake.expect(kSystemctl, {"is-active", "--quiet", u}).exits(3);
  EXPECT_TRUE(routingServiceDependencies(server, Context::background(), blue, none));
}

// routingSSHPreflight against the real sshd -T and the sandbox's files.
TEST_F(ServiceContext, SSHPreflight) {
  // Each case changes one thing in an otherwise acceptable host. An empty error means the
  // preflight has to pass.
  struct Case {
    std::string name;
    std::function<void(ServiceContext&)> setup;
    std::string error;  // empty: accepted
    bool sshd = true;   // reaches sshd -T
  };
  const std::string bound = sshServiceContextUnit("blue", kAddress);
  // The check runs sshd -T with our ListenAddress added, so listeners from the configuration come
  // on top of it. That is why naming the management address there yields it twice and fails, while
  // an empty configuration passes.
  const std::vector<Case> cases = {
      {"empty drop-in directory", [](ServiceContext&) {}, ""},
      {"bound drop-in", [&](ServiceContext&) { install(kSSHDropInPath, bound, 0644); }, ""},
      {"unbound drop-in",
       [](ServiceContext&) { install(kSSHDropInPath, sshServiceContextUnit("", kAddress), 0644); },
       ""},
      {"older owned drop-in",
       [](ServiceContext&) {
         // An earlier form of our own drop-in, which starts sshd through the launcher. It is still
         // recognised as ours, so it may be replaced instead of being refused as a foreign
         // override.
         install(kSSHDropInPath,
                 "[Unit]\nAfter=kiv-network.service\n[Service]\nExecStart=\n"
                 "ExecStart=/usr/bin/python3 /etc/kiv/runtime/scripts/kiv-service-context.py sshd\n",
                 0644);
       },
       ""},
      {"shipped unit without CRYPTO_POLICY",
       [](ServiceContext&) {
         std::string u = kShippedSSHUnit;
         // 15 is the length of " $CRYPTO_POLICY" with its leading space, so the remaining line
         // ends cleanly in $OPTIONS.
         u.replace(u.find(" $CRYPTO_POLICY"), 15, "");
         install(kShippedSSHUnitPath, u, 0644);
       },
       ""},
      {"custom port", [](ServiceContext& t) { t.sshdConfig("Port 2222\n"); },
       "custom SSH port requires console reconciliation"},
      {"management address twice",
       [](ServiceContext& t) { t.sshdConfig("ListenAddress 10.0.0.10\n"); },
       "SSH management listener unavailable"},
      {"another port for the address",
       [](ServiceContext& t) { t.sshdConfig("ListenAddress 10.0.0.10:2200\n"); },
       "custom SSH listen addresses require console reconciliation"},
      {"wildcard listener", [](ServiceContext& t) { t.sshdConfig("ListenAddress 0.0.0.0\n"); },
       "custom SSH listen addresses require console reconciliation"},
      {"bad configuration", [](ServiceContext& t) { t.sshdConfig("NoSuchOption yes\n"); },
       "SSH configuration check failed"},
      {"start line changed",
       [](ServiceContext&) {
         std::string u = kShippedSSHUnit;
         // Port 22 is the default anyway, so sshd would behave the same; the start line is judged
         // by its text, not by its effect.
         u.replace(u.find("-D"), 2, "-D -p 22");
         install(kShippedSSHUnitPath, u, 0644);
       },
       "custom sshd startup requires console reconciliation"},
      {"two start lines",
       [](ServiceContext&) {
         // The added line repeats the accepted one word for word and even falls under [Install],
         // yet a second ExecStart= line is enough for a refusal.
         install(kShippedSSHUnitPath,
                 kShippedSSHUnit + "ExecStart=/usr/sbin/sshd -D $OPTIONS $CRYPTO_POLICY\n", 0644);
       },
       "custom sshd startup requires console reconciliation"},
      {"shipped unit missing", [](ServiceContext&) { ::unlink(kShippedSSHUnitPath); },
       "custom sshd startup requires console reconciliation"},
      {"drop-in directory missing", [](ServiceContext&) { fs::remove_all(kSSHDropInDir); },
       "SSH context directory unavailable"},
      {"foreign drop-in",
       [](ServiceContext&) { install(std::string(kSSHDropInDir) + "/override.conf", "", 0644); },
       "custom sshd drop-ins require console reconciliation"},
      {"drop-in edited",
       [&](ServiceContext&) { install(kSSHDropInPath, bound + "# mine\n", 0644); },
       "unowned SSH service override"},
      {"drop-in bound to another address",
       [](ServiceContext&) {
         install(kSSHDropInPath, sshServiceContextUnit("blue", "10.0.0.11"), 0644);
       },
       "unowned SSH service override"},
      {"drop-in writable by its group",
       [&](ServiceContext&) { install(kSSHDropInPath, bound, 0664); },
       "host-control path is writable by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory, shipped unit and sshd configuration are all restored here because the cases edit
    // or delete them; without this a case would inherit the damage of the one before.
    fs::remove_all(kSSHDropInDir);
    mkdirs(kSSHDropInDir);
    install(kShippedSSHUnitPath, kShippedSSHUnit, 0644);
    sshdConfig("");
    c.setup(*this);
    // Cleared after the setup so that the first entry checked below belongs to this case.
    real.clear();
    FakeRunner f;
    f.expect(kSystemctl, {"show", "sshd.service", "--property=FragmentPath", "--value"})
        .returns(std::string(kShippedSSHUnitPath) + "\n");
    f.expect(kSystemctl, {"show", "sshd.service", "--property=DropInPaths", "--value"})
        .returns("\n");
    // The wrapper needs its own copy of the previous runner: calling server.Run from inside would
    // call the wrapper itself without end.
    auto run = server.Run;
    server.Run = [&](const Context& ctx, const std::string& program,
                     const std::vector<std::string>& args) {
      return program == kSystemctl ? f(ctx, program, args) : run(ctx, program, args);
    };
    auto got = routingSSHPreflight(server, Context::background());
    // Put back before the checks, because a failing ASSERT returns at once and would leave
    // server.Run holding references to locals that are gone.
    server.Run = run;
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    ASSERT_FALSE(real.empty());
    // A prefix test, so it also holds for "bad configuration", whose entry ends in " failed". It
    // shows that sshd -T runs in every case, including those refused later for their unit files or
    // drop-ins.
    EXPECT_EQ(real[0].rfind("/usr/sbin/sshd ListenAddress=10.0.0.10", 0), 0u) << real[0];
  }
}

TEST_F(ServiceContext, SSHPreflightUnitQueries) {
  mkdirs(kSSHDropInDir);
  struct Case {
    std::string fragment, dropIns, error;
  };
  // A unit of another name and a copy in /etc under the right name are both refused by their path.
  // In the third case our own drop-in is fine, but the extra one beside it is not; in the fourth
  // the drop-in lies under /run instead of the path we own.
  const std::vector<Case> cases = {
      {"/lib/systemd/system/ssh.service", "", "custom SSH service unit requires console reconciliation"},
      {"/etc/systemd/system/sshd.service", "", "custom SSH service unit requires console reconciliation"},
      {kShippedSSHUnitPath, std::string(kSSHDropInPath) + " /etc/systemd/system/sshd.service.d/x.conf",
       "unverified SSH unit drop-in requires console reconciliation"},
      {kShippedSSHUnitPath, "/run/systemd/system/sshd.service.d/90-kiv-vrf.conf",
       "unverified SSH unit drop-in requires console reconciliation"},
  };
  for (const auto& c : cases) {
    FakeRunner f;
    f.expect(kSystemctl, {"show", "sshd.service", "--property=FragmentPath", "--value"})
        .returns(c.fragment + "\n");
    // A foreign fragment ends the preflight before the drop-ins are asked for, so that query is
    // queued only for the shipped path.
    if (c.fragment == kShippedSSHUnitPath)
      f.expect(kSystemctl, {"show", "sshd.service", "--property=DropInPaths", "--value"})
          .returns(c.dropIns + "\n");
    // All commands go to this fake and nothing is queued for sshd: these refusals come before the
    // configuration check.
    server.Run = f.runner();
    auto got = routingSSHPreflight(server, Context::background());
    ASSERT_FALSE(got) << c.fragment;
    EXPECT_EQ(got.error().message(), c.error) << c.fragment << " " << c.dropIns;
  }
}

TEST_F(ServiceContext, PreflightRefusals) {
  auto p = plan("eth0", "");
  struct Case {
    std::string name;
    std::function<void(ServiceContext&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"launcher missing", [](ServiceContext&) { ::unlink(kServiceLauncherPath); },
       "resolve /etc/kiv/runtime/scripts/kiv-service-context.py: No such file or directory"},
      {"launcher writable by its group",
       [](ServiceContext&) { ::chmod(kServiceLauncherPath, 0775); },
       "installed service context launcher is unavailable"},
      {"launcher check fails",
       [](ServiceContext&) { install(kServiceLauncherPath, "import sys\nsys.exit(1)\n", 0755); },
       "service VRF support is unavailable"},
      {"stub resolver",
       [](ServiceContext&) { install(kResolvConfPath, "nameserver 127.0.0.53\n", 0644); },
       "service VRFs require reachable non-stub DNS servers"},
      {"Unix transport line without newline",
       [&](ServiceContext& t) {
         // The variable is present with the right value; only the final newline is missing, and
         // the line then does not count as the transport setting.
         install(kAPIEnvPath, "KIV_LISTEN=127.0.0.1:8080\nKIV_UNIX_LISTEN=/run/kiv-api/api.sock", 0640, t.kiv);
       },
       "upgrade the management runtime to its private Unix transport before assigning "
       "Management to a VRF"},
      {"IPsec active",
       [](ServiceContext& t) {
         // The first unit asked is already active, which is enough to refuse, so no further
         // answers are queued.
         t.fake.expect(kSystemctl, {"is-active", "--quiet", "strongswan.service"});
       },
       "stop active IPsec services before changing Management or WAN VRF membership; "
       "standalone activation does not bind IPsec listeners"},
      {"sshd inactive",
       [](ServiceContext& t) {
         for (const char* u : {"strongswan.service", "strongswan-starter.service", "ipsec.service",
                               "charon-systemd.service"})
           t.fake.expect(kSystemctl, {"is-active", "--quiet", u}).exits(3);
         // Queued after the four inactive IPsec answers, since sshd is asked about only once the
         // IPsec check has passed.
         t.fake.expect(kSystemctl, {"is-active", "--quiet", "sshd.service"}).exits(3);
       },
       "management VRF requires the active supported sshd service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on top of the fixture's own SetUp, so a second tmpfs covers the unit directory during
    // each case. The TearDown at the end of the loop takes that layer off, and the fixture's
    // TearDown removes the first.
    SetUp();
    // Queued for all cases, the missing launcher included: the private mount is prepared before
    // the launcher is examined, and verify confirms that these commands were used.
    expectPrepare();
    c.setup(*this);
    auto got = routingServiceContextPreflight(server, Context::background(), p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(fake.verify());
    TearDown();
  }
}

TEST_F(ServiceContext, PreflightAccepts) {
  mkdirs(kSSHDropInDir);
  auto p = plan("eth0", "");
  expectPrepare();
  for (const char* u : {"strongswan.service", "strongswan-starter.service", "ipsec.service",
                        "charon-systemd.service"})
    fake.expect(kSystemctl, {"is-active", "--quiet", u}).exits(3);
  fake.expect(kSystemctl, {"is-active", "--quiet", "sshd.service"});
  expectSSHPreflight();
  auto got = routingServiceContextPreflight(server, Context::background(), p);
  ASSERT_TRUE(got) << got.error().message();
  // The preflight asks the launcher first and sshd second. There is no check-private-mount entry
  // because nothing was mounted when the run began.
  EXPECT_EQ(real, (std::vector<std::string>{"/usr/bin/python3 check", "/usr/sbin/sshd ListenAddress=10.0.0.10"}));
  // No VRF at all on an unmanaged host: only the launcher is asked.
  real.clear();
  // The bpf mount from the first call is still there but is not judged, as this plan binds
  // nothing. The drop-in directory exists too, yet without our file in it SSH counts as unmanaged
  // and is not checked.
  ASSERT_TRUE(routingServiceContextPreflight(server, Context::background(), RoutingPlan{}));
  EXPECT_EQ(real, std::vector<std::string>{"/usr/bin/python3 check"});
}

// The shipped units and the private mount.
TEST_F(ServiceContext, BindingUnitResolved) {
  const std::string link = "/etc/systemd/system/run-kivbpf.mount";
  const std::string target = "/etc/kiv/runtime/deploy/run-kivbpf.mount";
  // The result is the target path, not the link, so a caller goes on with the file whose owner,
  // mode and content were checked.
  auto got = serviceBindingUnitResolved(link, target, kServiceBPFMountUnit);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, target);

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative link text",
       [&] { ::unlink(link.c_str()); ::symlink("../../kiv/runtime/deploy/run-kivbpf.mount", link.c_str()); },
       "unowned service binding unit link"},
      {"a copy elsewhere",
       [&] {
         // The content is identical to the shipped unit, so the refusal rests on the location
         // alone.
         install("/etc/kiv/runtime/copy.mount", std::string(kServiceBPFMountUnit), 0644);
         ::unlink(link.c_str());
         ::symlink("/etc/kiv/runtime/copy.mount", link.c_str());
       },
       "unowned service binding unit link"},
      {"a plain file", [&] { ::unlink(link.c_str()); install(link, std::string(kServiceBPFMountUnit), 0644); },
       "missing selected service binding unit"},
      {"missing", [&] { ::unlink(link.c_str()); }, "missing selected service binding unit"},
      {"one byte edited",
       [&] {
         std::string t(kServiceBPFMountUnit);
         // Turns 0700 into 1700 without changing the length, so a comparison of sizes would not
         // notice it.
         t[t.find("0700")] = '1';
         install(target, t, 0644);
       },
       "unowned service binding unit content"},
      {"one byte added",
       [&] { install(target, std::string(kServiceBPFMountUnit) + "\n", 0644); },
       "unowned service binding unit content"},
      {"target writable by its group", [&] { ::chmod(target.c_str(), 0664); },
       "host-control path is writable by another account"},
      {"link not root's", [&] { ASSERT_EQ(::lchown(link.c_str(), 1000, 0), 0); },
       "management file must be root owned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called before SetUp to take off the tmpfs of the previous round; the unit directory then has
    // a single layer at a time. SetUp rewrites the links and targets that the case before it
    // changed.
    TearDown();
    SetUp();
    c.setup();
    auto r = serviceBindingUnitResolved(link, target, kServiceBPFMountUnit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(ServiceContext, BindingPrepareUnitQueries) {
  const servicecontext::Context blue{"blue", "", "g"};
  // No VRF: nothing examined.
  EXPECT_TRUE(routingServiceBindingPrepare(server, Context::background(), {"", "", "g"}));
  EXPECT_TRUE(fake.calls().empty());

  struct Case {
    std::string fragment, dropIns, error;
  };
  // The same unit name loaded from another directory is refused, and so is the right fragment with
  // any drop-in added, since a drop-in could change the mount.
  const std::vector<Case> cases = {
      {"/usr/lib/systemd/system/run-kivbpf.mount", "", "custom service binding unit fragment"},
      {"/etc/systemd/system/run-kivbpf.mount", "/etc/systemd/system/run-kivbpf.mount.d/x.conf",
       "custom service binding unit drop-in"},
  };
  for (const auto& c : cases) {
    FakeRunner f;
    f.expect(kSystemctl, {"show", "run-kivbpf.mount", "--property=FragmentPath", "--value"})
        .returns(c.fragment + "\n");
    // The drop-in query is reached only when the fragment was accepted, so it is queued just for
    // the case whose error is about a drop-in.
    if (c.error.ends_with("drop-in"))
      f.expect(kSystemctl, {"show", "run-kivbpf.mount", "--property=DropInPaths", "--value"})
          .returns(c.dropIns + "\n");
    server.Run = f.runner();
    auto got = routingServiceBindingPrepare(server, Context::background(), blue);
    ASSERT_FALSE(got) << c.fragment;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A failed start, then pins left 0750 by the preparation.
  {
    // These answers also vary in form: some paths come without a newline and the drop-in queries
    // return nothing at all. Both are read the same as in systemctlShow.
    FakeRunner f;
    f.expect(kSystemctl, {"show", "run-kivbpf.mount", "--property=FragmentPath", "--value"})
        .returns("/etc/kiv/runtime/deploy/run-kivbpf.mount\n");
    f.expect(kSystemctl, {"show", "run-kivbpf.mount", "--property=DropInPaths", "--value"});
    f.expect(kSystemctl, {"show", "kiv-service-binding-prepare.service", "--property=FragmentPath", "--value"})
        .returns("/etc/systemd/system/kiv-service-binding-prepare.service");
    f.expect(kSystemctl, {"show", "kiv-service-binding-prepare.service", "--property=DropInPaths", "--value"});
    // Both units pass their checks here, so the error can only come from the failed start.
    f.expect(kSystemctl, {"start", "kiv-service-binding-prepare.service"}).exits(1);
    server.Run = f.runner();
    auto got = routingServiceBindingPrepare(server, Context::background(), blue);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "private service BPF filesystem preparation failed");
  }
  {
    FakeRunner f;
    for (const char* unit : {"run-kivbpf.mount", "kiv-service-binding-prepare.service"}) {
      f.expect(kSystemctl, {"show", unit, "--property=FragmentPath", "--value"})
          .returns(std::string("/etc/systemd/system/") + unit);
      f.expect(kSystemctl, {"show", unit, "--property=DropInPaths", "--value"});
    }
    // The start succeeds and the mount is as wanted, but the pins directory is made with 0750
    // instead of being private. The result of the preparation is therefore checked after the start
    // and not taken from its exit code.
    f.expect(kSystemctl, {"start", "kiv-service-binding-prepare.service"}).then([] {
      ::mkdir("/run/kivbpf", 0700);
      ::mount("kiv-service-binding", "/run/kivbpf", "bpf", 0, "mode=0700");
      ::mkdir("/run/kivbpf/pins", 0750);
    });
    server.Run = [&](const Context& ctx, const std::string& program,
                     const std::vector<std::string>& args) { return f(ctx, program, args); };
    auto got = routingServiceBindingPrepare(server, Context::background(), blue);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "untrusted private service pin directory");
  }
}

TEST_F(ServiceContext, MountpointCheck) {
  // Taken before anything is mounted, so it stands for the unmounted state in all checks up to the
  // real mount below.
  const std::string table = readFile("/proc/self/mountinfo");
  int verified = 0;
  auto verify = [&]() -> platform::Status {
    // Counts its calls and accepts everything, which shows when the check hands the decision over
    // and when it decides by itself.
    ++verified;
    return {};
  };
  // Absent and unmounted under a safe /run.
  EXPECT_TRUE(serviceBindingMountpointCheck("/run/kivbpf", table, verify));
  // Present, empty, 0700.
  ASSERT_EQ(::mkdir("/run/kivbpf", 0700), 0);
  EXPECT_TRUE(serviceBindingMountpointCheck("/run/kivbpf", table, verify));
  // An unmounted directory has to be exactly private: 0755 is refused although it is still empty
  // and owned by root.
  ASSERT_EQ(::chmod("/run/kivbpf", 0755), 0);
  EXPECT_EQ(serviceBindingMountpointCheck("/run/kivbpf", table, verify).error().message(),
            "untrusted private service mountpoint");
  ASSERT_EQ(::chmod("/run/kivbpf", 0700), 0);
  // Anything left in the directory would be hidden by the mount, so even an empty file is refused.
  install("/run/kivbpf/left", "", 0600);
  EXPECT_EQ(serviceBindingMountpointCheck("/run/kivbpf", table, verify).error().message(),
            "private service mountpoint contains foreign files");
  ::unlink("/run/kivbpf/left");
  // Without a mount there is nothing to verify, so none of the checks so far called it.
  EXPECT_EQ(verified, 0);
  // The table says mounted while the path is gone.
  const std::string fake = "99 1 0:50 / /run/gone rw - bpf kiv-service-binding rw\n";
  EXPECT_EQ(serviceBindingMountpointCheck("/run/gone", table + fake, verify).error().message(),
            "private service mountpoint unavailable");
  // Mounted: the verification decides.
  ASSERT_EQ(::mount("foreign", "/run/kivbpf", "tmpfs", 0, "mode=0700"), 0);
  // Needs a fresh table, since the one read at the start does not list this mount. A foreign tmpfs
  // passes because the check leaves the kind of filesystem to the callback.
  EXPECT_TRUE(serviceBindingMountpointCheck("/run/kivbpf", readFile("/proc/self/mountinfo"), verify));
  // One call in total, so the vanished path above was refused without asking the callback.
  EXPECT_EQ(verified, 1);
}

TEST_F(ServiceContext, MountPreflightAsksTheLauncher) {
  // A tmpfs is not the private bpf filesystem: the real launcher refuses it.
  ASSERT_EQ(::mkdir("/run/kivbpf", 0700), 0);
  // Source name, path and mode all match the shipped mount; only the filesystem type differs, and
  // the launcher refuses it for that.
  ASSERT_EQ(::mount("kiv-service-binding", "/run/kivbpf", "tmpfs", 0, "mode=0700"), 0);
  auto got = serviceBindingMountPreflight(server, Context::background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "foreign private service mount");
  // Unmounted first, so that the bpf filesystem below is the only mount at this path and not
  // stacked on the tmpfs.
  ASSERT_EQ(::umount2("/run/kivbpf", MNT_DETACH), 0);
  // The bpf filesystem of the shipped mount unit (its root carries the sticky bit).
  ASSERT_EQ(::mount("kiv-service-binding", "/run/kivbpf", "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0700"),
            0);
  got = serviceBindingMountPreflight(server, Context::background());
  EXPECT_TRUE(got) << got.error().message();
  // Both verdicts came from the real launcher, one failed and one passed, so the preflight takes
  // its answer from there and not from the mount table alone.
  EXPECT_EQ(real, (std::vector<std::string>{"/usr/bin/python3 check-private-mount failed",
                                            "/usr/bin/python3 check-private-mount"}));
}

}  // namespace
}  // namespace kiv::hostnetwork
