/*
 * Drives the creation of a saved profile for a new Ethernet adapter against a scripted host. The
 * fixture gives a Server a temporary state directory and a runner that answers `ip` and nmcli
 * calls by their argument vectors. Tests change the fake's fields between calls, then look at the
 * recorded `connection add` vectors and at the bytes of the intents journal. A successful add
 * leaves its UUID in the fake, so a later call in the same test finds the profile there.
 */
#include "hostnetwork/ethernet_provision.h"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using platform::CommandResult;
using platform::Context;

TEST(SixByteMACTest, AcceptsTheThreeFormsInEitherCase) {
  // The first three rows end in one spelling. The others each miss a valid form by one step: five
  // or seven bytes, mixed separators, a digit that is not hex, a fourth dotted group, no
  // separators, a leading space, nothing at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"52:54:00:ab:cd:ef", "52:54:00:ab:cd:ef"},
      {"52-54-00-AB-CD-EF", "52:54:00:ab:cd:ef"},
      {"5254.00Ab.cdEF", "52:54:00:ab:cd:ef"},
      {"52:54:00:ab:cd", ""},
      {"52:54:00:ab:cd:ef:01", ""},
      {"52:54-00:ab:cd:ef", ""},
      {"52:54:00:ab:cd:eg", ""},
      {"5254.00ab.cdef.0102", ""},
      {"525400abcdef", ""},
      {" 52:54:00:ab:cd:ef", ""},
      {"", ""},
  };
  // A refusal is nullopt and is compared as "", which no accepted address can equal.
  for (const auto& [in, want] : cases) EXPECT_EQ(sixByteMAC(in).value_or(""), want) << in;
}

// Already lower case with ":", so it can be compared directly with the journal and with the nmcli
// arguments.
constexpr char kMAC[] = "52:54:00:ab:cd:ef";
constexpr char kName[] = "eth3";

// A host with one adapter, eth3, as `ip` and nmcli show it; `connection add`
// saves the profile it describes, unless told to fail.
class FakeHost {
 public:
  // What the link listing reports now; changing it between two calls plays an adapter swapped
  // under the same name.
  std::string mac = kMAC;
  std::string kind;    // link kind, "" for an adapter
  std::string master;  // its master, "" for none
  // Scope of the single inet6 address the fake reports for eth3.
  std::string scope = "link";
  bool addFails = false;
  std::string saved;  // UUID of the saved profile, "" while there is none
  // Each `connection add` vector in call order, failed ones included, since it is stored before
  // addFails is looked at.
  std::vector<std::vector<std::string>> adds;

  // The runner keeps a pointer to this object, so the fake must outlive each call made through it.
  // The lock covers one whole answer, which keeps saved and adds consistent if commands come from
  // several threads.
  Runner runner() {
    return [this](const Context&, const std::string& program, const std::vector<std::string>& a) {
      std::lock_guard l(mu_);
      return answer(program, a);
    };
  }

 private:
  CommandResult ok(std::string out) { return {std::move(out), std::nullopt}; }

  CommandResult answer(const std::string& program, const std::vector<std::string>& a) {
    // Vectors must match in full and in order. A command the fake does not know ends in an error,
    // so a changed call in the server shows up as a failing test.
    const auto is = [&](std::vector<std::string> want) { return a == want; };
    if (program == "/usr/sbin/ip" && is({"-N", "-d", "-j", "link", "show"})) {
      json::Value eth{{"ifindex", 3}, {"ifname", kName}, {"address", mac}};
      // These keys are left out when unset, so the plain adapter has neither linkinfo nor master.
      if (!kind.empty()) eth["linkinfo"] = {{"info_kind", kind}};
      if (!master.empty()) eth["master"] = master;
      return ok(json::Value::array({json::Value{{"ifindex", 1}, {"ifname", "lo"}, {"address", "00:00:00:00:00:00"}},
                                    eth})
                    .dump());
    }
    if (program == "/usr/sbin/ip" && is({"-j", "address", "show", "dev", kName}))
      return ok(fmt::format(R"([{{"ifname":"eth3","addr_info":[{{"family":"inet6","scope":"{}"}}]}}])", scope));
    if (program != "/usr/bin/nmcli") return {"", platform::Error("unexpected program")};
    if (is({"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"})) return ok("eth3:ethernet:disconnected\n");
    if (is({"-g", "GENERAL.CON-UUID", "device", "show", kName})) return ok("\n");
    // With nothing saved this is a lone line feed, an empty list of connections.
    if (is({"-g", "UUID", "connection", "show"})) return ok(saved + "\n");
    // The questions about one profile are answered only for the UUID that was added; before that
    // they fall through to the error at the end.
    if (!saved.empty() && is({"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", saved}))
      return ok("eth3\n802-3-ethernet\n");
    if (!saved.empty() &&
        is({"-g", "connection.type,connection.master,connection.slave-type", "connection", "show", "uuid", saved}))
      return ok("802-3-ethernet\n\n\n");
    // Matched by length, first argument and final UUID only; the arguments between are not
    // checked.
    if (!saved.empty() && a.size() == 9 && a[0] == "-t" && a.back() == saved)
      return ok("ipv4.method:auto\nipv4.addresses:\nipv4.gateway:\nipv4.dns:\nipv4.ignore-auto-dns:no\nipv4.routes:\n");
    if (a.size() > 2 && a[0] == "connection" && a[1] == "add") {
      adds.push_back(a);
      if (addFails) return {"Error: failed", platform::Error("exit status 1")};
      // Index 8 is "connection.uuid" and 9 its value, an order the first test pins by comparing
      // the whole vector.
      saved = a[9];
      return ok("");
    }
    return {"", platform::Error("unexpected nmcli call")};
  }

  std::mutex mu_;
};

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = host.runner();
  }
  std::string intents() const { return tree.path("state/ethernet-profiles.json"); }
  platform::Result<Request> provision(const std::string& mac = kMAC) {
    return server.provisionEthernetProfile(Context::background(), kName, mac);
  }
  std::string error(const platform::Result<Request>& r) { return r ? "" : r.error().message(); }

  kivtest::TempTree tree;
  // Declared before server and so destroyed after it, because server.Run points into this object.
  FakeHost host;
  Server server;
};

TEST_F(ProvisionTest, JournalsTheUUIDBeforeCreatingTheProfileAndCreatesItOnce) {
  // Submitted in upper case; the journal and the nmcli call below must both hold the lower-case
  // form.
  auto config = provision("52:54:00:AB:CD:EF");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->interface, kName);
  EXPECT_EQ(config->method, "dhcp");
  ASSERT_EQ(host.adds.size(), 1u);
  const std::string uuid = host.saved;
  EXPECT_EQ(host.adds[0],
            (std::vector<std::string>{"connection", "add", "type", "ethernet", "con-name", "kiv-ethernet-eth3",
                                      "ifname", "eth3", "connection.uuid", uuid, "802-3-ethernet.mac-address", kMAC,
                                      "connection.autoconnect", "no", "ipv4.method", "auto", "ipv4.never-default",
                                      "no", "ipv6.method", "disabled"}));
  // Compared byte for byte: compact, keys in this order, and the intent still present after the
  // creation succeeded.
  EXPECT_EQ(tree.read("state/ethernet-profiles.json"),
            R"({"format":1,"profiles":{"eth3":{"mac":"52:54:00:ab:cd:ef","uuid":")" + uuid + R"("}}})");
  struct stat st{};
  ASSERT_EQ(::stat(intents().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The profile exists now: a second request only reads it back.
  auto again = provision();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *config);
  EXPECT_EQ(host.adds.size(), 1u);
}

TEST_F(ProvisionTest, ARetryAfterAFailedCreationUsesTheJournaledUUIDAndANewAdapterANewOne) {
  host.addFails = true;
  EXPECT_EQ(error(provision()), "could not prepare the Ethernet profile; refresh and retry");
  const std::string journaled = tree.read("state/ethernet-profiles.json");
  ASSERT_EQ(host.adds.size(), 1u);
  const std::string first = host.adds[0][9];
  // The UUID nmcli was given is in the journal although the creation failed, so the entry does not
  // depend on that command's success.
  EXPECT_NE(journaled.find(first), std::string::npos) << journaled;

  EXPECT_EQ(error(provision()), "could not prepare the Ethernet profile; refresh and retry");
  ASSERT_EQ(host.adds.size(), 2u);
  EXPECT_EQ(host.adds[1][9], first);

  // The adapter was swapped for another under the same name.
  host.mac = "52:54:00:00:00:01";
  // The request still names the old MAC while the host reports the new one. It is refused before a
  // third add, as the count of 3 after the next success shows.
  EXPECT_EQ(error(provision()), "interface hardware changed; refresh before configuring it");
  host.addFails = false;
  ASSERT_TRUE(provision("52:54:00:00:00:01"));
  ASSERT_EQ(host.adds.size(), 3u);
  // The journaled intent for eth3 belongs to the old MAC, so its UUID must not pass to the new
  // hardware.
  EXPECT_NE(host.adds[2][9], first);
  EXPECT_EQ(host.adds[2][11], "52:54:00:00:00:01");
}

TEST_F(ProvisionTest, RefusesAdaptersThatMayNotGetAGeneratedProfile) {
  struct Case {
    std::string what;
    std::function<void(FakeHost&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"veth", [](FakeHost& h) { h.kind = "veth"; }, "only an independent Ethernet adapter can be prepared"},
      {"enslaved", [](FakeHost& h) { h.master = "br0"; }, "only an independent Ethernet adapter can be prepared"},
      {"global address", [](FakeHost& h) { h.scope = "global"; },
       "an interface with existing addresses requires its original profile"},
      {"short address", [](FakeHost& h) { h.mac = "0a:0b"; }, "interface hardware changed; refresh before configuring it"},
  };
  for (const auto& c : cases) {
    // A fresh fake hides the fixture's, so each case differs from the plain adapter in one
    // property. server.Run must be set again each round, since the previous runner points to a
    // fake that is gone.
    FakeHost host;
    c.set(host);
    server.Run = host.runner();
    // The short case asks for six valid bytes that begin with the adapter's two, so a comparison
    // by prefix or with zero padding would wrongly match.
    EXPECT_EQ(error(server.provisionEthernetProfile(Context::background(), kName,
                                                    c.what == "short address" ? "0a:0b:00:00:00:00" : kMAC)),
              c.message)
        << c.what;
    EXPECT_TRUE(host.adds.empty()) << c.what;
  }
  // The candidate test on its own reads the same.
  FakeHost shortMAC;
  shortMAC.mac = "0a:0b";
  server.Run = shortMAC.runner();
  // With no requested MAC to compare against, the short address is reported as missing identity,
  // not as changed hardware. Below, lo is listed by the fake but refused, while eth4 is not listed
  // at all.
  EXPECT_EQ(server.newEthernetCandidate(Context::background(), kName).error().message(),
            "Ethernet hardware identity unavailable");
  EXPECT_EQ(server.newEthernetCandidate(Context::background(), "lo").error().message(),
            "select a physical Ethernet interface");
  EXPECT_EQ(server.newEthernetCandidate(Context::background(), "eth4").error().message(),
            "select a managed Ethernet interface");
  // Only link and host scope addresses leave an adapter new.
  FakeHost linkLocal;
  server.Run = linkLocal.runner();
  EXPECT_EQ(server.newEthernetCandidate(Context::background(), kName).value_or("refused"), kMAC);
  // All the cases share the fixture's state directory, so this shows that none of the refusals,
  // nor the candidate test itself, wrote an intent.
  EXPECT_FALSE(platform::lstatPath(intents()));
}

TEST_F(ProvisionTest, RolesAndRoutingKeepTheirInterfaces) {
  server.RoleConfigPath = tree.write("roles.json", R"({"managementInterface":"mgmt0","wanInterface":"eth3","lanInterfaces":["eth1"]})");
  EXPECT_EQ(error(provision()), "restore the existing management or WAN profile from the console");
  // Without this the role refusal could hide the routing refusals tested next.
  server.RoleConfigPath.clear();

  RoutingPlan plan = testplans::basic();
  // eth3 becomes a member of a VRF in the active record, which is the first way routing can hold
  // it.
  plan.vrfs[0].interfaces = {"eth1", "eth3"};
  routingState owned;
  owned.active = testrecords::record(plan);
  ASSERT_TRUE(server.routingSave(owned));
  EXPECT_EQ(error(provision()), "interface belongs to routing or recovery is pending");

  // This state has no active record, only an unfinished transaction, and that alone is enough to
  // refuse.
  routingState pending;
  pending.transaction = testrecords::transaction(testrecords::record(testplans::basic()), std::nullopt);
  ASSERT_TRUE(server.routingSave(pending));
  EXPECT_EQ(error(provision()), "interface belongs to routing or recovery is pending");
  EXPECT_TRUE(host.adds.empty());
  EXPECT_FALSE(platform::lstatPath(intents()));
}

TEST_F(ProvisionTest, RefusesABrokenIntentsJournalAndLeavesIt) {
  // Builds lan0 to lan255 with last MAC bytes 00 to ff: 256 valid entries, none of them eth3, so
  // the request would need one more.
  std::string full = R"({"format":1,"profiles":{)";
  for (int i = 0; i < 256; ++i)
    full += fmt::format(R"({}"lan{}":{{"mac":"52:54:00:00:01:{:02x}","uuid":"{}"}})", i ? "," : "", i, i,
                        testrecords::uuid(i));
  full += "}}";
  const std::string journal = "invalid Ethernet profile intent journal";
  const std::string entry = "invalid Ethernet profile intent";
  struct Case {
    std::string content;
    std::string message;
  };
  // Faults of the document as a whole give the first message, faults of one entry the second. A
  // missing format is refused although the struct defaults it to 1. The padded row is valid JSON,
  // but its 26 + 65536 bytes exceed the read limit.
  const std::vector<Case> cases = {
      {R"({"format":2,"profiles":{}})", journal},
      {R"({"format":1,"profiles":null})", journal},
      {R"({"format":1})", journal},
      {R"({"profiles":{}})", journal},
      {R"({"format":1,"profiles":{},"extra":1})", journal},
      {R"({"format":1,"profiles":{}} {})", journal},
      {"{\"format\":1,\"profiles\":{}}" + std::string(65536, ' '), journal},
      {R"({"format":1,"profiles":{"eth 1":{"mac":"52:54:00:00:00:01","uuid":")" + testrecords::uuid(1) + R"("}}})", entry},
      {R"({"format":1,"profiles":{"eth1":{"mac":"52:54:00:00:00","uuid":")" + testrecords::uuid(1) + R"("}}})", entry},
      {R"({"format":1,"profiles":{"eth1":{"mac":"52:54:00:00:00:01","uuid":"x"}}})", entry},
      {R"({"format":1,"profiles":{"eth1":null}})", entry},
      // 256 intents are the most; a 257th name is refused.
      {full, "too many Ethernet profile intents"},
  };
  for (const auto& c : cases) {
    tree.write("state/ethernet-profiles.json", c.content);
    EXPECT_EQ(error(provision()), c.message) << c.content.substr(0, 80);
    // EXPECT_TRUE on the comparison keeps a failure from printing the content, which can exceed 64
    // KiB.
    EXPECT_TRUE(tree.read("state/ethernet-profiles.json") == c.content) << c.content.substr(0, 80);
  }
  // Only kiv-network writes it, 0600: any bit for group or others is a file
  // changed by someone else.
  tree.write("state/ethernet-profiles.json", R"({"format":1,"profiles":{}})", 0640);
  EXPECT_EQ(error(provision()), journal);
  ASSERT_EQ(::unlink(intents().c_str()), 0);
  // A directory at the journal's path must not pass for a missing journal. Its mode 0700 has no
  // group or other bits, so the refusal cannot come from the permission rule.
  ASSERT_EQ(::mkdir(intents().c_str(), 0700), 0);
  EXPECT_EQ(error(provision()), journal);
  EXPECT_TRUE(host.adds.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
