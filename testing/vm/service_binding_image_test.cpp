// The service routing context writer in the full image, against the real
// systemd: the shipped binding units linked from /etc/kiv/runtime/deploy mount
// the private bpf filesystem, the owned drop-in binds sshd (the target's unit
// form at /usr/lib/systemd/system/sshd.service) to the management address in
// VRF "blue", and the web front (a stand-in unit) restarts with it. The
// launcher stand-in puts sshd in no VRF, so it binds the address of blue's port
// as a non-local address. While blue is the management VRF, the CRL fetch
// reaches a distribution point that only blue's routing table knows; once the
// context names no VRF, the same fetch finds no way there.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_service_context.h"
#include "hostnetwork/transition.h"
#include "image_support.h"
#include "kivtest/network_manager.h"
#include "management/vpn_files.h"
#include "platform/context.h"
#include "platform/encoding.h"
#include "platform/process.h"
#include "platform/text.h"
#include "kivtest/paths.h"
#include "servicecontext/context.h"

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using kiv::hostnetwork::RoutingPlan;
using kiv::hostnetwork::RoutingVRF;
using kiv::hostnetwork::Server;

void write(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string mainPID(const std::string& unit) {
  return trimmed(run("/usr/bin/systemctl", {"show", unit, "--property=MainPID", "--value"}));
}

const char* kSSHDUnit =
    "[Unit]\n"
    "Description=OpenSSH server daemon\n"
    "After=network.target\n"
    "[Service]\n"
    "Type=notify\n"
    "EnvironmentFile=-/etc/sysconfig/sshd\n"
    "RuntimeDirectory=sshd\n"
    "RuntimeDirectoryMode=0755\n"
    "ExecStart=/usr/sbin/sshd -D $OPTIONS $CRYPTO_POLICY\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "KillMode=process\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The base64 body of a PEM text: two texts of one CRL compare equal whatever
// their line breaks.
std::string pemBody(const std::string& pem) {
  std::string body;
  for (std::size_t at = 0; at < pem.size();) {
    std::size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string line = trimmed(pem.substr(at, end - at));
    if (!line.empty() && !line.starts_with("-----")) body += line;
    at = end + 1;
  }
  return body;
}

constexpr char kCRLURL[] = "http://10.0.0.20:8080/ca.crl";

class ServiceBindingImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debian's own ssh.service steps aside for the target's sshd.service.
    ASSERT_NO_FATAL_FAILURE(sh("systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true\n"
       "rm -f /etc/systemd/system/sshd.service\n"
       "echo 1 > /proc/sys/net/ipv4/ip_nonlocal_bind\n"
       "mkdir -p /etc/kiv/identity /etc/kiv/runtime/scripts /etc/kiv/runtime/deploy "
       "/etc/kiv/runtime/bin /etc/systemd/system/sshd.service.d /run/kiv-network\n"
       "chmod 0755 / /etc /etc/kiv /etc/kiv/identity /etc/kiv/runtime /etc/kiv/runtime/scripts "
       "/etc/kiv/runtime/deploy /etc/kiv/runtime/bin /run/kiv-network\n"
       "ip link add blue type vrf table 100\n"
       "ip link set dev blue up\n"
       "ip link add v0 type veth peer name v1\n"
       "ip link set dev v0 master blue\n"
       "ip address add 10.0.0.10/24 dev v0\n"
       "ip link set dev v0 up\n"
       "ip link set dev v1 up\n"));
    write(kiv::hostnetwork::kShippedSSHUnitPath, kSSHDUnit);
    write("/etc/kiv/identity/management.json", R"({"interface":"v0","address":"10.0.0.10"})");
    write("/etc/kiv/api.env", "KIV_UNIX_LISTEN=/run/kiv-api/api.sock\n", 0640);
    write(kiv::hostnetwork::kServiceLauncherPath,
          readFile(std::string(KIV_SOURCE_DIR) + "/standins/kiv-service-context.py"), 0755);
    write(kiv::hostnetwork::kCaddy, "#!/bin/sh\nexit 0\n", 0755);
    write("/etc/systemd/system/kiv-web.service",
          "[Service]\nExecStart=/bin/sleep infinity\n");
    sh("rm -f /etc/resolv.conf\necho 'nameserver 10.0.0.53' > /etc/resolv.conf");
    write("/etc/kiv/runtime/deploy/run-kivbpf.mount", kiv::hostnetwork::kServiceBPFMountUnit);
    write("/etc/kiv/runtime/deploy/kiv-service-binding-prepare.service",
          kiv::hostnetwork::kServiceBindingPrepareUnit);
    ASSERT_NO_FATAL_FAILURE(sh("ln -sf /etc/kiv/runtime/deploy/run-kivbpf.mount /etc/systemd/system/run-kivbpf.mount\n"
       "ln -sf /etc/kiv/runtime/deploy/kiv-service-binding-prepare.service "
       "/etc/systemd/system/kiv-service-binding-prepare.service\n"
       "systemctl daemon-reload\n"
       "systemctl start sshd.service kiv-web.service\n"));
    server.EnableManagement = true;
    // Debian's systemd finds its units through /lib (merged into /usr/lib), so it
    // names the shipped sshd unit /lib/systemd/system/sshd.service where the
    // target's names /usr/lib/systemd/system/sshd.service: that one answer is
    // translated, everything else is the real systemctl's.
    server.Run = [](const kiv::platform::Context& c, const std::string& program,
                    const std::vector<std::string>& args) {
      auto r = kiv::hostnetwork::Command(c, program, args);
      if (program == kiv::hostnetwork::kSystemctl &&
          args == std::vector<std::string>{"show", "sshd.service", "--property=FragmentPath",
                                           "--value"} &&
          kiv::platform::trimSpace(r.output) == "/lib/systemd/system/sshd.service")
        r.output = "/usr/lib/systemd/system/sshd.service\n";
      return r;
    };
  }

  RoutingPlan plan() {
    RoutingPlan p;
    p.management = "v0";
    p.vrfs = {RoutingVRF{.name = "blue", .table = 100, .interfaces = {"v0"}}};
    return p;
  }

  // The distribution point behind v0's peer, v1, moved into namespace crlpeer:
  // http.server on 10.0.0.20:8080 serving a CRL in DER. The way there is the
  // connected route of v0, which lives in blue's table alone.
  void startDistributionPoint(const std::string& pem) {
    auto der = kiv::platform::base64Decode(pemBody(pem));
    ASSERT_TRUE(der) << der.error().message();
    ASSERT_NO_FATAL_FAILURE(sh("ip netns add crlpeer\n"
       "ip link set dev v1 netns crlpeer\n"
       "ip -n crlpeer address add 10.0.0.20/24 dev v1\n"
       "ip -n crlpeer link set dev v1 up\n"
       "ip -n crlpeer link set dev lo up\n"
       "mkdir -p /run/crl-www\n"));
    write("/run/crl-www/ca.crl", *der);
    ASSERT_TRUE(crlServer.start({"/usr/sbin/ip", "netns", "exec", "crlpeer", "/usr/bin/python3", "-m", "http.server",
                                 "8080", "--bind", "10.0.0.20", "--directory", "/run/crl-www"},
                                "/run/crl-www.log"));
  }

  Server server;
  kiv::kivtest::BackgroundProcess crlServer;
};

TEST_F(ServiceBindingImage, BindOnceThenKeep) {
  const std::string sshd0 = mainPID("sshd.service"), web0 = mainPID("kiv-web.service");
  ASSERT_NE(sshd0, "0");
  auto p = plan();
  auto first = kiv::hostnetwork::routingServiceContext(server, ctx(), &p);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(run("/usr/bin/systemctl", {"cat", "sshd.service"})
                .find("/etc/systemd/system/sshd.service.d/90-kiv-vrf.conf"),
            std::string::npos);
  EXPECT_EQ(readFile(kiv::hostnetwork::kSSHDropInPath),
            kiv::hostnetwork::sshServiceContextUnit("blue", "10.0.0.10"));
  const std::string sshd1 = mainPID("sshd.service"), web1 = mainPID("kiv-web.service");
  EXPECT_NE(sshd1, sshd0);
  EXPECT_NE(sshd1, "0");
  EXPECT_NE(web1, web0);
  EXPECT_NE(run("/usr/bin/ss", {"-Htln"}).find("10.0.0.10:22"), std::string::npos);
  EXPECT_NE(readFile("/proc/self/mountinfo").find(" /run/kivbpf "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat("/run/kivbpf/pins", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(kiv::hostnetwork::kServiceContextMarkerPath).size(), 65u);

  // Again: the binding in force is the right one, nothing restarts.
  auto second = kiv::hostnetwork::routingServiceContext(server, ctx(), &p);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(mainPID("sshd.service"), sshd1);
  EXPECT_EQ(mainPID("kiv-web.service"), web1);

  // The CRL fetch leaves through blue: nothing else routes to 10.0.0.20.
  auto context = kiv::servicecontext::Read();
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_EQ(context->managementVRF, "blue");
  const std::string crl = readFile(std::string(KIV_SOURCE_DIR) + "/internal/hostnetwork/testdata/tls-setup/crl.pem");
  ASSERT_NO_FATAL_FAILURE(startDistributionPoint(crl));
  EXPECT_NE(ip({"route", "show", "table", "100"}).find("10.0.0.0/24 dev v0"), std::string::npos);
  EXPECT_EQ(ip({"route", "show", "table", "main"}).find("10.0.0.0/24"), std::string::npos);
  kiv::platform::Result<std::string> fetched = std::unexpected(kiv::platform::Error("not fetched"));
  auto served = kiv::kivtest::waitFor(
      [&] {
        fetched = kiv::management::fetchCRL(ctx(), kCRLURL);
        return bool(fetched);
      },
      60s, "the CRL distribution point in VRF blue");
  ASSERT_TRUE(served) << fetched.error().message() << "\n" << crlServer.logTail();
  EXPECT_TRUE(fetched->starts_with("-----BEGIN X509 CRL-----")) << *fetched;
  EXPECT_EQ(pemBody(*fetched), pemBody(crl));

  // A shipped unit edited by one byte is no longer the appliance's.
  std::string edited(kiv::hostnetwork::kServiceBPFMountUnit);
  edited[edited.find("0700")] = '1';
  write("/etc/kiv/runtime/deploy/run-kivbpf.mount", edited);
  auto third = kiv::hostnetwork::routingServiceContext(server, ctx(), &p);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "unowned service binding unit content");
  write("/etc/kiv/runtime/deploy/run-kivbpf.mount", kiv::hostnetwork::kServiceBPFMountUnit);

  // Routing removed: sshd back on its own listen addresses, the drop-in kept unbound.
  auto removed = kiv::hostnetwork::routingServiceContext(server, ctx(), nullptr);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(readFile(kiv::hostnetwork::kSSHDropInPath),
            kiv::hostnetwork::sshServiceContextUnit("", "10.0.0.10"));
  EXPECT_NE(mainPID("sshd.service"), sshd1);
  EXPECT_NE(mainPID("sshd.service"), "0");

  // No management VRF any more: the fetch goes by the main table, which has
  // no way to the distribution point.
  context = kiv::servicecontext::Read();
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_EQ(context->managementVRF, "");
  auto unrouted = kiv::management::fetchCRL(ctx(), kCRLURL);
  ASSERT_FALSE(unrouted) << *unrouted;
  EXPECT_EQ(unrouted.error().message(), "CRL fetch failed; redirects and prohibited addresses are not allowed");
  EXPECT_TRUE(crlServer.running()) << crlServer.logTail();
}

}  // namespace
