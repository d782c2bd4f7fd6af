#pragma once
// One SSL VPN profile of the gateway: its policy record `Config`, the seams
// through which it reaches accounts, accounting and its packet device, the grant
// every later check of a client rests on, and `New`, which validates a policy
// into a `Server`. A Server serves the XML authentication exchange and CSTP
// tunnels (server_auth.cpp, server_tunnel.cpp) and watches its tunnels
// (accounting.cpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "sslgateway/packet.h"
#include "sslgateway/tls.h"

namespace kiv::sslgateway {

// One profile's gateway policy: the "gateway" member of the runtime file and of
// the draft's SSL VPN profiles. Members marked "run time" never appear in JSON;
// start-up fills them in.
struct Config {
  std::string ProfileName;
  std::string ProbeTarget;                // run time
  std::string PacketDomain;               // run time
  std::vector<std::string> profileNames;  // run time
  std::vector<std::string> ManagementHTTPSAddresses;
  std::string AuthMode;
  std::string PoolStart;
  std::string PoolEnd;
  // Absent lists and maps are written as null, present empty ones as [] / {}:
  // a record re-encodes to the bytes it was decoded from.
  std::optional<std::vector<std::string>> DNS;
  std::optional<std::vector<std::string>> AllowedNetworks;
  std::optional<std::vector<std::string>> DeniedNetworks;
  std::string CertificatePolicy;
  std::optional<std::map<std::string, std::string>> CertificateUsers;
  std::int64_t MaxSessions = 0;
  std::int64_t SessionSeconds = 0;
  SystemTime CertificateDeadline{};                                           // run time
  CertificateCheck CertificateVerifier;                                       // run time
  std::function<void(std::string_view reason, int frameType)> SessionClosed;  // run time
  std::function<void(std::string_view reason)> PacketDropped;                 // run time
};

// The JSON form: members in declared order, certificate_users keys sorted.
platform::json::Value toValue(const Config& c);
platform::Status decodeValue(const platform::json::Value& v, Config& c,
                             const platform::json::DecodeOptions& o);

// What a challenge, a ticket and a tunnel carry.
struct grant {
  std::string user;
  std::uint64_t revision = 0;
  std::string peer;
  std::string cert;
  SystemTime expires{};  // the zero time: not set
};

// The account check of a profile: the local VPN user store or the RADIUS client.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The current revision of an account allowed for certificate or password tunnels.
  virtual std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool certificate) = 0;
  virtual std::optional<std::uint64_t> VerifyPassword(std::string_view user,
                                                      std::string_view password) = 0;
};

// Offered by authenticators whose check can be cut short by the request's end.
class ContextAuthenticator {
 public:
  virtual ~ContextAuthenticator() = default;
  virtual std::optional<std::uint64_t> VerifyPasswordContext(const platform::Context& ctx,
                                                             std::string_view user,
                                                             std::string_view password) = 0;
};

// Offered by authenticators that hand out time-limited grants (RADIUS): replaces
// the revision re-check and bounds each tunnel's life.
class GrantAuthenticator {
 public:
  virtual ~GrantAuthenticator() = default;
  virtual bool ActiveGrant(std::string_view user, std::uint64_t grantId, bool certificate) = 0;
  // The zero time when there is no live grant.
  virtual SystemTime GrantDeadline(std::string_view user, std::uint64_t grantId) = 0;
};

// Offered by authenticators that account tunnels.
class SessionAccounting {
 public:
  virtual ~SessionAccounting() = default;
  virtual platform::Status SessionInterim(const platform::Context& ctx, std::string_view user,
                                          std::uint64_t revision, std::string_view sessionId,
                                          std::string_view address, std::uint64_t inputOctets,
                                          std::uint64_t outputOctets, std::uint32_t seconds) = 0;
  virtual platform::Status SessionStart(const platform::Context& ctx, std::string_view user,
                                        std::uint64_t revision, std::string_view sessionId,
                                        std::string_view address) = 0;
  virtual platform::Status SessionStop(const platform::Context& ctx, std::string_view user,
                                       std::uint64_t revision, std::string_view sessionId,
                                       std::string_view address, std::uint64_t inputOctets,
                                       std::uint64_t outputOctets, std::uint32_t seconds) = 0;
};

// The profile's TUN device: one read or write is one IPv4 packet.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Result<std::size_t> Read(std::span<char> buffer) = 0;
  virtual platform::Result<std::size_t> Write(std::string_view packet) = 0;
  // A packet that is already waiting, read without waiting for one; 0 when none
  // is. The device reader gathers a burst this way before handing it on.
  virtual platform::Result<std::size_t> ReadWaiting(std::span<char>) { return std::size_t{0}; }
};

struct session;  // one tunnel (sslgateway/session.h)

// One client address's window of authentication requests.
struct attempt {
  std::int64_t count = 0;
  SystemTime expires{};
};

// Running tunnels, counted so that Close can wait for them.
class sessionCount {
 public:
  void add();
  void done();
  // Whether the count was zero, or reached it, within `limit`.
  bool wait(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The threads a profile starts for its tunnels, owned by it: each is joined once
// it has finished (when the next one starts, or in Close), and every one at the
// latest when the profile is destroyed, so none outlives the profile.
class ownedThreads {
 public:
  ownedThreads() = default;
  ownedThreads(const ownedThreads&) = delete;
  ownedThreads& operator=(const ownedThreads&) = delete;
  ~ownedThreads() { joinAll(); }

  // Runs `task` on a new thread; throws std::system_error when none can be had.
  void start(std::function<void()> task);
  // Joins the threads that have finished.
  void reap();
  // Joins every thread, waiting for those still running.
  void joinAll();

 private:
  struct entry {
    std::thread thread;
    bool finished = false;
  };
  std::mutex mu_;
  std::list<entry> threads_;
};

// The name a tunnel's accounting call's thread carries (in /proc, ps, top -H).
inline constexpr char kAccountingThreadName[] = "tunnel-account";

// Raised once; waiters give up after their limit.
class doneSignal {
 public:
  void raise();
  bool wait(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

using sessionTable = std::map<IPv4, std::shared_ptr<session>>;

class Server {
 public:
  // Use New.
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const { return cfg; }

  // Authorised: global unicast, in no denied network, in some allowed network.
  bool allowedAddress(IPv4 address) const;

  // Whether a grant still authorises its holder.
  bool current(const grant& g) const;

  // Client-to-device checks of a data frame's packet from the session that holds
  // `assigned`: the drop reason, or nothing when the packet may be written.
  std::optional<std::string_view> clientPacketDrop(std::string_view packet, IPv4 assigned) const;
  // Device-to-client checks of a packet read from the device: its destination
  // when a client may receive it.
  std::optional<IPv4> devicePacketDestination(std::string_view packet) const;

  // The profile's HTTP entry: POST / (the XML exchange) and CONNECT
  // /CSCOSSLC/tunnel; everything else is 404.
  void ServeHTTP(platform::http::Response& w, platform::http::Request& r);
  // The device reader: carries packets from the device to the tunnels until the
  // device fails or ctx ends, then closes the profile.
  platform::Status Run(const platform::Context& ctx);
  // Ends every tunnel with "server_shutdown", forgets challenges and tickets,
  // closes the device (unless shared) and waits up to 5 s for the tunnels. Only
  // the first call acts; later ones wait for it.
  platform::Status Close();

  // The <option> list of the auth-request form: every profile name of the group,
  // or this profile's own name ("KIV" when it has none), escaped for HTML.
  std::string profileOptions() const;

  // POST /: the XML exchange.
  void authenticate(platform::http::Response& w, platform::http::Request& r);
  // Stores a ticket for the grant and answers the complete document.
  void issue(platform::http::Response& w, const grant& g);
  // Drops expired challenges, tickets and attempt windows; under the gateway lock.
  void prune(SystemTime now);
  // CONNECT /CSCOSSLC/tunnel: sets the tunnel up and runs its read loop.
  void connect(platform::http::Response& w, platform::http::Request& r);
  // A tunnel's reader on the event loop: handles every whole frame that has
  // arrived, then waits for the connection again.
  void readSession(const std::shared_ptr<session>& s, platform::Status ready);
  // A tunnel's writer on the event loop: drains its queues into the connection
  // while it takes them, then waits for it.
  void writeSession(const std::shared_ptr<session>& s, platform::Status ready);
  // The end of a running tunnel, once it has stopped and no callback of it runs:
  // the report, the accounting stop, its removal and its connection's end.
  void endSession(const std::shared_ptr<session>& s, bool report);
  // The monitor of one tunnel, an alarm on its loop: the 5 s authorisation
  // re-check and, with accounting, the interim reports; once the tunnel has
  // stopped, its end. startMonitor sets the first alarm.
  void startMonitor(const std::shared_ptr<session>& s);
  void monitorSession(const std::shared_ptr<session>& s, platform::Status ready);
  // The end of a stopped tunnel once no callback of it runs: at once, or when
  // the last one in progress leaves.
  void endWhenIdle(const std::shared_ptr<session>& s);
  // The X-CSTP-Session-Timeout of a tunnel.
  std::int64_t advertisedSessionSeconds(const session& s) const;
  // The accounting start of a tunnel being set up: its accounting id, then
  // SessionStart; false when the tunnel must be refused.
  bool startAccounting(SessionAccounting* acct, session& s);
  // The accounting stop of an ended tunnel (result ignored).
  void stopAccounting(SessionAccounting* acct, session& s);

  // Fields in the order of the model; later parts of the gateway add the tables.
  std::set<IPv4> managementHTTPS;
  Config cfg;
  std::shared_ptr<Authenticator> auth;
  std::shared_ptr<PacketDevice> device;
  std::vector<IPv4Prefix> allowed;
  std::vector<IPv4Prefix> denied;
  std::vector<IPv4> addresses;
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::mutex> deviceWrite;
  // The tables below are guarded by *mu. A profile group shares the challenge and
  // attempt tables, and profiles on one pool share poolSessions.
  std::shared_ptr<sessionTable> poolSessions;
  bool sharedDevice = false;
  std::shared_ptr<std::map<std::string, grant>> challenges;
  std::map<std::string, grant> tickets;
  std::shared_ptr<sessionTable> sessions;
  std::shared_ptr<std::map<std::string, attempt>> attempts;
  bool closed = false;
  std::chrono::nanoseconds accountingInterval{0};  // zero: 30 s
  sessionCount sessionsDone;
  doneSignal closeDone;

  // The optional operations of `auth`, looked up once.
  ContextAuthenticator* contextAuth = nullptr;
  GrantAuthenticator* grantAuth = nullptr;
  SessionAccounting* accounting = nullptr;

  // The threads of the accounting calls, which wait for their answer and so never
  // run on a loop thread. Last, so they are joined before anything they use is
  // destroyed.
  ownedThreads accountingThreads;
};

// A fresh token: 32 random bytes as 64 lower-case hexadecimal characters.
platform::Result<std::string> token();
// The SHA-256 of the first peer certificate of a TLS request that verified a
// chain, as 64 lower-case hexadecimal characters; empty otherwise.
std::string fingerprint(const platform::http::Request& r);

// Validates a copy of `config` and builds a profile; the first failed rule
// ends it with its sentence.
platform::Result<std::shared_ptr<Server>> New(std::shared_ptr<Authenticator> authenticator,
                                              std::shared_ptr<PacketDevice> device, Config config);

}  // namespace kiv::sslgateway
