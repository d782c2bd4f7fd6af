/*
 * Checks the validation rules of a TLS activation request, the splitting of an address range into
 * prefixes, the credential path rule, the authentication check and the strict JSON form. The
 * validation tests are tables: a case takes a fresh request that is known to be valid, applies one
 * change and compares the resulting error text with the expected one. Larger changes start from a
 * small lambda that builds a valid variant, such as a RADIUS or certificate setup, and then break
 * one part of it. Cases share no state, so their order does not matter, but they all depend on the
 * values of the plan from tls_testing.h.
 */
#include "hostnetwork/tls_plan.h"

#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/safety.h"
#include "hostnetwork/tls_testing.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;

// The expected messages are compared in full, so rewording one in the validator breaks the cases
// that use it. This one is shared by many structural and size rules, so a case that expects it
// shows that the request was refused but not which rule did it. Such a case should leave
// everything else valid.
constexpr char kPlan[] = "invalid bounded TLS activation plan";
constexpr char kIdentity[] = "invalid SSL profile identity or inside interface";
constexpr char kAuth[] = "TLS activation requires an approved identity store and protected KIV credential paths";
constexpr char kListener[] = "TLS listener must use an explicit WAN IPv4 and port 443 or 1024–65535";
constexpr char kNames[] = "profile names are derived from typed SSL profile metadata";
constexpr char kProbeReserved[] = "TLS probe must be a reserved IPv4 outside the client allocation";
constexpr char kProbeAuthorised[] = "TLS probe must be explicitly authorized";
constexpr char kDNS[] = "TLS DNS must be explicitly authorized";
constexpr char kHTTPSAccess[] = "management HTTPS requires explicit management-network access";
constexpr char kHTTPSTarget[] = "invalid management HTTPS target";
constexpr char kHTTPSResolver[] = "management HTTPS exception cannot be a DNS resolver";
constexpr char kOverlap[] = "TLS pool/probe overlaps Management or IPsec";
constexpr char kExclude[] = "TLS must explicitly exclude Management and IPsec networks";
constexpr char kShared[] =
    "shared SSL pools require identical ranges, tunnel test address, VRF, inside interface and forwarding policy";
constexpr char kUnique[] = "unique SSL profile identities and names required";
constexpr char kListenerShared[] = "SSL profiles must share the gateway listener and server certificate";

// The base request must pass on its own, which the case named "valid" proves with an empty change.
// If the base plan became invalid, the cases that expect success would fail, and others could
// report an error that has nothing to do with their change.
TLSRequest request() {
  TLSRequest r;
  r.revision = 7;
  r.configDigest = testtls::kDigest;
  r.plan = testtls::plan();
  return r;
}

// A primary named "main" with `n` children, each in its own pool.
TLSRequest withChildren(int n) {
  // The primary gets a name because a plan with children and an unnamed primary is refused. With n
  // = 2 the children are called "p1" and "p2", and the loop starts at 1 because the primary
  // already has profile number 0.
  TLSRequest r = request();
  r.plan.name = "main";
  for (int i = 1; i <= n; ++i) r.plan.profiles.push_back(testtls::child(i, "p" + std::to_string(i), i));
  return r;
}

struct Case {
  std::string name;
  // Edits the request in place. Lambdas that capture by reference are fine here, since the table
  // is run before the enclosing test returns.
  std::function<void(TLSRequest&)> change;
  std::string error;  // empty: valid
};

// Folds both outcomes into one string: the validator's message on failure, an empty string on
// success. A single equality check then covers valid and invalid cases alike.
std::string run(const Case& c) {
  TLSRequest r = request();
  c.change(r);
  auto v = r.Validate();
  return v ? std::string() : v.error().message();
}

void expectCases(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.error) << c.name;
}

// Returns a reference into the request, so an assignment through it changes the request itself.
sslgateway::Config& gw(TLSRequest& r) { return r.plan.runtime.Gateway; }

// 10.30.0.0 + n - 1 as the pool's end, in a /16 that is allowed.
void poolOf(TLSRequest& r, int n) {
  // The list is replaced as a whole, so the /24 has to be named again: the plan's probe and DNS
  // addresses must still lie in an allowed prefix, or the pool size would not be the only thing
  // under test.
  gw(r).AllowedNetworks = std::vector<std::string>{"10.20.0.0/24", "10.30.0.0/16"};
  gw(r).PoolStart = "10.30.0.0";
  const int last = n - 1;
  gw(r).PoolEnd = "10.30." + std::to_string(last / 256) + "." + std::to_string(last % 256);
}

// The policy digest is optional but must be 64 lower-case hex digits when given. The 62-character
// case still has an even number of hex digits, so a check that merely decodes the text would let
// it through. Revision and draft digest share one message.
TEST(TLSRequestValidate, TheRequestsOwnMembers) {
  expectCases({
      {"valid", [](TLSRequest&) {}, ""},
      {"policy digest", [](TLSRequest& r) { r.policyDigest = std::string(64, 'a'); }, ""},
      {"upper-case policy digest", [](TLSRequest& r) { r.policyDigest = std::string(64, 'A'); },
       "invalid TLS policy digest"},
      {"short policy digest", [](TLSRequest& r) { r.policyDigest = std::string(62, 'a'); },
       "invalid TLS policy digest"},
      {"revision 0", [](TLSRequest& r) { r.revision = 0; }, "revision and lowercase SHA-256 draft digest required"},
      {"63-character digest", [](TLSRequest& r) { r.configDigest.pop_back(); },
       "revision and lowercase SHA-256 draft digest required"},
      {"the policy digest first",
       [](TLSRequest& r) {
         // Both members are wrong here, which pins the order of the checks: the policy digest is
         // reported before the revision.
         r.policyDigest = "x";
         r.revision = 0;
       },
       "invalid TLS policy digest"},
  });
}

// The overlong VRF name has 16 characters, one more than a Linux interface name can hold. The bad
// WAN name starts with a dash, which a command line tool could take for an option.
TEST(TLSRequestValidate, InterfacesAndIdentity) {
  expectCases({
      {"management equals vrf", [](TLSRequest& r) { r.plan.management = "blue"; }, kPlan},
      {"bad wan name", [](TLSRequest& r) { r.plan.wan = "-wan"; }, kPlan},
      {"vrf name too long", [](TLSRequest& r) { r.plan.vrf = "abcdefghijklmnop"; }, kPlan},
      {"profile 16",
       [](TLSRequest& r) {
         // The interface name is moved along with the number, so the two still agree and the
         // number itself is what gets refused. Together with the tree test this puts the accepted
         // range at 0 to 15.
         r.plan.profileID = 16;
         r.plan.runtime.TunInterface = "kivtls16";
       },
       kIdentity},
      {"profile -1", [](TLSRequest& r) { r.plan.profileID = -1; }, kIdentity},
      {"tun of another profile", [](TLSRequest& r) { r.plan.runtime.TunInterface = "kivtls1"; }, kIdentity},
      {"profile 3 on kivtls3",
       [](TLSRequest& r) {
         // Counterpart of the case above it: a number other than the primary's is fine as long as
         // the interface is "kivtls" followed by that same number.
         r.plan.profileID = 3;
         r.plan.runtime.TunInterface = "kivtls3";
       },
       ""},
      {"runtime profiles", [](TLSRequest& r) { r.plan.runtime.Profiles.resize(1); }, kIdentity},
      {"name with a control character", [](TLSRequest& r) { r.plan.name = "a\tb"; }, kIdentity},
      {"name", [](TLSRequest& r) { r.plan.name = "Staff VPN"; }, ""},
      {"bad inside interface", [](TLSRequest& r) { r.plan.insideInterface = "in side"; }, kIdentity},
      {"inside interface", [](TLSRequest& r) { r.plan.insideInterface = "lan0"; }, ""},
  });
}

TEST(TLSRequestValidate, IdentityStoreAndCredentialPaths) {
  // Turns the base plan into a valid RADIUS setup. The cases below call it first and then spoil
  // one part, so the "radius" row has to pass for the others to mean anything.
  auto radius = [](TLSRequest& r) {
    r.plan.runtime.AuthBackend = "radius";
    // RADIUS and a local account file exclude each other, as the case "radius with a user store"
    // shows, so the path has to go.
    r.plan.runtime.UserStore.clear();
    r.plan.runtime.IdentityStore = "corp-radius";
    // The members are filled by position. Several neighbours are strings, so reordering the struct
    // would still compile and put values in the wrong places.
    r.plan.runtime.Radius = radiusauth::Config{"192.0.2.50:1812", "192.0.2.50:1813", "192.0.2.10", "", "/etc/kiv/vpn/radius.secret", 3};
  };
  expectCases({
      {"radius", radius, ""},
      {"tavik-radius",
       [&](TLSRequest& r) {
         radius(r);
         r.plan.runtime.AuthBackend = "tavik-radius";
       },
       ""},
      {"radius with a user store",
       [&](TLSRequest& r) {
         radius(r);
         r.plan.runtime.UserStore = "/var/lib/kiv-vpn/console-users.json";
       },
       kAuth},
      {"radius secret outside /etc/kiv/vpn",
       [&](TLSRequest& r) {
         radius(r);
         r.plan.runtime.Radius->SecretFile = "/etc/kiv/radius.secret";
       },
       kAuth},
      {"radius with a bad server",
       [&](TLSRequest& r) {
         radius(r);
         // Drops the port, since the server address has to be given as host and port.
         r.plan.runtime.Radius->AuthAddress = "192.0.2.50";
       },
       kAuth},
      {"radius without its record",
       [&](TLSRequest& r) {
         radius(r);
         // Naming the RADIUS backend is not enough; its settings must be there too.
         r.plan.runtime.Radius.reset();
       },
       kAuth},
      {"local with a radius record",
       [&](TLSRequest& r) {
         radius(r);
         // The reverse mix: the backend goes back to local and regains its account file, while the
         // RADIUS settings stay behind and cause the refusal.
         r.plan.runtime.AuthBackend = "local";
         r.plan.runtime.UserStore = "/var/lib/kiv-vpn/console-users.json";
       },
       kAuth},
      {"store in a subdirectory", [](TLSRequest& r) { r.plan.runtime.UserStore = "/var/lib/kiv-vpn/sub/users.json"; },
       kAuth},
      {"unknown backend", [](TLSRequest& r) { r.plan.runtime.AuthBackend = "ldap"; }, kAuth},
      {"bad identity store id", [](TLSRequest& r) { r.plan.runtime.IdentityStore = "Corp"; }, kAuth},
      {"identity store local", [](TLSRequest& r) { r.plan.runtime.IdentityStore = "local"; }, ""},
      {"certificate outside", [](TLSRequest& r) { r.plan.runtime.Certificate = "/etc/kiv/server.pem"; }, kAuth},
      {"key path not clean", [](TLSRequest& r) { r.plan.runtime.PrivateKey = "/etc/kiv/vpn//server.key"; }, kAuth},
  });
}

// The ports sit on both sides of the limits: 1023 and 65536 fail, 1024 and 65535 pass, and 443 is
// the exception below 1024. "0443" and "+443" would read as 443 in a lenient number parser, so
// they prove that the port must be written in its plain decimal form.
TEST(TLSRequestValidate, ListenerAddressAndPort) {
  // Builds a change from an address text. The inner lambda copies the text, because it runs after
  // the outer call has returned.
  auto listen = [](std::string text) { return [text](TLSRequest& r) { r.plan.runtime.Listen = text; }; };
  expectCases({
      {"443", listen("203.0.113.5:443"), ""},
      {"1024", listen("203.0.113.5:1024"), ""},
      {"65535", listen("203.0.113.5:65535"), ""},
      {"1023", listen("203.0.113.5:1023"), kListener},
      {"65536", listen("203.0.113.5:65536"), kListener},
      {"leading zero", listen("203.0.113.5:0443"), kListener},
      {"sign", listen("203.0.113.5:+443"), kListener},
      {"no port", listen("203.0.113.5"), kListener},
      {"loopback", listen("127.0.0.1:443"), kListener},
      {"multicast", listen("224.0.0.9:443"), kListener},
      {"unspecified", listen("0.0.0.0:443"), kListener},
      {"host name", listen("vpn.example.com:443"), kListener},
      {"IPv6", listen("[2001:db8::1]:443"), kListener},
  });
}

TEST(TLSRequestValidate, AuthenticationModes) {
  // Smallest valid certificate setup: the mode, a client CA under the credential directory, and
  // the policy that accepts certificates of that CA without a user map.
  auto certificate = [](TLSRequest& r) {
    gw(r).AuthMode = "certificate";
    r.plan.runtime.ClientCA = "/etc/kiv/vpn/client-ca.pem";
    gw(r).CertificatePolicy = "ca";
  };
  // Has the form the certificate map accepts as a key, 64 lower-case hex digits. The same length
  // in upper case is refused further down.
  const std::string fp(64, 'd');
  expectCases({
      {"certificate with policy ca", certificate, ""},
      {"certificate with a CRL",
       [&](TLSRequest& r) {
         certificate(r);
         r.plan.runtime.CRL = "/etc/kiv/vpn/client-ca.crl";
       },
       ""},
      {"certificate with users",
       [&](TLSRequest& r) {
         certificate(r);
         // The "ca" policy and a user map are alternatives. The policy is cleared before the map
         // is set, because having both is refused, and so is having neither.
         gw(r).CertificatePolicy.clear();
         gw(r).CertificateUsers = std::map<std::string, std::string>{{fp, "alice"}};
       },
       ""},
      {"certificate with neither policy nor users",
       [&](TLSRequest& r) {
         certificate(r);
         gw(r).CertificatePolicy.clear();
       },
       kPlan},
      {"certificate policy ca with a user",
       [&](TLSRequest& r) {
         certificate(r);
         gw(r).CertificateUsers = std::map<std::string, std::string>{{fp, "alice"}};
       },
       kPlan},
      {"certificate without client CA",
       [&](TLSRequest& r) {
         certificate(r);
         r.plan.runtime.ClientCA.clear();
       },
       kPlan},
      {"certificate with a CRL elsewhere",
       [&](TLSRequest& r) {
         certificate(r);
         // A CRL is optional in certificate mode, but its path must obey the same directory rule
         // as the other credentials.
         r.plan.runtime.CRL = "/tmp/ca.crl";
       },
       kPlan},
      {"password with a client CA", [](TLSRequest& r) { r.plan.runtime.ClientCA = "/etc/kiv/vpn/client-ca.pem"; }, kPlan},
      {"password with a CRL", [](TLSRequest& r) { r.plan.runtime.CRL = "/etc/kiv/vpn/client-ca.crl"; }, kPlan},
      {"password with users",
       [&](TLSRequest& r) { gw(r).CertificateUsers = std::map<std::string, std::string>{{fp, "alice"}}; }, kPlan},
      {"password with an empty users map",
       [](TLSRequest& r) { gw(r).CertificateUsers = std::map<std::string, std::string>{}; }, ""},
      {"password with policy ca", [](TLSRequest& r) { gw(r).CertificatePolicy = "ca"; }, kPlan},
      {"other policy",
       [&](TLSRequest& r) {
         certificate(r);
         // A user map is present as well, so the request does not fail for lack of one; the
         // unknown policy value is what remains wrong.
         gw(r).CertificatePolicy = "any";
         gw(r).CertificateUsers = std::map<std::string, std::string>{{fp, "alice"}};
       },
       kPlan},
      {"unknown mode", [](TLSRequest& r) { gw(r).AuthMode = "token"; }, kPlan},
      {"upper-case fingerprint",
       [&](TLSRequest& r) {
         certificate(r);
         gw(r).CertificatePolicy.clear();
         gw(r).CertificateUsers = std::map<std::string, std::string>{{std::string(64, 'D'), "alice"}};
       },
       kPlan},
      {"short account name",
       [&](TLSRequest& r) {
         certificate(r);
         gw(r).CertificatePolicy.clear();
         // Account names have a minimum length: the two letters "al" are refused where "alice"
         // passes in the same setup.
         gw(r).CertificateUsers = std::map<std::string, std::string>{{fp, "al"}};
       },
       kPlan},
      {"profile name in the gateway", [](TLSRequest& r) { gw(r).ProfileName = "Staff"; }, kNames},
  });
}

// Numeric limits are tried at the last accepted value and one past it, for example 256 and 257
// sessions, or 3600 and 3601 seconds. For the network lists, an absent list and an empty list are
// both refused where at least one entry is needed.
TEST(TLSRequestValidate, Limits) {
  auto list = [](int n, const std::string& prefix) {
    std::vector<std::string> l;
    for (int i = 0; i < n; ++i) l.push_back(prefix + std::to_string(i) + ".0/24");
    return l;
  };
  expectCases({
      {"max sessions 0", [](TLSRequest& r) { gw(r).MaxSessions = 0; }, kPlan},
      {"max sessions 256", [](TLSRequest& r) { gw(r).MaxSessions = 256; }, ""},
      {"max sessions 257", [](TLSRequest& r) { gw(r).MaxSessions = 257; }, kPlan},
      {"session 59 s", [](TLSRequest& r) { gw(r).SessionSeconds = 59; }, kPlan},
      {"session 3600 s", [](TLSRequest& r) { gw(r).SessionSeconds = 3600; }, ""},
      {"session 3601 s", [](TLSRequest& r) { gw(r).SessionSeconds = 3601; }, kPlan},
      {"no allowed networks", [](TLSRequest& r) { gw(r).AllowedNetworks.reset(); }, kPlan},
      {"empty allowed networks", [](TLSRequest& r) { gw(r).AllowedNetworks = std::vector<std::string>{}; }, kPlan},
      {"33 allowed networks",
       [&](TLSRequest& r) {
         auto l = list(31, "172.16.");
         // 31 generated networks plus these two make 33, one over the limit. The two are put in
         // because the list replaces the plan's own, and the pool, probe and DNS must stay inside
         // an allowed network.
         l.insert(l.begin(), {"10.20.0.0/24", "192.168.1.0/24"});
         gw(r).AllowedNetworks = l;
       },
       kPlan},
      {"32 allowed networks",
       [&](TLSRequest& r) {
         auto l = list(30, "172.16.");
         // Same construction with 30 + 2 = 32 entries, which is the largest accepted list.
         l.insert(l.begin(), {"10.20.0.0/24", "192.168.1.0/24"});
         gw(r).AllowedNetworks = l;
       },
       ""},
      {"33 denied networks",
       [&](TLSRequest& r) {
         auto l = list(31, "172.17.");
         // These keep the IPsec and management networks denied, so that the count of 33 is the
         // reason for the refusal and not a lost exclusion.
         l.insert(l.begin(), {"10.99.0.0/24", "10.10.0.0/24"});
         gw(r).DeniedNetworks = l;
       },
       kPlan},
      {"no denied networks", [](TLSRequest& r) { gw(r).DeniedNetworks.reset(); }, kPlan},
      {"no DNS", [](TLSRequest& r) { gw(r).DNS = std::vector<std::string>{}; }, kPlan},
      {"five DNS servers",
       [](TLSRequest& r) {
         gw(r).DNS = std::vector<std::string>{"10.20.0.2", "10.20.0.3", "10.20.0.4", "10.20.0.5", "10.20.0.6"};
       },
       kPlan},
      {"257 certificate users",
       [](TLSRequest& r) {
         gw(r).AuthMode = "certificate";
         r.plan.runtime.ClientCA = "/etc/kiv/vpn/client-ca.pem";
         std::map<std::string, std::string> users;
         for (int i = 0; i < 257; ++i) {
           // Starting the number at 100 keeps it at three digits, from 100 to 356, so that 61 + 3
           // gives a well-formed key of 64 characters. The keys are also distinct, so the map
           // really holds 257 entries.
           std::string fp = std::string(61, 'a') + std::to_string(100 + i);
           users[fp] = "user" + std::to_string(i);
         }
         gw(r).CertificateUsers = users;
       },
       kPlan},
      {"allowed network with host bits", [](TLSRequest& r) { (*gw(r).AllowedNetworks)[1] = "192.168.1.1/24"; }, kPlan},
      {"IPv6 allowed network", [](TLSRequest& r) { (*gw(r).AllowedNetworks)[1] = "2001:db8::/32"; }, kPlan},
      {"denied network without length", [](TLSRequest& r) { (*gw(r).DeniedNetworks)[0] = "10.99.0.0"; }, kPlan},
  });
}

TEST(TLSRequestValidate, PoolProbeAndDNS) {
  expectCases({
      {"pool of 256", [](TLSRequest& r) { poolOf(r, 256); }, ""},
      {"pool of 257", [](TLSRequest& r) { poolOf(r, 257); }, kPlan},
      {"pool of one", [](TLSRequest& r) { gw(r).PoolEnd = gw(r).PoolStart; }, ""},
      {"end below start", [](TLSRequest& r) { gw(r).PoolEnd = "10.20.0.9"; }, kPlan},
      {"pool start loopback", [](TLSRequest& r) { gw(r).PoolStart = "127.0.0.1"; }, kPlan},
      {"pool inside a denied prefix",
       [](TLSRequest& r) { gw(r).DeniedNetworks->push_back("10.20.0.16/30"); }, kPlan},
      {"probe equals the pool end", [](TLSRequest& r) { r.plan.probeAddress = "10.20.0.20"; }, kProbeReserved},
      {"probe not an address", [](TLSRequest& r) { r.plan.probeAddress = "10.20.0.1/32"; }, kProbeReserved},
      {"probe outside every allowed prefix", [](TLSRequest& r) { r.plan.probeAddress = "172.31.0.1"; },
       kProbeAuthorised},
      {"probe in a denied prefix",
       [](TLSRequest& r) { gw(r).DeniedNetworks->push_back("10.20.0.0/31"); }, kProbeAuthorised},
      {"DNS inside a denied prefix",
       [](TLSRequest& r) { gw(r).DeniedNetworks->push_back("10.20.0.2/32"); }, kDNS},
      {"DNS outside", [](TLSRequest& r) { gw(r).DNS = std::vector<std::string>{"9.9.9.9"}; }, kDNS},
      {"DNS not an address", [](TLSRequest& r) { gw(r).DNS = std::vector<std::string>{"dns"}; }, kDNS},
  });
}

TEST(TLSRequestValidate, ManagementNetworksAndHTTPS) {
  // Management HTTPS needs these three settings together: both access flags and at least the
  // target address. The cases below take one of them away or change the addresses.
  auto web = [](TLSRequest& r) {
    r.plan.allowManagementWeb = true;
    r.plan.allowManagementNetworks = true;
    gw(r).ManagementHTTPSAddresses = {"192.168.1.5"};
  };
  expectCases({
      {"no management networks", [](TLSRequest& r) { r.plan.managementCIDRs.reset(); }, kPlan},
      {"33 management networks",
       [](TLSRequest& r) {
         std::vector<std::string> l;
         for (int i = 0; i < 33; ++i) l.push_back("10.10." + std::to_string(i) + ".0/24");
         r.plan.managementCIDRs = l;
         gw(r).DeniedNetworks = std::vector<std::string>{"10.99.0.0/24", "10.10.0.0/16"};
       },
       kPlan},
      {"web access", web, ""},
      {"web without network access",
       [&](TLSRequest& r) {
         web(r);
         r.plan.allowManagementNetworks = false;
       },
       kHTTPSAccess},
      {"HTTPS address without web access", [](TLSRequest& r) { gw(r).ManagementHTTPSAddresses = {"192.168.1.5"}; },
       kHTTPSAccess},
      {"HTTPS address listed twice",
       [&](TLSRequest& r) {
         web(r);
         gw(r).ManagementHTTPSAddresses = {"192.168.1.5", "192.168.1.5"};
       },
       kHTTPSTarget},
      {"HTTPS address not authorised",
       [&](TLSRequest& r) {
         web(r);
         // Lies in no allowed network, so the exception would open an address that the plan does
         // not otherwise permit.
         gw(r).ManagementHTTPSAddresses = {"172.31.0.5"};
       },
       kHTTPSTarget},
      {"33 HTTPS addresses",
       [&](TLSRequest& r) {
         web(r);
         gw(r).ManagementHTTPSAddresses.clear();
         for (int i = 1; i <= 33; ++i) gw(r).ManagementHTTPSAddresses.push_back("192.168.1." + std::to_string(i));
       },
       kPlan},
      {"HTTPS address is a resolver",
       [&](TLSRequest& r) {
         web(r);
         // This is one of the plan's DNS servers, and an address may not be both a resolver and an
         // HTTPS target.
         gw(r).ManagementHTTPSAddresses = {"10.20.0.2"};
       },
       kHTTPSResolver},
      {"IPsec pool empty", [](TLSRequest& r) { r.plan.ipsecPool.clear(); }, kPlan},
      {"management network with host bits", [](TLSRequest& r) { r.plan.managementCIDRs = {{"10.10.0.1/24"}}; }, kPlan},
      {"management network holding the pool start",
       [](TLSRequest& r) { r.plan.managementCIDRs = {{"10.20.0.8/29"}}; }, kOverlap},
      {"management network inside the pool",
       [](TLSRequest& r) { r.plan.managementCIDRs = {{"10.20.0.12/30"}}; }, kOverlap},
      {"management network holding the probe", [](TLSRequest& r) { r.plan.managementCIDRs = {{"10.20.0.0/31"}}; },
       kOverlap},
      {"IPsec pool not excluded even with network access",
       [](TLSRequest& r) {
         r.plan.allowManagementNetworks = true;
         gw(r).DeniedNetworks = std::vector<std::string>{"10.10.0.0/24"};
       },
       kExclude},
      {"IPsec pool excluded by a shorter denied prefix",
       [](TLSRequest& r) { gw(r).DeniedNetworks = std::vector<std::string>{"10.10.0.0/24", "10.96.0.0/12"}; }, ""},
      {"IPsec pool only partly denied",
       [](TLSRequest& r) { gw(r).DeniedNetworks = std::vector<std::string>{"10.10.0.0/24", "10.99.0.0/25"}; },
       kExclude},
      {"management network reachable with network access",
       [](TLSRequest& r) {
         // With network access allowed, the management network may be left out of the denied list.
         // The same list without that flag is refused in the next case.
         r.plan.allowManagementNetworks = true;
         gw(r).DeniedNetworks = std::vector<std::string>{"10.99.0.0/24"};
       },
       ""},
      {"management network not excluded without access",
       [](TLSRequest& r) { gw(r).DeniedNetworks = std::vector<std::string>{"10.99.0.0/24"}; }, kExclude},
      {"management /32 that is an HTTPS address",
       [&](TLSRequest& r) {
         web(r);
         // A management /32 that equals an HTTPS target passes although nothing denies it, because
         // it is the very address the exception opens.
         r.plan.managementCIDRs = {{"192.168.1.5/32"}};
       },
       ""},
      {"management /32 that is no HTTPS address",
       [&](TLSRequest& r) {
         web(r);
         r.plan.managementCIDRs = {{"192.168.1.6/32"}};
       },
       kExclude},
      {"management /32 with web access and no HTTPS address",
       [](TLSRequest& r) {
         // With no HTTPS target listed, the same /32 passes on network access alone, so the
         // stricter treatment of single addresses depends on the target list being filled.
         r.plan.allowManagementWeb = true;
         r.plan.allowManagementNetworks = true;
         r.plan.managementCIDRs = {{"192.168.1.6/32"}};
       },
       ""},
  });
}

// Sixteen profiles count the primary, so fifteen children pass and sixteen fail. Names are
// compared without regard to case, children may not have children, and a child must also obey the
// rules for a single plan. Two profiles either have fully separate pools and probes or share one
// pool with identical settings; anything in between is refused.
TEST(TLSPlanValidate, ProfileTrees) {
  auto tree = [](int n, std::function<void(TLSRequest&)> more) {
    return [n, more](TLSRequest& r) {
      // Replaces the request that the runner prepared, then applies the extra change to the new
      // tree. Both captured values are copies, since the closure is called after this helper has
      // returned.
      r = withChildren(n);
      more(r);
    };
  };
  auto none = [](TLSRequest&) {};
  expectCases({
      {"three children", tree(3, none), ""},
      {"fifteen children", tree(15, none), ""},
      {"sixteen children", tree(16, none), "at most sixteen SSL profiles are supported"},
      {"primary without a name", tree(1, [](TLSRequest& r) { r.plan.name.clear(); }),
       "named SSL profiles require a primary profile name"},
      {"child without a name", tree(1, [](TLSRequest& r) { r.plan.profiles[0].name.clear(); }), kUnique},
      {"child with the primary's id",
       tree(1,
            [](TLSRequest& r) {
              r.plan.profiles[0].profileID = 0;
              // The interface is renamed with the number, so the child is consistent in itself and
              // the number already used by the primary is the fault.
              r.plan.profiles[0].runtime.TunInterface = "kivtls0";
            }),
       kUnique},
      {"names differing in case", tree(2, [](TLSRequest& r) { r.plan.profiles[1].name = "P1"; }), kUnique},
      {"grandchild", tree(1, [](TLSRequest& r) { r.plan.profiles[0].profiles.push_back(testtls::child(9, "g", 9)); }),
       kUnique},
      {"child failing its own rules", tree(2, [](TLSRequest& r) { r.plan.profiles[1].runtime.TunInterface = "kivtls9"; }),
       kIdentity},
      {"other listener port", tree(1, [](TLSRequest& r) { r.plan.profiles[0].runtime.Listen = "203.0.113.5:8443"; }),
       kListenerShared},
      {"other certificate",
       tree(1, [](TLSRequest& r) { r.plan.profiles[0].runtime.Certificate = "/etc/kiv/vpn/other.pem"; }),
       kListenerShared},
      {"other WAN", tree(1, [](TLSRequest& r) { r.plan.profiles[0].wan = "wan1"; }), kListenerShared},
      {"same probe with disjoint pools",
       tree(2, [](TLSRequest& r) { r.plan.profiles[1].probeAddress = r.plan.profiles[0].probeAddress; }), kShared},
      {"probe inside the primary's pool",
       tree(1, [](TLSRequest& r) { r.plan.profiles[0].probeAddress = "10.20.0.15"; }), kShared},
      {"overlapping pools",
       tree(1,
            [](TLSRequest& r) {
              // Starts on the primary's last pool address, so the two ranges meet in a single
              // address, which already counts as an overlap.
              r.plan.profiles[0].runtime.Gateway.PoolStart = "10.20.0.20";
              r.plan.profiles[0].runtime.Gateway.PoolEnd = "10.20.0.30";
            }),
       kShared},
      {"identical pool and settings",
       tree(1,
            [](TLSRequest& r) {
              TLSPlan c = r.plan;
              // The copied plan brings the primary's children along. They must be dropped, because
              // a child with children of its own is refused.
              c.profiles.clear();
              c.profileID = 1;
              c.name = "p1";
              // Number, name and interface have to be unique to the profile; everything else stays
              // equal to the primary, which is what makes sharing the pool legal.
              c.runtime.TunInterface = "kivtls1";
              r.plan.profiles[0] = c;
            }),
       ""},
      {"identical pool, other inside interface",
       tree(1,
            [](TLSRequest& r) {
              TLSPlan c = r.plan;
              c.profiles.clear();
              c.profileID = 1;
              c.name = "p1";
              c.runtime.TunInterface = "kivtls1";
              // The one difference from the accepted case before it. A shared pool has one inside
              // interface, so two profiles may not disagree about it.
              c.insideInterface = "lan0";
              r.plan.profiles[0] = c;
            }),
       kShared},
  });
}

// A range is covered by the fewest aligned blocks, listed from the lowest address up, without
// touching an address outside the range.
TEST(TLSPoolPrefixes, MinimalBlocksInAscendingOrder) {
  auto blocks = [](std::string start, std::string end) {
    sslgateway::Config g;
    g.PoolStart = std::move(start);
    g.PoolEnd = std::move(end);
    std::vector<std::string> out;
    for (const auto& p : tlsPoolPrefixes(g)) out.push_back(tlsPrefixText(p));
    return out;
  };
  // Address 10 is aligned to two addresses, giving /31 for 10 and 11. Then 12 allows a /30 up to
  // 15. Address 16 is aligned for a larger block, but only five addresses are left, so it gets /30
  // up to 19, and 20 remains as /32.
  EXPECT_EQ(blocks("10.0.0.10", "10.0.0.20"),
            (std::vector<std::string>{"10.0.0.10/31", "10.0.0.12/30", "10.0.0.16/30", "10.0.0.20/32"}));
  EXPECT_EQ(blocks("10.0.0.0", "10.0.0.255"), std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_EQ(blocks("10.0.0.7", "10.0.0.7"), std::vector<std::string>{"10.0.0.7/32"});
  // Leaving out both ends of a /24 is the costly case: the blocks grow from /32 to /26 and shrink
  // back to /32, fourteen in total, where the full /24 needs one.
  const auto fourteen = blocks("10.0.0.1", "10.0.0.254");
  EXPECT_EQ(fourteen, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/29",
                                                "10.0.0.16/28", "10.0.0.32/27", "10.0.0.64/26", "10.0.0.128/26",
                                                "10.0.0.192/27", "10.0.0.224/28", "10.0.0.240/29", "10.0.0.248/30",
                                                "10.0.0.252/31", "10.0.0.254/32"}));
  // A reversed range yields no blocks instead of wrapping around the address space.
  EXPECT_TRUE(blocks("10.0.0.9", "10.0.0.8").empty());
  // The address after this block does not fit in 32 bits, so the splitting must stop here and not
  // start over at 0.0.0.0.
  EXPECT_EQ(blocks("255.255.255.254", "255.255.255.255"), std::vector<std::string>{"255.255.255.254/31"});
  // The whole space holds 2^32 addresses, a count that itself overflows 32 bits.
  EXPECT_EQ(blocks("0.0.0.0", "255.255.255.255"), std::vector<std::string>{"0.0.0.0/0"});
}

// A path is accepted by its text alone. It must be a direct child of the credential directory and
// already in clean form, so a doubled slash or ".." is refused even where it would lead to a
// permitted place.
TEST(TLSMaterialPath, OnlyCleanFilesDirectlyInTheCredentialDirectory) {
  EXPECT_TRUE(tlsMaterialPath("/etc/kiv/vpn/console-server.pem"));
  EXPECT_TRUE(tlsMaterialPath("/etc/kiv/vpn/_a.b-c"));
  for (const char* bad : {"/etc/kiv/vpn/sub/x.pem", "/etc/kiv/vpn//x.pem", "/etc/kiv/vpn/.hidden.pem",
                          "/etc/kiv/vpn", "/etc/kiv/vpn/", "etc/kiv/vpn/x.pem", "/etc/kiv/vpn/../x.pem",
                          "/etc/kiv/vpnx/x.pem", "/etc/kiv/vpn/x y.pem", ""})
    EXPECT_FALSE(tlsMaterialPath(bad)) << bad;
  // The limit applies to the file name, not the path: 255 characters pass and 256 do not, which
  // matches the usual Linux limit for a name.
  EXPECT_FALSE(tlsMaterialPath("/etc/kiv/vpn/" + std::string(256, 'a')));
  EXPECT_TRUE(tlsMaterialPath("/etc/kiv/vpn/" + std::string(255, 'a')));
}

TEST(TLSRuntimeAuthentication, LocalStoresAndRadius) {
  sslvpnruntime::TLSRuntime r = testtls::plan().runtime;
  EXPECT_TRUE(tlsRuntimeAuthenticationValid(r));
  r.UserStore = "/var/lib/kiv-vpn/sub/users.json";
  EXPECT_FALSE(tlsRuntimeAuthenticationValid(r));
  // The valid path is restored first, so that the RADIUS record added next to a local backend is
  // the sole reason for the following refusal.
  r.UserStore = "/var/lib/kiv-vpn/console-users.json";
  r.Radius = radiusauth::Config{"192.0.2.50:1812", "192.0.2.50:1813", "192.0.2.10", "", "/etc/kiv/vpn/r.secret", 0};
  EXPECT_FALSE(tlsRuntimeAuthenticationValid(r));
  r.AuthBackend = "radius";
  r.UserStore.clear();
  EXPECT_TRUE(tlsRuntimeAuthenticationValid(r));
  // Nothing but the mode changes, so the RADIUS setup accepted one step earlier is refused once
  // certificate mode is selected.
  r.Gateway.AuthMode = "certificate";
  EXPECT_FALSE(tlsRuntimeAuthenticationValid(r));
}

TEST(TLSRequestJSON, DecodesStrictlyAndKeepsAbsentListsApart) {
  const TLSRequest r = request();
  const std::string bytes = json::encode(toValue(r));
  TLSRequest back;
  ASSERT_TRUE(strictJSON(bytes, back));
  // Encoding the decoded request again and comparing the bytes covers the members together,
  // without a comparison operator for the nested structs.
  EXPECT_EQ(json::encode(toValue(back)), bytes);
  EXPECT_TRUE(back.Validate());
  // An absent map stays null, an empty one {}.
  EXPECT_NE(bytes.find(R"("certificate_users":null)"), std::string::npos) << bytes;
  // An absent map and an empty one must stay distinct in JSON, because a decode and encode that
  // merged them would change the bytes and with them any digest taken over them.
  TLSRequest empty = request();
  empty.plan.runtime.Gateway.CertificateUsers = std::map<std::string, std::string>{};
  EXPECT_NE(json::encode(toValue(empty)).find(R"("certificate_users":{})"), std::string::npos);
  // The request's plan never has a profiles member in its runtime.
  EXPECT_EQ(bytes.find(R"("profiles")"), std::string::npos) << bytes;

  // Three inputs that must be refused: an unknown member at the top, a second JSON value after the
  // first, and an unknown member deep inside the gateway settings. The last one shows that
  // strictness reaches nested objects.
  TLSRequest extra;
  EXPECT_FALSE(strictJSON(R"({"revision":1,"unknown":true})", extra));
  EXPECT_FALSE(strictJSON(R"({"revision":1} {})", extra));
  EXPECT_FALSE(strictJSON(R"({"plan":{"runtime":{"gateway":{"bogus":1}}}})", extra));
}

}  // namespace
}  // namespace kiv::hostnetwork
