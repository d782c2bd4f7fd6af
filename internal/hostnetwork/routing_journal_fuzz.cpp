// Fuzz target of the routing journal as start-up reads it: the bytes are the
// file, read through the real reader (size, mode, format and record checks). A
// journal that reads is written in a form that reads to the same state and is
// written the same again. The bytes are also taken as a state some writer
// holds, unchecked: whatever the real writer then writes reads back equal, so
// no writer can leave a journal the next start cannot read.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

h::Server& server() {
  static h::Server* s = [] {
    char dir[] = "/tmp/kiv-routing-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    auto* srv = new h::Server;
    srv->StateDir = dir;
    return srv;
  }();
  return *s;
}

void put(std::string_view bytes) {
  const std::string path = server().StateDir + "/routing.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(out.good());
  }
  check(::chmod(path.c_str(), 0600) == 0);
}

// The writer's side: a state decoded without the reader's checks.
void saved(std::string_view bytes) {
  h::routingState state;
  if (!h::strictJSON(bytes, state)) return;
  if (!server().routingSave(state)) return;
  auto back = server().routingRead(false);
  check(back.has_value());
  check(*back == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  saved(bytes);
  put(bytes);
  auto state = server().routingRead(false);
  if (!state) return 0;
  (void)h::routingSummary(state->active ? &*state->active : nullptr);
  (void)h::routingPublic(state->transaction ? &*state->transaction : nullptr);
  const std::string written = h::encodeRoutingState(*state);
  // Escapes may make the written form longer than the reader takes.
  if (written.size() > h::kRoutingJournalReadLimit) return 0;
  put(written);
  auto again = server().routingRead(false);
  check(again.has_value());
  check(*again == *state);
  check(h::encodeRoutingState(*again) == written);
  return 0;
}
