/*
 * Checks how the interface firewall's record is stored as JSON and read back. Some tests go
 * through a Server whose state directory lies in a temporary tree, by saving a record or planting
 * bytes and then loading; others hand bytes straight to the decoder. Together they fix the exact
 * text written, what absent or null members mean, which fault is reported first, and that a failed
 * load leaves the file alone. EnableManagement switches the stricter file checks on, so tests set
 * it before loading.
 */
#include "hostnetwork/interface_firewall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

// The accepted form: the prefix, twelve characters with letters in lower case, then ".socket". The
// bad names further down each depart from it in one respect.
const std::string kSocket = "kiv-inside-ssh-0123456789ab.socket";

// Gives the record a value in each of its parts, so that a round trip would show a loss.
interfaceFirewallRecord sample() {
  interfaceFirewallRecord r;
  r.config.Revision = 4;
  r.config.Objects = {{"h", "host", "10.0.0.1", {}}};
  interfacefirewall::Rule rule;
  rule.ID = "web";
  // False is set on purpose: it has to appear in the JSON as false and not be left out.
  rule.Enabled = false;
  rule.Name = "web";
  rule.Action = "permit";
  rule.Protocol = "tcp";
  rule.Source = "@h";
  rule.Destination = "any";
  rule.DestinationPorts = "443";
  r.config.Interfaces = {{"eth1", "deny", true, {rule}}};
  // pending is a copy, so the new revision and the cleared rules below leave config as it was.
  r.pending = r.config;
  r.pending->Revision = 5;
  r.pending->Interfaces[0].Rules.clear();
  // Listed out of order; the written text must have them sorted as br0, eth1, eth2.
  r.bindings = {{"eth2", "no zone"}, {"eth1", "public"}, {"br0", "internal"}};
  r.sockets = {kSocket};
  r.error = "Firewall apply failed";
  return r;
}

class InterfaceFirewallRecord : public ::testing::Test {
 protected:
  InterfaceFirewallRecord() {
    tree.mkdir("state", 0755);
    server.StateDir = tree.path("state");
  }
  std::string path() const { return tree.path("state/interface-firewall.json"); }
  // Plants bytes without going through a save, so a test can load content or modes that a save
  // would not produce.
  std::string put(std::string_view bytes, mode_t mode = 0600) {
    return tree.write("state/interface-firewall.json", bytes, mode);
  }
  // An empty string means the load succeeded.
  std::string loadError() {
    auto r = server.interfaceFirewallLoad();
    return r ? "" : r.error().message();
  }

  kivtest::TempTree tree;
  Server server;
};

TEST_F(InterfaceFirewallRecord, NoFileIsTheEmptyRecordAndWritesNothing) {
  // A missing file is a normal first start in both modes, and loading must not create it.
  for (bool production : {false, true}) {
    server.EnableManagement = production;
    auto r = server.interfaceFirewallLoad();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, interfaceFirewallRecord{});
    EXPECT_NE(::access(path().c_str(), F_OK), 0);
  }
}

TEST_F(InterfaceFirewallRecord, SavedRecordIsWrittenInOrderWithPrivateModeAndReadsBack) {
  const interfaceFirewallRecord r = sample();
  ASSERT_TRUE(server.interfaceFirewallSave(r));
  // Compared byte for byte, so member order counts. The object's empty last field is left out,
  // while the pending configuration's empty rules are written as [].
  EXPECT_EQ(tree.read("state/interface-firewall.json"),
            R"({"config":{"revision":4,"objects":[{"name":"h","type":"host","value":"10.0.0.1"}],)"
            R"("interfaces":[{"name":"eth1","defaultRule":"deny","ssh":true,"rules":[{"id":"web","enabled":false,)"
            R"("name":"web","action":"permit","protocol":"tcp","source":"@h","destination":"any",)"
            R"("destinationPorts":"443"}]}]},"pending":{"revision":5,"objects":[{"name":"h","type":"host",)"
            R"("value":"10.0.0.1"}],"interfaces":[{"name":"eth1","defaultRule":"deny","ssh":true,"rules":[]}]},)"
            R"("bindings":{"br0":"internal","eth1":"public","eth2":"no zone"},)"
            R"("sockets":["kiv-inside-ssh-0123456789ab.socket"],"error":"Firewall apply failed"})");
  // lstat looks at the path itself, so a link in its place would not pass for the file.
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Reading back with the production checks on shows that a saved file satisfies them.
  server.EnableManagement = true;
  auto back = server.interfaceFirewallLoad();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // For an empty record pending, sockets and error vanish, but config with its lists and bindings
  // stay.
  ASSERT_TRUE(server.interfaceFirewallSave(interfaceFirewallRecord{}));
  EXPECT_EQ(tree.read("state/interface-firewall.json"),
            R"({"config":{"revision":0,"objects":[],"interfaces":[]},"bindings":{}})");
}

TEST_F(InterfaceFirewallRecord, AbsentMembersAndNullsReadAsEmpty) {
  // Objects and rules are missing altogether while pending, bindings and sockets are null; both
  // forms must read as empty.
  auto r = interfaceFirewallDecode(
      R"({"config":{"revision":2,"interfaces":[{"name":"eth1","defaultRule":"permit"}]},"pending":null,)"
      R"("bindings":null,"sockets":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->config.Revision, 2);
  EXPECT_TRUE(r->config.Objects.empty());
  ASSERT_EQ(r->config.Interfaces.size(), 1u);
  EXPECT_TRUE(r->config.Interfaces[0].Rules.empty());
  EXPECT_FALSE(r->pending);
  EXPECT_TRUE(r->bindings.empty());
  EXPECT_TRUE(r->sockets.empty());

  auto empty = interfaceFirewallDecode("{}");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, interfaceFirewallRecord{});
}

// A bad socket name wins over a wrongly typed revision, whichever comes first in the text, and
// over an unknown member or trailing data. Only with good names does the trailing data get its own
// message. An empty want means the bytes decode.
TEST_F(InterfaceFirewallRecord, BadSocketNamesFailTheReadAheadOfOtherFaults) {
  const std::string invalid = "Invalid inside SSH recovery socket";
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {R"({"sockets":["kiv-inside-ssh-0123456789AB.socket"]})", invalid},
      {R"({"sockets":["kiv-inside-ssh-0123456789ab"]})", invalid},
      {R"({"sockets":["kiv-inside-ssh-0123456789a.socket"]})", invalid},
      {R"({"sockets":["kiv-inside-ssh-0123456789abc.socket"]})", invalid},
      {R"({"sockets":["kiv-inside-ssh-0123456789ab.socket",""]})", invalid},
      {R"({"sockets":["x"],"config":{"revision":"one"}})", invalid},
      {R"({"config":{"revision":"one"},"sockets":["x"]})", invalid},
      {R"({"unknown":1,"sockets":["kiv-inside-ssh-0123456789aB.socket"]})", invalid},
      {R"({"sockets":["x"]} {"more":1})", invalid},
      {R"({"sockets":["kiv-inside-ssh-0123456789ab.socket"]} {})", "unexpected trailing state"},
      {R"({"sockets":["kiv-inside-ssh-0123456789ab.socket"]})", ""},
  };
  for (const auto& c : cases) {
    auto r = interfaceFirewallDecode(c.bytes);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.bytes;
  }
}

// Unknown members, trailing data, wrong types, an empty file and plain text all fail. The bytes
// are compared after each load, as a damaged record must stay there to be examined and not be
// replaced by an empty one.
TEST_F(InterfaceFirewallRecord, UnreadableRecordsFailAndStayAsTheyWere) {
  const std::string bad[] = {
      R"({"config":{},"extra":1})",
      R"({"config":{}} {})",
      R"({"config":{"objects":[{"name":"h","colour":"red"}]}})",
      R"({"bindings":{"eth1":1}})",
      R"({"pending":[]})",
      "",
      "not json",
  };
  for (const auto& bytes : bad) {
    put(bytes);
    EXPECT_NE(loadError(), "") << bytes;
    EXPECT_EQ(tree.read("state/interface-firewall.json"), bytes);
  }

  // An object with only a revision still counts as a pending configuration, unlike null.
  put(R"({"pending":{"revision":1}})");
  auto pending = server.interfaceFirewallLoad();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->pending);
}

TEST_F(InterfaceFirewallRecord, ProductionChecksRefuseAnUnsafeFile) {
  server.EnableManagement = true;
  // Others may read the file but not write it: 0644 loads, and 0666, which adds write permission
  // for group and others, is refused.
  put("{}", 0644);
  EXPECT_EQ(loadError(), "");
  put("{}", 0666);
  EXPECT_NE(loadError(), "");
  ASSERT_EQ(::unlink(path().c_str()), 0);
  // The link's target holds a valid record, so the refusal must come from the link itself.
  tree.write("state/elsewhere.json", "{}");
  ASSERT_EQ(::symlink(tree.path("state/elsewhere.json").c_str(), path().c_str()), 0);
  EXPECT_NE(loadError(), "");
  server.EnableManagement = false;
  EXPECT_NE(loadError(), "");  // never followed
}

}  // namespace
}  // namespace kiv::hostnetwork
