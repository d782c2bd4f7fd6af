/*
 * Reads interface and saved-profile state out of NetworkManager by running nmcli with fixed
 * argument lists and parsing its plain text. The readers share one helper that turns a failed
 * command into an error, so parsing starts only on output that arrived. Finding an interface's
 * profile asks the device first and scans the saved profiles only when the device names none; the
 * VRF lookup builds on that result. The prefetch sends the same queries as the scan, so that a
 * memo on the context can answer the scan later.
 */
#include "hostnetwork/profiles.h"

#include "hostnetwork/patterns.h"
#include "platform/parallel.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";



// A nonzero limit caps the number of parts, and the last part keeps any separators left over.
// Empty input yields one empty part, not an empty list.
std::vector<std::string> split(std::string_view s, char sep, std::size_t limit = 0) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos || (limit != 0 && out.size() + 1 == limit)) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// Runs of whitespace count as one separator, so no part is empty and blank input gives an empty
// list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return out;
    s.remove_prefix(b);
    const auto e = s.find_first_of(kSpace);
    out.emplace_back(s.substr(0, e));
    if (e == std::string_view::npos) return out;
    s.remove_prefix(e);
  }
}

Result<std::string> run(Server& server, const Context& ctx, const std::vector<std::string>& args) {
  auto r = server.nm(ctx, args);
  if (r.error) return std::unexpected(std::move(*r.error));
  return std::move(r.output);
}

// Only a trimmed "yes" or "no" is an answer. Anything else, such as "YES" or empty output, becomes
// the `unavailable` error instead of being taken as false.
Result<bool> policy(Server& server, const Context& ctx, const std::string& field,
                    const std::string& uuid, const char* unavailable) {
  auto out = run(server, ctx, {"-g", field, "connection", "show", "uuid", uuid});
  if (!out) return std::unexpected(out.error());
  const auto v = platform::trimSpace(*out);
  if (v == "yes") return true;
  if (v == "no") return false;
  return fail(unavailable);
}

std::vector<std::string> savedProfiles() { return {"-g", "UUID", "connection", "show"}; }

// Shared by the prefetch and the scan so that both send identical arguments; a difference would
// keep the prefetched answers from being found.
std::vector<std::string> profileBinding(const std::string& uuid) {
  return {"-g", "connection.interface-name,connection.type", "connection", "show", "uuid", uuid};
}

}  // namespace

Result<std::set<std::string>> ethernetInterfaces(Server& server, const Context& ctx) {
  auto out = run(server, ctx, {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"});
  if (!out) return std::unexpected(out.error());
  std::set<std::string> managed;
  for (const auto& line : split(platform::trimSpace(*out), '\n')) {
    // With limit 3, "eth4:ethernet:connected:extra" keeps "connected:extra" as its state. Empty
    // output gives a single part and fails the size test.
    const auto parts = split(line, ':', 3);
    if (parts.size() == 3 && interfacePattern().matches(parts[0]) && parts[1] == "ethernet" &&
        parts[2] != "unmanaged")
      managed.insert(parts[0]);
  }
  return managed;
}

Result<std::string> activeConnection(Server& server, const Context& ctx, const std::string& name) {
  auto active = run(server, ctx, {"-g", "GENERAL.CON-UUID", "device", "show", name});
  if (!active) return std::unexpected(active.error());
  // A device without a profile may print "--" or nothing; neither matches the pattern, so the
  // result is empty rather than an error.
  if (const auto uuid = platform::trimSpace(*active); uuidPattern().matches(uuid)) return std::string(uuid);
  return std::string();
}

void prefetchSavedProfiles(Server& server, const Context& ctx, std::size_t parallel) {
  auto all = run(server, ctx, savedProfiles());
  if (!all) return;
  std::vector<std::string> uuids;
  for (auto& uuid : fields(*all))
    if (uuidPattern().matches(uuid)) uuids.push_back(std::move(uuid));
  platform::forEachParallel(uuids.size(), parallel,
                            [&](std::size_t i) { (void)run(server, ctx, profileBinding(uuids[i])); });
}

Result<std::string> connectionForInterface(Server& server, const Context& ctx,
                                           const std::string& name) {
  // The profile the device runs wins, whatever its type: the caller's shape
  // test refuses what may not be edited.
  auto active = activeConnection(server, ctx, name);
  if (!active) return std::unexpected(active.error());
  if (!active->empty()) return active;

  auto all = run(server, ctx, savedProfiles());
  if (!all) return std::unexpected(all.error());
  std::string found;
  for (const auto& uuid : fields(*all)) {
    if (!uuidPattern().matches(uuid)) continue;
    // One unreadable profile ends the whole lookup, because it could be a second match for this
    // name.
    auto shape = run(server, ctx, profileBinding(uuid));
    if (!shape) return std::unexpected(shape.error());
    const auto lines = split(platform::trimSpace(*shape), '\n');
    // A profile bound to no interface prints an empty first line, which trimming removes; one line
    // is left and the size test skips it.
    if (lines.size() != 2 || platform::trimSpace(lines[0]) != name || platform::trimSpace(lines[1]) != "802-3-ethernet") continue;
    if (!found.empty())
      return fail(
          "multiple saved Ethernet profiles are bound to this interface; select its profile from "
          "the console first");
    found = uuid;
  }
  if (found.empty())
    return fail(std::string(errMissingEthernetProfile.name), errMissingEthernetProfile);
  return found;
}

// Type, master and slave type are judged together: a master without a slave type is refused, and
// so is "vrf" with a blank master.
bool editableEthernetProfile(const std::vector<std::string>& values) {
  if (values.size() < 3 || values[0] != "802-3-ethernet") return false;
  const std::string& master = values[1];
  const std::string& slaveType = values[2];
  if (master.empty() && slaveType.empty()) return true;
  return !platform::trimSpace(master).empty() && slaveType == "vrf";
}

Result<std::string> interfaceVRF(Server& server, const Context& ctx, const std::string& name) {
  auto uuid = connectionForInterface(server, ctx, name);
  if (!uuid) return std::unexpected(uuid.error());
  auto out = run(server, ctx,
                 {"-g", "connection.type,connection.master,connection.slave-type", "connection",
                  "show", "uuid", *uuid});
  if (!out) return std::unexpected(out.error());
  std::string_view text = *out;
  // Just one newline comes off. A plain profile prints "802-3-ethernet\n\n\n", which must still
  // split into three lines; trimming all whitespace would lose the two empty values.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto lines = split(text, '\n');
  if (lines.size() != 3 || !editableEthernetProfile(lines))
    return fail("unsupported Ethernet profile");
  return lines[1];
}

Result<bool> profileAutoconnect(Server& server, const Context& ctx, const std::string& uuid) {
  return policy(server, ctx, "connection.autoconnect", uuid,
                "saved autoconnect policy unavailable");
}

Result<bool> profileNeverDefault(Server& server, const Context& ctx, const std::string& uuid) {
  return policy(server, ctx, "ipv4.never-default", uuid, "saved default-route policy unavailable");
}

}  // namespace kiv::hostnetwork
