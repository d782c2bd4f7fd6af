// Interface display names: the label and MAC rules, the label file, the
// inventory decoration and the optimistic change route.
#include "management/interface_labels.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "management/admin_testing.h"
#include "management/network_testing.h"

namespace kiv::management {
namespace {

// Checks the label and MAC rules as plain functions, then drives the rename route and the
// inventory request against a scripted network answer. A test changes the hardware by scripting
// another inventory before its next request. Labels live in one JSON file in a temporary tree,
// which the tests also read, plant or spoil directly. Each rename names the label it expects to
// replace, so the order of calls within a test matters.
TEST(InterfaceLabelRulesTest, Labels) {
  std::string grin;  // U+1F600, four bytes
  grin = "\xF0\x9F\x98\x80";
  std::string sixtyFour;
  // Each round adds two code points in 2 + 4 bytes, so the text ends at 64 code points but 192
  // bytes. A limit counted in bytes would refuse it; the later case with one "x" more is 65 code
  // points and must fail.
  for (int i = 0; i < 32; ++i) sixtyFour += "\xC3\xA9" + grin;  // é and a grin: 64 code points
  struct Case {
    std::string label;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Uplink to core", true},
      {sixtyFour, true},
      {sixtyFour + "x", false},
      {"tab\there", false},
      {"zero\xE2\x80\x8Bwidth", false},  // U+200B, a format character
      {"soft\xC2\xAD" "hyphen", false},  // U+00AD, a format character
      {"nel\xC2\x85", false},            // U+0085, a control character
      {"del\x7F", false},
      {" lead", false},
      {"trail\xC2\xA0", false},   // U+00A0 is white space
      {"\xE3\x80\x80ideo", false},  // U+3000 is white space
      {"in\xC2\xA0" "side", true},
      {"bad\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validInterfaceLabel(c.label), c.valid) << c.label;
}

TEST(InterfaceLabelRulesTest, MACs) {
  for (std::string ok : {"", "00:1a:2b:3c:4d:5e", "ff:ff:ff:ff:ff:ff"}) EXPECT_TRUE(validLabelMAC(ok)) << ok;
  // Each text breaks the form in one way: upper case, dashes, dotted groups, five pairs, eight
  // pairs, a digit that is not hexadecimal, and a leading space.
  for (std::string bad : {"00:1A:2b:3c:4d:5e", "00-1a-2b-3c-4d-5e", "001a.2b3c.4d5e", "00:1a:2b:3c:4d",
                          "00:1a:2b:3c:4d:5e:6f:70", "00:1a:2b:3c:4d:5g", " 00:1a:2b:3c:4d:5e"})
    EXPECT_FALSE(validLabelMAC(bad)) << bad;
}

// The two addresses differ in the last digit only. This one belongs to eth0 in the starting
// inventory; the other plays the exchanged card.
constexpr char kMAC0[] = "00:1a:2b:3c:4d:5e";
constexpr char kMAC1[] = "00:1a:2b:3c:4d:5f";

class InterfaceLabelsTest : public testing::NetworkAdminTest {
 protected:
  void SetUp() override {
    NetworkAdminTest::SetUp();
    // One interface has an address and the other has none, so both kinds of binding can be tried.
    inventory(R"({"interfaces":[{"name":"eth0","mac":"00:1a:2b:3c:4d:5e"},{"name":"eth1","mac":""}],)"
              R"("networkBusy":false})");
  }
  // The scripted answer serves every following request until the next call, so one call covers
  // both a rename and the listing after it.
  void inventory(std::string body) { network_->answer(200, std::move(body)); }
  // Sends `mac` and `previous` exactly as given, so a test can present stale or malformed values.
  // An empty `previous` claims that the interface has no label yet.
  testing::FakeResponse label(const std::string& iface, const std::string& mac, const std::string& text,
                              const std::string& previous) {
    return serve("PUT", "/api/network/interface-label",
                 json::encode(json::Value{
                     {"interface", iface}, {"mac", mac}, {"label", text}, {"previousLabel", previous}}));
  }
  std::string file() const { return tree_.path("state/interface-labels.json"); }
  // Only for inventories that should answer 200; tests of other answers call serve themselves.
  json::Value listed() {
    auto w = serve("GET", "/api/network");
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body).value();
  }
};

// One label file lives through the whole test, and each step starts from what the last one saved.
TEST_F(InterfaceLabelsTest, NamingShowsInTheInventoryAndStaleChangesAreRefused) {
  // No file yet: nothing added.
  auto none = listed();
  EXPECT_FALSE(none["interfaces"][0].contains("displayName"));
  EXPECT_FALSE(none.contains("interfaceLabelsError"));

  // The spaces around the new label are cut off before it is saved, as the answer below shows.
  auto named = label("eth0", kMAC0, "  Uplink  ", "");
  // Puts the members in another order and adds "mtu", to show that a member the labels know
  // nothing of survives the rewriting.
  inventory(R"({"networkBusy":false,"interfaces":[{"name":"eth0","mac":"00:1a:2b:3c:4d:5e","mtu":1500},)"
            R"({"name":"eth1","mac":""}]})");
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body, R"({"displayName":"Uplink","interface":"eth0","mac":"00:1a:2b:3c:4d:5e"})" "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison as well as the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Written as a generic object: members in byte order of their names.
  auto shown = serve("GET", "/api/network");
  EXPECT_EQ(shown.body,
            R"({"interfaces":[{"displayName":"Uplink","mac":"00:1a:2b:3c:4d:5e","mtu":1500,"name":"eth0"},)"
            R"({"mac":"","name":"eth1"}],"networkBusy":false})");

  // A second administrator who loaded the same inventory.
  expectError(label("eth0", kMAC0, "Core", ""), 409,
              "This interface name was changed by another user. Refresh interfaces and try again.");
  // previousLabel is taken as sent, so a trailing space breaks the label rule.
  expectError(label("eth0", kMAC0, "Core", "Uplink "), 400,
              "Use an interface name of up to 64 characters without control characters.");
  // This is eth0's own address in upper case. It breaks the MAC rule, so the answer is 400 and not
  // the 409 of a mismatch.
  expectError(label("eth0", "00:1A:2B:3C:4D:5E", "Core", "Uplink"), 400,
              "Use an interface name of up to 64 characters without control characters.");
  // Well formed, but not the address that the inventory gives for eth0, hence a conflict. A name
  // absent from the inventory gets the same answer.
  expectError(label("eth0", kMAC1, "Core", ""), 409,
              "This interface has changed or disappeared. Refresh interfaces before renaming it.");
  expectError(label("eth9", "", "Core", ""), 409,
              "This interface has changed or disappeared. Refresh interfaces before renaming it.");
  EXPECT_EQ(label("eth1", "", "Spare", "").status, 200);

  // The NIC exchanged under the same name: its old label no longer shows, and
  // the stored entry counts as no label for the new MAC.
  inventory(R"({"interfaces":[{"name":"eth0","mac":"00:1a:2b:3c:4d:5f","displayName":"forged"},)"
            R"({"name":"eth1","mac":""}]})");
  auto swapped = listed();
  // The "forged" name sent in the inventory must go too, so a displayName can come only from the
  // saved labels.
  EXPECT_FALSE(swapped["interfaces"][0].contains("displayName"));
  EXPECT_EQ(swapped["interfaces"][1]["displayName"], "Spare");
  EXPECT_EQ(label("eth0", kMAC1, "Replacement", "").status, 200);
  EXPECT_EQ(listed()["interfaces"][0]["displayName"], "Replacement");

  auto cleared = label("eth0", kMAC1, "", "Replacement");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"displayName":"","interface":"eth0","mac":"00:1a:2b:3c:4d:5f"})" "\n");
  EXPECT_FALSE(listed()["interfaces"][0].contains("displayName"));
  // Clearing removes the entry instead of storing an empty label, which would make the whole file
  // unusable.
  EXPECT_EQ(tree_.read("state/interface-labels.json"), R"({"format":1,"labels":{"eth1":{"mac":"","label":"Spare"}}})");

  // Labels apply to a 200 inventory only; other answers pass as they came.
  network_->answer(503, R"({"error":"busy","interfaces":[{"name":"eth1","mac":""}]})");
  auto unavailable = serve("GET", "/api/network");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"busy","interfaces":[{"name":"eth1","mac":""}]})");
  expectError(label("eth1", "", "x", "Spare"), 503, "Refresh interfaces before changing their names.");
  // A name that is not a string makes the inventory unusable for a rename, even with status 200.
  network_->answer(200, R"({"interfaces":[{"name":1}]})");
  expectError(label("eth1", "", "x", "Spare"), 503, "Refresh interfaces before changing their names.");
  // With an object in place of the list, the inventory request itself fails instead of passing the
  // body on.
  network_->answer(200, R"({"interfaces":{"name":"eth1"}})");
  expectError(serve("GET", "/api/network"), 503, "Interface inventory is unavailable.");

  // None of the recorded calls, for listings and renames alike, may carry an operation or be made
  // with the lock held.
  for (const auto& c : network_->calls()) {
    EXPECT_EQ(c.operation, "");
    EXPECT_FALSE(c.lockHeld);
  }
}

TEST_F(InterfaceLabelsTest, AnUnusableFileBreaksNeitherTheInventoryNorItself) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  // Each file breaks one rule. The first has valid contents and fails by its mode 0644 alone.
  const Case cases[] = {
      {"group readable", R"({"format":1,"labels":{}})", 0644},
      {"duplicate key", R"({"format":1,"labels":{"eth0":{"mac":"","label":"a"},"eth0":{"mac":"","label":"b"}}})",
       0600},
      {"format 2", R"({"format":2,"labels":{}})", 0600},
      {"no labels", R"({"format":1})", 0600},
      {"empty label", R"({"format":1,"labels":{"eth0":{"mac":"","label":""}}})", 0600},
      {"bad interface name", R"({"format":1,"labels":{"0eth":{"mac":"","label":"a"}}})", 0600},
      {"undeclared member", R"({"format":1,"labels":{},"owner":"x"})", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.write("state/interface-labels.json", c.content, c.mode);
    auto shown = listed();
    EXPECT_EQ(shown["interfaceLabelsError"],
              "Interface names could not be loaded. Refresh or inspect the appliance's saved labels.");
    EXPECT_FALSE(shown["interfaces"][0].contains("displayName"));
    expectError(label("eth0", kMAC0, "Uplink", ""), 503, "Saved interface names are unavailable.");
    // A refused rename must not put a fresh file in place of the unusable one, which would lose
    // the labels in it.
    EXPECT_EQ(tree_.read("state/interface-labels.json"), c.content);
    ::unlink(file().c_str());
  }
  // The loop's last unlink leaves the path free. A symbolic link there must be reported as an
  // error, not taken for a missing file.
  ASSERT_EQ(::symlink("/etc/hostname", file().c_str()), 0);
  EXPECT_TRUE(listed().contains("interfaceLabelsError"));
}

TEST_F(InterfaceLabelsTest, TheStoreIsBoundedInEntriesAndBytes) {
  json::Value labels = json::Value::object();
  // Fills the store to kInterfaceLabelCapacity with short labels, so that the count limit is met
  // long before the byte limit.
  for (int i = 0; i < 256; ++i) labels["if" + std::to_string(i)] = json::Value{{"mac", ""}, {"label", "x"}};
  tree_.write("state/interface-labels.json", json::encode(json::Value{{"format", 1}, {"labels", labels}}));
  inventory(R"({"interfaces":[{"name":"if0","mac":""},{"name":"new0","mac":""}]})");
  expectError(label("new0", "", "Extra", ""), 409, "The saved interface name limit has been reached.");
  // A full store still takes a change to an existing entry. Clearing if0 then brings it down to
  // 255, so new0 fits as number 256.
  EXPECT_EQ(label("if0", "", "Renamed", "x").status, 200);
  EXPECT_EQ(label("if0", "", "", "Renamed").status, 200);
  EXPECT_EQ(label("new0", "", "Extra", "").status, 200);

  // Long labels: the file would pass 64 KiB with one more entry.
  std::string longLabel;
  // 64 code points of four bytes each: the longest label the rule allows, 256 bytes.
  for (int i = 0; i < 64; ++i) longLabel += "\xF0\x9F\x98\x80";
  labels = json::Value::object();
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    labels["if" + std::to_string(i)] = json::Value{{"mac", ""}, {"label", longLabel}};
    std::string next = json::encode(json::Value{{"format", 1}, {"labels", labels}});
    // The labels alone would need 256 × 256 = 65536 bytes, so with names and punctuation the byte
    // limit ends the loop before the count limit. `bytes` keeps the last text that still fitted.
    if (next.size() > kInterfaceLabelFileLimit) break;
    bytes = std::move(next);
  }
  tree_.write("state/interface-labels.json", bytes);
  // A longer name than any stored one: its entry cannot fit.
  inventory(R"({"interfaces":[{"name":"newinterface0","mac":""}]})");
  // Running out of bytes is a failed save, 503, where running out of entries was a 409. The old
  // file must stay byte for byte.
  expectError(label("newinterface0", "", longLabel, ""), 503, "The interface name could not be saved.");
  EXPECT_EQ(tree_.read("state/interface-labels.json"), bytes);
}

}  // namespace
}  // namespace kiv::management
