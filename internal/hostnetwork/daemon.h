#pragma once
// The kiv-network program: start-up as root with its two directories, the refusal
// to run beside a live instance, start-up recovery before the control socket
// exists, serving the socket, the once-a-second reconciliation and the stop on
// SIGTERM or SIGINT.

#include <functional>

#include "hostnetwork/server.h"
#include "platform/http_server.h"

namespace kiv::hostnetwork {

struct DaemonOptions {
  // Replaces the control socket's handler; empty: ServeHTTP of the Server. Tests
  // put routes of their own in front of the dispatcher with it.
  std::function<void(Server&, platform::http::Request&, platform::http::Response&)> handler;
};

// Runs the daemon to its end and returns the exit status: 0 after a stop signal,
// 1 after any start-up or serving failure, which is logged first.
int run(const DaemonOptions& opts = {});

}  // namespace kiv::hostnetwork
