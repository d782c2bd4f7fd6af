/*
 * Runs the RADIUS client against UDP servers inside the test process and checks both what it sends
 * and what it makes of the answers. Small packet helpers build and take apart attributes, and
 * build() signs a reply to a recorded request as an Answer describes, so one detail can be wrong
 * while the rest stays valid. FakeServer passes each datagram to a script on its own thread and
 * logs it before replying, so once a login has returned its request can be read from the log.
 * Lease tests replace the client's clock with a hand-moved one, while time limits run on real
 * time. The SourceVRF tests need the right to create network namespaces and devices.
 */
#include "radiusauth/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto_md5.h"
#include "platform/process.h"

namespace kiv::radiusauth {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Shared by the client and the scripted servers. Its 28 bytes lie within the 16 to 256 that
// Client::New accepts.
constexpr std::string_view kSecret = "a shared secret of the tests";

// ---- packet pieces ----

std::string u32(std::uint32_t v) {
  // Big-endian, as RADIUS integers are sent. The braces choose the initializer-list constructor,
  // so zero bytes are kept: u32(7) is the four bytes 0, 0, 0, 7.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length byte counts the type and length bytes as well as the value. attr(27, u32(60)) is
// therefore 27, 6, 0, 0, 0, 60. A value may have at most 253 bytes before the length no longer
// fits its byte.
std::string attr(std::uint8_t type, std::string_view value) {
  // Braces matter here: they make a string of exactly these two bytes, where parentheses would be
  // read as a repeat count and a fill character.
  return std::string{static_cast<char>(type), static_cast<char>(value.size() + 2)} +
         std::string(value);
}

// Appends byte by byte, so zeros survive and values above 127 need no cast at the call.
std::string raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// A Cisco Vendor-Specific attribute with its av-pair.
std::string cisco(std::string_view avpair, int vendor = 9, int vendorType = 1, int adjust = 0) {
  // Two lengths are nested. For "shell:priv-lvl=1" (16 bytes) the inner length is 18 and the outer
  // one 2 + 4 + 18 = 24. `adjust` falsifies only the inner length, so the outer attribute still
  // parses and the fault lies in the vendor part alone.
  return attr(26, u32(vendor) + raw({vendorType, static_cast<int>(avpair.size()) + 2 + adjust}) +
                      std::string(avpair));
}

// The value is held without its type and length bytes. Equality lets a test compare a complete
// attribute list, order included, in one step.
struct Attribute {
  int type;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

// Walks the attributes that follow the 20-byte header, keeping their order and any duplicates.
std::vector<Attribute> attributes(std::string_view p) {
  std::vector<Attribute> out;
  for (std::size_t at = 20; at + 2 <= p.size();) {
    std::size_t len = static_cast<std::uint8_t>(p[at + 1]);
    // A length below 2 cannot cover its own two header bytes; without this stop, zero would leave
    // the walk in place for good and len - 2 would wrap around.
    if (len < 2) break;
    out.push_back({static_cast<std::uint8_t>(p[at]), std::string(p.substr(at + 2, len - 2))});
    at += len;
  }
  return out;
}

// Only the type numbers, in packet order, for checking which attributes were sent and in what
// sequence.
std::vector<int> types(std::string_view p) {
  std::vector<int> t;
  for (const auto& a : attributes(p)) t.push_back(a.type);
  return t;
}

// The inverse of the User-Password hiding, written out here from RFC 2865.
std::string revealPassword(std::string_view hidden, std::string_view authenticator) {
  // Works in blocks of 16: the first is XORed with MD5 of the secret and the request
  // authenticator, later ones with MD5 of the secret and the hidden block before. The zero padding
  // stays in the result, so a 17-byte password comes back as 32 bytes.
  std::string out;
  std::string previous(authenticator);
  for (std::size_t i = 0; i + 16 <= hidden.size(); i += 16) {
    auto b = platform::md5({kSecret, previous});
    for (std::size_t j = 0; j < 16; ++j) out += static_cast<char>(hidden[i + j] ^ b[j]);
    // The chain runs over the hidden bytes, not the revealed ones; using the plain block here
    // would garble everything after the first 16 bytes.
    previous = hidden.substr(i, 16);
  }
  return out;
}

// How the scripted server answers one request.
struct Answer {
  // Access-Accept. The case tables use designated initialisers, which must follow the order in
  // which these members are declared.
  int code = 2;
  std::string attrs;                 // everything before the Message-Authenticator
  bool messageAuthenticator = true;  // appended and computed last
  int idDelta = 0;                   // added to the request's identifier
  // Signs both the Message-Authenticator and the Response Authenticator, so a different value
  // spoils the two together.
  std::string secret{kSecret};
  // Runs after the Message-Authenticator is computed, before the Response Authenticator.
  std::function<void(std::string&)> beforeSigning;
  // Runs on the finished datagram.
  std::function<void(std::string&)> after;
};

// Turns an Answer into a datagram for this request. The order is fixed by what each digest covers:
// attributes first, then the length field, then the Message-Authenticator, and the Response
// Authenticator over the result.
std::string build(const std::string& request, const Answer& a) {
  std::string p(20, '\0');
  p[0] = static_cast<char>(a.code);
  // The sum is cut to one byte, so with idDelta 1 an identifier of 255 becomes 0 and still differs
  // from the request's.
  p[1] = static_cast<char>(request[1] + a.idDelta);
  // The request's authenticator sits in the header while both digests are computed, as RFC 2865
  // and the Message-Authenticator rules require; the last step replaces it with the Response
  // Authenticator.
  p.replace(4, 16, request.substr(4, 16));
  p += a.attrs;
  std::size_t ma = 0;
  if (a.messageAuthenticator) {
    // Position of the value, past the type and length bytes. It is at least 22 when the attribute
    // exists, which leaves 0 free to mean that there is none.
    ma = p.size() + 2;
    p += attr(80, std::string(16, '\0'));
  }
  // The length has to be final before either digest, since both cover it.
  p[2] = static_cast<char>(p.size() >> 8);
  p[3] = static_cast<char>(p.size() & 0xff);
  // At this point the attribute's value is still 16 zeros, the form over which the HMAC is
  // defined.
  if (ma != 0) p.replace(ma, 16, platform::hmacMD5(a.secret, p));
  if (a.beforeSigning) a.beforeSigning(p);
  // p still carries the request's authenticator in bytes 4 to 19, so hashing it followed by the
  // secret gives the Response Authenticator. Changes made by beforeSigning are covered by it;
  // changes made by `after` are not.
  p.replace(4, 16, platform::md5({p, a.secret}));
  if (a.after) a.after(p);
  return p;
}

// ---- the scripted server ----

// A UDP server that records every datagram and sends back what its script
// returns for it (nothing: silence). Inside the named network namespace when one
// is given.
class FakeServer {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& request)>;

  // Sets up the socket, its port and the stop pipe before the thread starts, because run() uses
  // all three without a lock. A setup failure is reported as a test failure rather than thrown.
  explicit FakeServer(Script script, std::string address = "127.0.0.1", std::string ns = "")
      : script_(std::move(script)), address_(std::move(address)) {
    // The socket is made in the namespace; it stays there when used from any thread.
    std::thread([&] {
      // setns moves only the calling thread, so a short-lived thread enters the namespace and the
      // test's own thread stays where it was. If entering fails, fd_ remains -1 and the check
      // below reports it.
      if (!ns.empty()) {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
      }
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }).join();
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back for
    // endpoint(). Several servers can therefore run side by side.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      ADD_FAILURE() << "fake server: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes poll(). The thread is joined before the descriptors are closed, so
  // it cannot be using one that is already gone.
  ~FakeServer() {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
  }

  std::string endpoint() const { return address_ + ":" + std::to_string(port_); }
  // Returns a copy taken under the lock, since the server thread may be appending at the same
  // time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() const { return requests().size(); }
  std::vector<std::string> sources() const {
    std::lock_guard lock(mu_);
    return sources_;
  }
  // Waits until `n` requests have arrived (or 5 s passed).
  bool waitFor(std::size_t n) const {
    // Looks every 5 ms. A request is counted when it is logged, before its script has run, so
    // reaching `n` does not mean that the answers have been sent.
    for (auto end = Steady::now() + 5s; Steady::now() < end; std::this_thread::sleep_for(5ms))
      if (count() >= n) return true;
    return false;
  }

 private:
  // A single thread handles one datagram at a time, so scripts do not overlap and replies leave in
  // the order the script lists them.
  void run() {
    for (;;) {
      // The wait has no time limit; the pipe is what lets the destructor end it while no datagram
      // arrives.
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Checked before the socket, so a stop wins over datagrams that are still queued.
      if (p[0].revents) return;
      char buf[8192];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string request(buf, static_cast<std::size_t>(n));
      char src[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
      {
        // Logged before the script runs and outside of its call: a client that has its answer
        // finds its request in the log, and a slow script does not block the readers.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        sources_.push_back(src);
      }
      for (const auto& d : script_(request))
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Script script_;
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  // Mutable because the const accessors lock it too. It guards the two lists below.
  mutable std::mutex mu_;
  std::vector<std::string> requests_, sources_;
};

// The Answer is copied into the script, so the caller's object need not outlive the server.
FakeServer::Script always(Answer a) {
  return [a](const std::string& r) { return std::vector<std::string>{build(r, a)}; };
}

// An empty list means that nothing is sent, which leaves the client waiting for its time limit or
// its context.
FakeServer::Script silent() {
  return [](const std::string&) { return std::vector<std::string>{}; };
}

// Access-Accept for access requests, Accounting-Response for accounting ones.
FakeServer::Script accepting(std::string attrs = "") {
  // Looks at the code byte of the request: 4 is an Accounting-Request and gets code 5 without a
  // Message-Authenticator, because the client refuses an accounting answer that carries one.
  // `attrs` goes into access answers only.
  return [attrs](const std::string& r) {
    Answer a;
    if (r[0] == 4) {
      a.code = 5;
      a.messageAuthenticator = false;
    } else {
      a.attrs = attrs;
    }
    return std::vector<std::string>{build(r, a)};
  };
}

// Without a second server both kinds of request go to the same one, and its count includes both.
// The time limit of one second bounds how long a login waits on a silent server.
Config configFor(const FakeServer& auth, const FakeServer* acct = nullptr) {
  Config c;
  c.AuthAddress = auth.endpoint();
  c.AcctAddress = (acct ? *acct : auth).endpoint();
  c.SourceAddress = "127.0.0.1";
  c.TimeoutSeconds = 1;
  return c;
}

// Gives null after recording a failure, and most callers use the result unchecked, so it suits
// only configurations that must be accepted.
std::shared_ptr<Client> newClient(const Config& c) {
  auto client = Client::New(kSecret, c);
  if (!client) ADD_FAILURE() << client.error().message();
  return client ? *client : nullptr;
}

// A clock the test moves by hand.
struct ManualClock {
  // Time is kept as a tick count in a shared atomic: the test advances it while client threads may
  // be reading. It starts at a fixed moment, so leases do not depend on the real date.
  std::shared_ptr<std::atomic<SystemTime::rep>> t = std::make_shared<std::atomic<SystemTime::rep>>(
      SystemTime(1'700'000'000s).time_since_epoch().count());
  SystemTime now() const { return SystemTime(SystemTime::duration(t->load())); }
  void advance(std::chrono::seconds d) { *t += SystemTime::duration(d).count(); }
  Client::Clock fn() const {
    // Captures the shared pointer and not the ManualClock, so copies of the function see later
    // advances and stay valid even when the clock object is destroyed before the client.
    return [t = t] { return SystemTime(SystemTime::duration(t->load())); };
  }
};

// ---- New ----

TEST(New, SecretLengthAndConfiguration) {
  FakeServer s(silent());
  auto c = configFor(s);
  // Both ends of the permitted range are accepted; the next loop takes the nearest lengths outside
  // it, and an empty secret.
  for (std::size_t n : {16u, 256u}) EXPECT_TRUE(Client::New(std::string(n, 'k'), c)) << n;
  for (std::size_t n : {0u, 15u, 257u}) {
    auto r = Client::New(std::string(n, 'k'), c);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "RADIUS exchange failed");
    EXPECT_TRUE(r.error().is(kExchange));
  }
  auto bad = c;
  // One above the maximum of 5 seconds. Each bad configuration starts from the good one, so only
  // the changed field can cause the refusal.
  bad.TimeoutSeconds = 6;
  EXPECT_FALSE(Client::New(kSecret, bad));
  bad = c;
  bad.SourceAddress = "0.0.0.0";
  EXPECT_FALSE(Client::New(kSecret, bad));
}

TEST(New, TimeLimitDefaultsToTwoSeconds) {
  FakeServer s(silent());
  auto c = configFor(s);
  // Zero stands for "not set". The default is filled in by New and can be read back through
  // config().
  c.TimeoutSeconds = 0;
  auto client = newClient(c);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().TimeoutSeconds, 2);
}

// ---- the Access-Request ----

TEST(AccessRequest, CarriesTheAttributesInOrderWithHiddenPasswordAndAuthenticator) {
  // The lengths lie around the 16-byte block border: 1, 15 and 16 bytes fill one block, 17 need
  // two and the 72-byte maximum needs five. The last password has bytes outside printable ASCII,
  // which must arrive unchanged.
  for (std::string password :
       {std::string("p"), std::string(15, 'x'), std::string(16, 'y'), std::string(17, 'z'),
        std::string(72, 'w'), std::string("\xff\x01 ok")}) {
    FakeServer s(accepting());
    auto client = newClient(configFor(s));
    ASSERT_TRUE(client->VerifyPassword("alice@corp.example", password)) << password.size();
    auto r = s.requests().at(0);
    EXPECT_EQ(r[0], 1);
    // The length field in bytes 2 and 3 is big-endian and must equal the size of the datagram.
    EXPECT_EQ((static_cast<std::uint8_t>(r[2]) << 8 | static_cast<std::uint8_t>(r[3])), r.size());
    EXPECT_EQ(types(r), (std::vector<int>{1, 2, 4, 6, 80}));
    auto a = attributes(r);
    EXPECT_EQ(a[0].value, "alice@corp.example");
    // Rounds up to a multiple of 16: 17 gives 32 / 16 * 16 = 32, and 72 gives 87 / 16 * 16 = 80.
    std::size_t padded = std::max<std::size_t>(16, (password.size() + 15) / 16 * 16);
    ASSERT_EQ(a[1].value.size(), padded);
    EXPECT_EQ(revealPassword(a[1].value, r.substr(4, 16)),
              password + std::string(padded - password.size(), '\0'));
    // The NAS address in the request is the configured source address.
    EXPECT_EQ(a[2].value, raw({127, 0, 0, 1}));
    EXPECT_EQ(a[3].value, u32(7));
    // Message-Authenticator: HMAC-MD5 over the packet with its own value zeroed.
    std::string zeroed = r;
    // The Message-Authenticator is the last attribute, so its value is the final 16 bytes of the
    // packet.
    zeroed.replace(r.size() - 16, 16, 16, '\0');
    EXPECT_EQ(a[4].value, platform::hmacMD5(kSecret, zeroed));
  }
}

TEST(AccessRequest, IdentifierAndAuthenticatorAreFreshPerRequest) {
  FakeServer s(accepting());
  auto client = newClient(configFor(s));
  std::set<std::string> authenticators;
  std::set<char> ids;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(client->VerifyPassword("alice", "secret"));
    // The login has already returned, so its request is the newest entry in the log.
    auto r = s.requests().back();
    authenticators.insert(r.substr(4, 16));
    ids.insert(r[1]);
  }
  EXPECT_EQ(authenticators.size(), 8u);
  // The identifier is a single byte and may repeat within eight requests, so only some variation
  // is demanded. The 16-byte authenticators must all differ.
  EXPECT_GT(ids.size(), 1u);
}

// The server would accept whatever reached it, so a refusal here can only come from the client's
// own checks.
TEST(AccessRequest, ImpossibleInputIsRefusedWithoutTraffic) {
  FakeServer s(accepting());
  auto client = newClient(configFor(s));
  // Cancelled before the call, unlike the later test that cancels during the wait.
  auto ended = platform::Context::background().withCancel();
  ended.cancel();
  const struct {
    std::string name, user, password;
    bool endedContext;
  } cases[] = {
      {"password of 73 bytes", "alice", std::string(73, 'p'), false},
      {"password holding NUL", "alice", std::string("pa\0ss", 5), false},
      {"empty password", "alice", "", false},
      {"user starting with a dot", ".alice", "secret", false},
      {"user with a space", "al ice", "secret", false},
      {"user of 129 characters", std::string(129, 'a'), "secret", false},
      {"empty user", "", "secret", false},
      {"context already ended", "alice", "secret", true},
  };
  for (const auto& c : cases) {
    auto ctx = c.endedContext ? ended : platform::Context::background();
    EXPECT_FALSE(client->VerifyPasswordContext(ctx, c.user, c.password)) << c.name;
  }
  // One count after the loop covers all the cases: a single datagram from any of them would show.
  EXPECT_EQ(s.count(), 0u);
  // The limits themselves still go out.
  EXPECT_TRUE(client->VerifyPassword(std::string(128, 'a'), std::string(72, 'p')));
  EXPECT_EQ(s.count(), 1u);
}

// ---- the answer ----

struct AnswerCase {
  std::string name;
  Answer answer;
  // Whether the login must yield a grant.
  bool ok;
};

std::vector<AnswerCase> answerCases() {
  // Flips the lowest bit of one byte. Applied to byte 4 of the finished answer it breaks the
  // Response Authenticator. Applied to byte 22 before signing it breaks the Message-Authenticator,
  // while the Response Authenticator still matches.
  auto tamper = [](std::size_t at) { return [at](std::string& p) { p[at] ^= 0x01; }; };
  auto withLength = [](std::size_t total) {
    // Reply-Messages that bring the whole answer (with Message-Authenticator) to `total` bytes.
    std::string attrs;
    // Subtracts the 20-byte header and the 18-byte Message-Authenticator: 4096 leaves 4058 bytes
    // to fill. `total` must be at least 38, or the unsigned subtraction wraps, and 39 would leave
    // a byte that no attribute can fill.
    std::size_t left = total - 20 - 18;
    while (left > 0) {
      std::size_t n = std::min<std::size_t>(left, 255);
      // An attribute needs at least two bytes. With 256 left, taking 255 would strand one, so 253
      // are taken and the last attribute gets 3.
      if (left - n == 1) n -= 2;  // never leave a single byte
      // `n` counts the complete attribute, so its value is two bytes shorter.
      attrs += attr(18, std::string(n - 2, 'm'));
      left -= n;
    }
    return attrs;
  };
  Answer twoReplies;
  twoReplies.attrs = attr(18, "hello") + attr(18, "again") + cisco("shell:priv-lvl=15");
  // Attributes are placed before signing, so a forbidden one such as State arrives under valid
  // authenticators and only the attribute rule can refuse it. The size cases sit on either side of
  // the limit: 4096 bytes pass, 4097 do not.
  return {
      {"plain Access-Accept", Answer{}, true},
      {"Service-Type Login", {.attrs = attr(6, u32(1))}, true},
      {"Service-Type NAS Prompt", {.attrs = attr(6, u32(7))}, true},
      {"two Reply-Messages and priv-lvl 15", twoReplies, true},
      {"priv-lvl 0", {.attrs = cisco("shell:priv-lvl=0")}, true},
      {"answer of 4096 bytes", {.attrs = withLength(4096)}, true},
      {"Access-Reject", {.code = 3}, false},
      {"Access-Challenge", {.code = 11}, false},
      {"Accounting-Response code", {.code = 5}, false},
      {"no Message-Authenticator", {.messageAuthenticator = false}, false},
      {"wrong Response Authenticator", {.after = tamper(4)}, false},
      {"Response Authenticator under another secret", {.secret = "not the secret at all"}, false},
      {"wrong identifier", {.idDelta = 1}, false},
      {"wrong Message-Authenticator", {.beforeSigning = tamper(20 + 2)}, false},
      {"Message-Authenticator of 17 bytes",
       {.attrs = attr(80, std::string(15, 'a')), .messageAuthenticator = false},
       false},
      {"two Message-Authenticators", {.attrs = attr(80, std::string(16, 'a'))}, false},
      {"second Service-Type", {.attrs = attr(6, u32(7)) + attr(6, u32(7))}, false},
      {"Service-Type Framed", {.attrs = attr(6, u32(2))}, false},
      {"Service-Type of 3 bytes", {.attrs = attr(6, raw({0, 0, 7}))}, false},
      {"State", {.attrs = attr(24, "state")}, false},
      {"Proxy-State", {.attrs = attr(33, "proxy")}, false},
      {"EAP-Message", {.attrs = attr(79, raw({3, 1, 0, 4}))}, false},
      {"Class, not on the list", {.attrs = attr(25, "class")}, false},
      {"priv-lvl 16", {.attrs = cisco("shell:priv-lvl=16")}, false},
      {"priv-lvl 1x", {.attrs = cisco("shell:priv-lvl=1x")}, false},
      {"priv-lvl without number", {.attrs = cisco("shell:priv-lvl=")}, false},
      {"priv-lvl signed", {.attrs = cisco("shell:priv-lvl=+1")}, false},
      {"other av-pair", {.attrs = cisco("shell:roles=admin")}, false},
      {"other vendor", {.attrs = cisco("shell:priv-lvl=1", 311)}, false},
      {"other vendor type", {.attrs = cisco("shell:priv-lvl=1", 9, 2)}, false},
      {"vendor length too long", {.attrs = cisco("shell:priv-lvl=1", 9, 1, 1)}, false},
      {"vendor length too short", {.attrs = cisco("shell:priv-lvl=1", 9, 1, -1)}, false},
      {"Vendor-Specific of 7 bytes", {.attrs = attr(26, raw({0, 0, 0, 9, 1}))}, false},
      {"Session-Timeout 0", {.attrs = attr(27, u32(0))}, false},
      {"Session-Timeout of 3 bytes", {.attrs = attr(27, raw({0, 0, 60}))}, false},
      {"two Session-Timeouts", {.attrs = attr(27, u32(60)) + attr(27, u32(60))}, false},
      {"attribute type 0", {.attrs = attr(0, "x")}, false},
      {"attribute length 1", {.attrs = raw({18, 1})}, false},
      {"attribute running past the end",
       {.attrs = raw({18, 3}), .messageAuthenticator = false},
       false},
      {"lone byte after the attributes",
       {.attrs = raw({18}), .messageAuthenticator = false},
       false},
      {"length field shorter than the datagram",
       {.after = [](std::string& p) { p += '\0'; }},
       false},
      {"length field longer than the datagram",
       {.after = [](std::string& p) { p.pop_back(); }},
       false},
      {"header only, 19 bytes", {.after = [](std::string& p) { p.resize(19); }}, false},
      {"answer of 4097 bytes", {.attrs = withLength(4097)}, false},
  };
}

TEST(Answer, EachCaseGivesItsOutcome) {
  for (const auto& c : answerCases()) {
    FakeServer s(always(c.answer));
    auto config = configFor(s);
    // Raised to 5 seconds so that an immediate refusal, checked below against 2.5 seconds, cannot
    // be confused with a wait that ran out.
    config.TimeoutSeconds = 5;
    auto client = newClient(config);
    auto start = Steady::now();
    EXPECT_EQ(client->VerifyPassword("alice", "secret").has_value(), c.ok) << c.name;
    // A refused answer ends the check at once, without waiting for another.
    EXPECT_LT(Steady::now() - start, 2500ms) << c.name;
    // One request per login: a refused answer does not lead to another try.
    EXPECT_EQ(s.count(), 1u) << c.name;
  }
}

TEST(Answer, FirstDatagramDecides) {
  FakeServer s([](const std::string& r) {
    Answer bad;
    bad.idDelta = 1;
    // The answer with the wrong identifier leaves first, the valid one right behind it. The login
    // must fail although a good answer is on its way.
    return std::vector<std::string>{build(r, bad), build(r, Answer{})};
  });
  auto client = newClient(configFor(s));
  EXPECT_FALSE(client->VerifyPassword("alice", "secret"));
}

TEST(Answer, SilenceEndsAtTheTimeLimitWithoutRetransmission) {
  FakeServer s(silent());
  auto c = configFor(s);
  c.TimeoutSeconds = 3;  // neither the default of 2 nor the maximum of 5
  auto client = newClient(c);
  auto start = Steady::now();
  EXPECT_FALSE(client->VerifyPassword("alice", "secret"));
  auto took = Steady::now() - start;
  // The lower bound leaves 50 ms for timer rounding; the upper one leaves room for a busy machine.
  EXPECT_GE(took, 2950ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(s.count(), 1u);
}

TEST(Answer, CallersContextCutsTheWaitShort) {
  FakeServer s(silent());
  auto c = configFor(s);
  c.TimeoutSeconds = 5;
  auto client = newClient(c);

  auto start = Steady::now();
  // The context ends after 300 ms, far ahead of the client's limit of 5 seconds, so whichever
  // comes first must end the wait.
  EXPECT_FALSE(client->VerifyPasswordContext(platform::Context::background().withTimeout(300ms),
                                             "alice", "secret"));
  EXPECT_LT(Steady::now() - start, 2500ms);

  auto ctx = platform::Context::background().withCancel();
  std::thread canceller([&] {
    // The first request belongs to the timeout check above. Waiting for the second makes the
    // cancellation fall while the client is waiting for its answer, not before it has sent
    // anything.
    s.waitFor(2);
    ctx.cancel();
  });
  start = Steady::now();
  EXPECT_FALSE(client->VerifyPasswordContext(ctx, "alice", "secret"));
  EXPECT_LT(Steady::now() - start, 2500ms);
  canceller.join();
}

TEST(Answer, UnreachableServerFails) {
  // Nothing listens on the port: the refusal ends the wait.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Binding to port zero finds a free port; closing the socket afterwards leaves an address where
  // nobody listens.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  Config c;
  c.AuthAddress = c.AcctAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  c.SourceAddress = "127.0.0.1";
  c.TimeoutSeconds = 5;
  auto client = newClient(c);
  auto start = Steady::now();
  EXPECT_FALSE(client->VerifyPassword("alice", "secret"));
  // Well below the limit of 5 seconds, so a wait that merely ran out would fail here.
  EXPECT_LT(Steady::now() - start, 2500ms);
}

// ---- grants ----

TEST(Grants, LeaseIsThreeHundredSecondsOrTheShorterSessionTimeout) {
  // The lease is the smaller of 300 seconds and the Session-Timeout: 60 gives 60, 600 still gives
  // 300, and an answer without the attribute gives 300.
  const struct {
    std::string attrs;
    std::chrono::seconds lease;
  } cases[] = {{"", 300s},
               {attr(27, u32(60)), 60s},
               {attr(27, u32(300)), 300s},
               {attr(27, u32(600)), 300s},
               {attr(27, u32(1)), 1s}};
  for (const auto& c : cases) {
    FakeServer s(accepting(c.attrs));
    auto client = newClient(configFor(s));
    ManualClock clock;
    // Set before the login, so the expiry is computed from the manual time that `start` records.
    client->setClock(clock.fn());
    auto start = clock.now();
    auto id = client->VerifyPassword("alice", "secret");
    ASSERT_TRUE(id);
    EXPECT_EQ(client->GrantDeadline("alice", *id), start + c.lease);
    // One second before the end the grant still holds; at the exact expiry it is already over. For
    // the lease of 1 second this first step advances by zero.
    clock.advance(c.lease - 1s);
    EXPECT_TRUE(client->ActiveGrant("alice", *id, false));
    clock.advance(1s);
    EXPECT_EQ(client->GrantDeadline("alice", *id), SystemTime{});
    EXPECT_FALSE(client->ActiveGrant("alice", *id, false));
  }
}

TEST(Grants, BelongToTheirUserAndNeverToCertificates) {
  FakeServer s(accepting());
  auto client = newClient(configFor(s));
  auto id = client->VerifyPassword("alice", "secret");
  ASSERT_TRUE(id);
  // Zero is not handed out as a grant id.
  EXPECT_NE(*id, 0u);
  EXPECT_TRUE(client->ActiveGrant("alice", *id, false));
  EXPECT_FALSE(client->ActiveGrant("alice", *id, true));
  EXPECT_FALSE(client->ActiveGrant("bob", *id, false));
  EXPECT_FALSE(client->ActiveGrant("alice", *id + 1, false));
  EXPECT_EQ(client->GrantDeadline("bob", *id), SystemTime{});
  EXPECT_EQ(client->GrantDeadline("alice", *id + 1), SystemTime{});
  // Asking for another user removes nothing.
  EXPECT_TRUE(client->ActiveGrant("alice", *id, false));
  // Even with a live grant there is no revision to report, with or without a certificate.
  EXPECT_FALSE(client->ActiveRevision("alice", false));
  EXPECT_FALSE(client->ActiveRevision("alice", true));

  // A second login of the same user gets a grant of its own and does not reuse the first id.
  auto second = client->VerifyPassword("alice", "secret");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
}

TEST(Grants, FullTableRefusesLoginsUntilGrantsExpire) {
  // The Session-Timeout of 60 seconds shortens the leases, so an advance of one minute is enough
  // to end them.
  FakeServer s(accepting(attr(27, u32(60))));
  auto c = configFor(s);
  c.TimeoutSeconds = 5;
  auto client = newClient(c);
  ManualClock clock;
  client->setClock(clock.fn());
  std::atomic<int> granted{0};
  std::vector<std::thread> workers;
  // Eight workers with 4096 / 8 = 512 logins each fill the table exactly. At most eight exchanges
  // run at once, well under the 64 slots, so a full slot table cannot cause a failed login here.
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = 0; i < kMaxGrants / 8; ++i)
        if (client->VerifyPassword("alice", "secret")) ++granted;
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(granted, static_cast<int>(kMaxGrants));
  // The server accepts this login too, so the refusal comes from the full table.
  EXPECT_FALSE(client->VerifyPassword("alice", "secret"));
  // The manual clock stood still during the filling, so the grants share one expiry and end
  // together, which makes room again.
  clock.advance(60s);
  EXPECT_TRUE(client->VerifyPassword("alice", "secret"));
}

// ---- exchange slots ----

TEST(Slots, SixtyFourExchangesInFlightRefuseTheNextAtOnce) {
  // Declared before the server, whose script holds a reference to it, so it outlives the server
  // thread. Atomic because both threads use it.
  std::atomic<bool> answer{true};
  FakeServer s([&](const std::string& r) {
    if (!answer) return std::vector<std::string>{};
    return accepting()(r);
  });
  auto c = configFor(s);
  c.TimeoutSeconds = 5;
  auto client = newClient(c);
  // Obtained while the server still answers. SessionStart needs a live grant, so its refusal
  // further down is due to the slots and not to a missing grant.
  auto grant = client->VerifyPassword("alice", "secret");
  ASSERT_TRUE(grant);
  answer = false;

  auto ctx = platform::Context::background().withCancel();
  std::vector<std::thread> waiting;
  for (int i = 0; i < kSlots; ++i)
    waiting.emplace_back([&] { client->VerifyPasswordContext(ctx, "alice", "secret"); });
  // One earlier login plus 64 waiting ones: once 65 requests have arrived, all slots are taken.
  EXPECT_TRUE(s.waitFor(1 + kSlots));

  // The server answers new requests again, so silence cannot explain the refusals that follow. The
  // 64 earlier requests stay unanswered and keep their slots.
  answer = true;
  auto start = Steady::now();
  EXPECT_FALSE(client->VerifyPassword("alice", "secret"));
  EXPECT_FALSE(client->SessionStart(platform::Context::background(), "alice", *grant, "session-1",
                                    "192.0.2.7"));
  EXPECT_LT(Steady::now() - start, 2500ms);
  // Gives a datagram sent by mistake time to arrive before the count is compared; it must still be
  // 65.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.count(), 1u + kSlots);

  // Ends the 64 waits together. The threads are joined first, so their slots are back before the
  // next login asks for one.
  ctx.cancel();
  for (auto& t : waiting) t.join();
  // Every slot came back.
  EXPECT_TRUE(client->VerifyPassword("alice", "secret"));
}

// ---- the source socket ----

// A veth end stands in for the VRF device; its address has no prefix route, so
// only a socket bound to the device reaches the server behind it.
class SourceVRF : public ::testing::Test {
 protected:
  // The fixture creates these names and addresses on the host, so two runs at the same time would
  // collide.
  static constexpr const char* kDevice = "vrf-radius";
  static constexpr const char* kNs = "kiv-radius-peer";
  static constexpr const char* kLocal = "10.201.0.1";
  static constexpr const char* kPeer = "10.201.0.2";

  // Runs one ip command. ASSERT needs a void function and returns only from this one, which is why
  // SetUp wraps the call to stop at the first failure.
  static void ip(const std::vector<std::string>& args) {
    auto r = platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip",
                                  args);
    ASSERT_FALSE(r.error) << "ip " << args[0] << " " << args[1] << ": " << r.output;
  }
  void SetUp() override {
    // The order matters: the namespace must exist before the peer end is created inside it, and
    // the devices before they get addresses and are brought up.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"netns", "add", kNs},
             {"link", "add", kDevice, "type", "veth", "peer", "name", "peer0", "netns", kNs},
             {"addr", "add", std::string(kLocal) + "/24", "dev", kDevice, "noprefixroute"},
             {"link", "set", kDevice, "up"},
             {"-n", kNs, "addr", "add", std::string(kPeer) + "/24", "dev", "peer0"},
             {"-n", kNs, "link", "set", "peer0", "up"}})
      ASSERT_NO_FATAL_FAILURE(ip(args));
  }
  // GoogleTest calls this even after a failed SetUp. Results are ignored because part of the setup
  // may not exist.
  void TearDown() override {
    platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip",
                         {"link", "del", kDevice});
    platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip",
                         {"netns", "del", kNs});
  }
};

TEST_F(SourceVRF, SocketIsBoundToTheNamedDeviceAndSourceAddress) {
  FakeServer s(accepting(), kPeer, kNs);
  auto c = configFor(s);
  c.SourceAddress = kLocal;
  c.SourceVRF = kDevice;
  auto client = newClient(c);
  auto id = client->VerifyPassword("alice", "secret");
  EXPECT_TRUE(id);
  ASSERT_EQ(s.count(), 1u);
  // The source address as the server saw it, which shows that the socket was bound to the
  // configured one.
  EXPECT_EQ(s.sources(), std::vector<std::string>{kLocal});
  // Attribute [2] is the NAS address, so the packet names the same address as the socket uses.
  EXPECT_EQ(attributes(s.requests()[0])[2].value, raw({10, 201, 0, 1}));
  ASSERT_TRUE(id);
  EXPECT_TRUE(
      client->SessionStart(platform::Context::background(), "alice", *id, "s1", "192.0.2.9"));
  EXPECT_EQ(s.count(), 2u);
}

TEST_F(SourceVRF, WithoutTheDeviceTheServerIsOutOfReach) {
  FakeServer s(accepting(), kPeer, kNs);
  auto c = configFor(s);
  c.SourceAddress = kLocal;
  // An empty name binds to no device, and without a prefix route the peer cannot be reached
  // through it. "vrf-missing" is a device the fixture does not create. Both must fail rather than
  // fall back to another path.
  for (std::string vrf : {"", "vrf-missing"}) {
    c.SourceVRF = vrf;
    auto client = newClient(c);
    EXPECT_FALSE(client->VerifyPassword("alice", "secret")) << vrf;
  }
  EXPECT_EQ(s.count(), 0u);
}

// ---- accounting ----

class Accounting : public ::testing::Test {
 protected:
  // Each accounting test starts with a live grant for alice. That login goes to auth_, so acct_
  // counts accounting requests only.
  void SetUp() override {
    client_ = newClient(configFor(auth_, &acct_));
    client_->setClock(clock_.fn());
    auto id = client_->VerifyPassword("alice", "secret");
    ASSERT_TRUE(id);
    grant_ = *id;
  }
  std::vector<std::string> accounting() const { return acct_.requests(); }
  static platform::Context bg() { return platform::Context::background(); }

  // Declared ahead of acct_, whose script reads it from the server thread; members are destroyed
  // in reverse order, so the thread has ended before the flag goes.
  std::atomic<bool> answer_{true};
  FakeServer auth_{accepting()};
  FakeServer acct_{[this](const std::string& r) {
    return answer_ ? accepting()(r) : std::vector<std::string>{};
  }};
  ManualClock clock_;
  std::shared_ptr<Client> client_;
  std::uint64_t grant_ = 0;
};

TEST_F(Accounting, StartCarriesZeroTotalsAndAnAuthenticatedRequest) {
  ASSERT_TRUE(client_->SessionStart(bg(), "alice", grant_, "sess-1", "192.0.2.7"));
  ASSERT_EQ(auth_.count(), 1u);  // the password check only
  ASSERT_EQ(accounting().size(), 1u);
  auto r = accounting()[0];
  EXPECT_EQ(r[0], 4);
  // Later tests pick attributes by their place in this list: [4] is the status, [7] and [8] the
  // low halves of the input and output octets, [9] and [10] their high halves, [11] the seconds. A
  // changed order has to be carried over to them.
  EXPECT_EQ(attributes(r), (std::vector<Attribute>{{1, "alice"},
                                                   {4, raw({127, 0, 0, 1})},
                                                   {6, u32(7)},
                                                   {8, raw({192, 0, 2, 7})},
                                                   {40, u32(1)},
                                                   {44, "sess-1"},
                                                   {45, u32(1)},
                                                   {42, u32(0)},
                                                   {43, u32(0)},
                                                   {52, u32(0)},
                                                   {53, u32(0)},
                                                   {46, u32(0)}}));
  std::string zeroed = r;
  // An Accounting-Request is authenticated by MD5 over the packet with this field zeroed, followed
  // by the secret, not by random bytes as in an Access-Request.
  zeroed.replace(4, 16, 16, '\0');
  EXPECT_EQ(r.substr(4, 16), platform::md5({zeroed, kSecret}));
}

TEST_F(Accounting, InterimAndStopSplitOctetsIntoGigawords) {
  ASSERT_TRUE(client_->SessionStart(bg(), "alice", grant_, "sess-1", "192.0.2.7"));
  ASSERT_TRUE(
      client_->SessionInterim(bg(), "alice", grant_, "sess-1", "192.0.2.7", 5'000'000'000, 7, 30));
  ASSERT_TRUE(client_->SessionStop(bg(), "alice", grant_, "sess-1", "192.0.2.7", 5'000'000'000,
                                   (std::uint64_t{3} << 32) + 9, 61));
  auto r = accounting();
  ASSERT_EQ(r.size(), 3u);
  auto interim = attributes(r[1]);
  EXPECT_EQ(interim[4].value, u32(3));
  // 5,000,000,000 = 1 * 4,294,967,296 + 705,032,704, so the remainder goes here and the 1 into
  // [9].
  EXPECT_EQ(interim[7].value, u32(705'032'704));
  EXPECT_EQ(interim[8].value, u32(7));
  EXPECT_EQ(interim[9].value, u32(1));
  EXPECT_EQ(interim[10].value, u32(0));
  EXPECT_EQ(interim[11].value, u32(30));
  auto stop = attributes(r[2]);
  EXPECT_EQ(stop[4].value, u32(2));
  EXPECT_EQ(stop[8].value, u32(9));
  EXPECT_EQ(stop[10].value, u32(3));
  EXPECT_EQ(stop[11].value, u32(61));
  // The Stop ends the grant: the next tunnel needs a new password check.
  EXPECT_FALSE(client_->ActiveGrant("alice", grant_, false));
  // The Stop removed the session record, so a repeat fails and, as the count shows, sends nothing.
  EXPECT_FALSE(client_->SessionStop(bg(), "alice", grant_, "sess-1", "192.0.2.7", 0, 0, 0));
  EXPECT_EQ(accounting().size(), 3u);
}

TEST_F(Accounting, AnswerChecks) {
  // Changes the default code 2 into 5, the Accounting-Response. The "code 2" case leaves this
  // helper out to keep the wrong code.
  auto response = [](Answer a) {
    a.code = a.code == 2 ? 5 : a.code;
    return a;
  };
  const struct {
    std::string name;
    Answer answer;
    bool ok;
  } cases[] = {
      {"Accounting-Response", response({.messageAuthenticator = false}), true},
      {"with Message-Authenticator", response({}), false},
      {"code 2", {.code = 2, .messageAuthenticator = false}, false},
      {"wrong Response Authenticator",
       response({.messageAuthenticator = false, .after = [](std::string& p) { p[10] ^= 1; }}),
       false},
      {"wrong identifier", response({.messageAuthenticator = false, .idDelta = 1}), false},
      {"Proxy-State", response({.attrs = attr(33, "p"), .messageAuthenticator = false}), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeServer acct(always(c.answer));
    // Logins still go to the fixture's good server, so only the accounting answer varies.
    auto client = newClient(configFor(auth_, &acct));
    auto id = client->VerifyPassword("alice", "secret");
    ASSERT_TRUE(id);
    auto session = "sess-" + std::to_string(++n);
    EXPECT_EQ(client->SessionStart(bg(), "alice", *id, session, "192.0.2.7").has_value(), c.ok)
        << c.name;
    // A refused answer to the Start leaves the session recorded, so the Interim is sent as well.
    // That is why two requests are expected even in the failing cases.
    auto failed = client->SessionInterim(bg(), "alice", *id, session, "192.0.2.7", 1, 1, 1);
    EXPECT_EQ(failed.has_value(), c.ok) << c.name;
    if (!failed) {
      EXPECT_EQ(failed.error().message(), "RADIUS exchange failed");
    }
    EXPECT_EQ(acct.count(), 2u) << c.name;
  }
}

TEST_F(Accounting, ArgumentsThatCannotBeRightSendNothing) {
  // A valid session must exist first, or the Interim and Stop cases would fail merely because
  // their id is unknown.
  ASSERT_TRUE(client_->SessionStart(bg(), "alice", grant_, "sess-1", "192.0.2.7"));
  ASSERT_EQ(accounting().size(), 1u);
  const struct {
    std::string name;
    // Held as a function so that the calls run one by one in the loop below, not while the table
    // is built.
    std::function<platform::Status()> call;
  } cases[] = {
      {"second Start of the id",
       [&] { return client_->SessionStart(bg(), "alice", grant_, "sess-1", "192.0.2.7"); }},
      {"Start on an unknown grant",
       [&] { return client_->SessionStart(bg(), "alice", grant_ + 1, "sess-2", "192.0.2.7"); }},
      {"Start on another user's grant",
       [&] { return client_->SessionStart(bg(), "bob", grant_, "sess-2", "192.0.2.7"); }},
      {"Start with a session id of 129 bytes",
       [&] {
         return client_->SessionStart(bg(), "alice", grant_, std::string(129, 's'), "192.0.2.7");
       }},
      {"Start with an address not IPv4",
       [&] { return client_->SessionStart(bg(), "alice", grant_, "sess-3", "192.0.2.07"); }},
      {"Interim of an unknown id",
       [&] {
         return client_->SessionInterim(bg(), "alice", grant_, "sess-x", "192.0.2.7", 0, 0, 0);
       }},
      {"Interim with another address",
       [&] {
         return client_->SessionInterim(bg(), "alice", grant_, "sess-1", "192.0.2.8", 0, 0, 0);
       }},
      {"Interim with another user",
       [&] {
         return client_->SessionInterim(bg(), "bob", grant_, "sess-1", "192.0.2.7", 0, 0, 0);
       }},
      {"Interim with another grant",
       [&] {
         return client_->SessionInterim(bg(), "alice", grant_ + 1, "sess-1", "192.0.2.7", 0, 0, 0);
       }},
      {"Stop with another address",
       [&] { return client_->SessionStop(bg(), "alice", grant_, "sess-1", "192.0.2.8", 0, 0, 0); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "RADIUS exchange failed") << c.name;
    }
  }
  // Only the valid Start above was sent; the refused calls left no traffic.
  EXPECT_EQ(accounting().size(), 1u);
  // None of them disturbed the recorded session or its grant.
  EXPECT_TRUE(client_->SessionInterim(bg(), "alice", grant_, "sess-1", "192.0.2.7", 0, 0, 0));
}

TEST_F(Accounting, StopIsSentAfterTheGrantExpired) {
  ASSERT_TRUE(client_->SessionStart(bg(), "alice", grant_, "sess-1", "192.0.2.7"));
  // Moves exactly to the expiry, where the grant no longer counts as live.
  clock_.advance(kGrantLease);
  // An Interim needs a live grant and is refused before sending. The Stop below goes by the
  // session record, so the server still learns that the tunnel ended.
  EXPECT_FALSE(client_->SessionInterim(bg(), "alice", grant_, "sess-1", "192.0.2.7", 1, 1, 300));
  EXPECT_EQ(accounting().size(), 1u);
  EXPECT_TRUE(client_->SessionStop(bg(), "alice", grant_, "sess-1", "192.0.2.7", 1, 1, 300));
  ASSERT_EQ(accounting().size(), 2u);
  EXPECT_EQ(attributes(accounting()[1])[4].value, u32(2));
  // The record is gone.
  EXPECT_FALSE(client_->SessionStop(bg(), "alice", grant_, "sess-1", "192.0.2.7", 1, 1, 300));
  EXPECT_EQ(accounting().size(), 2u);
}

TEST_F(Accounting, FailedStartKeepsTheRecordForTheStop) {
  // The Start is sent but gets no answer, so it fails after the time limit of one second.
  answer_ = false;
  EXPECT_FALSE(client_->SessionStart(bg(), "alice", grant_, "sess-1", "192.0.2.7"));
  answer_ = true;
  EXPECT_TRUE(client_->SessionStop(bg(), "alice", grant_, "sess-1", "192.0.2.7", 0, 0, 1));
  // Both the unanswered Start and the Stop reached the server.
  EXPECT_EQ(accounting().size(), 2u);
}

TEST_F(Accounting, RecordTableHoldsAtMost4096) {
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Eight workers start 512 sessions each, 4096 in total, all on the one grant: a grant is not
      // limited to a single session.
      for (std::size_t i = 0; i < kMaxSessions / 8; ++i) {
        // Worker and index together make the id unique; a repeated id would be refused as a second
        // Start.
        auto id = "s-" + std::to_string(w) + "-" + std::to_string(i);
        if (client_->SessionStart(bg(), "alice", grant_, id, "192.0.2.7")) ++started;
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(started, static_cast<int>(kMaxSessions));
  EXPECT_FALSE(client_->SessionStart(bg(), "alice", grant_, "one-more", "192.0.2.7"));
  // The session beyond the limit was turned away before sending, so the server saw exactly as many
  // requests as the table holds.
  EXPECT_EQ(accounting().size(), kMaxSessions);
}

}  // namespace
}  // namespace kiv::radiusauth
