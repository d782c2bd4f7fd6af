// The interface firewall put into effect on the host and kept there: filtered
// devices moved into firewalld's zone "trusted" with their prior zones
// remembered, the owned nftables table loaded in one transaction, the
// suspension before a network change and the reconciliation that re-applies
// the stored configuration when anything it rests on moved.
#include <chrono>

#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kFirewallD[] = "org.fedoraproject.FirewallD1";
constexpr char kFirewallDPath[] = "/org/fedoraproject/FirewallD1";
constexpr char kFirewallDZone[] = "org.fedoraproject.FirewallD1.zone";
// The ending a successful reconciliation cuts off the recorded error; the message before it is
// kept.
constexpr std::string_view kRecoveryNote = "; recovery needs inspection";
constexpr auto kCheckInterval = 5s;
// The management interface and the masters above it that never go to "trusted".
constexpr std::size_t kManagementChain = 16;

// An owned string, as it is joined into nft text and passed in argument lists.
const std::string kTable(interfacefirewall::kTable);

// Gives back the maintenance locks a step took, on every way out.
struct OperationLocks {
  Server& s;
  // Stays false when the step did not take the locks itself; the destructor then leaves them
  // alone.
  bool took = false;
  ~OperationLocks() {
    if (took) s.releaseMaintenance(MaintenanceHolder::operation);
  }
};

}  // namespace

Result<interfaceFirewallHost> Server::interfaceFirewallInventory(const Context& ctx) {
  auto r = roles();
  if (!r || !*r) return fail("Interface roles are unavailable");
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  interfaceFirewallHost host;
  // Computed before the links are moved out on the next line; the other way round it would read an
  // emptied map.
  host.allowed = interfaceFirewallAllowed(**r, *links);
  host.links = std::move(*links);
  return host;
}

// Starts from the devices the configuration binds and takes out the management interface with
// everything above it. Without roles or without a management interface the list stays as it is.
Result<std::vector<std::string>> Server::interfaceFirewallDevices(const interfacefirewall::Config& config,
                                                                  const std::set<std::string>& allowed,
                                                                  const routingLinkMap& links) {
  auto devices = interfaceFirewallBindings(config, allowed, links);
  if (!devices) return devices;
  auto r = roles();
  if (!r) return std::unexpected(r.error());
  if (!*r || (*r)->managementInterface.empty()) return devices;
  // The management interface, and whatever holds it, keep their zones.
  std::set<std::string> kept;
  std::string at = (*r)->managementInterface;
  // Climbs from master to master: for a management port in bridge br0 in VRF red it keeps the
  // port, br0 and red. It ends at a link without a master, at one the listing lacks, after 16
  // names, or when a name comes up twice, so a loop of masters cannot hold it.
  while (!at.empty() && kept.size() < kManagementChain && kept.insert(at).second) {
    auto link = links.find(at);
    at = link == links.end() ? "" : link->second.master;
  }
  std::erase_if(*devices, [&](const std::string& d) { return kept.contains(d); });
  return devices;
}

platform::CommandResult Server::interfaceFirewallCommand(const Context& ctx, const std::vector<std::string>& args) {
  auto r = command(ctx, kFirewallCmd, args);
  // Callers compare the answer exactly with "trusted" and "no zone", which the newline
  // firewall-cmd prints would defeat.
  r.output = std::string(platform::trimSpace(r.output));
  return r;
}

// Calls firewalld over D-Bus with two strings, zone and device. For a move `zone` is the
// destination; with `remove` it is the zone the device leaves, and the device ends up in none.
// This D-Bus interface changes firewalld's runtime configuration, not the permanent one.
Status Server::interfaceFirewallBind(const Context& ctx, const std::string& zone, const std::string& device,
                                     bool remove) {
  auto r = command(ctx, kBusctl,
                   {"--system", "call", kFirewallD, kFirewallDPath, kFirewallDZone,
                    remove ? "removeInterface" : "changeZoneOfInterface", "ss", zone, device});
  if (!r.ok()) return std::unexpected(*r.error);
  return {};
}

// Puts back each remembered device that is in "trusted" now. The record is not changed, so its
// entries serve the next restoration as well and a repeated call finds nothing left to move. The
// first failure ends the loop with the later devices untouched.
Status Server::interfaceFirewallRestoreBindings(const Context& ctx, const interfaceFirewallRecord& record) {
  for (const auto& [device, prior] : record.bindings) {
    auto zone = interfaceFirewallCommand(ctx, {"--get-zone-of-interface=" + device});
    // firewall-cmd also fails for a device without a zone; that answer is no error here, only a
    // device with nothing to undo.
    if (!zone.ok() && zone.output != kNoZone) return std::unexpected(*zone.error);
    // A device the operator moved elsewhere meanwhile stays where it is.
    if (!zone.ok() || zone.output != kTrustedZone) continue;
    // A prior "no zone" is no zone to move to, so the device is removed from "trusted" instead.
    // With a prior "internal" it is moved to "internal".
    const bool none = prior == kNoZone;
    KIV_TRY(interfaceFirewallBind(ctx, none ? std::string(kTrustedZone) : prior, device, none));
  }
  return {};
}

Status Server::interfaceFirewallTable(const Context& ctx, const std::set<std::string>& allowed,
                                      const interfacefirewall::Config& config) {
  auto r = roles();
  if (!r) return std::unexpected(r.error());
  const std::string management = *r ? (*r)->managementInterface : "";
  // Compiled before nft is asked anything, so a configuration that does not compile leaves host
  // and file as they were.
  auto compiled = interfacefirewall::CompileProtected(config, allowed, management);
  if (!compiled) return std::unexpected(compiled.error());
  std::string text = std::move(*compiled);

  auto listed = command(ctx, kNft, {"-j", "list", "table", "inet", kTable});
  if (listed.ok()) {
    auto owned = interfaceFirewallTableOwned(listed.output);
    if (!owned) return std::unexpected(owned.error());
    // A table of the same name without the ownership comment belongs to someone else and is
    // refused, not replaced.
    if (!*owned) return fail("The interface firewall table is not owned by KIV");
    // Only when the table exists: deleting a missing table would make nft reject the whole file.
    text = "delete table inet " + kTable + "\n" + text;
  } else if (listed.output.find("No such file or directory") == std::string::npos) {
    // Only nft's "No such file or directory" is taken to mean that there is no table yet. After
    // any other failure it is unknown whose table stands there, so nothing is loaded.
    return fail("Cannot inspect the interface firewall table");
  }

  const std::string file = (StateDir.empty() ? std::string(".") : StateDir) + "/interface-firewall.nft";
  KIV_TRY(atomicFile(file, text, 0600));
  // One file, one nft transaction: the old table goes and the new one comes together.
  if (!command(ctx, kNft, {"--check", "-f", file}).ok())
    return fail("The interface firewall candidate could not be validated");
  // A refused file changes nothing, as nft applies it as a whole or not at all; the table loaded
  // before stays in force.
  if (!command(ctx, kNft, {"-f", file}).ok()) return fail("The interface firewall candidate could not be installed");
  return {};
}

// The order matters: check "trusted", remember the prior zones, save them, put the devices back,
// load the table, and only then move the devices to "trusted". That zone accepts everything, so
// the table has to be in force before a device enters it. On failure the caller has to restore the
// zones, as `interfaceFirewallReconcile` does.
Status Server::interfaceFirewallApply(const Context& ctx, interfaceFirewallRecord& record,
                                      const std::set<std::string>& allowed, const routingLinkMap& links,
                                      const interfacefirewall::Config& config) {
  auto devices = interfaceFirewallDevices(config, allowed, links);
  if (!devices) return std::unexpected(devices.error());

  // With no device to move the trusted zone does not matter, and firewall-cmd is not asked about
  // it.
  if (!devices->empty()) {
    const std::string zone = "--zone=" + std::string(kTrustedZone);
    auto all = interfaceFirewallCommand(ctx, {zone, "--list-all"});
    if (!all.ok() || !interfaceFirewallTrustedZoneOpen(all.output))
      return fail("The trusted underlay zone is unavailable");
    auto rich = interfaceFirewallCommand(ctx, {zone, "--list-rich-rules"});
    // When the first listing failed its failure is copied, which spares a second command.
    auto forwards = rich.ok() ? interfaceFirewallCommand(ctx, {zone, "--list-forward-ports"}) : rich;
    if (!rich.ok() || !forwards.ok() || !interfaceFirewallTrustedRulesOpen(rich.output, forwards.output))
      return fail("The trusted underlay zone has conflicting operator settings");
  }

  for (const auto& device : *devices) {
    // The zone remembered first stays. On a later apply the device may already be in "trusted",
    // and asking again would record that as its prior zone.
    if (record.bindings.contains(device)) continue;
    auto zone = interfaceFirewallCommand(ctx, {"--get-zone-of-interface=" + device});
    if (!zone.ok() && zone.output != kNoZone) return fail("Cannot inspect the original firewall binding");
    if (!interfaceFirewallZoneName(zone.output)) return fail("Invalid original firewall zone");
    record.bindings[device] = zone.output;
  }
  // Saved before the first move, so that the prior zones can be found on disk even if the process
  // ends halfway through.
  KIV_TRY(interfaceFirewallSave(record));

  // Devices the configuration no longer filters end here in their prior zones.
  KIV_TRY(interfaceFirewallRestoreBindings(ctx, record));
  KIV_TRY(interfaceFirewallTable(ctx, allowed, config));
  for (const auto& device : *devices)
    if (!interfaceFirewallBind(ctx, std::string(kTrustedZone), device, false))
      return fail("Cannot bind the interface firewall underlay");
  return interfaceFirewallSSH(ctx, record, links, config);
}

Result<std::string> Server::interfaceFirewallHostFingerprint(const Context& ctx,
                                                             const interfacefirewall::Config& config,
                                                             const routingLinkMap& links) {
  // The listing of all interfaces, so an address change on an unfiltered one alters the
  // fingerprint as well.
  auto addresses = command(ctx, kIP, {"-j", "address", "show"});
  if (!addresses.ok()) return std::unexpected(*addresses.error);
  return interfaceFirewallFingerprint(config, links, interfaceFirewallAddressInput(addresses.output));
}

Status Server::interfaceFirewallSuspend(const Context& ctx) {
  auto record = interfaceFirewallLoad();
  if (!record) return std::unexpected(record.error());
  // Nothing was ever moved, so neither the locks nor firewalld are needed.
  if (record->bindings.empty()) return {};
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return std::unexpected(took.error());
  OperationLocks locks{*this, *took};
  // Cleared before the zones change. The next reconciliation cannot match an empty fingerprint and
  // so applies again, even when the restoration below fails partway.
  firewallFingerprint.clear();
  return interfaceFirewallRestoreBindings(ctx, *record);
}

Status Server::interfaceFirewallReconcile(const Context& ctx, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - firewallChecked < kCheckInterval) return {};
  // Stamped before the work, so a failing check also waits 5 s for its next unforced try.
  firewallChecked = now;

  auto record = interfaceFirewallLoad();
  if (!record) return std::unexpected(record.error());
  // Never configured: ends before any command runs. A pending first change goes on, and applying
  // the revision 0 configuration settles it.
  if (record->config.Revision == 0 && !record->pending) return {};
  auto host = interfaceFirewallInventory(ctx);
  if (!host) return std::unexpected(host.error());

  // A failure leaves the devices in their prior zones and says so in the record.
  auto failed = [&](const platform::Error& e) -> Status {
    (void)interfaceFirewallRestoreBindings(ctx, *record);
    // The restoration and the save around this line have their results dropped, so the caller gets
    // the first failure and not a later one.
    record->error = e.message();
    (void)interfaceFirewallSave(*record);
    return std::unexpected(e);
  };
  auto devices = interfaceFirewallDevices(record->config, host->allowed, host->links);
  if (!devices) return failed(devices.error());

  // Read before the apply and stored after it. If an address changes in between, the next check
  // sees a difference and applies again.
  auto fingerprint = interfaceFirewallHostFingerprint(ctx, record->config, host->links);
  if (!fingerprint) return std::unexpected(fingerprint.error());

  // The way out for an unchanged host: no pending change, the same fingerprint, every device still
  // in "trusted" and the table still listed. It asks questions only and takes no maintenance
  // locks. Any miss falls through to a full apply.
  if (!record->pending && *fingerprint == firewallFingerprint) {
    bool intact = true;
    for (const auto& device : *devices) {
      auto zone = interfaceFirewallCommand(ctx, {"--get-zone-of-interface=" + device});
      if (!zone.ok() || zone.output != kTrustedZone) {
        intact = false;
        break;
      }
    }
    if (intact && command(ctx, kNft, {"list", "table", "inet", kTable}).ok()) return {};
  }

  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return std::unexpected(took.error());
  OperationLocks locks{*this, *took};
  // A copy, because the apply also gets the record to modify. It is the configuration applied last
  // and not the pending one, so an interrupted change is rolled back: with revision 1 stored and 2
  // pending, 1 is applied and 2 dropped.
  const interfacefirewall::Config config = record->config;
  if (auto applied = interfaceFirewallApply(ctx, *record, host->allowed, host->links, config); !applied)
    return failed(applied.error());
  record->pending.reset();
  // Takes "; recovery needs inspection" off once the host is settled and leaves the reason the
  // change failed for the reader of the record.
  if (record->error.ends_with(kRecoveryNote)) record->error.resize(record->error.size() - kRecoveryNote.size());
  firewallFingerprint = *fingerprint;
  return interfaceFirewallSave(*record);
}

}  // namespace kiv::hostnetwork
