// The SSL VPN setup console in the full image, through the real kiv-network
// against the real systemd: enable-forwarding enables and starts the shipped
// kiv-ipv4-forwarding.service, after which the status reads forwarding as on
// and persistent; and a RADIUS identity store made through the console, whose
// source address lies in a VRF, resolves with the real `ip route get ... vrf`.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_plan.h"
#include "hostnetwork/tls_testing.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;

// Path of the control socket on which the daemon started below takes the requests of this case.
constexpr char kSocket[] = "/run/kiv-network/control.sock";
// Sixty-four 'e' characters, passed with each request below so that the reads and changes all
// carry the same value.
const std::string kOwner(64, 'e');

// Returns the answer unchecked; callers assert the status first, because an answer other than 200
// need not hold the fields they go on to read.
Answer setup(const json& body) { return call(kSocket, kOwner, "POST", "/network/tls/setup", body.dump()); }

TEST(TLSSetupImage, ForwardingStaysOnThroughItsUnitAndARadiusSourceResolvesInItsVRF) {
  ASSERT_NO_FATAL_FAILURE(applianceFiles({}));
  ASSERT_NO_FATAL_FAILURE(sh(std::string("install -m 0644 ") + kiv::kivtest::sourceRoot() +
                             "/cmd/kiv-network/kiv-ipv4-forwarding.service /etc/systemd/system/\n"
                             "systemctl daemon-reload\n"
                             "sysctl -q -w net.ipv4.ip_forward=0\n"
                             "ip link add kivblue type vrf table 1100\n"
                             "ip link set dev kivblue up\n"
                             "ip link add kvs0 type veth peer name kvs1\n"
                             "ip link set dev kvs0 master kivblue\n"
                             "ip address add 198.51.100.10/24 dev kvs0\n"
                             "ip link set dev kvs0 up\n"
                             "ip link set dev kvs1 up\n"));

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network-tls.log", 300s));

  Answer before = call(kSocket, kOwner, "GET", "/network/tls/setup");
  ASSERT_EQ(before.status, 200) << before.raw << daemon.logTail();
  // Both flags must start out false, or the true values after enable-forwarding would prove
  // nothing.
  EXPECT_EQ(before.body["forwardingEnabled"], false);
  EXPECT_EQ(before.body["forwardingPersistent"], false);

  Answer enabled = setup({{"action", "enable-forwarding"}});
  ASSERT_EQ(enabled.status, 200) << enabled.raw << daemon.logTail();
  EXPECT_EQ(enabled.body["forwardingEnabled"], true);
  EXPECT_EQ(enabled.body["forwardingPersistent"], true);
  // These three checks go past the daemon's own answer: is-enabled covers the next boot, is-active
  // the present one, and /proc gives the value the kernel uses.
  EXPECT_EQ(trimmed(run("/usr/bin/systemctl", {"is-enabled", "kiv-ipv4-forwarding.service"})), "enabled");
  EXPECT_EQ(trimmed(run("/usr/bin/systemctl", {"is-active", "kiv-ipv4-forwarding.service"})), "active");
  EXPECT_EQ(trimmed(readFile("/proc/sys/net/ipv4/ip_forward")), "1");

  json store{{"action", "identity-store"},          {"storeName", "Blue RADIUS"},
             {"storeType", "radius"},               {"authAddress", "198.51.100.50:1812"},
             {"acctAddress", "198.51.100.50:1813"}, {"sourceAddress", "198.51.100.10"},
             {"sourceVRF", "kivblue"},              {"secret", "a RADIUS secret of some length"}};
  Answer blue = setup(store);
  ASSERT_EQ(blue.status, 200) << blue.raw << daemon.logTail();
  // Only the VRF changes; the name stays "Blue RADIUS". The second request must still add a store
  // and not replace the first, which the count of four depends on: these two and two others.
  store["sourceVRF"] = "";
  Answer main = setup(store);
  ASSERT_EQ(main.status, 200) << main.raw;
  ASSERT_EQ(main.body["identityStores"].size(), 4u);
  std::string blueID, mainID;
  // The stores share a name, so the source_vrf key tells them apart. This relies on an empty VRF
  // being left out of the answer; a key holding "" would send both ids to blueID.
  for (const auto& s : main.body["identityStores"]) {
    if (!s.contains("radius")) continue;
    (s["radius"].contains("source_vrf") ? blueID : mainID) = s["id"];
  }
  // The daemon ends before the stores are resolved, so the Server below, living in the test
  // process, has to find them in what the daemon left on the host.
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();

  kiv::hostnetwork::Server server;
  server.EnableManagement = true;
  auto runtime = kiv::hostnetwork::testtls::plan().runtime;
  runtime.IdentityStore = blueID;
  // Resolving fills in the runtime passed to it, which is why Radius is read from the same object
  // afterwards, and only once the assertion has held.
  auto resolved = server.tlsResolveIdentity(ctx(), runtime);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(runtime.Radius->SourceVRF, "kivblue");
  EXPECT_TRUE(kiv::hostnetwork::tlsRuntimeAuthenticationValid(runtime));

  // The same source outside the VRF is not where the store says it is.
  runtime = kiv::hostnetwork::testtls::plan().runtime;
  // The runtime was taken afresh from the plan, so nothing from the blue store carries over.
  // Saving this store answered 200; the mismatch between address and VRF is refused only here, on
  // resolving.
  runtime.IdentityStore = mainID;
  auto refused = server.tlsResolveIdentity(ctx(), runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "RADIUS source address does not belong to the selected source VRF");
}

}  // namespace
