#pragma once
// What the interface firewall's tests against real peers put in place in the
// test's private mount namespace (kiv-network started there sees it too): a
// recording `systemctl` over /usr/bin, since no systemd runs here, and, unless
// told otherwise, kivtest's wrapper over /usr/sbin/nft that gives back the
// table comments nft 1.0.6 (Debian 12) leaves out of its JSON listing.

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/nft_comments.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"

namespace kiv::hostnetwork::testfirewall {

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
      nft_ = std::make_unique<kivtest::NftTableComments>();
      auto started = nft_->start();
      ASSERT_TRUE(started) << started.error().message();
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
    if (bin_) ::umount2("/usr/bin", MNT_DETACH);
  }
  // Every systemctl call, one line of arguments each.
  const std::string& systemctlLog() const { return log_; }

 private:
  std::unique_ptr<kivtest::NftTableComments> nft_;
  bool bin_ = false;
  std::string log_;
};

}  // namespace kiv::hostnetwork::testfirewall
