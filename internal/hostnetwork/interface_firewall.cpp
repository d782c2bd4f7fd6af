// The interface firewall's record: its JSON form and its file.
#include "hostnetwork/interface_firewall.h"

#include <fcntl.h>

#include <sstream>

#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Far above what the 16 KiB configurations it holds can grow to.
constexpr std::size_t kInterfaceFirewallReadLimit = 1 << 20;

std::string recordPath(const Server& s) {
  return s.StateDir.empty() ? "interface-firewall.json" : s.StateDir + "/interface-firewall.json";
}

bool socketName(std::string_view s) {
  constexpr std::string_view head = "kiv-inside-ssh-", tail = ".socket";
  if (s.size() != head.size() + 12 + tail.size() || !s.starts_with(head) || !s.ends_with(tail)) return false;
  for (char c : s.substr(head.size(), 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The socket names of a record that failed to decode: the decoding stops at
// its first fault, yet the names are judged wherever they stand, also in a
// record followed by trailing data. Nothing when they cannot be found.
std::vector<std::string> salvageSockets(std::string_view bytes) {
  std::vector<std::string> sockets;
  json::Value v;
  try {
    std::istringstream in{std::string(bytes)};
    in >> v;  // the first value only, whatever follows it
  } catch (const json::Value::exception&) {
    return sockets;
  }
  if (!v.is_object()) return sockets;
  if (auto it = v.find("sockets"); it != v.end() && !json::decodeValue(*it, sockets, {})) sockets.clear();
  return sockets;
}

}  // namespace

Status decodeValue(const json::Value& v, interfaceFirewallRecord& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("config", out.config), json::member("pending", out.pending),
                           json::member("bindings", out.bindings), json::member("sockets", out.sockets),
                           json::member("error", out.error)});
}

json::Value toValue(const interfaceFirewallRecord& r) {
  json::Value j = {{"config", toValue(r.config)}};
  if (r.pending) j["pending"] = toValue(*r.pending);
  j["bindings"] = json::Value::object();
  for (const auto& [name, zone] : r.bindings) j["bindings"][name] = zone;  // ascending: a std::map
  if (!r.sockets.empty()) j["sockets"] = r.sockets;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Result<interfaceFirewallRecord> interfaceFirewallDecode(std::string_view bytes) {
  interfaceFirewallRecord r;
  auto decoded = strictJSON(bytes, r);
  if (!decoded) r.sockets = salvageSockets(bytes);
  for (const auto& s : r.sockets)
    if (!socketName(s)) return fail("Invalid inside SSH recovery socket");
  if (!decoded) return std::unexpected(decoded.error());
  return r;
}

std::string interfaceFirewallEncode(const interfaceFirewallRecord& r) { return json::encode(toValue(r)); }

Result<interfaceFirewallRecord> Server::interfaceFirewallLoad() {
  const std::string path = recordPath(*this);
  if (EnableManagement) KIV_TRY(CheckRootPathIfPresent(path));
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().is(platform::kNotFound)) return interfaceFirewallRecord{};
    return std::unexpected(fd.error());
  }
  auto bytes = platform::readBounded(fd->get(), kInterfaceFirewallReadLimit, "interface firewall record");
  if (!bytes) return std::unexpected(bytes.error());
  return interfaceFirewallDecode(*bytes);
}

Status Server::interfaceFirewallSave(const interfaceFirewallRecord& record) {
  return atomicFile(recordPath(*this), interfaceFirewallEncode(record), 0600);
}

}  // namespace kiv::hostnetwork
