#pragma once
// Real NetworkManager for tests: a private system bus, systemd-udevd and
// `NetworkManager --no-daemon` started inside the test's own sandbox (private
// mount and network namespace, tmpfs /run and /var/lib, overlay /etc), veth
// devices to manage, saved Ethernet profiles, and polling waits. Everything is
// refused outside the sandbox, so a test can never reach the machine's own
// NetworkManager or bus. The bus is a fixture of its own because other peers
// (firewalld) join the same bus.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::kivtest {

// The fixed system bus socket: /run is the sandbox's own tmpfs, so programs that
// know only the default address (the code under test among them) reach the
// private bus without being told.
inline constexpr char kSystemBusSocket[] = "/run/dbus/system_bus_socket";
inline constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";

// Fails unless this process runs inside the test sandbox (its own /run,
// /var/lib and /etc mounts, made together with its network namespace).
platform::Status requireSandbox();

// A program kept running in the background: its own process group, standard
// input from /dev/null, standard output and error into a log file, the test's
// environment. Stopped (whole group) when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // argv[0] is the program's absolute path.
  platform::Status start(std::vector<std::string> argv, std::string logPath);
  // Still running (not yet exited and reaped).
  bool running();
  // SIGTERM to the group, SIGKILL after `grace`; waits for the end. The exit
  // status, -1 after a signal or when it was not running.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL to the group and to the commands it runs, and wait: a crash as
  // the program sees it.
  void kill();
  pid_t pid() const { return pid_; }
  // The exit status once the process has been reaped (by running() too); -1
  // before, or after a signal.
  int exitStatus() const { return exitStatus_; }
  std::string log() const;
  // The last `bytes` of the log (for failure messages).
  std::string logTail(std::size_t bytes = 4000) const;

 private:
  int reap(int options);
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string log_;
};

// Polls `done` every `every` until it holds or `limit` passes (then a failure
// naming `what`). Tests wait this way rather than sleeping a fixed time. A
// check that costs the program under test work (a status request that takes
// its lock or runs a command) is asked less often, so the wait does not slow
// what it waits for.
platform::Status waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
                         const std::string& what,
                         std::chrono::milliseconds every = std::chrono::milliseconds(50));

// The processes whose /proc directory `match` accepts, as the scan found them.
std::vector<pid_t> processesWhere(const std::function<bool(const std::filesystem::path&)>& match);

// A private dbus-daemon serving the system bus at kSystemBusSocket, with a
// configuration that lets every (root) client own and call anything and
// activates no services. While it runs, DBUS_SYSTEM_BUS_ADDRESS in this
// process's environment names it, so every child (busctl, nmcli, the programs
// under test) uses it.
class SystemBus {
 public:
  SystemBus() = default;
  ~SystemBus() { stop(); }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // Writes the configuration into its own directory, starts the daemon and waits
  // until it answers.
  platform::Status start();
  void stop();
  bool running() { return daemon_.running(); }
  std::string log() const { return daemon_.log(); }

 private:
  std::unique_ptr<TempTree> dir_;
  BackgroundProcess daemon_;
};

struct NetworkManagerOptions {
  // systemd-udevd in the sandbox: NetworkManager leaves a device it finds
  // writable /sys for strictly unmanaged until udev has initialised it.
  bool udev = true;
  // Extra lines appended to the private NetworkManager.conf.
  std::vector<std::string> config;
};

// A saved plain Ethernet profile with a static IPv4 configuration.
struct EthernetProfile {
  std::string name;       // connection.id
  std::string interface;  // connection.interface-name
  std::string address;    // ipv4.addresses, CIDR
  std::string gateway;    // ipv4.gateway, empty for none
  std::vector<std::string> dns;
  bool autoconnect = false;  // left off so that only the test activates it
};

// NetworkManager 1.42 on a running SystemBus, with the keyfile plugin and a
// private profile directory, no automatic default profiles, no DNS or
// resolv.conf handling, no polkit. Activation of the dispatcher fails quietly
// since the bus activates nothing.
class NetworkManager {
 public:
  NetworkManager() = default;
  ~NetworkManager() { stop(); }
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Starts udevd (with a fresh sysfs mount that shows this network namespace's
  // devices) and NetworkManager, and waits until nmcli reaches it.
  platform::Status start(SystemBus& bus, const NetworkManagerOptions& opts = {});
  // Stops NetworkManager, then udevd; waits for both.
  void stop();
  bool running() { return nm_.running(); }
  std::string log() const { return nm_.log(); }
  std::string logTail(std::size_t bytes = 4000) const { return nm_.logTail(bytes); }

  // A veth pair: `name` (for NetworkManager to manage) and its peer, brought up
  // so that `name` has carrier. Returns once udev has initialised both and
  // NetworkManager lists `name`.
  platform::Status addVeth(const std::string& name, const std::string& peer);
  // nmcli device set <device> managed yes, then waits until it is no longer
  // "unmanaged" (veth devices start unmanaged by udev rule).
  platform::Status manage(const std::string& device);
  // Adds the saved profile; returns its UUID.
  platform::Result<std::string> addEthernetProfile(const EthernetProfile& profile);
  // nmcli --wait 25 connection up uuid <uuid> ifname <device>.
  platform::Status up(const std::string& uuid, const std::string& device);
  // A veth pair (`profile.interface` and `peer`) managed and running the saved
  // `profile`: its UUID once the device is connected.
  platform::Result<std::string> addConnectedEthernet(const EthernetProfile& profile, const std::string& peer);

  // The device's GENERAL.STATE word ("connected", "disconnected",
  // "unavailable", "unmanaged", ...); "" when NetworkManager does not list it.
  std::string deviceState(const std::string& device);
  // The profile the device runs (GENERAL.CON-UUID), "" for none.
  std::string activeProfile(const std::string& device);
  // One saved property (nmcli -g <field> connection show uuid <uuid>), trimmed.
  platform::Result<std::string> profileField(const std::string& uuid, const std::string& field);
  platform::Status waitForDeviceState(const std::string& device, const std::string& state,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  platform::Status waitForProfileField(const std::string& uuid, const std::string& field,
                                       const std::string& value,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Runs nmcli with the arguments; output merged, exit status kept.
  platform::ProcessResult nmcli(const std::vector<std::string>& args);
  // busctl --system with the arguments.
  platform::ProcessResult busctl(const std::vector<std::string>& args);
  // busctl --system call on NetworkManager's manager object (org.freedesktop.NetworkManager).
  platform::ProcessResult call(const std::string& method, const std::string& signature,
                               const std::vector<std::string>& args);
  // The object path in a one-path busctl answer ("o \"/org/...\""), "" otherwise.
  static std::string objectPath(const std::string& busctlOutput);
  // The manager's Checkpoints property as busctl prints it ("ao 0", "ao 1 \"/...\"").
  std::string checkpoints();

 private:
  std::unique_ptr<TempTree> dir_;
  BackgroundProcess udev_;
  BackgroundProcess nm_;
};

// The IPv4 addresses of a device in CIDR form, from `ip -4 -o addr show dev`.
std::vector<std::string> ipv4Addresses(const std::string& device);
// Waits until the device carries (or, with present false, no longer carries)
// the address.
platform::Status waitForAddress(const std::string& device, const std::string& cidr, bool present,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kiv::kivtest
