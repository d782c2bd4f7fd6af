// GET /network: the interface inventory. It reads the kernel, NetworkManager,
// the journals and the roles, and changes nothing, so it may run while another
// request holds the daemon lock (the answer then says networkBusy).
#include <net/if.h>

#include <array>
#include <atomic>
#include <utility>

#include "hostnetwork/interface_hardware.h"
#include "hostnetwork/interface_metadata.h"
#include "hostnetwork/profiles.h"
#include "hostnetwork/server.h"
#include "platform/interfaces.h"
#include "platform/parallel.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;

namespace {

// Each interface costs a few nmcli runs of tens of milliseconds; this many are
// read at once.
constexpr std::size_t kParallelReads = 16;

constexpr char kNewAdapterNotice[] =
    "New Ethernet adapter. Edit to prepare its saved profile before applying IP or VRF settings.";

// An absent status counts as settled, as does text other than these two. A failed rollback still
// counts as unsettled because it leaves work undone just as a pending change does.
bool unsettled(const std::optional<std::string>& status) {
  return status && (*status == "pending" || *status == "rollback_failed");
}

// Names come out in table order, not the order the kernel lists them: 0x1043 gives up, broadcast,
// multicast, running. Bits outside the table are dropped without notice.
json::Value flagNames(unsigned flags) {
  static constexpr std::array<std::pair<unsigned, const char*>, 6> kNames{{
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"},
      {IFF_MULTICAST, "multicast"},
      {IFF_RUNNING, "running"},
  }};
  json::Value names = json::Value::array();
  for (const auto& [bit, name] : kNames)
    if (flags & bit) names.push_back(name);
  // The list is never empty: flags of zero, or with only bits the table lacks, answer ["0"].
  if (names.empty()) names.push_back("0");
  return names;
}

// The answer's objects are written with their members in name order, whatever
// order the records that fill them keep.
json::Value alphabetical(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(alphabetical(e));
    return out;
  }
  if (!v.is_object()) return v;
  // The map sorts by key and holds pointers into v, so values are copied only once, by the
  // recursive call. An object with name, index and mac comes out as index, mac, name; arrays keep
  // their element order.
  std::map<std::string, const json::Value*> sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &*it);
  json::Value out = json::Value::object();
  for (const auto& [k, e] : sorted) out[k] = alphabetical(*e);
  return out;
}

json::Value addressList(const std::vector<std::string>& addresses) {
  json::Value out = json::Value::array();
  for (const auto& a : addresses) out.push_back(a);
  return out;
}

}  // namespace

// Entries are built from the kernel list first, then filled in by index: a parallel pass reads
// profiles for the interfaces worth examining, and later loops add observed VRFs, link state and
// role eligibility. Only a failed kernel list ends the request with an error; other failed reads
// show up as fields of a 200 answer.
void Server::inventory(const Context& ctx, platform::http::Response& res,
                       const std::optional<Transaction>& tx, const std::string& owner, bool busy) {
  auto kernel = platform::listInterfaces();
  if (!kernel) return fail(res, 503, kernel.error());
  // Identical NetworkManager reads of this one run are answered once.
  const Context reads = withNMReadMemo(ctx);

  auto ethernet = ethernetInterfaces(*this, reads);
  auto routing = routingRead(false);
  // Null both when the routing read failed and when no record is active. It points into routing,
  // which must therefore outlive it.
  const routingRecord* active = routing && routing->active ? &*routing->active : nullptr;
  const auto& list = kernel->interfaces;

  // Sized up front so that entries[i] always describes list[i] and workers can fill their own
  // element without the vector reallocating.
  std::vector<json::Value> entries(list.size());
  std::vector<bool> preparable(list.size(), false);
  std::vector<std::size_t> examine;  // interfaces whose profiles are read
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& k = list[i];
    json::Value e{
        {"name", k.name},
        {"index", k.index},
        {"mac", platform::hardwareAddressText(k.hardwareAddress)},
        {"mtu", k.mtu},
        {"up", (k.flags & IFF_UP) != 0},
        {"addresses", addressList(k.addresses)},
        {"flags", flagNames(k.flags)},
        {"editable", false},
        {"method", "unknown"},
        {"state", "unknown"},
        {"hardware", toValue(interfaceHardware("/sys", k.name))},
    };
    // Must run before the test for preserveProfile below, since the entry built above has no such
    // member.
    if (active && active->plan.owns(k.name)) routingInterfaceMetadata(e, k.name, *active);
    entries[i] = std::move(e);
    // Routing ownership is decided first: an owned interface without preserveProfile is not
    // examined even if it is Ethernet. If the Ethernet list failed, interfaces outside the plan
    // keep their unknown defaults.
    if (active && active->plan.owns(k.name)) {
      if (entries[i].contains("preserveProfile")) examine.push_back(i);
    } else if (routing && ethernet && ethernet->contains(k.name)) {
      examine.push_back(i);
    }
  }

  // A device that runs no profile is matched against every saved profile;
  // those reads are shared, so they are made up front, many at once, rather
  // than one after another by the first interface that needs them.
  std::atomic<bool> scan{false};
  // Workers share the flag, hence the atomic; it only ever turns true, so their order does not
  // matter. A failed read does not ask for a scan.
  platform::forEachParallel(examine.size(), kParallelReads, [&](std::size_t n) {
    auto running = activeConnection(*this, reads, list[examine[n]].name);
    if (running && running->empty()) scan = true;
  });
  if (scan) prefetchSavedProfiles(*this, reads, kParallelReads);

  platform::forEachParallel(examine.size(), kParallelReads, [&](std::size_t n) {
    const std::size_t i = examine[n];
    const std::string& name = list[i].name;
    json::Value& e = entries[i];
    Request config;
    auto read = interfaceConfiguration(*this, reads, name, config);
    // Routing already described this interface, so only the saved configuration is added and its
    // method, source and role fields stay as they are.
    if (e.contains("preserveProfile")) {
      if (!read) {
        e["configurationError"] = read.error().message();
      } else {
        e["config"] = toValue(config);
        e["editable"] = true;
      }
      return;
    }
    if (read) {
      auto controller = interfaceVRF(*this, reads, name);
      // Returning before config is written keeps the entry at editable false, so no configuration
      // is offered without knowing its VRF.
      if (!controller) {
        e["configurationError"] = controller.error().message();
        return;
      }
      e["config"] = toValue(config);
      e["method"] = config.method;
      e["editable"] = true;
      e["configurationSource"] = "network-manager";
      e["roleEligible"] = controller->empty();
      if (!controller->empty()) e["vrf"] = *controller;
      return;
    }
    // Only a missing profile leads on to the new adapter path; any other error is reported as it
    // stands.
    if (!read.error().is(errMissingEthernetProfile)) {
      e["configurationError"] = read.error().message();
      return;
    }
    auto candidate = newEthernetCandidate(reads, name);
    if (!candidate) {
      e["configurationError"] = candidate.error().message();
      return;
    }
    // A starting form for the editor, not something read from the host: DHCP with no addresses,
    // gateway or DNS. The entry stays editable false and is marked preparable instead.
    Request tmpl;
    tmpl.interface = name;
    tmpl.method = "dhcp";
    tmpl.addresses = PlanList<std::string>::emptyList();
    tmpl.gateway = "";
    tmpl.dns = PlanList<std::string>::emptyList();
    tmpl.dnsMode = "automatic";
    e["preparable"] = true;
    e["roleEligible"] = true;
    e["configurationSource"] = "unconfigured";
    e["configurationNotice"] = kNewAdapterNotice;
    e["config"] = toValue(tmpl);
    preparable[i] = true;
  });

  routingLinkMap links;
  routingLinkMap* fill[] = {&links};
  auto vrfs = observedInterfaceVRFs(ctx, fill);
  for (std::size_t i = 0; i < list.size(); ++i) {
    json::Value& e = entries[i];
    const std::string& name = list[i].name;
    // The empty iterator only fills the other branch when the VRF read failed; both uses test vrfs
    // before touching it.
    const auto known = vrfs ? vrfs->find(name) : std::map<std::string, std::string>::iterator{};
    e["vrfKnown"] = vrfs && known != vrfs->end();
    if (vrfs && known != vrfs->end()) e["observedVRF"] = known->second;
    if (auto link = links.find(name); link != links.end()) {
      const routingLink& l = link->second;
      std::string kind = l.kind;
      // A link without a kind is told apart by its flags: LOOPBACK and UP give loopback, UP alone
      // gives ethernet.
      if (kind.empty()) kind = contains(l.flags, "LOOPBACK") ? "loopback" : "ethernet";
      e["observedKind"] = kind;
      e["operationalState"] = l.operState;
    }
  }

  // Overrides the eligibility set by the profile pass, except for preparable adapters, which keep
  // their true. If this read fails, the earlier values stand.
  if (auto eligible = roleInterfaces(reads, routing ? &*routing : nullptr)) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!preparable[i]) entries[i]["roleEligible"] = eligible->contains(list[i].name);
  }

  json::Value answer = json::Value::object();
  answer["interfaces"] = json::Value::array();
  for (auto& e : entries) answer["interfaces"].push_back(std::move(e));
  // A state that cannot be read counts as busy, here for routing and below for the firewall and
  // TLS.
  bool networkBusy = busy || (tx && tx->status == "pending") || !routing ||
                     (routing->transaction && unsettled(routing->transaction->status));
  answer["routingActive"] = active != nullptr;
  auto firewall = interfaceFirewallLoad();
  if (!firewall || firewall->pending) networkBusy = true;
  auto tls = tlsLoad();
  if (!tls || (tls->transaction && unsettled(tls->transaction->status))) networkBusy = true;
  answer["networkBusy"] = networkBusy;
  // Three outcomes: the stored roles, null when none are stored, or rolesError when the read
  // failed.
  if (auto r = roles()) {
    answer["roles"] = *r ? toValue(**r) : json::Value(nullptr);
  } else {
    answer["rolesError"] = "interface roles unavailable";
  }
  // Other callers learn of a pending transaction only through networkBusy.
  if (tx && tx->owner == owner) answer["transaction"] = publicTransaction(tx);
  if (!ethernet) answer["networkError"] = "NetworkManager telemetry unavailable";
  reply(res, 200, alphabetical(answer));
}

}  // namespace kiv::hostnetwork
