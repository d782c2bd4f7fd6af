#pragma once
// A small test PKI for remote syslog: a CA, a receiver certificate for
// "syslog.test" and 127.0.0.1, and a client certificate for mutual TLS, made
// by the openssl tool with EC keys, valid for two days from when they are made.

#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testsyslog {

struct Pair {
  std::string cert, key;        // PEM texts
  std::string certPath, keyPath;  // their files in the tree
};

struct PKI {
  Pair ca, server, client, otherClient;
};

inline void openssl(const std::vector<std::string>& args) {
  auto r = platform::runProcess(platform::Context::background(), "/usr/bin/openssl", args);
  ASSERT_FALSE(r.error) << r.output << r.errorOutput;
}

// A key and a certificate for `name` signed by `ca` (self-signed when null),
// with the extensions given.
inline Pair makePair(const kivtest::TempTree& tree, const std::string& name, const Pair* ca,
                     const std::vector<std::string>& extensions) {
  const std::string key = tree.path(name + ".key"), cert = tree.path(name + ".crt");
  std::string ext = "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n";
  for (const auto& e : extensions) ext += e + "\n";
  const std::string conf = tree.write(name + ".cnf", ext);
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
  if (ca == nullptr) {
    openssl({"req", "-x509", "-config", conf, "-extensions", "ext", "-key", key, "-out", cert, "-days", "2", "-subj",
             "/CN=" + name});
  } else {
    const std::string csr = tree.path(name + ".csr");
    openssl({"req", "-new", "-config", conf, "-key", key, "-out", csr, "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", csr, "-CA", ca->certPath, "-CAkey", ca->keyPath, "-CAcreateserial", "-out", cert,
             "-days", "2", "-extfile", conf, "-extensions", "ext"});
  }
  return {tree.read(name + ".crt"), tree.read(name + ".key"), cert, key};
}

inline PKI makePKI(const kivtest::TempTree& tree) {
  PKI p;
  p.ca = makePair(tree, "ca", nullptr, {"basicConstraints=critical,CA:TRUE", "keyUsage=keyCertSign,cRLSign"});
  p.server = makePair(tree, "syslog.test", &p.ca,
                      {"basicConstraints=critical,CA:FALSE", "extendedKeyUsage=serverAuth",
                       "subjectAltName=DNS:syslog.test,IP:127.0.0.1"});
  p.client = makePair(tree, "client", &p.ca,
                      {"basicConstraints=critical,CA:FALSE", "extendedKeyUsage=clientAuth"});
  p.otherClient = makePair(tree, "other-client", &p.ca,
                           {"basicConstraints=critical,CA:FALSE", "extendedKeyUsage=clientAuth"});
  return p;
}

// The host's rsyslog as a test sees it through the real kiv-network: in this
// test's private mount namespace a recording `systemctl` stands over
// /usr/bin (its `restart rsyslog.service` restarts a sender rsyslogd that
// reads the saved drop-in and the local socket <tree>/log.sock; `is-active`
// answers "active"), and `logger` writes to that socket. The sender is
// stopped by its pid when this goes away.
class SyslogHost {
 public:
  explicit SyslogHost(const kivtest::TempTree& tree) : tree_(tree) {
    const std::string t = tree.root();
    tree.mkdir("bin-upper", 0755);
    tree.mkdir("bin-work");
    tree.mkdir("sender-spool");
    std::filesystem::copy_file("/usr/bin/logger", tree.path("logger"));
    ::chmod(tree.path("logger").c_str(), 0755);
    tree.write("sender.conf",
               "global(workDirectory=\"" + t + "/sender-spool\")\n"
               "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
               "input(type=\"imuxsock\" Socket=\"" + t + "/log.sock\")\n"
               "include(file=\"/etc/rsyslog.d/60-kiv-remote.conf\" mode=\"optional\")\n");
    tree.write("bin-upper/systemctl",
               "#!/bin/sh\n"
               "echo \"$*\" >> " + t + "/systemctl.log\n"
               "case \"$1\" in\n"
               "is-active) echo active ;;\n"
               "restart)\n"
               "  if [ -f " + t + "/sender.pid ]; then\n"
               "    pid=$(cat " + t + "/sender.pid); kill -TERM \"$pid\" 2>/dev/null; i=0\n"
               "    while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done\n"
               "    kill -KILL \"$pid\" 2>/dev/null; rm -f " + t + "/sender.pid\n"
               "  fi\n"
               "  rm -f " + t + "/log.sock\n"
               "  setsid /usr/sbin/rsyslogd -n -f " + t + "/sender.conf -i " + t + "/sender.pid </dev/null >>" + t +
                   "/sender.log 2>&1 &\n"
               "  i=0; while [ ! -S " + t + "/log.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done ;;\n"
               "esac\n"
               "exit 0\n",
               0755);
    tree.write("bin-upper/logger", "#!/bin/sh\nexec " + t + "/logger -u " + t + "/log.sock \"$@\"\n", 0755);
    const std::string opts =
        "lowerdir=/usr/bin,upperdir=" + tree.path("bin-upper") + ",workdir=" + tree.path("bin-work");
    if (::mount("kiv-test-bin", "/usr/bin", "overlay", 0, opts.c_str()) != 0) {
      ADD_FAILURE() << "overlay on /usr/bin: " << std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SyslogHost() {
    stopSender();
    if (mounted_) ::umount2("/usr/bin", MNT_DETACH);
  }
  SyslogHost(const SyslogHost&) = delete;
  SyslogHost& operator=(const SyslogHost&) = delete;

  // What systemctl was asked, one call a line.
  std::string systemctlCalls() const { return slurp(tree_.path("systemctl.log")); }
  std::string senderLog() const { return slurp(tree_.path("sender.log")); }

  // SIGTERM, then SIGKILL after a grace: a sender that cannot deliver
  // ignores SIGTERM for long.
  void stopSender() {
    std::istringstream in(slurp(tree_.path("sender.pid")));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 1) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 30 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGKILL);
    ::unlink(tree_.path("sender.pid").c_str());
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  const kivtest::TempTree& tree_;
  bool mounted_ = false;
};

// The configuration of a receiver rsyslogd on 127.0.0.1 that writes every
// message as "<input> <tag> <text>" to <tree>/<name>.log: TLS through the
// GnuTLS driver with the receiver certificate of `pki` on `port`, else plain
// TCP and UDP on `port`.
inline std::string receiverConfig(const kivtest::TempTree& tree, const PKI& pki, const std::string& name, bool tls,
                                  int port) {
  const std::string spool = tree.mkdir(name + "-spool");
  std::string c = "global(workDirectory=\"" + spool + "\"";
  if (tls)
    c += " DefaultNetstreamDriverCAFile=\"" + pki.ca.certPath + "\" DefaultNetstreamDriverCertFile=\"" +
         pki.server.certPath + "\" DefaultNetstreamDriverKeyFile=\"" + pki.server.keyPath + "\"";
  c += ")\n";
  const std::string p = std::to_string(port);
  if (tls) {
    c += "module(load=\"imtcp\" StreamDriver.Name=\"gtls\" StreamDriver.Mode=\"1\" StreamDriver.AuthMode=\"anon\")\n";
    c += "input(type=\"imtcp\" port=\"" + p + "\" address=\"127.0.0.1\")\n";
  } else {
    c += "module(load=\"imtcp\")\nmodule(load=\"imudp\")\n";
    c += "input(type=\"imtcp\" port=\"" + p + "\" address=\"127.0.0.1\")\n";
    c += "input(type=\"imudp\" port=\"" + p + "\" address=\"127.0.0.1\")\n";
  }
  c += "template(name=\"line\" type=\"string\" string=\"%inputname% %programname% %msg%\\n\")\n";
  c += "action(type=\"omfile\" file=\"" + tree.path(name + ".log") + "\" template=\"line\")\n";
  return tree.write(name + ".conf", c);
}

}  // namespace kiv::hostnetwork::testsyslog
