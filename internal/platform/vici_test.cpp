/*
 * Checks the VICI codec against exact bytes and then the client against a small server. The codec
 * tests build messages, compare their encoding with bytes written out by hand, and try the limits
 * of names, values, nesting and packet length. The client tests connect to a Unix socket in a
 * temporary tree, where a script on a second thread reads requests and writes prepared answers,
 * some of them broken or late. Joining that thread comes before a test reads what the script
 * recorded.
 */
#include "platform/vici.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes ints so that zeros and bytes above 127 can stand beside character literals. The string's
// length counts the zeros, which a plain C literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Holds a plain value, a value with unprintable bytes, an empty value, a list, and a section with
// an empty list in it, so one comparison covers the element kinds and their empty forms.
ViciMessage sample() {
  ViciMessage inner;
  inner.add("k", "v").addList("empty", {});
  ViciMessage m;
  // The length 3 for the binary value is needed: built from the literal alone, the string would
  // end at its leading zero byte and be empty.
  m.add("a", "b")
      .add("binary", std::string("\0\xff\n", 3))
      .add("blank", "")
      .addList("l", {"x", "yz"})
      .addSection("s", inner);
  return m;
}

TEST(ViciMessage, EncodesTheWireElements) {
  ViciMessage inner;
  inner.add("k", "v");
  ViciMessage m;
  m.add("a", "b").addList("l", {"x", "yz"}).addSection("s", inner);
  auto enc = encodeViciMessage(m);
  ASSERT_TRUE(enc) << enc.error().message();
  // A value is type 3, a one-byte name length, the name, a two-byte big-endian value length and
  // the value.
  const std::string keyValue = bytes({3, 1, 'a', 0, 1, 'b'});
  // A list opens with 4 and its name, each item is a 5 with a two-byte length, and a bare 6 closes
  // it.
  const std::string list = bytes({4, 1, 'l', 5, 0, 1, 'x', 5, 0, 2, 'y', 'z', 6});
  // A section opens with 1 and its name, holds ordinary elements, and ends with a bare 2.
  const std::string section = bytes({1, 1, 's', 3, 1, 'k', 0, 1, 'v', 2});
  EXPECT_EQ(*enc, keyValue + list + section);
}

TEST(ViciMessage, RoundTripsAndFindsMembersByKind) {
  const ViciMessage m = sample();
  auto enc = encodeViciMessage(m);
  ASSERT_TRUE(enc);
  auto dec = decodeViciMessage(*enc);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(*dec, m);
  // ASSERT leaves the test on a null pointer; EXPECT would go on to the dereference below.
  ASSERT_NE(dec->value("binary"), nullptr);
  EXPECT_EQ(*dec->value("binary"), std::string("\0\xff\n", 3));
  EXPECT_EQ(dec->list("a"), nullptr);  // a value is no list
  EXPECT_EQ(dec->value("l"), nullptr);
  EXPECT_EQ(dec->value("missing"), nullptr);
  ASSERT_NE(dec->section("s"), nullptr);
  ASSERT_NE(dec->section("s")->list("empty"), nullptr);
  EXPECT_TRUE(dec->section("s")->list("empty")->empty());
}

TEST(ViciMessage, DuplicateNamesFindTheFirst) {
  // Two values named "a", first "1" and then "2": decoding accepts the repeat, and the lookup
  // gives "1".
  auto dec = decodeViciMessage(bytes({3, 1, 'a', 0, 1, '1', 3, 1, 'a', 0, 1, '2'}));
  ASSERT_TRUE(dec);
  ASSERT_NE(dec->value("a"), nullptr);
  EXPECT_EQ(*dec->value("a"), "1");
}

TEST(ViciMessage, WipeZeroesEveryValue) {
  ViciMessage m = sample();
  m.wipe();
  for (const auto& member : m.members) {
    EXPECT_TRUE(member.value.empty()) << member.name;
    for (const auto& item : member.items) EXPECT_TRUE(item.empty()) << member.name;
  }
  // The loop above sees top-level members only, so the value inside the section is checked here.
  // Finding it by name also needs wipe to leave the names in place.
  EXPECT_TRUE(m.section("s")->value("k")->empty());
}

// Builds from the inside out, wrapping the message so far in a new section "s" each time: depth 0
// is the bare leaf, depth 2 is s holding s holding the leaf.
ViciMessage nested(std::size_t depth) {
  ViciMessage m;
  m.add("leaf", "x");
  for (std::size_t i = 0; i < depth; ++i) {
    ViciMessage outer;
    // The move leaves m unspecified, so it is assigned again before the next round reads it.
    outer.addSection("s", std::move(m));
    m = std::move(outer);
  }
  return m;
}

TEST(ViciMessage, EncodingStaysWithinTheWireLimits) {
  struct Case {
    const char* name;
    ViciMessage msg;
    bool ok;
  };
  // A name's length has one byte on the wire and a value's has two, hence 255 and 65535 as the
  // last sizes that fit. Nesting has its own limit of 16.
  const std::vector<Case> cases = {
      {"name of 255 bytes", ViciMessage().add(std::string(255, 'n'), "v"), true},
      {"name of 256 bytes", ViciMessage().add(std::string(256, 'n'), "v"), false},
      {"value of 65535 bytes", ViciMessage().add("v", std::string(65535, 'x')), true},
      {"value of 65536 bytes", ViciMessage().add("v", std::string(65536, 'x')), false},
      {"list item of 65536 bytes", ViciMessage().addList("l", {std::string(65536, 'x')}), false},
      {"list name of 256 bytes", ViciMessage().addList(std::string(256, 'n'), {}), false},
      {"16 nested sections", nested(16), true},
      {"17 nested sections", nested(17), false},
  };
  for (const auto& c : cases) {
    auto enc = encodeViciMessage(c.msg);
    EXPECT_EQ(enc.has_value(), c.ok) << c.name;
    // What the encoder accepts must also be accepted by the decoder, so the two keep the same
    // limits.
    if (enc) {
      auto dec = decodeViciMessage(*enc);
      ASSERT_TRUE(dec) << c.name << ": " << dec.error().message();
      EXPECT_EQ(*dec, c.msg) << c.name;
    }
  }
}

TEST(ViciMessage, DecodingRefusesMalformedData) {
  // Each of the 17 sections is closed again, which leaves the depth as the only reason to refuse
  // this data.
  std::string deep;
  for (int i = 0; i < 17; ++i) deep += bytes({1, 1, 's'});
  for (int i = 0; i < 17; ++i) deep += bytes({2});
  struct Case {
    const char* name;
    std::string data;
  };
  // Each entry breaks one rule; the first, for example, announces a value of 5 bytes and has only
  // 1.
  const std::vector<Case> cases = {
      {"value cut off", bytes({3, 1, 'a', 0, 5, 'b'})},
      {"name longer than the data", bytes({3, 9, 'a'})},
      {"section not closed", bytes({1, 1, 's', 3, 1, 'k', 0, 1, 'v'})},
      {"section end at the top", bytes({2})},
      {"list not closed", bytes({4, 1, 'l', 5, 0, 1, 'x'})},
      {"value inside a list", bytes({4, 1, 'l', 3, 1, 'k', 0, 1, 'v', 6})},
      {"list end outside a list", bytes({6})},
      {"list item outside a list", bytes({5, 0, 1, 'x'})},
      {"element type 0", bytes({0})},
      {"element type 7", bytes({7, 1, 'a'})},
      {"17 nested sections", deep},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeViciMessage(c.data)) << c.name;
  EXPECT_TRUE(decodeViciMessage(""));  // an empty message is a message
}

TEST(ViciPacket, EncodesLengthTypeNameAndMessage) {
  auto req = encodeViciPacket(ViciPacketType::kCmdRequest, "get-shared");
  ASSERT_TRUE(req);
  // The length of 12 counts the type byte, the name's length byte and the 10 bytes of the name,
  // but not the 4 length bytes themselves.
  EXPECT_EQ(*req, bytes({0, 0, 0, 12, 0, 10}) + "get-shared");

  auto resp = encodeViciPacket(ViciPacketType::kCmdResponse, {}, ViciMessage().add("a", "b"));
  ASSERT_TRUE(resp);
  // A response has no name, not even a length byte for one: 1 type byte and 6 message bytes make
  // 7.
  EXPECT_EQ(*resp, bytes({0, 0, 0, 7, 1, 3, 1, 'a', 0, 1, 'b'}));

  // The decoder takes a packet without its length, so the first 4 bytes are cut off.
  auto dec = decodeViciPacket(std::string_view(*resp).substr(4));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->type, ViciPacketType::kCmdResponse);
  EXPECT_EQ(dec->message, ViciMessage().add("a", "b"));
}

TEST(ViciPacket, RefusesWhatItsTypeCannotCarry) {
  EXPECT_FALSE(encodeViciPacket(ViciPacketType::kCmdRequest, ""));
  EXPECT_FALSE(encodeViciPacket(ViciPacketType::kCmdRequest, std::string(256, 'c')));
  EXPECT_FALSE(encodeViciPacket(ViciPacketType::kCmdResponse, "name"));
  EXPECT_FALSE(encodeViciPacket(ViciPacketType::kCmdUnknown, {}, ViciMessage().add("a", "b")));
  EXPECT_FALSE(encodeViciPacket(static_cast<ViciPacketType>(8)));
  ViciMessage big;
  // Each value is within its own limit; 9 times 65535 is 589815 bytes, past the 524288 of a
  // packet.
  for (int i = 0; i < 9; ++i) big.add("v", std::string(65535, 'x'));  // over 512 KiB
  EXPECT_FALSE(encodeViciPacket(ViciPacketType::kCmdRequest, "c", big));

  EXPECT_FALSE(decodeViciPacket(""));
  EXPECT_FALSE(decodeViciPacket(bytes({8})));
  EXPECT_FALSE(decodeViciPacket(bytes({2, 'x'})));     // unknown command carries nothing
  EXPECT_FALSE(decodeViciPacket(bytes({7, 5, 'a'})));  // event name cut off
  EXPECT_FALSE(decodeViciPacket(bytes({4, 0})));       // named, but the name is empty
  EXPECT_FALSE(decodeViciPacket(bytes({7, 0})));
  auto unknown = decodeViciPacket(bytes({2}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, ViciPacketType::kCmdUnknown);
}

// ---- the client against a scripted server ----

UniqueFd listenAt(const std::string& path, int backlog) {
  // Failures are recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying at most one byte less than the field keeps the final zero from the initialisation, so
  // a longer path is cut but still terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// One read from a stream may return only part of the data, so this loops until n bytes are in. The
// end of the stream or an error gives false; n of 0 gives true without reading.
bool readFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Gives nothing when the peer closes early or the data does not decode, so a script can also use
// it to wait for the client to close.
std::optional<ViciPacket> readPacket(int fd) {
  unsigned char h[4];
  if (!readFull(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  // The bytes are widened before the shift, since a first byte of 128 or more would overflow an
  // int when shifted by 24.
  std::string data(
      std::size_t{h[0]} << 24 | std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3], '\0');
  if (!readFull(fd, data.data(), data.size())) return std::nullopt;
  auto p = decodeViciPacket(data);
  if (!p) return std::nullopt;
  return *p;
}

// Best effort: the client may already have gone, which its own checks report.
void writeRaw(int fd, std::string_view b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

// Accepts one connection and hands it to the script on its own thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int)> script)
      : listener_(listenAt(tree_.path("vici.sock"), 4)) {
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this, script = std::move(script)] {
      // The connection closes when the script returns, which the client sees as the end of the
      // stream.
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) script(conn.get());
    });
  }
  // Waits for the script to finish. The accept has no time limit, so a test must connect once or
  // this join never returns.
  ~ScriptedServer() { thread_.join(); }
  std::string path() const { return tree_.path("vici.sock"); }

 private:
  // Declared first because the listener's socket is made inside this directory; destruction in
  // reverse order removes the directory last.
  kivtest::TempTree tree_;
  UniqueFd listener_;
  std::thread thread_;
};

// A failed connection is recorded and a default client returned, so the test goes on to fail at
// its own checks.
ViciClient connected(const std::string& path) {
  auto c = ViciClient::connect(Context::background(), path, 1000ms);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : ViciClient();
}

TEST(ViciClient, SendsTheCommandAndReturnsTheAnswer) {
  // These live outside the block because the server thread fills them; they are read only after
  // the block's end has joined it.
  std::optional<ViciPacket> seen;
  std::optional<ViciPacket> second;
  {
    ScriptedServer server([&](int fd) {
      seen = readPacket(fd);
      writeRaw(fd, *encodeViciPacket(ViciPacketType::kCmdResponse, {},
                                     ViciMessage().add("success", "yes")));
      second = readPacket(fd);
      writeRaw(fd, *encodeViciPacket(ViciPacketType::kCmdResponse, {},
                                     ViciMessage().addList("keys", {"a", "b"})));
    });
    auto client = connected(server.path());
    auto first = client.request(Context::background(), kViciLoadShared, sample());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, ViciMessage().add("success", "yes"));
    auto keys = client.request(Context::background(), kViciGetShared, {});
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_NE(keys->list("keys"), nullptr);
    EXPECT_EQ(*keys->list("keys"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(client.close());
  }
  ASSERT_TRUE(seen && second);
  EXPECT_EQ(seen->type, ViciPacketType::kCmdRequest);
  EXPECT_EQ(seen->name, "load-shared");
  EXPECT_EQ(seen->message, sample());
  EXPECT_EQ(second->name, "get-shared");
  EXPECT_TRUE(second->message.members.empty());
}

TEST(ViciClient, FailsOnAnythingButAResponse) {
  struct Case {
    const char* name;
    std::string answer;  // raw bytes the server writes before closing
  };
  // The malformed message claims a 9-byte name with nothing behind it. The length bytes 0, 8, 0, 1
  // make 524289, one over the limit.
  const std::vector<Case> cases = {
      {"unknown command", *encodeViciPacket(ViciPacketType::kCmdUnknown)},
      {"an event", *encodeViciPacket(ViciPacketType::kEvent, "log", ViciMessage().add("a", "b"))},
      {"a malformed message", bytes({0, 0, 0, 3, 1, 3, 9})},
      {"a zero length", bytes({0, 0, 0, 0})},
      {"a length over 512 KiB", bytes({0, 8, 0, 1, 1})},
      {"the answer cut off", bytes({0, 0, 0, 9, 1, 3})},
      {"no answer before closing", ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](int fd) {
      (void)readPacket(fd);
      // The request is read first in each case; with an empty answer the script then returns and
      // the connection just closes.
      if (!c.answer.empty()) writeRaw(fd, c.answer);
    });
    auto client = connected(server.path());
    auto r = client.request(Context::background(), "version", {});
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(ViciClient, ClosesAfterAFailedExchangeSoNoStaleAnswerIsRead) {
  ScriptedServer server([](int fd) {
    (void)readPacket(fd);
    // A late answer to the first request, then an answer to nothing.
    std::this_thread::sleep_for(300ms);
    // Sent at 300 ms, when the first request has long passed its 100 ms deadline. If the client
    // kept the connection, its second request could take this for its own answer.
    writeRaw(fd, *encodeViciPacket(ViciPacketType::kCmdResponse, {},
                                   ViciMessage().add("success", "no")));
  });
  auto client = connected(server.path());
  const auto start = Clock::now();
  auto first = client.request(Context::background().withTimeout(100ms), "unload-shared", {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(kDeadlineExceeded)) << first.error().message();
  // 250 ms lies between the deadline at 100 ms and the answer at 300 ms, so it was the deadline
  // that ended the wait.
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_FALSE(client.connected());
  auto second = client.request(Context::background(), "unload-shared", {});
  EXPECT_FALSE(second);
}

TEST(ViciClient, ACancelEndsTheWait) {
  ScriptedServer server([](int fd) {
    (void)readPacket(fd);
    (void)readPacket(fd);  // holds the connection until the client closes it
  });
  auto client = connected(server.path());
  auto ctx = Context::background().withCancel();
  // The thread cancels its own copy of the context, so this also needs copies to share one
  // cancellation state.
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = client.request(ctx, "get-shared", {});
  // Joined before the first ASSERT, because destroying a thread that is still joinable ends the
  // program.
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  EXPECT_TRUE(client.close());
}

TEST(ViciClient, ConnectIsBoundedByTheLimitAndTheContext) {
  kivtest::TempTree tree;
  const auto path = tree.path("full.sock");
  auto listener = listenAt(path, 0);
  // A backlog of 0 takes one waiting connection; the next one must wait.
  auto first = ViciClient::connect(Context::background(), path, 1000ms);
  ASSERT_TRUE(first) << first.error().message();

  auto start = Clock::now();
  auto byLimit = ViciClient::connect(Context::background(), path, 200ms);
  EXPECT_FALSE(byLimit);
  // The lower bound shows that the call waited and was not refused at once; 150 ms instead of 200
  // leaves room for timing.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 2s);

  start = Clock::now();
  // The context's 200 ms must win over the limit of a minute: the earlier of the two ends the
  // wait.
  auto byContext = ViciClient::connect(Context::background().withTimeout(200ms), path, 60000ms);
  EXPECT_FALSE(byContext);
  EXPECT_LT(Clock::now() - start, 2s);

  auto ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_FALSE(ViciClient::connect(ended, path, 1000ms));
  EXPECT_FALSE(ViciClient::connect(Context::background(), tree.path("missing.sock"), 1000ms));
}

}  // namespace
}  // namespace kiv::platform
