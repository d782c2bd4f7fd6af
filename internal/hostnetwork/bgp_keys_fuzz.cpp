// Fuzz target of what the BGP key store reads from outside: the input is a
// store file, then after the first NUL byte an edit body. A store that loads
// saves and loads back equal (or is refused as full); an edit that passes
// saves and loads back equal; no credential file written for BIRD holds a
// double quote inside its quoted strings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/bgp_keys.h"
#include "hostnetwork/routing_bird.h"

namespace h = kiv::hostnetwork;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every line holds no quote or exactly the two around one string.
void quotedOnce(std::string_view text) {
  std::size_t quotes = 0;
  for (char c : text) {
    if (c == '\n') {
      check(quotes == 0 || quotes == 2);
      quotes = 0;
    } else if (c == '"') {
      ++quotes;
    } else {
      check(c != '\\');
    }
  }
  check(quotes == 0);
}

void roundTrip(const h::bgpKeyStore& store) {
  auto bytes = h::bgpKeysEncode(store);
  if (!bytes) {
    check(bytes.error().message() == "BGP key store is full");
    return;
  }
  check(bytes->size() <= h::kBGPKeyStoreLimit);
  auto again = h::bgpKeysDecode(*bytes);
  check(again.has_value());
  h::bgpKeyStore want = store;
  want.Version = 1;
  check(*again == want);
  for (const auto& c : again->Chains) {
    if (auto text = h::birdCredential(c)) quotedOnce(*text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view file = input.substr(0, cut);
  auto store = h::bgpKeysDecode(file);
  if (!store) return 0;
  roundTrip(*store);
  if (cut == std::string_view::npos) return 0;

  h::BGPKeyRequest request;
  json::DecodeOptions o;
  o.refuseUnknown = true;
  auto v = json::parse(input.substr(cut + 1));
  if (!v || !decodeValue(*v, request, o)) return 0;
  auto edited = h::bgpKeysEdit(*store, request);
  if (!edited) {
    check(edited.error().status == 400 || edited.error().status == 409);
    return 0;
  }
  check(edited->Chains.size() >= store->Chains.size());
  roundTrip(*edited);
  return 0;
}
