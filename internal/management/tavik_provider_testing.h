#pragma once
// The stand-in Tavik provider (standins/tavik-provider.py) for tests that sign
// in through the real kiv-api: its certificate from a CA the test makes with
// the openssl tool, its knobs, and curl playing the browser and the terminal.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <optional>
#include <sstream>

#include <re2/re2.h>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/json.h"
#include "platform/process.h"

// Free of GoogleTest, so that benchmarks can start the provider too: failures
// show as an empty issuer or a status of 0.
namespace kiv::management::testing {

inline constexpr char kTavikClientID[] = "kiv-appliance";
inline constexpr char kTavikSecret[] = "tavik-client-secret-5d1e9a";
inline constexpr char kTavikOrigin[] = "https://192.0.2.10";

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool openssl(const std::vector<std::string>& args) {
  return !platform::runProcess(platform::Context::background(), "/usr/bin/openssl", args).error;
}

// The stand-in provider, serving in a child process until the object goes.
class TavikProvider {
 public:
  explicit TavikProvider(const kivtest::TempTree& tree) : tree_(tree) {
    const auto p = [&](const char* n) { return tree.path(n); };
    tree.write("idp.ext", "subjectAltName=IP:127.0.0.1\n");
    const bool made =
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("ca.key"),
             "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=kiv test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("idp.key"), "-out",
             p("idp.csr"), "-subj", "/CN=127.0.0.1"}) &&
    openssl({"x509", "-req", "-in", p("idp.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial", "-out",
             p("idp.crt"), "-days", "2", "-extfile", p("idp.ext")});
    if (!made) return;
    caPath = p("ca.pem");
    portFile_ = p("idp.port");
    knobsFile_ = p("idp.knobs.json");
    const std::vector<std::string> args = {"/usr/bin/python3",
                                           std::string(KIV_SOURCE_DIR) + "/standins/tavik-provider.py",
                                           "--cert",
                                           p("idp.crt"),
                                           "--key",
                                           p("idp.key"),
                                           "--port-file",
                                           portFile_,
                                           "--knobs",
                                           knobsFile_,
                                           "--client-id",
                                           kTavikClientID,
                                           "--client-secret",
                                           kTavikSecret,
                                           "--redirect-uri",
                                           std::string(kTavikOrigin) + "/api/auth/tavik/callback"};
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && ::access(portFile_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string port = readWhole(portFile_);
    if (!port.empty()) issuer = "https://127.0.0.1:" + port;
  }
  ~TavikProvider() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TavikProvider(const TavikProvider&) = delete;
  TavikProvider& operator=(const TavikProvider&) = delete;

  // Replaces the knobs (read afresh by every request).
  void knobs(const platform::json::Value& v) const {
    tree_.write("idp.knobs.tmp", platform::json::encode(v));
    ::rename(tree_.path("idp.knobs.tmp").c_str(), knobsFile_.c_str());
  }
  // How many requests an endpoint (discovery, authorize, token, jwks, userinfo) had.
  int count(const std::string& endpoint) const {
    auto v = platform::json::parse(readWhole(portFile_ + ".counts"));
    if (!v || !v->contains(endpoint)) return 0;
    return (*v)[endpoint].get<int>();
  }
  // The KIV_TAVIK_CONFIG file for this provider.
  std::string configFile() const {
    return tree_.write("tavik-config.json",
                       platform::json::encode(platform::json::Value{
                           {"issuer", issuer},
                           {"clientId", kTavikClientID},
                           {"clientSecret", kTavikSecret},
                           {"redirectUri", std::string(kTavikOrigin) + "/api/auth/tavik/callback"},
                           {"caFile", caPath}}));
  }

  std::string issuer;
  std::string caPath;

 private:
  const kivtest::TempTree& tree_;
  std::string portFile_, knobsFile_;
  pid_t pid_ = -1;
};

// One answer of curl: status, the header block and the body.
struct Fetched {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    std::string v;
    RE2::PartialMatch(head, "(?i)\\r\\n" + RE2::QuoteMeta(name) + ": ([^\\r]*)", &v);
    return v;
  }
  // The value a Set-Cookie line gives the cookie, or nullopt without one.
  std::optional<std::string> cookie(const std::string& name) const {
    std::string v;
    if (!RE2::PartialMatch(head, "\\r\\nSet-Cookie: " + RE2::QuoteMeta(name) + "=([^;\\r]*)", &v)) return std::nullopt;
    return v;
  }
  std::string setCookieLine(const std::string& name) const {
    std::string v;
    RE2::PartialMatch(head, "\\r\\nSet-Cookie: (" + RE2::QuoteMeta(name) + "=[^\\r]*)", &v);
    return v;
  }
};

// A GET or POST with curl. A URL of the management origin goes to kiv-api's
// loopback listener with its Host header; any other goes out as it is, trusting
// the test CA.
inline Fetched fetch(const std::string& url, const std::vector<std::string>& headers = {},
                     const std::string& method = "GET", const std::string& body = "", const std::string& ca = "") {
  std::vector<std::string> args = {"-sS", "-i", "-X", method};
  std::string target = url;
  const std::string origin = kTavikOrigin;
  if (target.starts_with("/")) target = origin + target;
  if (target.starts_with(origin)) {
    target = "http://127.0.0.1:8080" + target.substr(origin.size());
    args.insert(args.end(), {"-H", "Host: 192.0.2.10"});
  } else if (!ca.empty()) {
    args.insert(args.end(), {"--cacert", ca});
  }
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  if (method != "GET") args.insert(args.end(), {"--data-binary", body});
  args.push_back(target);
  auto r = platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(120)),
                                "/usr/bin/curl", args, {.mergeOutput = false});
  Fetched f;
  if (r.exitStatus != 0) return f;
  auto split = r.output.find("\r\n\r\n");
  f.head = r.output.substr(0, split);
  f.body = split == std::string::npos ? "" : r.output.substr(split + 4);
  RE2::PartialMatch(f.head, "^HTTP/1.[01] (\\d+)", &f.status);
  return f;
}

}  // namespace kiv::management::testing
