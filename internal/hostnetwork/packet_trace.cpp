/*
 * Runs one packet trace at a time from request to answer. The route decodes and checks the
 * request, takes traceMu without waiting, and hands over to packetTraceRun, which starts the nft
 * monitor, installs a temporary marking table, and reads events on a second thread until the
 * capture ends. A record file in the state directory is written before the table reaches the
 * kernel, so traceCleanup can find and remove a table left by an earlier run. Server's mu is held
 * during setup and again during removal, but not while packets are captured. traceObjects reduces
 * table listings to a comparable form, and cleanup deletes a table only when the recorded and live
 * forms agree.
 */
#include "hostnetwork/packet_trace.h"

#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "hostnetwork/patterns.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/ipv4.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::Status;
namespace http = platform::http;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kScriptName[] = "packet-trace.nft";
constexpr char kRecordName[] = "packet-trace.json";
// The capture takes 12 s of this, which leaves 4 s for the link lookup, the old table's cleanup,
// the script check and the installation.
constexpr auto kTraceDeadline = 16s;
// Removal runs on its own clock, since the request's time may be used up by then.
constexpr auto kRemovalDeadline = 5s;
// Time for the monitor to listen before the first packet can be marked.
constexpr auto kMonitorSettle = 100ms;

// The members of a kernel trace event an answer row carries.
constexpr std::string_view kRowMembers[] = {"id",    "type",        "family",  "table",
                                            "chain", "rule_handle", "verdict", "policy"};

bool globalIPv4(std::string_view text) {
  auto a = platform::parseIPv4(text);
  return a && platform::isGlobalUnicastIPv4(*a);
}

// The answer row of an event: its row members, sorted by name.
json::Value eventRow(const json::Value& event) {
  // The map does the sorting: the row is filled in map order, whatever the order of kRowMembers.
  // Members the event lacks are left out instead of being written as null.
  std::map<std::string_view, const json::Value*> present;
  for (std::string_view name : kRowMembers) {
    auto it = event.find(std::string(name));
    if (it != event.end()) present[name] = &*it;
  }
  json::Value row = json::Value::object();
  for (const auto& [name, value] : present) row[std::string(name)] = *value;
  return row;
}

// The events of one line of monitor output: the "trace" objects of its JSON
// form, or the text form's one event.
std::vector<json::Value> lineEvents(std::string_view line) {
  std::vector<json::Value> events;
  auto v = json::parse(line);
  // A line counts as JSON only if it is an object whose "trace" and "nftables", where present,
  // have the expected types. An object with neither is still shaped and gives no events.
  bool shaped = v && v->is_object();
  if (shaped) {
    auto top = v->find("trace");
    auto list = v->find("nftables");
    shaped = (top == v->end() || top->is_object()) && (list == v->end() || list->is_array());
    if (shaped && list != v->end()) {
      for (const auto& e : *list) {
        if (!e.is_object()) {
          shaped = false;
          break;
        }
        auto t = e.find("trace");
        if (t == e.end()) continue;
        if (!t->is_object()) {
          shaped = false;
          break;
        }
        events.push_back(*t);
      }
    }
    if (shaped && top != v->end()) events.push_back(*top);
  }
  if (shaped) return events;
  // Events gathered before a misshapen element was met are dropped, so a line is read entirely as
  // JSON or entirely as text.
  events.clear();
  if (auto e = parseTextTrace(line)) events.push_back(std::move(*e));
  return events;
}

// The path of a state file of the trace.
std::string statePath(const Server& s, const char* name) { return (s.StateDir.empty() ? "." : s.StateDir) + "/" + name; }

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::fromErrno("remove " + path, errno));
  return {};
}

// Deep equality of two normalised listings; member order inside an object is nft's and does not matter.
bool sameObjects(const json::Value& a, const json::Value& b) { return nlohmann::json(a) == nlohmann::json(b); }

}  // namespace

platform::Status decodeValue(const json::Value& v, PacketTraceRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("vrf", out.VRF), json::member("interface", out.Interface),
                           json::member("source", out.Source), json::member("destination", out.Destination),
                           json::member("protocol", out.Protocol), json::member("port", out.Port)});
}

json::Value toValue(const PacketTraceRequest& r) {
  json::Value v{{"vrf", r.VRF},
                {"interface", r.Interface},
                {"source", r.Source},
                {"destination", r.Destination},
                {"protocol", r.Protocol}};
  if (r.Port != 0) v["port"] = r.Port;
  return v;
}

// packetTraceScript pastes these fields into nft source without escaping, so this must pass before
// a script is built. The VRF may be empty, but the interface may not.
Status PacketTraceRequest::validate() const {
  if (!globalIPv4(Source) || !globalIPv4(Destination))
    return platform::fail("Enter source and destination IPv4 addresses");
  if (!routingName().matches(Interface) || (!VRF.empty() && !routingName().matches(VRF)))
    return platform::fail("Choose an ingress interface and its VRF");
  // Port 0 stands for "no port": icmp with port 443 is refused, and so is tcp with port 0.
  const bool portless = Protocol == "icmp" && Port == 0;
  const bool ported = (Protocol == "tcp" || Protocol == "udp") && Port != 0;
  if (!portless && !ported) return platform::fail("Choose ICMP, TCP or UDP and a destination port when required");
  return {};
}

std::string packetTraceScript(std::string_view table, const PacketTraceRequest& r) {
  // For icmp the match is "ip protocol icmp"; for tcp and port 443 it is "tcp dport 443".
  const std::string match =
      r.Protocol == "icmp" ? "ip protocol icmp" : r.Protocol + " dport " + std::to_string(r.Port);
  std::string s;
  s += "table inet " + std::string(table) + " {\n";
  s += " comment \"KIV packet trace v1\"\n";
  // The source address sits in a set with a timeout so that marking stops by itself after 12 s,
  // even if the table is never removed. The 12s is written out here and has to be kept in step
  // with kTraceSeconds.
  s += " set source { type ipv4_addr; flags timeout; timeout 12s; elements = { " + r.Source + " timeout 12s }; }\n";
  // Priority -320 runs ahead of raw chains at -300, so their rules show up in the trace too. The
  // limit bounds the marked packets: a burst of 5 plus 5 a second for 12 s is about 65, below the
  // 128 ids collectTrace follows.
  s += " chain observe { type filter hook prerouting priority -320; policy accept; iifname \"" + r.Interface +
       "\" ip saddr @source ip daddr " + r.Destination + " " + match +
       " limit rate 5/second burst 5 packets meta nftrace set 1\n";
  s += " }\n";
  s += "}\n";
  return s;
}

std::optional<json::Value> traceObjects(std::string_view listing, std::string_view source) {
  if (listing.size() > kTraceListingBytes) return std::nullopt;
  auto v = json::parse(listing);
  if (!v || !v->is_object()) return std::nullopt;
  auto list = v->find("nftables");
  if (list == v->end() || !list->is_array()) return std::nullopt;
  std::map<std::string, int> counts;
  json::Value out = json::Value::array();
  for (const auto& element : *list) {
    // Each listing element is an object with a single member, whose key tells the kind of the
    // object and whose value describes it.
    if (!element.is_object() || element.size() != 1) return std::nullopt;
    const std::string name = element.begin().key();
    const json::Value& value = element.begin().value();
    if (name == "metainfo") continue;
    // An unknown kind rejects the whole listing: something was added to the table, so it can no
    // longer be taken for the one installed.
    if ((name != "table" && name != "chain" && name != "set" && name != "rule") || !value.is_object())
      return std::nullopt;
    ++counts[name];
    json::Value kept = value;
    kept.erase("handle");
    if (name == "set") {
      if (auto elem = kept.find("elem"); elem != kept.end() && elem->is_array()) {
        // No element is accepted as well as one, because the address disappears from the set once
        // its timeout has run out.
        if (elem->size() > 1) return std::nullopt;
        for (const auto& e : *elem) {
          const bool bare = e.is_string() && e.get<std::string>() == source;
          bool wrapped = false;
          if (auto inner = e.is_object() ? e.find("elem") : e.end(); e.is_object() && inner != e.end() && inner->is_object()) {
            auto val = inner->find("val");
            wrapped = val != inner->end() && val->is_string() && val->get<std::string>() == source;
          }
          if (!bare && !wrapped) return std::nullopt;
        }
      }
      // Dropped after the check, so that a listing taken before the address expired equals one
      // taken afterwards.
      kept.erase("elem");
    }
    out.push_back(json::Value{{name, std::move(kept)}});
  }
  // Catches missing kinds as well as duplicates: a table with two rules fails here, and so does
  // one whose chain is gone.
  for (const char* name : {"table", "chain", "set", "rule"})
    if (counts[name] != 1) return std::nullopt;
  return out;
}

platform::Status decodeValue(const json::Value& v, packetTraceRecord& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("table", out.table), json::member("source", out.source),
                           json::member("objects", out.objects)});
}

json::Value toValue(const packetTraceRecord& r) {
  return json::Value{{"table", r.table}, {"source", r.source}, {"objects", r.objects}};
}

// Fields are taken by position. In "trace id 6ba40000 inet filter input rule ... (verdict
// accept)", field 2 is the id, 3 the family, 4 the table, 5 the chain and 6 the type.
std::optional<json::Value> parseTextTrace(std::string_view line) {
  std::vector<std::string_view> fields;
  constexpr std::string_view space = " \t\n\v\f\r";
  for (std::size_t at = line.find_first_not_of(space); at != std::string_view::npos;) {
    auto end = line.find_first_of(space, at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(space, end);
  }
  if (fields.size() < 7 || fields[0] != "trace" || fields[1] != "id" || !traceIDPattern().matches(fields[2]))
    return std::nullopt;
  std::string_view type = fields[6];
  // A type written as "packet:" becomes "packet".
  if (type.ends_with(':')) type.remove_suffix(1);
  std::string_view verdict;
  if ((type == "verdict" || type == "policy") && fields.size() >= 8) {
    verdict = fields[7];
  } else if (type == "rule") {
    // The search runs from the end because the rule's own text comes first and could contain the
    // same words.
    if (auto at = line.rfind("(verdict "); at != std::string_view::npos) {
      auto rest = line.substr(at + 9);
      auto b = rest.find_first_not_of(space);
      if (b != std::string_view::npos) {
        // Takes the word after "(verdict ", here "accept)", and the loop below strips the bracket.
        // If no space follows, the count is huge and substr stops at the end of the text.
        verdict = rest.substr(b, rest.find_first_of(space, b) - b);
        while (verdict.ends_with(')')) verdict.remove_suffix(1);
      }
    }
  }
  std::map<std::string, std::string> members{{"id", std::string(fields[2])},     {"family", std::string(fields[3])},
                                             {"table", std::string(fields[4])},  {"chain", std::string(fields[5])},
                                             {"type", std::string(type)}};
  static const std::set<std::string_view> words = {"drop", "goto", "jump", "accept", "return", "continue"};
  // Other words are left out of the event. For a jump, the verdict is just "jump", without the
  // target chain.
  if (words.contains(verdict)) members[type == "policy" ? "policy" : "verdict"] = std::string(verdict);
  json::Value event = json::Value::object();
  for (auto& [k, v] : members) event[k] = std::move(v);
  return event;
}

TraceCollection collectTrace(const TraceReader& read, std::string_view table) {
  TraceCollection out;
  std::set<std::string> known;
  std::size_t bytes = 0;
  // Keeps the events of marked packets. An id becomes known when it first appears under our table,
  // and from then on its events from other tables are kept too; events of an id not yet known are
  // skipped.
  auto take = [&](std::string_view line) {
    for (const auto& event : lineEvents(line)) {
      auto id = event.find("id");
      if (id == event.end() || id->is_null()) continue;
      const std::string idText = json::encode(*id);
      auto t = event.find("table");
      if (t != event.end() && t->is_string() && t->get<std::string>() == table && known.size() < kTraceIDs)
        known.insert(idText);
      if (!known.contains(idText)) continue;
      // Reading goes on after a bound is hit, so the monitor's output keeps being drained while
      // rows are discarded.
      if (out.rows.size() >= kTraceRows) {
        out.incomplete = true;
        continue;
      }
      json::Value row = eventRow(event);
      const std::size_t size = json::encode(row).size();
      // A row that doesn't fit is skipped, but a later, smaller one may still be kept: at 131000
      // bytes a row of 200 is dropped, while one of 50 brings the total to 131050.
      if (bytes + size > kTraceRowBytes) {
        out.incomplete = true;
        continue;
      }
      bytes += size;
      out.rows.push_back(std::move(row));
    }
  };

  std::string pending;
  std::string buf(16384, '\0');
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      out.incomplete = true;
      return out;
    }
    if (*n == 0) break;
    // Reads end anywhere in a line, so the unfinished tail waits in pending for the next read.
    pending.append(buf.data(), *n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (nl - start > kTraceLineBytes) {
        out.incomplete = true;
        return out;
      }
      take(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Without this check, output that has no newline would make pending grow without limit.
    if (pending.size() > kTraceLineBytes) {
      out.incomplete = true;
      return out;
    }
  }
  // The last line may end without a newline.
  if (!pending.empty()) take(pending);
  return out;
}

// ---- The cleanup and the route ----

Status Server::traceCleanup(const Context& ctx) {
  // packetTraceRun calls this with mu held, once before a new record replaces the old one and once
  // after the capture. Success means no record is left; on failure the record normally stays, so
  // the next trace tries again.
  const std::string path = statePath(*this, kRecordName);
  const Error unavailable("Packet trace recovery is unavailable");
  auto info = platform::lstatPath(path);
  if (!info) {
    // No record means no table to remove.
    if (info.error().is(platform::kNotFound)) return {};
    return std::unexpected(unavailable);
  }
  if (EnableManagement) KIV_TRY(CheckRootPath(path, true));
  if (!info->isRegular() || info->size > static_cast<std::int64_t>(kTraceListingBytes))
    return std::unexpected(unavailable);
  auto fd = platform::openExamined(path, *info, unavailable);
  if (!fd) return std::unexpected(unavailable);
  auto bytes = platform::readBounded(fd->get(), kTraceListingBytes, "packet trace record");
  if (!bytes) return std::unexpected(unavailable);
  packetTraceRecord record;
  // The table name goes into nft commands, including the delete, so it has to match the trace
  // table pattern first.
  if (!strictJSON(*bytes, record) || !traceTablePattern().matches(record.table))
    return platform::fail("Invalid packet trace recovery");

  // A record still holding null gives nothing here, so it can be cleared only if the table turns
  // out not to exist.
  auto recorded = traceObjects(json::encode(record.objects), record.source);
  auto listed = command(ctx, kNft, {"-j", "list", "table", "inet", record.table});
  if (listed.error) {
    // This message tells a table that is gone, where only the record needs removing, from an nft
    // failure that says nothing about the table.
    if (listed.output.find("No such file or directory") != std::string::npos) return removeFile(path);
    return platform::fail("Cannot inspect packet trace cleanup");
  }
  auto live = traceObjects(listed.output, record.source);
  if (recorded && live && sameObjects(*recorded, *live)) {
    // The table goes first and the record second. In the other order, a failed delete would leave
    // a table that nothing points to.
    auto deleted = command(ctx, kNft, {"delete", "table", "inet", record.table});
    if (deleted.error) return std::unexpected(*deleted.error);
    return removeFile(path);
  }
  return platform::fail("Packet trace ownership changed; its timer has expired, but cleanup needs inspection");
}

void Server::packetTraceRoute(http::Response& res, http::Request& req) {
  PacketTraceRequest r;
  if (!decode(res, req, r)) return;
  if (auto v = r.validate(); !v) return fail(res, 400, v.error());
  // A second request is answered 429 at once instead of queueing behind a trace that lasts 12 s or
  // more.
  std::unique_lock held(traceMu, std::try_to_lock);
  if (!held.owns_lock()) return fail(res, 429, Error("A packet trace is already running"));
  packetTraceRun(req.context().withTimeout(kTraceDeadline), res, r);
  // Answered before the try-lock is given back.
  (void)res.send();
}

// Runs with traceMu held by the route. Up to the start of the collector thread a failure may
// return directly; after that it has to go through `failure`, so that the thread is joined and the
// table removed.
void Server::packetTraceRun(const Context& ctx, http::Response& res, const PacketTraceRequest& r) {
  std::unique_lock daemon(mu);
  auto links = routingLinks(ctx);
  bool member = false;
  if (links) {
    if (auto link = links->find(r.Interface); link != links->end()) {
      auto vrf = linkVRF(*links, link->second);
      // An interface outside the chosen VRF is refused. Failed link or VRF lookups end in the same
      // 422 answer.
      member = vrf && *vrf == r.VRF;
    }
  }
  if (!member) return fail(res, 422, Error("Ingress interface does not belong to the selected VRF"));
  // This has to come before the new record is written, which uses the same path and would erase
  // the only pointer to an older table.
  if (auto cleaned = traceCleanup(ctx); !cleaned) return fail(res, 409, cleaned.error());
  auto random = platform::randomBytes(8);
  if (!random || random->size() != 8) return fail(res, 503, Error("Trace identifier unavailable"));
  // Eight random bytes give 16 hex digits, as in kiv_trace_0123456789abcdef, so a new table
  // doesn't collide with an existing one.
  const std::string table = "kiv_trace_" + platform::hexEncode(*random);
  const std::string script = statePath(*this, kScriptName);
  const std::string recordPath = statePath(*this, kRecordName);
  if (auto w = atomicFile(script, packetTraceScript(table, r), 0600); !w) return fail(res, 503, w.error());
  // With --check, nft tests the script without installing it, so an unsupported kernel is noticed
  // before there is anything to undo.
  if (command(ctx, kNft, {"--check", "-f", script}).error)
    return fail(res, 503, Error("Packet trace is unavailable on this kernel"));

  const Context capture = ctx.withTimeout(std::chrono::seconds(kTraceSeconds));
  platform::ProcessOptions o;
  o.addEnv = {"LC_ALL=C"};
  o.mergeOutput = false;
  o.discardErrorOutput = true;
  // Started before the table is installed; otherwise the first marked packets would pass unseen.
  auto monitor = platform::startProcess(capture, kNft, {"-j", "monitor", "trace"}, o);
  if (!monitor) return fail(res, 503, Error("Cannot start packet trace monitor"));
  // The collector is the monitor's only reader; its rows come back through the future.
  std::promise<TraceCollection> handed;
  auto collected = handed.get_future();
  std::thread collector([&] {
    handed.set_value(collectTrace([&](char* b, std::size_t n) { return monitor->read(b, n); }, table));
  });
  (void)ctx.sleep(kMonitorSettle);

  std::optional<Error> failure;
  // Runs a step unless an earlier one failed, and keeps the first error. Returning early here
  // would destroy a joinable thread, which terminates the process.
  auto step = [&](const std::function<Status()>& f) {
    if (failure) return;
    if (auto s = f(); !s) failure = s.error();
  };
  auto writeRecord = [&](json::Value objects) {
    packetTraceRecord rec{table, r.Source, std::move(objects)};
    return atomicFile(recordPath, json::encode(toValue(rec)), 0600);
  };
  json::Value snapshot;
  // Written before the table exists: if the process dies during the installation, the next trace
  // still learns which name to look for.
  step([&] { return writeRecord(nullptr); });
  step([&]() -> Status {
    if (auto ran = command(ctx, kNft, {"-f", script}); ran.error) return std::unexpected(*ran.error);
    return {};
  });
  step([&]() -> Status {
    auto listed = command(ctx, kNft, {"-j", "list", "table", "inet", table});
    auto parsed = json::parse(listed.output);
    if (listed.error || !traceObjects(listed.output, r.Source) || !parsed)
      return platform::fail("Invalid trace ownership snapshot");
    snapshot = std::move(*parsed);
    return {};
  });
  // Now the record holds the full listing, handles included; traceCleanup normalises it when
  // comparing.
  step([&] { return writeRecord(snapshot); });
  // Other work that needs mu can go on during the capture.
  daemon.unlock();
  // Ends the monitor at once, so that a failed setup doesn't wait out the 12 s.
  if (failure) capture.cancel();

  // Blocks until the collector has stopped reading, normally when the monitor's output ends.
  TraceCollection events = collected.get();
  collector.join();
  auto ended = monitor->wait();
  // The monitor should run until the capture's time is up. If it ended with time remaining, events
  // may be missing, so the rows aren't presented as a result.
  if (ended && !capture.done() && !failure) failure = Error("Trace monitor failed");

  {
    // Built on the background context because the request's own may have expired or been
    // cancelled, and the table has to be removed regardless.
    const Context removal = Context::background().withTimeout(kRemovalDeadline);
    std::lock_guard again(mu);
    if (auto cleaned = traceCleanup(removal); !cleaned && !failure) failure = cleaned.error();
  }
  // A failure at any step discards the collected rows, and the answer gives this general sentence
  // instead of the particular error.
  if (failure)
    return fail(res, 503, Error("Packet trace did not finish cleanly; the kernel marker expires automatically"));
  json::Value rows = json::Value::array();
  for (auto& row : events.rows) rows.push_back(std::move(row));
  // Read before rows is moved into the answer.
  const bool observed = !rows.empty();
  reply(res, 200,
        json::Value{{"events", std::move(rows)},
                    {"flow", toValue(r)},
                    {"observed", observed},
                    {"seconds", kTraceSeconds},
                    {"truncated", events.incomplete}});
}

}  // namespace kiv::hostnetwork
