// Service DNS readiness and the service binding marker against real VRF
// devices (Debian's kernel in the minimal guest; the build machine's kernel has
// no VRF): `ip -j route get ... vrf` and `ip -j -d link show dev` as
// kiv-network runs them. VRF "blue" (table 100) carries the owned blackhole
// default and one veth port 198.51.100.1/24 with 2001:db8:1::1/64. Every case
// runs in its own network namespace (kiv-sandbox).
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/routing_service_context.h"
#include "hostnetwork/routing_service_dns.h"
#include "platform/context.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using kiv::hostnetwork::Server;
using kiv::servicecontext::Context;

kiv::platform::Context ctx() { return kiv::platform::Context::background().withTimeout(30s); }

void ip(const std::vector<std::string>& args) {
  auto r = kiv::platform::runProcess(ctx(), "/usr/sbin/ip", args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

void vrf(const std::string& name, const std::string& table) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "name", name, "group", "31999", "type", "vrf", "table", table},
           {"link", "set", "dev", name, "up"},
           {"route", "replace", "blackhole", "default", "metric", "4278198272", "protocol", "200",
            "table", table},
           {"-6", "route", "replace", "blackhole", "default", "metric", "4278198272", "protocol",
            "200", "table", table}})
    ASSERT_NO_FATAL_FAILURE(ip(args));
}

class ServiceContextVrf : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vrf("blue", "100"));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"link", "set", "dev", "v0", "master", "blue"},
             {"address", "add", "198.51.100.1/24", "dev", "v0"},
             {"address", "add", "2001:db8:1::1/64", "dev", "v0", "nodad"},
             {"link", "set", "dev", "v0", "up"},
             {"link", "set", "dev", "v1", "up"}})
      ASSERT_NO_FATAL_FAILURE(ip(args));
  }

  void resolvers(const std::string& text) {
    // The guest's initramfs root may be writable by others, which the root-path
    // check rightly refuses; the appliance's never is.
    for (const char* d : {"/", "/etc"}) ASSERT_EQ(chmod(d, 0755), 0) << d;
    unlink("/etc/resolv.conf");
    std::ofstream("/etc/resolv.conf") << text;
    ASSERT_EQ(chmod("/etc/resolv.conf", 0644), 0);
  }

  std::string dnsError(const Context& c) {
    auto r = kiv::hostnetwork::routingServiceDNSReady(server, ctx(), c);
    return r ? "" : r.error().message();
  }

  Server server;  // the real runner
};

TEST_F(ServiceContextVrf, NameServersRoutedThroughTheVrf) {
  ASSERT_NO_FATAL_FAILURE(resolvers("nameserver 198.51.100.53\nnameserver 2001:db8:1::53\n"));
  EXPECT_EQ(dnsError({"blue", "", "g"}), "");
  EXPECT_EQ(dnsError({"blue", "blue", "g"}), "");
}

TEST_F(ServiceContextVrf, NameServerBehindTheBlackholeOnly) {
  const std::string noRoute = "system DNS has no usable route in the selected service VRF";
  // The main table can reach it; the VRF has only its blackhole default.
  ip({"route", "add", "203.0.113.0/24", "dev", "v1"});
  ASSERT_NO_FATAL_FAILURE(resolvers("nameserver 198.51.100.53\nnameserver 203.0.113.53\n"));
  EXPECT_EQ(dnsError({"blue", "", "g"}), noRoute);
  ASSERT_NO_FATAL_FAILURE(resolvers("nameserver 2001:db8:2::53\n"));
  EXPECT_EQ(dnsError({"", "blue", "g"}), noRoute);
  // A VRF without any route at all.
  ASSERT_NO_FATAL_FAILURE(vrf("red", "200"));
  ip({"route", "flush", "table", "200"});
  ASSERT_NO_FATAL_FAILURE(resolvers("nameserver 198.51.100.53\n"));
  EXPECT_EQ(dnsError({"blue", "red", "g"}), noRoute);
  // A VRF that does not exist.
  EXPECT_EQ(dnsError({"green", "", "g"}), noRoute);
}

TEST_F(ServiceContextVrf, MarkerFollowsTheVrfIndex) {
  const Context c{"blue", "", "g"};
  auto first = kiv::hostnetwork::serviceBindingMarker(server, ctx(), c);
  ASSERT_TRUE(first) << first.error().message();
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(in, boot);
  EXPECT_EQ(*first, kiv::hostnetwork::serviceBindingCompletion(
                        c, boot, static_cast<int>(if_nametoindex("blue")), 0));

  // Deleted and created again: a new index, so a new marker.
  ip({"link", "delete", "blue"});
  ASSERT_NO_FATAL_FAILURE(vrf("blue", "100"));
  auto second = kiv::hostnetwork::serviceBindingMarker(server, ctx(), c);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);

  auto port = kiv::hostnetwork::serviceBindingMarker(server, ctx(), {"v0", "", "g"});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "service device is not its required VRF");
  auto missing = kiv::hostnetwork::serviceBindingMarker(server, ctx(), {"blue", "green", "g"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "service VRF unavailable");
}

}  // namespace
