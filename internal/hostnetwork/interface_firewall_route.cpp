// /network/interface-firewall: the configuration with its live counters (GET)
// and its whole replacement (POST), applied on the host at once and undone by
// applying the previous configuration when the host refuses it.
#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr char kNft[] = "/usr/sbin/nft";
// Appended to the recorded error only when the undo failed as well.
constexpr std::string_view kRecoveryNote = "; recovery needs inspection";

// A routing or SSL VPN transaction in either of these states holds back a firewall change.
bool unsettled(const std::string& status) { return status == "pending" || status == "rollback_failed"; }

// The answer of both methods; a POST's success carries no "error".
json::Value answer(const interfaceFirewallRecord& record, const std::set<std::string>& allowed, bool withError,
                   const std::vector<interfacefirewall::Counter>& counters, bool available) {
  json::Value list = json::Value::array();
  for (const auto& c : counters) list.push_back(interfacefirewall::toValue(c));
  json::Value a{{"config", interfacefirewall::toValue(record.config)},
                {"interfaces", std::vector<std::string>(allowed.begin(), allowed.end())}};
  if (withError) a["error"] = record.error;
  a["pending"] = record.pending.has_value();
  a["counters"] = std::move(list);
  a["countersAvailable"] = available;
  return a;
}

}  // namespace

// A pending change or a recorded error means the table may not match record.config, so the
// counters are withheld without asking nft. A failed listing or parse gives the same empty,
// unavailable answer, and the request itself still succeeds.
std::pair<std::vector<interfacefirewall::Counter>, bool> Server::interfaceFirewallCounters(
    const Context& ctx, const interfaceFirewallRecord& record) {
  if (record.pending || !record.error.empty()) return {{}, false};
  auto listed = command(ctx, kNft, {"-j", "list", "table", "inet", std::string(interfacefirewall::kTable)});
  if (!listed.ok()) return {{}, false};
  auto counters = interfacefirewall::ParseCounters(listed.output, record.config);
  if (!counters) return {{}, false};
  return {std::move(*counters), true};
}

// State and inventory are read before the method is looked at, so an unreadable record or
// inventory answers 503 even to a method that would get 405. A POST then passes every check before
// it saves anything or touches the host.
void Server::interfaceFirewallRoute(const Context& ctx, http::Response& res, http::Request& req) {
  auto record = interfaceFirewallLoad();
  if (!record) return fail(res, 503, Error("Firewall state is unavailable"));
  auto host = interfaceFirewallInventory(ctx);
  if (!host) return fail(res, 503, host.error());

  const std::string_view method = req.method();
  if (method == "GET") {
    auto [counters, available] = interfaceFirewallCounters(ctx, *record);
    return reply(res, 200, answer(*record, host->allowed, true, counters, available));
  }
  if (method != "POST") return fail(res, 405, Error("Unsupported firewall operation"));

  auto change = load();
  auto routing = routingRead(false);
  auto tls = tlsLoad();
  // A journal that cannot be read counts as unfinished work: the change is refused with 409 rather
  // than made on top of an unknown state.
  if (!change || !routing || !tls || record->pending || (*change && (*change)->status == "pending") ||
      (routing->transaction && unsettled(routing->transaction->status)) ||
      (tls->transaction && unsettled(tls->transaction->status)))
    return fail(res, 409, Error("Finish pending network work before changing the firewall"));

  interfacefirewall::Config next;
  if (!decode(res, req, next)) return;
  // The client must send the revision it last saw. If the record stands at 1 and a second client
  // still sends 0, its change is refused instead of overwriting the first.
  if (next.Revision != record->config.Revision)
    return fail(res, 409, Error("The firewall changed; refresh before saving"));
  if (!interfacefirewall::AssignRuleIDs(next)) return fail(res, 503, Error("Cannot assign firewall rule identity"));
  // Compiled here only to refuse a bad configuration with 422 while the host is still unchanged;
  // the compiled result is not kept.
  if (auto valid = interfacefirewall::CompileProtected(next, host->allowed, ""); !valid)
    return fail(res, 422, valid.error());
  if (auto bound = interfaceFirewallBindings(next, host->allowed, host->links); !bound)
    return fail(res, 422, bound.error());

  // Taken after the checks, so a refused request never holds maintenance.
  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  AnswerThenRelease release{*this, res, *took};

  const interfacefirewall::Config previous = record->config;
  next.Revision = previous.Revision + 1;
  // The candidate is saved as pending before the host changes, so an interruption leaves a record
  // that shows it. The stored config stays at the previous revision, say 1, while pending carries
  // 2.
  record->pending = next;
  record->error.clear();
  if (auto saved = interfaceFirewallSave(*record); !saved) return fail(res, 503, saved.error());

  if (auto applied = interfaceFirewallApply(ctx, *record, host->allowed, host->links, next); !applied) {
    // The error outlives a successful undo, so a later GET still tells why the change did not
    // hold. Pending is cleared only if the undo worked, and otherwise blocks further changes.
    record->error = applied.error().message();
    // Undoing is applying what stood before through the same steps.
    if (interfaceFirewallApply(ctx, *record, host->allowed, host->links, previous))
      record->pending.reset();
    else
      record->error += kRecoveryNote;
    (void)interfaceFirewallSave(*record);
    return fail(res, 503, Error(record->error));
  }
  // The candidate replaces the stored configuration only once the host has accepted it.
  record->config = next;
  record->pending.reset();
  if (auto saved = interfaceFirewallSave(*record); !saved) return fail(res, 503, saved.error());
  // The next check compares with what was just applied and leaves the host
  // alone; without the addresses it applies the configuration once more.
  auto fingerprint = interfaceFirewallHostFingerprint(ctx, next, host->links);
  firewallFingerprint = fingerprint ? *fingerprint : "";
  auto [counters, available] = interfaceFirewallCounters(ctx, *record);
  reply(res, 200, answer(*record, host->allowed, false, counters, available));
}

}  // namespace kiv::hostnetwork
