/*
 * Runs a FreeRADIUS server on a worker thread from a private copy of the installed configuration.
 * start() copies the tree, fills the template's @...@ marks from the options, launches the server
 * and watches its debug log for the ready line. detail() and count() then read what the server
 * wrote, the first from the accounting file and the second from the log. stop() cancels the
 * process and joins the thread.
 */
#include "kivtest/freeradius.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kivtest/network_manager.h"
#include "platform/process.h"

namespace kiv::kivtest {

namespace {

using namespace std::chrono_literals;

// Searching resumes behind the inserted text, so a replacement that contains the mark is not
// expanded again. The mark must not be empty: find would match at every step and the loop would
// not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Its own directories, no user or group to switch to, one client per address
// family, and a Message-Authenticator on every reply except to "nomac".
constexpr std::string_view kRadiusdConf = R"(
prefix = /usr
exec_prefix = /usr
sysconfdir = @T@
localstatedir = @T@
sbindir = /usr/sbin
logdir = @T@/log
raddbdir = @T@/raddb
radacctdir = @T@/acct
name = freeradius
confdir = ${raddbdir}
modconfdir = ${confdir}/mods-config
certdir = ${confdir}/certs
cadir = ${confdir}/certs
run_dir = @T@/run
db_dir = ${raddbdir}
libdir = /usr/lib/freeradius
pidfile = ${run_dir}/${name}.pid
max_request_time = 30
cleanup_delay = 0
max_requests = 1024
hostname_lookups = no
log {
  destination = files
  file = ${logdir}/radius.log
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = no
}
thread pool {
  start_servers = 2
  max_servers = 4
  min_spare_servers = 1
  max_spare_servers = 4
  max_requests_per_server = 0
}
client ipv4 {
  ipaddr = 127.0.0.1
  secret = "@SECRET@"
  require_message_authenticator = yes
}
client ipv6 {
  ipv6addr = ::1
  secret = "@SECRET@"
  require_message_authenticator = yes
}
modules {
  pap {
  }
  files {
    filename = @T@/users
  }
  detail {
    filename = ${radacctdir}/detail
    permissions = 0600
    header = "%t"
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = @AUTHPORT@
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = @ACCTPORT@
  }
  authorize {
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  accounting {
    detail
  }
  post-auth {
    if (User-Name != "nomac") {
      update reply {
        Message-Authenticator := 0x00
      }
    }
    Post-Auth-Type REJECT {
      update reply {
        Message-Authenticator := 0x00
      }
    }
  }
}
)";

}  // namespace

bool FreeRADIUS::installed() { return std::filesystem::exists("/usr/sbin/freeradius"); }

platform::Status FreeRADIUS::start(Options options) {
  namespace fs = std::filesystem;
  options_ = std::move(options);
  std::error_code ec;
  // Links are copied as links, not followed. Without an overwrite option the copy fails on files
  // that already exist, so an object can be started only once, and radiusd.conf has to be written
  // after this step.
  fs::copy("/etc/freeradius/3.0", tree_.path("raddb"), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
           ec);
  if (ec) return platform::fail("copy of the FreeRADIUS configuration: " + ec.message());
  for (auto dir : {"log", "run", "acct"}) tree_.mkdir(dir);
  std::string conf = replaceAll(std::string(kRadiusdConf), "@T@", tree_.root());
  // The secret ends up between double quotes in the configuration, so it must not contain one. It
  // goes in after @T@ and before the ports: "@T@" inside a secret stays as it is, but "@AUTHPORT@"
  // would be replaced.
  conf = replaceAll(conf, "@SECRET@", options_.secret);
  conf = replaceAll(conf, "@AUTHPORT@", std::to_string(options_.authPort));
  conf = replaceAll(conf, "@ACCTPORT@", std::to_string(options_.acctPort));
  tree_.write("raddb/radiusd.conf", conf);
  tree_.write("users", options_.users);
  server_ = std::thread([this] {
    platform::ProcessOptions o;
    o.outputLimit = 1 << 20;
    auto r = platform::runProcess(stop_, "/usr/sbin/freeradius",
                                  {"-f", "-xx", "-l", tree_.path("log/debug.log"), "-d", tree_.path("raddb")}, o);
    output_ = r.output;
  });
  // The condition looks only at the log, so a server that exits early shows up as this wait
  // running out.
  return waitFor([this] { return log().find("Ready to process requests") != std::string::npos; }, 15s,
                 "freeradius start");
}

void FreeRADIUS::stop() {
  stop_.cancel();
  // Not joinable when start() never got as far as the thread or when stop() has already run, which
  // happens when a test stops the server before the destructor does.
  if (server_.joinable()) server_.join();
}

std::string FreeRADIUS::log() const {
  std::ifstream in(tree_.path("log/debug.log"));
  // A file that is not there yet reads as empty text, which lets start() poll before the server
  // has created its log.
  return std::string(std::istreambuf_iterator<char>(in), {}) + output_;
}

std::vector<std::map<std::string, std::string>> FreeRADIUS::detail() const {
  std::vector<std::map<std::string, std::string>> records;
  std::ifstream in(tree_.path("acct/detail"));
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      open = false;
      continue;
    }
    if (line[0] != '\t') {  // the time stamp header opens a record
      records.emplace_back();
      open = true;
      continue;
    }
    // A tab, then `User-Name = "bob"`, is cut at the first " = " into the key User-Name and the
    // value "bob" with its quotes kept. An attribute that repeats within a record keeps its last
    // value. The open flag also guarantees that back() has a record to refer to.
    auto eq = line.find(" = ");
    if (open && eq != std::string::npos) records.back()[line.substr(1, eq - 1)] = line.substr(eq + 3);
  }
  return records;
}

std::size_t FreeRADIUS::count(std::string_view what) const {
  std::string text = log();
  std::size_t n = 0;
  // Moves on by one character, so overlapping hits count: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kiv::kivtest
