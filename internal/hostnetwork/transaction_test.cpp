/*
 * Pins the journal record from three sides: its encoded bytes, the rules that validation holds it
 * to, and its life as a file in the server's state directory. The cases build on one complete
 * pending record, usually change a single thing in it and compare the outcome, so that record must
 * itself stay valid. The file cases work on a real directory under /var/lib and expect owner 0, so
 * they need root. Refusals are mostly compared by their exact message, which makes the wording
 * part of what is tested.
 */
#include "hostnetwork/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "kivtest/golden.h"
#include "platform/encoding.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;

const std::string kUUID = "3f0b7a52-8a4e-4c61-9a0e-1d2c3b4a5f60";

// Dereferences the parse result without a check, so it takes only literals that are known to
// parse.
platform::SystemTime at(std::string_view text) { return *platform::parseRFC3339(text); }

// An id must decode to 32 bytes; the corruption cases refuse one of 31 bytes and one with a
// padding sign added.
std::string id32() { return platform::base64URLEncode(std::string(32, '\x5a')); }

// Puts the address in the list only; the single address field and the DNS mode keep their
// defaults, which is why the public view shows an empty dnsMode.
Request request(std::string address) {
  Request r;
  r.interface = "eth0";
  r.method = "static";
  r.addresses = {address};
  r.gateway = "10.0.0.1";
  r.dns = {"10.0.0.53"};
  return r;
}

// A pending record of a management address move, as preparation writes it.
Transaction record() {
  Transaction tx;
  tx.id = id32();
  // An owner is 64 lower-case characters here; the upper-case form and an empty owner are both
  // refused.
  tx.owner = std::string(64, 'a');
  tx.status = "pending";
  // The half second brings the fraction of the time into the stored bytes; the plain record
  // further down uses a whole second.
  tx.expiresAt = at("2024-05-01T12:00:00.5Z");
  tx.request = request("10.0.0.20/24");
  tx.managementUrls = {"https://10.0.0.10/", "https://10.0.0.20/"};
  tx.checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/7";
  tx.connectionUUID = kUUID;
  Transition t;
  t.oldAddress = "10.0.0.10";
  t.newAddress = "10.0.0.20";
  t.interface = "eth0";
  // Five copies with hadOrigins left unset. A copy of the origins file would need that flag, and
  // the flag would need that copy.
  t.backups[kManagementIdentityPath] = {R"({"interface":"eth0","address":"10.0.0.10"})", 0644, 0};
  t.backups[kIdentityCertificatePath] = {"cert-copy", 0644, 0};
  t.backups[kCertificatePath] = {"cert", 0644, 0};
  t.backups[kAPIEnvPath] = {"KIV_ORIGIN=https://10.0.0.10\n", 0640, 990};
  t.backups[kCaddyfilePath] = {"{\n}\n", 0644, 0};
  tx.transition = t;
  // The original must name the same interface as the request, or validation reports it as missing.
  Request original;
  original.interface = "eth0";
  original.method = "static";
  original.address = "10.0.0.10/24";
  original.addresses = {"10.0.0.10/24"};
  original.gateway = "10.0.0.1";
  original.dns = PlanList<std::string>::emptyList();
  original.dnsMode = "manual";
  tx.original = original;
  tx.originalIgnoreAutoDNS = true;
  tx.originalAutoconnect = true;
  tx.originalNeverDefault = false;
  tx.wasActive = true;
  return tx;
}

// Compares whole encodings with stored files, so a change of member order, spelling or number form
// shows up as a mismatch.
TEST(TransactionJournal, EncodesToTheStoredBytes) {
  kivtest::expectGolden(encodeTransaction(record()),
                        "internal/hostnetwork/testdata/transaction.json");

  // A record without a transition, of a profile that held no DNS policy values.
  Transaction plain = record();
  // Emptying the optional members fixes how their absence is written. Without an owner and an
  // original this record would not validate; only its encoding matters here.
  plain.transition.reset();
  plain.managementUrls.clear();
  plain.owner.clear();
  plain.originalAutoconnect.reset();
  plain.originalNeverDefault.reset();
  plain.status = "rolled_back";
  plain.error = "checkpoint expired or removed; previous saved configuration retained";
  plain.commitReady = true;
  plain.expiresAt = at("2024-05-01T12:00:00Z");
  plain.original.reset();
  kivtest::expectGolden(encodeTransaction(plain),
                        "internal/hostnetwork/testdata/transaction-plain.json");
}

TEST(TransactionJournal, DecodesWhatItEncodes) {
  // The default-constructed record has no id and no deadline and would fail validation, yet it
  // must survive the round trip: decoding checks the form, not the rules.
  for (Transaction tx : {record(), Transaction{}}) {
    Transaction back;
    ASSERT_TRUE(strictJSON(encodeTransaction(tx), back));
    EXPECT_EQ(back, tx);
  }
}

TEST(TransactionJournal, StrictDecodingRefusesStrangers) {
  const std::string good = encodeTransaction(record());
  Transaction tx;
  // Drops the closing brace and adds a member with a new brace, so the text stays well-formed JSON
  // and only the unknown name can be the reason for refusal.
  auto extra = strictJSON(good.substr(0, good.size() - 1) + R"(,"surplus":{}})", tx);
  EXPECT_FALSE(extra);
  // The first record is complete, so the refusal comes from what follows it. Blanks and a newline
  // after the record are allowed, as the later check shows.
  auto trailing = strictJSON(good + good, tx);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "unexpected trailing state");
  EXPECT_TRUE(strictJSON(good + " \n", tx));
  auto badData = strictJSON(R"({"transition":{"backups":{"/etc/kiv/api.env":{"data":"@@"}}}})", tx);
  EXPECT_FALSE(badData);
}

// One way to spoil a valid record: change edits a fresh copy in place, and error is the whole
// message expected from validation.
struct Corruption {
  std::string name;
  std::function<void(Transaction&)> change;
  std::string error;
};

TEST(ValidateTransaction, RefusesEachCorruptionWithItsMessage) {
  const std::string identity = "invalid network transaction identity";
  const std::string metadata = "invalid network recovery metadata";
  const std::string recoveryFile = "invalid management recovery file";
  const std::string firewall = "invalid management firewall recovery";
  // The map's operator[] creates a missing entry, which the origins and sixth-file cases rely on
  // to add a copy. It needs a record that has a transition.
  auto backup = [](Transaction& tx, const char* path) -> fileBackup& {
    return tx.transition->backups[path];
  };
  // Each case breaks one rule. Among the modes, 0664 lets the group write, 0602 lets others write,
  // 0200 takes away the owner's read bit and 01644 has a bit beyond 0777. The size of 65,537 is
  // one byte over 64 KiB.
  const std::vector<Corruption> cases = {
      {"id of 31 bytes",
       [](Transaction& tx) { tx.id = platform::base64URLEncode(std::string(31, 'x')); }, identity},
      {"padded id", [](Transaction& tx) { tx.id += "="; }, identity},
      {"upper-case owner", [](Transaction& tx) { tx.owner = std::string(64, 'A'); }, identity},
      {"no owner", [](Transaction& tx) { tx.owner.clear(); }, identity},
      {"unknown status", [](Transaction& tx) { tx.status = "rollback_failed"; },
       "invalid network transaction state"},
      {"zero deadline", [](Transaction& tx) { tx.expiresAt.reset(); }, metadata},
      {"bad UUID", [](Transaction& tx) { tx.connectionUUID = "eth0"; }, metadata},
      {"rolled back without checkpoint",
       [](Transaction& tx) {
         tx.status = "rolled_back";
         tx.checkpoint.clear();
       },
       metadata},
      {"other object path",
       [](Transaction& tx) { tx.checkpoint = "/org/freedesktop/NetworkManager/Devices/3"; },
       metadata},
      {"checkpoint ending in /",
       [](Transaction& tx) { tx.checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/"; },
       "invalid checkpoint"},
      {"checkpoint 12a",
       [](Transaction& tx) { tx.checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/12a"; },
       "invalid checkpoint"},
      {"invalid request", [](Transaction& tx) { tx.request.method = "bootp"; },
       "method must be dhcp or static"},
      {"no original", [](Transaction& tx) { tx.original.reset(); },
       "missing original network configuration"},
      {"original of another interface", [](Transaction& tx) { tx.original->interface = "eth1"; },
       "missing original network configuration"},
      {"invalid original", [](Transaction& tx) { tx.original->dnsMode = "sometimes"; },
       "DNS mode must be automatic, manual or combined"},
      {"transition of another interface",
       [](Transaction& tx) { tx.transition->interface = "eth1"; },
       "invalid management recovery identity"},
      {"invalid old address", [](Transaction& tx) { tx.transition->oldAddress = "127.0.0.1"; },
       "invalid management recovery identity"},
      {"invalid new address", [](Transaction& tx) { tx.transition->newAddress = "10.0.0.20/24"; },
       "invalid management recovery identity"},
      {"zone with a blank",
       [](Transaction& tx) {
         // The flag is set along with the zone because a record without an added rule is valid
         // with no zone at all.
         tx.transition->addedRule = true;
         tx.transition->zone = "public zone";
       },
       firewall},
      {"zone of 65 characters",
       [](Transaction& tx) {
         // One character over the limit; a zone of 64 is accepted in the next test.
         tx.transition->addedPermanent = true;
         tx.transition->zone = std::string(65, 'z');
       },
       firewall},
      {"rule without new address",
       [](Transaction& tx) {
         // An empty new address is fine by itself, but an added rule is named by that address and
         // could not be removed without it.
         tx.transition->addedRule = true;
         tx.transition->zone = "public";
         tx.transition->newAddress.clear();
       },
       firewall},
      {"no api.env copy", [](Transaction& tx) { tx.transition->backups.erase(kAPIEnvPath); },
       "missing management recovery file"},
      {"origins copy without hadOrigins",
       [&](Transaction& tx) {
         backup(tx, kOriginsPath) = {"[]", 0640, 990};
       },
       "unsupported recovery file"},
      {"hadOrigins without its copy", [](Transaction& tx) { tx.transition->hadOrigins = true; },
       "unsupported recovery file"},
      {"unknown sixth file",
       [&](Transaction& tx) {
         // With the flag set a sixth copy is expected, so the strange path gets a different
         // refusal from the two cases before it.
         tx.transition->hadOrigins = true;
         backup(tx, "/etc/kiv/other.json") = {"", 0644, 0};
       },
       recoveryFile},
      {"mode 0664", [&](Transaction& tx) { backup(tx, kCaddyfilePath).mode = 0664; }, recoveryFile},
      {"mode 0602", [&](Transaction& tx) { backup(tx, kCaddyfilePath).mode = 0602; }, recoveryFile},
      {"mode 0200", [&](Transaction& tx) { backup(tx, kCaddyfilePath).mode = 0200; }, recoveryFile},
      {"mode 01644", [&](Transaction& tx) { backup(tx, kCaddyfilePath).mode = 01644; },
       recoveryFile},
      {"65,537 bytes",
       [&](Transaction& tx) { backup(tx, kAPIEnvPath).data = std::string(65537, 'x'); },
       recoveryFile},
      {"negative group", [&](Transaction& tx) { backup(tx, kAPIEnvPath).gid = -1; }, recoveryFile},
  };
  // The untouched record has to pass first, otherwise a case could be refused for something other
  // than its own change.
  ASSERT_TRUE(validateTransaction(record()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps the changes from adding up.
    Transaction tx = record();
    c.change(tx);
    auto r = validateTransaction(tx);
    // Fatal on purpose: reading error() from a success is undefined, so the test ends here
    // instead.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ValidateTransaction, AcceptsTheEdgesOfTheRules) {
  // The accepted side of the limits above: a zone of exactly 64 characters, a copy of exactly
  // 65,536 bytes, a file only its owner can read, and an empty new address while no rule was
  // added.
  const std::vector<std::function<void(Transaction&)>> fine = {
      [](Transaction& tx) { tx.transition.reset(); },
      [](Transaction& tx) { tx.status = "confirmed"; },
      [](Transaction& tx) { tx.transition->newAddress.clear(); },
      [](Transaction& tx) {
        tx.transition->hadOrigins = true;
        tx.transition->backups[kOriginsPath] = {R"(["https://10.0.0.10"])", 0640, 990};
      },
      [](Transaction& tx) {
        tx.transition->addedRule = true;
        tx.transition->zone = std::string(64, 'z');
      },
      [](Transaction& tx) { tx.transition->backups[kAPIEnvPath].data = std::string(65536, 'x'); },
      [](Transaction& tx) { tx.transition->backups[kAPIEnvPath].mode = 0400; },
  };
  for (std::size_t i = 0; i < fine.size(); ++i) {
    Transaction tx = record();
    fine[i](tx);
    auto r = validateTransaction(tx);
    // The streamed text is evaluated only when the expectation fails, so error() is not read from
    // a success.
    EXPECT_TRUE(r) << i << ": " << r.error().message();
  }
}

TEST(PublicTransaction, ShowsOnlyTheClientMembersSorted) {
  EXPECT_TRUE(publicTransaction(std::nullopt).is_null());
  Transaction tx = record();
  EXPECT_EQ(
      json::encode(publicTransaction(tx)),
      R"({"applied":false,"expiresAt":"2024-05-01T12:00:00.5Z","id":")" + tx.id +
          R"(","managementUrls":["https://10.0.0.10/","https://10.0.0.20/"],)"
          R"("request":{"addresses":["10.0.0.20/24"],"dns":["10.0.0.53"],"dnsMode":"",)"
          R"("gateway":"10.0.0.1","interface":"eth0","method":"static"},"status":"pending"})");
  // The first encoding had no error member because none was set. commitReady stays hidden even
  // when true, as do the owner, the checkpoint and the recovery copies.
  tx.error = "network activation failed";
  tx.commitReady = true;
  const auto v = publicTransaction(tx);
  EXPECT_EQ(v.at("error"), "network activation failed");
  EXPECT_FALSE(v.contains("commitReady"));
}

// ---- The file, in the sandbox's own /var/lib ----

class JournalFile : public ::testing::Test {
 protected:
  // Clears what an interrupted run may have left and does not create the directory, so a test can
  // let save make it or make it itself.
  void SetUp() override {
    std::filesystem::remove_all(dir);
    server.StateDir = dir;
    server.EnableManagement = true;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The mkdir must succeed, so a test can call this only once and only while the directory is
  // absent. A failed assertion here ends the helper, not the test that called it.
  void write(const std::string& bytes) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/transaction.json") << bytes;
  }

  const std::string dir = "/var/lib/kiv-network";
  Server server;
};

TEST_F(JournalFile, NoFileIsNoRecord) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A missing journal is a success that holds an empty optional, which callers can tell from an
  // unreadable one.
  auto tx = server.load();
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_FALSE(tx->has_value());
}

TEST_F(JournalFile, SaveCreatesTheDirectoryAndLoadReadsItBack) {
  Transaction tx = record();
  ASSERT_TRUE(save(server, tx));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory is closed to all but its owner, and the file in it has no execute bit either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/transaction.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  auto back = server.load();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(**back, tx);
}

TEST_F(JournalFile, UnreadableJournalsAreErrors) {
  write(encodeTransaction(record()) + "{}");
  auto trailing = server.load();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "unexpected trailing state");

  Transaction bad = record();
  bad.owner = std::string(64, 'A');
  // Overwrites the file directly, because the helper would fail on the directory that now exists.
  std::ofstream(dir + "/transaction.json", std::ios::trunc) << encodeTransaction(bad);
  auto invalid = server.load();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid network transaction identity");

  // The passes and the dispatcher stop on it.
  auto pass = server.Reconcile(platform::Context::background());
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "invalid network transaction identity");
}

TEST_F(JournalFile, RedirectedOrExposedJournalsAreRefused) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The target holds a valid record, so the link itself is the only reason to refuse it.
  std::ofstream("/var/lib/elsewhere.json") << encodeTransaction(record());
  ASSERT_EQ(::symlink("/var/lib/elsewhere.json", (dir + "/transaction.json").c_str()), 0);
  auto link = server.load();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "redirected host-control path");
  ::unlink("/var/lib/elsewhere.json");

  ::unlink((dir + "/transaction.json").c_str());
  // chmod sets the bits exactly, while those given to mkdir are cut by the umask. The journal is
  // gone by now and would load as no record, so the refusal comes from the directory alone, for
  // loading and saving alike.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto open = server.load();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "host-control path is writable by another account");
  EXPECT_FALSE(save(server, record()));
}

}  // namespace
}  // namespace kiv::hostnetwork
