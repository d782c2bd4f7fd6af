#pragma once
// kiv-network as its tests reach it: the host its start-up expects, the fixed
// control socket, requests sent with curl as kiv-api's owner header names the
// caller, and the wait for the socket after start-up recovery.

#include <chrono>
#include <string>

#include "kivtest/network_manager.h"

namespace kiv::kivtest {

inline constexpr char kNetworkSocket[] = "/run/kiv-network/control.sock";

// The answer's status (0 when curl got none) and its body as sent.
struct NetworkAnswer {
  int status = 0;
  std::string body;
  std::string raw;  // body and status line as curl printed them, for messages
};

// One request on the control socket with `owner` in the owner header; a
// non-empty body goes as JSON.
NetworkAnswer networkCall(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& owner);

// An answer with its body parsed as `Json` (nlohmann's json or ordered_json),
// discarded when the body is no JSON.
template <class Json>
struct ParsedAnswer {
  int status = 0;
  Json body;
  std::string raw;  // as in NetworkAnswer
};

template <class Json>
ParsedAnswer<Json> networkCallJSON(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& owner) {
  auto a = networkCall(method, path, body, owner);
  return {a.status, Json::parse(a.body, nullptr, false), a.raw};
}

// Whether the control socket takes connections within `limit`, giving up when
// the program ends first. Start-up recovery runs before the socket exists.
bool networkServing(BackgroundProcess& daemon, std::chrono::seconds limit = std::chrono::seconds(120));

// What the appliance's boot leaves for kiv-network: the management identity
// (mgmt0 at 192.0.2.10, an interface the tests never change) and the empty
// directory of the maintenance lock.
platform::Status prepareNetworkHost();

// Starts the kiv-network program `binary` with its output in `logPath` and
// waits until it serves the control socket (networkServing).
platform::Status startNetwork(BackgroundProcess& daemon, const std::string& binary, const std::string& logPath,
                              std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace kiv::kivtest
