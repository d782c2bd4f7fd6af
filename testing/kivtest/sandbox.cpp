// kiv-sandbox PROGRAM [ARGS...]: runs one command in a private mount and
// network namespace that looks like the appliance: tmpfs on /run and
// /var/lib, a writable overlay on /etc holding the groups kiv and kiv-web, and
// a loopback device that is up. Nothing the command does there reaches the
// machine's own /run, /var/lib, /etc or network.
//
// Every test runs through it, so it makes its system calls itself: the shell
// form spent a third of a second of CPU per test starting mount and ip.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void die(const std::string& step) {
  std::fprintf(stderr, "kiv-sandbox: %s: %s\n", step.c_str(), std::strerror(errno));
  std::exit(1);
}

void mountOrDie(const char* source, const char* target, const char* type, const char* data) {
  if (::mount(source, target, type, 0, data) != 0) die(std::string("mount ") + target);
}

// The groups as groupadd --system would add them: the highest free system GID.
void addGroups() {
  std::ifstream in("/etc/group");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::set<std::string> names;
  std::set<long> gids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    names.insert(line.substr(0, first));
    const auto second = line.find(':', first + 1);
    const auto third = second == std::string::npos ? second : line.find(':', second + 1);
    if (third != std::string::npos) gids.insert(std::strtol(line.c_str() + second + 1, nullptr, 10));
  }
  std::string groups, shadows;
  for (const char* g : {"kiv", "kiv-web"}) {
    if (names.contains(g)) continue;
    long gid = 999;
    while (gids.contains(gid)) --gid;
    gids.insert(gid);
    groups += std::string(g) + ":x:" + std::to_string(gid) + ":\n";
    shadows += std::string(g) + ":!::\n";
  }
  if (groups.empty()) return;
  if (!text.empty() && text.back() != '\n') groups.insert(0, "\n");
  std::ofstream("/etc/group", std::ios::app) << groups;
  if (::access("/etc/gshadow", F_OK) == 0) std::ofstream("/etc/gshadow", std::ios::app) << shadows;
}

void loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) die("lo flags");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) die("lo up");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kiv-sandbox PROGRAM [ARGS...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
  mountOrDie("kiv-sandbox", "/mnt", "tmpfs", "mode=0755");
  if (::mkdir("/mnt/etc-upper", 0755) != 0 || ::mkdir("/mnt/etc-work", 0755) != 0) die("mkdir /mnt");
  mountOrDie("kiv-etc", "/etc", "overlay", "lowerdir=/etc,upperdir=/mnt/etc-upper,workdir=/mnt/etc-work");
  mountOrDie("kiv-run", "/run", "tmpfs", "mode=0755");
  mountOrDie("kiv-var-lib", "/var/lib", "tmpfs", "mode=0755");
  addGroups();
  loopbackUp();
  // The appliance's search path: a developer's own (a pyenv shim, say) must
  // not stand in for the system's programs; the shim alone costs seconds per
  // python3 run under load, past the renderer's deadline.
  if (::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0) die("setenv PATH");
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "kiv-sandbox: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
