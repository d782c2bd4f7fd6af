/*
 * Runs membershipPrepareGenerated against a FakeHost in a table of cases. A case starts from a
 * generated profile on lan5 that would be saved, then its edit changes the host or the policy
 * handed in. The result is checked twice: by the error text and by the list of changes made on the
 * host.
 */
#include "hostnetwork/ethernet_generated.h"

#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testrecords::uuid;

Context ctx() { return Context::background().withTimeout(30s); }

const std::string U = uuid(5);

TEST(MembershipPrepareGenerated, Cases) {
  struct Case {
    std::string name;
    // Runs after the policy has been read from the host, so a change to the vector makes the
    // caller's copy differ from what the host reports.
    std::function<void(testhost::FakeHost&, std::vector<std::string>&)> edit;
    std::string error;  // empty: passes
    // Independent of the error: when the policy is found to have moved, the save has already been
    // made.
    bool saves;         // the profile was saved under its name
  };
  const std::string refused = "preserved membership requires a saved unmodified NetworkManager profile";
  // The flags are sums of bits. 7 is unsaved, generated and volatile; 11 is unsaved, generated and
  // external, which brings in the address check; 19 is 3 plus the undefined bit 16. The moved
  // policy is staged by changing the caller's copy instead of the host, which gives the same
  // mismatch on the second reading.
  const std::vector<Case> cases = {
      {"saved", [](testhost::FakeHost& h, auto&) { h.profiles[uuid(5)].flags = 0; }, "", false},
      {"generated", [](testhost::FakeHost&, auto&) {}, "", true},
      {"generated, volatile", [](testhost::FakeHost& h, auto&) { h.profiles[uuid(5)].flags = 7; }, "", true},
      {"external without global address",
       [](testhost::FakeHost& h, auto&) {
         h.profiles[uuid(5)].flags = 11;
         h.addresses["lan5"] = R"([{"ifname":"lan5","addr_info":[{"scope":"link"}]}])";
       },
       "", true},
      {"external with a global address",
       [](testhost::FakeHost& h, auto&) {
         h.profiles[uuid(5)].flags = 11;
         h.addresses["lan5"] = R"([{"ifname":"lan5","addr_info":[{"scope":"global"}]}])";
       },
       "save the existing addressed Ethernet configuration before assigning its VRF", false},
      {"external, listing of two links",
       [](testhost::FakeHost& h, auto&) {
         h.profiles[uuid(5)].flags = 11;
         h.addresses["lan5"] = R"([{"ifname":"lan5"},{"ifname":"lan6"}])";
       },
       "new Ethernet address observation unavailable", false},
      {"unsaved only", [](testhost::FakeHost& h, auto&) { h.profiles[uuid(5)].flags = 1; }, refused, false},
      {"unknown flag", [](testhost::FakeHost& h, auto&) { h.profiles[uuid(5)].flags = 19; }, refused, false},
      {"not ethernet", [](testhost::FakeHost&, auto& p) { p[0] = "vlan"; }, refused, false},
      {"other interface", [](testhost::FakeHost&, auto& p) { p[1] = "lan6"; }, refused, false},
      {"policy of another shape", [](testhost::FakeHost&, auto& p) { p.push_back("x"); }, refused, false},
      {"save refused",
       [](testhost::FakeHost& h, auto&) {
         // The key is the whole command line, so it has to match the command in the code word for
         // word.
         h.failing.insert("nmcli connection modify uuid " + uuid(5) + " connection.interface-name lan5");
       },
       "could not save the new Ethernet profile; refresh before retrying", false},
      {"policy moved meanwhile", [](testhost::FakeHost&, auto& p) { p[7] = "192.0.2.53"; },
       "Ethernet policy changed while saving its new profile; inspect before retrying", true},
  };
  for (const auto& c : cases) {
    // A new host and server for each case, so that changes holds nothing from the case before.
    testhost::FakeHost host;
    host.ethernet(U, "lan5", "");
    host.profiles[U].flags = kProfileUnsaved | kProfileGenerated;
    host.port("lan5", U);
    auto policy = host.policy(U);
    c.edit(host, policy);
    Server server;
    server.Run = host.runner();
    auto st = membershipPrepareGenerated(server, ctx(), "lan5", U, policy);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // A case that passes unexpectedly ends the whole test, as there is no error to read from it.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    const std::vector<std::string> save = {"nmcli connection modify uuid " + U + " connection.interface-name lan5"};
    // Compares the full list, so a second or different change fails as well as a missing one. A
    // save that the host refused does not count as a change.
    EXPECT_EQ(host.changes, c.saves ? save : std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
