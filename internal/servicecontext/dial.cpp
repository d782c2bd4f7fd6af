/*
 * Opens TCP and UDP connections and runs DNS lookups, with each socket bound to a VRF device, when
 * one is given, before it connects. A dial splits the address, turns the host into IP literals
 * through a one-shot c-ares channel, and tries the results in turn within one shared time budget.
 * The channel is driven by a poll loop here; its socket callbacks and answer callbacks write into
 * state owned by the same Resolver. Waits are cut into short slices so that an ended context is
 * noticed quickly. Failures come back as error values, with the lookup or dial named in the text.
 */
#include "servicecontext/dial.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "servicecontext/context.h"

namespace kiv::servicecontext {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::UniqueFd;
using Clock = platform::Context::Clock;

// How long one wait may last before the context is looked at again.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// A single address of several never gets less than this, as long as time remains.
constexpr auto kMinAttempt = std::chrono::seconds(2);

struct Network {
  int type = SOCK_STREAM;
  int family = AF_UNSPEC;
};

// Splits names such as "tcp4" into a socket type and a family: "tcp" picks the stream type, "4"
// the IPv4 family. With no suffix the family stays AF_UNSPEC, and an unknown suffix, as in "tcpx",
// gives nothing.
std::optional<Network> parseNetwork(std::string_view n) {
  Network net;
  if (n.starts_with("tcp")) {
    net.type = SOCK_STREAM;
  } else if (n.starts_with("udp")) {
    net.type = SOCK_DGRAM;
  } else {
    return std::nullopt;
  }
  // Both accepted prefixes are three characters long, so this cannot run past the end; a longer or
  // shorter prefix would need its own offset.
  auto suffix = n.substr(3);
  if (suffix == "4") {
    net.family = AF_INET;
  } else if (suffix == "6") {
    net.family = AF_INET6;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  return net;
}

// An IP literal with its family, or nothing.
struct Address {
  int family = AF_UNSPEC;
  // Zeroed, so the IPv6 flow label and scope id are 0 unless someone sets them.
  sockaddr_storage storage{};
  // The size of the sockaddr for the family in use, not of the whole storage; bind and connect are
  // given this value.
  socklen_t length = 0;
};

// Tries IPv4, then IPv6, and never asks a name server, so a host name simply gives nothing. Port 0
// is used where the port has no meaning or the kernel is to choose it.
std::optional<Address> parseAddress(const std::string& text, std::uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    a.family = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    a.family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Takes IPv4 or IPv6 addresses only: every family other than AF_INET is read as an IPv6 sockaddr.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and 443 give "[::1]:443".
std::string joinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Accepts "host:port" and "[v6]:port". For "[2001:db8::1]:443" the bracket closes at index 12, the
// host is the 11 characters before it and the port is "443". An empty host passes here and is
// turned down later by resolve().
Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("address {}: {}", address, why));
  };
  std::string_view host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty()) return bad("missing port in address");
    if (rest[0] != ':') return bad("unexpected character after ']' in address");
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    // The split was made at the last colon, so "::1:443" leaves "::1" as the host; without
    // brackets that reading is ambiguous and is rejected.
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  // The port must be digits to the very end: "80x" stops early, "+80" does not parse and 70000 is
  // above the range. Service names such as "http" are not looked up.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad("invalid port");
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

// The end of `ctx` as a time point, or `fallback` when it has none.
Clock::time_point endOf(const platform::Context& ctx, Clock::time_point fallback) {
  auto d = ctx.deadline();
  // The earlier of the two wins, so a deadline beyond the fallback is cut back to it.
  return d ? std::min(*d, fallback) : fallback;
}

// The poll timeout towards `until`, kept within 0 to 50 ms: 120 ms left gives 50, 20 ms gives 20,
// and a time already past gives 0. A negative value would make poll wait without limit.
int sliceMillis(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  left = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kPollSlice));
  return static_cast<int>(left.count());
}

// ---- name server sockets ----
//
// c-ares opens its sockets through these functions, so each one is bound before
// c-ares connects it. (Its own device option and its socket callback are no use
// here: the first ignores a failed binding, the second runs after the connect,
// when a TCP query's SYN has already left through the main table.)

struct NameSockets {
  // Not owned; the route must outlive the channel whose callbacks read it.
  const NameServerRoute* route = nullptr;
  std::optional<Error> bindError;  // the first refused or failed socket, reported by the lookup
};

// Notes the first failure and answers c-ares as a failed system call.
int refuse(NameSockets* ns, Error e) {
  // Later failures are often repeats on other name servers or tries, so only the first is kept.
  if (!ns->bindError) ns->bindError = e;
  // c-ares reads errno after a failed callback, and a leftover EINPROGRESS would look like a
  // connect under way. Errors without a system code therefore get a definite one.
  errno = e.sysErrno() != 0 ? e.sysErrno() : EAFNOSUPPORT;
  return -1;
}

// Called by c-ares for each socket it needs. The socket must be non-blocking, because
// Resolver::run waits in poll and no callback may stall it.
ares_socket_t nsSocket(int family, int type, int protocol, void* data) {
  auto* ns = static_cast<NameSockets*>(data);
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return ARES_SOCKET_BAD;
  if (!ns->route->device.empty()) {
    if (auto st = bindControl(fd, ns->route->device); !st) {
      ::close(fd);
      // Comes after the close, which could overwrite the errno that refuse() sets for c-ares.
      refuse(ns, st.error());
      return ARES_SOCKET_BAD;
    }
  }
  return fd;
}

int nsClose(ares_socket_t fd, void*) { return ::close(fd); }

bool mappedIPv4(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// The name server's family is known only here, so the IPv4 rule and the source
// address are applied just before the socket connects.
int nsConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* data) {
  auto* ns = static_cast<NameSockets*>(data);
  const NameServerRoute& route = *ns->route;
  // The text in `ipv4Only` is both the switch and the error message. The check stands before any
  // bind or connect, so nothing is sent to a refused server.
  if (!route.ipv4Only.empty() && sa->sa_family != AF_INET && !mappedIPv4(sa))
    return refuse(ns, Error(route.ipv4Only));
  if (!route.source.empty()) {
    // Port 0 lets the kernel pick the source port.
    auto local = parseAddress(route.source, 0);
    // A mapped name server is reached from the source in its mapped form.
    if (local && local->family == AF_INET && mappedIPv4(sa)) local = parseAddress("::ffff:" + route.source, 0);
    // Also catches a source of the other family, such as an IPv4 source with a plain IPv6 name
    // server, which bind could not serve.
    if (!local || local->family != sa->sa_family)
      return refuse(ns, Error(fmt::format("dial: invalid local address {}", route.source)));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local->storage), local->length) != 0)
      return refuse(ns, Error::fromErrno("bind", errno));
  }
  // Usually returns -1 with EINPROGRESS for TCP; c-ares takes that as a connect in progress and
  // waits for the socket to become writable.
  return ::connect(fd, sa, len);
}

ares_ssize_t nsRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                        ares_socklen_t* fromLen, void*) {
  return ::recvfrom(fd, buf, n, flags, from, fromLen);
}

// No destination is passed: c-ares connects its sockets first, UDP ones included, so the peer is
// already fixed.
ares_ssize_t nsSendv(ares_socket_t fd, const iovec* iov, int count, void*) {
  return ::writev(fd, iov, count);
}

// The order of the entries is the one c-ares expects. Channels refer to this table while they
// live, hence its static lifetime.
constexpr ares_socket_functions kNameSocketFunctions{nsSocket, nsClose, nsConnect, nsRecvFrom,
                                                     nsSendv};

// The result slot of one query. The callback fills it and sets `done`, which is what Resolver::run
// waits for; the other fields mean nothing before that.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> v4, v6;
};

// Runs inside c-ares calls, also with a cancelled or destroyed status, so `arg` must stay valid
// until the channel is gone.
void onAddresses(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (res == nullptr) return;
  for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
    auto& list = n->ai_family == AF_INET ? l->v4 : l->v6;
    auto text = addressText(n->ai_addr);
    // Keeps the first of equal addresses and their order, so a dial does not try the same address
    // twice.
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  // The answer list belongs to the callback and must be released here; the texts were copied out
  // above.
  ares_freeaddrinfo(res);
}

// The names of a reverse lookup, in `v4`.
void onHost(void* arg, int status, int, hostent* host) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  // The host entry is valid only during this call, so its names are copied. The main name goes in
  // first, and aliases equal to a name already held are dropped.
  if (host->h_name != nullptr) l->v4.emplace_back(host->h_name);
  for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a)
    if (std::find(l->v4.begin(), l->v4.end(), *a) == l->v4.end()) l->v4.emplace_back(*a);
}

struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    // Destroying a channel ends its open queries by calling their callbacks.
    if (ch != nullptr) ares_destroy(ch);
  }
};

void initLibrary() {
  static std::once_flag once;
  // c-ares wants its global setup done once, before any channel; call_once makes the first callers
  // on several threads wait for it.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One lookup's channel, its sockets opened by the routines above. Declared
// before the channel, the lookups and sockets outlive it: destroying the
// channel may still call back.
struct Resolver {
  std::vector<Lookup> lookups;
  NameSockets sockets;
  Channel channel;

  // c-ares holds pointers to `sockets` and to elements of `lookups`, so the vector is sized here
  // once. Neither it nor the Resolver may be resized, copied or moved after open().
  explicit Resolver(const NameServerRoute& route, std::size_t count) : lookups(count), sockets{&route, std::nullopt} {}

  // A fresh channel per lookup reads the resolver configuration as it is now.
  Status open(const NameServerRoute& route) {
    initLibrary();
    ares_options opts{};
    int mask = 0;
    // Without the mask bit c-ares ignores the field and keeps its own timeout, which is what an
    // attempt of 0 asks for.
    if (route.attempt.count() > 0) {
      opts.timeout = static_cast<int>(route.attempt.count());
      mask |= ARES_OPT_TIMEOUTMS;
    }
    if (int rc = ares_init_options(&channel.ch, &opts, mask); rc != ARES_SUCCESS) return fail(ares_strerror(rc));
    // Must come before the first query, or c-ares would open that query's socket itself, without
    // the device binding.
    ares_set_socket_functions(channel.ch, &kNameSocketFunctions, &sockets);
    if (!route.server.empty()) {
      // Replaces the server list read from the configuration, while the other settings from it
      // stay.
      auto server = fmt::format("{}:53", route.server);
      if (int rc = ares_set_servers_ports_csv(channel.ch, server.c_str()); rc != ARES_SUCCESS)
        return fail(ares_strerror(rc));
    }
    return {};
  }

  // Drives the channel until every lookup has answered or the context ends.
  Status run(const platform::Context& ctx) {
    auto pending = [&] {
      return std::any_of(lookups.begin(), lookups.end(), [](const Lookup& l) { return !l.done; });
    };
    while (pending()) {
      if (auto err = ctx.err()) {
        // Ends the open queries now; their callbacks still write to `lookups`, which is alive at
        // this point.
        ares_cancel(channel.ch);
        return fail(*err);
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // Fills `socks` and says through the bits which entries are in use. Entries without a bit
      // hold no value, so only those with events are copied for poll.
      int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
      pollfd pfds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) pfds[n++] = pollfd{socks[i], events, 0};
      }
      int wait = sliceMillis(endOf(ctx, Clock::now() + kPollSlice));
      // ares_timeout returns the shorter of this limit and c-ares's own next retry. With 50 ms
      // here and a retry due in 20 ms, the wait becomes 20 ms. A slice is at most 50 ms, so the
      // microseconds stay below one second.
      timeval max{0, wait * 1000}, tv{};
      timeval* t = ares_timeout(channel.ch, &max, &tv);
      wait = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      int ready = ::poll(pfds, n, wait);
      if (ready < 0 && errno != EINTR) return fail(Error::fromErrno("poll", errno));
      bool any = false;
      for (nfds_t i = 0; ready > 0 && i < n; ++i) {
        if (pfds[i].revents == 0) continue;
        any = true;
        // An error or hang-up is reported as both readable and writable, so c-ares touches the
        // socket, sees the failure and moves on, whichever event it was waiting for.
        bool in = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        bool out = (pfds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(channel.ch, in ? pfds[i].fd : ARES_SOCKET_BAD, out ? pfds[i].fd : ARES_SOCKET_BAD);
      }
      // With no socket ready, this call lets c-ares handle expired queries: it retries them or
      // gives up. Without it a silent name server would keep the loop going until the context
      // ended.
      if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return {};
  }

  // The failure of a lookup that found nothing: the refused socket when there
  // was one, "no such host" for a name that does not exist or has no records.
  Error failure(std::string_view host, int status) const {
    // Goes first because c-ares reports a refused socket only as a general failure, which would
    // hide the real cause.
    if (sockets.bindError) return platform::wrap(fmt::format("lookup {}", host), *sockets.bindError);
    if (status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA)
      return Error(fmt::format("lookup {}: no such host", host));
    return Error(fmt::format("lookup {}: {}", host, ares_strerror(status)));
  }
};

// Starts a query and returns; Resolver::run completes it. `l` must be an element of `r.lookups`.
// The callback may run before this returns, for instance on a hosts file answer, and run() then
// finds the lookup already done.
void askAddresses(Resolver& r, Lookup& l, const std::string& host, int family) {
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  // c-ares would order the answers by probing routes from sockets it opens for
  // that alone; the order here is ours (IPv4 first), and no socket goes unbound.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(r.channel.ch, host.c_str(), nullptr, &hints, onAddresses, &l);
}

Result<std::vector<std::string>> lookupNames(const platform::Context& ctx, const std::string& vrf,
                                             const std::string& host, int family) {
  // Declared before the resolver, which keeps a pointer to it.
  NameServerRoute route{.device = vrf};
  Resolver r(route, 1);
  if (auto st = r.open(route); !st) return fail(fmt::format("lookup {}: {}", host, st.error().message()));
  askAddresses(r, r.lookups[0], host, family);
  if (auto st = r.run(ctx); !st) return fail(platform::wrap(fmt::format("lookup {}", host), st.error()));
  Lookup& lookup = r.lookups[0];
  // An answer can succeed and still carry no address; failure() reports that as "no such host"
  // too.
  if (lookup.status != ARES_SUCCESS || (lookup.v4.empty() && lookup.v6.empty()))
    return fail(r.failure(host, lookup.status));
  auto all = std::move(lookup.v4);
  all.insert(all.end(), lookup.v6.begin(), lookup.v6.end());
  return all;
}

// The first probe goes out after 30 idle seconds and further ones follow 30 seconds apart; how
// many may go unanswered is left to the kernel's setting.
Status setKeepAlive(int fd) {
  int on = 1;
  int secs = static_cast<int>(kKeepAlivePeriod.count());
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return fail(Error::fromErrno("setsockopt", errno));
  return {};
}

// One socket to one address, connected by `until` unless `ctx` ends first.
Result<UniqueFd> connectOne(const platform::Context& ctx, Clock::time_point until,
                            const Network& net, const Address& to,
                            const std::optional<Address>& local, const std::string& vrf) {
  UniqueFd fd(::socket(to.family, net.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
  // The device has to be set before connect, which picks the route and sends the first TCP packet.
  if (!vrf.empty()) KIV_TRY(bindControl(fd.get(), vrf));
  if (net.type == SOCK_STREAM) KIV_TRY(setKeepAlive(fd.get()));
  if (local &&
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local->storage), local->length) != 0)
    return fail(Error::fromErrno("bind", errno));

  // A UDP connect only records the peer and finishes at once. TCP normally answers EINPROGRESS,
  // and the loop below waits for the outcome.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    if (errno != EINPROGRESS) return fail(Error::fromErrno("connect", errno));
    for (;;) {
      if (auto err = ctx.err()) return fail(*err);
      if (Clock::now() >= until) {
        // The context may have ended between the check above and the clock reading; its own error
        // then takes precedence over the timeout.
        if (auto err = ctx.err()) return fail(*err);
        return fail(Error("i/o timeout", platform::kDeadlineExceeded));
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, sliceMillis(until));
      if (ready < 0 && errno != EINTR) return fail(Error::fromErrno("poll", errno));
      // Ready means only that the connect has finished, well or badly; SO_ERROR below tells which.
      if (ready > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      return fail(Error::fromErrno("getsockopt", errno));
    if (soerr != 0) return fail(Error::fromErrno("connect", soerr));
  }
  // Non-blocking mode was needed only to time the connect; the caller gets a blocking descriptor.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(Error::fromErrno("fcntl", errno));
  return fd;
}

}  // namespace

Dialer::Dialer(std::string vrf) : vrf_(std::move(vrf)) {}

Result<std::vector<std::string>> Dialer::resolve(const platform::Context& ctx,
                                                 std::string_view network,
                                                 std::string_view host) const {
  int family = AF_UNSPEC;
  if (network == "ip4") {
    family = AF_INET;
  } else if (network == "ip6") {
    family = AF_INET6;
  } else if (network != "ip") {
    return fail(fmt::format("lookup {}: unknown network {}", host, network));
  }
  std::string name(host);
  // A literal needs no name server and opens no socket. It comes back in normal form, so
  // "2001:DB8:0:0::1" becomes "2001:db8::1".
  if (auto literal = parseAddress(name, 0)) {
    if (family != AF_UNSPEC && literal->family != family)
      return fail(fmt::format("lookup {}: no suitable address", host));
    return std::vector<std::string>{
        addressText(reinterpret_cast<const sockaddr*>(&literal->storage))};
  }
  if (name.empty()) return fail("lookup: no such host");
  return lookupNames(ctx, vrf_, name, family);
}

Result<UniqueFd> Dialer::dial(const platform::Context& ctx, std::string_view network,
                              std::string_view address) const {
  auto net = parseNetwork(network);
  if (!net) return fail(fmt::format("dial {}: unknown network {}", network, network));
  auto prefix = fmt::format("dial {}", network);
  auto hp = splitHostPort(address);
  if (!hp) return fail(platform::wrap(prefix, hp.error()));
  auto& [host, port] = *hp;

  auto dctx = ctx.withTimeout(kConnectTimeout);
  // One end for the lookup and all attempts together: time spent resolving is taken from the time
  // left to connect.
  auto until = endOf(dctx, Clock::now() + kConnectTimeout);

  std::optional<Address> local;
  if (!local_.empty()) {
    local = parseAddress(local_, 0);
    if (!local) return fail(fmt::format("{}: invalid local address {}", prefix, local_));
  }

  std::string ipnet = net->family == AF_INET ? "ip4" : net->family == AF_INET6 ? "ip6" : "ip";
  auto names = resolve(dctx, ipnet, host);
  if (!names) return fail(platform::wrap(prefix, names.error()));

  std::vector<Address> targets;
  for (const auto& n : *names) {
    auto a = parseAddress(n, port);
    // With a source address set, targets of the other family are dropped, since a socket cannot be
    // bound to one family and connected to the other.
    if (a && (!local || local->family == a->family)) targets.push_back(*a);
  }
  if (targets.empty())
    return fail(fmt::format("{} {}: no suitable address found", prefix, address));

  std::optional<Error> first;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Later addresses keep a share of the time: an unreachable first one must not
    // use it all.
    auto now = Clock::now();
    auto left = until - now;
    auto share = left / static_cast<long>(targets.size() - i);
    // With 5 s left and three silent addresses, the first share of about 1.7 s is raised to 2 s.
    // The second, half of the remaining 3 s, is raised to 2 s as well, and the last gets the 1 s
    // that is left. An address that fails at once leaves its time to those after it.
    auto attemptEnd = now + std::min(left, std::max<Clock::duration>(share, kMinAttempt));
    // The caller's context, not dctx: running out of the dialer's own time is an
    // i/o timeout, the caller's end is the caller's error.
    auto fd = connectOne(ctx, attemptEnd, *net, targets[i], local, vrf_);
    if (fd) return fd;
    auto target =
        joinHostPort(addressText(reinterpret_cast<const sockaddr*>(&targets[i].storage)), port);
    // The first address is the preferred one, so its error is reported even when later ones fail
    // differently.
    if (!first) first = platform::wrap(fmt::format("{} {}", prefix, target), fd.error());
    if (ctx.done() || Clock::now() >= until) break;
  }
  // Always set here: there is at least one target, and the loop stops only after a failed attempt
  // has been recorded.
  return fail(*first);
}

Result<std::vector<std::string>> lookupAddresses(const platform::Context& ctx, const NameServerRoute& route,
                                                 const std::string& host) {
  // Slot 0 is for IPv4 and slot 1 for IPv6; reading them in that order below puts IPv4 addresses
  // first.
  Resolver r(route, 2);
  if (auto st = r.open(route); !st) return fail(fmt::format("lookup {}: {}", host, st.error().message()));
  askAddresses(r, r.lookups[0], host, AF_INET);
  askAddresses(r, r.lookups[1], host, AF_INET6);
  if (auto st = r.run(ctx); !st) return fail(platform::wrap(fmt::format("lookup {}", host), st.error()));
  std::vector<std::string> all;
  for (const Lookup& l : r.lookups) {
    // A missing record type is normal: a host with IPv4 addresses and no IPv6 record still
    // succeeds. If the IPv6 query times out instead, the IPv4 answers are discarded and the lookup
    // fails.
    const bool none = l.status == ARES_ENOTFOUND || l.status == ARES_ENODATA;
    if (l.status != ARES_SUCCESS && !none) return fail(r.failure(host, l.status));
    all.insert(all.end(), l.v4.begin(), l.v4.end());
    all.insert(all.end(), l.v6.begin(), l.v6.end());
  }
  // Both halves came back without addresses, so the not-found status stands for the two of them.
  if (all.empty()) return fail(r.failure(host, ARES_ENOTFOUND));
  return all;
}

Result<std::vector<std::string>> lookupNamesOf(const platform::Context& ctx, const NameServerRoute& route,
                                               const std::string& address) {
  auto literal = parseAddress(address, 0);
  if (!literal) return fail(fmt::format("lookup {}: not an IP address", address));
  Resolver r(route, 1);
  if (auto st = r.open(route); !st) return fail(fmt::format("lookup {}: {}", address, st.error().message()));
  // c-ares takes the bare address bytes, 4 for IPv4 or 16 for IPv6, not the whole sockaddr.
  const void* raw = literal->family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&literal->storage)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&literal->storage)->sin6_addr);
  const int size = literal->family == AF_INET ? static_cast<int>(sizeof(in_addr)) : static_cast<int>(sizeof(in6_addr));
  ares_gethostbyaddr(r.channel.ch, raw, size, literal->family, onHost, &r.lookups[0]);
  if (auto st = r.run(ctx); !st) return fail(platform::wrap(fmt::format("lookup {}", address), st.error()));
  const Lookup& l = r.lookups[0];
  // `v4` holds host names here, as onHost stores them; an answer without any counts as not found.
  if (l.status != ARES_SUCCESS || l.v4.empty()) return fail(r.failure(address, l.status));
  return l.v4;
}

// An empty management VRF in the context gives a dialer that binds nothing, so its traffic follows
// the main routing table.
Result<Dialer> ManagementDialer() {
  auto ctx = Read();
  if (!ctx) return std::unexpected(ctx.error());
  return Dialer(ctx->managementVRF);
}

// The context is read again on each call, so a changed management VRF applies from the next
// connection on. `ctx` limits the dial, not the read before it.
Result<UniqueFd> DialManagement(const platform::Context& ctx, std::string_view network,
                                std::string_view address) {
  auto dialer = ManagementDialer();
  if (!dialer) return std::unexpected(dialer.error());
  return dialer->dial(ctx, network, address);
}

}  // namespace kiv::servicecontext
