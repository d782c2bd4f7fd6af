/*
 * Checks the key ID rule, the single-step Reconcile, the looping Watch and the VICI client that
 * talks to charon. Reconcile and Watch run against FakeClient, which records its calls in order,
 * so the tests compare whole call sequences as well as results. The resolvers from active() and
 * failing() stand for the key store. The VICI tests use real Unix sockets with a server thread
 * that answers from a script, which brings in packet limits, refusals and reconnecting.
 */
#include "ppk/vici.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "ppk/files_linux.h"

namespace kiv::ppk {
namespace {

using platform::Context;
using platform::SecretBytes;

TEST(ValidKeyID, Rule) {
  struct KeyCase {
    std::string text;
    bool valid;
  };
  const KeyCase cases[] = {
      {"0.0.0.0", false},
      {"0.0.0.1", true},
      {"192.0.2.1", true},
      {"10.0.0.1-10.0.0.9", false},
      {"10.0.0.1-gw", true},
      {"gw-10.0.0.1", true},
      {"10.0.0.1-10.0.0.9-a", true},
      {"010.0.0.1-10.0.0.9", true},
      {"Gateway", false},
      {"gateway", true},
      {"", false},
      {"a", true},
      {"a" + std::string(125, '.'), true},
      {"a" + std::string(126, '.'), false},
      {"-a", false},
      {"_a", false},
      {".a", false},
      {"a b", false},
      {"a:b", false},
      {"gateway\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidKeyID(c.text), c.valid) << c.text;
  // The general identifier pattern is wider than the key ID rule: it takes upper case, which
  // ValidKeyID refuses for "Gateway", but still no space.
  EXPECT_TRUE(matchesIdentifierPattern("Issuer-1"));
  EXPECT_FALSE(matchesIdentifierPattern("issuer 1"));
}

// charon's shared credentials as a script: a listing, and every call recorded.
class FakeClient : public SharedClient {
 public:
  std::vector<std::string> keys;
  std::vector<std::string> calls;
  // When false, Load reports success without adding the id to keys, so the listing that follows
  // does not show it.
  bool confirmLoad = true;
  bool failList = false, failLoad = false, failUnload = false;
  std::string loadedKey;

  Result<std::vector<std::string>> List(const Context&) override {
    // The call is recorded before the failure switch is looked at, here and in the two methods
    // below, so a failed call still appears in the expected sequence.
    calls.push_back("list");
    if (failList) return platform::fail("PPK VICI list failed");
    return keys;
  }
  Status Load(const Context&, std::string_view id, std::string_view owner, const SecretBytes& key) override {
    calls.push_back("load " + std::string(id) + " " + std::string(owner));
    loadedKey = key.view();
    if (failLoad) return platform::fail("PPK VICI load failed");
    if (confirmLoad) keys.emplace_back(id);
    return {};
  }
  Status Unload(const Context&, std::string_view id) override {
    calls.push_back("unload " + std::string(id));
    if (failUnload) return platform::fail("PPK VICI unload failed");
    // Erasing an id that is not listed changes nothing and still succeeds, which lets Watch's
    // first unload pass on an empty client.
    std::erase(keys, std::string(id));
    return {};
  }
};

ppkexchange::Binding binding(std::string keyID) {
  return {std::move(keyID), "client-1", "gw-1", "vpn.example.net", "outer", 1};
}

// A resolver whose key is 32 bytes long and whose status is success; passing another keyID makes
// the binding disagree with the identity the caller asked for.
Resolver active(std::string keyID = "gw1") {
  return [keyID](ppkexchange::TimePoint) {
    return Resolution{SecretBytes(std::string(32, 'K')), binding(keyID), {}};
  };
}
// The binding is filled in even though the status is an error and the key is empty.
Resolver failing(platform::Error e, std::string keyID = "gw1") {
  return [e, keyID](ppkexchange::TimePoint) {
    return Resolution{{}, binding(keyID), std::unexpected(e)};
  };
}

TEST(ReconcileTest, Steps) {
  const std::string id = "kiv-ppk:gw1";
  const std::string unloaded = "PPK state unavailable; owned daemon credential unloaded";
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    Resolver resolve;
    std::function<void(FakeClient&)> setup;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  };
  // A step lists first, loads only what is missing, then lists again to confirm. ErrUnavailable
  // counts as success once nothing of ours is loaded, while errState gives the "unloaded" error
  // even when there was nothing to unload. A binding for gw2 and a 31-byte key end the same way.
  // An unconfirmed load is followed by an unload, a load that fails outright is not. The foreign
  // entry "other" is never unloaded.
  const Case cases[] = {
      {"active, not loaded", {"other"}, active(), {}, {"list", "load " + id + " gw1", "list"}, ""},
      {"active, loaded already", {id}, active(), {}, {"list"}, ""},
      {"unavailable, loaded", {id, "other"}, failing(ppkexchange::ErrUnavailable), {}, {"list", "unload " + id}, ""},
      {"unavailable, not loaded", {"other"}, failing(ppkexchange::ErrUnavailable), {}, {"list"}, ""},
      {"store unreadable, loaded", {id}, failing(errState()), {}, {"list", "unload " + id}, unloaded},
      {"store unreadable, not loaded", {}, failing(errState()), {}, {"list"}, unloaded},
      {"another key identity", {id}, active("gw2"), {}, {"list", "unload " + id}, unloaded},
      {"short key", {}, [](ppkexchange::TimePoint) { return Resolution{SecretBytes(std::string(31, 'K')), binding("gw1"), {}}; }, {}, {"list"}, unloaded},
      {"load not confirmed", {}, active(), [](FakeClient& c) { c.confirmLoad = false; },
       {"list", "load " + id + " gw1", "list", "unload " + id}, "PPK daemon did not confirm credential"},
      {"load fails", {}, active(), [](FakeClient& c) { c.failLoad = true; }, {"list", "load " + id + " gw1"}, "PPK VICI load failed"},
      {"list fails", {id}, active(), [](FakeClient& c) { c.failList = true; }, {"list"}, "PPK VICI list failed"},
      {"unload fails", {id}, failing(ppkexchange::ErrUnavailable), [](FakeClient& c) { c.failUnload = true; },
       {"list", "unload " + id}, "PPK VICI unload failed"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.keys = c.listed;
    // Most cases leave setup empty, and calling an empty std::function would throw.
    if (c.setup) c.setup(client);
    auto r = Reconcile(Context::background(), &client, "gw1", c.resolve, {});
    EXPECT_EQ(client.calls, c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // ASSERT leaves the test here, so error() on the next line is not read from a successful
      // result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // The first call sends list, load and list, three in total. The bad identity and the null client
  // must both be refused before anything is sent, so the count stays at three.
  FakeClient client;
  EXPECT_TRUE(Reconcile(Context::background(), &client, "gw1", active(), {}));
  EXPECT_EQ(client.loadedKey, std::string(32, 'K'));
  EXPECT_FALSE(Reconcile(Context::background(), &client, "Gateway", active(), {}));
  EXPECT_FALSE(Reconcile(Context::background(), nullptr, "gw1", active(), {}));
  EXPECT_EQ(client.calls.size(), 3u);  // nothing more was sent
}

TEST(WatchTest, UnloadsAtStartAndOnEveryWayOut) {
  const std::string id = "kiv-ppk:gw1";
  {  // a stop after the first step
    FakeClient client;
    const Context ctx = Context::background().withCancel();
    // Cancelling from inside the resolver places the stop in the middle of the first step, without
    // timing. The step still runs to its confirming list, then Watch unloads and reports success,
    // since a stop is not an error.
    Resolver r = [&](ppkexchange::TimePoint t) {
      ctx.cancel();
      return active()(t);
    };
    EXPECT_TRUE(Watch(ctx, &client, "gw1", r));
    EXPECT_EQ(client.calls, (std::vector<std::string>{"unload " + id, "list", "load " + id + " gw1", "list",
                                                      "unload " + id}));
  }
  {  // a failed step
    FakeClient client;
    // The step finds nothing loaded, so it sends just the list; the last unload comes from Watch
    // on its way out, and the step's own error is what Watch returns.
    auto r = Watch(Context::background(), &client, "gw1", failing(errState()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "PPK state unavailable; owned daemon credential unloaded");
    EXPECT_EQ(client.calls, (std::vector<std::string>{"unload " + id, "list", "unload " + id}));
  }
  {  // the start-up unload fails: nothing more
    FakeClient client;
    client.failUnload = true;
    EXPECT_FALSE(Watch(Context::background(), &client, "gw1", active()));
    EXPECT_EQ(client.calls, (std::vector<std::string>{"unload " + id}));
  }
}

TEST(VICITest, RefusesForeignIdentitiesBeforeSending) {
  // No session at all: anything sent would fail as a VICI failure instead.
  VICI v{platform::ViciClient(), ""};
  const SecretBytes key(std::string(32, 'K'));
  // In turn: a foreign prefix, an id that names another owner, an id that matches its owner but
  // breaks the key ID rule by its capital, and an id without a prefix.
  for (const auto& [id, owner] : std::vector<std::pair<std::string, std::string>>{
           {"kiv-vpn-user:gw1", "gw1"}, {"kiv-ppk:gw2", "gw1"}, {"kiv-ppk:Gw1", "Gw1"}, {"gw1", "gw1"}}) {
    auto r = v.Load(Context::background(), id, owner, key);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(kStateInvalid)) << id;
  }
  EXPECT_TRUE(v.Load(Context::background(), "kiv-ppk:gw1", "gw1", SecretBytes(std::string(31, 'K')))
                  .error()
                  .is(kStateInvalid));
  for (const char* id : {"kiv-ppk:", "kiv-ppk:Gateway", "kiv-vpn-user:x", "kiv-ppk:10.0.0.1-10.0.0.9"})
    EXPECT_TRUE(v.Unload(Context::background(), id).error().is(kStateInvalid)) << id;
  // A well-formed id passes the checks and fails at the absent session, so the different error
  // shows that the refusals above came before sending.
  EXPECT_EQ(v.Unload(Context::background(), "kiv-ppk:gw1").error().message(), "PPK VICI unload failed");
}

// A listening Unix socket at `path` for a scripted charon.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // copy() adds no terminator; stopping one byte short leaves the last zero of the cleared
  // structure in place.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 2), 0);
  return fd;
}

// One request packet's body from a client; nullopt when it did not come whole.
std::optional<std::string> readRequest(int c) {
  unsigned char len[4];
  if (::recv(c, len, 4, MSG_WAITALL) != 4) return std::nullopt;
  // The length prefix is four bytes, highest first: 00 00 01 02 means a body of 258 bytes.
  std::string body(static_cast<std::size_t>(len[0] << 24 | len[1] << 16 | len[2] << 8 | len[3]), '\0');
  if (::recv(c, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return std::nullopt;
  return body;
}

// A one-answer VICI server: whatever the request, `answer` goes back.
class OneAnswer {
 public:
  OneAnswer(const std::string& path, std::string answer) {
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns, and the thread finds fd_ already set.
    fd_ = listenAt(path);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (readRequest(c)) (void)platform::writeAll(c, answer);
      ::close(c);
    });
  }
  ~OneAnswer() {
    // The thread ends after one connection, so every instance needs a client to connect. Joining
    // comes before the close because the thread still uses fd_ in accept4.
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(VICITest, ListingLimits) {
  kivtest::TempTree tree;
  // The names are all the same, so the limit counts entries, not distinct keys.
  auto keys = [](std::size_t n) {
    platform::ViciMessage m;
    m.addList("keys", std::vector<std::string>(n, "kiv-ppk:x"));
    return m;
  };
  platform::ViciMessage asValue;
  asValue.add("keys", "kiv-ppk:x");
  struct Case {
    const char* name;
    std::string packet;
    std::string error;  // empty: the listing
  };
  // The limit is 16384 entries, with one more refused. A reply without "keys" is invalid rather
  // than an empty listing, and so is "keys" sent as a single value. An unknown command reads as a
  // failed call, not as a bad listing.
  const Case cases[] = {
      {"16384 keys", *platform::encodeViciPacket(platform::ViciPacketType::kCmdResponse, {}, keys(16384)), ""},
      {"16385 keys", *platform::encodeViciPacket(platform::ViciPacketType::kCmdResponse, {}, keys(16385)),
       "PPK VICI list invalid"},
      {"no keys", *platform::encodeViciPacket(platform::ViciPacketType::kCmdResponse, {}, {}), "PPK VICI list invalid"},
      {"keys as a value", *platform::encodeViciPacket(platform::ViciPacketType::kCmdResponse, {}, asValue),
       "PPK VICI list invalid"},
      {"unknown command", *platform::encodeViciPacket(platform::ViciPacketType::kCmdUnknown), "PPK VICI list failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, since the socket file of the case before is still there and
    // bind would fail on it.
    const std::string path = tree.path("vici" + std::to_string(n++));
    OneAnswer server(path, c.packet);
    auto client = platform::ViciClient::connect(Context::background(), path, std::chrono::seconds(5));
    ASSERT_TRUE(client) << c.name;
    VICI v(std::move(*client), path);
    auto r = v.List(Context::background());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->size(), 16384u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// A stop while a call talks to charon breaks the session; the unload on the
// way out must still reach charon, through a session of its own.
TEST(VICITest, AnUnloadAfterACallCutShortOpensANewSession) {
  kivtest::TempTree tree;
  const std::string path = tree.path("charon.vici");
  const int listener = listenAt(path);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  platform::ViciMessage yes;
  yes.add("success", "yes");
  const std::string answer = *platform::encodeViciPacket(platform::ViciPacketType::kCmdResponse, {}, yes);
  // Written by the server thread and read after join(), so it needs no lock.
  std::vector<std::string> commands;
  std::thread server([&] {
    for (int session = 0; session < 2; ++session) {
      pollfd waiting{listener, POLLIN, 0};
      // The ten-second limit lets the thread end, and the test fail on its command list, when the
      // client does not reconnect.
      if (::poll(&waiting, 1, 10000) != 1) return;  // no second session came
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (auto body = readRequest(c)) {
        auto packet = platform::decodeViciPacket(*body);
        commands.push_back(packet ? packet->name : "?");
        if (session == 0) {
          char drain;
          // recv returns zero once the client closes its end, so the second accept waits until the
          // first session has been dropped.
          while (::recv(c, &drain, 1, 0) > 0) {}  // never answers; waits for the client to go
        } else {
          (void)platform::writeAll(c, answer);
        }
      }
      ::close(c);
    }
  });

  auto client = platform::ViciClient::connect(Context::background(), path, std::chrono::seconds(5));
  ASSERT_TRUE(client);
  VICI v(std::move(*client), path);
  // The server stays silent in the first session, so this 200 ms limit is what ends the List call.
  const Context stopped = Context::background().withTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(v.List(stopped).error().message(), "PPK VICI list failed");
  // Uses a context of its own because the one above has already run out.
  EXPECT_TRUE(v.Unload(Context::background().withTimeout(kCallLimit), "kiv-ppk:gw1"));
  server.join();
  ::close(listener);
  EXPECT_EQ(commands, (std::vector<std::string>{"get-shared", "unload-shared"}));
}

}  // namespace
}  // namespace kiv::ppk
