#pragma once
// The single state of kiv-network, its control-socket dispatcher, the entry
// points through which it runs outside programs, and the appliance maintenance
// and lifecycle locks it shares with the outside maintenance services.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hostnetwork/command.h"
#include "hostnetwork/interface_firewall.h"
#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/remote_logging.h"
#include "hostnetwork/roles.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/routing_record_checks.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork {

struct RoutingValidationError;
struct bgpKeyStore;
struct tlsSetupRequest;
struct DiagnosticRequest;
struct PacketTraceRequest;

// Who took the maintenance and lifecycle locks. The locks are held while at least
// one holder has them, so a worker that gives back its share never takes them
// from a transaction that was prepared in between.
enum class MaintenanceHolder {
  interfaceChange,  // the interface change transaction
  routing,          // the routing transaction
  tls,              // the SSL VPN transaction
  vpnProfiles,      // the VPN profile worker
  operation,        // the request or pass running now (under the daemon lock)
};

// The two refusals that mean "someone else holds the lock" (callers that retry
// test for them with maintenanceContention).
inline constexpr platform::ErrorKind errMaintenanceBusy{"another maintenance operation is active"};
inline constexpr platform::ErrorKind errLifecycleBusy{
    "another appliance lifecycle operation is active"};
// Whether `e` is (or wraps) one of the two busy refusals.
bool maintenanceContention(const platform::Error& e);

// The tasks that requests start after their answer. Its context ends when it is
// destroyed, which wakes every task still waiting and then joins them all, so no
// task outlives the Server it works on; a task abandoned that way leaves its
// journal for the next start-up recovery.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Runs `body` on a thread of its own with context().
  void start(std::function<void(const platform::Context&)> body);
  // Ends with the tasks: the root of every deadline a task or its fallback sets.
  const platform::Context& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  platform::Context ctx_ = platform::Context::background().withCancel();
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// Name lookup of the nslookup diagnostic: (context, query, server, source
// address, device) → answer text.
using DNSLookupFunc = std::function<platform::Result<std::string>(
    const platform::Context&, const std::string& query, const std::string& server,
    const std::string& source, const std::string& device)>;

// The whole state of kiv-network, built once at start with no constructor:
// start-up sets StateDir and EnableManagement, nothing else. StateDir,
// EnableManagement and the fields the daemon never sets are read without the
// daemon lock; every other field but the three mutexes only under `mu`.
struct Server {
  std::string RoleConfigPath;       // roles file without management safeguards
  std::mutex mu;                    // the daemon lock
  std::mutex pingMu;                // one diagnostic at a time (only tried)
  std::mutex traceMu;               // one packet trace at a time (only tried)
  std::string firewallFingerprint;  // interface firewall inputs when last applied
  std::chrono::steady_clock::time_point firewallChecked{};
  std::string StateDir;
  std::string SSHUnitDir;      // empty: the fixed default
  DNSLookupFunc DNSLookup;     // empty: the built-in lookup
  std::string SyslogDir;       // empty: /etc/rsyslog.d
  Runner Run;                  // empty: Command
  std::function<platform::SystemTime()> Now;  // empty: the system clock
  bool EnableManagement = false;
  platform::UniqueFd lock;           // the held maintenance lock file
  platform::UniqueFd lifecycleLock;  // the held lifecycle lock file
  std::set<MaintenanceHolder> maintenanceHolders;
  std::string finishing;  // id of the queued interface completion
  int vpnApplies = 0;     // accepted VPN profile applies whose task has not ended
  std::map<std::string, std::chrono::steady_clock::time_point> dhcpRetry;
  // Last, so it is destroyed first: its tasks end before the fields they use.
  BackgroundTasks tasks;

  // The control socket's handler.
  void ServeHTTP(platform::http::Request& req, platform::http::Response& res);

  // Outside programs: through Run when set, else Command.
  platform::CommandResult command(const platform::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args);
  // /usr/bin/nmcli through `command`, with the context's read snapshot.
  platform::CommandResult nm(const platform::Context& ctx, const std::vector<std::string>& args);
  // A NetworkManager D-Bus method call through /usr/bin/busctl and `command`.
  platform::CommandResult bus(const platform::Context& ctx, const std::string& method,
                              const std::string& signature, const std::vector<std::string>& args);

  // Takes both appliance locks for `holder`, maintenance first, without waiting;
  // only under `mu`. True when the holder joined now (it releases at its end);
  // false when it already held them or management safeguards are off. A failure
  // leaves the locks as they were.
  platform::Result<bool> acquireMaintenance(MaintenanceHolder holder);
  // Gives back `holder`'s share; the files are unlocked and closed, lifecycle
  // first, when the last holder leaves. Safe when the holder holds nothing.
  void releaseMaintenance(MaintenanceHolder holder);
  // Held by a route that took the locks for its operation: the answer goes out
  // first, then the share is given back, on every way out.
  struct AnswerThenRelease {
    Server& s;
    platform::http::Response& res;
    bool took;
    ~AnswerThenRelease() {
      (void)res.send();
      if (took) s.releaseMaintenance(MaintenanceHolder::operation);
    }
  };

  // Read-only inspection runs (inspect.cpp): through Run when set, else the
  // program itself with standard error dropped and its output capped at
  // kInspectOutputLimit while read. Every failure is "live inspection
  // unavailable or output invalid"; inspectCommand also wants valid JSON.
  platform::Result<std::string> inspectTextCommand(const platform::Context& ctx,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args);
  platform::Result<std::string> inspectCommand(const platform::Context& ctx,
                                               const std::string& program,
                                               const std::vector<std::string>& args);
  // POST /network/inspect (inspect.cpp): read-only views of the routes, BGP
  // daemons, VRFs, interfaces, BGP logs and applied plan, every command under
  // one 5 s deadline; the answer is written here, not through reply.
  void inspect(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req);
  // `ip -j address show` with each link's addresses cut to IPv4, and the last
  // journal entries of the routing daemons, each as a JSON list.
  platform::Result<platform::json::Value> inspectInterfaces(const platform::Context& ctx);
  platform::Result<platform::json::Value> inspectBGPLogs(const platform::Context& ctx);
  // The BGP state of a BIRD instance (bgp_inspect_bird.cpp) as JSON bytes:
  // kind "bgp" the route table, "bgp-neighbors" the protocol listing with its
  // summary, any other the summary; the prefix form the routes of one prefix.
  // Every failure is "BGP inspection unavailable".
  platform::Result<std::string> inspectBIRD(const platform::Context& ctx, const std::string& kind,
                                            const RoutingBGP& bgp);
  platform::Result<std::string> inspectBIRDPrefix(const platform::Context& ctx, const std::string& prefix,
                                                  const RoutingBGP& bgp);

  // POST /network/ping, /network/traceroute and /network/nslookup (`kind`
  // "ping", "traceroute" or "nslookup"; diagnostics.cpp): never under the daemon
  // lock, one at a time under pingMu, which is only tried. diagnosticRun is the
  // part after the checks, under the diagnostic's deadline.
  void diagnosticRoute(platform::http::Response& res, platform::http::Request& req, const std::string& kind);
  void diagnosticRun(const platform::Context& ctx, platform::http::Response& res, const DiagnosticRequest& r,
                     const std::string& kind);
  // POST /network/packet-trace (packet_trace.cpp): one trace at a time under
  // traceMu, only tried; the daemon lock is taken for the installation and for
  // the removal, not during the capture. packetTraceRun is the part after the
  // checks, under the trace's 16 s deadline.
  void packetTraceRoute(platform::http::Response& res, platform::http::Request& req);
  void packetTraceRun(const platform::Context& ctx, platform::http::Response& res, const PacketTraceRequest& r);
  // Removes the trace table a record names, and the record, when the table is
  // gone or still exactly as installed; under the daemon lock.
  platform::Status traceCleanup(const platform::Context& ctx);

  // Start-up recovery, retried every second while the locks are contended.
  platform::Status Recover(const platform::Context& ctx);
  platform::Status recoverOnce(const platform::Context& ctx);
  // One reconciliation pass.
  platform::Status Reconcile(const platform::Context& ctx);

  // Now or the system clock.
  platform::SystemTime now() const;

  // The interface change transaction (server_interface_change.cpp). The caller
  // of prepare holds the daemon lock and the maintenance locks and has validated
  // the request; activate and finish take the daemon lock themselves; the rest
  // run under it.
  platform::Result<Transaction> prepare(const platform::Context& ctx, const std::string& owner,
                                        const Request& request);
  void activate(const std::string& id);
  void finish(const std::string& id, bool confirmIt);
  platform::Status confirm(const platform::Context& ctx, Transaction& tx);
  platform::Status rollback(const platform::Context& ctx, Transaction& tx);
  // Settles a pending record whose checkpoint has vanished; nothing otherwise.
  platform::Status refresh(const platform::Context& ctx, std::optional<Transaction>& tx);
  platform::Status recoverExpiredProfile(const platform::Context& ctx, Transaction& tx);
  platform::Status restoreProfile(const platform::Context& ctx, Transaction& tx);
  // Start the task that waits 2 s after the 202 answer, then activates or
  // finishes the transaction `id`.
  void activateAfterReply(const std::string& id);
  void finishAfterReply(const std::string& id, bool confirmIt);

  // The interface change journal.
  platform::Result<std::optional<Transaction>> load();

  // GET /network (server_inventory.cpp): every kernel interface with what
  // NetworkManager, the routing journal and the roles say of it, and whether
  // the network is busy; `busy` when the daemon lock was not taken. Only reads.
  void inventory(const platform::Context& ctx, platform::http::Response& res,
                 const std::optional<Transaction>& tx, const std::string& owner, bool busy);
  // The VRF each link is enslaved to, directly or through other masters ("" for
  // none; no entry when the walk meets a missing or repeated master), from one
  // `ip -N -d -j link show` (interface_vrf.cpp); every map in `fill` gets the
  // parsed links. Nothing when the listing fails or is not sound.
  std::optional<std::map<std::string, std::string>> observedInterfaceVRFs(
      const platform::Context& ctx, std::span<routingLinkMap* const> fill = {});

  // Ethernet profile provisioning (ethernet_provision.cpp): whether the adapter
  // may get a generated profile (its MAC, lower case with ":"), and the
  // creation of that profile unless one exists, answering its configuration.
  platform::Result<std::string> newEthernetCandidate(const platform::Context& ctx,
                                                     const std::string& name);
  platform::Result<Request> provisionEthernetProfile(const platform::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& mac);
  // POST /network/ethernet-profile, under the daemon lock with the interface
  // change journal loaded and settled.
  void ethernetProfileRoute(const platform::Context& ctx, platform::http::Response& res,
                            platform::http::Request& req, const std::optional<Transaction>& tx);

  // Interface roles (roles.cpp): the roles file (none without production checks
  // or a configured path), the interfaces that may take a role under a routing
  // journal state, whether the SSL VPN forbids the change, and the checked save.
  platform::Result<std::optional<Roles>> roles();
  platform::Result<std::set<std::string>> roleInterfaces(const platform::Context& ctx,
                                                        const routingState* state);
  platform::Result<bool> tlsBlocksRoleChange(const std::optional<Roles>& current, const Roles& next);
  platform::Status saveRoles(const platform::Context& ctx, const Roles& next);

  // The routing journal (routing_journal.cpp): read and checked, a legacy
  // journal rewritten at once when `migrate`; written whole with its format set.
  platform::Result<routingState> routingRead(bool migrate);
  platform::Status routingSave(routingState& state);

  // The interface firewall record (interface_firewall.cpp): read under the
  // root path checks, the empty record when there is none; written whole, 0600.
  platform::Result<interfaceFirewallRecord> interfaceFirewallLoad();
  platform::Status interfaceFirewallSave(const interfaceFirewallRecord& record);

  // The interface firewall on the host (interface_firewall_host.cpp,
  // interface_firewall_ssh.cpp, interface_firewall_route.cpp): the interfaces
  // that may be filtered, the devices bound to firewalld's trusted zone and
  // their prior zones, the owned nftables table, the inside SSH listeners, the
  // suspension before a network change, the reconciliation and the control
  // route. All under the daemon lock.
  platform::Result<interfaceFirewallHost> interfaceFirewallInventory(const platform::Context& ctx);
  platform::Result<std::vector<std::string>> interfaceFirewallDevices(const interfacefirewall::Config& config,
                                                                      const std::set<std::string>& allowed,
                                                                      const routingLinkMap& links);
  // /usr/bin/firewall-cmd with its output trimmed.
  platform::CommandResult interfaceFirewallCommand(const platform::Context& ctx, const std::vector<std::string>& args);
  platform::Status interfaceFirewallBind(const platform::Context& ctx, const std::string& zone,
                                         const std::string& device, bool remove);
  platform::Status interfaceFirewallRestoreBindings(const platform::Context& ctx, const interfaceFirewallRecord& record);
  platform::Status interfaceFirewallTable(const platform::Context& ctx, const std::set<std::string>& allowed,
                                          const interfacefirewall::Config& config);
  platform::Status interfaceFirewallApply(const platform::Context& ctx, interfaceFirewallRecord& record,
                                          const std::set<std::string>& allowed, const routingLinkMap& links,
                                          const interfacefirewall::Config& config);
  platform::Status interfaceFirewallSSH(const platform::Context& ctx, interfaceFirewallRecord& record,
                                        const routingLinkMap& links, const interfacefirewall::Config& config);
  std::string interfaceFirewallUnitDir() const;
  // The fingerprint of a configuration over the links given and the addresses
  // as they are now: what the reconciliation compares with the last apply.
  platform::Result<std::string> interfaceFirewallHostFingerprint(const platform::Context& ctx,
                                                                 const interfacefirewall::Config& config,
                                                                 const routingLinkMap& links);
  // Before a network change: the filtered devices back in their prior zones.
  platform::Status interfaceFirewallSuspend(const platform::Context& ctx);
  // The stored configuration applied again when anything it rests on changed,
  // looked at most every 5 s unless forced.
  platform::Status interfaceFirewallReconcile(const platform::Context& ctx, bool force);
  // The live counters, and whether they are.
  std::pair<std::vector<interfacefirewall::Counter>, bool> interfaceFirewallCounters(
      const platform::Context& ctx, const interfaceFirewallRecord& record);
  void interfaceFirewallRoute(const platform::Context& ctx, platform::http::Response& res,
                              platform::http::Request& req);

  // The live links and one table's routes from `ip -j` (routing_links.cpp);
  // `family` "-6" for IPv6, "-4" when empty.
  platform::Result<routingLinkMap> routingLinks(const platform::Context& ctx);
  platform::Result<std::vector<routingRouteEntry>> routingTableRoutes(const platform::Context& ctx,
                                                                      std::uint32_t table,
                                                                      std::string_view family = {});
  // Every IPv6 route of an owned table explained, else the unowned-route
  // refusal (routing_route_protocol.cpp).
  platform::Status routingOwnedIPv6(const platform::Context& ctx, std::uint32_t table,
                                    const routingRecordList& records);

  // The audit of the record's VRF tables (routing.cpp): every route and policy
  // rule in them explained by the record or an alternate, else the console
  // must reconcile.
  platform::Status routingOwnedTables(const platform::Context& ctx, const routingRecord& record,
                                      const routingRecordList& alternates);
  // Host apply and removal of a routing record (routing.cpp). An address is
  // given in prefix form ("10.0.0.1/24"); `family` "-6" for IPv6, else IPv4.
  // `state` is the routing journal state the apply runs under, or none.
  platform::Status routingEnsureAddress(const platform::Context& ctx, const std::string& interface,
                                        const std::string& address);
  platform::Status routingDeleteAddress(const platform::Context& ctx, const std::string& interface,
                                        const std::string& address);
  platform::Status routingDeleteDefault(const platform::Context& ctx, const routingRecord& record,
                                        std::uint32_t table, std::string_view family = {});
  platform::Result<std::optional<Roles>> routingRoles(const RoutingPlan& plan);
  platform::Status routingApply(const platform::Context& ctx, const routingRecord& record,
                                routingState* state);
  platform::Status routingRemoveDelta(const platform::Context& ctx, const routingRecord& removed,
                                      const routingRecord* keep);
  // Access VLAN bridges (routing_switching.cpp), with the links read before.
  platform::Status routingSwitchApply(const platform::Context& ctx, const routingRecord& record,
                                      const routingLinkMap& links);
  platform::Status routingSwitchRemove(const platform::Context& ctx, const routingRecord& record,
                                       const routingRecord* keep, const routingLinkMap& links);
  // The record's static routes installed or removed (routing_protocols.cpp).
  platform::Status routingStatic(const platform::Context& ctx, const routingRecord& record, bool remove);
  // Whether the host holds a committed record: complete, incomplete (a replay
  // fixes it) or an error when the host holds what the record does not explain.
  platform::Result<bool> routingVerify(const platform::Context& ctx, const routingRecord& record,
                                       const routingLinkMap& links);
  // Default VLANs (routing_default_vlan.cpp): every IPv4 route of every table,
  // the prefix safety of one address, of a plan's addresses, and the ownership
  // of all the host shows on the default VLANs of the records.
  platform::Result<std::vector<routingRouteEntry>> routingAllIPv4Routes(const platform::Context& ctx);
  platform::Status routingDefaultPrefixSafe(const platform::Context& ctx, const std::string& device,
                                            const std::string& address, const RoutingPlan& plan,
                                            const std::vector<routingRouteEntry>& routes);
  platform::Status routingDefaultVLANPreflight(const platform::Context& ctx, const RoutingPlan& plan);
  platform::Status routingDefaultVLANOwned(const platform::Context& ctx, const routingRecordList& records);

  // DHCP VLANs (routing_dhcp.cpp), all through `nm` and `command`. The guard:
  // whether the record's profile for the VLAN is saved (false when no saved
  // profile has its UUID), failing when it no longer holds exactly its 24
  // values. The device reads: the connection the VLAN's device (or `device`)
  // runs, failing with errRoutingDHCPOwnership when it is not an owned one.
  platform::Result<bool> routingDHCPGuard(const platform::Context& ctx, const routingRecord& record,
                                          const RoutingVLAN& vlan);
  platform::Result<routingDHCPIdentity> routingDHCPDevice(const platform::Context& ctx, const routingRecord& record,
                                                          const RoutingVLAN& vlan);
  platform::Result<routingDHCPIdentity> routingDHCPDeviceUUIDs(const platform::Context& ctx,
                                                               const std::string& device,
                                                               const std::set<std::string>& owned);
  // The VLAN's current lease, checked; empty and not ready while the device
  // is not activated on the record's profile or changed while it was read.
  platform::Result<routingDHCPReading> routingDHCPLease(const platform::Context& ctx, const routingRecord& record,
                                                        const RoutingVLAN& vlan);
  // Adds (or with `remove` deletes) the default route through the lease's
  // router, as an owned static route of the record.
  platform::Status routingDHCPRoute(const platform::Context& ctx, const routingRecord& record,
                                    const RoutingVLAN& vlan, const hostnetwork::routingDHCPLease& lease, bool remove);
  // Whether the VLAN's device sits outside its VRF in a state the system
  // accepts (inactive, or activating its own profile, with no IPv4 address and
  // no route outside the VRF's table): true; attached: false. A device caught
  // in transition is read again up to `rechecks` times; the VLAN's and its
  // VRF's entries of `links` are refreshed in place (routing_dhcp_reconcile.cpp).
  platform::Result<bool> routingDHCPTopologyRead(const platform::Context& ctx, const routingRecord& record,
                                                 const RoutingVLAN& vlan, routingLinkMap& links, int rechecks);
  // One pass over the DHCP VLANs of `record`, one of the records of `state`:
  // leases, their routes, the blackhole fallback and readiness brought in line
  // and journaled; whether the record is DHCP-ready. `retry` lets it bring up
  // idle clients again, at most once every 10 s each.
  platform::Result<bool> routingDHCPReconcile(const platform::Context& ctx, routingState& state,
                                              const routingRecord& record, bool retry);
  // Passes every 200 ms until the record is DHCP-ready, for at most 25 s.
  platform::Status routingDHCPWait(const platform::Context& ctx, routingState& state, const routingRecord& record);
  // Creates the missing profiles of the record's DHCP VLANs and brings them
  // up; a VLAN kept unchanged from `prior` is only inspected, and brought up
  // again when its client is idle (routing_dhcp_start.cpp).
  platform::Status routingDHCPStart(const platform::Context& ctx, const routingRecord& record,
                                    const routingRecord* prior);
  // The DHCP VLANs of `record` taken off the host, except those `keep`
  // retains, which are only inspected (routing_dhcp_remove.cpp).
  platform::Status routingDHCPRemove(const platform::Context& ctx, const routingRecord& record,
                                     const routingRecord* keep);

  // The host checks before a routing change is journaled (routing_preflight.cpp):
  // the live host still as the active record left it, nothing unowned taken
  // over; the NetworkManager baseline of every data port of the new plan.
  platform::Result<std::map<std::string, routingBaseline>> routingPreflight(
      const platform::Context& ctx, const routingState& state, const RoutingRequest& request);

  // The routes NetworkManager installs into the table for the active,
  // enslaved profile-preserved members of the records (guarded first);
  // `family` "-6" or "-4" (routing_membership_routes.cpp).
  platform::Result<std::vector<routingRouteEntry>> routingMembershipRoutes(
      const platform::Context& ctx, std::uint32_t table, std::string_view family,
      const routingRecordList& records);

  // VRF membership of preserved profiles as host apply and removal call it
  // (routing_membership_apply.cpp, routing_static_profile.cpp; the steps
  // themselves are in routing_membership.h).
  platform::Status routingMembershipApply(const platform::Context& ctx, const routingRecord& record,
                                          const routingRecordList& further);
  platform::Status routingMembershipRelease(const platform::Context& ctx, const routingRecord& record,
                                            const routingRecord* kept);
  platform::Status routingControllerRemove(const platform::Context& ctx, const routingRecord& record,
                                           const routingRecord* keep);
  platform::Result<bool> routingMembershipVerify(const platform::Context& ctx, const routingRecord& record,
                                                 const routingLinkMap& links);
  bool tlsOwnedRoute(const platform::Context& ctx, std::uint32_t table, const routingRecordList& records,
                     const routingRouteEntry& route);
  platform::Status routingStaticProfiles(const platform::Context& ctx, const routingRecord& record,
                                         bool applying, const routingRecordList& prior);

  // The routing activation transaction (routing_transaction.cpp). Every step
  // runs under the daemon lock on a state just read with migration; the
  // maintenance locks stay with MaintenanceHolder::routing while the
  // transaction is pending or its rollback failed. `notReady` is the DHCP map
  // (VLAN → its profile is not ready), built from the active record when null.
  RoutingStatus routingPrepare(const platform::Context& ctx, routingState& state, const std::string& owner,
                               const std::map<std::string, bool>* notReady, const RoutingRequest& request);
  platform::Status routingPrepareTransaction(routingState& state, const std::string& owner, bool noNetworkChange,
                                             const std::map<std::string, std::string>* allowance,
                                             const routingRecord& record);
  // The task body after a 202: takes the daemon lock itself.
  void routingFinish(const std::string& id, bool rollback);
  // Starts routingFinish on `tasks`.
  void routingFinishAfterReply(const std::string& id, bool rollback);
  platform::Status routingApplyPending(const platform::Context& ctx, routingState& state);
  platform::Status routingCommit(const platform::Context& ctx, routingState& state);
  platform::Status routingRollback(const platform::Context& ctx, routingState& state);
  platform::Status routingReconcile(const platform::Context& ctx, const routingRecord* from,
                                    const routingRecord* to, routingState& state);
  platform::Status routingRestore(const platform::Context& ctx, const routingRecordList& records);
  // Restart: start-up recovery; else the reconciliation pass and the guard of
  // activate and confirm.
  platform::Status routingRefresh(const platform::Context& ctx, routingState& state, bool restart);
  // The confirmation of the owner's pending transaction: the HTTP status and,
  // for 200, the confirmed transaction in `state`; else the refusal.
  std::pair<int, std::string> routingConfirm(const platform::Context& ctx, routingState& state);

  // The routing control routes (routing_status.cpp).
  void routingStatus(platform::http::Response& res, platform::http::Request& req, const std::string& owner);
  void routingRoute(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req,
                    const std::string& owner, const std::optional<Transaction>& change);

  // The neighbouring services of the routing transaction: BGP, DHCP VLANs,
  // the BGP peer and management firewalls, the SSL VPN and route protocol
  // migration. Each does nothing for a plan or record that does
  // not use it.
  platform::Status routingBGPCurrent(const platform::Context& ctx, const routingRecord* active);
  RoutingStatus routingBGPValidate(const platform::Context& ctx, const RoutingPlan& plan);
  // The "dhcp" table of `next` (routing_dhcp_start.cpp): every DHCP VLAN
  // keeps the active record's profile when retained, else gets a new identity;
  // a saved profile bound to a VLAN of the plan that the active record does
  // not own is refused.
  platform::Result<std::map<std::string, routingDHCPProfile>> routingDHCPPrepare(
      const platform::Context& ctx, const routingRecord* active, const routingRecord& next);
  // The retained DHCP VLANs that may stay unready while the change is pending:
  // unready in `notReady`, in the active record and now.
  platform::Result<std::map<std::string, std::string>> routingDHCPAllowance(
      const platform::Context& ctx, const routingRecord* active, const routingRecord& next,
      const std::map<std::string, bool>& notReady);
  // The DHCP state learned while a transaction is pending, kept on both of its
  // records (routing_dhcp_preserve.cpp): saved with `record`'s retained entries
  // copied into the request when `record` is the transaction's previous
  // record; on rollback the allowance dropped and the request's retained
  // entries copied back into the previous record.
  platform::Status routingDHCPSave(routingState& state, const routingRecord& record);
  platform::Status routingDHCPRollbackState(routingState& state);
  platform::Result<std::vector<routingFirewallRule>> routingFirewallPrepare(const platform::Context& ctx,
                                                                            const routingRecord* active,
                                                                            const RoutingPlan& plan);
  platform::Result<std::vector<routingManagementFirewallRule>> routingManagementFirewallPrepare(
      const platform::Context& ctx, const routingRecord* active, const RoutingPlan& plan);
  platform::Status routingManagementFirewallRemoveChanged(const platform::Context& ctx, const routingRecord* from,
                                                          const routingRecord* to);
  platform::Result<routingTLSChange> routingTLSImpact(const platform::Context& ctx, const routingRecord* active,
                                                      const RoutingPlan& plan);
  platform::Status routingTLSSuspend(const platform::Context& ctx, const routingTransaction& tx);
  platform::Status routingTLSResume(const platform::Context& ctx, const std::optional<tlsRecord>& tls,
                                    const routingRecord* bound);
  platform::Status routingMigrateProtocols(const platform::Context& ctx, routingState& state);
  // The migration above and its steps live in routing_route_protocol.cpp: the
  // owned routes of the records that still carry 196, after proving that
  // ownership holds; the check and stop of the BGP daemons over the journal
  // and its live records, BIRD first, then FRR on the FRR-only copies.
  platform::Result<std::vector<routingProtocolTuple>> routingProtocolInventory(const platform::Context& ctx,
                                                                               const routingRecordList& records);
  platform::Status routingFRRRecoveryStop(const platform::Context& ctx, const routingState& state,
                                          const routingRecordList& live);
  platform::Status routingFRRRecoveryStopLegacy(const platform::Context& ctx, const routingState& state,
                                                const routingRecordList& live);

  // The IPv4 edit of a profile-preserved VRF member (profile_policy_edit.cpp):
  // the baseline taken before the change (none when routing does not own the
  // interface), and the journal's digests moved to the edited profile on
  // confirmation or put back on rollback (`restore`).
  platform::Result<std::optional<profilePolicyEdit>> prepareProfilePolicyEdit(
      const platform::Context& ctx, const std::string& interface, const std::string& uuid);
  platform::Status updateProfilePolicy(const platform::Context& ctx, Transaction& tx, bool restore);

  // The IKEv2 VPN profile bridge (vpn_profiles.cpp): the routes of
  // /network/vpn-profiles and its sub-paths, of management access and of
  // certificate preparation; the apply task; one staged file written in the
  // state directory; one run of the outside profile script; whether profiles
  // are kept (committed.json or pending.json of the script). Their pending
  // test, suspend and recover are declared below. The leftovers of a crash
  // (private requests, temporaries) are removed at start-up.
  void vpnProfilesRoute(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req);
  void vpnManagementAccessRoute(const platform::Context& ctx, platform::http::Response& res,
                                platform::http::Request& req);
  void certificatesPrepareRoute(const platform::Context& ctx, platform::http::Response& res,
                                platform::http::Request& req);
  void applyVPNProfiles(std::int64_t revision);
  platform::Status vpnProfileWrite(std::string_view name, const platform::json::Value& value);
  platform::CommandResult vpnProfileScript(const platform::Context& ctx, const std::string& action);
  bool vpnProfilePresent();
  void vpnProfilesRemoveLeftovers();

  // The SSL VPN journal (tls.cpp): read and checked afresh each time (a missing
  // file is a new state), written whole without touching the caller's state;
  // whether kiv-sslvpn.service runs; the rich rules the journal owns (none when
  // it cannot be read); and the runtime file's record for the journaled tree
  // holding `record`, else for `record` alone.
  platform::Result<tlsState> tlsLoad();
  platform::Status tlsSave(const tlsState& state);
  platform::Result<bool> tlsServiceActive(const platform::Context& ctx);
  std::vector<tlsRule> tlsJournalRules();
  sslvpnruntime::TLSRuntime tlsSavedRuntime(const tlsRecord& record);

  // One SSL VPN pool owner on the host (tls_profiles.cpp, tls_tun_linux.cpp):
  // the digests of a profile runtime's credential files once they are checked
  // to work together (none without production checks); its TUN device created
  // with its markers; its data plane applied, verified once the gateway runs,
  // and removed; the runtime file of a record tree written; the check that the
  // host is still as the record left it, run before every apply; and whether
  // an IPv6 kernel route of a routing table belongs to one of its devices.
  platform::Result<std::map<std::string, std::string>> tlsMaterials(const sslvpnruntime::TLSRuntime& runtime);
  platform::Status tlsCreateTUN(const platform::Context& ctx, const std::string& name);
  platform::Status tlsApplyNetwork(const platform::Context& ctx, const tlsRecord& record);
  platform::Status tlsWriteRuntime(const tlsRecord& record);
  platform::Status tlsVerifyLeaf(const platform::Context& ctx, const tlsRecord& record);
  platform::Status tlsRemoveNetwork(const platform::Context& ctx, const tlsRecord& record);
  platform::Status tlsReplayCheck(const platform::Context& ctx, const tlsRecord& record);
  bool tlsOwnedKernelIPv6Route(const platform::Context& ctx, std::uint32_t table,
                               const routingRecordList& records, const routingRouteEntry& route);

  // The SSL VPN activation (tls_profiles.cpp): one profile checked against the
  // confirmed routing revision and the live host and its journal record built
  // (reads only); the routing record verified once per activation; the whole
  // tree preflighted with the pool sharing decided; the tree brought up with
  // the gateway started and verified; the running tree verified.
  platform::Result<tlsRecord> tlsPreflightLeaf(const platform::Context& ctx, const routingState* routing,
                                               const TLSRequest& request);
  platform::Result<std::pair<routingLinkMap, bool>> tlsPreflightRouting(const platform::Context& ctx,
                                                                        const routingRecord& record);
  platform::Result<tlsRecord> tlsPreflight(const platform::Context& ctx, const routingState* routing,
                                           const TLSRequest& request);
  platform::Status tlsApply(const platform::Context& ctx, const tlsRecord& root);
  platform::Status tlsVerify(const platform::Context& ctx, const tlsRecord& root);
  // The SSL VPN taken off the host and the journal settled (tls.cpp): the host
  // side of a tree removed; the open transaction undone under its own limit
  // (changes and saves `state`); what the journal needs now, at start-up with
  // `restart`; and GET /network/tls with its four transaction calls.
  platform::Status tlsRemove(const platform::Context& ctx, const tlsRecord& root);
  platform::Status tlsRollback(const platform::Context& ctx, tlsState& state);
  platform::Status tlsRefresh(const platform::Context& ctx, tlsState& state, bool restart);
  void tlsRoute(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req,
                const std::string& owner, const std::optional<Transaction>& change);

  // The SSL VPN setup console (tls_setup.cpp, tls_identity.cpp): GET and
  // POST /network/tls/setup under the request's own context; its status
  // document; client-trust and identity-store in the credential directory
  // `dir`; a profile runtime's identity store resolved into its
  // authentication members, with the RADIUS source and routes checked.
  void tlsSetupRoute(platform::http::Response& res, platform::http::Request& req);
  platform::json::Value tlsSetupStatus(const platform::Context& ctx);
  platform::Status tlsIdentitySetup(const std::string& dir, const tlsSetupRequest& r);
  platform::Status tlsResolveIdentity(const platform::Context& ctx, sslvpnruntime::TLSRuntime& runtime);

  // Remote syslog forwarding (remote_logging.cpp): the record (the defaults
  // when there is none), the root-path check of the drop-in, the journaled
  // apply that leaves `record` as the one in force (the committed one, or the
  // old one with its note after a restore), the restore of a pending record,
  // start-up recovery and /network/logging with /network/logging/test.
  platform::Result<remoteLogRecord> remoteLogLoad();
  platform::Status remoteLogSave(const remoteLogRecord& record);
  platform::Status remoteLogCheckPath();
  platform::Status remoteLogApply(const platform::Context& ctx, remoteLogRecord& record,
                                  const remotelog::Config& config, const std::optional<remotelog::Material>& material);
  platform::Status remoteLogRestore(const platform::Context& ctx, remoteLogRecord& record);
  platform::Status remoteLogRecover(const platform::Context& ctx);
  void remoteLoggingRoute(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req);
  platform::Result<std::string> remoteLogWriteMaterial(const platform::Context& ctx, const remotelog::Material& m);
  void remoteLogRemoveSupersededKeys(std::string_view inForce);
  platform::json::Value remoteLogStatus(const platform::Context& ctx, const remoteLogRecord& record);

  // The routing services host apply and removal hand work to.
  platform::Status routingBGPStart(const platform::Context& ctx, const RoutingPlan& plan);
  platform::Status routingBGPStop(const platform::Context& ctx, const RoutingPlan& plan);

  // The FRR backend (routing_bgp_peer.cpp), handed the FRR-only copy of a plan
  // or record (routingFRRPlan); each does nothing without BGP instances.
  // /etc/kiv/routing-frr in production, else "frr" in the state directory.
  std::string frrDir() const;
  // The candidate checked by bgpd and vtysh in a check directory that never
  // outlives the call; nothing installed is touched.
  platform::Status routingFRRValidate(const platform::Context& ctx, const RoutingPlan& plan);
  // One file of the directory: missing, or a regular file that the system wrote.
  platform::Status routingFRRGuard(const std::string& path);
  // The installed zebra.conf and bgpd.conf still exactly what the record renders.
  platform::Status routingFRRCurrent(const routingRecord* record);
  // Pre-flight, the three files, kiv-zebra and kiv-bgpd started, and the wait.
  platform::Status routingFRRStart(const platform::Context& ctx, const RoutingPlan& plan);
  platform::Status routingFRRStop(const platform::Context& ctx, const RoutingPlan& plan);
  // Both units ready with the same main processes and restart counts for
  // `span`, within 10 s.
  platform::Status routingFRRWait(const platform::Context& ctx, std::chrono::milliseconds span);
  // The BIRD backend (routing_bird.cpp): its directory, program and client
  // (the private ones in production); bird.conf with this installation's
  // credential paths; the credential files written, or checked, against the
  // key store; the pre-flight of a candidate; the drift check of a record.
  std::string birdDir() const;
  std::string birdBinary() const;
  std::string birdClient() const;
  platform::Result<std::string> birdConfigVersion(bool importPrefixForm, const RoutingPlan& plan) const;
  platform::Status birdCredentials(const bgpKeyStore& store, bool write, const RoutingPlan& plan);
  RoutingStatus birdValidate(const platform::Context& ctx, const RoutingPlan& plan);
  platform::Status birdCurrent(const routingRecord* record);
  // The BGP key store (bgp_keys.cpp): bgp-keys.json loaded and saved under
  // its checks; GET and POST of /network/bgp-keys and /network/bgp-keys/edit;
  // a store's keys written for the record's BIRD neighbours and, with
  // `reload`, taken up by the running BIRD; start-up recovery of an edit
  // left pending, against the routing journal just read.
  std::string bgpKeysPath() const;
  platform::Result<bgpKeyStore> bgpKeysLoad();
  platform::Status bgpKeysSave(const bgpKeyStore& store);
  void bgpKeysRoute(const platform::Context& ctx, platform::http::Response& res, platform::http::Request& req);
  platform::Status bgpKeysApply(const platform::Context& ctx, const routingRecord* record, const bgpKeyStore& store,
                                bool reload);
  platform::Status bgpKeysRecover(const platform::Context& ctx, const routingState& state);
  platform::Status routingFirewallApply(const platform::Context& ctx, const routingRecord& record,
                                        bool remove);
  platform::Status routingManagementFirewallApply(const platform::Context& ctx, const routingRecord& record,
                                                  bool remove);
  bool vpnProfilesPending();
  platform::Status vpnProfilesSuspend(const platform::Context& ctx);
  platform::Status vpnProfilesRecover(const platform::Context& ctx);
  platform::Result<bool> tlsInterfaceBlocked(const platform::Context& ctx,
                                             const std::string& interface);
};

// ---- Dispatcher ----

// Where in the dispatch walk a route is matched, which also says how it locks.
enum class RouteStage {
  tried,             // before the daemon lock, which is only tried (GET /network)
  unlocked,          // before the daemon lock, never taking it
  beforeGuard,       // under the daemon lock, before the VPN recovery guard
  held,              // under the daemon lock, after the guard
  afterTransaction,  // ... after the interface change journal is loaded and settled
  afterRouting,      // ... after the routing journal is read
};

// What a route's handler gets.
struct RouteCall {
  const platform::Context& ctx;  // the route's deadline within the request's context
  platform::http::Request& req;
  platform::http::Response& res;
  const std::string& owner;  // the checked owner digest
  std::size_t bodyLimit;     // the route's body limit in bytes (0: no body is read)
  bool busy = false;         // tried stage: the daemon lock was taken by someone else
  const std::optional<Transaction>* transaction = nullptr;  // from the stages that load it
  const routingState* routing = nullptr;                    // afterRouting only
};

using RouteHandler = std::function<void(Server&, RouteCall&)>;

struct Route {
  std::string_view method;  // empty: any method
  std::string_view path;
  bool prefix = false;  // the path is matched as a prefix
  RouteStage stage;
  std::chrono::seconds deadline;  // 0: the request's own context (the handler sets its own)
  std::size_t bodyLimit = 0;
  RouteHandler handler;  // empty: not served yet, answered like an unknown route
};

// The control socket's routes in dispatch order.
std::span<const Route> controlRoutes();

// ServeHTTP over a given route table (tests drive it with their own routes).
void dispatch(Server& server, std::span<const Route> routes, platform::http::Request& req,
              platform::http::Response& res);

// A JSON answer: Content-Type application/json, the status, the value and a
// newline; <, > and & escaped.
void reply(platform::http::Response& res, int status, const platform::json::Value& value);
// The error record {"error": message}, with "field" for a routing validation error.
void fail(platform::http::Response& res, int status, const platform::Error& err);
void fail(platform::http::Response& res, int status, const RoutingValidationError& err);

inline constexpr std::size_t kRequestBodyLimit = 16384;
// The most an inspection command may print.
inline constexpr std::size_t kInspectOutputLimit = 204800;

using BodyFill =
    std::function<platform::Status(const platform::json::Value&, const platform::json::DecodeOptions&)>;

// Reads the body through 16,384 bytes and fills the target from exactly one JSON
// value, refusing undeclared members; on failure answers 400 and returns false.
bool decodeBody(platform::http::Response& res, platform::http::Request& req, const BodyFill& fill);
// The same through `limit` bytes, answering `invalid` for anything but data
// after the value ("one JSON object required").
bool decodeBodyWithin(platform::http::Response& res, platform::http::Request& req, std::size_t limit,
                      std::string_view invalid, const BodyFill& fill);

// The routing bodies: through 131,072 bytes, "invalid standalone
// routing request" for anything that does not decode.
inline constexpr std::size_t kRoutingBodyLimit = 131072;
template <class T>
bool routingDecode(platform::http::Response& res, platform::http::Request& req, T& target) {
  return decodeBodyWithin(res, req, kRoutingBodyLimit, "invalid standalone routing request",
                          [&target](const platform::json::Value& v, const platform::json::DecodeOptions& o) {
                            using platform::json::decodeValue;
                            return decodeValue(v, target, o);
                          });
}

// The SSL VPN lifecycle and setup console bodies: through kTLSBodyLimit bytes,
// "invalid SSL VPN request" for anything that does not decode, so an answer
// about the SSL VPN never speaks of routing.
bool tlsBodyDecode(platform::http::Response& res, platform::http::Request& req, const BodyFill& fill);
template <class T>
bool tlsDecode(platform::http::Response& res, platform::http::Request& req, T& target) {
  return tlsBodyDecode(res, req, [&target](const platform::json::Value& v, const platform::json::DecodeOptions& o) {
    using platform::json::decodeValue;
    return decodeValue(v, target, o);
  });
}

template <class T>
bool decode(platform::http::Response& res, platform::http::Request& req, T& target) {
  return decodeBody(res, req,
                    [&target](const platform::json::Value& v, const platform::json::DecodeOptions& o) {
                      using platform::json::decodeValue;
                      return decodeValue(v, target, o);
                    });
}

}  // namespace kiv::hostnetwork
