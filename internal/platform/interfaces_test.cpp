/*
 * Checks the interface listing against the running kernel: one test builds a veth pair with the ip
 * tool, lists the interfaces and compares the result with what it configured, while the other
 * checks the hexadecimal text form alone. The first needs the right to create links in its network
 * namespace.
 */
#include "platform/interfaces.h"

#include <net/if.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT leaves only this helper, so the calling test still runs on to its later steps.
void ip(const std::vector<std::string>& args) {
  auto r = runProcess(Context::background().withTimeout(30s), "/usr/sbin/ip", args);
  ASSERT_FALSE(r.error) << r.output;
}

// The pointer refers into the list and is valid only as long as the list is.
const NetInterface* find(const NetInterfaceList& l, const std::string& name) {
  for (const auto& i : l.interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

// Runs in the test's own network namespace (the sandbox's).
TEST(ListInterfacesTest, KernelLinksWithTheirAddressesInIndexOrder) {
  ip({"link", "add", "kivif0", "address", "02:11:22:aa:bb:cc", "mtu", "1400", "type", "veth", "peer", "name",
      "kivif1"});
  ip({"address", "add", "10.77.0.1/24", "dev", "kivif0"});
  ip({"address", "add", "10.78.0.1", "peer", "10.78.0.2/32", "dev", "kivif0"});
  ip({"-6", "address", "add", "fd00:77::1/64", "dev", "kivif0", "nodad"});
  auto l = listInterfaces();
  // Removed before the first assertion, so a failing one cannot leave the link behind; its peer
  // kivif1 goes with it.
  ip({"link", "del", "kivif0"});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->addressesRead);
  ASSERT_GE(l->interfaces.size(), 3u);
  EXPECT_TRUE(std::is_sorted(l->interfaces.begin(), l->interfaces.end(),
                             [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; }));

  const NetInterface* lo = find(*l, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->hardwareAddress, "");  // all zeros
  EXPECT_NE(lo->flags & IFF_LOOPBACK, 0u);

  const NetInterface* veth = find(*l, "kivif0");
  ASSERT_NE(veth, nullptr);
  EXPECT_EQ(hardwareAddressText(veth->hardwareAddress), "02:11:22:aa:bb:cc");
  EXPECT_EQ(veth->mtu, 1400);
  EXPECT_EQ(veth->flags & IFF_UP, 0u);
  // A point-to-point address is its own end, not the peer's.
  EXPECT_EQ(veth->addresses, (std::vector<std::string>{"10.77.0.1/24", "10.78.0.1/32", "fd00:77::1/64"}));
  EXPECT_NE(find(*l, "kivif1"), nullptr);
}

TEST(ListInterfacesTest, HardwareAddressText) {
  EXPECT_EQ(hardwareAddressText(""), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(hardwareAddressText(std::string("\x00\xff\x0a", 3)), "00:ff:0a");
}

}  // namespace
}  // namespace kiv::platform
