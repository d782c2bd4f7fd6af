#include "image_support.h"

#include <dirent.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kivtest/network_manager.h"
#include "platform/socket.h"
#include "platform/text.h"

namespace kiv::vmtest {

using namespace std::chrono_literals;

platform::Context ctx() { return platform::Context::background().withTimeout(600s); }

platform::ProcessResult tryRun(const std::string& program, const std::vector<std::string>& args) {
  return platform::runProcess(ctx(), program, args);
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = tryRun(program, args);
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  EXPECT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
  return r.output;
}

std::string nmcli(const std::vector<std::string>& args) { return run("/usr/bin/nmcli", args); }
std::string ip(const std::vector<std::string>& args) { return run("/usr/sbin/ip", args); }

void sh(const std::string& script) {
  auto r = tryRun("/bin/sh", {"-ec", script});
  ASSERT_FALSE(r.error) << script << ": " << r.error->message() << "\n" << r.output;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(const std::string& s) { return std::string(platform::trimSpace(s)); }

std::string adapter(const std::string& mac) {
  DIR* d = ::opendir("/sys/class/net");
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && trimmed(readFile("/sys/class/net/" + name + "/address")) == mac)
      found = name;
  }
  ::closedir(d);
  return found;
}

void resetNetworkManager(const std::vector<std::string>& devices) {
  std::string flush;
  for (const auto& d : devices) flush += "ip address flush dev " + d + " scope global\n";
  ASSERT_NO_FATAL_FAILURE(sh(
      "mkdir -p /etc/NetworkManager/conf.d\n"
      "printf '[main]\\nno-auto-default=*\\n' > /etc/NetworkManager/conf.d/90-kiv-test.conf\n"
      "for u in $(nmcli -g UUID connection show); do nmcli connection delete uuid \"$u\" >/dev/null || true; done\n"
      "systemctl restart NetworkManager\n" + flush));
  for (const auto& d : devices) {
    auto ready = kivtest::waitFor(
        [&] {
          auto r = tryRun("/usr/bin/nmcli", {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"});
          return r.output.find(d + ":ethernet:disconnected") != std::string::npos;
        },
        300s, d + " disconnected", kServicePoll);
    ASSERT_TRUE(ready) << ready.error().message() << "\n" << run("/usr/bin/nmcli", {"device", "status"});
  }
}

void applianceFiles(const std::vector<std::string>& lans, const std::string& management) {
  std::string roles;
  if (!lans.empty()) {
    nlohmann::json r = {{"managementInterface", management}, {"wanInterface", "wan0"}, {"lanInterfaces", lans}};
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
  Answer a;
  auto fd = platform::connectUnix(socket, 5000ms);
  if (!fd) {
    a.raw = fd.error().message();
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kiv\r\nX-KIV-Network-Owner: " + owner +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return a;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0;) a.raw.append(buf, static_cast<std::size_t>(n));
  if (a.raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.raw.c_str() + 9);
  auto at = a.raw.find("\r\n\r\n");
  if (at != std::string::npos) a.body = nlohmann::json::parse(a.raw.substr(at + 4), nullptr, false);
  return a;
}

}  // namespace kiv::vmtest
