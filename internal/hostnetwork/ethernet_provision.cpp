/*
 * Creates a NetworkManager profile for a physical Ethernet adapter that has none. The route checks
 * the request and refuses it while other network changes are unsettled, then holds the maintenance
 * slot while provisionEthernetProfile works. That method compares the hardware address, returns
 * the existing configuration if there is one, and otherwise asks newEthernetCandidate whether the
 * adapter may be taken. A private journal ties the interface name and MAC address to a UUID and is
 * written before the profile is added, so a retry uses the same UUID.
 */
#include "hostnetwork/ethernet_provision.h"

#include <fcntl.h>

#include <cctype>
#include <vector>

#include "hostnetwork/patterns.h"
#include "hostnetwork/profiles.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kInvalidJournal[] = "invalid Ethernet profile intent journal";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A failed rollback blocks just like a pending change, since the state of the system is unclear in
// both. No transaction at all counts as settled.
bool unsettled(const std::optional<routingTransaction>& tx) {
  return tx && (tx->status == "pending" || tx->status == "rollback_failed");
}

std::string intentsPath(const Server& s) {
  return s.StateDir.empty() ? kEthernetProfileIntents : s.StateDir + "/" + kEthernetProfileIntents;
}

// One record of `ip -j address show dev`, as far as the candidate test reads it.
struct addressInfo {
  std::string scope;  // "scope"
};
struct addressRecord {
  std::string ifname;                  // "ifname"
  std::vector<addressInfo> addrInfo;  // "addr_info"
};

Status decodeValue(const json::Value& v, addressInfo& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("scope", out.scope)});
}
Status decodeValue(const json::Value& v, addressRecord& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("ifname", out.ifname), json::member("addr_info", out.addrInfo)});
}

// A journal that does not exist yet reads as an empty one of format 1, while one that cannot be
// parsed or validated is an error. It is not replaced by an empty one, as that would lose the
// recorded UUIDs.
Result<ethernetProfileIntents> loadIntents(const Server& s) {
  const std::string path = intentsPath(s);
  if (s.EnableManagement) KIV_TRY(CheckRootPath(s.StateDir, false));
  const Error invalid(kInvalidJournal);
  auto bytes =
      readPrivateJournal(path, kEthernetIntentsReadLimit, invalid, s.EnableManagement, "Ethernet profile intents");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return ethernetProfileIntents{.format = 1, .profiles = std::map<std::string, ethernetProfileIntent>{}};
  ethernetProfileIntents j;
  // Starts from 0, which validateIntents refuses, so the 1 has to come from the file itself.
  j.format = 0;
  if (!strictJSON(**bytes, j)) return std::unexpected(invalid);
  KIV_TRY(validateIntents(j));
  return j;
}

}  // namespace

// Reduces the accepted spellings to one, lower case with colons, so that addresses can be compared
// as text. Both "00-1A-2B-3C-4D-5E" and "001a.2b3c.4d5e" become "00:1a:2b:3c:4d:5e". Anything else
// gives nullopt.
std::optional<std::string> sixByteMAC(std::string_view text) {
  std::vector<int> nibbles;
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    const char sep = text[2];
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Separators sit at 2, 5, 8, 11 and 14 and must all equal the first one, so a mix of colons
      // and hyphens is refused. The other 12 places are digits.
      if (i % 3 == 2) {
        if (text[i] != sep) return std::nullopt;
        continue;
      }
      nibbles.push_back(hexDigit(text[i]));
    }
  } else if (text.size() == 14 && text[4] == '.' && text[9] == '.') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i == 4 || i == 9) continue;
      nibbles.push_back(hexDigit(text[i]));
    }
  } else {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < nibbles.size(); ++i) {
    // Bad characters were stored as -1 above, and have to be caught before the value is used as an
    // index.
    if (nibbles[i] < 0) return std::nullopt;
    if (i != 0 && i % 2 == 0) out.push_back(':');
    out.push_back(kHex[nibbles[i]]);
  }
  return out;
}

// A journal without profiles is refused, not taken as empty. One bad entry refuses the whole
// journal, including when it belongs to another interface.
Status validateIntents(const ethernetProfileIntents& j) {
  if (j.format != 1 || !j.profiles || j.profiles->size() > kMaxEthernetIntents) return fail(kInvalidJournal);
  for (const auto& [name, intent] : *j.profiles) {
    if (!interfacePattern().matches(name) || !uuidPattern().matches(intent.uuid) || !sixByteMAC(intent.mac))
      return fail("invalid Ethernet profile intent");
  }
  return {};
}

// Changes nothing; it returns the adapter's MAC address in the form sixByteMAC gives, or the
// reason why the adapter may not be taken. Whatever cannot be read counts as a refusal.
Result<std::string> Server::newEthernetCandidate(const Context& ctx, const std::string& name) {
  if (!interfacePattern().matches(name) || name == "lo") return fail("select a physical Ethernet interface");
  auto ethernet = ethernetInterfaces(*this, ctx);
  if (!ethernet || !ethernet->contains(name)) return fail("select a managed Ethernet interface");
  // The one acceptable outcome is the error saying that the profile is missing. Success means
  // there is a profile already, and with another error it is unknown whether there is one.
  if (auto current = connectionForInterface(*this, ctx, name);
      current || !current.error().is(errMissingEthernetProfile))
    return fail("interface already has a profile or its configuration is unavailable");
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto link = links->find(name);
  // A link with a kind is a virtual one such as a bridge or VLAN, and one with a master already
  // belongs to another link.
  if (link == links->end() || !link->second.kind.empty() || !link->second.master.empty())
    return fail("only an independent Ethernet adapter can be prepared");
  auto mac = sixByteMAC(link->second.address);
  if (!mac) return fail("Ethernet hardware identity unavailable");
  auto current = roles();
  if (!current) return std::unexpected(current.error());
  // These two interfaces carry the access to the machine and its uplink, so a missing profile is
  // not replaced here with a fresh DHCP one.
  if (*current && (name == (*current)->managementInterface || name == (*current)->wanInterface))
    return fail("restore the existing management or WAN profile from the console");
  auto routing = routingRead(false);
  if (!routing || unsettled(routing->transaction) || (routing->active && routing->active->plan.owns(name)))
    return fail("interface belongs to routing or recovery is pending");
  auto listed = command(ctx, kIP, {"-j", "address", "show", "dev", name});
  if (listed.error) return std::unexpected(*listed.error);
  std::vector<addressRecord> records;
  json::DecodeOptions lenient;
  // The ip tool prints many more members than the two read here, so unknown ones must be let
  // through.
  lenient.refuseUnknown = false;
  if (!json::decode(listed.output, records, {}, lenient) || records.size() != 1 || records[0].ifname != name)
    return fail("interface address observation unavailable");
  // A global address was set up by something other than a profile found here, and a new profile
  // could replace it. Link-local addresses do not stand in the way.
  for (const auto& a : records[0].addrInfo)
    if (a.scope == "global") return fail("an interface with existing addresses requires its original profile");
  return *mac;
}

// Can be repeated: once the profile exists, a further call returns its configuration without
// touching the journal or NetworkManager.
Result<Request> Server::provisionEthernetProfile(const Context& ctx, const std::string& name,
                                                 const std::string& mac) {
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto link = links->find(name);
  auto seen = link == links->end() ? std::nullopt : sixByteMAC(link->second.address);
  // Guards against an adapter swapped under the same name since the caller saw it. A mac that
  // cannot be parsed gives nullopt, which equals no address, so it is refused as well.
  if (!seen || *seen != sixByteMAC(mac)) return fail("interface hardware changed; refresh before configuring it");

  Request config;
  auto existing = interfaceConfiguration(*this, ctx, name, config);
  if (existing) return config;
  // Creation goes on only when the profile is known to be missing; after another failure it might
  // add a second one.
  if (!existing.error().is(errMissingEthernetProfile)) return std::unexpected(existing.error());

  auto candidate = newEthernetCandidate(ctx, name);
  if (!candidate) return std::unexpected(candidate.error());
  auto journal = loadIntents(*this);
  if (!journal) return std::unexpected(journal.error());
  std::string uuid;
  // The recorded UUID is reused only for the same hardware. Another adapter under this name gets a
  // new UUID, and its entry replaces the old one.
  if (auto it = journal->profiles->find(name);
      it != journal->profiles->end() && it->second.mac == *candidate && uuidPattern().matches(it->second.uuid)) {
    uuid = it->second.uuid;
  } else {
    auto drawn = membershipUUID();
    if (!drawn) return std::unexpected(drawn.error());
    uuid = *drawn;
  }
  (*journal->profiles)[name] = ethernetProfileIntent{*candidate, uuid};
  // Counted after the insertion, so an interface already in a full journal can still be retried.
  // When this refuses, the file on disk is unchanged.
  if (journal->profiles->size() > kMaxEthernetIntents) return fail("too many Ethernet profile intents");
  // The intent is on disk before the profile exists: a creation that fails
  // half-way is retried with the same UUID.
  KIV_TRY(atomicFile(intentsPath(*this), json::encode(toValue(*journal)), 0600));

  // The MAC address binds the profile to this adapter and not just to its name. With autoconnect
  // off, adding the profile does not by itself bring the link up with DHCP.
  auto added = nm(ctx, {"connection", "add", "type", "ethernet", "con-name", kEthernetProfilePrefix + name,
                        "ifname", name, "connection.uuid", uuid, "802-3-ethernet.mac-address", *candidate,
                        "connection.autoconnect", "no", "ipv4.method", "auto", "ipv4.never-default", "no",
                        "ipv6.method", "disabled"});
  if (!added.ok()) return fail("could not prepare the Ethernet profile; refresh and retry");
  // Read back so that the caller gets what NetworkManager now holds. If this fails, the profile
  // remains and the next call finds it.
  KIV_TRY(interfaceConfiguration(*this, ctx, name, config));
  return config;
}

namespace {

struct ethernetProfileRequest {
  std::string interface;
  std::string mac;
};

Status decodeValue(const json::Value& v, ethernetProfileRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("interface", out.interface), json::member("mac", out.mac)});
}

}  // namespace

void Server::ethernetProfileRoute(const Context& ctx, platform::http::Response& res, platform::http::Request& req,
                                  const std::optional<Transaction>& tx) {
  if (req.method() != "POST") return fail(res, 405, Error("POST required"));
  ethernetProfileRequest body;
  if (!decode(res, req, body)) return;
  auto mac = sixByteMAC(body.mac);
  // Done before any state is read, so a malformed request gets 400 even while a change is pending.
  if (!interfacePattern().matches(body.interface) || !mac)
    return fail(res, 400, Error("valid Ethernet interface and MAC address required"));
  if (tx && tx->status == "pending") return fail(res, 409, Error("finish the pending network change first"));
  auto routing = routingRead(true);
  // A state that cannot be read is treated like one in recovery, here and for the SSL VPN below.
  if (!routing || unsettled(routing->transaction) ||
      (routing->active && routing->active->plan.owns(body.interface)))
    return fail(res, 409, Error("finish routing recovery or edit this interface in routing"));
  auto tls = tlsLoad();
  if (!tls || (tls->transaction && (tls->transaction->status == "pending" ||
                                    tls->transaction->status == "rollback_failed")))
    return fail(res, 409, Error("finish SSL VPN recovery first"));
  // An error means that the slot is not available. On success the value says whether this call has
  // to release it, so from here on there must be no return before the end.
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  if (auto config = provisionEthernetProfile(ctx, body.interface, *mac); !config) {
    fail(res, 409, config.error());
  } else {
    // Answers with the address in its reduced form, which may differ from the spelling in the
    // request.
    reply(res, 200, json::Value{{"interface", body.interface}, {"mac", *mac}, {"config", toValue(*config)}});
  }
  (void)res.send();
  // Released after the answer has been sent, and after a failed creation too.
  if (*took) releaseMaintenance(MaintenanceHolder::operation);
}

Status decodeValue(const json::Value& v, ethernetProfileIntent& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("mac", out.mac), json::member("uuid", out.uuid)});
}

// Reads the member names that toValue writes; if one side changes alone, journals already on disk
// no longer load.
Status decodeValue(const json::Value& v, ethernetProfileIntents& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("format", out.format), json::member("profiles", out.profiles)});
}

json::Value toValue(const ethernetProfileIntent& i) { return json::Value{{"mac", i.mac}, {"uuid", i.uuid}}; }

// Missing profiles are written as an empty object, because validateIntents would refuse the
// journal on the next reading if the member were absent.
json::Value toValue(const ethernetProfileIntents& j) {
  json::Value profiles = json::Value::object();
  if (j.profiles)
    for (const auto& [name, intent] : *j.profiles) profiles[name] = toValue(intent);
  return json::Value{{"format", j.format}, {"profiles", std::move(profiles)}};
}

}  // namespace kiv::hostnetwork
