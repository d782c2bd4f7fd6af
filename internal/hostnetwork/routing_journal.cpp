// The routing journal's records, its format number, its checks, its reader and
// writer, and the client views of its records.
#include "hostnetwork/routing_journal.h"

#include <sys/stat.h>

#include <cerrno>

#include "hostnetwork/patterns.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transaction.h"
#include "platform/encoding.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {


// An empty StateDir gives a path relative to the working directory. routingRead and routingSave
// turn the same empty value into "." for their directory checks, so the two defaults must keep
// naming one place.
std::string journalPath(const Server& s) {
  return s.StateDir.empty() ? "routing.json" : s.StateDir + "/routing.json";
}


json::Value toValue(const std::string& s) { return json::Value(s); }

json::Value toValue(const routingDHCPLease& l) {
  return json::Value{{"address", l.address}, {"gateway", l.gateway}};
}

// Of the optional members, ready appears only when true and previous only when a lease is held
// there; the uuid and the current lease are written even when their strings are empty.
json::Value toValue(const routingDHCPProfile& p) {
  json::Value j{{"uuid", p.uuid}};
  if (p.ready) j["ready"] = true;
  j["lease"] = toValue(p.lease);
  if (p.previous) j["previous"] = toValue(*p.previous);
  return j;
}

// preexisting is written even when false, unlike the ready flag of a DHCP profile.
json::Value toValue(const routingFirewallRule& r) {
  return json::Value{{"zone", r.zone},
                     {"source", r.source},
                     {"destination", r.destination},
                     {"preexisting", r.preexisting}};
}

json::Value toValue(const routingManagementFirewallRule& r) {
  return json::Value{{"zone", r.zone},
                     {"source", r.source},
                     {"address", r.address},
                     {"port", r.port},
                     {"preexisting", r.preexisting}};
}

// The file-local toValue overloads must stay above this template. Argument-dependent lookup at
// instantiation does not search the unnamed namespace, nor this one for std::string, so an
// overload moved below would not be found. Types whose toValue is declared in kiv::hostnetwork
// itself are found through their arguments.
template <class T>
json::Value mapValue(const std::map<std::string, T>& m) {
  // Starting from object() makes an empty map encode as {}, which matters for baselines, written
  // without an emptiness test.
  json::Value o = json::Value::object();
  for (const auto& [k, e] : m) o[k] = toValue(e);
  return o;
}

template <class T>
json::Value listValue(const std::vector<T>& l) {
  json::Value a = json::Value::array();
  for (const auto& e : l) a.push_back(toValue(e));
  return a;
}

// A plan that needs the extended BGP journal: BIRD, or neighbour names,
// multihop or source addresses.
bool extendedBGP(const RoutingPlan& plan) {
  // One neighbour with one such setting in any BGP instance is enough. A multihopTTL of 0 and
  // empty strings count as not set.
  for (const auto& b : plan.bgp) {
    if (b.backend == "bird") return true;
    for (const auto& n : b.neighbors) {
      if (!n.name.empty() || n.multihopTTL != 0 || !n.sourceAddress.empty()) return true;
    }
  }
  return false;
}

// An empty name is never in a VRF and is not looked up; an empty answer from memberVRF also means
// no.
bool inVRF(const RoutingPlan& plan, const std::string& name) {
  return !name.empty() && !plan.memberVRF(name).empty();
}

bool defaultVLAN(const RoutingPlan& plan) {
  for (const auto& v : plan.vlans) {
    if (v.vrf.empty()) return true;
  }
  return false;
}

// Collects up to three records: active, request and previous. The pointers lead into s, so they
// hold only while s lives and its optionals are not reassigned.
std::vector<const routingRecord*> considered(const routingState& s) {
  std::vector<const routingRecord*> out;
  if (s.active) out.push_back(&*s.active);
  // The transaction's status is not looked at: the request of a rolled back transaction is still
  // in the file, so its plan still counts towards the format.
  if (s.transaction) {
    out.push_back(&s.transaction->request);
    if (s.transaction->previous) out.push_back(&*s.transaction->previous);
  }
  return out;
}

// Stops at the first plan that matches. A state with neither an active record nor a transaction
// gives false, which is how an empty state comes to format 1.
template <class Pred>
bool anyPlan(const routingState& s, Pred pred) {
  for (const routingRecord* r : considered(s)) {
    if (pred(r->plan)) return true;
  }
  return false;
}

// The format the journal had before management and WAN could move into a VRF.
std::int64_t legacyFormat(const routingState& s) { return anyPlan(s, defaultVLAN) ? 2 : 1; }

Status validateTransaction(const routingTransaction& tx, bool production) {
  // The id must decode to exactly 32 bytes, which is 43 characters of unpadded base64url. A
  // transaction without a deadline is refused here too, whatever its status.
  auto id = platform::base64URLDecode(tx.id);
  if (!id || id->size() != 32 || !ownerPattern().matches(tx.owner) || !tx.expiresAt)
    return fail("invalid routing recovery identity");
  if (tx.status != "pending" && tx.status != "confirmed" && tx.status != "rolled_back" &&
      tx.status != "rollback_failed")
    return fail("invalid routing recovery status");
  // The request and the record it replaces pass the same full check as the active record, so one
  // bad record makes the whole journal unreadable.
  KIV_TRY(validateRoutingRecord(tx.request, production));
  if (tx.previous) KIV_TRY(validateRoutingRecord(*tx.previous, production));
  return {};
}

// The journal's bytes read and checked, as start-up reads them.
Result<routingState> decodeJournal(std::string_view bytes, bool production) {
  routingState state;
  KIV_TRY(strictJSON(bytes, state));
  // The range is checked before routingStateFormat is asked, because that function takes a stored
  // 3, 4 or 5 into account.
  if (state.format < 1 || state.format > 5) return fail("unsupported routing state version");
  // A stored 4 with plain plans computes 4 and passes; a stored 3 with a BIRD plan computes 4 and
  // is refused; a stored 2 without a main-table VLAN computes 1 and is refused. A stored 1 with
  // management in a VRF computes 3, but its legacy format is 1, so it is taken.
  const std::int64_t computed = routingStateFormat(state);
  // Journals written before management and WAN could move into a VRF carry the
  // format their plans had then; they are taken as they are and raised on write.
  if (state.format != computed && !(computed == 3 && legacyFormat(state) == state.format))
    return fail("routing state capability does not match its plans");
  if (state.active) KIV_TRY(validateRoutingRecord(*state.active, production));
  if (state.transaction) KIV_TRY(validateTransaction(*state.transaction, production));
  // Both checks below run without a transaction as well and then get a null pointer.
  const routingTransaction* tx = state.transaction ? &*state.transaction : nullptr;
  KIV_TRY(routingTLSJournalValid(tx));
  KIV_TRY(routingDHCPAllowanceValid(tx));
  return state;
}

// Creates only the last path component, so a missing parent is an error. A path that already
// exists is accepted as it is, with its mode unchanged.
Status makeStateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::fromErrno("mkdir " + dir, errno));
  return {};
}

}  // namespace

// ---- Format and checks ----

std::int64_t routingStateFormat(const routingState& s) {
  // Tested from the highest format down, so a state that meets several conditions gets the
  // largest: a BIRD plan together with tlsBefore gives 5. Reading s.format itself is what keeps 3,
  // 4 and 5 from going back after the record that needed them is gone.
  if (s.format == 5 || (s.transaction && s.transaction->tlsBefore)) return 5;
  if (s.format == 4 || anyPlan(s, extendedBGP)) return 4;
  if (s.format == 3 || (s.transaction && !s.transaction->allowUnreadyDHCP.empty()) ||
      anyPlan(s, [](const RoutingPlan& p) { return inVRF(p, p.management) || inVRF(p, p.wan); }))
    return 3;
  // 1 and 2 follow the plans alone: a state stored as 2 is written as 1 once no considered plan
  // has a VLAN without a VRF.
  return anyPlan(s, defaultVLAN) ? 2 : 1;
}

Status validateRoutingRecord(const routingRecord& r, bool production) {
  // Validate has an error type of its own, so the inner error is taken out by hand instead of
  // through KIV_TRY.
  if (auto v = r.Validate(); !v) return std::unexpected(v.error().error());
  KIV_TRY(validateFirewall(r));
  KIV_TRY(validateDHCP(r));
  // Callers in this file pass EnableManagement as production, so a server without it accepts a
  // record with management in a VRF and no rules for it.
  if (production && inVRF(r.plan, r.plan.management) && r.managementFirewall.empty())
    return fail("missing management firewall recovery");
  KIV_TRY(routingManagementFirewallValidate(&r));
  KIV_TRY(validateMembership(r));
  if (!routingProtocolIdentityValid(r)) return fail("invalid routing protocol recovery identity");
  const auto ports = r.plan.physical();
  // Equal counts plus a hit for each port rule out stray baselines, given that physical() lists a
  // port once. With ports eth1 and eth2 and baselines eth1 and eth9 the counts agree, but the
  // lookup of eth2 fails.
  if (r.baselines.size() != ports.size()) return fail("incomplete routing recovery baseline");
  for (const auto& port : ports) {
    auto it = r.baselines.find(port);
    if (it == r.baselines.end() || !uuidPattern().matches(it->second.uuid))
      return fail("invalid routing recovery profile");
  }
  return {};
}

// ---- The file ----

Result<routingState> Server::routingRead(bool migrate) {
  const std::string dir = StateDir.empty() ? "." : StateDir;
  const std::string path = journalPath(*this);
  // The directory is checked before the file in it is opened, and only when management is enabled.
  if (EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  auto bytes = readPrivateJournal(path, kRoutingJournalReadLimit, Error("invalid private routing journal"),
                                  EnableManagement, "routing journal");
  if (!bytes) return std::unexpected(bytes.error());
  // A successful read without content gives an empty state in format 1; nothing is written to disk
  // for it.
  if (!*bytes) return routingState{.format = 1};

  auto state = decodeJournal(**bytes, EnableManagement);
  if (!state) return state;
  // decodeJournal lets a differing format through only for the older journals, so this save raises
  // 1 or 2 to 3. If it fails, the read fails with it. With migrate false the file is left alone
  // and the state keeps its old format.
  if (migrate && state->format != routingStateFormat(*state)) KIV_TRY(routingSave(*state));
  return state;
}

Status Server::routingSave(routingState& state) {
  // Set before encoding because the format is part of the bytes. The caller's state is changed
  // even if a later step fails.
  state.format = routingStateFormat(state);
  const std::string dir = StateDir.empty() ? "." : StateDir;
  // The directory has to exist before CheckRootPath can look at it, so a first save creates it
  // here.
  KIV_TRY(makeStateDir(dir));
  if (EnableManagement) KIV_TRY(CheckRootPath(dir, false));
  const std::string bytes = encodeRoutingState(state);
  // The write limit of 256000 bytes lies 6144 below the read limit, so a journal that is written
  // also fits the reader.
  if (bytes.size() > kRoutingJournalWriteLimit)
    return fail("routing recovery journal exceeds safe size limit");
  // A journal the next start could not read would stop every routing operation
  // and the start itself: what the reader refuses is never written.
  if (auto back = decodeJournal(bytes, EnableManagement); !back) return std::unexpected(back.error());
  // Reached only after each check has passed, so a refused state leaves the previous journal in
  // place.
  return atomicFile(journalPath(*this), bytes, 0600);
}

std::string encodeRoutingState(const routingState& state) { return json::encode(toValue(state)); }

// ---- Client views ----

json::Value routingSummary(const routingRecord* r) {
  if (!r) return nullptr;
  json::Value dhcp = json::Value::array();
  for (const auto& vlan : r->plan.vlans) {
    if (vlan.ipv4Method != "dhcp") continue;
    // A DHCP VLAN with no journaled profile is still listed, with empty address and gateway and
    // ready false.
    routingDHCPProfile p;
    if (auto it = r->dhcp.find(vlan.name); it != r->dhcp.end()) p = it->second;
    dhcp.push_back(json::Value{{"interface", vlan.name},
                               {"address", p.lease.address},
                               {"gateway", p.lease.gateway},
                               {"ready", p.ready}});
  }
  // Plan, baselines, firewall rules and profile UUIDs are left out of this view. The scope is a
  // fixed text, not taken from the record.
  return json::Value{{"revision", r->revision},
                     {"configDigest", r->configDigest},
                     {"renderDigest", r->renderDigest},
                     {"ownership", toValue(r->ownership)},
                     {"scope", "standalone-vrf-vlan"},
                     {"dhcp", std::move(dhcp)}};
}

json::Value routingPublic(const routingTransaction* tx) {
  if (!tx) return nullptr;
  // The request's summary is the base object, so the transaction's own members stand beside
  // revision and digests at the same level. Owner and previous record are not shown.
  json::Value j = routingSummary(&tx->request);
  j["id"] = tx->id;
  j["status"] = tx->status;
  j["applied"] = tx->applied;
  j["expiresAt"] = journalTimeText(tx->expiresAt);
  if (!tx->error.empty()) j["error"] = tx->error;
  return j;
}

// ---- JSON ----

Status decodeValue(const json::Value& v, routingDHCPLease& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("address", out.address), json::member("gateway", out.gateway)});
}

Status decodeValue(const json::Value& v, routingDHCPProfile& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("uuid", out.uuid), json::member("ready", out.ready),
                           json::member("lease", out.lease), json::member("previous", out.previous)});
}

Status decodeValue(const json::Value& v, routingFirewallRule& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("zone", out.zone), json::member("source", out.source),
                           json::member("destination", out.destination),
                           json::member("preexisting", out.preexisting)});
}

Status decodeValue(const json::Value& v, routingManagementFirewallRule& out,
                   const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("zone", out.zone), json::member("source", out.source),
                           json::member("address", out.address), json::member("port", out.port),
                           json::member("preexisting", out.preexisting)});
}

Status decodeValue(const json::Value& v, routingRecord& out, const json::DecodeOptions& o) {
  // The request's members are listed together with the record's own because both share the top
  // level of the JSON. A new field needs an entry here and in toValue, or it is lost at the next
  // read.
  return json::readObject(
      v, o,
      {json::member("revision", out.revision), json::member("configDigest", out.configDigest),
       json::member("renderDigest", out.renderDigest), json::member("ownership", out.ownership),
       json::member("plan", out.plan), json::member("baselines", out.baselines),
       json::member("profiles", out.profiles), json::member("controllers", out.controllers),
       json::member("managementFirewall", out.managementFirewall),
       json::member("firewall", out.firewall), json::member("dhcp", out.dhcp),
       json::member("routeProtocol", out.routeProtocol),
       json::member("routeProtocolMigration", out.routeProtocolMigration)});
}

Status decodeValue(const json::Value& v, routingTransaction& out, const json::DecodeOptions& o) {
  // expiresAt goes through timeMember, the counterpart of journalTimeText on the writing side; the
  // other members use the plain form.
  return json::readObject(
      v, o,
      {json::member("tlsBefore", out.tlsBefore), json::member("tlsAfter", out.tlsAfter),
       json::member("commitImmediately", out.commitImmediately),
       json::member("allowUnreadyDHCP", out.allowUnreadyDHCP),
       json::member("noNetworkChange", out.noNetworkChange), json::member("id", out.id),
       json::member("owner", out.owner), json::member("status", out.status),
       json::member("applied", out.applied), timeMember("expiresAt", out.expiresAt),
       json::member("request", out.request), json::member("previous", out.previous),
       json::member("error", out.error)});
}

Status decodeValue(const json::Value& v, routingState& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("recoveryError", out.recoveryError),
                           json::member("format", out.format), json::member("active", out.active),
                           json::member("transaction", out.transaction)});
}

json::Value toValue(const routingRecord& r) {
  // The cast selects the overload for the base type. Without it the call would pick this same
  // function and recurse without end.
  json::Value j = toValue(static_cast<const RoutingRequest&>(r));
  j["baselines"] = mapValue(r.baselines);
  if (!r.profiles.empty()) j["profiles"] = mapValue(r.profiles);
  if (!r.controllers.empty()) j["controllers"] = mapValue(r.controllers);
  if (!r.managementFirewall.empty()) j["managementFirewall"] = listValue(r.managementFirewall);
  if (!r.firewall.empty()) j["firewall"] = listValue(r.firewall);
  if (!r.dhcp.empty()) j["dhcp"] = mapValue(r.dhcp);
  if (r.routeProtocol != 0) j["routeProtocol"] = r.routeProtocol;
  if (r.routeProtocolMigration) j["routeProtocolMigration"] = true;
  return j;
}

json::Value toValue(const routingTransaction& t) {
  json::Value j = json::Value::object();
  if (t.tlsBefore) j["tlsBefore"] = toValue(*t.tlsBefore);
  if (t.tlsAfter) j["tlsAfter"] = toValue(*t.tlsAfter);
  if (t.commitImmediately) j["commitImmediately"] = true;
  if (!t.allowUnreadyDHCP.empty()) j["allowUnreadyDHCP"] = mapValue(t.allowUnreadyDHCP);
  if (t.noNetworkChange) j["noNetworkChange"] = true;
  j["id"] = t.id;
  j["owner"] = t.owner;
  j["status"] = t.status;
  // Written even when false, unlike commitImmediately and noNetworkChange.
  j["applied"] = t.applied;
  j["expiresAt"] = journalTimeText(t.expiresAt);
  j["request"] = toValue(t.request);
  if (t.previous) j["previous"] = toValue(*t.previous);
  if (!t.error.empty()) j["error"] = t.error;
  return j;
}

json::Value toValue(const routingState& s) {
  json::Value j = json::Value::object();
  if (!s.recoveryError.empty()) j["recoveryError"] = s.recoveryError;
  // Writes the format as the state holds it; routingSave computes it first, while a direct call of
  // encodeRoutingState does not.
  j["format"] = s.format;
  if (s.active) j["active"] = toValue(*s.active);
  if (s.transaction) j["transaction"] = toValue(*s.transaction);
  return j;
}

}  // namespace kiv::hostnetwork
