/*
 * Answers POST requests that ask what the host's routing and interfaces look like now.
 * Server::inspect decodes and validates the request, reads the routing state, chooses the record
 * and VRFs it concerns, and gathers "data" from ip, vtysh, BIRD or journalctl, or from the record
 * itself. inspectTextCommand runs a program under a size limit, and inspectCommand adds the demand
 * that its output be JSON. Data travels as JSON text, which inspectAnswer splices unparsed into
 * the reply, so whatever produces it must yield one complete JSON value.
 */
#include "hostnetwork/inspect.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

#include "hostnetwork/bgp_inspect_bird.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/server.h"
#include "hostnetwork/sorted_json.h"
#include "platform/ipv4.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
namespace http = platform::http;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// A prefix of the BGP table is looked up exactly: only the form that the table
// itself prints (host bits clear) can name one.
bool canonicalIPv4Prefix(std::string_view text) {
  // readIPv4 leaves i just past the address, where the slash must stand.
  std::size_t i = 0;
  std::uint32_t address = 0;
  if (!platform::readIPv4(text, i, address) || i >= text.size() || text[i] != '/') return false;
  auto length = platform::readIPv4PrefixLength(text.substr(i + 1));
  if (!length) return false;
  const std::uint32_t mask = *length == 0 ? 0 : ~std::uint32_t{0} << (32 - *length);
  return (address & ~mask) == 0;
}

template <std::size_t N>
bool oneOf(std::string_view kind, const std::array<std::string_view, N>& kinds) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

// Kinds that take an optional VRF; leaving it empty selects all that apply.
constexpr std::array<std::string_view, 4> kPerVRF{"bgp", "routes", "bgp-summary", "bgp-neighbors"};
constexpr std::array<std::string_view, 4> kHostWide{"vrfs", "bgp-logs", "interfaces", "configuration"};
// The per-VRF kinds that need a BGP instance in the plan. "routes" is missing on purpose: a VRF
// without BGP still has a routing table to show.
constexpr std::array<std::string_view, 3> kBGPKinds{"bgp", "bgp-summary", "bgp-neighbors"};

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kJournalctl[] = "/usr/bin/journalctl";
// The vty sockets of the private zebra and bgpd.
constexpr char kFRRVtySocket[] = "/run/frr/kiv";
// One budget for the whole request: inspect derives a single context from it, so with several VRFs
// the commands share these five seconds.
constexpr auto kInspectDeadline = std::chrono::seconds(5);

// Replaces whatever error the gathering step returned, so the client sees this text and not the
// particular cause.
constexpr char kUnavailable[] = "live inspection unavailable or output invalid";

// Returns a view into s, which must outlive it. For "  ab " the first kept index is 2 and the last
// is 3, giving two characters; an all-blank input gives an empty view.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

// A listing parsed for reading only; invalid UTF-8 cannot reach here from the
// runners, which want valid JSON.
Result<json::Value> parseOutput(std::string_view text) { return json::parse(text); }

// The inspected record: a pending transaction already applied to the host is
// what runs now, unconfirmed; anything else leaves the active record.
struct Inspected {
  // Borrowed from the routingState given to inspected(), which must stay alive while this is used.
  // Null when there is neither an applied pending transaction nor an active record.
  const routingRecord* record = nullptr;
  bool confirmed = true;
};

// Both conditions on the transaction matter: one that is pending but not yet applied has not
// changed the host, so the active record is still the one to show.
Inspected inspected(const routingState& state) {
  if (state.transaction && state.transaction->status == "pending" && state.transaction->applied)
    return {&state.transaction->request, false};
  return {state.active ? &*state.active : nullptr, true};
}

bool namedByBGP(const RoutingPlan& plan, std::string_view vrf) {
  for (const auto& b : plan.bgp)
    if (b.vrf == vrf) return true;
  return false;
}

// Null means that BIRD does not serve this VRF, and perVRF then asks FRR. The pointer refers into
// plan.
const RoutingBGP* birdInstance(const RoutingPlan& plan, std::string_view vrf) {
  for (const auto& b : plan.bgp)
    if (b.vrf == vrf && b.backend == "bird") return &b;
  return nullptr;
}

// With no record the data is a JSON null, not an error.
json::Value configurationRecord(const Inspected& in) {
  if (in.record == nullptr) return nullptr;
  return {{"plan", toValue(in.record->plan)},
          {"revision", in.record->revision},
          {"configDigest", in.record->configDigest},
          {"confirmed", in.confirmed}};
}

}  // namespace

// The prefix is checked first and for all kinds, so a prefix sent with "routes" is refused with
// the prefix message. It needs the kind "bgp" and a named VRF, and perVRF later puts it unquoted
// into vtysh's command text, so it must have passed here.
Status InspectRequest::Validate() const {
  if (!Prefix.empty() && (Kind != "bgp" || VRF.empty() || !canonicalIPv4Prefix(Prefix)))
    return fail("BGP prefix inspection requires a configured VRF and canonical IPv4 prefix");
  if (oneOf(Kind, kPerVRF)) {
    if (!VRF.empty() && !interfacePattern().matches(VRF)) return fail("invalid inspection VRF");
    return {};
  }
  if (oneOf(Kind, kHostWide)) {
    if (!VRF.empty()) return fail("this inspection does not accept a VRF");
    return {};
  }
  return fail("unsupported inspection kind");
}

Status decodeValue(const json::Value& v, InspectRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("kind", out.Kind), json::member("vrf", out.VRF),
                           json::member("prefix", out.Prefix)});
}

// Leaves out an empty vrf or prefix, since Validate treats empty as not given.
json::Value toValue(const InspectRequest& r) {
  json::Value v{{"kind", r.Kind}};
  if (!r.VRF.empty()) v["vrf"] = r.VRF;
  if (!r.Prefix.empty()) v["prefix"] = r.Prefix;
  return v;
}

// Runs through the Run hook when one is set and otherwise starts the process itself. Either way a
// failure, an expired context or too much output ends in the same error, and partial output is not
// returned.
Result<std::string> Server::inspectTextCommand(const platform::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args) {
  std::string output;
  bool ok = false;
  if (Run) {
    auto r = Run(ctx, program, args);
    ok = r.ok();
    output = std::move(r.output);
  } else {
    platform::ProcessOptions o;
    // The C locale keeps the programs' text untranslated for whatever parses it.
    o.addEnv = {"LC_ALL=C"};
    // Error output is kept out of the result, because a warning mixed into it would spoil the
    // JSON.
    o.mergeOutput = false;
    o.discardErrorOutput = true;
    o.outputLimit = kInspectOutputLimit;
    auto r = platform::runProcess(ctx, program, args, o);
    // Output cut at the limit counts as failure, even if the program itself ended well.
    ok = !r.error && !r.truncated;
    output = std::move(r.output);
  }
  // The size is tested again for the Run hook, which is not given the limit.
  if (!ok || ctx.done() || output.size() > kInspectOutputLimit)
    return fail("live inspection unavailable or output invalid");
  return output;
}

std::string inspectCompact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    // A backslash is copied together with the character after it. Otherwise the quote in \" would
    // seem to end the string, and blanks after it would be lost.
    if (c == '\\' && i + 1 < text.size()) {
      out += c;
      out += text[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. One escape replaces all three bytes,
      // so i skips two here and the loop steps over the third.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Encodes kind and vrf but inserts data as it is. For "routes", "blue" and {} the result is
// {"kind":"routes","vrf":"blue","source":"live","data":{}}. "configuration" is marked as applied
// intent because it comes from the stored record, not from a command.
std::string inspectAnswer(std::string_view kind, std::string_view vrf, std::string_view data) {
  std::string out = "{\"kind\":" + json::encode(json::Value(kind));
  if (!vrf.empty()) out += ",\"vrf\":" + json::encode(json::Value(vrf));
  out += ",\"source\":";
  out += kind == "configuration" ? "\"applied-intent\"" : "\"live\"";
  out += ",\"data\":";
  out += data;
  out += '}';
  return out;
}

// Rewrites ip's address listing with IPv4 addresses alone and members in name order. One malformed
// link or address rejects the whole listing, so a caller does not get a partial inventory.
Result<json::Value> inspectInterfaceList(std::string_view listing) {
  auto parsed = parseOutput(listing);
  if (!parsed || !parsed->is_array()) return fail("invalid interface inventory");
  json::Value out = json::Value::array();
  for (const auto& link : *parsed) {
    if (!link.is_object()) return fail("invalid interface inventory");
    // Stays an empty array when addr_info is missing or null, so each link in the result has that
    // member.
    json::Value inet = json::Value::array();
    if (auto a = link.find("addr_info"); a != link.end() && !a->is_null()) {
      if (!a->is_array()) return fail("invalid interface addresses");
      for (const auto& address : *a) {
        if (!address.is_object() && !address.is_null()) return fail("invalid interface addresses");
        // For a null address, end() is just a placeholder: the next test checks is_object first
        // and so never dereferences it. A null address is therefore reported as a bad family.
        const auto family = address.is_object() ? address.find("family") : address.end();
        if (!address.is_object() || family == address.end() || !family->is_string())
          return fail("invalid interface address family");
        if (family->get_ref<const std::string&>() != "inet") continue;
        // Each address record is written with its members in name order, as
        // the link is; what they hold is passed on as printed.
        std::map<std::string, const json::Value*> members;
        for (auto m = address.begin(); m != address.end(); ++m) members[m.key()] = &*m;
        json::Value kept = json::Value::object();
        for (const auto& [k, v] : members) kept[k] = *v;
        inet.push_back(std::move(kept));
      }
    }
    std::map<std::string, const json::Value*> members;
    for (auto m = link.begin(); m != link.end(); ++m) members[m.key()] = &*m;
    // Replaces the link's own address list, or adds one, at its place in name order. The map holds
    // pointers, so inet and the parsed listing must live until kept has copied them.
    members["addr_info"] = &inet;
    json::Value kept = json::Value::object();
    for (const auto& [k, v] : members) kept[k] = *v;
    out.push_back(std::move(kept));
  }
  return out;
}

// Expects one JSON object a line. Blank lines are skipped, blank output gives an empty array, and
// one line that is not an object fails the whole call.
Result<json::Value> inspectLogEntries(std::string_view output) {
  json::Value out = json::Value::array();
  output = trimmed(output);
  std::size_t at = 0;
  while (at < output.size()) {
    // A last line without a line feed ends at the size of the text. For "{}\n{}" the ends are 2
    // and 5, and at then becomes 6, which stops the loop.
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string_view line = trimmed(output.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    json::ParseOptions p;
    // Log messages may hold arbitrary bytes; replacing bad ones keeps a single odd message from
    // failing the whole listing.
    p.invalidUTF8 = json::InvalidUTF8::Replace;
    auto v = json::parse(line, p);
    if (!v || !v->is_object()) return fail("invalid BGP log output");
    json::Value entry = json::Value::object();
    for (const char* name : {"__REALTIME_TIMESTAMP", "_SYSTEMD_UNIT", "MESSAGE"}) {
      auto m = v->find(name);
      // journalctl prints a field with unprintable bytes as an array of numbers. Such a field is
      // left out, while the entry keeps its others.
      if (m == v->end() || !m->is_string()) continue;
      const auto& text = m->get_ref<const std::string&>();
      // A cut inside a UTF-8 sequence leaves bytes the encoder writes as U+FFFD.
      entry[name] = text.substr(0, kInspectLogFieldLimit);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<json::Value> Server::inspectInterfaces(const Context& ctx) {
  auto listing = inspectCommand(ctx, kIP, {"-j", "address", "show"});
  if (!listing) return std::unexpected(listing.error());
  return inspectInterfaceList(*listing);
}

// Runs journalctl here and not through inspectTextCommand, to keep the environment unchanged and
// to give an error of its own. The 100 lines are shared by the three units together.
Result<json::Value> Server::inspectBGPLogs(const Context& ctx) {
  const std::vector<std::string> args{"--no-pager", "--output=json", "--lines=100", "--unit=kiv-bgpd.service",
                                      "--unit=kiv-zebra.service", "--unit=kiv-bird.service"};
  std::string output;
  bool ok = false;
  if (Run) {
    auto r = Run(ctx, kJournalctl, args);
    ok = r.ok();
    output = std::move(r.output);
  } else {
    // The daemon's own environment: journalctl's JSON does not depend on the locale.
    platform::ProcessOptions o;
    o.mergeOutput = false;
    o.discardErrorOutput = true;
    o.outputLimit = kInspectOutputLimit;
    auto r = platform::runProcess(ctx, kJournalctl, args, o);
    ok = !r.error && !r.truncated;
    output = std::move(r.output);
  }
  if (!ok || ctx.done() || output.size() > kInspectOutputLimit) return fail("BGP logs are unavailable");
  return inspectLogEntries(output);
}

namespace {

// "data" of the per-VRF kinds: each selected VRF's output in turn, under one
// limit for all of them together; the VRFs in name order, or the named one's
// output alone.
Result<std::string> perVRF(Server& s, const Context& ctx, const InspectRequest& r, const RoutingPlan& plan,
                           const std::vector<const RoutingVRF*>& vrfs) {
  // The map puts the VRFs in name order whatever their order in the plan.
  std::map<std::string, std::string> outputs;
  std::size_t total = 0;
  for (const RoutingVRF* vrf : vrfs) {
    Result<std::string> out;
    if (r.Kind == "routes") {
      out = s.inspectCommand(ctx, kIP, {"-j", "-4", "route", "show", "table", std::to_string(vrf->table)});
    } else if (const RoutingBGP* bird = birdInstance(plan, vrf->name)) {
      // The prefix lookup needs no kind, since Validate accepts a prefix for "bgp" alone.
      out = r.Prefix.empty() ? s.inspectBIRD(ctx, r.Kind, *bird) : s.inspectBIRDPrefix(ctx, r.Prefix, *bird);
    } else {
      // FRR's neighbour listing takes the address family without the
      // subsequent one: "ipv4 unicast neighbors" is an incomplete command.
      std::string text = "show bgp vrf " + vrf->name + (r.Kind == "bgp-neighbors" ? " ipv4" : " ipv4 unicast");
      if (!r.Prefix.empty()) text += " " + r.Prefix;
      if (r.Kind == "bgp-summary") text += " summary";
      if (r.Kind == "bgp-neighbors") text += " neighbors";
      text += " json";
      out = s.inspectCommand(ctx, kFRRVtysh,
                             {"--vty_socket", kFRRVtySocket, "--config_dir", s.frrDir(), "-d", "bgpd", "-c", text});
    }
    // One VRF that cannot be read fails the whole answer, so a missing VRF is never passed off as
    // an empty one.
    if (!out) return std::unexpected(out.error());
    total += out->size();
    outputs[vrf->name] = std::move(*out);
    // Checked after each VRF, so no further commands run once the sum is too large.
    if (total > kInspectOutputLimit) return fail("inspection output exceeds limit");
  }
  // begin() needs at least one output: inspect refuses a named VRF that selected nothing before it
  // calls this.
  if (!r.VRF.empty()) return inspectCompact(outputs.begin()->second);
  std::string data = "{";
  for (const auto& [name, out] : outputs) {
    if (data.size() > 1) data += ',';
    data += json::encode(json::Value(name)) + ':' + inspectCompact(out);
  }
  return data + '}';
}

// "data" of the VRF devices: the plan's own VRFs as they are live, in the
// listing's order.
Result<std::string> ownedVRFs(Server& s, const Context& ctx, const routingRecord* record) {
  // -d adds the link-type details, such as a VRF's table, to the listing.
  auto listing = s.inspectCommand(ctx, kIP, {"-N", "-d", "-j", "link", "show"});
  if (!listing) return std::unexpected(listing.error());
  auto links = decodeRoutingLinkList(*listing);
  if (!links) return std::unexpected(links.error());
  json::Value out = json::Value::array();
  if (record != nullptr) {
    const routingLinkMap expected = routingExpected(record->plan);
    for (const auto& l : *links) {
      // A device with a planned name is still left out if the plan expects another kind there or
      // its live settings don't match.
      auto e = expected.find(l.name);
      if (e != expected.end() && e->second.kind == "vrf" && routingMatches(l, e->second)) out.push_back(toValue(l));
    }
  }
  return json::encode(out);
}

}  // namespace

// The checks run from cheapest to dearest, and no command starts on the host until the method,
// body, request, recovery state and VRF have passed.
void Server::inspect(const Context& dispatcherCtx, http::Response& res, http::Request& req) {
  if (req.method() != "POST") return fail(res, 405, Error("POST required"));
  InspectRequest r;
  if (!decode(res, req, r)) return;
  if (auto valid = r.Validate(); !valid) return fail(res, 400, valid.error());
  auto state = routingRead(true);
  if (!state || !state->recoveryError.empty()) return fail(res, 503, Error("routing recovery state unavailable"));

  // This and vrfs hold pointers into *state, so state must stay in scope until the answer is
  // built.
  const Inspected in = inspected(*state);
  std::vector<const RoutingVRF*> vrfs;
  if (in.record != nullptr) {
    const RoutingPlan& plan = in.record->plan;
    for (const auto& v : plan.vrfs) {
      if (!r.VRF.empty() && v.name != r.VRF) continue;
      if (oneOf(r.Kind, kBGPKinds) && !namedByBGP(plan, v.name)) continue;
      vrfs.push_back(&v);
    }
  }
  // Also covers a VRF that exists but has no BGP instance when a BGP kind is asked for. Without a
  // named VRF an empty selection is fine and yields {}.
  if (!r.VRF.empty() && vrfs.empty()) return fail(res, 400, Error("VRF is not configured for this inspection"));

  // The clock starts here, so time spent reading the request and the state does not count against
  // the commands.
  const Context ctx = dispatcherCtx.withTimeout(kInspectDeadline);
  Result<std::string> data;
  if (r.Kind == "vrfs") {
    data = ownedVRFs(*this, ctx, in.record);
  } else if (r.Kind == "interfaces") {
    auto links = inspectInterfaces(ctx);
    data = links ? Result<std::string>(json::encode(*links)) : std::unexpected(links.error());
  } else if (r.Kind == "bgp-logs") {
    auto entries = inspectBGPLogs(ctx);
    data = entries ? Result<std::string>(json::encode(*entries)) : std::unexpected(entries.error());
  } else if (r.Kind == "configuration") {
    data = json::encode(configurationRecord(in));
  } else {
    // Takes the plan's place when there is no record. vrfs is empty then, so perVRF never looks
    // into it.
    static const RoutingPlan none;
    data = perVRF(*this, ctx, r, in.record != nullptr ? in.record->plan : none, vrfs);
  }
  if (!data) return fail(res, 503, Error(kUnavailable));

  std::string answer = inspectAnswer(r.Kind, r.VRF, *data);
  // Checked again on the finished answer, because escaping can lengthen the data after perVRF
  // summed it: one < becomes six bytes.
  if (answer.size() > kInspectOutputLimit) return fail(res, 503, Error("live inspection exceeds response limit"));
  res.setHeader("Content-Type", "application/json");
  res.setStatus(200);
  res.write(answer);
}

// Returns the program's text unchanged after checking that it is JSON. Empty output is not valid
// JSON and therefore fails.
Result<std::string> Server::inspectCommand(const platform::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) {
  auto out = inspectTextCommand(ctx, program, args);
  if (!out) return out;
  // nlohmann's lexer takes a NUL byte for the end of the input and would pass
  // whatever follows it; no JSON text holds one.
  if (out->find('\0') != std::string::npos || !json::Value::accept(*out))
    return fail("live inspection unavailable or output invalid");
  return out;
}

}  // namespace kiv::hostnetwork
