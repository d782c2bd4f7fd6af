// Fuzz target of what the VPN profile bridge reads from outside: the first
// byte picks the reader. 0: an apply body (an accepted request survives its
// own staging encoding); 1: a credential or material body (every member a
// string, staged the same again); 2: the job file (a job re-encodes to
// itself); 3: the script's status output, a NUL byte, then the job file (an
// accepted status encodes as one JSON object whose "job" is the file's when
// that decodes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "hostnetwork/vpn_profiles.h"

namespace h = kiv::hostnetwork;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void apply(std::string_view text) {
  auto r = h::vpnProfileRequestDecode(text, false);
  if (!r) return;
  check(r->Revision >= 1 && !r->Config.is_null());
  auto again = h::vpnProfileRequestDecode(json::encode(toValue(*r)), false);
  check(again && again->Revision == r->Revision && again->Config == r->Config);
}

void credential(std::string_view text) {
  auto r = h::vpnPrivateRequestDecode(text, false);
  if (!r) return;
  json::Value staged = json::Value::object();
  for (const auto& [name, value] : *r) staged[name] = value;
  auto again = h::vpnPrivateRequestDecode(json::encode(staged), false);
  check(again && *again == *r);
}

void job(std::string_view text) {
  auto j = h::vpnProfileJobDecode(text);
  if (!j) return;
  auto again = h::vpnProfileJobDecode(json::encode(toValue(*j)));
  check(again && again->State == j->State && again->Revision == j->Revision && again->Error == j->Error);
}

void status(std::string_view text) {
  auto nul = text.find('\0');
  std::string_view output = text.substr(0, nul);
  std::optional<std::string> file;
  if (nul != std::string_view::npos) file = std::string(text.substr(nul + 1));
  auto s = h::vpnProfileStatus(output, file);
  if (!s) {
    check(s.error().is(h::kVPNStatusUnavailable) || s.error().is(h::kVPNObservationInvalid));
    return;
  }
  auto encoded = json::parse(json::encode(*s));
  check(encoded && encoded->is_object());
  if (file) {
    if (auto j = h::vpnProfileJobDecode(*file)) check((*encoded)["job"] == toValue(*j));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: apply(rest); break;
    case 1: credential(rest); break;
    case 2: job(rest); break;
    default: status(rest); break;
  }
  return 0;
}
