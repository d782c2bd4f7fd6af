/*
 * Validates a profile's policy into a Server, answers its HTTP requests, carries packets from the
 * device to the tunnels and shuts the profile down. New checks the rules in order and gives the
 * Server its own lock and tables. ServeHTTP turns away unfit connections before it picks a
 * handler. Run looks up the tunnels under the lock and hands packets over outside it. Close stops
 * the tunnels and closes an unshared device, which ends a Run waiting in a read. The counter,
 * signal and thread list let Close wait for work that other threads finish.
 */
#include "sslgateway/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "sslgateway/server_http.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

const std::vector<std::string> kNone;

// Packets the device reader takes from the device at once: a tunnel's whole
// outbound queue.
constexpr std::size_t kReadBurst = kOutboundFrames;

// Lets callers treat an absent list like an empty one. The reference stays valid because kNone
// lives as long as the program.
const std::vector<std::string>& list(const std::optional<std::vector<std::string>>& l) {
  return l ? *l : kNone;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One UTF-8 sequence at the front of `s` when it is Unicode white space; its
// length, else 0.
std::size_t spaceAt(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                 "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                 "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Reads the first byte, so `s` must not be empty; blankText checks that. The cast is needed
  // because char may be signed and would then not compare equal to 0xe2.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  for (auto sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// Nothing is left of `s` once white space is trimmed from both ends.
bool blankText(std::string_view s) {
  // Trimming the front is enough: the first sequence that is not white space already proves there
  // is text. An empty string counts as blank, and a malformed byte counts as text because spaceAt
  // gives 0 for it.
  while (!s.empty()) {
    std::size_t n = spaceAt(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

platform::Error err(const char* message) { return platform::Error(message); }

}  // namespace

bool Server::allowedAddress(IPv4 a) const {
  if (!globalUnicast(a)) return false;
  for (const auto& d : denied) {
    if (d.contains(a)) return false;
  }
  for (const auto& n : allowed) {
    if (n.contains(a)) return true;
  }
  return false;
}

// Picks one of three checks. Under the CA policy no account is asked, and the grant holds while it
// names a certificate, has revision 0 and the deadline lies ahead. An authenticator with
// time-limited grants decides by itself. Otherwise the account's present revision must equal the
// one in the grant, so a changed revision ends older grants.
bool Server::current(const grant& g) const {
  bool certificate = cfg.AuthMode == "certificate";
  if (certificate && cfg.CertificatePolicy == "ca") {
    return !g.cert.empty() && g.revision == 0 &&
           SystemTime(std::chrono::system_clock::now()) < cfg.CertificateDeadline;
  }
  if (grantAuth != nullptr) return grantAuth->ActiveGrant(g.user, g.revision, certificate);
  if (!auth) return false;
  auto revision = auth->ActiveRevision(g.user, certificate);
  return revision && *revision == g.revision;
}

std::optional<std::string_view> Server::clientPacketDrop(std::string_view packet,
                                                         IPv4 assigned) const {
  // The order decides which reason is reported when several apply. The addresses can be read only
  // once the packet has parsed, so that check comes first.
  auto addr = ipv4Packet(packet);
  if (!addr) return "invalid_ipv4_packet";
  if (addr->source != assigned) return "source_address_mismatch";
  if (!allowedAddress(addr->destination)) return "destination_not_allowed";
  if (managementHTTPS.contains(addr->destination) && !managementHTTPSPacket(packet, 22)) {
    return "management_service_not_allowed";
  }
  return std::nullopt;
}

// Mirrors clientPacketDrop with the source as the protected side. The destination is not checked
// here; Run drops the packet if no tunnel holds that address.
std::optional<IPv4> Server::devicePacketDestination(std::string_view packet) const {
  auto addr = ipv4Packet(packet);
  if (!addr || !allowedAddress(addr->source)) return std::nullopt;
  if (managementHTTPS.contains(addr->source) && !managementHTTPSPacket(packet, 20)) {
    return std::nullopt;
  }
  return addr->destination;
}

Result<std::shared_ptr<Server>> New(std::shared_ptr<Authenticator> authenticator,
                                    std::shared_ptr<PacketDevice> device, Config c) {
  const bool certificate = c.AuthMode == "certificate";
  const bool caPolicy = c.CertificatePolicy == "ca";
  // The CA policy is the one case without an authenticator, which matches current(), where that
  // branch returns before `auth` is used.
  if (!authenticator && !(certificate && caPolicy)) {
    return fail(err("invalid gateway dependencies or authentication mode"));
  }
  if (!device || (c.AuthMode != "password" && !certificate)) {
    return fail(err("invalid gateway dependencies or authentication mode"));
  }
  if (c.MaxSessions < 1 || c.MaxSessions > 256 || c.SessionSeconds < 60 ||
      c.SessionSeconds > 3600) {
    return fail(err("invalid gateway session limits"));
  }
  // Past this point the three lists are known to be present, so the code below dereferences them
  // without asking again.
  if (list(c.AllowedNetworks).empty() || list(c.DeniedNetworks).empty() || list(c.DNS).empty()) {
    return fail(err("explicit protected, management-exclusion and DNS networks are required"));
  }

  auto s = std::make_shared<Server>();
  // Both network lists have to be filled before the pool, DNS and management checks, which test
  // addresses against them.
  for (auto [texts, out] :
       {std::pair{&c.AllowedNetworks, &s->allowed}, std::pair{&c.DeniedNetworks, &s->denied}}) {
    for (const auto& text : **texts) {
      auto prefix = parseIPv4Prefix(text);
      if (!prefix || !prefix->canonical()) return fail(err("invalid gateway network"));
      out->push_back(*prefix);
    }
  }

  auto start = parseIPv4(c.PoolStart);
  auto end = parseIPv4(c.PoolEnd);
  if (!start || !end || *end < *start) return fail(err("invalid address pool"));
  // Only the denied networks bound the pool; the allowed ones are what clients
  // reach, not where they live.
  for (std::uint64_t a = *start; a <= *end; ++a) {
    auto address = static_cast<IPv4>(a);
    bool deniedAddress = false;
    for (const auto& d : s->denied) deniedAddress = deniedAddress || d.contains(address);
    if (!globalUnicast(address) || deniedAddress || s->addresses.size() >= 256) {
      return fail(err("invalid or oversized address pool"));
    }
    s->addresses.push_back(address);
  }

  for (const auto& text : *c.DNS) {
    auto address = parseIPv4(text);
    if (!address || !s->allowedAddress(*address)) {
      return fail(err("DNS must lie in an authorized network"));
    }
  }

  if (c.ManagementHTTPSAddresses.size() > 32) {
    return fail(err("too many management HTTPS addresses"));
  }
  for (const auto& text : c.ManagementHTTPSAddresses) {
    auto address = parseIPv4(text);
    bool asDNS = std::find(c.DNS->begin(), c.DNS->end(), text) != c.DNS->end();
    // The insertion comes last, so only an address that passed the other tests is stored, and a
    // repeated one is refused.
    if (!address || !s->allowedAddress(*address) || asDNS ||
        !s->managementHTTPS.insert(*address).second) {
      return fail(err("invalid management HTTPS policy"));
    }
  }

  const bool noUsers = !c.CertificateUsers || c.CertificateUsers->empty();
  // A policy that is set at all must be "ca", with certificate mode, a verifier and no user
  // mapping, since certificates are then not tied to listed users.
  if (!c.CertificatePolicy.empty() &&
      (!caPolicy || !certificate || !noUsers || !c.CertificateVerifier)) {
    return fail(err("invalid certificate CA policy"));
  }
  if (certificate && (!(SystemTime(std::chrono::system_clock::now()) < c.CertificateDeadline) ||
                      (!caPolicy && noUsers))) {
    return fail(err("certificate trust and a current authorization deadline are required"));
  }
  if (c.CertificateUsers) {
    // A mapping is checked whenever it is present, in password mode too. Keys must have the form
    // fingerprint() gives, so upper-case digits are refused.
    for (const auto& [fingerprint, user] : *c.CertificateUsers) {
      if (!lowerHex64(fingerprint) || blankText(user)) {
        return fail(err("invalid certificate principal mapping"));
      }
    }
  }

  s->cfg = std::move(c);
  s->auth = std::move(authenticator);
  s->device = std::move(device);
  s->mu = std::make_shared<std::mutex>();
  s->deviceWrite = std::make_shared<std::mutex>();
  s->sessions = std::make_shared<sessionTable>();
  // A lone profile finds device packets' owners in its own session table. Grouping puts a separate
  // table here.
  s->poolSessions = s->sessions;
  s->challenges = std::make_shared<std::map<std::string, grant>>();
  s->attempts = std::make_shared<std::map<std::string, attempt>>();
  // Each cast gives null when the authenticator lacks that interface or there is none. They read
  // `s->auth` because the parameter has been moved from, and the pointers stay valid as long as
  // `auth` holds the object.
  s->contextAuth = dynamic_cast<ContextAuthenticator*>(s->auth.get());
  s->grantAuth = dynamic_cast<GrantAuthenticator*>(s->auth.get());
  s->accounting = dynamic_cast<SessionAccounting*>(s->auth.get());
  return s;
}

void sessionCount::add() {
  std::lock_guard l(mu_);
  ++n_;
}

void sessionCount::done() {
  std::lock_guard l(mu_);
  // Notifying under the lock keeps a waiter from returning before the notification is finished.
  if (--n_ == 0) cv_.notify_all();
}

bool sessionCount::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return n_ == 0; });
}

void ownedThreads::start(std::function<void()> task) {
  // The entry exists before the thread can mark it finished.
  std::lock_guard l(mu_);
  // The list keeps its elements in place, so the reference held by the thread survives other
  // insertions and the splices in reap and joinAll. An exception leaving `task` would end the
  // program.
  auto& e = threads_.emplace_back();
  try {
    e.thread = std::thread([this, &e, task = std::move(task)] {
      task();
      std::lock_guard done(mu_);
      e.finished = true;
    });
  } catch (...) {
    // The lock is still held, so the last entry is this one. Left in the list, it would make a
    // later join throw, as it has no thread.
    threads_.pop_back();
    throw;
  }
}

void ownedThreads::reap() {
  std::list<entry> finished;
  {
    std::lock_guard l(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  // Joined outside the lock, so starting further threads is not held up. These have already set
  // their mark and have nothing left but to leave.
  for (auto& e : finished) e.thread.join();
}

void ownedThreads::joinAll() {
  std::list<entry> all;
  {
    std::lock_guard l(mu_);
    all.splice(all.end(), threads_);
  }
  // A running task needs the lock to mark itself finished, so joining while holding it would
  // deadlock. The entries live in the local list until then.
  for (auto& e : all) e.thread.join();
}

void doneSignal::raise() {
  std::lock_guard l(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool doneSignal::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return raised_; });
}

SystemTime systemNow() { return SystemTime(std::chrono::system_clock::now()); }

void answerError(platform::http::Response& w, int status, std::string_view sentence) {
  w.setStatus(status);
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.write(std::string(sentence) + "\n");
}

std::string clientHost(const platform::http::Request& r) {
  std::string remote = r.remoteAddress();
  if (remote.starts_with('[')) {
    auto close = remote.find("]:");
    if (close == std::string::npos || remote.find(']') != close) return {};
    return remote.substr(1, close - 1);
  }
  auto colon = remote.find(':');
  // One colon exactly: a bare IPv6 address has several and no port.
  if (colon == std::string::npos || remote.find(':', colon + 1) != std::string::npos) return {};
  return remote.substr(0, colon);
}

ConnectionState connectionState(const platform::http::TLSState& tls) {
  return ConnectionState{tls.version, tls.peerCertificates, tls.verifiedChains};
}

void Server::ServeHTTP(platform::http::Response& w, platform::http::Request& r) {
  // Set before the first check, so refusals carry it too.
  w.setHeader("Cache-Control", "no-store");
  const auto* tls = r.tls();
  // Turns away plain connections, TLS below 1.2 and a peer address without a usable host. This and
  // the certificate check precede routing, so an unknown path gets 404 only after both.
  if (tls == nullptr || tls->version < 0x0303 || clientHost(r).empty()) {
    return answerError(w, 403, "TLS required");
  }
  if (cfg.AuthMode == "certificate" && cfg.CertificateVerifier &&
      !cfg.CertificateVerifier(connectionState(*tls))) {
    return answerError(w, 401, "Client certificate authentication required");
  }
  if (r.method() == "CONNECT" && r.path() == "/CSCOSSLC/tunnel") return connect(w, r);
  if (r.method() == "POST" && r.path() == "/") return authenticate(w, r);
  answerError(w, 404, "404 page not found");
}

// Both ways out are failures: the context's error, or the device's when the context still runs.
platform::Status Server::Run(const platform::Context& ctx) {
  // The end of ctx closes the profile, which closes the device and so ends the
  // read below; the watch itself ends with Run.
  auto watch = ctx.withCancel();
  std::thread watcher([this, watch, ctx] {
    while (!watch.done()) (void)watch.sleep(std::chrono::hours(1));
    if (ctx.done()) (void)Close();
  });
  // A burst waiting in the device is read whole, then handed to each tunnel in
  // one piece: one lock and one wake-up of its writer per burst, not per packet.
  std::vector<std::string> bufs(kReadBurst, std::string(kMaxFramePayload + 1, '\0'));
  std::array<std::string_view, kReadBurst> packets;
  std::array<std::shared_ptr<session>, kReadBurst> owners;
  std::array<std::string_view, kReadBurst> mine;
  for (bool reading = true; reading;) {
    auto n = device->Read(bufs[0]);
    if (!n) break;
    std::size_t count = 0;
    for (std::size_t got = *n;;) {
      // The views point into `bufs`, which the next burst overwrites, so they hold only until the
      // next read.
      packets[count] = std::string_view(bufs[count].data(), got);
      ++count;
      if (count == kReadBurst) break;
      auto more = device->ReadWaiting(bufs[count]);
      if (!more) reading = false;  // what was read still goes out first
      if (!more || *more == 0) break;
      got = *more;
    }
    std::array<std::optional<IPv4>, kReadBurst> destinations;
    for (std::size_t i = 0; i < count; ++i) destinations[i] = devicePacketDestination(packets[i]);
    {
      // One lock covers the lookups of the whole burst; the packet checks are done before it to
      // keep it short.
      std::lock_guard l(*mu);
      for (std::size_t i = 0; i < count; ++i) {
        if (!destinations[i]) continue;
        auto it = poolSessions->find(*destinations[i]);
        if (it != poolSessions->end()) owners[i] = it->second;
      }
    }
    // Each tunnel's packets in their order of arrival.
    for (std::size_t i = 0; i < count; ++i) {
      if (!owners[i]) continue;
      // Each owner is taken out of the array as it is served, leaving it empty for the next burst;
      // a leftover would send a later packet to the wrong tunnel. With owners A, B, A the first
      // pass sends packets 0 and 2, the second packet 1, and the third finds nothing.
      auto s = std::move(owners[i]);
      std::size_t k = 0;
      mine[k++] = packets[i];
      for (std::size_t j = i + 1; j < count; ++j) {
        if (owners[j] == s) {
          mine[k++] = packets[j];
          owners[j].reset();
        }
      }
      s->enqueuePackets(std::span(mine.data(), k));
    }
  }
  // The watcher must be woken before it is joined, or Run would wait out its sleep.
  watch.cancel();
  watcher.join();
  (void)Close();
  if (auto e = ctx.err()) return fail(std::move(*e));
  return fail(err("VPN packet device failed"));
}

platform::Status Server::Close() {
  constexpr auto kCleanup = std::chrono::seconds(5);
  {
    std::unique_lock l(*mu);
    if (closed) {
      // The lock is released before waiting, since tunnels and other members of a group need it.
      // Success here means the first call has finished, whatever it returned.
      l.unlock();
      if (closeDone.wait(kCleanup)) return {};
      return fail(err("VPN session cleanup timed out"));
    }
    closed = true;
    for (auto& [address, s] : *sessions) s->stopWithReason("server_shutdown");
    // Replaced and not cleared, because the other members of a group hold the same table and keep
    // their challenges.
    challenges = std::make_shared<std::map<std::string, grant>>();
    tickets.clear();
  }
  Status deviceClosed;
  // Closed before the wait, so the reader in Run ends while the tunnels wind down.
  if (!sharedDevice) deviceClosed = device->Close();
  // The tunnels end on their own once stopped; their tasks are waited for here.
  bool drained = sessionsDone.wait(kCleanup);
  // Every tunnel has ended, so no accounting call of theirs is left to start:
  // Close returns with none of their threads running. On a timeout the rest are
  // joined with the profile.
  if (drained) accountingThreads.joinAll();
  // Raised after a timeout too, so later callers do not wait for nothing.
  closeDone.raise();
  if (drained) return deviceClosed;
  if (!deviceClosed) {
    return fail(err((deviceClosed.error().message() + "\nVPN session cleanup timed out").c_str()));
  }
  return fail(err("VPN session cleanup timed out"));
}

// Name, management addresses and certificate policy are left out when empty, while absent lists
// and users are written as null. Run-time members are not written.
json::Value toValue(const Config& c) {
  auto nullable = [](const std::optional<std::vector<std::string>>& l) {
    return l ? json::Value(*l) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  if (!c.ProfileName.empty()) v["profile_name"] = c.ProfileName;
  if (!c.ManagementHTTPSAddresses.empty()) {
    v["management_https_addresses"] = c.ManagementHTTPSAddresses;
  }
  v["auth_mode"] = c.AuthMode;
  v["pool_start"] = c.PoolStart;
  v["pool_end"] = c.PoolEnd;
  v["dns"] = nullable(c.DNS);
  v["allowed_networks"] = nullable(c.AllowedNetworks);
  v["denied_networks"] = nullable(c.DeniedNetworks);
  if (!c.CertificatePolicy.empty()) v["certificate_policy"] = c.CertificatePolicy;
  if (c.CertificateUsers) {
    json::Value users = json::Value::object();
    for (const auto& [k, name] : *c.CertificateUsers) users[k] = name;  // std::map: byte order
    v["certificate_users"] = std::move(users);
  } else {
    v["certificate_users"] = nullptr;
  }
  v["max_sessions"] = c.MaxSessions;
  v["session_seconds"] = c.SessionSeconds;
  return v;
}

Status decodeValue(const json::Value& v, Config& c, const json::DecodeOptions& o) {
  // The names must match those in toValue, or a record would not survive being written and read
  // back.
  return json::readObject(
      v, o,
      {json::member("profile_name", c.ProfileName),
       json::member("management_https_addresses", c.ManagementHTTPSAddresses),
       json::member("auth_mode", c.AuthMode), json::member("pool_start", c.PoolStart),
       json::member("pool_end", c.PoolEnd), json::member("dns", c.DNS),
       json::member("allowed_networks", c.AllowedNetworks),
       json::member("denied_networks", c.DeniedNetworks),
       json::member("certificate_policy", c.CertificatePolicy),
       json::member("certificate_users", c.CertificateUsers),
       json::member("max_sessions", c.MaxSessions),
       json::member("session_seconds", c.SessionSeconds)});
}

}  // namespace kiv::sslgateway
