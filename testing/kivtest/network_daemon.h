#pragma once
// kiv-network as its tests reach it: the fixed control socket, requests sent
// with curl as kiv-api's owner header names the caller, and the wait for the
// socket after start-up recovery.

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

// Whether the control socket takes connections within `limit`, giving up when
// the program ends first. Start-up recovery runs before the socket exists.
bool networkServing(BackgroundProcess& daemon, std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace kiv::kivtest
