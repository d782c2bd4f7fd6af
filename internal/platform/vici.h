#pragma once
// strongSwan's VICI control protocol: the message encoding (named values, lists
// and sections), the packets that carry messages over a stream, and a client
// that sends one named command at a time over charon's Unix socket and waits for
// the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kiv::platform {

// Commands the system sends.
inline constexpr std::string_view kViciGetShared{"get-shared"};
inline constexpr std::string_view kViciLoadShared{"load-shared"};
inline constexpr std::string_view kViciUnloadShared{"unload-shared"};

// Limits of the wire format: a packet's data after its length field, a name
// (8-bit length) and a value (16-bit length). Sections nest at most this deep.
inline constexpr std::size_t kViciMaxPacket = 512 * 1024;
inline constexpr std::size_t kViciMaxName = 255;
inline constexpr std::size_t kViciMaxValue = 65535;
inline constexpr std::size_t kViciMaxDepth = 16;

struct ViciMember;

// One message: its members in the order written. Names need not be unique on
// the wire; lookups find the first member of a name.
struct ViciMessage {
  std::vector<ViciMember> members;

  ViciMessage& add(std::string name, std::string value);
  ViciMessage& addList(std::string name, std::vector<std::string> items);
  ViciMessage& addSection(std::string name, ViciMessage section);

  // The first member called `name` when it is of that kind; null otherwise.
  const std::string* value(std::string_view name) const;
  const std::vector<std::string>* list(std::string_view name) const;
  const ViciMessage* section(std::string_view name) const;

  // Overwrites every value and list item with zeros, for messages that carried
  // secrets.
  void wipe();

  friend bool operator==(const ViciMessage& a, const ViciMessage& b);
};

struct ViciMember {
  enum class Kind { kValue, kList, kSection };
  std::string name;
  Kind kind = Kind::kValue;
  std::string value;               // kValue
  std::vector<std::string> items;  // kList
  ViciMessage section;             // kSection

  friend bool operator==(const ViciMember&, const ViciMember&) = default;
};

// A message's elements. Fails for a name or value over the wire limits or
// sections nested deeper than kViciMaxDepth.
Result<std::string> encodeViciMessage(const ViciMessage& msg);
// The elements of a message: every section and list closed, nothing after the
// last element, names and lengths within the data, depth within kViciMaxDepth.
Result<ViciMessage> decodeViciMessage(std::string_view data);

enum class ViciPacketType : std::uint8_t {
  kCmdRequest = 0,       // named, with a message
  kCmdResponse = 1,      // with a message
  kCmdUnknown = 2,       // the daemon does not know the command
  kEventRegister = 3,    // named
  kEventUnregister = 4,  // named
  kEventConfirm = 5,
  kEventUnknown = 6,
  kEvent = 7,  // named, with a message
};

struct ViciPacket {
  ViciPacketType type = ViciPacketType::kCmdResponse;
  std::string name;     // named types only
  ViciMessage message;  // request, response and event only
};

// The whole segment as it goes on the stream: 32-bit big-endian length, type,
// name (named types only, 1 to 255 bytes), message (request, response and event
// only). The buffer is sized once, so a secret value leaves no copy behind in
// freed memory; callers wipe it after sending.
Result<std::string> encodeViciPacket(ViciPacketType type, std::string_view name = {},
                                     const ViciMessage& msg = {});
// A segment's data without its length field.
Result<ViciPacket> decodeViciPacket(std::string_view data);

// One session with a VICI server. Requests go one after the other; after a
// failed exchange the connection is closed, since the stream can no longer be
// matched to requests, and every later request fails.
class ViciClient {
 public:
  ViciClient() = default;
  ViciClient(ViciClient&&) noexcept = default;
  ViciClient& operator=(ViciClient&&) noexcept = default;

  // Connects to the Unix socket at `path`; the attempt ends after `limit` or at
  // the end of `ctx`, whichever comes first. No check on the socket is made here.
  static Result<ViciClient> connect(const Context& ctx, const std::string& path,
                                    std::chrono::milliseconds limit);

  // Sends `command` with `request` and returns the answer, all within `ctx`. A
  // command the daemon does not know, an event or any other packet than a
  // response is a failure. The encoded request is wiped after sending.
  Result<ViciMessage> request(const Context& ctx, std::string_view command,
                              const ViciMessage& request);

  bool connected() const { return fd_.valid(); }
  Status close();

 private:
  explicit ViciClient(UniqueFd fd) : fd_(std::move(fd)) {}
  Status exchange(const Context& ctx, std::string& out, ViciPacket& answer);

  UniqueFd fd_;
};

}  // namespace kiv::platform
