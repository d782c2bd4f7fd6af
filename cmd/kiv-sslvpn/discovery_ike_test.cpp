/*
 * Checks how a committed plan of IKE profiles becomes discovery entries. A small valid plan is
 * built in memory, and each case spoils one thing in a copy and compares the ids that remain. The
 * socket probe and the address lookup are passed in as functions, so these cases need neither a
 * running daemon nor real interfaces. The same plan is then read from a temporary directory, to
 * test file modes, links, sizes and changes during a read. Last, the two real probes run against a
 * Unix socket and a TUN device, which takes the right to create network devices.
 */
#include "kiv-sslvpn/discovery.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/process.h"

namespace kiv::sslgateway {
namespace {

namespace json = platform::json;

// The host part equals the outside_address in planProfile; a profile is listed when the two agree.
const std::string kListen = "203.0.113.5:443";

// Passes every condition the cases below test. The member "unlisted" is one the catalogue does not
// read, so giving it another type must change nothing.
json::Value planProfile(const std::string& id, const std::string& name) {
  return json::Value{{"id", id},
                     {"name", name},
                     {"enabled", true},
                     {"kind", "remote-access"},
                     {"outside_address", "203.0.113.5"},
                     {"inside_interface", "lan0"},
                     {"auth_method", "eap-local"},
                     {"local_id", "vpn.example"},
                     {"remote_id", "%any"},
                     {"ike_proposal", "aes256gcm16-prfsha384-ecp384"},
                     {"esp_proposal", "aes256gcm16-ecp384"},
                     {"ppk", {{"mode", "disabled"}}},
                     {"unlisted", {1, 2, 3}}};
}

// The socket path is built from the id, so a case with a bad id still has a matching path and is
// refused for the id alone.
json::Value planGroup(const std::string& id, std::vector<std::string> profiles) {
  return json::Value{
      {"id", id}, {"socket", "/run/kiv-vpn-profiles/" + id + "/charon.vici"}, {"profiles", std::move(profiles)}};
}

json::Value plan() {
  return json::Value{{"version", 3},
                     {"plan",
                      {{"profiles", {planProfile("p1", "Road warriors"), planProfile("p2", "Partners")}},
                       {"groups", {planGroup("0123456789ab", {"p1", "p2"})}}}}};
}

// Every socket answers; lan0 has an address, everything else none.
bool anySocket(const std::string&) { return true; }
// An empty string means no usable address, which is how the lan9 case loses its profile.
std::string lookup(const std::string& name) { return name == "lan0" ? "192.168.10.1" : ""; }

// Keeps the order of the list, so comparing the result also checks the order of the entries.
std::vector<std::string> ids(const std::vector<DiscoveryProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.ID);
  return out;
}

TEST(IKECatalogue, EntriesOfTheCommittedPlan) {
  auto list = catalogIKEProfiles(kListen, json::encode(plan()), anySocket, lookup);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"ike-p1", "ike-p2"}));
  // Comparing the encoded text also fixes the member order and shows that nothing else is sent.
  // The plan's local_id appears as remote_id, since the client sees the gateway from the other
  // side, and "%any" is not passed on.
  EXPECT_EQ(json::encode(toValue(list[0])),
            R"({"id":"ike-p1","name":"Road warriors","protocol":"ikev2","auth_method":"username-password",)"
            R"("eap_method":"gtc","remote_id":"vpn.example","probe_target":"192.168.10.1",)"
            R"("proposal":"aes256gcm16-prfsha384-ecp384","esp_proposal":"aes256gcm16-ecp384"})");
}

// Two kinds of outcome: a condition of one profile drops that profile and leaves ike-p2, while a
// plan of bad shape, size or type lists nothing, even for its sound profiles.
TEST(IKECatalogue, WhatListsNothingOrLeavesAProfileOut) {
  const struct {
    const char* what;
    std::function<void(json::Value&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"certificate, named client",
       [](json::Value& v) {
         v["plan"]["profiles"][0]["auth_method"] = "certificate";
         v["plan"]["profiles"][0]["remote_id"] = "alice@example";
       },
       {"ike-p1", "ike-p2"}},
      {"other auth method", [](json::Value& v) { v["plan"]["profiles"][0]["auth_method"] = "psk"; }, {"ike-p2"}},
      {"disabled", [](json::Value& v) { v["plan"]["profiles"][0]["enabled"] = false; }, {"ike-p2"}},
      {"site to site", [](json::Value& v) { v["plan"]["profiles"][0]["kind"] = "site-to-site"; }, {"ike-p2"}},
      {"other outside address", [](json::Value& v) { v["plan"]["profiles"][0]["outside_address"] = "203.0.113.6"; },
       {"ike-p2"}},
      {"ppk required", [](json::Value& v) { v["plan"]["profiles"][0]["ppk"]["mode"] = "required"; }, {"ike-p2"}},
      {"no ppk member", [](json::Value& v) { v["plan"]["profiles"][0].erase("ppk"); }, {"ike-p1", "ike-p2"}},
      {"name with a trailing space", [](json::Value& v) { v["plan"]["profiles"][0]["name"] = "Road "; }, {"ike-p2"}},
      {"name of 81 characters", [](json::Value& v) { v["plan"]["profiles"][0]["name"] = std::string(81, 'n'); },
       {"ike-p2"}},
      {"inside interface without address",
       [](json::Value& v) { v["plan"]["profiles"][0]["inside_interface"] = "lan9"; }, {"ike-p2"}},
      {"not in any group", [](json::Value& v) { v["plan"]["groups"][0]["profiles"] = {"p2"}; }, {"ike-p2"}},
      {"group id in capitals",
       [](json::Value& v) { v["plan"]["groups"][0] = planGroup("0123456789AB", {"p1", "p2"}); }, {}},
      {"group id too short", [](json::Value& v) { v["plan"]["groups"][0] = planGroup("0123456789a", {"p1", "p2"}); },
       {}},
      {"other socket path", [](json::Value& v) { v["plan"]["groups"][0]["socket"] = "/run/other/charon.vici"; }, {}},
      {"wrong type of a read member", [](json::Value& v) { v["plan"]["profiles"][1]["enabled"] = "yes"; }, {}},
      {"wrong type of an unread member", [](json::Value& v) { v["plan"]["profiles"][1]["unlisted"] = "x"; },
       {"ike-p1", "ike-p2"}},
      {"33 profiles",
       [](json::Value& v) {
         // The two base profiles and 31 more make 33. The added ones are in no group, so if the
         // number did not matter p1 and p2 would still be listed.
         for (int i = 0; i < 31; ++i) v["plan"]["profiles"].push_back(planProfile("x" + std::to_string(i), "X"));
       },
       {}},
      {"9 groups",
       [](json::Value& v) {
         // One base group and eight more make nine. Eleven zeros and a digit give ids of twelve
         // characters, so the number of groups is the reason for the refusal.
         for (int i = 0; i < 8; ++i) v["plan"]["groups"].push_back(planGroup("00000000000" + std::to_string(i), {}));
       },
       {}},
      {"no plan", [](json::Value& v) { v.erase("plan"); }, {}},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case, so no change carries over to the next.
    auto v = plan();
    c.change(v);
    EXPECT_EQ(ids(catalogIKEProfiles(kListen, json::encode(v), anySocket, lookup)), c.want) << c.what;
  }
  auto certificate = plan();
  certificate["plan"]["profiles"][0]["auth_method"] = "certificate";
  certificate["plan"]["profiles"][0]["remote_id"] = "alice@example";
  // front() needs a list that is not empty; the first case of the table makes the same change and
  // expects two entries.
  auto entry = catalogIKEProfiles(kListen, json::encode(certificate), anySocket, lookup).front();
  EXPECT_EQ(entry.AuthMethod, "certificate");
  EXPECT_EQ(entry.EAPMethod, "");
  EXPECT_EQ(entry.ClientID, "alice@example");

  // A group whose instance does not answer activates nothing.
  EXPECT_TRUE(catalogIKEProfiles(kListen, json::encode(plan()), [](const std::string&) { return false; }, lookup)
                  .empty());
  EXPECT_TRUE(catalogIKEProfiles(kListen, "not json", anySocket, lookup).empty());
  std::string big = json::encode(plan());
  // Padding with spaces leaves the JSON valid, so the length, one byte over the limit, is what
  // refuses it.
  big.resize(kMaxPlanBytes + 1, ' ');
  EXPECT_TRUE(catalogIKEProfiles(kListen, big, anySocket, lookup).empty());
}

class PlanFiles : public ::testing::Test {
 protected:
  std::vector<std::string> listed() {
    // The probe and the lookup are the agreeable ones, so the outcome depends on the files alone.
    return ids(activeIKEProfilesFrom(tree_.root(), kListen, anySocket, lookup));
  }
  const std::string committed_ = json::encode(plan());
  kivtest::TempTree tree_;
};

// The steps build on each other: each starts from the files the one before it left.
TEST_F(PlanFiles, PendingChangeOrDoubtfulFilesListNothing) {
  const std::vector<std::string> both = {"ike-p1", "ike-p2"};
  EXPECT_TRUE(listed().empty()) << "no committed plan";
  tree_.write("committed.json", committed_);
  EXPECT_EQ(listed(), both);
  tree_.write("pending.json", committed_);
  EXPECT_EQ(listed(), both) << "identical pending plan";
  // The added space means nothing in JSON, so this shows that the two plans are compared byte by
  // byte.
  tree_.write("pending.json", committed_ + " ");
  EXPECT_TRUE(listed().empty()) << "a change under way";
  // The content is the committed one again, so the mode alone makes the difference.
  tree_.write("pending.json", committed_, 0644);
  EXPECT_TRUE(listed().empty()) << "an unreadable pending plan";
  // With the pending plan gone, the following steps test the committed file by itself.
  std::filesystem::remove(tree_.path("pending.json"));

  tree_.write("committed.json", committed_, 0644);
  EXPECT_TRUE(listed().empty()) << "mode 0644";
  std::string big = committed_;
  big.resize(kMaxPlanBytes + 1, ' ');
  tree_.write("committed.json", big);
  EXPECT_TRUE(listed().empty()) << "262,145 bytes";
  std::filesystem::remove(tree_.path("committed.json"));
  // The link leads to a plan that would be accepted, so being a link is the only reason to refuse
  // it.
  tree_.write("real.json", committed_);
  std::filesystem::create_symlink(tree_.path("real.json"), tree_.path("committed.json"));
  EXPECT_TRUE(listed().empty()) << "a symbolic link";
}

TEST_F(PlanFiles, PlanChangingWhileReadListsNothing) {
  tree_.write("committed.json", committed_);
  bool changed = false;
  // The probe is called in the middle of a listing, after the plan was read, which lets it change
  // the file at that moment. The flag limits this to one change, so the second listing finds a
  // stable file and succeeds.
  auto probe = [&](const std::string&) {
    if (!changed) tree_.write("committed.json", committed_ + "\n");
    changed = true;
    return true;
  };
  EXPECT_TRUE(activeIKEProfilesFrom(tree_.root(), kListen, probe, lookup).empty());
  EXPECT_EQ(ids(activeIKEProfilesFrom(tree_.root(), kListen, probe, lookup)),
            (std::vector<std::string>{"ike-p1", "ike-p2"}));
}

TEST(SocketProbe, AnswersOnlyWhileSomethingListens) {
  kivtest::TempTree tree;
  const std::string path = tree.path("charon.vici");
  EXPECT_FALSE(probeSocket(path));
  auto l = platform::http::listenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(probeSocket(path));
}

void ip(std::vector<std::string> args) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(30)),
                                "/usr/sbin/ip", args);
  // A failed ASSERT returns from this helper and not from the test that called it.
  ASSERT_FALSE(r.error) << args[0] << ": " << r.output;
}

TEST(ProbeTargets, InterfaceAddresses) {
  // The sandbox's own network namespace.
  EXPECT_EQ(tunnelProbeTarget("lo"), "");
  EXPECT_EQ(interfaceIPv4("lo"), "");
  EXPECT_EQ(tunnelProbeTarget("no-such-interface"), "");
  EXPECT_EQ(interfaceIPv4("no-such-interface"), "");
  ip({"tuntap", "add", "dev", "probe0", "mode", "tun"});
  EXPECT_EQ(tunnelProbeTarget("probe0"), "") << "no address";
  ip({"addr", "add", "169.254.0.1/32", "dev", "probe0"});
  ip({"addr", "add", "192.0.2.1/24", "dev", "probe0"});
  ip({"addr", "add", "10.200.0.1/32", "dev", "probe0"});
  EXPECT_EQ(tunnelProbeTarget("probe0"), "10.200.0.1");
  EXPECT_EQ(interfaceIPv4("probe0"), "192.0.2.1");
  ip({"addr", "add", "10.200.0.2/32", "dev", "probe0"});
  EXPECT_EQ(tunnelProbeTarget("probe0"), "") << "two /32 addresses";
  // A device added by "ip tuntap" stays until it is deleted.
  ip({"link", "del", "probe0"});
}

}  // namespace
}  // namespace kiv::sslgateway
