#pragma once
// SSL VPN plans and journal records for the tests: one valid profile that the
// cases change a member at a time, child profiles of it and record trees with
// the rule lists the firewall preflight would store.

#include <string>
#include <vector>

#include "hostnetwork/tls.h"

namespace kiv::hostnetwork::testtls {

inline const std::string kDigest(64, 'c');

// mgmt0 (10.10.0.0/24) and the IPsec pool 10.99.0.0/24 are both excluded by
// denied prefixes; clients get 10.20.0.10 to 10.20.0.20 behind blue, the probe
// is 10.20.0.1 and DNS 10.20.0.2, both inside the allowed 10.20.0.0/24.
inline TLSPlan plan(std::int64_t id = 0) {
  TLSPlan p;
  p.profileID = id;
  p.management = "mgmt0";
  p.wan = "wan0";
  p.vrf = "blue";
  p.managementCIDRs = std::vector<std::string>{"10.10.0.0/24"};
  p.ipsecPool = "10.99.0.0/24";
  p.probeAddress = "10.20.0.1";
  auto& r = p.runtime;
  r.AuthBackend = "local";
  r.UserStore = "/var/lib/kiv-vpn/console-users.json";
  r.Listen = "203.0.113.5:443";
  r.Certificate = "/etc/kiv/vpn/console-server.pem";
  r.PrivateKey = "/etc/kiv/vpn/console-server.key";
  r.TunInterface = "kivtls" + std::to_string(id);
  auto& g = r.Gateway;
  g.AuthMode = "password";
  g.PoolStart = "10.20.0.10";
  g.PoolEnd = "10.20.0.20";
  g.DNS = std::vector<std::string>{"10.20.0.2"};
  g.AllowedNetworks = std::vector<std::string>{"10.20.0.0/24", "192.168.1.0/24"};
  g.DeniedNetworks = std::vector<std::string>{"10.99.0.0/24", "10.10.0.0/24"};
  g.MaxSessions = 50;
  g.SessionSeconds = 600;
  return p;
}

// A child with its own pool 10.20.<third>.10-20 and probe 10.20.<third>.1.
inline TLSPlan child(std::int64_t id, const std::string& name, int third) {
  TLSPlan p = plan(id);
  p.name = name;
  const std::string net = "10.20." + std::to_string(third) + ".";
  p.probeAddress = net + "1";
  p.runtime.Gateway.PoolStart = net + "10";
  p.runtime.Gateway.PoolEnd = net + "20";
  p.runtime.Gateway.DNS = std::vector<std::string>{"10.20.0.2"};
  p.runtime.Gateway.AllowedNetworks = std::vector<std::string>{"10.20.0.0/16", "192.168.1.0/24"};
  return p;
}

// The baseline the firewall preflight passes: the WAN zone "external", the
// VRF's input zone "trusted" and, with management web access, "internal".
inline std::vector<tlsRule> baseline(const TLSPlan& p) {
  std::vector<tlsRule> b = {{"listener", false, "external", "", false}, {"input-guard", false, "trusted", "", false}};
  if (p.allowManagementWeb) b.push_back({"management-web", false, "internal", "", false});
  return b;
}

// The journal record of one profile plan as preflight leaves it.
inline tlsRecord record(const TLSPlan& p) {
  tlsRecord r;
  r.revision = 7;
  r.configDigest = kDigest;
  r.plan = p;
  r.table = 1001;
  r.routeProtocol = 201;
  r.firewall = tlsRules(baseline(p), p);
  if (p.allowManagementWeb) r.managementIngress = {p.management};
  return r;
}

// plan() on the pool 10.0.0.10 to 10.0.0.20 (the blocks 10.0.0.10/31,
// 10.0.0.12/30, 10.0.0.16/30 and 10.0.0.20/32), probe 10.0.0.1.
inline TLSPlan specimen() {
  TLSPlan p = plan();
  p.probeAddress = "10.0.0.1";
  p.runtime.Gateway.PoolStart = "10.0.0.10";
  p.runtime.Gateway.PoolEnd = "10.0.0.20";
  p.runtime.Gateway.DNS = std::vector<std::string>{"10.0.0.2"};
  p.runtime.Gateway.AllowedNetworks = std::vector<std::string>{"10.0.0.0/24", "192.168.1.0/24"};
  return p;
}

// A record tree: the primary's record with one record per child plan, in order.
inline tlsRecord tree(const TLSPlan& primary) {
  tlsRecord root = record(primary);
  for (const auto& c : primary.profiles) {
    tlsRecord r = record(c);
    r.plan.profiles.clear();
    root.profiles.push_back(std::move(r));
  }
  return root;
}

// One profile at every list limit: 32 allowed, 32 denied and 32 management
// HTTPS addresses, the pool 10.0.0.1 to 10.0.0.254 (fourteen blocks), inside
// ping and management web; the management network 172.16.0.0/24 lies in an
// allowed network, so the input exclusions are made too (about 3,600 rules).
inline TLSPlan maximal() {
  TLSPlan p = plan();
  p.allowInsidePing = true;
  p.allowManagementWeb = true;
  p.allowManagementNetworks = true;
  p.managementCIDRs = std::vector<std::string>{"172.16.0.0/24"};
  p.probeAddress = "10.1.0.1";
  auto& g = p.runtime.Gateway;
  g.PoolStart = "10.0.0.1";
  g.PoolEnd = "10.0.0.254";
  g.DNS = std::vector<std::string>{"10.1.0.2"};
  std::vector<std::string> allowed{"10.1.0.0/16"}, denied{"10.99.0.0/24", "172.16.0.0/24"};
  for (int i = 0; i < 31; ++i) allowed.push_back("172.16." + std::to_string(i) + ".0/24");
  for (int i = 0; i < 30; ++i) denied.push_back("192.168." + std::to_string(i) + ".0/24");
  g.AllowedNetworks = allowed;
  g.DeniedNetworks = denied;
  g.ManagementHTTPSAddresses.clear();
  for (int i = 1; i <= 32; ++i) g.ManagementHTTPSAddresses.push_back("172.16.1." + std::to_string(i));
  return p;
}

}  // namespace kiv::hostnetwork::testtls
