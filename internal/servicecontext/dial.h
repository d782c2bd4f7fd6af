#pragma once
// Connections and name lookups bound to a VRF device. A Dialer with a device name
// binds every socket it opens (SO_BINDTODEVICE) before the socket connects, its own
// connections and those to the name servers alike, so a host name resolves through
// the same VRF as the connection made to it. An empty name binds nothing: the main
// routing table decides.
//
// What a dial hands back is a connected socket descriptor, in blocking mode and
// close-on-exec, that an HTTP or TLS client layer adopts as its connection:
//
//   auto fd = servicecontext::DialManagement(ctx, "tcp", "idp.example.net:443");
//   if (!fd) return std::unexpected(fd.error());
//   // hand fd->release() to the client transport

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kiv::servicecontext {

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
// Limit of each connection to a name server.
inline constexpr std::chrono::seconds kNameServerTimeout{5};

class Dialer {
 public:
  // Sockets bound to the device `vrf`; "" binds nothing. Making a dialer never fails.
  explicit Dialer(std::string vrf = "");

  const std::string& vrf() const { return vrf_; }

  // The source address of every connection this dialer makes (an IPv4 or IPv6
  // literal, any port); "" leaves the choice to the kernel.
  void setLocalAddress(std::string address) { local_ = std::move(address); }
  const std::string& localAddress() const { return local_; }

  // Connects to `address` ("host:port" or "[v6]:port"; a host name is resolved with
  // resolve()) over `network`: "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6". The
  // whole dial, lookup included, ends within kConnectTimeout or at the context's
  // end, whichever is first. TCP connections send keep-alive probes every
  // kKeepAlivePeriod. The addresses of a name are tried in turn, IPv4 first.
  platform::Result<platform::UniqueFd> dial(const platform::Context& ctx, std::string_view network,
                                            std::string_view address) const;

  // The addresses of `host` in textual form, IPv4 first, asked of the name servers
  // of /etc/resolv.conf (after /etc/hosts) over sockets bound like this dialer's;
  // answers over UDP that arrive truncated are asked again over TCP. `network` is
  // "ip" (both families), "ip4" or "ip6". A literal address resolves to itself.
  platform::Result<std::vector<std::string>> resolve(const platform::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view host) const;

 private:
  std::string vrf_;
  std::string local_;
};

// How the lookups below reach their name servers. Every socket is opened by the
// same routine as a Dialer's: bound to `device` before it connects.
struct NameServerRoute {
  std::string device;  // SO_BINDTODEVICE; "" binds nothing
  std::string source;  // the source address bound before connecting; "" the kernel's choice
  // The only name server asked (an IPv4 address, port 53); "" the name servers
  // of /etc/resolv.conf, whose other settings (search list, tries) apply either way.
  std::string server;
  // When set, a name server that is not IPv4 (an IPv4-mapped IPv6 address counts
  // as IPv4) is never connected to; the lookup then fails with this sentence.
  std::string ipv4Only;
  // How long one try of one query may take, connect included; 0: the resolver's own.
  std::chrono::milliseconds attempt{0};
};

// Every address of `host` (after /etc/hosts), IPv4 ones first, each half asked
// on its own: a failure of either half other than "no such name" or "no such
// record", of any name of the search list, fails the whole lookup instead of
// giving a partial answer. A host with no address at all fails too.
platform::Result<std::vector<std::string>> lookupAddresses(const platform::Context& ctx,
                                                           const NameServerRoute& route,
                                                           const std::string& host);
// The names of the IPv4 or IPv6 address `address` (reverse lookup), the main
// name first.
platform::Result<std::vector<std::string>> lookupNamesOf(const platform::Context& ctx,
                                                         const NameServerRoute& route,
                                                         const std::string& address);

// Read(), then a Dialer for the context's management VRF. A read failure is
// returned as it is and no dialer is made.
platform::Result<Dialer> ManagementDialer();

// ManagementDialer() at every call, then a dial through it under `ctx`. The shape
// of a connection function of an HTTP client transport.
platform::Result<platform::UniqueFd> DialManagement(const platform::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view address);

// Binds `fd` to the device `vrf` (SO_BINDTODEVICE); the system's error on failure.
platform::Status bindControl(int fd, const std::string& vrf);

}  // namespace kiv::servicecontext
