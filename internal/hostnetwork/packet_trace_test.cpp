/*
 * Checks the packet trace piece by piece without a real nft: request validation, the nft script,
 * the comparison of table listings, the parsing of monitor output, then the cleanup and the HTTP
 * route. The parser tests feed fixed text and recorded files through a reader that cuts them into
 * pieces. The server tests run a Server on a temporary state directory, with a fake runner that
 * gives prepared answers for ip and nft. What ties those together is the record packet-trace.json:
 * it names the table and holds its listing, and cleanup deletes the table when a fresh listing
 * still agrees with it.
 */
#include "hostnetwork/packet_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "hostnetwork/patterns.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testhttp::FakeRequest;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

// The server tests prepare their answers for this exact program path, so it has to equal the one
// the server runs.
const std::string kNft = "/usr/sbin/nft";
// Sixteen lower-case hex digits after the prefix, the form traceTablePattern accepts. The listing
// and monitor fixtures use the same name, so a change here must be made in them too.
const std::string kTable = "kiv_trace_0123456789abcdef";

// Reads from the source tree, not the build directory. A file that cannot be opened gives an empty
// string and no failure here, so a missing fixture shows up later, in the checks of the test that
// uses it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/internal/hostnetwork/testdata/packet-trace/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Valid as it stands; the validation cases start from it and spoil what they need. The default
// port 0 goes with icmp, so a caller that asks for tcp or udp must pass a port as well.
PacketTraceRequest request(std::string protocol = "icmp", std::uint16_t port = 0) {
  return {.VRF = "", .Interface = "lan1", .Source = "10.1.0.2", .Destination = "10.1.0.1",
          .Protocol = std::move(protocol), .Port = port};
}

// A reader over fixed text, handing it out in pieces of `step` bytes; an
// error after the text when `fails`.
TraceReader reader(std::string text, std::size_t step = 5, bool fails = false) {
  // The text and the position sit behind a shared pointer, so copies of the returned reader go on
  // from the same place instead of starting over.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state, step, fails](char* buf, std::size_t n) -> platform::Result<std::size_t> {
    auto& [t, at] = *state;
    if (at >= t.size()) {
      // The error comes after the text is used up, so a test can check that rows read before it
      // survive. Zero bytes means the end.
      if (fails) return platform::fail("read failed");
      return std::size_t{0};
    }
    // With step 5 a line of 60 bytes arrives in 12 reads, so the collector has to join pieces; a
    // large step can deliver several lines at once. The bound n keeps the copy inside the caller's
    // buffer.
    std::size_t k = std::min({n, step, t.size() - at});
    t.copy(buf, k, at);
    at += k;
    return k;
  };
}

// Three messages for three groups of checks: addresses, then names, then protocol with port. Cases
// that break several fields pin this order: a bad VRF together with protocol "x" must give the
// names message.
TEST(PacketTraceRequest, ChecksInOrder) {
  const std::string addresses = "Enter source and destination IPv4 addresses";
  const std::string names = "Choose an ingress interface and its VRF";
  const std::string protocol = "Choose ICMP, TCP or UDP and a destination port when required";
  struct Case {
    PacketTraceRequest r;
    std::string error;  // "" valid
  };
  // Applies one change to a valid request, so that a case shows just what makes it fail.
  auto with = [](auto change) {
    PacketTraceRequest r = request();
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {request(), ""},
      {request("tcp", 443), ""},
      {request("udp", 65535), ""},
      {with([](auto& r) { r.Source = "192.168.1.1"; r.VRF = "blue"; }), ""},
      {with([](auto& r) { r.Source = "127.0.0.1"; }), addresses},
      {with([](auto& r) { r.Source = "0.0.0.0"; }), addresses},
      {with([](auto& r) { r.Source = "224.0.0.1"; }), addresses},
      {with([](auto& r) { r.Destination = "255.255.255.255"; }), addresses},
      {with([](auto& r) { r.Destination = "169.254.1.1"; }), addresses},
      {with([](auto& r) { r.Destination = "::ffff:10.0.0.1"; }), addresses},
      {with([](auto& r) { r.Destination = "10.0.0.01"; }), addresses},
      // The address check comes first, whatever else is wrong.
      {with([](auto& r) { r.Source = ""; r.Interface = ""; r.Protocol = "x"; }), addresses},
      {with([](auto& r) { r.Interface = "lan.1"; }), names},
      {with([](auto& r) { r.Interface = "0lan"; }), names},
      {with([](auto& r) { r.Interface = "a234567890123456"; }), names},
      {with([](auto& r) { r.VRF = "blue red"; r.Protocol = "x"; }), names},
      {request("icmp", 1), protocol},
      {request("tcp", 0), protocol},
      {request("ICMP", 0), protocol},
      {request("sctp", 80), protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::encode(toValue(c.r)));
    auto v = c.r.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// The whole text is compared because it decides what the kernel marks. The source address sits in
// a set whose element times out after 12 s, so the rule stops matching by itself even if nobody
// deletes the table, and the rate limit caps the number of marked packets.
TEST(PacketTraceScript, SixLines) {
  EXPECT_EQ(packetTraceScript(kTable, request()),
            "table inet kiv_trace_0123456789abcdef {\n"
            " comment \"KIV packet trace v1\"\n"
            " set source { type ipv4_addr; flags timeout; timeout 12s; elements = { 10.1.0.2 timeout 12s }; }\n"
            " chain observe { type filter hook prerouting priority -320; policy accept; iifname \"lan1\" ip saddr "
            "@source ip daddr 10.1.0.1 ip protocol icmp limit rate 5/second burst 5 packets meta nftrace set 1\n"
            " }\n"
            "}\n");
  // For tcp and udp the port match takes the place of the "ip protocol" match.
  auto tcp = packetTraceScript(kTable, request("tcp", 443));
  EXPECT_NE(tcp.find(" ip daddr 10.1.0.1 tcp dport 443 limit rate"), std::string::npos) << tcp;
  auto udp = packetTraceScript(kTable, request("udp", 53));
  EXPECT_NE(udp.find(" ip daddr 10.1.0.1 udp dport 53 limit rate"), std::string::npos) << udp;
}

// traceObjects reduces a listing to what stays the same while the table is untouched, so that
// listings taken at different times can be compared. Handles and the source element with its
// countdown go; settings such as the set's timeout stay.
TEST(TraceObjects, DropsHandlesAndTheSourceElement) {
  const std::string listing = fixture("listing.json");
  auto objects = traceObjects(listing, "10.1.0.2");
  ASSERT_TRUE(objects);
  // Entry 0 of the listing is left out, so the table at entry 1 becomes object 0 and the rule at
  // entry 4 becomes object 3.
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[0], json::Value::parse(R"({"table":{"family":"inet","name":"kiv_trace_0123456789abcdef"}})"));
  const auto& set = (*objects)[1]["set"];
  EXPECT_FALSE(set.contains("handle"));
  EXPECT_FALSE(set.contains("elem"));
  EXPECT_EQ(set["timeout"], 12);
  EXPECT_FALSE((*objects)[3]["rule"].contains("handle"));

  // The same table listed later: other handles, the element nearer its expiry.
  std::string later = listing;
  // The first match of each text is replaced. The assertion has to come before the replacement,
  // since std::string::replace throws when the position is npos.
  for (auto [from, to] : {std::pair{"\"handle\": 3", "\"handle\": 9"}, {"\"expires\": 11", "\"expires\": 2"}}) {
    auto at = later.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    later.replace(at, std::string(from).size(), to);
  }
  EXPECT_EQ(traceObjects(later, "10.1.0.2"), objects);
  // An element already expired, or listed bare.
  auto expired = json::Value::parse(listing);
  // Entry 2 is the set. Cleanup may run long after the 12 s, when the element is gone, and the
  // table must still compare equal then.
  expired["nftables"][2]["set"].erase("elem");
  EXPECT_EQ(traceObjects(json::encode(expired), "10.1.0.2"), objects);
  expired["nftables"][2]["set"]["elem"] = json::Value::array({"10.1.0.2"});
  EXPECT_EQ(traceObjects(json::encode(expired), "10.1.0.2"), objects);
}

// Each case spoils a valid listing in one way, and the whole listing must then be refused. The
// number of objects matters as well as their content: even an exact second copy of our own rule is
// too much, since the table then holds more than the trace put there.
TEST(TraceObjects, RefusesWhatIsNotExactlyOurTable) {
  const auto base = json::Value::parse(fixture("listing.json"));
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
  };
  const std::vector<Case> cases = {
      {"another source", [](auto& v) { v["nftables"][2]["set"]["elem"][0]["elem"]["val"] = "10.9.9.9"; }},
      {"two elements", [](auto& v) { v["nftables"][2]["set"]["elem"].push_back("10.1.0.2"); }},
      {"element of another shape", [](auto& v) { v["nftables"][2]["set"]["elem"][0] = json::Value{{"val", "10.1.0.2"}}; }},
      {"a second rule", [](auto& v) {
         json::Value rule = v["nftables"][4];
         v["nftables"].push_back(rule);
       }},
      {"no chain", [](auto& v) { v["nftables"].erase(3); }},
      {"a map", [](auto& v) { v["nftables"].push_back(json::Value{{"map", json::Value::object()}}); }},
      {"two members", [](auto& v) { v["nftables"][1]["chain"] = json::Value::object(); }},
      {"rule not an object", [](auto& v) { v["nftables"][4]["rule"] = 1; }},
      {"element not an object", [](auto& v) { v["nftables"].push_back(1); }},
      {"no list", [](auto& v) { v["nftables"] = json::Value::object(); }},
      {"not an object", [](auto& v) { v = json::Value::array(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    json::Value v = base;
    c.change(v);
    EXPECT_FALSE(traceObjects(json::encode(v), "10.1.0.2")) << c.name;
  }
  EXPECT_FALSE(traceObjects("not json", "10.1.0.2"));
  EXPECT_FALSE(traceObjects("null", "10.1.0.2"));
  // Within the size bound by its own white space, the listing still decodes; past it, refused.
  std::string padded = fixture("listing.json");
  // The subtraction is unsigned, so the fixture must not be longer than the bound. The text is now
  // exactly kTraceListingBytes long, the largest size accepted, and one more space tips it over.
  padded.append(kTraceListingBytes - padded.size(), ' ');
  EXPECT_TRUE(traceObjects(padded, "10.1.0.2"));
  padded += ' ';
  EXPECT_FALSE(traceObjects(padded, "10.1.0.2"));
}

// A line gives a row when it has the words "trace id", a lower-case hex id, family, table, chain
// and a type. Seven hex digits are too few for an id, and a line that stops after the chain is
// refused. Words may be parted by several blanks or a tab, and the colon of "packet:" is dropped.
TEST(ParseTextTrace, Lines) {
  struct Case {
    std::string line;
    std::optional<std::string> row;
  };
  // In the line with "(verdict x)" and then "(verdict goto chain2))" the row takes goto from the
  // later one, without the target chain. A verdict that is cut off, or is not a known one such as
  // queue here, leaves the member out but keeps the row.
  const std::vector<Case> cases = {
      {"trace id 6ba4a2c8 inet kiv_trace_0123456789abcdef observe rule iifname \"lan1\" ip protocol icmp (verdict "
       "accept)",
       R"({"chain":"observe","family":"inet","id":"6ba4a2c8","table":"kiv_trace_0123456789abcdef","type":"rule","verdict":"accept"})"},
      {"trace id 6ba4a2c8 inet t c packet: iif \"lan1\"",
       R"({"chain":"c","family":"inet","id":"6ba4a2c8","table":"t","type":"packet"})"},
      {"trace id 0123456789abcdef ip t c policy drop",
       R"({"chain":"c","family":"ip","id":"0123456789abcdef","policy":"drop","table":"t","type":"policy"})"},
      {"trace  id\t6ba4a2c8 ip t c verdict jump other",
       R"({"chain":"c","family":"ip","id":"6ba4a2c8","table":"t","type":"verdict","verdict":"jump"})"},
      {"trace id 6ba4a2c8 ip t c rule a (verdict x) b (verdict goto chain2))",
       R"({"chain":"c","family":"ip","id":"6ba4a2c8","table":"t","type":"rule","verdict":"goto"})"},
      {"trace id 6ba4a2c8 ip t c rule counter (verdict queue)",
       R"({"chain":"c","family":"ip","id":"6ba4a2c8","table":"t","type":"rule"})"},
      {"trace id 6ba4a2c8 ip t c verdict", R"({"chain":"c","family":"ip","id":"6ba4a2c8","table":"t","type":"verdict"})"},
      {"trace id 6ba4a2c8 ip t c rule (verdict ", R"({"chain":"c","family":"ip","id":"6ba4a2c8","table":"t","type":"rule"})"},
      {"trace id 6ba4a2c ip t c rule (verdict accept)", std::nullopt},
      {"trace id 6BA4A2C8 ip t c rule (verdict accept)", std::nullopt},
      {"trace id 6ba4a2c8 ip t c", std::nullopt},
      {"trace ident 6ba4a2c8 ip t c rule", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto row = parseTextTrace(c.line);
    if (!c.row) {
      EXPECT_FALSE(row);
      continue;
    }
    ASSERT_TRUE(row);
    // Comparing the encoded text also pins which members exist: an absent verdict or policy must
    // be missing, not present as an empty string.
    EXPECT_EQ(json::encode(*row), *c.row);
  }
}

// An event in our table marks its packet id, and rows with a marked id are kept from other tables
// too. That is how the answer shows what the rest of the ruleset did with the packet.
TEST(CollectTrace, FollowsTheMarkedIdsThroughOtherTables) {
  // Read 5 bytes at a time, so each JSON line arrives in pieces; the text form below comes in
  // reads of up to 1000 bytes. An id keeps the type of its format, a number in JSON and a hex
  // string in text.
  auto got = collectTrace(reader(fixture("monitor-json.txt")), kTable);
  EXPECT_FALSE(got.incomplete);
  std::vector<std::string> rows;
  for (const auto& r : got.rows) rows.push_back(json::encode(r));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"chain":"observe","family":"inet","id":3184947241,"rule_handle":3,"table":"kiv_trace_0123456789abcdef","type":"rule","verdict":"continue"})",
                      R"({"chain":"input","family":"inet","id":3184947241,"rule_handle":7,"table":"filter","type":"rule","verdict":"accept"})",
                      R"({"chain":"forward","family":"inet","id":3184947241,"policy":"accept","table":"filter","type":"policy"})",
                  }));

  got = collectTrace(reader(fixture("monitor-text.txt"), 1000), kTable);
  EXPECT_FALSE(got.incomplete);
  rows.clear();
  for (const auto& r : got.rows) rows.push_back(json::encode(r));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"chain":"observe","family":"inet","id":"6ba4a2c8","table":"kiv_trace_0123456789abcdef","type":"packet"})",
                      R"({"chain":"observe","family":"inet","id":"6ba4a2c8","table":"kiv_trace_0123456789abcdef","type":"rule","verdict":"continue"})",
                      R"({"chain":"observe","family":"inet","id":"6ba4a2c8","table":"kiv_trace_0123456789abcdef","type":"verdict","verdict":"continue"})",
                      R"({"chain":"observe","family":"inet","id":"6ba4a2c8","policy":"accept","table":"kiv_trace_0123456789abcdef","type":"policy"})",
                      R"({"chain":"input","family":"ip","id":"6ba4a2c8","table":"filter","type":"rule","verdict":"jump"})",
                  }));
  // Recorded from nft 1.0.6 while the far side pinged twice: our own rule's
  // event prints as "unknown", so it carries no verdict; the filter table's does.
  got = collectTrace(reader(fixture("monitor-text-nft-1.0.6.txt"), 300), kTable);
  EXPECT_FALSE(got.incomplete);
  ASSERT_EQ(got.rows.size(), 10u);
  EXPECT_EQ(json::encode(got.rows[1]),
            R"({"chain":"observe","family":"inet","id":"afdcd98f","table":"kiv_trace_0123456789abcdef","type":"unknown"})");
  EXPECT_EQ(json::encode(got.rows[2]),
            R"({"chain":"observe","family":"inet","id":"afdcd98f","policy":"accept","table":"kiv_trace_0123456789abcdef","type":"policy"})");
  EXPECT_EQ(json::encode(got.rows[4]),
            R"({"chain":"input","family":"inet","id":"afdcd98f","table":"filter","type":"rule","verdict":"accept"})");

  // Nothing of ours: no rows, nothing dropped.
  got = collectTrace(reader(fixture("monitor-text.txt")), "kiv_trace_ffffffffffffffff");
  // The text is the one used above, under another table name. With no event in that table no id is
  // marked, so the filter rows are left out as well.
  EXPECT_TRUE(got.rows.empty());
  EXPECT_FALSE(got.incomplete);
  // The last line needs no line feed.
  got = collectTrace(reader("trace id 6ba4a2c8 inet " + kTable + " observe policy accept"), kTable);
  EXPECT_EQ(got.rows.size(), 1u);
}

// One line of JSON monitor output. The pad lengthens the chain name to give a row of a chosen
// size; the row still counts as ours, because the table name is what marks an id.
std::string jsonEvent(std::uint64_t id, const std::string& table, const std::string& pad = "") {
  json::Value t{{"id", id}, {"family", "inet"}, {"table", table}, {"chain", "observe" + pad}, {"type", "rule"}};
  return json::encode(json::Value{{"trace", t}}) + "\n";
}

// The limits differ in effect: ids past the limit are left out without a sign, while too many
// rows, too many bytes, an overlong line or a read error set incomplete.
TEST(CollectTrace, Bounds) {
  // 128 ids are followed; the 129th marked packet is not.
  std::string text;
  for (std::uint64_t id = 1; id <= 129; ++id) text += jsonEvent(id, kTable);
  auto got = collectTrace(reader(text, 4096), kTable);
  EXPECT_EQ(got.rows.size(), 128u);
  EXPECT_FALSE(got.incomplete);

  // The 513th row is dropped and marks the answer.
  text.clear();
  for (int i = 0; i < 513; ++i) text += jsonEvent(1, kTable);
  got = collectTrace(reader(text, 4096), kTable);
  EXPECT_EQ(got.rows.size(), 512u);
  EXPECT_TRUE(got.incomplete);

  // A row past the byte bound is dropped; a later smaller one is still kept.
  const std::string big(60000, 'x');
  // A padded row is a little over 60,000 bytes, which is below the line bound, so it is the total
  // that matters: two rows come to about 120,000 and fit, the third would make about 180,000 and
  // is dropped, and the small fourth one fits again.
  text = jsonEvent(1, kTable, big) + jsonEvent(1, kTable, big) + jsonEvent(1, kTable, big) + jsonEvent(1, kTable);
  got = collectTrace(reader(text, 65536), kTable);
  ASSERT_EQ(got.rows.size(), 3u);
  // The chain name without padding proves that the third row kept is the small one.
  EXPECT_EQ(got.rows[2]["chain"], "observe");
  EXPECT_TRUE(got.incomplete);

  // A line over 65,536 bytes ends the reading; what came before stays.
  text = jsonEvent(1, kTable) + std::string(kTraceLineBytes + 1, 'y') + "\n" + jsonEvent(1, kTable);
  got = collectTrace(reader(text, 1000), kTable);
  EXPECT_EQ(got.rows.size(), 1u);
  EXPECT_TRUE(got.incomplete);
  // A line of exactly kTraceLineBytes is still within the bound. It is no event and gives no row,
  // but reading goes on, so the event after it is kept: two rows here against one above.
  text = jsonEvent(1, kTable) + std::string(kTraceLineBytes, 'y') + "\n" + jsonEvent(1, kTable);
  got = collectTrace(reader(text, 1000), kTable);
  EXPECT_EQ(got.rows.size(), 2u);
  EXPECT_FALSE(got.incomplete);

  // A read error marks the answer and keeps the rows.
  got = collectTrace(reader(jsonEvent(1, kTable), 5, true), kTable);
  EXPECT_EQ(got.rows.size(), 1u);
  EXPECT_TRUE(got.incomplete);
}

// Valid JSON that is no usable event must not throw, give a row or count as lost data. The fourth
// line even names our table, but without an id or a type there is nothing to follow.
TEST(CollectTrace, LinesOfOtherShapesFallBackToText) {
  const std::string text = R"({"trace": "not an object"})" "\n"
                           R"({"nftables": [1]})" "\n"
                           R"({"nftables": {"trace": {}}})" "\n"
                           R"({"trace": {"family": "inet", "table": ")" + kTable + R"("}})" "\n"
                           R"([1, 2])" "\n";
  auto got = collectTrace(reader(text), kTable);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_FALSE(got.incomplete);
}

// ---- The cleanup and the route ----

class PacketTraceServerTest : public ::testing::Test {
 protected:
  // The fake runner takes the place of real commands, so nothing here changes the host's own nft
  // tables.
  void SetUp() override {
    s.StateDir = tree.path("state");
    ASSERT_EQ(::mkdir(s.StateDir.c_str(), 0700), 0);
    s.Run = run.runner();
  }
  std::string recordPath() const { return s.StateDir + "/packet-trace.json"; }
  // For records that are broken on purpose. The relative path must lead to the same file as
  // recordPath().
  void writeRecordBytes(const std::string& bytes) { tree.write("state/packet-trace.json", bytes); }
  // Takes a whole nft listing, handles included, or null for a trace whose installation was not
  // finished. Handles and the element's countdown do not count when cleanup compares this with the
  // live table.
  void writeRecord(const json::Value& objects) {
    writeRecordBytes(json::encode(json::Value{{"table", kTable}, {"source", "10.1.0.2"}, {"objects", objects}}));
  }
  bool recorded() const { return ::access(recordPath().c_str(), F_OK) == 0; }
  // Calls traceCleanup with s.mu held, as its callers have to: it does not take the mutex itself.
  platform::Status cleanup() {
    std::lock_guard held(s.mu);
    return s.traceCleanup(platform::Context::background().withTimeout(10s));
  }

  kivtest::TempTree tree;
  FakeRunner run;
  Server s;
  // Entries 1 to 4 are the table, the set, the chain and the rule. Tests copy the listing before
  // they change it.
  const json::Value listing = json::Value::parse(fixture("listing.json"));
};

// Without a record there is no table name to look for, so cleanup succeeds without running a
// command.
TEST_F(PacketTraceServerTest, NothingRecordedNothingDone) {
  EXPECT_TRUE(cleanup());
  EXPECT_TRUE(run.calls().empty());
}

// The live listing differs from the record in the countdown and in the table's handle, and neither
// counts as a change. Cleanup lists first and deletes after the comparison; the record goes once
// the deletion has worked.
TEST_F(PacketTraceServerTest, UnchangedTableIsDeletedWithItsRecord) {
  writeRecord(listing);
  json::Value later = listing;
  later["nftables"][2]["set"]["elem"][0]["elem"]["expires"] = 1;
  later["nftables"][1]["table"]["handle"] = 40;
  run.expect(kNft, {"-j", "list", "table", "inet", kTable}).returns(json::encode(later));
  run.expect(kNft, {"delete", "table", "inet", kTable});
  EXPECT_TRUE(cleanup());
  EXPECT_FALSE(recorded());
}

// Cleanup takes "No such file or directory" in nft's output as the sign that the table is gone.
// Nothing is left to compare, so the null objects do no harm here, and no delete is needed.
TEST_F(PacketTraceServerTest, GoneTableOnlyLosesItsRecord) {
  writeRecord(json::Value());
  run.expect(kNft, {"-j", "list", "table", "inet", kTable})
      .fails("Error: No such file or directory\nlist table inet " + kTable + "\n", "exit status 1");
  EXPECT_TRUE(cleanup());
  EXPECT_FALSE(recorded());
}

// When the live table cannot be matched to the record, both must stay: deleting the table could
// destroy a change made by hand, and dropping the record would lose the note of what needs
// inspection.
TEST_F(PacketTraceServerTest, ChangedOrUnprovenTableStaysWithItsRecord) {
  const std::string ownership = "Packet trace ownership changed; its timer has expired, but cleanup needs inspection";
  json::Value commented = listing;
  commented["nftables"][1]["table"]["comment"] = "someone else's";
  json::Value ruleAdded = listing;
  ruleAdded["nftables"].push_back(listing["nftables"][4]);
  struct Case {
    std::string name;
    json::Value recorded, live;
  };
  // Null objects mean that the trace stopped before its listing was stored. Even a table that
  // looks untouched cannot be proven ours then, so it is refused like a changed one.
  const std::vector<Case> cases = {
      {"comment changed", listing, commented},
      {"rule added", listing, ruleAdded},
      {"installation not finished", nullptr, listing},
      {"record not a listing", json::Value::object(), listing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(c.recorded);
    run.expect(kNft, {"-j", "list", "table", "inet", kTable}).returns(json::encode(c.live));
    auto st = cleanup();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), ownership);
    EXPECT_TRUE(recorded());
  }
}

// Failures other than a missing table keep the record, so a later cleanup can try again. A bad
// record is refused before nft runs; the table name in it has to fit traceTablePattern, or a
// record naming "filter" could make cleanup delete a foreign table.
TEST_F(PacketTraceServerTest, RecordAndNftFailures) {
  struct Case {
    std::string name;
    std::string record;
    std::optional<platform::CommandResult> list;  // the listing's answer when it runs
    std::string error;
  };
  // Valid by itself. The "too large" case adds kTraceListingBytes spaces to it, so its size alone
  // is the reason for the refusal.
  const std::string good = json::encode(json::Value{{"table", kTable}, {"source", "10.1.0.2"}, {"objects", nullptr}});
  const std::vector<Case> cases = {
      {"not JSON", "{", std::nullopt, "Invalid packet trace recovery"},
      {"unknown member", R"({"table":")" + kTable + R"(","source":"10.1.0.2","objects":null,"x":1})", std::nullopt,
       "Invalid packet trace recovery"},
      {"foreign table", R"({"table":"filter","source":"10.1.0.2","objects":null})", std::nullopt,
       "Invalid packet trace recovery"},
      {"upper-case table", R"({"table":"kiv_trace_0123456789ABCDEF","source":"10.1.0.2","objects":null})",
       std::nullopt, "Invalid packet trace recovery"},
      {"too large", good + std::string(kTraceListingBytes, ' '), std::nullopt, "Packet trace recovery is unavailable"},
      {"nft fails otherwise", good, platform::CommandResult{"Error: Operation not permitted", platform::Error("exit status 1")},
       "Cannot inspect packet trace cleanup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecordBytes(c.record);
    if (c.list) run.expect(kNft, {"-j", "list", "table", "inet", kTable}).fails(c.list->output, c.list->error->message());
    auto st = cleanup();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(recorded());
  }

  writeRecord(listing);
  run.expect(kNft, {"-j", "list", "table", "inet", kTable}).returns(listing.dump());
  // The listing agrees with the record, so cleanup goes on to the deletion. Its failure is passed
  // on with the command's own message, and the record stays because the table does.
  run.expect(kNft, {"delete", "table", "inet", kTable}).fails("Error: busy", "exit status 1");
  auto st = cleanup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_TRUE(recorded());
}

// With EnableManagement set, cleanup refuses a record that other users can write, mode 0666,
// before it runs any command.
TEST_F(PacketTraceServerTest, ProductionChecksRefuseAnUnsafeRecord) {
  s.EnableManagement = true;
  writeRecord(listing);
  ASSERT_EQ(::chmod(recordPath().c_str(), 0666), 0);
  auto st = cleanup();
  ASSERT_FALSE(st);
  EXPECT_TRUE(run.calls().empty());
  EXPECT_TRUE(recorded());
}

// lan1 has no master, so it belongs to the empty VRF name. port1 is two steps away from its VRF,
// port1 to br0 to blue, so the lookup has to follow the masters until it meets a link of kind vrf.
const std::string kLinks = R"([{"ifname":"lan1"},{"ifname":"blue","linkinfo":{"info_kind":"vrf"}},)"
                           R"({"ifname":"br0","master":"blue"},{"ifname":"port1","master":"br0"}])";

// Goes through the route, so that decoding, checks and status codes are tested together.
testhttp::FakeResponse trace(Server& s, const json::Value& body) {
  return serve(s, FakeRequest("POST", "/network/packet-trace", std::string(64, 'a'), json::encode(body)));
}

// The port is left out, which is valid for icmp; the same body with tcp is refused.
json::Value body(const std::string& vrf, const std::string& interface) {
  return json::Value{{"vrf", vrf}, {"interface", interface}, {"source", "10.1.0.2"},
                     {"destination", "10.1.0.1"}, {"protocol", "icmp"}};
}

// Gives an empty string when the answer has no error member, so a comparison fails plainly instead
// of throwing.
std::string errorOf(const testhttp::FakeResponse& res) { return json::Value::parse(res.body).value("error", ""); }

// A bad body (400) and a running trace (429) are refused without any command, a wrong VRF (422)
// after the links are read, and an unproven leftover (409) after its table is listed as well.
TEST_F(PacketTraceServerTest, RefusalsBeforeAnythingIsWritten) {
  auto res = trace(s, json::Value{{"vrf", ""}, {"interface", "lan1"}, {"source", "10.1.0.2"},
                                  {"destination", "10.1.0.1"}, {"protocol", "tcp"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "Choose ICMP, TCP or UDP and a destination port when required");
  res = serve(s, FakeRequest("POST", "/network/packet-trace", std::string(64, 'a'), "{} {}"));
  EXPECT_EQ(res.status, 400);
  {
    // Holding traceMu stands in for a trace in progress. The route answers at once instead of
    // waiting for its turn.
    std::unique_lock busy(s.traceMu);
    res = trace(s, body("", "lan1"));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(errorOf(res), "A packet trace is already running");
  }
  // Membership: only the VRF the bridge sits in, nothing for a missing interface or unreadable links.
  for (auto [vrf, interface] : std::vector<std::pair<std::string, std::string>>{
           {"", "port1"}, {"red", "port1"}, {"blue", "lan1"}, {"", "missing"}}) {
    // port1 sits in blue, so both the empty name and "red" are wrong for it; lan1 sits in no VRF,
    // so "blue" is wrong.
    run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(kLinks);
    res = trace(s, body(vrf, interface));
    EXPECT_EQ(res.status, 422) << vrf << "/" << interface;
    EXPECT_EQ(errorOf(res), "Ingress interface does not belong to the selected VRF");
  }
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).fails("", "exit status 1");
  EXPECT_EQ(trace(s, body("", "lan1")).status, 422);

  // A leftover that cannot be proven ours blocks the trace.
  writeRecord(listing);
  json::Value changed = listing;
  // port1 in blue passes the membership check, so the request gets as far as the leftover, where
  // the edited rule stops it.
  changed["nftables"][4]["rule"]["comment"] = "edited";
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(kLinks);
  run.expect(kNft, {"-j", "list", "table", "inet", kTable}).returns(json::encode(changed));
  res = trace(s, body("blue", "port1"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "Packet trace ownership changed; its timer has expired, but cleanup needs inspection");
  // The refusal has to release s.mu, or later work that needs it would hang. The missing script
  // file shows that the leftover is dealt with before a new script is written.
  EXPECT_TRUE(s.mu.try_lock());
  s.mu.unlock();
  EXPECT_NE(::access((s.StateDir + "/packet-trace.nft").c_str(), F_OK), 0);
}

// The script is tried with "nft --check" before it is loaded, so a kernel that cannot take it
// leads to a 503 with no table installed and no record left.
TEST_F(PacketTraceServerTest, KernelWithoutTraceSupport) {
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(kLinks);
  run.expect(kNft, {"--check", "-f", s.StateDir + "/packet-trace.nft"}).fails("Error: syntax", "exit status 1");
  auto res = trace(s, body("", "lan1"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorOf(res), "Packet trace is unavailable on this kernel");
  std::ifstream script(s.StateDir + "/packet-trace.nft");
  std::stringstream text;
  text << script.rdbuf();
  // The 17 characters end inside "kiv_trace_", before the random part of the name. The script file
  // itself stays after the refusal.
  EXPECT_EQ(text.str().substr(0, 17), "table inet kiv_tr");
  EXPECT_FALSE(recorded());
}

// A failed installation stops the capture at once and removes what it left;
// the table name is the random one the record names.
TEST_F(PacketTraceServerTest, FailedInstallationIsRemovedAndAnswered503) {
  // This runner is written by hand because the table name is random and a prepared answer could
  // not contain it. The mutex guards calls and table in case commands come from more than one
  // thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::string table;
  const std::string script = s.StateDir + "/packet-trace.nft";
  s.Run = [&](const platform::Context&, const std::string& program,
              const std::vector<std::string>& args) -> platform::CommandResult {
    std::lock_guard held(mu);
    calls.push_back(args);
    if (program == "/usr/sbin/ip") return {kLinks, std::nullopt};
    if (args == std::vector<std::string>{"--check", "-f", script}) return {"", std::nullopt};
    if (args == std::vector<std::string>{"-f", script}) {
      // The record must exist before the script is loaded, with null objects because there is no
      // listing yet. If the process died during the load, the record would still name the table to
      // look for.
      std::ifstream in(recordPath());
      std::stringstream text;
      text << in.rdbuf();
      auto rec = json::Value::parse(text.str());
      table = rec["table"];
      EXPECT_TRUE(rec["objects"].is_null());
      EXPECT_EQ(rec["source"], "10.1.0.2");
      return {"Error: Could not process rule", platform::Error("exit status 1")};
    }
    // Fits the listing, whose fifth argument is the table name; a delete has four and would fall
    // through to the unexpected answer. Reporting the table as missing lets cleanup drop the
    // record.
    if (args.size() == 5 && args[4] == table)
      return {"Error: No such file or directory", platform::Error("exit status 1")};
    return {"unexpected", platform::Error("exit status 2")};
  };
  auto start = std::chrono::steady_clock::now();
  auto res = trace(s, body("", "lan1"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorOf(res), "Packet trace did not finish cleanly; the kernel marker expires automatically");
  // A full capture takes 12 s, so a route that waited it out after the failed load would not pass
  // this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(traceTablePattern().matches(table)) << table;
  EXPECT_FALSE(recorded());
  // The calls are the link list, the check, the load and the listing. No delete follows, since the
  // listing says the table is gone.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"-j", "list", "table", "inet", table}));
}

}  // namespace
}  // namespace kiv::hostnetwork
