/*
 * Drives real VPN clients against a gateway under test, from network namespaces set up on the same
 * machine. A test builds the network, logs in over HTTPS with curl to get a session token, hands a
 * ticket to openconnect running in the background, waits for the tunnel address and then measures
 * with ping or iperf3. Programs run through runFor, which blocks up to a limit, or through
 * Background, which keeps one going on its own thread until it is stopped. Each client recognises
 * the gateway by the pin of its public key, which curl and openconnect both check.
 */
#include "kivtest/openconnect.h"

#include <poll.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::kivtest {

// Sums fields 14 and 15 of /proc/pid/stat, user and system time in clock ticks. The program name
// in field 2 may itself hold spaces and brackets, so counting starts behind the last ')', at field
// 3. With 100 ticks a second, 250 ticks give 2500 ms. The process must still exist: an empty read
// makes substr throw.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Measures what the process pid spends while the connections in clients are merely held open. It
// first lets the flood settle, then compares CPU time with wall time over two seconds of doing
// nothing.
HeldCost heldFloodCost(pid_t pid, const std::vector<int>& clients) {
  std::vector<pollfd> waiting;
  for (int fd : clients) waiting.push_back({fd, POLLIN, 0});
  for (auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < settle;) {
    // A full second without an event, or a failed poll, ends the settling early; once every entry
    // is -1, poll also just times out.
    if (::poll(waiting.data(), waiting.size(), 1000) <= 0) break;
    for (auto& p : waiting)
      if (p.revents != 0) p.fd = -1;  // answered or closed; poll skips it from now on
  }
  auto cpu0 = cpuTime(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return {cpuTime(pid) - cpu0, std::chrono::steady_clock::now() - t0};
}

namespace {

using namespace std::chrono_literals;

// Sets up the interface for openconnect: the address, the MTU and one route per
// split-include network. Nothing else of the client is touched.
constexpr std::string_view kScript = R"(#!/bin/sh
case "$reason" in
connect)
  ip link set dev "$TUNDEV" up mtu "$INTERNAL_IP4_MTU"
  ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
  i=0
  while [ "$i" -lt "${CISCO_SPLIT_INC:-0}" ]; do
    eval net="\$CISCO_SPLIT_INC_${i}_ADDR"
    eval len="\$CISCO_SPLIT_INC_${i}_MASKLEN"
    ip route replace "$net/$len" dev "$TUNDEV"
    i=$((i + 1))
  done
  ;;
esac
exit 0
)";

}  // namespace

// argv[0] is the program and the rest its arguments, so argv must not be empty.
platform::ProcessResult runFor(const std::vector<std::string>& argv, std::chrono::seconds limit,
                               std::optional<std::string> input) {
  platform::ProcessOptions o;
  o.input = std::move(input);
  return platform::runProcess(platform::Context::background().withTimeout(limit), argv[0],
                              std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

// For setup steps: a failure marks the test as failed but lets the remaining steps run. argv needs
// two elements or more, as the message names argv[1].
void must(const std::vector<std::string>& argv) {
  auto r = runFor(argv);
  EXPECT_FALSE(r.error) << argv[1] << " " << (argv.size() > 2 ? argv[2] : "") << ": " << r.output;
}

// Puts the "ip netns exec" words in front, so the result can go to runFor or Background::start
// like any other command.
std::vector<std::string> inNetns(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {kIP, "netns", "exec", ns});
  return argv;
}

// Returns the first program that can't be executed, or an empty string when all four are there.
std::string missingTunnelTool() {
  for (const char* tool : {"/usr/sbin/openconnect", "/usr/bin/iperf3", "/usr/bin/curl", "/usr/bin/ping"})
    if (::access(tool, X_OK) != 0) return tool;
  return "";
}

void addTunnelNetwork() {
  must({kIP, "netns", "add", "client"});
  must({kIP, "netns", "add", "behind"});
  must({kIP, "link", "add", "gw0", "type", "veth", "peer", "name", "cl0", "netns", "client"});
  must({kIP, "link", "add", "gw1", "type", "veth", "peer", "name", "bh0", "netns", "behind"});
  must({kIP, "addr", "add", "10.99.0.1/24", "dev", "gw0"});
  must({kIP, "addr", "add", "10.98.0.1/24", "dev", "gw1"});
  must({kIP, "link", "set", "gw0", "up"});
  must({kIP, "link", "set", "gw1", "up"});
  must({kIP, "-n", "client", "addr", "add", "10.99.0.2/24", "dev", "cl0"});
  must({kIP, "-n", "behind", "addr", "add", "10.98.0.2/24", "dev", "bh0"});
  for (const char* ns : {"client", "behind"}) {
    must({kIP, "-n", ns, "link", "set", "lo", "up"});
    must({kIP, "-n", ns, "link", "set", ns == std::string("client") ? "cl0" : "bh0", "up"});
  }
  must({kIP, "-n", "behind", "route", "add", "default", "via", "10.98.0.1"});
  // Without forwarding the kernel would drop packets that pass from a tunnel to gw1.
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
}

// Results are ignored so that it also works on a half-built network or on none. Deleting a
// namespace takes its veth end and the peer along, so the link deletes often find nothing left.
void removeTunnelNetwork() {
  (void)runFor({kIP, "netns", "del", "client"});
  (void)runFor({kIP, "netns", "del", "behind"});
  (void)runFor({kIP, "link", "del", "gw0"});
  (void)runFor({kIP, "link", "del", "gw1"});
}

std::unique_ptr<Background> Background::start(std::vector<std::string> argv, std::optional<std::string> input) {
  auto b = std::make_unique<Background>();
  // std::launch::async starts the program at once; a deferred task would not run before get(), and
  // ended() would never see it ready. The task holds copies of the context and arguments, and
  // stop() relies on a cancel reaching that copy.
  b->done = std::async(std::launch::async, [ctx = b->ctx, argv = std::move(argv), input] {
    platform::ProcessOptions o;
    o.input = input;
    return platform::runProcess(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  });
  return b;
}

bool Background::ended(std::chrono::milliseconds wait) {
  // The saved result is looked at first because get() in stop() empties the future, and waiting on
  // an empty one is undefined.
  return result || done.wait_for(wait) == std::future_status::ready;
}

// Cancels before get(), which would otherwise block until the program ended by itself. Later calls
// return the saved result.
platform::ProcessResult Background::stop() {
  ctx.cancel();
  if (!result) result = done.get();
  return *result;
}

// The base64 of the SHA-256 over the certificate's public key in DER form, the pin format of both
// curl and openconnect. Text that holds no readable certificate gives an empty string.
std::string publicKeyPin(const std::string& certPEM) {
  BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return platform::base64Encode(platform::sha256(spki));
}

// Takes the text from the first open marker to the next close marker: "k=12;" with "k=" and ";"
// gives "12". A missing marker and empty content both give an empty string.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  auto a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

VPNClient::VPNClient(std::string ns, std::string url, const std::string& certPEM, const TempTree& tree)
    : ns_(std::move(ns)), url_(std::move(url)), pin_(publicKeyPin(certPEM)) {
  // The name is built from ns_, since ns was moved from above. openconnect runs the script by its
  // path, so the file must stay in place while tunnels are up.
  script_ = tree.write("vpnc-script-" + ns_, kScript, 0700);
}

std::pair<std::string, int> VPNClient::curl(std::vector<std::string> args, std::chrono::seconds limit) {
  // --insecure drops the check of the certificate chain, but the pin is still compared. -w adds
  // the status as a last line, so "ok\n200" splits into "ok" and 200; with no response curl writes
  // 000, which becomes 0. The outer limit is 20 s longer so that curl's own timeout comes first.
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", std::to_string(limit.count()), "--insecure",
                                   "--pinnedpubkey", "sha256//" + pin_, "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runFor(inNetns(ns_, argv), limit + 20s);
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return {r.output, 0};
  return {r.output.substr(0, nl), std::atoi(r.output.c_str() + nl + 1)};
}

std::pair<std::string, int> VPNClient::post(const std::string& xml, std::chrono::seconds limit) {
  return curl({"-H", "Content-Type: application/xml", "--data-binary", xml, url_}, limit);
}

// Sends just the tunnel request with the ticket as its cookie, to see how the gateway answers it
// without starting openconnect.
std::pair<std::string, int> VPNClient::connectWith(const std::string& ticket) {
  return curl({"-X", "CONNECT", "--request-target", "/CSCOSSLC/tunnel", "-H", "Cookie: webvpn=" + ticket, "-H",
               "X-CSTP-Version: 1", "-H", "X-CSTP-Address-Type: IPv4", url_});
}

// Two requests: the first fetches a 64-character challenge, the second returns it with the name
// and password. A 401 gives an empty token without failing the test, so refused logins can be
// tested too; other statuses fail it.
std::string VPNClient::login(const std::string& user, const std::string& password, const std::string& group) {
  const std::string select = group.empty() ? "" : "<group-select>" + group + "</group-select>";
  auto [init, status] =
      post("<config-auth client=\"vpn\" type=\"init\"><version who=\"vpn\">v9</version>" + select + "</config-auth>");
  EXPECT_EQ(status, 200) << init;
  std::string challenge = between(init, "<kiv-challenge>", "</kiv-challenge>");
  EXPECT_EQ(challenge.size(), 64u) << init;
  if (challenge.size() != 64) return {};
  auto [done, status2] = post("<config-auth client=\"vpn\" type=\"auth-reply\">" + select +
                              "<opaque><kiv-challenge>" + challenge + "</kiv-challenge></opaque><auth><username>" +
                              user + "</username><password>" + password + "</password></auth></config-auth>",
                              60s);
  EXPECT_TRUE(status2 == 200 || status2 == 401) << status2 << " " << done;
  if (status2 != 200) return {};
  std::string token = between(done, "<session-token>", "</session-token>");
  EXPECT_FALSE(token.empty()) << done;
  return token;
}

// Returns at once, before the tunnel is up; up() waits for that. The ticket goes in on standard
// input and so stays out of the argument list. The reference is good until stopAll().
Background& VPNClient::openconnect(const std::string& ticket, const std::string& iface,
                                   std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/usr/sbin/openconnect", "--protocol=anyconnect", "--cookie-on-stdin",
                                   "--non-inter", "--disable-ipv6", "--no-dtls", "--servercert",
                                   "pin-sha256:" + pin_, "--script", script_, "--interface", iface,
                                   "--reconnect-timeout", "10", "-v"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url_);
  tunnels_.push_back(Background::start(inNetns(ns_, argv), ticket + "\n"));
  return *tunnels_.back();
}

bool VPNClient::up(const std::string& iface, const std::string& prefix, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto r = runFor({kIP, "-n", ns_, "-4", "addr", "show", "dev", iface});
    if (!r.error && r.output.find("inet " + prefix) != std::string::npos) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

bool VPNClient::ping(const std::string& target, const std::string& iface) {
  std::vector<std::string> argv = {"/usr/bin/ping", "-n", "-c", "3", "-i", "0.2", "-W", "2"};
  if (!iface.empty()) argv.insert(argv.end(), {"-I", iface});
  argv.push_back(target);
  // ping succeeds when at least one of the three echoes is answered, so some loss is tolerated.
  return !runFor(inNetns(ns_, argv)).error;
}

VPNClient::Rate VPNClient::iperf(const std::string& serverNs, const std::string& server, int seconds, bool reverse,
                                 const std::string& congestion) {
  // With -1 the server handles a single test and exits, so each measurement starts its own.
  auto s = Background::start(inNetns(serverNs, {"/usr/bin/iperf3", "-s", "-1", "-B", server}));
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> argv = {"/usr/bin/iperf3", "-c", server, "-t", std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  if (!congestion.empty()) argv.insert(argv.end(), {"-C", congestion});
  // Under load the one-off server may not listen yet when the client starts;
  // a refused connection leaves it waiting, so the client simply tries again.
  nlohmann::json j;
  std::string output;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto r = runFor(inNetns(ns_, argv), std::chrono::seconds(seconds + 30));
    output = r.output;
    j = nlohmann::json::parse(r.output, nullptr, false);
    // Only a refused connection is tried again; after any other outcome the server may already
    // have used up its one test. Output that isn't JSON parses to a discarded value and leaves the
    // loop too.
    const bool refused = j.is_object() && j.value("error", "").find("unable to connect") != std::string::npos;
    if (!refused) break;
    std::this_thread::sleep_for(500ms);
  }
  (void)s->stop();
  const auto rate = "/end/sum_received/bits_per_second"_json_pointer;
  if (!j.is_object() || !j.contains(rate) || !j[rate].is_number()) {
    ADD_FAILURE() << "iperf3 gave no received rate: " << output;
    return {};
  }
  // The rate is what the receiving side got, in bits per second, in either direction; a report
  // without a retransmit count gives 0.
  return {j[rate].get<double>(), j.value("/end/sum_sent/retransmits"_json_pointer, 0L)};
}

// Waits for each tunnel to end before clearing the list, which destroys the objects that
// openconnect() returned references to.
void VPNClient::stopAll() {
  for (auto& t : tunnels_) (void)t->stop();
  tunnels_.clear();
}

}  // namespace kiv::kivtest
