#pragma once
// kiv-api as the service manager runs it, for tests that drive it with curl:
// Main in a child process and the curl calls of a signed-in administrator.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <gtest/gtest.h>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "management/program.h"
#include "management/server_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/process.h"

namespace kiv::management::testing {

using Env = std::map<std::string, std::string>;

inline constexpr char kOrigin[] = "https://192.0.2.10";
inline constexpr char kPassword[] = "correct horse battery";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifndef KIV_API_BINARY
#error "KIV_API_BINARY names the kiv-api program"
#endif

// One kiv-api process: the real program, its settings exactly `env` (the test's
// own environment stays for what it runs, less any other KIV_ setting), its
// output kept in files. It is started with exec, never run in a forked copy of
// the test: the test's own threads (a scripted socket's server, say) may hold
// locks at the fork that the copy would wait for forever.
class Api {
 public:
  Api(const kivtest::TempTree& tree, Env env, std::vector<std::string> args = {"kiv-api"})
      : out_(tree.path("stdout")), err_(tree.path("stderr")) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      auto name = var.substr(0, var.find('='));
      if (!name.starts_with("KIV_") && !env.contains(std::string(name))) vars.emplace_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // Everything the child needs is made before the fork: it only opens, dups
    // and execs.
    pid_ = ::fork();
    if (pid_ != 0) return;
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(KIV_API_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ~Api() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ends within `limit`; -1 when it does not.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

inline bool tcpConnects() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether kiv-api listens on its loopback port within half a minute.
inline bool serving() {
  for (int i = 0; i < 1500; ++i) {
    if (tcpConnects()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Client {
  std::string token;
  std::string csrf;
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// `limit` bounds the whole call; a request that starts and stops services on an
// emulated guest may need longer than the default.
inline Answer curl(const std::string& method, const std::string& path, const Client& c, const std::string& body = "",
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> args = {"-sS", "-i", "-X", method, "-H", "Host: 192.0.2.10"};
  if (!c.token.empty()) args.insert(args.end(), {"-H", "Cookie: __Host-kiv-session=" + c.token});
  if (method != "GET") {
    args.insert(args.end(), {"-H", std::string("Origin: ") + kOrigin, "-H", "X-CSRF-Token: " + c.csrf, "-H",
                             "Content-Type: application/json", "--data", body.empty() ? "{}" : body});
  }
  args.push_back("http://127.0.0.1:8080" + path);
  auto r = platform::runProcess(platform::Context::background().withTimeout(limit), "/usr/bin/curl", args,
                                {.mergeOutput = false});
  EXPECT_EQ(r.exitStatus, 0) << r.errorOutput;
  Answer a;
  auto split = r.output.find("\r\n\r\n");
  a.head = r.output.substr(0, split);
  a.body = split == std::string::npos ? "" : r.output.substr(split + 4);
  RE2::PartialMatch(a.head, "^HTTP/1.1 (\\d+)", &a.status);
  return a;
}

// The client of the session that the answer set.
inline Client signedIn(const Answer& a) {
  Client c;
  EXPECT_TRUE(RE2::PartialMatch(a.head, "\\r\\nSet-Cookie: __Host-kiv-session=([A-Z2-7]{26});", &c.token)) << a.head;
  EXPECT_TRUE(RE2::PartialMatch(a.body, "\"csrfToken\":\"([A-Z2-7]{26})\"", &c.csrf)) << a.body;
  return c;
}

inline std::string credentials(const std::string& user) {
  return "{\"username\":\"" + user + "\",\"password\":\"" + kPassword + "\"}";
}

// The environment of a start with the smallest valid draft and the renderer's stand-in.
inline Env programEnv(const kivtest::TempTree& tree) {
  return {{"KIV_DEFAULT_CONFIG", tree.write("draft.json", kValidDraft)},
          {"KIV_ORIGIN", kOrigin},
          {"KIV_RENDERER", std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py"}};
}

// A session of a new first administrator ("admin1").
inline Client setUpAdministrator() {
  auto setup = curl("POST", "/api/setup", signedIn(curl("GET", "/api/status", {})), credentials("admin1"));
  EXPECT_EQ(setup.status, 200) << setup.body;
  return signedIn(setup);
}

// The owner digest of every local administrator: the bootstrap administrator's
// name and salt as state.json holds them.
inline std::string localOwner() {
  auto state = nlohmann::json::parse(slurp("/var/lib/kiv/state.json"));
  return platform::hexEncode(platform::sha256(state["admin"]["username"].get<std::string>() + ":" +
                                              state["admin"]["salt"].get<std::string>()));
}

}  // namespace kiv::management::testing
