// The local identity through the real program: curl against kiv-api as the
// service manager runs it, then a restart on the saved state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/program.h"
#include "platform/process.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kPassword[] = "correct horse battery";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Main in a child process, its output in files; killed when it goes away.
class Api {
 public:
  Api(const kivtest::TempTree& tree, Env env, std::vector<std::string> args = {"kiv-api"})
      : out_(tree.path("stdout")), err_(tree.path("stderr")) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = Main(static_cast<int>(args.size()), argv.data(), [&env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
    std::fflush(stdout);
    ::_exit(status);
  }
  ~Api() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

bool serving() {
  for (int i = 0; i < 1500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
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

Answer curl(const std::string& method, const std::string& path, const Client& c, const std::string& body = "") {
  std::vector<std::string> args = {"-sS", "-i", "-X", method, "-H", "Host: 192.0.2.10"};
  if (!c.token.empty()) args.insert(args.end(), {"-H", "Cookie: __Host-kiv-session=" + c.token});
  if (method != "GET") {
    args.insert(args.end(), {"-H", std::string("Origin: ") + kOrigin, "-H", "X-CSRF-Token: " + c.csrf, "-H",
                             "Content-Type: application/json", "--data", body.empty() ? "{}" : body});
  }
  args.push_back("http://127.0.0.1:8080" + path);
  auto r = platform::runProcess(platform::Context::background().withTimeout(120s), "/usr/bin/curl", args,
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
Client signedIn(const Answer& a) {
  Client c;
  EXPECT_TRUE(RE2::PartialMatch(a.head, "\\r\\nSet-Cookie: __Host-kiv-session=([A-Z2-7]{26});", &c.token)) << a.head;
  EXPECT_TRUE(RE2::PartialMatch(a.body, "\"csrfToken\":\"([A-Z2-7]{26})\"", &c.csrf)) << a.body;
  return c;
}

std::string credentials(const std::string& user) {
  return "{\"username\":\"" + user + "\",\"password\":\"" + kPassword + "\"}";
}

TEST(IdentityProgram, SetupAdministratorsAndRestart) {
  kivtest::TempTree tree;
  Env env{{"KIV_DEFAULT_CONFIG",
           tree.write("draft.json", R"({"name":"lab","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}})")},
          {"KIV_ORIGIN", kOrigin},
          {"KIV_RENDERER", std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py"}};
  {
    Api api(tree, env);
    ASSERT_TRUE(serving()) << api.err();
    auto setup = curl("POST", "/api/setup", signedIn(curl("GET", "/api/status", {})), credentials("admin1"));
    ASSERT_EQ(setup.status, 200) << setup.body;
    Client admin = signedIn(setup);
    auto me = curl("GET", "/api/me", admin);
    EXPECT_EQ(me.status, 200);
    EXPECT_NE(me.body.find("\"username\":\"admin1\""), std::string::npos) << me.body;

    EXPECT_EQ(curl("POST", "/api/administrators", admin, credentials("operator1")).status, 201);
    auto twice = curl("POST", "/api/administrators", admin, credentials("Operator1"));
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.body, "{\"error\":\"administrator already exists\"}\n");

    auto login = curl("POST", "/api/login", signedIn(curl("GET", "/api/status", {})), credentials("operator1"));
    ASSERT_EQ(login.status, 200) << login.body;
    Client op = signedIn(login);
    EXPECT_EQ(curl("GET", "/api/me", op).status, 200);
    EXPECT_EQ(curl("DELETE", "/api/administrators/operator1", admin).status, 200);
    auto gone = curl("GET", "/api/me", op);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body, "{\"error\":\"authentication required\"}\n");
    EXPECT_NE(api.err().find("KIV local administrator created: actor=\"admin1\" username=\"operator1\"\n"),
              std::string::npos)
        << api.err();
    EXPECT_EQ(api.err().find(kPassword), std::string::npos);
  }
  {
    Api check(tree, env, {"kiv-api", "-check-state"});
    EXPECT_EQ(check.wait(), 0) << check.err();
    EXPECT_EQ(check.out(), "initialized=true\n");
  }
  ASSERT_EQ(::chmod("/var/lib/kiv/state.json", 0640), 0);
  Api refused(tree, env);
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_TRUE(refused.err().ends_with(" invalid or nonprivate state file\n")) << refused.err();
}

}  // namespace
}  // namespace kiv::management
