#pragma once
// The data ports and plans of the routing tests in the full image: three
// virtio adapters, each with a saved plain Ethernet profile of its own (the
// first and third active, with a static address when the test gives one, the
// second saved but not active), and the activation bodies the control socket
// takes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "hostnetwork/routing_plan.h"

namespace kiv::vmtest {

struct Ports {
  std::string a, b, c;        // interface names
  std::string uuidA, uuidB, uuidC;  // their saved profiles
};

// Finds the adapters with these MAC addresses and gives each its saved
// profile, the first with `addressA` and the third with `addressC` ("": no
// IPv4 address). Fatal on failure.
void preparePorts(const std::array<std::string, 3>& macs, const std::string& addressA,
                  const std::string& addressC, Ports& out);

// What NetworkManager and the kernel say of a port: the one piece a routing
// change takes over and a rollback must hand back.
struct PortState {
  std::string managed;  // GENERAL.NM-MANAGED
  std::string profile;  // GENERAL.CON-UUID, "" when none is active
  std::string master;   // the link's master, "" when none
  bool up = false;      // the link's flag UP
  int index = 0;        // the link's index
  std::string addresses;  // its global IPv4 addresses with prefix, in order, space-separated
  friend bool operator==(const PortState&, const PortState&) = default;
};
PortState portState(const std::string& port);
std::string describe(const PortState& s);

// VRF "blue" (table 100) on port a with 10.1.0.1/24, and VLAN "vl10" (id 10)
// on port b in that VRF with 10.10.0.1/24.
hostnetwork::RoutingRequest bluePlan(const Ports& p, std::int64_t revision);
// bluePlan plus VRF "red" (table 200) on port c with 10.2.0.1/24.
hostnetwork::RoutingRequest blueRedPlan(const Ports& p, std::int64_t revision);

// How often a wait asks for the routing status: each answer reads the journal
// in the emulated guest, beside the routing worker the wait is for.
inline constexpr std::chrono::milliseconds kRoutingStatusPoll{500};

// kiv-network's own limits on a pending change: its apply task, then the
// rollback that follows a failed apply. A wait for either outcome outlasts both.
inline constexpr std::chrono::seconds kApplyThenRollback{90 + 300 + 60};

// GET /network/routing on `socket` as `owner`; a failed check unless 200.
nlohmann::json routingStatus(const std::string& socket, const std::string& owner);
// Polls it every kRoutingStatusPoll until `done` holds, at most `limit`; a failed check naming `what`
// (and `context`, when given) otherwise. The last answer.
nlohmann::json waitRouting(const std::string& socket, const std::string& owner,
                           const std::function<bool(const nlohmann::json&)>& done, const std::string& what,
                           const std::function<std::string()>& context = {},
                           std::chrono::seconds limit = std::chrono::seconds(300));
// Whether the answer shows the caller's transaction applied.
bool routingApplied(const nlohmann::json& status);

// Prints "timed: <what> after N s", the time since `started`: the margins a
// boot keeps on kiv-network's own limits are read from these lines.
void took(const std::string& what, std::chrono::steady_clock::time_point started);

// The status `s` of change `id` that kiv-network rolled back by itself, back
// on the record of revision `previous` (0: none) with nothing left busy and
// nothing for the console; `context` is shown with a failed check.
void expectRolledBackTo(const nlohmann::json& s, const std::string& id, std::int64_t previous,
                        const std::string& context = "");

// A change `id` left pending, as an owner makes it. kiv-network promises one
// of two outcomes: applied within its task's limit, or, on a host too slow
// for that, rolled back to the record of revision `previous` (0: none) with
// the time-out named as the cause in its status and in its log (`log`).
// Waits for either (timed from `started`) and checks the second in full;
// whether the change applied.
bool settlePending(const std::string& socket, const std::string& owner, const std::string& id,
                   std::int64_t previous, const std::string& what, std::chrono::steady_clock::time_point started,
                   const std::function<std::string()>& log, const std::function<std::string()>& context = {});

// Confirms the applied change `id`. kiv-network promises it confirmed while
// the margin before its deadline is left; later, the confirmation refused and
// the change rolled back at the deadline to the record of revision
// `previous` (0: none). Checks whichever it was in full; whether it was
// confirmed.
bool confirmOrDeadlineRollback(const std::string& socket, const std::string& owner, const std::string& id,
                               std::int64_t previous, const std::string& what,
                               const std::function<std::string()>& context = {});

// The activation body of the control socket.
std::string activateBody(const hostnetwork::RoutingRequest& r, bool commitImmediately = false);

// A routing journal written at `path` as kiv-network writes it (mode 0600,
// put in place by rename). Fatal on failure.
void writeJournal(const std::string& path, const nlohmann::json& journal);

// A start over a journal an older version wrote: that version recorded no
// route protocol identity in any record (the active one, the transaction's
// request and previous) and installed the blackholes of a VRF table under
// protocol 196. `journal` rewritten so, written at `path`, and the blackholes
// of `table` (both families) moved to 196. Fatal on failure.
void leaveAsAnOlderVersion(const std::string& path, nlohmann::json journal, std::uint32_t table);
// How many routes of `table` each protocol number holds in `family` ("-4" or
// "-6"), as `ip -N -j route show` lists them.
std::map<std::string, int> routeProtocols(const std::string& family, std::uint32_t table);
// What the start-up migration leaves: the routes of `table` in both families
// under protocol 200 beside the kernel's own (2), its blackholes among them,
// and the active record of the journal at `path` with identity 200 and no
// migration under way.
void expectMovedToProtocol200(const std::string& path, std::uint32_t table);

}  // namespace kiv::vmtest
