// Certificate summaries of the setup console's status document.
#include "hostnetwork/tls_management_web.h"

#include <fcntl.h>

#include "hostnetwork/safety.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork {

namespace {
// Reduces a certificate to four display fields, either from a parsed certificate or from a PEM
// file on disk. The file route checks the path, opens it, reads a bounded amount and parses it
// before handing over to tlsCertificateSummary; a failure at any step gives the same empty result,
// so callers cannot tell the causes apart.
constexpr std::size_t kMaxSummaryFile = 98304;
}

platform::json::Value tlsCertificateSummary(const platform::Certificate& c) {
  return {{"subject", c.commonName()},
          {"issuer", c.issuer()},
          {"expiresAt", platform::formatRFC3339(c.notAfter())},
          {"fingerprint", platform::hexEncode(platform::sha256(c.der()))}};
}

std::optional<platform::json::Value> tlsPublicCertificateSummary(const std::string& path) {
  if (!CheckRootPath(path, true)) return std::nullopt;
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = platform::readBounded(fd->get(), kMaxSummaryFile);
  if (!bytes) return std::nullopt;
  auto blocks = platform::readPEMBlocks(*bytes);
  // Later blocks are ignored, so a chain file is summarised by whichever certificate stands first.
  if (!blocks || blocks->empty() || blocks->front().type != "CERTIFICATE") return std::nullopt;
  auto cert = platform::parseCertificateDER(blocks->front().body);
  if (!cert) return std::nullopt;
  return tlsCertificateSummary(*cert);
}

}  // namespace kiv::hostnetwork
