// Fuzz target of VICI decoding: a packet's data as charon would send it (the
// first byte says whether it is a whole packet or a bare message). A decoded
// message encodes to bytes that decode to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/vici.h"

namespace p = kiv::platform;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const p::ViciMessage& m) {
  auto bytes = p::encodeViciMessage(m);
  check(bytes.has_value());
  auto again = p::decodeViciMessage(*bytes);
  check(again.has_value() && *again == m);
  auto copy = m;
  copy.wipe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto packet = p::decodeViciPacket(bytes);
    if (!packet) return 0;
    auto whole = p::encodeViciPacket(packet->type, packet->name, packet->message);
    check(whole.has_value() && whole->size() >= 4);
    auto back = p::decodeViciPacket(std::string_view(*whole).substr(4));
    check(back.has_value() && back->type == packet->type && back->name == packet->name &&
          back->message == packet->message);
    roundTrip(packet->message);
  } else {
    auto m = p::decodeViciMessage(bytes);
    if (!m) return 0;
    roundTrip(*m);
    (void)m->value("secret");
    (void)m->list("auths");
    (void)m->section("local");
  }
  return 0;
}
