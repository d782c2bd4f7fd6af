#pragma once
// kiv-api's one channel to kiv-network: `NetworkClient`, which turns an
// operation into one HTTP request on the control socket, the three ways a
// handler calls it under the server lock, the maintenance check, and the routes
// under /api/network that forward to it.

#include <string>
#include <string_view>

#include "management/routes.h"
#include "management/server.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::management {

inline constexpr std::string_view kNetworkBaseURL = "http://kiv-network/network";
// The largest answer body the client accepts.
inline constexpr std::size_t kNetworkAnswerLimit = 262144;

// What kiv-network answered: a status from 200 to 599 and one JSON document.
struct NetworkReply {
  int status = 0;
  std::string body;
};

class NetworkClient : public NetworkController {
 public:
  explicit NetworkClient(std::string socketPath) : SocketPath(std::move(socketPath)) {}

  // One request on a connection of its own, closed at its end. Fails with
  // "unsupported network operation" (nothing sent) for an operation outside the
  // table, with the transport's error (a time-out keeps kDeadlineExceeded), or
  // with "invalid network helper response" for an answer out of bounds.
  platform::Result<NetworkReply> Request(const platform::Context& ctx, std::string_view operation,
                                         std::string_view owner, std::string_view body) override;

  std::string SocketPath;
};

// The three ways of calling kiv-network; each is entered and left with `mu` held.
//
// A call that changes nothing: the inventory, "/routing", "/inspect" and "/tls"
// only (else "read-only network operation required"), with `mu` released.
platform::Result<NetworkReply> readOnlyNetworkRequest(Server& s, const platform::Context& ctx,
                                                      std::string_view operation, std::string_view owner,
                                                      std::string_view body);
// A routing or SSL VPN transaction call, with `mu` released and `networkApplying`
// set, so that no second network change starts meanwhile. While one is in
// flight it answers 409 itself, without a call.
platform::Result<NetworkReply> mutatingNetworkRequest(Server& s, http::Request& r, std::string_view operation,
                                                      std::string_view owner, std::string_view body);
// Before a host maintenance or host-wide change: true when the caller may go on;
// false after it answered the refusal. Keeps `mu` during its inventory probe.
bool requireNetworkIdle(Server& s, http::Response& w, http::Request& r);
// No update or power action under way: true when the caller may go on; false
// after it answered the refusal.
bool requireMaintenanceIdle(Server& s, http::Response& w);

// /api/network: labels, the applying guard, the interface firewall, packet
// trace, diagnostics, the inventory and the interface changes (RouteHandler).
bool networkRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

// Releases `mu` for the life of the value and takes it back on every way out.
class UnlockedServer {
 public:
  explicit UnlockedServer(Server& s) : s_(s) { s_.mu.unlock(); }
  ~UnlockedServer() { s_.mu.lock(); }
  UnlockedServer(const UnlockedServer&) = delete;
  UnlockedServer& operator=(const UnlockedServer&) = delete;

 private:
  Server& s_;
};

// One call of the session's owner with `mu` released; entered and left with it held.
platform::Result<NetworkReply> releasedCall(Server& s, http::Request& r, std::string_view operation,
                                            std::string body);

// Writes kiv-network's status and answer bytes unchanged.
void relay(http::Response& w, const NetworkReply& reply);

}  // namespace kiv::management
