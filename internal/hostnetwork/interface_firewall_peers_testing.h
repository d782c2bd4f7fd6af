#pragma once
// What the interface firewall's tests against real peers put in place in the
// test's private mount namespace (kiv-network started there sees it too): a
// recording `systemctl` over /usr/bin, since no systemd runs here, and, unless
// told otherwise, a wrapper over /usr/sbin/nft bound to nft 1.0.6 (Debian 12),
// whose JSON listing of a table leaves out the table's comment that its text
// listing and the appliance's newer nft show. The wrapper adds the comment back
// to `nft -j list table …` from the text listing; nothing else changes.

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testfirewall {

inline constexpr char kNftWrapper[] = R"(#!/usr/bin/python3
import json, subprocess, sys
REAL = "@REAL@"
args = sys.argv[1:]
r = subprocess.run([REAL] + args, capture_output=True)
if r.returncode == 0 and len(args) == 5 and args[:3] == ["-j", "list", "table"]:
    lines = subprocess.run([REAL] + args[1:], capture_output=True, text=True).stdout.splitlines()
    if len(lines) > 1 and lines[1].strip().startswith('comment "'):
        doc = json.loads(r.stdout)
        for e in doc["nftables"]:
            if "table" in e:
                e["table"]["comment"] = lines[1].strip()[len('comment "'):-1]
        sys.stdout.write(json.dumps(doc))
        sys.exit(0)
sys.stdout.buffer.write(r.stdout)
sys.stderr.buffer.write(r.stderr)
sys.exit(r.returncode)
)";

inline void ipMust(const std::vector<std::string>& args) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(30)), "/usr/sbin/ip",
                                args);
  ASSERT_FALSE(r.error) << r.output;
}

// The host of these tests: veths mgmt0, lan1 (10.0.1.1/24) and lan2, lan2 a
// port of bridge br0 (10.0.2.1/24); each veth's peer is its name with "p".
inline void makeTestLinks() {
  for (const char* n : {"mgmt0", "lan1", "lan2"})
    ASSERT_NO_FATAL_FAILURE(ipMust({"link", "add", n, "type", "veth", "peer", "name", std::string(n) + "p"}));
  ASSERT_NO_FATAL_FAILURE(ipMust({"link", "add", "br0", "type", "bridge"}));
  ASSERT_NO_FATAL_FAILURE(ipMust({"link", "set", "lan2", "master", "br0"}));
  for (const char* n : {"mgmt0", "lan1", "lan2", "br0"}) ASSERT_NO_FATAL_FAILURE(ipMust({"link", "set", n, "up"}));
  ASSERT_NO_FATAL_FAILURE(ipMust({"address", "add", "10.0.1.1/24", "dev", "lan1"}));
  ASSERT_NO_FATAL_FAILURE(ipMust({"address", "add", "10.0.2.1/24", "dev", "br0"}));
}
inline void removeTestLinks() {
  for (const char* n : {"mgmt0", "lan1", "lan2", "br0"})
    (void)platform::runProcess(platform::Context::background(), "/usr/sbin/ip", {"link", "del", n});
  (void)platform::runProcess(platform::Context::background(), "/usr/sbin/nft",
                             {"delete", "table", "inet", "kiv_interface_acl"});
}

class RealPeerTools {
 public:
  // Call from the fixture's SetUp, with ASSERT_NO_FATAL_FAILURE.
  void mount(const kivtest::TempTree& tree, bool wrapNft) {
    if (wrapNft) {
      const std::string real = tree.path("nft-real");
      auto copied = platform::runProcess(platform::Context::background(), "/bin/cp", {"/usr/sbin/nft", real});
      ASSERT_FALSE(copied.error) << copied.output;
      std::string text = kNftWrapper;
      text.replace(text.find("@REAL@"), 6, real);
      const std::string wrapper = tree.write("nft-wrapper", text, 0755);
      ASSERT_EQ(::mount(wrapper.c_str(), "/usr/sbin/nft", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      nft_ = true;
    }
    tree.mkdir("bin", 0755);
    tree.mkdir("bin-work");
    log_ = tree.path("systemctl.log");
    tree.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + log_ + "\n", 0755);
    const std::string opts = "lowerdir=/usr/bin,upperdir=" + tree.path("bin") + ",workdir=" + tree.path("bin-work");
    ASSERT_EQ(::mount("kiv-test-bin", "/usr/bin", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
    bin_ = true;
  }
  ~RealPeerTools() {
    if (nft_) ::umount2("/usr/sbin/nft", MNT_DETACH);
    if (bin_) ::umount2("/usr/bin", MNT_DETACH);
  }
  // Every systemctl call, one line of arguments each.
  const std::string& systemctlLog() const { return log_; }

 private:
  bool nft_ = false, bin_ = false;
  std::string log_;
};

}  // namespace kiv::hostnetwork::testfirewall
