#pragma once
// The kiv-sslvpn program: its command line, the start-up that turns the runtime
// file into running gateways behind one TLS listener, the two tasks that carry
// the service, and the stop. cmd/kiv-sslvpn only calls Main, so tests can run
// the whole lifetime in process.

#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace kiv::sslgateway {

inline constexpr char kDefaultRuntimeFile[] = "/etc/kiv/vpn/tls.json";

// The whole lifetime under `stop`: start-up, serving until `stop` ends or a task
// ends, shut-down. Returns only after everything it created is released; the
// failure is the operator's sentence.
platform::Status run(const platform::Context& stop, const std::string& path);

// The program: command line, SIGINT and SIGTERM as the stop, run, exit status.
int Main(int argc, char** argv);

}  // namespace kiv::sslgateway
