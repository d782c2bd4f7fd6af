#pragma once
// Moving the management web front along with a new management address: while
// an interface change waits for confirmation the web front listens on the new
// address and names both as its site; confirmation leaves only the new one in
// the management files; rollback writes every copied file back. Also the reader
// of the installed management identity and the web front's validate-and-restart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/request.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transaction.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

inline constexpr char kCaddy[] = "/etc/kiv/runtime/bin/caddy";
inline constexpr char kSystemctl[] = "/usr/bin/systemctl";
inline constexpr char kCertificateKeyPath[] = "/etc/kiv/tls/appliance.key";

// The installed management interface and its IPv4 address.
struct ManagementIdentity {
  std::string interface;
  std::string address;
};

// Reads /etc/kiv/identity/management.json.
platform::Result<ManagementIdentity> identity();

// Whether the request moves the management address, with a copy of every file
// the move may rewrite. Nothing on the host changes.
platform::Result<std::optional<Transition>> prepareTransition(Server& server,
                                                              const platform::Context& ctx,
                                                              const Request& request);

// The web front's certificate for the two addresses, PEM: the installed one when
// it already serves (same address, or issued by an authority and naming the new
// address), else the installed self-signed one issued again for both addresses
// with the same key.
platform::Result<std::string> transitionCertificate(const std::string& oldAddress,
                                                    const std::string& newAddress);

// Replaces a root-owned management file with `content`, with the mode and group
// the backup recorded.
platform::Status writeBackup(const std::string& path, std::string_view content,
                             const fileBackup& backup);

// /etc/kiv/network-origins.json: the origins kiv-api accepts, 0640 root:kiv.
platform::Status writeOrigins(const std::vector<std::string>& addresses);

// The web front configuration for the addresses (it binds the last one) and the
// management DNS names. The API upstream is kiv-api's Unix socket when api.env
// says kiv-api listens there.
std::string proxy(const std::vector<std::string>& addresses,
                  const std::vector<std::string>& hostNames);

// Validates /etc/kiv/Caddyfile, then restarts kiv-web.service.
platform::Status restartHTTPS(Server& server, const platform::Context& ctx);

// The transition's three phases; each does nothing without a transition.
platform::Status activateTransition(Server& server, const platform::Context& ctx, Transaction& tx);
platform::Status commitTransition(Server& server, const platform::Context& ctx, Transaction& tx);
platform::Status restoreTransition(Server& server, const platform::Context& ctx, Transaction& tx);

}  // namespace kiv::hostnetwork
