/*
 * Drives the guest for the full-image tests by running programs and small shell scripts, and
 * watches what the tests leave behind. Set-up helpers build a script and hand it to one root shell
 * call; reading helpers turn failures into empty or null values, so the caller's own check reports
 * them. The second half takes snapshots of failed units and of /proc and compares them. A listener
 * registered during static initialisation takes these snapshots around cases and suites and turns
 * differences into test failures, so no test calls it.
 */
#include "image_support.h"

#include <dirent.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "kivtest/network_manager.h"
#include "platform/socket.h"
#include "platform/text.h"

namespace kiv::vmtest {

using namespace std::chrono_literals;

// Each call starts a new 600 s limit, so programs run one after another don't share one deadline.
platform::Context ctx() { return platform::Context::background().withTimeout(600s); }

platform::ProcessResult tryRun(const std::string& program, const std::vector<std::string>& args) {
  return platform::runProcess(ctx(), program, args);
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = tryRun(program, args);
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  // The streamed text is evaluated only when the check fails, which is what makes dereferencing
  // r.error here valid.
  EXPECT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
  return r.output;
}

std::string nmcli(const std::vector<std::string>& args) { return run("/usr/bin/nmcli", args); }
std::string ip(const std::vector<std::string>& args) { return run("/usr/sbin/ip", args); }

// With -e the script stops at its first failing command. The assertion returns from this function
// only, so a caller that must stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
void sh(const std::string& script) {
  auto r = tryRun("/bin/sh", {"-ec", script});
  ASSERT_FALSE(r.error) << script << ": " << r.error->message() << "\n" << r.output;
}

// A read that fails part way gives what came before, never an exception: a
// process that ends while the baseline reads its /proc entry fails the read
// with ESRCH, which an istreambuf_iterator would throw out of the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that did not open inserts nothing, so a missing file reads as "" as well.
  out << in.rdbuf();
  return out.str();
}

std::string trimmed(const std::string& s) { return std::string(platform::trimSpace(s)); }

std::string adapter(const std::string& mac) {
  DIR* d = ::opendir("/sys/class/net");
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The sysfs file ends in a newline, hence the trim before comparing. The loop goes on after a
    // match, so the last matching entry wins.
    if (name != "." && name != ".." && trimmed(readFile("/sys/class/net/" + name + "/address")) == mac)
      found = name;
  }
  ::closedir(d);
  return found;
}

void resetNetworkManager(const std::vector<std::string>& devices) {
  std::string flush;
  for (const auto& d : devices) flush += "ip address flush dev " + d + " scope global\n";
  // The order matters: the configuration is written and the old profiles are gone before the
  // restart, so NetworkManager comes up with neither. The flush follows, removing global addresses
  // still on the devices. A profile that can't be deleted doesn't end the script, because of "||
  // true".
  ASSERT_NO_FATAL_FAILURE(sh(
      "mkdir -p /etc/NetworkManager/conf.d\n"
      "printf '[main]\\nno-auto-default=*\\n' > /etc/NetworkManager/conf.d/90-kiv-test.conf\n"
      "for u in $(nmcli -g UUID connection show); do nmcli connection delete uuid \"$u\" >/dev/null || true; done\n"
      "systemctl restart NetworkManager\n" + flush));
  for (const auto& d : devices) {
    auto ready = kivtest::waitFor(
        [&] {
          // tryRun rather than run: a poll that fails while the service is coming up only means
          // another round, not a test failure. Terse output joins the fields with colons in the
          // order asked for, so lan1 is ready at "lan1:ethernet:disconnected"; a device of another
          // type would wait out the time limit.
          auto r = tryRun("/usr/bin/nmcli", {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"});
          return r.output.find(d + ":ethernet:disconnected") != std::string::npos;
        },
        300s, d + " disconnected", kServicePoll);
    ASSERT_TRUE(ready) << ready.error().message() << "\n" << run("/usr/bin/nmcli", {"device", "status"});
  }
}

void applianceFiles(const std::vector<std::string>& lans, const std::string& management) {
  std::string roles;
  // With no LANs an existing roles file is left as it is, not removed.
  if (!lans.empty()) {
    nlohmann::json r = {{"managementInterface", management}, {"wanInterface", "wan0"}, {"lanInterfaces", lans}};
    // The JSON is an argument of printf, not its format, so percent signs and backslashes arrive
    // unchanged. It sits in single quotes, so no interface name may contain one.
    roles = "printf '%s' '" + r.dump() + "' > /etc/kiv/network-roles.json\nchmod 0640 /etc/kiv/network-roles.json\n";
  }
  ASSERT_NO_FATAL_FAILURE(sh(
      "mkdir -p /etc/kiv/identity /run/kiv-maintenance\n"
      "chmod 0755 / /etc /etc/kiv /etc/kiv/identity\n"
      "chmod 0700 /run/kiv-maintenance\n"
      "printf '{\"interface\":\"" + management +
      "\",\"address\":\"192.0.2.10\"}' > /etc/kiv/identity/management.json\n" +
      roles));
}

nlohmann::json at(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  // Walks by pointer and copies only the final value. For {"a":{"b":1}} the path a, b gives 1,
  // while a, b, c gives null because 1 is not an object; an empty path gives the whole document.
  const nlohmann::json* v = &j;
  for (auto key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return *v;
}

std::string text(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  nlohmann::json v = at(j, path);
  return v.is_string() ? v.get<std::string>() : "";
}

Answer call(const std::string& socket, const std::string& owner, const std::string& method,
            const std::string& path, const std::string& body) {
  // Status stays 0 and body null until an answer is parsed; if the connection fails, raw carries
  // the error text instead.
  Answer a;
  auto fd = platform::connectUnix(socket, 5000ms);
  if (!fd) {
    a.raw = fd.error().message();
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kiv\r\nX-KIV-Network-Owner: " + owner +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise SIGPIPE
  // could end the whole test program.
  if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return a;
  char buf[65536];
  // Reads until the peer closes, which the "Connection: close" header asks for, so Content-Length
  // of the answer is not needed.
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0;) a.raw.append(buf, static_cast<std::size_t>(n));
  // The prefix is 9 characters long and atoi stops at the next space: "HTTP/1.1 200 OK" gives 200.
  if (a.raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.raw.c_str() + 9);
  auto at = a.raw.find("\r\n\r\n");
  // With exceptions off, a body that isn't JSON becomes a discarded value, which is not an object,
  // so looking up a member through at() gives null.
  if (at != std::string::npos) a.body = nlohmann::json::parse(a.raw.substr(at + 4), nullptr, false);
  return a;
}

namespace {

std::string link(const std::string& path) {
  char buf[256];
  // readlink adds no terminating zero, so the length must come from n. A process that has ended
  // gives "".
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

Baseline readBaseline() {
  Baseline b;
  auto units = tryRun("/usr/bin/systemctl", {"list-units", "--state=failed", "--plain", "--no-legend", "--no-pager"});
  std::istringstream lines(units.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string unit;
    if (words >> unit) b.failedUnits.insert(unit);
  }
  const std::string hostNetwork = link("/proc/self/ns/net");
  const int self = ::getpid();
  // Filled completely before anything is classified, since a child can be listed before its
  // parent.
  std::map<int, int> parent;
  std::map<int, std::string> name, network;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Entries that aren't processes, such as "self", convert to 0 and are skipped.
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      // The name is in parentheses and may hold spaces; the parent's pid is
      // the second field after it.
      const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      // Searching for the last ")" keeps names that contain one whole: "42 (a (b) c) S 7" gives
      // the name "a (b) c", state S and parent 7.
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      // A zombie has ended and only waits to be reaped, so it doesn't count as running.
      if (state == "Z") continue;
      parent[pid] = ppid;
      name[pid] = stat.substr(open + 1, close - open - 1);
      network[pid] = link("/proc/" + std::to_string(pid) + "/ns/net");
    }
    ::closedir(d);
  }
  for (const auto& [pid, comm] : name) {
    bool mine = false;
    // Climbs from the parent towards pid 1. If this program is 500 and started 510, which started
    // 520, then 520 climbs to 510 and 500 and is a descendant. An unknown parent reads as 0 and
    // ends the climb; the hop limit ends it should pids reused during the scan form a loop. A
    // process whose parent has ended and that was handed to pid 1 no longer counts as a
    // descendant.
    for (int p = parent[pid], hops = 0; p > 1 && hops < 64; p = parent[p], ++hops)
      if (p == self) mine = true;
    const std::string what = comm + " (pid " + std::to_string(pid) + ")";
    if (mine) {
      b.descendants[pid] = what;
    } else if (pid != self) {
      // The kernel cuts this name to 15 characters, so a longer daemon name added here must be
      // given in its cut form.
      if (comm == "kiv-network" || comm == "kiv-api" || comm == "kiv-sslvpn") b.daemons[pid] = what;
      // An unreadable namespace link is no evidence of another namespace, so such a process is
      // left out.
      if (!network[pid].empty() && network[pid] != hostNetwork) b.otherNetwork[pid] = what;
    }
  }
  return b;
}

namespace {

// The entries of `now` that `before` lacks, one per line.
std::string added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::string out;
  for (const auto& e : now)
    if (!before.contains(e)) out += "  " + e + "\n";
  return out;
}
// Compares pids, not names, so a daemon restarted between the two readings counts as added.
std::string added(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string out;
  for (const auto& [pid, what] : now)
    if (!before.contains(pid)) out += "  " + what + "\n";
  return out;
}

}  // namespace

std::string leftByCase(const Baseline& before, const Baseline& now) {
  std::string out;
  if (auto units = added(before.failedUnits, now.failedUnits); !units.empty())
    out += "units left failed:\n" + units;
  // A kiv-network that a suite keeps between its cases keeps what it runs
  // (the SSL VPN gateway through systemd) too, until the suite ends.
  bool kept = false;
  // Relies on the "name (pid N)" form that readBaseline builds; the parenthesis keeps longer names
  // with the same beginning from matching.
  for (const auto& [pid, what] : now.descendants) kept = kept || what.starts_with("kiv-network (");
  if (auto daemons = added(before.daemons, now.daemons); !kept && !daemons.empty())
    out += "daemons left running:\n" + daemons;
  return out;
}

std::string leftBySuite(const Baseline& atStart, const Baseline& now) {
  std::string out;
  if (auto daemons = added(atStart.daemons, now.daemons); !daemons.empty())
    out += "daemons left running:\n" + daemons;
  // Compared with an empty map to list all descendants: even one already running when the suite
  // began must be gone.
  if (!now.descendants.empty())
    out += "processes it started still running:\n" + added(std::map<int, std::string>{}, now.descendants);
  if (auto other = added(atStart.otherNetwork, now.otherNetwork); !other.empty())
    out += "processes left running in other network namespaces:\n" + other;
  return out;
}

namespace {

class BaselineCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override { last_ = readBaseline(); }
  // Reuses the latest reading, taken at program start or after the previous suite, so anything the
  // suite's own set-up starts counts against it.
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suiteStart_ = last_; }
  void OnTestEnd(const ::testing::TestInfo&) override {
    Baseline now = readBaseline();
    if (auto left = leftByCase(last_, now); !left.empty())
      ADD_FAILURE() << "the case leaves the guest dirty for the cases after it: " << left;
    // Moves the reference on even after a failure, so a leftover is reported for the case that
    // made it and not again for the next.
    last_ = std::move(now);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    // What the boot's last suite keeps until the program ends dirties no one.
    if (++suitesEnded_ == ::testing::UnitTest::GetInstance()->test_suite_to_run_count()) return;
    // Taken anew because TearDownTestSuite has run since the last case's reading and may have
    // ended shared processes.
    Baseline now = readBaseline();
    if (auto left = leftBySuite(suiteStart_, now); !left.empty())
      ADD_FAILURE() << suite.name() << " leaves the guest dirty for the suites after it: " << left;
    last_ = std::move(now);
  }

 private:
  Baseline last_, suiteStart_;
  int suitesEnded_ = 0;
};

// Every full-image test program links this file; the check is in place before
// its first case.
[[maybe_unused]] const bool baselineCheck = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new BaselineCheck);
  // The value only gives the constant an initialiser, which is what runs the registration. The
  // listener list owns the object and deletes it.
  return true;
}();

}  // namespace

}  // namespace kiv::vmtest
