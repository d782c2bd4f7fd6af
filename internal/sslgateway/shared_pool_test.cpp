/*
 * Exercises the comparison of two profiles' pool settings and, separately, of plain string sets.
 * The table starts each case from two equal records, changes the second and expects the same
 * answer with the arguments in either order, so symmetry is checked along with the result. The
 * remaining tests set absent lists against empty ones and call the string comparison directly.
 */
#include "sslgateway/shared_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::sslgateway {
namespace {

// Builds a fresh record on each call, so one case's change cannot leak into the next. The optional
// lists are filled here because some cases edit them in place through the optional, which needs a
// value to be present.
Config base() {
  Config c;
  c.ProfileName = "Staff";
  c.AuthMode = "password";
  c.PoolStart = "10.8.0.10";
  c.PoolEnd = "10.8.0.20";
  c.DNS = {"10.1.0.53", "10.1.0.54"};
  c.AllowedNetworks = {"10.1.0.0/16", "192.0.2.0/24"};
  c.DeniedNetworks = {"10.1.99.0/24"};
  c.ManagementHTTPSAddresses = {"10.1.0.10"};
  c.MaxSessions = 10;
  c.SessionSeconds = 600;
  return c;
}

struct Case {
  std::string name;
  std::function<void(Config&)> change;  // applied to the second record
  bool shared;
};

TEST(SharedPoolPolicy, Table) {
  const std::vector<Case> cases = {
      {"identical", [](Config&) {}, true},
      // What may differ between profiles of one pool.
      {"other name, mode and policy",
       [](Config& c) {
         c.ProfileName = "Contractors";
         c.AuthMode = "certificate";
         c.CertificatePolicy = "ca";
       },
       true},
      {"other session limits",
       [](Config& c) {
         c.MaxSessions = 1;
         c.SessionSeconds = 3600;
       },
       true},
      {"certificate users",
       [](Config& c) {
         c.CertificateUsers = std::map<std::string, std::string>{{std::string(64, 'a'), "alice"}};
       },
       true},
      {"run-time members",
       [](Config& c) {
         c.PacketDomain = "kivtls3";
         c.ProbeTarget = "10.8.0.1";
         c.profileNames = {"Staff", "Contractors"};
       },
       true},
      // Sets, not lists.
      {"DNS in another order",
       [](Config& c) {
         c.DNS = {"10.1.0.54", "10.1.0.53"};
       },
       true},
      {"a DNS server listed twice",
       [](Config& c) {
         // Sorting gives .53, .54, .54 and dropping the repeat leaves .53, .54, which is what the
         // base list reduces to as well.
         c.DNS = {"10.1.0.54", "10.1.0.53", "10.1.0.54"};
       },
       true},
      {"allowed networks repeated and reordered",
       [](Config& c) {
         c.AllowedNetworks = {"192.0.2.0/24", "10.1.0.0/16", "192.0.2.0/24"};
       },
       true},
      {"management addresses dropped", [](Config& c) { c.ManagementHTTPSAddresses.clear(); },
       false},
      // What must agree.
      {"one DNS server more", [](Config& c) { c.DNS->push_back("10.1.0.55"); }, false},
      {"one DNS server less", [](Config& c) { c.DNS->pop_back(); }, false},
      {"another allowed network", [](Config& c) { c.AllowedNetworks->back() = "192.0.3.0/24"; },
       false},
      {"another denied network", [](Config& c) { c.DeniedNetworks = {"10.1.98.0/24"}; }, false},
      {"another management address", [](Config& c) { c.ManagementHTTPSAddresses = {"10.1.0.11"}; },
       false},
      {"another pool start", [](Config& c) { c.PoolStart = "10.8.0.11"; }, false},
      {"another pool end", [](Config& c) { c.PoolEnd = "10.8.0.21"; }, false},
      // The written form counts, not the address or prefix it stands for.
      {"pool start with a leading zero", [](Config& c) { c.PoolStart = "10.8.0.010"; }, false},
      {"prefix length with a leading zero",
       [](Config& c) {
         c.AllowedNetworks = {"10.1.0.0/16", "192.0.2.0/024"};
       },
       false},
      {"DNS server with a trailing space",
       [](Config& c) {
         c.DNS = {"10.1.0.53 ", "10.1.0.54"};
       },
       false},
  };
  for (const auto& c : cases) {
    Config a = base();
    Config b = base();
    // Only b changes; a keeps the base values, so a differing answer can come from this one change
    // alone.
    c.change(b);
    EXPECT_EQ(SharedPoolPolicy(a, b), c.shared) << c.name;
    EXPECT_EQ(SharedPoolPolicy(b, a), c.shared) << c.name << " (reversed)";
  }
}

TEST(SharedPoolPolicy, AbsentAndEmptyListsAgree) {
  Config a = base();
  Config b = base();
  // Clearing only one side would give a mismatch, since base() lists one management address; with
  // both empty the records agree again.
  a.ManagementHTTPSAddresses.clear();
  b.ManagementHTTPSAddresses = {};
  EXPECT_TRUE(SharedPoolPolicy(a, b));
  // One side now has no list at all and the other a list without entries, which takes the
  // comparison through both branches of orEmpty.
  a.DeniedNetworks.reset();
  b.DeniedNetworks = std::vector<std::string>{};
  EXPECT_TRUE(SharedPoolPolicy(a, b));
  EXPECT_TRUE(SharedPoolPolicy(b, a));
}

TEST(SharedPoolPolicy, SameStrings) {
  using L = std::vector<std::string>;
  struct SameCase {
    L x, y;
    bool same;
  };
  // The rows cover both directions of the rule: {"a"} equals {"a", "a", "a"} because three copies
  // collapse to one, while a change of case or a leading space makes a different text.
  const std::vector<SameCase> cases = {
      {{}, {}, true},
      {{"10.0.0.0/8", "10.0.0.0/8", "192.0.2.0/24"}, {"192.0.2.0/24", "10.0.0.0/8"}, true},
      {{"a"}, {"a", "a", "a"}, true},
      {{"a"}, {"A"}, false},
      {{"a"}, {"a", "b"}, false},
      {{"a", "b"}, {"a", "c"}, false},
      {{"a"}, {" a"}, false},
      {{}, {"a"}, false},
  };
  for (const auto& c : cases) {
    // These cases have no name to print, so a failure has to be told apart by the compared values
    // and the row order.
    EXPECT_EQ(sameStrings(c.x, c.y), c.same);
    EXPECT_EQ(sameStrings(c.y, c.x), c.same);
  }
}

}  // namespace
}  // namespace kiv::sslgateway
