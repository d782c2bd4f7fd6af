// The demo appliance: inside the sandbox namespace (kiv-sandbox), the same
// peers the tests start (a private system bus, systemd-udevd, NetworkManager),
// veth ports with saved Ethernet profiles, the installed management files,
// kiv-network, kiv-api in appliance mode and the caddy web front; then one
// command (the walk with curl, or a shell) runs against it, and everything is
// stopped when the command ends or the demo is interrupted.
//
//   kiv-demo-appliance <log directory> <program> [argument ...]
//
// The command gets KIV_DEMO_ADDRESS (the management address), KIV_DEMO_CA (the
// web front's certificate) and KIV_DEMO_LOGS (where kiv-network, kiv-api and
// caddy write). The exit status is the command's; 1 when the start failed.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostnetwork/roles.h"
#include "hostnetwork/transition.h"
#include "kivtest/network_manager.h"
#include "kivtest/paths.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/socket.h"

#ifndef KIV_API_BINARY
#error "KIV_API_BINARY names the kiv-api program"
#endif
#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

namespace kiv::demo {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Status;

constexpr char kAddress[] = "192.0.2.10";
constexpr char kControlSocket[] = "/run/kiv-network/control.sock";
constexpr char kWork[] = "/run/kiv-demo";
constexpr char kCertificate[] = "/etc/kiv/tls/appliance.crt";

// A port of the appliance: the device NetworkManager manages, the far end of
// its veth pair and the address of its saved profile.
struct Port {
  const char* name;
  const char* peer;
  const char* address;
  const char* gateway;
};
constexpr Port kPorts[] = {
    {"mgmt0", "mgmt0-peer", "192.0.2.10/24", ""},
    {"eth1", "eth1-peer", "198.51.100.2/24", "198.51.100.1"},
    {"eth2", "eth2-peer", "10.1.0.1/24", ""},
};

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int sig) { interrupted = sig; }

void say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

Status interruptedStatus() {
  if (interrupted) return fail("interrupted");
  return {};
}

Status mkdirs(const std::vector<std::pair<std::string, mode_t>>& dirs) {
  for (const auto& [path, mode] : dirs) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
      return fail(platform::Error::fromErrno("mkdir " + path, errno));
    if (::chmod(path.c_str(), mode) != 0) return fail(platform::Error::fromErrno("chmod " + path, errno));
  }
  return {};
}

// A root-owned file with `group` (0: root) and `mode`, replaced whole.
Status install(const std::string& path, std::string_view content, mode_t mode, gid_t group = 0) {
  return platform::atomicReplace(path, content, {.mode = mode, .uid = 0, .gid = group});
}

platform::Result<gid_t> groupID(const char* name) {
  struct group* g = ::getgrnam(name);
  if (g == nullptr) return fail(std::string("no group ") + name);
  return g->gr_gid;
}

platform::Status run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(60s), program, args,
                                {.addEnv = env});
  if (r.error) return fail(program + ": " + r.error->message() + "\n" + r.output);
  return {};
}

// What an installed appliance carries before its services start: the
// management identity, the interface roles, the web front's certificate for the
// management address and its configuration, kiv-api's environment file and the
// runtime directory of the maintenance lock.
Status installManagementFiles() {
  KIV_TRY(mkdirs({{"/etc/kiv", 0755},
                  {"/etc/kiv/identity", 0755},
                  {"/etc/kiv/tls", 0755},
                  {"/etc/kiv/runtime", 0755},
                  {"/etc/kiv/runtime/web", 0755},
                  {"/run/kiv-maintenance", 0700},
                  {kWork, 0700},
                  {std::string(kWork) + "/caddy", 0700}}));
  auto kiv = groupID("kiv");
  if (!kiv) return fail(kiv.error());

  KIV_TRY(install("/etc/kiv/identity/management.json",
                  std::string(R"({"interface":"mgmt0","address":")") + kAddress + "\"}", 0644));
  hostnetwork::Roles roles{.managementInterface = "mgmt0", .wanInterface = "eth1", .lanInterfaces = {"eth2"}};
  KIV_TRY(install(hostnetwork::kRolesPath, platform::json::encode(hostnetwork::toValue(roles)), 0640, *kiv));

  // A self-signed certificate for the management address, as an installation
  // makes one.
  KIV_TRY(run("/usr/bin/openssl",
              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
               "-subj", std::string("/CN=") + kAddress, "-addext", std::string("subjectAltName=IP:") + kAddress,
               "-keyout", hostnetwork::kCertificateKeyPath, "-out", kCertificate}));
  if (::chmod(hostnetwork::kCertificateKeyPath, 0600) != 0)
    return fail(platform::Error::fromErrno(std::string("chmod ") + hostnetwork::kCertificateKeyPath, errno));
  std::ifstream in(kCertificate);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  KIV_TRY(install("/etc/kiv/identity/appliance.crt", pem, 0644));

  KIV_TRY(install("/etc/kiv/api.env", std::string("KIV_ORIGIN=https://") + kAddress + "\n", 0644));
  KIV_TRY(install("/etc/kiv/Caddyfile", hostnetwork::proxy({kAddress}, {}), 0644));
  KIV_TRY(install("/etc/kiv/runtime/web/index.html",
                  "<!doctype html><title>kiv</title><p>kiv demo appliance: the API is under /api/.\n", 0644));
  return {};
}

// The draft kiv-api starts from until its state holds one: the demo's ports in
// their roles, everything else left to the administrator.
constexpr char kDefaultDraft[] =
    R"({"name":"demo","management":{"interface":"mgmt0","allowed_cidrs":["192.0.2.0/24"]},)"
    R"("wan":{"interface":"eth1","address":"198.51.100.2/24"},"vpn":{},"routing":{},"tls":{}})";

// kiv-api as its unit runs it: the network service's socket, the default draft
// and the renderer, then the lines of its environment file (the origin).
std::vector<std::string> apiEnvironment() {
  std::vector<std::string> env = {std::string("KIV_NETWORK_SOCKET=") + kControlSocket,
                                  std::string("KIV_DEFAULT_CONFIG=") + kWork + "/default-draft.json",
                                  std::string("KIV_RENDERER=") + KIV_SOURCE_DIR + "/standins/kivctl.py"};
  std::ifstream in("/etc/kiv/api.env");
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos) env.push_back(line);
  return env;
}

// Starts `argv` with extra environment entries; the entries are this process's
// own only while the child is made, and what they replaced comes back after.
Status startWith(kivtest::BackgroundProcess& p, std::vector<std::string> argv, const std::string& log,
                 const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& e : env) {
    auto eq = e.find('=');
    std::string name = e.substr(0, eq);
    const char* before = std::getenv(name.c_str());
    saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), e.substr(eq + 1).c_str(), 1);
  }
  auto s = p.start(std::move(argv), log);
  for (const auto& [name, before] : saved) {
    if (before)
      ::setenv(name.c_str(), before->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  return s;
}

// Waits until `ready` holds, failing early when the program ends or the demo
// is interrupted.
Status waitReady(kivtest::BackgroundProcess& p, const std::string& what, const std::function<bool()>& ready,
                 std::chrono::milliseconds limit) {
  auto s = kivtest::waitFor([&] { return interrupted || !p.running() || ready(); }, limit, what);
  if (!s) return s;
  KIV_TRY(interruptedStatus());
  if (!p.running()) return fail(what + ": the program ended");
  return {};
}

// kiv-api's loopback listener accepts connections.
bool apiListens() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool curlOK(const std::string& url) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/bin/curl",
                                {"-sf", "-o", "/dev/null", "--cacert", kCertificate, url});
  return !r.error;
}

// Runs the command in the foreground and returns its exit status. The demo's
// own stop signals only end the wait; the command sees Ctrl-C itself.
int runCommand(char** argv, const std::string& logs) {
  ::setenv("KIV_DEMO_ADDRESS", kAddress, 1);
  ::setenv("KIV_DEMO_CA", kCertificate, 1);
  ::setenv("KIV_DEMO_LOGS", logs.c_str(), 1);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("demo: fork");
    return 1;
  }
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execv(argv[0], argv);
    std::fprintf(stderr, "demo: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return 1;
    // A stop signal while the command runs is passed on once: SIGTERM ends the
    // walk, SIGHUP an interactive shell (which ignores SIGTERM).
    if (interrupted == SIGTERM || interrupted == SIGHUP) {
      ::kill(pid, SIGTERM);
      ::kill(pid, SIGHUP);
      interrupted = -interrupted;
    }
  }
}

struct Appliance {
  std::string logs;
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  kivtest::BackgroundProcess network;
  kivtest::BackgroundProcess api;
  kivtest::BackgroundProcess caddy;

  // The start, one step after the other; a failure names its step, with the
  // tail of the log of the program it concerns.
  Status start() {
    say("starting a private system bus, systemd-udevd and NetworkManager");
    if (auto s = bus.start(); !s) return fail("private system bus: " + s.error().message());
    KIV_TRY(interruptedStatus());
    if (auto s = nm.start(bus); !s) return fail("NetworkManager: " + s.error().message());
    for (const auto& p : kPorts) {
      KIV_TRY(interruptedStatus());
      say(std::string("port ") + p.name + " (veth, peer " + p.peer + "), saved profile " + p.address);
      auto uuid = addPort(p);
      if (!uuid) return fail(std::string("port ") + p.name + ": " + uuid.error().message());
    }
    KIV_TRY(interruptedStatus());
    say("installing the management files (identity, roles, certificate for " + std::string(kAddress) +
        ", Caddyfile, api.env)");
    if (auto s = installManagementFiles(); !s) return fail("management files: " + s.error().message());
    std::string draft = std::string(kWork) + "/default-draft.json";
    if (auto s = install(draft, kDefaultDraft, 0644); !s) return fail("default draft: " + s.error().message());

    say("starting kiv-network");
    KIV_TRY(startProgram(network, {KIV_NETWORK_BINARY}, "kiv-network", {}, [] {
      return bool(platform::connectUnix(kControlSocket, 100ms));
    }));
    say("starting kiv-api (appliance mode, origin https://" + std::string(kAddress) + ")");
    KIV_TRY(startProgram(api, {KIV_API_BINARY}, "kiv-api", apiEnvironment(), apiListens));
    say("starting the caddy web front on https://" + std::string(kAddress));
    const std::string home = std::string(kWork) + "/caddy";
    const std::vector<std::string> caddyEnv = {"HOME=" + home, "XDG_DATA_HOME=" + home,
                                               "XDG_CONFIG_HOME=" + home};
    if (auto s = run("/usr/bin/caddy", {"validate", "--config", "/etc/kiv/Caddyfile", "--adapter", "caddyfile"},
                     caddyEnv);
        !s)
      return fail("caddy validate: " + s.error().message());
    KIV_TRY(startProgram(caddy,
                         {"/usr/bin/caddy", "run", "--config", "/etc/kiv/Caddyfile", "--adapter", "caddyfile"},
                         "caddy", caddyEnv,
                         [] { return curlOK(std::string("https://") + kAddress + "/health"); }));
    return {};
  }

  platform::Result<std::string> addPort(const Port& p) {
    KIV_TRY(nm.addVeth(p.name, p.peer));
    KIV_TRY(nm.manage(p.name));
    auto uuid = nm.addEthernetProfile({.name = p.name, .interface = p.name, .address = p.address,
                                       .gateway = p.gateway});
    if (!uuid) return uuid;
    KIV_TRY(nm.up(*uuid, p.name));
    KIV_TRY(nm.waitForDeviceState(p.name, "connected"));
    return uuid;
  }

  Status startProgram(kivtest::BackgroundProcess& p, std::vector<std::string> argv, const std::string& name,
                      const std::vector<std::string>& env, const std::function<bool()>& ready) {
    auto s = startWith(p, std::move(argv), logs + "/" + name + ".log", env);
    if (s) s = waitReady(p, name + " to answer", ready, 120s);
    if (!s) return fail(name + ": " + s.error().message() + "\n--- last lines of " + logs + "/" + name +
                        ".log ---\n" + p.logTail(3000));
    return {};
  }

  // In the reverse order of the start, so that nothing loses a peer it still
  // talks to while it stops.
  void stop() {
    say("stopping caddy, kiv-api, kiv-network, NetworkManager and the bus");
    caddy.stop();
    api.stop();
    network.stop();
    nm.stop();
    bus.stop();
  }
};

int Main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kiv-demo-appliance <log directory> <program> [argument ...]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  Appliance a;
  a.logs = argv[1];
  auto started = a.start();
  int status = 1;
  if (!started) {
    std::fprintf(stderr, "demo: start-up failed at %s\n", started.error().message().c_str());
  } else {
    say("the appliance is up; management address " + std::string(kAddress));
    status = runCommand(argv + 2, a.logs);
  }
  a.stop();
  if (interrupted != 0 && status == 0) status = 128 + (interrupted > 0 ? interrupted : -interrupted);
  return status;
}

}  // namespace
}  // namespace kiv::demo

int main(int argc, char** argv) { return kiv::demo::Main(argc, argv); }
