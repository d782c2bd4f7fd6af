/*
 * Brings up a private system bus, udevd and NetworkManager as child processes and drives them
 * through command-line tools. SystemBus::start must succeed before NetworkManager::start, and both
 * first call requireSandbox. BackgroundProcess owns each daemon's process group and log file; the
 * fixtures build on it and on waitFor, which polls a condition until a deadline. The
 * NetworkManager helpers run nmcli, busctl or ip, parse the text they print, and put the command
 * and its output or the daemon's log tail into many of the failure messages.
 */
#include "kivtest/network_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/context.h"

// execve in BackgroundProcess::start passes this on, so the bus address that SystemBus::start sets
// with setenv reaches programs started later.
extern char** environ;

namespace kiv::kivtest {

namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::ProcessResult;
using platform::Status;

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kNetworkManager[] = "/usr/sbin/NetworkManager";
constexpr char kUdevd[] = "/lib/systemd/systemd-udevd";
constexpr char kUdevadm[] = "/usr/bin/udevadm";
constexpr char kNmcli[] = "/usr/bin/nmcli";
constexpr char kBusctl[] = "/usr/bin/busctl";
constexpr char kIp[] = "/usr/sbin/ip";

// Each call gets a fresh deadline; the polling checks pass 5s so that one hanging command does not
// use up the whole wait.
ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::seconds limit = 60s) {
  return platform::runProcess(platform::Context::background().withTimeout(limit), program, args);
}

// For a string of white space alone the first erase removes everything, and the second then works
// from npos + 1, which is 0, on an empty string.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The quotes only make argument borders visible in a message; nothing is escaped for a shell.
std::string describe(const std::string& program, const std::vector<std::string>& args,
                     const ProcessResult& r) {
  std::string s = program;
  for (const auto& a : args) s += " '" + a + "'";
  s += ": " + (r.error ? r.error->message() : std::string("ok")) + ": " + r.output;
  return s;
}

Status runOK(const std::string& program, const std::vector<std::string>& args) {
  auto r = run(program, args);
  if (r.error) return fail(describe(program, args, r));
  return {};
}

// The mount point → (file system type, source) of this process's mounts.
std::map<std::string, std::pair<std::string, std::string>> mounts() {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "70 46 0:44 / /run rw,relatime - tmpfs kiv-run rw,mode=755"
    std::istringstream words(line);
    std::string id, parent, dev, root, point, w;
    if (!(words >> id >> parent >> dev >> root >> point)) continue;
    // A varying number of optional fields stands between the mount options and the "-", so the
    // type and source can only be found by skipping to that mark.
    while (words >> w && w != "-") {
    }
    std::string type, source;
    // A later line overwrites an earlier one for the same mount point, which leaves the last mount
    // in the map as requireSandbox needs.
    if (words >> type >> source) out[point] = {type, source};
  }
  return out;
}

// The sysfs the sandbox inherits was mounted in the machine's network namespace
// and lists the machine's devices under /sys/class/net; udev and NetworkManager
// need the devices of this namespace. The mount namespace is the test's own, so
// the new mount is gone with it.
Status mountNamespaceSysfs() {
  // Shared by all NetworkManager instances of the process, so a restart does not stack another
  // sysfs mount. It is set only after success, so a failed mount can be tried again.
  static bool mounted = false;
  if (mounted) return {};
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail(platform::Error::fromErrno("mount sysfs on /sys", errno));
  mounted = true;
  return {};
}

}  // namespace

// The sandbox's signature is its own mounts on /run, /var/lib and /etc (the
// last mount on a point wins in mountinfo order). PID 1's namespaces cannot be
// read here to compare with, and the sandbox makes the network namespace in
// the same step as these mounts.
Status requireSandbox() {
  auto m = mounts();
  const std::pair<std::string, std::string> expected[] = {
      {"/run", "kiv-run"}, {"/var/lib", "kiv-var-lib"}, {"/etc", "kiv-etc"}};
  // Only the mount source is compared, not the file system type; one missing or different mount is
  // enough to refuse.
  for (const auto& [point, source] : expected) {
    auto it = m.find(point);
    if (it == m.end() || it->second.second != source)
      return fail("refusing to start system services outside the test sandbox (" + point +
                  " is not the sandbox's own)");
  }
  return {};
}

Status waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::string& what, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it runs at least once even with a zero limit,
  // and once more after the last sleep. The deadline does not interrupt a running check, so a slow
  // one can stretch the wait beyond `limit`.
  while (true) {
    if (done()) return {};
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(every);
  }
  return fail("timed out after " + std::to_string(limit.count()) + " ms waiting for " + what);
}

// ---- BackgroundProcess ----

BackgroundProcess::~BackgroundProcess() { stop(); }

Status BackgroundProcess::start(std::vector<std::string> argv, std::string logPath) {
  if (pid_ > 0) return fail("process already started");
  log_ = std::move(logPath);
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which is held by value and must stay unchanged
  // until the fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // O_TRUNC drops the log of an earlier start. O_CLOEXEC keeps this descriptor out of other
  // programs, while the copies dup2 makes on 1 and 2 lack the flag and survive execve.
  int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail(platform::Error::fromErrno("open " + log_, errno));
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    ::close(logFd);
    return fail(platform::Error::fromErrno("open /dev/null", errno));
  }
  pid_t pid = ::fork();
  // In the child, a new process group lets stop() signal the program together with its helpers.
  // The signal mask is cleared because execve would keep the one inherited from the test. A
  // failing execve ends in _exit(127), which the parent's start() does not see: it still succeeds,
  // and the failure appears later as running() being false and exitStatus() being 127.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  // The close calls below may change errno, so fork's value is kept first.
  int forkErrno = errno;
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) return fail(platform::Error::fromErrno("fork", forkErrno));
  // Also from the parent, so that a group signal sent at once cannot miss it.
  ::setpgid(pid, pid);
  pid_ = pid;
  return {};
}

// Returns the exit status, -1 when a signal ended the process, or -2 when waitpid did not deliver
// it, as with WNOHANG while it still runs. Success resets pid_ to -1, which is how the other
// methods know that no process is left.
int BackgroundProcess::reap(int options) {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, options);
  if (r != pid_) return -2;
  pid_ = -1;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitStatus_;
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  // Without this an exited child would stay a zombie and still look alive. The status is kept in
  // exitStatus_, so a caller can read it after this returns false.
  reap(WNOHANG);
  return pid_ > 0;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // reap() sets pid_ to -1, after which -pid_ would be 1 and name process 1 instead of the group.
  // The copy keeps the right target for the second signal.
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    int status = reap(WNOHANG);
    // -1 is a real result here, an end by signal, so only -2 means keep waiting.
    if (status != -2) {
      // Helpers it left behind in its group go too.
      ::kill(-group, SIGKILL);
      return status;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-group, SIGKILL);
  // Blocks without a time limit; SIGKILL cannot be caught or ignored, so the program does not get
  // to prolong it.
  return reap(0);
}

// Names made of digits alone are the process directories. The list is a snapshot: a process may
// end before or during `match`, so a predicate must cope with files that are gone. If /proc cannot
// be opened, the result is empty.
std::vector<pid_t> processesWhere(const std::function<bool(const std::filesystem::path&)>& match) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (match(entry.path())) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

void BackgroundProcess::kill() {
  if (pid_ <= 0) return;
  // The commands it runs sit in groups of their own; the service manager ends
  // them with the program, so a command left running must not change the host
  // after the crash. Stopped first, the program starts none while they are
  // found.
  ::kill(pid_, SIGSTOP);
  auto children = processesWhere([&](const std::filesystem::path& dir) {
    std::ifstream stat(dir / "stat");
    std::string line;
    // A process that ended since the directory was listed yields no line and is passed over.
    if (!std::getline(stat, line)) return false;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // For "812 (a) b) S 800 ..." the text after the last parenthesis is " S 800 ...", giving state
    // S and parent 800.
    return (rest >> state >> parent) && parent == pid_;
  });
  // Each child is signalled as a group, which reaches its own helpers, and singly in case it does
  // not lead a group.
  for (pid_t child : children) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  ::kill(-pid_, SIGKILL);
  // SIGKILL also ends a stopped process, so the earlier SIGSTOP does not hold up this wait.
  reap(0);
}

// Reads the file anew on each call, also after the process has ended. A file that is missing or
// empty gives an empty string.
std::string BackgroundProcess::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Cuts by bytes, so the first line may be incomplete.
std::string BackgroundProcess::logTail(std::size_t bytes) const {
  std::string all = log();
  return all.size() <= bytes ? all : all.substr(all.size() - bytes);
}

// ---- SystemBus ----

Status SystemBus::start() {
  KIV_TRY(requireSandbox());
  if (daemon_.running()) return {};
  dir_ = std::make_unique<TempTree>();
  // Everyone on this bus is a root test process: allow every name and call.
  // No service directories, so nothing is ever activated.
  const std::string config = dir_->write("system.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)");
  // The directory remains from an earlier start in the same sandbox, so EEXIST is fine. The old
  // socket file is removed next because binding to an existing path fails.
  if (::mkdir("/run/dbus", 0755) != 0 && errno != EEXIST)
    return fail(platform::Error::fromErrno("mkdir /run/dbus", errno));
  ::unlink(kSystemBusSocket);
  // --nofork keeps the daemon as the direct child; if it detached, BackgroundProcess would see its
  // first process exit and take the bus for dead.
  KIV_TRY(daemon_.start({kDbusDaemon, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"},
                        dir_->path("dbus.log")));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kSystemBusAddress, 1);
  // The condition also holds once the daemon has exited, to end the wait early, so success alone
  // does not mean the bus answers. That is why running() is asked again below.
  auto ready = waitFor(
      [&] {
        if (!daemon_.running()) return true;
        return !run(kBusctl, {"--system", "--no-pager", "list", "--no-legend"}, 5s).error;
      },
      30s, "the private system bus");
  if (!ready || !daemon_.running()) {
    std::string why = ready ? "dbus-daemon exited" : ready.error().message();
    // The log path outlives the process, so the tail can still be read after stopping.
    daemon_.stop();
    return fail(why + ": " + daemon_.logTail());
  }
  return {};
}

void SystemBus::stop() {
  daemon_.stop();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// ---- NetworkManager ----

Status NetworkManager::start(SystemBus& bus, const NetworkManagerOptions& opts) {
  KIV_TRY(requireSandbox());
  if (!bus.running()) return fail("NetworkManager needs the private system bus");
  if (nm_.running()) return {};
  dir_ = std::make_unique<TempTree>();
  dir_->mkdir("conf.d", 0755);
  dir_->mkdir("system-conf.d", 0755);
  dir_->mkdir("system-connections", 0700);

  // udevd must answer before NetworkManager starts, since NetworkManager relies on its device
  // records. Without udev the sysfs mount is left out too, and addVeth does not wait for those
  // records.
  if (opts.udev) {
    KIV_TRY(mountNamespaceSysfs());
    KIV_TRY(udev_.start({kUdevd}, dir_->path("udevd.log")));
    auto ready = waitFor(
        [&] { return !udev_.running() || !run(kUdevadm, {"control", "--ping"}, 5s).error; }, 30s,
        "systemd-udevd");
    if (!ready || !udev_.running()) {
      std::string why = ready ? "systemd-udevd exited" : ready.error().message();
      udev_.stop();
      return fail(why + ": " + udev_.logTail());
    }
  }

  // Only the keyfile plugin on a directory of the test; no "Wired connection"
  // profiles for new devices; resolv.conf and polkit left alone.
  std::string config =
      "[main]\n"
      "plugins=keyfile\n"
      "no-auto-default=*\n"
      "auth-polkit=false\n"
      "dns=none\n"
      "rc-manager=unmanaged\n"
      "[keyfile]\n"
      "path=" +
      dir_->path("system-connections") +
      "\n"
      "[logging]\n"
      "level=INFO\n";
  // These lines follow the [logging] section, so an option for another section needs its own
  // header line before it.
  for (const auto& line : opts.config) config += line + "\n";
  const std::string conf = dir_->write("NetworkManager.conf", config);

  // State, internal configuration, pid file and both configuration directories are all redirected
  // into the test's directory, which keeps the default locations out of play. --no-daemon keeps
  // the program as the direct child, and --debug sends its messages to standard error and so into
  // the log file.
  KIV_TRY(nm_.start({kNetworkManager, "--no-daemon", "--debug", "--config=" + conf,
                     "--config-dir=" + dir_->path("conf.d"),
                     "--system-config-dir=" + dir_->path("system-conf.d"),
                     "--state-file=" + dir_->path("NetworkManager.state"),
                     "--intern-config=" + dir_->path("NetworkManager-intern.conf"),
                     "--pid-file=" + dir_->path("NetworkManager.pid")},
                    dir_->path("NetworkManager.log")));
  // A live process is not enough: nmcli has to reach it over the bus and report "running". As with
  // the bus, an early exit also ends the wait and is told apart afterwards.
  auto ready = waitFor(
      [&] {
        if (!nm_.running()) return true;
        auto r = run(kNmcli, {"-t", "-f", "RUNNING", "general"}, 5s);
        return !r.error && trim(r.output) == "running";
      },
      60s, "NetworkManager on the private bus");
  if (!ready || !nm_.running()) {
    std::string why = ready ? "NetworkManager exited" : ready.error().message();
    // Ends udevd as well, which may already be running at this point.
    stop();
    return fail(why + ": " + nm_.logTail());
  }
  return {};
}

void NetworkManager::stop() {
  nm_.stop();
  udev_.stop();
}

ProcessResult NetworkManager::nmcli(const std::vector<std::string>& args) { return run(kNmcli, args); }

ProcessResult NetworkManager::busctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--system"};
  all.insert(all.end(), args.begin(), args.end());
  return run(kBusctl, all);
}

// The arguments follow busctl's own syntax, a type signature and then one word for each value.
// Method "GetDeviceByIpIface" with signature "s" and argument "v0" answers with one object path,
// which objectPath() can unpack.
ProcessResult NetworkManager::call(const std::string& method, const std::string& signature,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> all = {"call", "org.freedesktop.NetworkManager",
                                  "/org/freedesktop/NetworkManager",
                                  "org.freedesktop.NetworkManager", method, signature};
  all.insert(all.end(), args.begin(), args.end());
  return busctl(all);
}

std::string NetworkManager::objectPath(const std::string& out) {
  std::string s = trim(out);
  // The shortest accepted answer is o "/" with five characters. Three leading characters and the
  // closing quote are dropped, so o "/a" with six characters gives the two characters /a.
  if (s.size() < 5 || s.rfind("o \"", 0) != 0 || s.back() != '"') return "";
  return s.substr(3, s.size() - 4);
}

// An empty string means the query failed; a manager without checkpoints answers "ao 0".
std::string NetworkManager::checkpoints() {
  auto r = busctl({"get-property", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                   "org.freedesktop.NetworkManager", "Checkpoints"});
  return r.error ? "" : trim(r.output);
}

Status NetworkManager::addVeth(const std::string& name, const std::string& peer) {
  KIV_TRY(runOK(kIp, {"link", "add", name, "type", "veth", "peer", "name", peer}));
  // Only the peer is set up here; bringing up `name` is left to NetworkManager.
  KIV_TRY(runOK(kIp, {"link", "set", peer, "up"}));
  if (udev_.running()) {
    // NetworkManager waits for udev's record of a device before it will manage it.
    auto initialised = [](const std::string& dev) {
      // udev files its record of a network device under "n" and the interface index, so a device
      // with index 3 is ready once /run/udev/data/n3 exists. The index is read on every poll, and
      // a device not yet in sysfs counts as not ready.
      std::ifstream in("/sys/class/net/" + dev + "/ifindex");
      int index = 0;
      if (!(in >> index)) return false;
      return ::access(("/run/udev/data/n" + std::to_string(index)).c_str(), F_OK) == 0;
    };
    KIV_TRY(waitFor([&] { return initialised(name) && initialised(peer); }, 30s,
                    "udev to initialise " + name + " and " + peer));
  }
  // deviceState() is empty as long as nmcli cannot show the device, so any state at all,
  // "unmanaged" included, ends this wait.
  return waitFor([&] { return !deviceState(name).empty(); }, 30s,
                 "NetworkManager to list " + name);
}

Status NetworkManager::manage(const std::string& device) {
  auto r = nmcli({"device", "set", device, "managed", "yes"});
  if (r.error) return fail(describe(kNmcli, {"device", "set", device, "managed", "yes"}, r));
  // The state can change after nmcli has returned, so success of the command alone is not relied
  // on. The empty state accepts anything but "unmanaged".
  return waitForDeviceState(device, "", 30s);
}

platform::Result<std::string> NetworkManager::addEthernetProfile(const EthernetProfile& p) {
  std::string dns;
  // nmcli takes the servers as one comma-separated value; an empty list leaves an empty string,
  // which sets none.
  for (const auto& d : p.dns) dns += (dns.empty() ? "" : ",") + d;
  std::vector<std::string> args = {"connection",     "add",
                                   "type",           "ethernet",
                                   "con-name",       p.name,
                                   "ifname",         p.interface,
                                   "connection.autoconnect", p.autoconnect ? "yes" : "no",
                                   "ipv4.method",    "manual",
                                   "ipv4.addresses", p.address,
                                   "ipv4.gateway",   p.gateway,
                                   "ipv4.dns",       dns,
                                   "ipv6.method",    "disabled"};
  auto r = nmcli(args);
  if (r.error) return fail(describe(kNmcli, args, r));
  // "Connection 'name' (uuid) successfully added."
  auto open = r.output.find('(');
  // The search starts at the opening parenthesis; the 0 only gives it a valid start when there is
  // none, and the check below then rejects the answer. The first "(" in the output is taken as the
  // start of the UUID, so a profile name must not contain one.
  auto close = r.output.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos)
    return fail("no UUID in nmcli's answer: " + r.output);
  return r.output.substr(open + 1, close - open - 1);
}

Status NetworkManager::up(const std::string& uuid, const std::string& device) {
  // nmcli gives up after 25 seconds, well inside the 60 seconds run() allows, so a stuck
  // activation is reported in nmcli's own words rather than by a killed command.
  std::vector<std::string> args = {"--wait", "25", "connection", "up", "uuid", uuid, "ifname", device};
  auto r = nmcli(args);
  if (r.error) return fail(describe(kNmcli, args, r) + "\n" + nm_.logTail());
  return {};
}

// The order matters: the device must exist and be managed before a profile can be activated on it.
// The first failing step returns its error, and whatever was created before it stays in place.
platform::Result<std::string> NetworkManager::addConnectedEthernet(const EthernetProfile& profile,
                                                                 const std::string& peer) {
  KIV_TRY(addVeth(profile.interface, peer));
  KIV_TRY(manage(profile.interface));
  auto uuid = addEthernetProfile(profile);
  if (!uuid) return uuid;
  KIV_TRY(up(*uuid, profile.interface));
  KIV_TRY(waitForDeviceState(profile.interface, "connected"));
  return uuid;
}

std::string NetworkManager::deviceState(const std::string& device) {
  // "100 (connected)"
  auto r = nmcli({"-g", "GENERAL.STATE", "device", "show", device});
  if (r.error) return "";
  std::string s = trim(r.output);
  auto open = s.find('(');
  auto close = s.rfind(')');
  // In "100 (connected)" the parentheses stand at 4 and 14, so the nine characters from 5 are
  // returned. Searching for the last ")" keeps an inner pair whole, as in "70 (connecting (getting
  // IP configuration))".
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return s.substr(open + 1, close - open - 1);
}

std::string NetworkManager::activeProfile(const std::string& device) {
  auto r = nmcli({"-g", "GENERAL.CON-UUID", "device", "show", device});
  // A failed query and a device without an active profile both give an empty string.
  return r.error ? "" : trim(r.output);
}

platform::Result<std::string> NetworkManager::profileField(const std::string& uuid,
                                                           const std::string& field) {
  std::vector<std::string> args = {"-g", field, "connection", "show", "uuid", uuid};
  auto r = nmcli(args);
  if (r.error) return fail(describe(kNmcli, args, r));
  return trim(r.output);
}

// An empty `state` waits for any state but "unmanaged".
Status NetworkManager::waitForDeviceState(const std::string& device, const std::string& state,
                                          std::chrono::milliseconds limit) {
  // Kept outside the condition so that the timeout message can tell which state was seen last.
  std::string last;
  auto s = waitFor(
      [&] {
        last = deviceState(device);
        return state.empty() ? !last.empty() && last != "unmanaged" : last == state;
      },
      limit, device + " in state " + (state.empty() ? "other than unmanaged" : state));
  if (!s) return fail(s.error().message() + " (last: " + last + ")\n" + nm_.logTail());
  return {};
}

Status NetworkManager::waitForProfileField(const std::string& uuid, const std::string& field,
                                           const std::string& value, std::chrono::milliseconds limit) {
  std::string last;
  auto s = waitFor(
      [&] {
        auto v = profileField(uuid, field);
        // A failed read does not end the wait; its message is kept and appears in the timeout text
        // if no later read succeeds.
        last = v ? *v : v.error().message();
        return v && *v == value;
      },
      limit, field + " of " + uuid + " = " + value);
  if (!s) return fail(s.error().message() + " (last: " + last + ")");
  return {};
}

std::vector<std::string> ipv4Addresses(const std::string& device) {
  // "3: v0    inet 10.1.0.1/24 brd 10.1.0.255 scope global noprefixroute v0\..."
  auto r = run(kIp, {"-4", "-o", "addr", "show", "dev", device});
  std::vector<std::string> out;
  // A command that fails, for example because the device is gone, gives the same empty list as a
  // device without addresses.
  if (r.error) return out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      if (w == "inet" && words >> w) {
        out.push_back(w);
        break;
      }
    }
  }
  return out;
}

Status waitForAddress(const std::string& device, const std::string& cidr, bool present,
                      std::chrono::milliseconds limit) {
  std::vector<std::string> last;
  auto s = waitFor(
      [&] {
        last = ipv4Addresses(device);
        bool has = false;
        for (const auto& a : last) has = has || a == cidr;
        return has == present;
      },
      limit, device + (present ? " to carry " : " to drop ") + cidr);
  if (!s) {
    std::string seen;
    for (const auto& a : last) seen += " " + a;
    return fail(s.error().message() + " (addresses:" + seen + ")");
  }
  return {};
}

}  // namespace kiv::kivtest
