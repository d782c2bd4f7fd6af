// Ethernet profile provisioning in the full image: the virtio adapter vmrun
// adds, which NetworkManager (told no-auto-default=*) leaves without a profile,
// is listed as preparable by the real kiv-network, gets its generated profile
// with the journaled UUID, and a second request creates nothing.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivtest/network_manager.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/text.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kMAC[] = "52:54:00:4b:49:56";  // the one vmrun is given
constexpr char kSocket[] = "/run/kiv-network/control.sock";
const std::string kOwner(64, 'c');

kiv::platform::Context ctx() { return kiv::platform::Context::background().withTimeout(600s); }

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = kiv::platform::runProcess(ctx(), program, args);
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  EXPECT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
  return r.output;
}

// Test set-up only: the code under test never runs a shell.
void sh(const std::string& script) {
  auto r = kiv::platform::runProcess(ctx(), "/bin/sh", {"-ec", script});
  ASSERT_FALSE(r.error) << script << ": " << r.error->message() << "\n" << r.output;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The interface whose hardware address vmrun set.
std::string adapter() {
  DIR* d = ::opendir("/sys/class/net");
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." &&
        kiv::platform::trimSpace(readFile("/sys/class/net/" + name + "/address")) == kMAC)
      found = name;
  }
  ::closedir(d);
  return found;
}

struct Answer {
  int status = 0;
  json body;
  std::string raw;
};

// One HTTP/1.1 exchange on the control socket; the image has no curl.
Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
  Answer a;
  auto fd = kiv::platform::connectUnix(kSocket, 5000ms);
  if (!fd) {
    a.raw = fd.error().message();
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kiv\r\nX-KIV-Network-Owner: " + kOwner +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return a;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0;) a.raw.append(buf, static_cast<std::size_t>(n));
  if (a.raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.raw.c_str() + 9);
  auto at = a.raw.find("\r\n\r\n");
  if (at != std::string::npos) a.body = json::parse(a.raw.substr(at + 4), nullptr, false);
  return a;
}

TEST(EthernetProfileImage, ANewVirtioAdapterGetsItsGeneratedProfileOnce) {
  const std::string nic = adapter();
  ASSERT_FALSE(nic.empty()) << "no adapter with " << kMAC;
  // No profile of NetworkManager's own making, and nothing on the wire.
  ASSERT_NO_FATAL_FAILURE(sh(
      "mkdir -p /etc/NetworkManager/conf.d\n"
      "printf '[main]\\nno-auto-default=*\\n' > /etc/NetworkManager/conf.d/90-kiv-test.conf\n"
      "for u in $(nmcli -g UUID connection show); do nmcli connection delete uuid \"$u\" >/dev/null || true; done\n"
      "systemctl restart NetworkManager\n"
      "ip address flush dev " + nic + " scope global\n"
      "mkdir -p /etc/kiv/identity /run/kiv-maintenance\n"
      "chmod 0755 / /etc /etc/kiv /etc/kiv/identity\n"
      "chmod 0700 /run/kiv-maintenance\n"
      "printf '{\"interface\":\"mgmt0\",\"address\":\"192.0.2.10\"}' > /etc/kiv/identity/management.json\n"));
  auto ready = kiv::kivtest::waitFor(
      [&] {
        auto r = kiv::platform::runProcess(ctx(), "/usr/bin/nmcli", {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"});
        return r.output.find(nic + ":ethernet:disconnected") != std::string::npos;
      },
      300s, nic + " disconnected");
  ASSERT_TRUE(ready) << ready.error().message() << "\n" << run("/usr/bin/nmcli", {"device", "status"});

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_TRUE(daemon.start({KIV_NETWORK_BINARY}, "/run/kiv-network.log"));
  auto serving = kiv::kivtest::waitFor(
      [&] { return daemon.running() && kiv::platform::connectUnix(kSocket, 100ms).has_value(); }, 300s,
      "kiv-network serving");
  ASSERT_TRUE(serving) << daemon.log();

  Answer inventory = call("GET", "/network");
  ASSERT_EQ(inventory.status, 200) << inventory.raw << daemon.logTail();
  json entry;
  for (const auto& e : inventory.body["interfaces"])
    if (e.value("name", "") == nic) entry = e;
  ASSERT_TRUE(entry.is_object()) << inventory.raw;
  EXPECT_EQ(entry["mac"], kMAC);
  EXPECT_EQ(entry["observedKind"], "ethernet");
  EXPECT_EQ(entry.value("preparable", false), true) << entry.dump();
  EXPECT_EQ(entry["roleEligible"], true);
  EXPECT_EQ(entry["configurationSource"], "unconfigured");
  EXPECT_EQ(entry["config"], json::parse(R"({"addresses":[],"dns":[],"dnsMode":"automatic","gateway":"",)"
                                         R"("interface":")" + nic + R"(","method":"dhcp"})"));
  // A virtio adapter sits on the virtio bus, not PCI: only the machine is known.
  EXPECT_EQ(entry["hardware"], json::parse(R"j({"manufacturer":"QEMU","product":"Standard PC (i440FX + PIIX, 1996)"})j"));

  const std::string body = R"({"interface":")" + nic + R"(","mac":"52-54-00-4B-49-56"})";
  Answer made = call("POST", "/network/ethernet-profile", body);
  ASSERT_EQ(made.status, 200) << made.raw << daemon.logTail();
  EXPECT_EQ(made.body["interface"], nic);
  EXPECT_EQ(made.body["mac"], kMAC);
  EXPECT_EQ(made.body["config"]["method"], "dhcp") << made.raw;
  EXPECT_EQ(made.body["config"]["interface"], nic);

  json intents = json::parse(readFile("/var/lib/kiv-network/ethernet-profiles.json"), nullptr, false);
  ASSERT_TRUE(intents.is_object());
  EXPECT_EQ(intents["format"], 1);
  EXPECT_EQ(intents["profiles"][nic]["mac"], kMAC);
  const std::string uuid = intents["profiles"][nic].value("uuid", "");
  EXPECT_EQ(kiv::platform::trimSpace(run("/usr/bin/nmcli", {"-g", "connection.uuid", "connection", "show",
                                                            "kiv-ethernet-" + nic})),
            uuid);
  EXPECT_EQ(kiv::platform::trimSpace(run("/usr/bin/nmcli", {"--escape", "no", "-g", "802-3-ethernet.mac-address,connection.autoconnect,"
                                                            "ipv4.method,ipv6.method", "connection", "show", "uuid", uuid})),
            "52:54:00:4B:49:56\nno\nauto\ndisabled");

  const std::string profiles = run("/usr/bin/nmcli", {"-g", "UUID", "connection", "show"});
  Answer again = call("POST", "/network/ethernet-profile", body);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(run("/usr/bin/nmcli", {"-g", "UUID", "connection", "show"}), profiles);

  // The adapter has its own profile now and is edited like any other.
  Answer after = call("GET", "/network");
  for (const auto& e : after.body["interfaces"])
    if (e.value("name", "") == nic) {
      EXPECT_FALSE(e.contains("preparable")) << e.dump();
      EXPECT_EQ(e["configurationSource"], "network-manager");
      EXPECT_EQ(e["editable"], true);
    }
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

}  // namespace
