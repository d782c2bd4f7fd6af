// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Result;
using platform::fail;
using platform::Status;

Status Server::routingTLSSuspend(const Context&, const routingTransaction& tx) {
  if (tx.tlsBefore) return fail("invalid routing TLS recovery baseline");
  return {};
}
Status Server::routingTLSResume(const Context&, const std::optional<tlsRecord>& tls, const routingRecord*) {
  if (tls) return fail("invalid routing TLS recovery baseline");
  return {};
}

}  // namespace kiv::hostnetwork
