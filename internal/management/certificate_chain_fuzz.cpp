// Fuzz target of a signed chain import: PEM text through the chain checks of
// the fixture store's pending request (ssl.example.test) against its trusted
// root, at a fixed time. A chain they accept runs from the uploaded leaf to the
// trusted root, and its stored form passes the same checks again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kivtest/paths.h"
#include "management/certificate_requests.h"
#include "management/certificate_rules.h"
#include "management/certificate_store.h"

namespace m = kiv::management;

namespace {

const m::certificateStore& fixtureStore() {
  static const m::certificateStore store = [] {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/internal/management/testdata/certificates/store.json");
    std::stringstream text;
    text << in.rdbuf();
    auto s = m::decodeCertificateStore(text.str());
    if (!s) std::abort();
    return *s;
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > m::kCertificateBundleLimit) return 0;
  const auto& store = fixtureStore();
  const m::certificateRecord& pending = store.Certificates[1];
  // The pending request's creation time: the seeds' leaves are valid then.
  const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(*pending.CreatedAt) + std::chrono::hours(1);
  auto chain = m::validateSigned(std::string_view(reinterpret_cast<const char*>(data), size), store.TrustedCAs, t,
                                 pending);
  if (!chain) return 0;
  if (chain->size() < 2 || m::fingerprint(chain->back()) != store.TrustedCAs[0].ID) std::abort();
  auto again = m::validateSigned(m::encodeCertificates(*chain), store.TrustedCAs, t, pending);
  if (!again || m::encodeCertificates(*again) != m::encodeCertificates(*chain)) std::abort();
  return 0;
}
