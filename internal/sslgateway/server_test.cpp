/*
 * Checks which gateway profiles New accepts, when a logged-in principal still counts as current,
 * which packets the filter lets through each way, and how a profile is read from and written to
 * JSON. The configuration tests start from a profile known to be accepted, change one thing and
 * compare the exact error message, so they also pin down which check speaks first. The remaining
 * tests build a server from fakes and call its decision functions directly, without any network
 * traffic. The base profiles are shared by nearly all tests, so a changed address or limit there
 * can shift the reason for which a case elsewhere is refused.
 */
#include "sslgateway/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

SystemTime now() { return SystemTime(std::chrono::system_clock::now()); }

// Stands in for the tunnel device: a read yields zero bytes and a write reports the full length as
// taken. It exists so that New receives a device, and no test looks at what was written.
class FakeDevice : public PacketDevice {
 public:
  platform::Status Close() override { return {}; }
  platform::Result<std::size_t> Read(std::span<char>) override { return 0; }
  platform::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

// An account store with one answer for every user. Both methods return the same revision, but only
// ActiveRevision leaves an entry in the log, so a password check cannot be seen there.
class FakeAccounts : public Authenticator {
 public:
  // Empty until a test sets it, which means no active account. That differs from revision 0, which
  // is a real value.
  std::optional<std::uint64_t> revision;
  // User and certificate flag of the ActiveRevision calls, in call order, so a test can check both
  // the arguments and the number of lookups.
  std::vector<std::pair<std::string, bool>> asked;

  std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool certificate) override {
    asked.emplace_back(user, certificate);
    return revision;
  }
  std::optional<std::uint64_t> VerifyPassword(std::string_view, std::string_view) override {
    return revision;
  }
};

// Like the RADIUS client: grants instead of revisions, and accounting.
class FakeGrants : public FakeAccounts, public GrantAuthenticator, public SessionAccounting {
 public:
  // Grants are refused until a test turns this on; the inherited revision has no influence on it.
  bool active = false;
  std::vector<std::tuple<std::string, std::uint64_t, bool>> grantsAsked;

  // The call is logged before the answer is given, so refused lookups show up as well.
  bool ActiveGrant(std::string_view user, std::uint64_t id, bool certificate) override {
    grantsAsked.emplace_back(user, id, certificate);
    return active;
  }
  SystemTime GrantDeadline(std::string_view, std::uint64_t) override { return {}; }
  platform::Status SessionInterim(const platform::Context&, std::string_view, std::uint64_t,
                                  std::string_view, std::string_view, std::uint64_t, std::uint64_t,
                                  std::uint32_t) override {
    return {};
  }
  platform::Status SessionStart(const platform::Context&, std::string_view, std::uint64_t,
                                std::string_view, std::string_view) override {
    return {};
  }
  platform::Status SessionStop(const platform::Context&, std::string_view, std::uint64_t,
                               std::string_view, std::string_view, std::uint64_t, std::uint64_t,
                               std::uint32_t) override {
    return {};
  }
};

// 64 lower-case hexadecimal digits, the only key form that the principal mapping accepts. It also
// serves as the fingerprint held by a principal.
const std::string kFingerprint(64, 'a');

Config passwordConfig() {
  Config c;
  c.AuthMode = "password";
  c.PoolStart = "10.8.0.10";
  c.PoolEnd = "10.8.0.20";
  c.DNS = {"10.1.0.53"};
  // Two networks, so that cases can show that the search goes past the first entry. The denied
  // network below is a part of the first one, which lets cases prove that a denial outweighs an
  // allowance.
  c.AllowedNetworks = {"10.1.0.0/16", "192.0.2.0/24"};
  c.DeniedNetworks = {"10.1.99.0/24"};
  c.ManagementHTTPSAddresses = {"10.1.0.10"};
  c.MaxSessions = 10;
  c.SessionSeconds = 600;
  return c;
}

Config certificateConfig() {
  Config c = passwordConfig();
  c.AuthMode = "certificate";
  c.CertificateUsers = std::map<std::string, std::string>{{kFingerprint, "alice"}};
  // Relative to the moment of the call, so the profile must be built when it is needed; one stored
  // for long would run out.
  c.CertificateDeadline = now() + 1h;
  return c;
}

// The user map inherited from the certificate profile has to go, because the ca policy refuses a
// map with entries. The verifier accepts whatever connection state it is given, so trust itself is
// not tested with it.
Config caConfig() {
  Config c = certificateConfig();
  c.CertificatePolicy = "ca";
  c.CertificateUsers.reset();
  c.CertificateVerifier = [](const ConnectionState&) -> platform::Status { return {}; };
  return c;
}

// One row of a configuration table, filled in by position. A single trailing false removes the
// authenticator; "true, false" keeps it and removes the device.
struct Case {
  std::string name;
  // A function rather than a finished value, so that deadlines are computed when the case runs and
  // not when the table is built.
  std::function<Config()> config;
  std::string want;  // empty: accepted
  bool withAuthenticator = true;
  bool withDevice = true;
};

// Builds a server for each row with fresh fakes. Expected messages are compared in full, so
// rewording an error in the server means changing the tables too.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = c.withAuthenticator ? std::make_shared<FakeAccounts>() : nullptr;
    auto device = c.withDevice ? std::make_shared<FakeDevice>() : nullptr;
    auto s = New(auth, device, c.config());
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so the error is not
      // read from a successful result.
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // Has to be fatal, since the next line reads the error. It leaves the whole function, so the
      // rows after an unexpectedly accepted profile do not run.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

// Makes a variant of a base profile. The base function and the change are captured by value
// because the returned function outlives this call, and each run changes a new copy, so rows
// cannot affect one another.
template <class F>
std::function<Config()> with(Config (*base)(), F change) {
  return [base, change] {
    Config c = base();
    change(c);
    return c;
  };
}

// One message covers a missing authenticator, a missing device and an unknown mode, so only the
// row's name tells which of them is meant.
const std::string kDeps = "invalid gateway dependencies or authentication mode";

// Only the ca policy can do without an authenticator; a certificate profile with mapped users
// still needs one. The mode is compared exactly, so "Password" is refused although "password" is
// accepted.
TEST(GatewayConfig, DependenciesAndMode) {
  run({
      {"password profile", passwordConfig, ""},
      {"password profile without authenticator", passwordConfig, kDeps, false},
      {"certificate profile with user mapping and no authenticator", certificateConfig, kDeps,
       false},
      {"certificate profile with the ca policy and no authenticator", caConfig, "", false},
      {"no packet device", passwordConfig, kDeps, true, false},
      {"ca policy, no packet device", caConfig, kDeps, false, false},
      {"mode Password", with(passwordConfig, [](Config& c) { c.AuthMode = "Password"; }), kDeps},
      {"mode empty", with(passwordConfig, [](Config& c) { c.AuthMode = ""; }), kDeps},
      {"mode radius", with(passwordConfig, [](Config& c) { c.AuthMode = "radius"; }), kDeps},
  });
}

// Both ranges include their ends: 1 to 256 sessions and 60 to 3600 seconds. The rows try each end
// and the value just beyond it.
TEST(GatewayConfig, SessionLimits) {
  const std::string want = "invalid gateway session limits";
  auto limits = [](std::int64_t max, std::int64_t seconds) {
    return with(passwordConfig, [=](Config& c) {
      c.MaxSessions = max;
      c.SessionSeconds = seconds;
    });
  };
  run({
      {"1 and 60", limits(1, 60), ""},
      {"256 and 3600", limits(256, 3600), ""},
      {"max_sessions 0", limits(0, 600), want},
      {"max_sessions 257", limits(257, 600), want},
      {"max_sessions negative", limits(-1, 600), want},
      {"session_seconds 59", limits(10, 59), want},
      {"session_seconds 3601", limits(10, 3601), want},
      // Limits are checked before anything else of the policy.
      {"limits before networks",
       with(passwordConfig,
            [](Config& c) {
              // Both values are wrong here, and the limits message must win. It would be the
              // network message if the checks changed places.
              c.MaxSessions = 0;
              c.AllowedNetworks = {"bad"};
            }),
       want},
  });
}

// Allowed networks and DNS are refused both when absent and when present but empty. For the denied
// networks only absence is tried here.
TEST(GatewayConfig, RequiredNetworksAndDNS) {
  const std::string want = "explicit protected, management-exclusion and DNS networks are required";
  run({
      {"no allowed networks", with(passwordConfig, [](Config& c) { c.AllowedNetworks.reset(); }),
       want},
      {"empty allowed networks",
       with(passwordConfig, [](Config& c) { c.AllowedNetworks->clear(); }), want},
      {"no denied networks", with(passwordConfig, [](Config& c) { c.DeniedNetworks.reset(); }),
       want},
      {"no DNS", with(passwordConfig, [](Config& c) { c.DNS.reset(); }), want},
      {"empty DNS", with(passwordConfig, [](Config& c) { c.DNS = std::vector<std::string>{}; }),
       want},
  });
}

TEST(GatewayConfig, Networks) {
  const std::string want = "invalid gateway network";
  auto allowed = [](std::string n) {
    return with(passwordConfig, [=](Config& c) { c.AllowedNetworks->push_back(n); });
  };
  auto denied = [](std::string n) {
    return with(passwordConfig, [=](Config& c) { c.DeniedNetworks->push_back(n); });
  };
  run({
      {"allowed 10.2.2.0/24", allowed("10.2.2.0/24"), ""},
      {"allowed 10.2.2.3/24 (host bits)", allowed("10.2.2.3/24"), want},
      {"allowed host route", allowed("10.2.2.3/32"), ""},
      {"allowed without length", allowed("10.2.2.0"), want},
      {"allowed length 33", allowed("10.2.2.0/33"), want},
      {"allowed leading zero in the address", allowed("10.02.2.0/24"), want},
      {"allowed IPv6", allowed("2001:db8::/32"), want},
      {"denied 10.1.98.1/24 (host bits)", denied("10.1.98.1/24"), want},
      {"denied 0.0.0.0/0 is a network", denied("0.0.0.0/0"), "invalid or oversized address pool"},
  });
}

TEST(GatewayConfig, Pool) {
  auto pool = [](std::string start, std::string end) {
    return with(passwordConfig, [=](Config& c) {
      c.PoolStart = start;
      c.PoolEnd = end;
    });
  };
  const std::string bad = "invalid address pool";
  const std::string oversized = "invalid or oversized address pool";
  run({
      {"one address", pool("10.8.0.1", "10.8.0.1"), ""},
      {"256 addresses", pool("10.8.0.0", "10.8.0.255"), ""},
      {"257 addresses", pool("10.8.0.0", "10.8.1.0"), oversized},
      {"outside the allowed networks", pool("198.51.100.1", "198.51.100.9"), ""},
      {"end below start", pool("10.8.0.20", "10.8.0.10"), bad},
      {"start not an address", pool("10.8.0", "10.8.0.10"), bad},
      {"end with a leading zero", pool("10.8.0.1", "10.8.0.010"), bad},
      {"IPv4-mapped start", pool("::ffff:10.8.0.1", "10.8.0.10"), bad},
      {"touches a denied network", pool("10.1.98.250", "10.1.99.0"), oversized},
      {"contains 127.0.0.1", pool("126.255.255.255", "127.0.0.1"), oversized},
      {"link-local", pool("169.254.0.1", "169.254.0.2"), oversized},
      {"0.0.0.0", pool("0.0.0.0", "0.0.0.1"), oversized},
  });
}

TEST(GatewayConfig, DNS) {
  const std::string want = "DNS must lie in an authorized network";
  auto dns = [](std::string d) {
    return with(passwordConfig, [=](Config& c) { c.DNS->push_back(d); });
  };
  run({
      {"second allowed network", dns("192.0.2.53"), ""},
      {"inside a denied network", dns("10.1.99.53"), want},
      {"outside every allowed network", dns("198.51.100.53"), want},
      {"loopback", dns("127.0.0.53"), want},
      {"not an address", dns("dns.example"), want},
      {"leading zero", dns("10.1.0.053"), want},
  });
}

// The given list replaces the one of the base profile. Only the count has a message of its own;
// duplicates, an address shared with DNS, places that are not allowed and unreadable text share
// the other.
TEST(GatewayConfig, ManagementHTTPS) {
  const std::string want = "invalid management HTTPS policy";
  auto management = [](std::vector<std::string> list) {
    return with(passwordConfig, [=](Config& c) { c.ManagementHTTPSAddresses = list; });
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 33; ++i) many.push_back("10.1.1." + std::to_string(i));
  std::vector<std::string> thirtyTwo(many.begin(), many.begin() + 32);
  run({
      {"none", management({}), ""},
      {"32 addresses", management(thirtyTwo), ""},
      {"33 addresses", management(many), "too many management HTTPS addresses"},
      {"listed twice", management({"10.1.0.10", "10.1.0.11", "10.1.0.10"}), want},
      {"also a DNS server", management({"10.1.0.53"}), want},
      {"in a denied network", management({"10.1.99.10"}), want},
      {"outside the allowed networks", management({"198.51.100.10"}), want},
      {"not an address", management({"10.1.0"}), want},
  });
}

// The ca policy needs certificate mode, a verifier and no mapped users, where an empty map counts
// the same as none. Policy names are compared exactly, and an unknown one is refused even when
// users are mapped.
TEST(GatewayConfig, CertificateCAPolicy) {
  const std::string want = "invalid certificate CA policy";
  run({
      {"certificate mode, ca policy", caConfig, ""},
      {"password mode with ca",
       with(passwordConfig,
            [](Config& c) {
              c.CertificatePolicy = "ca";
              c.CertificateVerifier = [](const ConnectionState&) -> platform::Status { return {}; };
            }),
       want},
      {"ca with certificate users",
       with(caConfig,
            [](Config& c) {
              c.CertificateUsers = std::map<std::string, std::string>{{kFingerprint, "alice"}};
            }),
       want},
      {"ca with an empty user map",
       with(caConfig, [](Config& c) { c.CertificateUsers = std::map<std::string, std::string>{}; }),
       ""},
      {"ca without verifier", with(caConfig, [](Config& c) { c.CertificateVerifier = nullptr; }),
       want},
      {"policy CA", with(caConfig, [](Config& c) { c.CertificatePolicy = "CA"; }), want},
      {"policy any", with(certificateConfig, [](Config& c) { c.CertificatePolicy = "any"; }), want},
  });
}

// Without the ca policy at least one mapped user is required, so an empty map fails like a missing
// one. The deadline must lie ahead under both policies, and a default value does not stand for
// "unlimited". The password profile sets no deadline and is still accepted.
TEST(GatewayConfig, CertificateDeadlineAndUsers) {
  const std::string want = "certificate trust and a current authorization deadline are required";
  run({
      {"mapped users", certificateConfig, ""},
      {"no users", with(certificateConfig, [](Config& c) { c.CertificateUsers.reset(); }), want},
      {"empty users", with(certificateConfig, [](Config& c) { c.CertificateUsers->clear(); }),
       want},
      {"deadline passed",
       with(certificateConfig, [](Config& c) { c.CertificateDeadline = now() - 1s; }), want},
      {"no deadline", with(certificateConfig, [](Config& c) { c.CertificateDeadline = {}; }), want},
      {"ca policy, deadline passed",
       with(caConfig, [](Config& c) { c.CertificateDeadline = now() - 1s; }), want},
      {"password mode ignores the deadline", passwordConfig, ""},
  });
}

// A key is exactly 64 lower-case hexadecimal digits. Spaces around a name are tolerated, but a
// name of nothing but white space is refused, and the no-break space U+00A0 and the ideographic
// space U+3000 count as white space too.
TEST(GatewayConfig, CertificatePrincipalMapping) {
  const std::string want = "invalid certificate principal mapping";
  auto user = [](Config (*base)(), std::string key, std::string name) {
    return with(base, [=](Config& c) {
      // Replaces the whole map, so the tested pair is its only entry and no valid user from the
      // base profile remains beside it.
      c.CertificateUsers = std::map<std::string, std::string>{{key, name}};
    });
  };
  run({
      {"lower-case key", user(certificateConfig, std::string(64, 'f'), "bob"), ""},
      {"name with spaces around", user(certificateConfig, kFingerprint, " bob "), ""},
      {"upper-case key", user(certificateConfig, std::string(64, 'A'), "bob"), want},
      {"63 characters", user(certificateConfig, std::string(63, 'a'), "bob"), want},
      {"65 characters", user(certificateConfig, std::string(65, 'a'), "bob"), want},
      {"not hexadecimal", user(certificateConfig, std::string(63, 'a') + "g", "bob"), want},
      {"empty name", user(certificateConfig, kFingerprint, ""), want},
      {"blank name", user(certificateConfig, kFingerprint, " \t\n"), want},
      {"no-break space only", user(certificateConfig, kFingerprint, "\u00a0\u3000"), want},
      // The mapping rules hold in password mode too.
      {"password mode, upper-case key", user(passwordConfig, std::string(64, 'A'), "bob"), want},
  });
}

TEST(GatewayNew, BuildsTheProfile) {
  auto grants = std::make_shared<FakeGrants>();
  Config c = passwordConfig();
  c.PoolStart = "10.8.0.254";
  c.PoolEnd = "10.8.1.1";
  auto s = New(grants, std::make_shared<FakeDevice>(), c);
  ASSERT_TRUE(s) << s.error().message();
  const Server& server = **s;
  std::vector<std::string> pool;
  for (IPv4 a : server.addresses) pool.push_back(formatIPv4(a));
  EXPECT_EQ(pool, (std::vector<std::string>{"10.8.0.254", "10.8.0.255", "10.8.1.0", "10.8.1.1"}));
  EXPECT_EQ(server.config().PoolStart, "10.8.0.254");
  ASSERT_TRUE(server.mu && server.deviceWrite);
  EXPECT_NE(server.mu, server.deviceWrite);
  // The server finds the additional interfaces on the very object passed as authenticator.
  // FakeGrants implements these two, so both point to it, while contextAuth stays null.
  EXPECT_EQ(server.grantAuth, grants.get());
  EXPECT_EQ(server.accounting, grants.get());
  EXPECT_EQ(server.contextAuth, nullptr);

  // An authenticator with only the basic interface must leave the optional ones null rather than
  // make New fail.
  auto plain =
      New(std::make_shared<FakeAccounts>(), std::make_shared<FakeDevice>(), passwordConfig());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->grantAuth, nullptr);
  EXPECT_EQ((*plain)->accounting, nullptr);
  EXPECT_NE((*plain)->mu, server.mu);
}

// There is no account store to ask here, so the principal's own data decide: a certificate
// fingerprint must be present and the revision must be 0. Each refused principal differs from the
// accepted one in a single field.
TEST(GatewayCurrent, CAPolicyNeedsCertificateRevisionZeroAndTrust) {
  auto s = New(nullptr, std::make_shared<FakeDevice>(), caConfig());
  ASSERT_TRUE(s) << s.error().message();
  Server& server = **s;
  EXPECT_TRUE(server.current({"certificate:" + kFingerprint, 0, "10.0.0.1", kFingerprint}));
  EXPECT_FALSE(server.current({"certificate:" + kFingerprint, 0, "10.0.0.1", ""}));
  EXPECT_FALSE(server.current({"certificate:" + kFingerprint, 1, "10.0.0.1", kFingerprint}));
  // Set on the finished server because New would refuse a deadline that has passed. The principal
  // accepted above must now be refused, which proves that the deadline is read at each check and
  // not only at the start.
  server.cfg.CertificateDeadline = now() - 1s;
  EXPECT_FALSE(server.current({"certificate:" + kFingerprint, 0, "10.0.0.1", kFingerprint}));
}

// A session lives only while the store still reports the revision it was opened with: holding 7
// while the store says 8 ends it. The last row holds 0 with no active account, so an empty answer
// must not be mistaken for revision 0.
TEST(GatewayCurrent, RevisionMustStillMatch) {
  struct Case {
    Config (*config)();
    std::optional<std::uint64_t> active;
    std::uint64_t held;
    bool want;
  };
  const std::vector<Case> cases = {
      {passwordConfig, 7, 7, true},
      {passwordConfig, 8, 7, false},
      {passwordConfig, std::nullopt, 7, false},
      {certificateConfig, 3, 3, true},
      {certificateConfig, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    auto accounts = std::make_shared<FakeAccounts>();
    accounts->revision = c.active;
    auto s = New(accounts, std::make_shared<FakeDevice>(), c.config());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->current({"alice", c.held}), c.want);
    // The mode follows from which base function the row names. The store must be asked exactly
    // once, with the certificate flag matching the mode.
    bool certificate = c.config == certificateConfig;
    EXPECT_EQ(accounts->asked, (std::vector<std::pair<std::string, bool>>{{"alice", certificate}}));
  }
}

TEST(GatewayCurrent, GrantAuthenticatorDecides) {
  auto grants = std::make_shared<FakeGrants>();
  grants->revision = 42;  // would match, but grants replace the revision check
  auto s = New(grants, std::make_shared<FakeDevice>(), passwordConfig());
  ASSERT_TRUE(s);
  // Refused although the revision matches, because the grant is not active.
  EXPECT_FALSE((*s)->current({"bob", 42}));
  grants->active = true;
  EXPECT_TRUE((*s)->current({"bob", 42}));
  // ActiveRevision must not be called at all when the authenticator handles grants. The number
  // held by the principal is passed on as the grant id, as the two entries below show.
  EXPECT_TRUE(grants->asked.empty());
  using Asked = std::tuple<std::string, std::uint64_t, bool>;
  EXPECT_EQ(grants->grantsAsked, (std::vector<Asked>{{"bob", 42, false}, {"bob", 42, false}}));
}

// An IPv4 packet of `size` bytes with protocol and ports.
std::string packet(std::string_view from, std::string_view to, std::size_t size = 40,
                   std::uint8_t protocol = 6, std::uint16_t sourcePort = 50000,
                   std::uint16_t destinationPort = 443) {
  std::string p(size, '\0');
  // Version 4 and a header of five 32-bit words, thus 20 bytes without options. The checksum stays
  // zero, and packets built this way pass the filter, so it does not verify checksums.
  p[0] = 0x45;
  // Total length, high byte first, as the header requires: a size of 40 gives the bytes 0 and 40.
  p[2] = static_cast<char>(size >> 8);
  p[3] = static_cast<char>(size & 0xff);
  p[9] = static_cast<char>(protocol);
  auto put32 = [&](std::size_t at, IPv4 a) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(a >> (24 - 8 * i));
  };
  put32(12, *parseIPv4(from));
  put32(16, *parseIPv4(to));
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    if (at + 1 < size) {
      p[at] = static_cast<char>(v >> 8);
      p[at + 1] = static_cast<char>(v & 0xff);
    }
  };
  // The ports directly follow the 20-byte header, source before destination. They are written
  // whatever the protocol is, so in an ICMP packet these bytes are not ports.
  put16(20, sourcePort);
  put16(22, destinationPort);
  return p;
}

TEST(GatewayPacketFilter, ClientToDevice) {
  auto s = New(std::make_shared<FakeAccounts>(), std::make_shared<FakeDevice>(), passwordConfig());
  ASSERT_TRUE(s);
  const IPv4 assigned = *parseIPv4("10.8.0.10");
  const std::string me = "10.8.0.10";
  std::string options = packet(me, "10.1.2.3", 44);
  // Six words make a 24-byte header, one word of it options. The packet is 44 bytes long to leave
  // room for that, so its length is consistent and the options alone are the reason for the
  // refusal.
  options[0] = 0x46;
  struct Case {
    std::string name;
    std::string packet;
    std::optional<std::string_view> want;
  };
  // The 19-byte row cuts off a valid packet, one byte short of a full header. The 39-byte
  // management row is one short of 20 bytes of IP header plus 20 of TCP header, and is dropped
  // despite the right port.
  const std::vector<Case> cases = {
      {"UDP into an allowed network", packet(me, "10.1.2.3", 60, 17), std::nullopt},
      {"second allowed network", packet(me, "192.0.2.9", 28, 1), std::nullopt},
      {"IP options", options, "invalid_ipv4_packet"},
      {"19 bytes", packet(me, "10.1.2.3").substr(0, 19), "invalid_ipv4_packet"},
      {"another source", packet("10.8.0.11", "10.1.2.3"), "source_address_mismatch"},
      {"denied destination", packet(me, "10.1.99.1"), "destination_not_allowed"},
      {"destination outside", packet(me, "198.51.100.1"), "destination_not_allowed"},
      {"multicast destination", packet(me, "224.0.0.251", 40, 17), "destination_not_allowed"},
      {"management HTTPS", packet(me, "10.1.0.10", 40, 6, 50000, 443), std::nullopt},
      {"management SSH", packet(me, "10.1.0.10", 40, 6, 50000, 22),
       "management_service_not_allowed"},
      {"management UDP 443", packet(me, "10.1.0.10", 40, 17, 50000, 443),
       "management_service_not_allowed"},
      {"management 39 bytes", packet(me, "10.1.0.10", 39, 6, 50000, 443),
       "management_service_not_allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*s)->clientPacketDrop(c.packet, assigned), c.want) << c.name;
  }
}

// The mirror of the client direction: here the source must be allowed and not denied, and a
// management address may send only TCP from port 443. A packet that passes yields its destination
// address, by which the receiving client can be chosen; a dropped one yields nothing, without a
// reason.
TEST(GatewayPacketFilter, DeviceToClient) {
  auto s = New(std::make_shared<FakeAccounts>(), std::make_shared<FakeDevice>(), passwordConfig());
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    std::string packet;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"from an allowed network", packet("10.1.2.3", "10.8.0.10", 60, 17), true},
      {"from outside the allowed networks", packet("198.51.100.1", "10.8.0.10"), false},
      {"from a denied network", packet("10.1.99.1", "10.8.0.10"), false},
      {"malformed", packet("10.1.2.3", "10.8.0.10", 19), false},
      {"management HTTPS answer", packet("10.1.0.10", "10.8.0.10", 40, 6, 443, 50000), true},
      {"management other port", packet("10.1.0.10", "10.8.0.10", 40, 6, 80, 50000), false},
      {"management UDP", packet("10.1.0.10", "10.8.0.10", 40, 17, 443, 50000), false},
  };
  for (const auto& c : cases) {
    auto d = (*s)->devicePacketDestination(c.packet);
    EXPECT_EQ(d.has_value(), c.passes) << c.name;
    // The address may be read only when there is one; a wrong drop has already been reported
    // above.
    if (d) {
      EXPECT_EQ(*d, *parseIPv4("10.8.0.10")) << c.name;
    }
  }
}

// Decoding and encoding again must give the same bytes, so the order of fields matters, and null,
// an empty list and an empty map stay distinct. Optional fields such as the profile name do not
// appear when they were not given. Decoding does not judge the policy: pool bounds "a" and "b" and
// zero limits are read without complaint, since refusing them is the task of New.
TEST(GatewayConfigJSON, RoundTripsByteForByte) {
  const std::vector<std::string> documents = {
      R"({"auth_mode":"password","pool_start":"10.8.0.10","pool_end":"10.8.0.20","dns":["10.1.0.53"],"allowed_networks":["10.1.0.0/16"],"denied_networks":["10.1.99.0/24"],"certificate_users":null,"max_sessions":10,"session_seconds":600})",
      R"({"profile_name":"Staff","management_https_addresses":["10.1.0.10"],"auth_mode":"certificate","pool_start":"10.8.0.10","pool_end":"10.8.0.20","dns":[],"allowed_networks":null,"denied_networks":null,"certificate_policy":"ca","certificate_users":{},"max_sessions":1,"session_seconds":60})",
      R"({"auth_mode":"certificate","pool_start":"a","pool_end":"b","dns":null,"allowed_networks":null,"denied_networks":null,"certificate_users":{")" +
          std::string(64, 'a') +
          R"(":"alice","b":"x\u003cy"},"max_sessions":0,"session_seconds":0})",
  };
  for (const auto& text : documents) {
    Config c;
    auto r = json::decode(text, c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::encode(toValue(c)), text);
  }
}

TEST(GatewayConfigJSON, Reading) {
  Config c;
  ASSERT_TRUE(json::decode(
      R"({"certificate_users":{"b":"2","a":"1"},"dns":["10.1.0.53","10.1.0.54"],"pool_start":"10.8.0.1","max_sessions":5})",
      c));
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"10.1.0.53", "10.1.0.54"}));
  // A missing list stays absent instead of becoming empty, and is therefore written as null below.
  EXPECT_FALSE(c.AllowedNetworks.has_value());
  EXPECT_EQ(c.PoolStart, "10.8.0.1");
  EXPECT_EQ(c.MaxSessions, 5);
  // Keys come out in byte order whatever order they were written in.
  EXPECT_EQ(
      json::encode(toValue(c)),
      R"({"auth_mode":"","pool_start":"10.8.0.1","pool_end":"","dns":["10.1.0.53","10.1.0.54"],"allowed_networks":null,"denied_networks":null,"certificate_users":{"a":"1","b":"2"},"max_sessions":5,"session_seconds":0})");

  // Refused are an unknown key, a number given as text, a plain string where a list belongs, a
  // fraction for a whole number, and an array in place of the object.
  for (std::string bad : {R"({"probe_target":"x"})", R"({"max_sessions":"5"})",
                          R"({"dns":"10.1.0.53"})", R"({"max_sessions":1.5})", R"([])"}) {
    Config d;
    EXPECT_FALSE(json::decode(bad, d)) << bad;
  }
}

}  // namespace
}  // namespace kiv::sslgateway
