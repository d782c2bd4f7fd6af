// What the cases of the SSL VPN boot share: the host they stand on, the
// profile they activate and the checks of a clean host. The boot's first case
// confirms blue and prepares the gateway's identity and console account; every
// later case starts from, and leaves, blue confirmed with the SSL VPN stopped
// and kiv-network not running.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/tls.h"
#include "image_support.h"
#include "platform/error.h"
#include "routing_image_plans.h"

namespace kiv::vmtest {

inline constexpr char kTLSSocket[] = "/run/kiv-network/control.sock";
inline constexpr char kTLSStateDir[] = "/var/lib/kiv-network";
inline constexpr char kTLSUnit[] = "kiv-sslvpn.service";
inline constexpr char kTLSPassword[] = "a long enough VPN password";
inline constexpr std::array<const char*, 3> kTLSPortMACs = {"52:54:00:4b:49:91", "52:54:00:4b:49:92",
                                                          "52:54:00:4b:49:93"};
inline const std::string kTLSOwner(64, 'f');
// How often a wait asks GET /network/tls: each answer takes kiv-network's
// lock and asks systemd about the unit, which the pass being waited for (one
// a second) needs as well.
inline constexpr std::chrono::milliseconds kTLSStatusPoll{1000};

// The ports the first case found and saved profiles for.
Ports& tlsPorts();

std::string errorText(const platform::Status& s);
bool linkExists(const std::string& link);
std::string firewallCmd(const std::vector<std::string>& args);

// What a failed check needs to be understood.
std::string tlsHostView();

// The record a reviewed activation of one password profile journals: pool
// 10.20.0.10-20 behind blue, probe 10.20.0.1, listening on wan0.
hostnetwork::tlsRecord profileRecord();

// mgmt0, the management interface an activation's preflight protects, made
// once per boot.
void ensureManagementInterface();

// The hosts behind blue, in namespace "behind" on the fourth adapter, which
// is wired to blue's two ports: 10.1.0.50 beside blue's own 10.1.0.1 (an
// allowed network of the profile) and 10.10.0.50 on VLAN 10 beside vl10's
// 10.10.0.1 (in no list of it), each routing the pool back through blue.
// Made once per boot.
void ensureHostsBehindBlue();

// kiv-sslvpn.service's state as systemctl is-active gives it.
std::string tlsUnitState();

// Signs alice in from the client namespace with the console's certificate,
// brings a tunnel up, pings each target through it and ends it.
void expectTunnelPings(const std::string& certificate, const std::vector<std::string>& targets);

// What an activation leaves on the host: nothing once it is undone.
void expectClean(const std::string& when);

// The seconds from now to the answer's deadline.
double secondsLeft(const nlohmann::json& view);

class TLSVPNImageCase : public ::testing::Test {
 protected:
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return kiv::vmtest::call(kTLSSocket, kTLSOwner, method, path, body);
  }
  Answer setup(const nlohmann::json& body) { return call("POST", "/network/tls/setup", body.dump()); }
};

}  // namespace kiv::vmtest
