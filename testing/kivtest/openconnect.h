#pragma once
// A VPN client in a network namespace of the test: curl signs in through the
// gateway's XML exchange, openconnect opens the tunnel with the ticket on its
// standard input (--cookie-on-stdin) and sets the interface up through a small
// script, and ping and iperf3 run through it. Also the network these tests
// share and the few namespace and process helpers they use.

#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/process.h"

namespace kiv::kivtest {

inline constexpr char kIP[] = "/usr/sbin/ip";

// Runs a program to its end within `limit`.
platform::ProcessResult runFor(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(30),
                               std::optional<std::string> input = std::nullopt);
// The same, recording a test failure when it fails.
void must(const std::vector<std::string>& argv);
// CPU time (user and system) a process has used, from /proc.
std::chrono::milliseconds cpuTime(pid_t pid);
// What a server spends holding a flood of connections, as CPU time over a
// stretch of wall time. The flood's own work (accepting, answering what can be
// answered, closing what timed out) is left out: on a loaded machine it runs
// late into any fixed window. So it waits (30 s at most) until a second passes
// with none of `clients` getting anything more, then measures two seconds.
struct HeldCost {
  std::chrono::milliseconds cpu;
  std::chrono::steady_clock::duration wall;
};
HeldCost heldFloodCost(pid_t pid, const std::vector<int>& clients);
// argv run inside the named network namespace.
std::vector<std::string> inNetns(const std::string& ns, std::vector<std::string> argv);

// The first of the programs a tunnel test drives (openconnect, iperf3, curl,
// ping) that is not installed; "" when all are.
std::string missingTunnelTool();
// The tunnel tests' network, its failures recorded as test failures:
//   client ns  cl0 10.99.0.2 ── gw0 10.99.0.1 (gateway, this namespace) gw1 10.98.0.1 ── bh0 10.98.0.2  behind ns
// with the behind namespace routed back through the gateway and forwarding on.
void addTunnelNetwork();
// Removes whatever is left of that network.
void removeTunnelNetwork();

// A program running in the background until it ends or is stopped.
struct Background {
  platform::Context ctx = platform::Context::background().withCancel();
  std::future<platform::ProcessResult> done;
  std::optional<platform::ProcessResult> result;

  static std::unique_ptr<Background> start(std::vector<std::string> argv, std::optional<std::string> input = {});
  bool ended(std::chrono::milliseconds wait);
  platform::ProcessResult stop();
};

// The openconnect pin of a certificate: SHA-256 of its public key, base64.
std::string publicKeyPin(const std::string& certPEM);

class VPNClient {
 public:
  // `ns` is the client's namespace, `url` the gateway ("https://10.99.0.1/"),
  // `certPEM` the gateway's certificate (pinned); the script goes into `tree`.
  VPNClient(std::string ns, std::string url, const std::string& certPEM, const TempTree& tree);
  ~VPNClient() { stopAll(); }

  // curl from the client namespace: the body and the status; curl gives up after
  // `limit`.
  std::pair<std::string, int> curl(std::vector<std::string> args,
                                   std::chrono::seconds limit = std::chrono::seconds(10));
  std::pair<std::string, int> post(const std::string& xml, std::chrono::seconds limit = std::chrono::seconds(10));
  // CONNECT with curl: the answer when the gateway refuses the tunnel.
  std::pair<std::string, int> connectWith(const std::string& ticket);
  // The exchange (with group-select when `group` is not empty); the ticket, or ""
  // when the sign-in failed. The password check is a key derivation of 600,000
  // rounds, which under AddressSanitizer takes seconds (OpenSSL allocates at
  // every round) and on a loaded machine more than ten: the answer to the
  // password gets a minute.
  std::string login(const std::string& user, const std::string& password, const std::string& group = "");

  // openconnect on `iface` with the ticket on its standard input.
  Background& openconnect(const std::string& ticket, const std::string& iface, std::vector<std::string> extra = {});
  // Whether the interface got an address starting with `prefix` in time.
  bool up(const std::string& iface, const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20));
  bool ping(const std::string& target, const std::string& iface = "");
  // iperf3 from the client to `server` in `serverNs` (or back with reverse); the
  // rate received and the sender's retransmits.
  struct Rate {
    double bps = 0;
    long retransmits = 0;
  };
  Rate iperf(const std::string& serverNs, const std::string& server, int seconds, bool reverse,
             const std::string& congestion = "");
  void stopAll();

  const std::string& pin() const { return pin_; }

 private:
  std::string ns_, url_, pin_, script_;
  std::vector<std::unique_ptr<Background>> tunnels_;
};

// The text between two markers, "" when absent.
std::string between(const std::string& s, const std::string& open, const std::string& close);

}  // namespace kiv::kivtest
