// The ingress guard document of one profile and the host operations on the
// VRF side of its protection. Each operation first reads what is live, so an
// apply or removal cut short picks up where it stopped.
#include "hostnetwork/tls_vrf_firewall.h"

#include <algorithm>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/sorted_json.h"
#include "platform/ipv4.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Drops packets that carry a source address from a profile's VPN pool but arrive on neither its
// tunnel nor its VRF, apart from the management web exceptions. It also ties the VRF to a
// firewalld zone and that zone to the forwarding policy. One object list built from the record
// serves both as the document to install and as the yardstick for the live table. The policy step
// depends on that table check too: it tolerates a further ingress zone only while another profile
// using that zone has its table in place.
constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kTLSPolicyScope[] = "--policy=kiv-tls-forward";

json::Value match(std::string_view op, json::Value left, json::Value right) {
  return {{"match", {{"left", std::move(left)}, {"op", op}, {"right", std::move(right)}}}};
}

json::Value meta(std::string_view key) { return {{"meta", {{"key", key}}}}; }

json::Value payload(std::string_view protocol, std::string_view field) {
  return {{"payload", {{"field", field}, {"protocol", protocol}}}};
}

json::Value rule(const std::string& table, json::Value expr) {
  return {{"rule", {{"chain", "guard"}, {"expr", std::move(expr)}, {"family", "inet"}, {"table", table}}}};
}

// JSON equality with members in any order and numbers by value.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_object() != b.is_object() || a.is_array() != b.is_array()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      auto other = b.find(name);
      if (other == b.end() || !same(value, *other)) return false;
    }
    return true;
  }
  // Arrays compare position by position, since the order of nftables rules is part of their
  // meaning.
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::string trimmed(const platform::CommandResult& r) { return std::string(platform::trimSpace(r.output)); }

}  // namespace

std::string tlsIngressTable(const tlsRecord& record) {
  // Profile 0 takes the bare name; profile 5, for example, gets kiv_tls_ingress_5, so the tables
  // of several profiles can coexist.
  if (record.plan.profileID == 0) return "kiv_tls_ingress";
  return "kiv_tls_ingress_" + std::to_string(record.plan.profileID);
}

// Takes the zone from the first input-guard rule stored in the record, so apply and removal work
// on the same zone. Without such a rule the result is empty.
std::string tlsInputZone(const tlsRecord& record) {
  for (const auto& r : record.firewall) {
    if (r.role == "input-guard") return r.zone;
  }
  return "";
}

json::Value tlsNFTPrefix(const Prefix4& block) {
  if (block.bits == 32) return platform::formatIPv4(block.addr);
  return {{"prefix", {{"addr", platform::formatIPv4(block.network())}, {"len", block.bits}}}};
}

// The order here is a contract: table, chain, accepts, then drops. Loading needs the containers
// first, and tlsIngressOwned expects the listing in the same sequence. Changing any object makes
// tables installed earlier fail that check.
std::vector<json::Value> tlsIngressObjects(const tlsRecord& record) {
  const std::string table = tlsIngressTable(record);
  const auto pool = tlsPoolPrefixes(record.plan.runtime.Gateway);
  std::vector<json::Value> out;
  out.push_back({{"table", {{"comment", kTLSIngressComment}, {"family", "inet"}, {"name", table}}}});
  // Priority -310 puts the chain ahead of the raw (-300) and connection tracking (-200) hooks.
  // With policy accept, packets that no rule matches carry on to the later chains.
  out.push_back({{"chain",
                  {{"family", "inet"},
                   {"hook", "prerouting"},
                   {"name", "guard"},
                   {"policy", "accept"},
                   {"prio", -310},
                   {"table", table},
                   {"type", "filter"}}}});
  // These accepts must precede the drops, because the first verdict ends the chain. There is one
  // rule per device, address and pool block: one device, 32 addresses and 14 blocks make 448. An
  // accept here does not stop later chains from dropping the packet.
  if (record.plan.allowManagementWeb) {
    for (const auto& device : record.managementIngress) {
      for (const auto& address : record.plan.runtime.Gateway.ManagementHTTPSAddresses) {
        for (const auto& block : pool) {
          out.push_back(rule(table, json::Value::array({match("==", meta("iifname"), device),
                                                        match("==", payload("ip", "saddr"), tlsNFTPrefix(block)),
                                                        match("==", payload("ip", "daddr"), address),
                                                        match("==", payload("tcp", "dport"), 443),
                                                        {{"accept", nullptr}}})));
        }
      }
    }
  }
  for (const auto& block : pool) {
    // The two interface tests are joined by AND, so a pool source is dropped only if it came in on
    // neither device. The VRF must be exempt as well: Linux passes a packet from a VRF member
    // through prerouting a second time with the VRF as its input interface.
    out.push_back(rule(table, json::Value::array({match("!=", meta("iifname"), record.plan.runtime.TunInterface),
                                                  match("!=", meta("iifname"), record.plan.vrf),
                                                  match("==", payload("ip", "saddr"), tlsNFTPrefix(block)),
                                                  {{"drop", nullptr}}})));
  }
  return out;
}

std::string tlsIngressJSON(const tlsRecord& record) {
  json::Value objects = json::Value::array();
  for (auto& o : tlsIngressObjects(record)) objects.push_back(std::move(o));
  return json::encode(sortedCopy(json::Value{{"nftables", std::move(objects)}}));
}

// Demands an exact match: an added, missing, reordered or edited rule makes the table count as not
// owned. Oversized or malformed listings are also refused.
bool tlsIngressOwned(const tlsRecord& record, std::string_view listing) {
  if (listing.size() > kTLSIngressListingLimit) return false;
  auto live = json::parse(listing);
  if (!live || !live->is_object() || live->size() != 1 || !live->contains("nftables") ||
      !(*live)["nftables"].is_array())
    return false;
  json::Value seen = json::Value::array();
  for (auto& object : (*live)["nftables"]) {
    if (!object.is_object() || object.size() != 1) return false;
    auto only = object.begin();
    const std::string kind = only.key();
    // nft puts its own version data in this entry, which says nothing about the table.
    if (kind == "metainfo") continue;
    if (!only.value().is_object()) return false;
    json::Value content = only.value();
    // The kernel assigns handles at load time, so the expected objects have none.
    content.erase("handle");
    seen.push_back(json::Value{{kind, std::move(content)}});
  }
  json::Value expected = json::Value::array();
  for (auto& o : tlsIngressObjects(record)) expected.push_back(std::move(o));
  return same(seen, expected);
}

// Has three outcomes: true for a table that matches the record, false for an absent one, and an
// error for anything else. Only nft's missing-file message counts as absence; other failures must
// not be mistaken for it, or an apply would go on to install.
Result<bool> tlsIngressInspect(Server& server, const Context& ctx, const tlsRecord& record) {
  auto r = server.command(ctx, kNft, {"-j", "list", "table", "inet", tlsIngressTable(record)});
  if (!r.ok()) {
    if (r.output.find("No such file or directory") != std::string::npos) return false;
    return fail("cannot inspect VPN ingress protection");
  }
  if (!tlsIngressOwned(record, r.output)) return fail("VPN ingress protection ownership changed");
  return true;
}

// The inspection error stops both directions, so a table that differs from the record is neither
// deleted nor added to. Repeating a finished apply or removal does nothing.
Status tlsIngressApply(Server& server, const Context& ctx, const tlsRecord& record, bool remove) {
  auto exists = tlsIngressInspect(server, ctx, record);
  if (!exists) return std::unexpected(exists.error());
  const std::string table = tlsIngressTable(record);
  if (remove) {
    if (!*exists) return {};
    auto r = server.command(ctx, kNft, {"delete", "table", "inet", table});
    if (!r.ok()) return std::unexpected(*r.error);
    return {};
  }
  if (*exists) return {};
  const std::string file = server.StateDir + "/" + table + ".nft.json";
  KIV_TRY(atomicFile(file, tlsIngressJSON(record), 0600));
  // The dry run reads the same file as the real load. nft then commits the file as one
  // transaction, so a failed load leaves no partial table.
  if (!server.command(ctx, kNft, {"--check", "-j", "-f", file}).ok())
    return fail("cannot validate VPN ingress protection");
  if (!server.command(ctx, kNft, {"-j", "-f", file}).ok()) return fail("cannot install VPN ingress protection");
  return {};
}

Status tlsVRFBinding(Server& server, const Context& ctx, const tlsRecord& record, bool remove) {
  const std::string& vrf = record.plan.vrf;
  const std::string input = tlsInputZone(record);
  auto r = server.command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + vrf});
  const std::string answer = trimmed(r);
  // The answer "no zone" is accepted even when the command reports failure, because firewall-cmd
  // exits with an error for an unbound interface.
  if (!r.ok() && answer != "no zone") return fail("cannot inspect VPN VRF firewall binding");
  // A binding to some other zone is refused on removal as well as on apply, so it is never
  // overwritten or taken away.
  if (answer != "no zone" && answer != input) return fail("VPN VRF firewall binding changed");
  platform::CommandResult change;
  if (!remove && answer == "no zone") {
    change = server.command(ctx, kFirewallCmd, {"--zone=" + input, "--add-interface=" + vrf});
  } else if (remove && !record.vrfZonePreexisting && answer == input) {
    change = server.command(ctx, kFirewallCmd, {"--zone=" + input, "--remove-interface=" + vrf});
  }
  if (!change.ok()) return std::unexpected(*change.error);
  return {};
}

// Sorts the policy's ingress zones into the packaged one, this profile's input zone and the rest.
// The packaged zone must be there and the rest must be vouched for before anything is changed, on
// removal too.
Status tlsVRFPolicy(Server& server, const Context& ctx, const tlsRecord& record, bool remove) {
  const std::string input = tlsInputZone(record);
  auto r = server.command(ctx, kFirewallCmd, {kTLSPolicyScope, "--list-ingress-zones"});
  if (!r.ok()) return fail("cannot inspect VPN forwarding zones");
  bool packaged = false, listed = false;
  std::vector<std::string> others;
  for (auto word : firewallWords(r.output)) {
    if (word == kTLSZone)
      packaged = true;
    else if (word == input)
      listed = true;
    else
      others.emplace_back(word);
  }
  if (!packaged) return fail("VPN forwarding zones changed");
  for (const auto& zone : others) {
    // Passing this profile's ID keeps it from vouching for a zone itself; another profile's live
    // table has to.
    if (!tlsProtectedInputZone(server, ctx, zone, record.plan.profileID))
      return fail("VPN forwarding zone ownership changed");
  }
  platform::CommandResult change;
  if (!remove && !listed) {
    change = server.command(ctx, kFirewallCmd, {kTLSPolicyScope, "--add-ingress-zone=" + input});
  } else if (remove && listed) {
    change = server.command(ctx, kFirewallCmd, {kTLSPolicyScope, "--remove-ingress-zone=" + input});
  }
  if (!change.ok()) return std::unexpected(*change.error);
  return {};
}

// Reads as false whenever protection cannot be shown: the state does not load, no other owner uses
// the zone, or the owner's table is absent or altered. The caller then refuses to touch the
// policy.
bool tlsProtectedInputZone(Server& server, const Context& ctx, const std::string& zone, std::int64_t excluded) {
  auto state = server.tlsLoad();
  if (!state) return false;
  std::vector<const tlsRecord*> owners;
  if (state->active) owners = tlsPoolOwners(*state->active);
  // While a transaction is unsettled, a profile may appear only in its request, so those owners
  // count too. A profile found in both places is at worst inspected twice. The pointers refer into
  // state, which must outlive the loop.
  if (state->transaction && tlsUnsettled(*state->transaction)) {
    auto more = tlsPoolOwners(state->transaction->request);
    owners.insert(owners.end(), more.begin(), more.end());
  }
  for (const tlsRecord* owner : owners) {
    if (owner->plan.profileID == excluded || tlsInputZone(*owner) != zone) continue;
    auto exists = tlsIngressInspect(server, ctx, *owner);
    if (exists && *exists) return true;
  }
  return false;
}

}  // namespace kiv::hostnetwork
