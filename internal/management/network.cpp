/*
 * Carries management requests to kiv-network over its Unix socket and hands the answers back. A
 * request enters at networkRoute, which picks a handler; the handler decodes the body, makes its
 * checks and calls the client in Server's options, and the reply is relayed or replaced by a 503.
 * The client accepts only operations in its table, which fixes the HTTP method and time limit.
 * Handlers run with `mu` held, and the calling helpers release it while they wait. Because of that
 * gap, networkApplying marks a running transaction, and the guards read it to refuse conflicting
 * work.
 */
#include "management/network.h"

#include <array>
#include <chrono>
#include <map>

#include "hostnetwork/packet_trace.h"
#include "management/body.h"
#include "management/config_json.h"
#include "management/identity.h"
#include "management/interface_labels.h"
#include "management/management_access.h"
#include "management/objects.h"
#include "management/updates.h"
#include "platform/https_client.h"
#include "platform/json.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using namespace std::chrono_literals;

namespace {

// With byBody an empty body makes the call a GET and any other body a POST.
enum class Method { get, post, byBody };

// The name is appended to kNetworkBaseURL, so the empty name addresses the base itself, which is
// the inventory.
struct Operation {
  std::string_view name;
  Method method;
  std::chrono::seconds limit;
};

// The limits sit above kiv-network's own (20 s for the inventory, 90 s for its
// locked requests, 900 s for the SSL VPN transactions) and below kiv-api's
// 915 s write limit.
constexpr std::array<Operation, 33> kOperations{{
    {"", Method::get, 25s},
    {"/configure", Method::post, 25s},
    {"/confirm", Method::post, 25s},
    {"/rollback", Method::post, 25s},
    {"/roles", Method::post, 25s},
    {"/ethernet-profile", Method::post, 25s},
    {"/ping", Method::post, 25s},
    {"/traceroute", Method::post, 25s},
    {"/nslookup", Method::post, 25s},
    {"/packet-trace", Method::post, 25s},
    {"/interface-firewall", Method::byBody, 25s},
    {"/inspect", Method::post, 25s},
    {"/bgp-keys", Method::get, 25s},
    {"/bgp-keys/edit", Method::post, 25s},
    {"/logging", Method::byBody, 25s},
    {"/logging/test", Method::post, 25s},
    {"/routing", Method::get, 25s},
    {"/routing/activate", Method::post, 95s},
    {"/routing/confirm", Method::post, 95s},
    {"/routing/rollback", Method::post, 95s},
    {"/tls", Method::get, 25s},
    {"/tls/setup", Method::byBody, 25s},
    {"/tls/activate", Method::post, 905s},
    {"/tls/confirm", Method::post, 905s},
    {"/tls/rollback", Method::post, 905s},
    {"/tls/stop", Method::post, 905s},
    {"/vpn-profiles", Method::get, 25s},
    {"/vpn-profiles/apply", Method::post, 25s},
    {"/vpn-profiles/material", Method::post, 25s},
    {"/vpn-profiles/credentials", Method::get, 25s},
    {"/vpn-profiles/credential", Method::post, 25s},
    {"/vpn-profiles/management-access", Method::post, 95s},
    {"/certificates/prepare", Method::post, 95s},
}};

// Matches the whole name, so "/routing/" does not find "/routing". The pointer leads into the
// constant table and stays valid; null means the operation must not be sent.
const Operation* findOperation(std::string_view name) {
  for (const auto& op : kOperations)
    if (op.name == name) return &op;
  return nullptr;
}

// One message for an answer that is too large, has a status out of range or is not JSON.
constexpr char kInvalidAnswer[] = "invalid network helper response";

}  // namespace

// Looks the operation up before it opens anything, sends one request under that operation's limit,
// then checks size, status and syntax. An HTTP error such as 409 is a successful result here; only
// a call without a usable answer is an error.
Result<NetworkReply> NetworkClient::Request(const platform::Context& ctx, std::string_view operation,
                                            std::string_view owner, std::string_view body) {
  const Operation* op = findOperation(operation);
  if (op == nullptr) return fail("unsupported network operation");
  // "/interface-firewall" with an empty body is a GET that reads; with "{}" it is a POST.
  const bool get = op->method == Method::get || (op->method == Method::byBody && body.empty());

  // A client of its own for this call: its one connection closes with it.
  auto client = platform::https::Client::make({.systemRoots = false,
                                               .timeout = op->limit,
                                               .headerTimeout = op->limit,
                                               .maxBodyBytes = kNetworkAnswerLimit,
                                               .unixSocket = SocketPath});
  if (!client) return std::unexpected(client.error());
  auto answer = client->send(ctx, {.method = get ? "GET" : "POST",
                                   .url = std::string(kNetworkBaseURL) + std::string(operation),
                                   .headers = {{"X-KIV-Network-Owner", std::string(owner)},
                                               {"Content-Type", "application/json"}},
                                   .body = std::string(body)});
  if (!answer) {
    const auto& e = answer.error();
    // An oversized answer counts as a bad answer. Other transport errors pass unchanged, so a
    // caller can still tell a time-out.
    if (e.is(platform::https::kBodyTooLarge) || e.is(platform::https::kHeaderTooLarge)) return fail(kInvalidAnswer);
    return std::unexpected(e);
  }
  if (answer->status < 200 || answer->status > 599) return fail(kInvalidAnswer);
  // Only the syntax: the answer is relayed as it came, whatever its numbers.
  if (!validJSON(answer->body)) return fail(kInvalidAnswer);
  return NetworkReply{answer->status, std::move(answer->body)};
}

// The operation is checked against a short list first, so a changing call cannot run through here
// without setting networkApplying.
Result<NetworkReply> readOnlyNetworkRequest(Server& s, const platform::Context& ctx, std::string_view operation,
                                            std::string_view owner, std::string_view body) {
  if (operation != "" && operation != "/routing" && operation != "/inspect" && operation != "/tls")
    return fail("read-only network operation required");
  // Copies, so that nothing the lock guards is read while it is released.
  const std::string op(operation), digest(owner), bytes(body);
  // Shares ownership, so the client outlives the call even if the option is changed while `mu` is
  // free.
  std::shared_ptr<NetworkController> client = s.options.NetworkControl;
  if (!client) return fail("no network client on this appliance");
  // Lives until the return value has been made: Request runs without `mu`, and the caller resumes
  // with it held.
  UnlockedServer unlocked(s);
  return client->Request(ctx, op, digest, bytes);
}

// The refusal is a NetworkReply with status 409, not an error, so a caller can relay it like an
// answer of kiv-network.
Result<NetworkReply> mutatingNetworkRequest(Server& s, http::Request& r, std::string_view operation,
                                            std::string_view owner, std::string_view body) {
  // `mu` is held without a break from this test to the setting of the flag, so two requests cannot
  // both get past it.
  if (s.networkApplying)
    return NetworkReply{409,
                        R"({"error":"Configuration changes are applying; retain your edits and retry when they finish"})"};
  const std::string op(operation), digest(owner), bytes(body);
  std::shared_ptr<NetworkController> client = s.options.NetworkControl;
  if (!client) return fail("no network client on this appliance");
  // Set after the client check, whose early return would otherwise leave the flag set and block
  // later changes.
  s.networkApplying = true;
  // Declared after the flag is set, so the lock is back before the flag is
  // cleared, on every way out.
  struct Clear {
    Server& s;
    ~Clear() { s.networkApplying = false; }
  } clear{s};
  UnlockedServer unlocked(s);
  return client->Request(r.context(), op, digest, bytes);
}

// Lets the caller go on only when kiv-network plainly says it is not busy. A failed call, a status
// other than 200, or a body that cannot be read that way ends in the 503 at the bottom.
bool requireNetworkIdle(Server& s, http::Response& w, http::Request& r) {
  if (s.networkApplying) {
    respondError(w, 409, "Configuration changes are applying; wait before changing host services");
    return false;
  }
  // Without a client there is no NIC state to ask about. A caller that needs the client must still
  // check for it, as systemManagementAccessRoute does next.
  if (!s.options.NetworkControl) return true;
  // Under `mu`: kiv-network's inventory only tries its own lock, so this call
  // cannot wait on a transaction of kiv-network.
  auto reply = s.options.NetworkControl->Request(r.context(), "", sessionOwner(s, r), "");
  if (reply && reply->status == 200) {
    auto doc = platform::json::parse(reply->body, {.invalidUTF8 = platform::json::InvalidUTF8::Replace});
    if (doc && doc->is_object()) {
      auto busy = doc->find("networkBusy");
      // A missing or non-boolean networkBusy is not taken as idle; it falls through to the 503.
      if (busy != doc->end() && busy->is_boolean()) {
        if (!busy->get<bool>()) return true;
        respondError(w, 409, "confirm or undo the pending NIC change before appliance maintenance");
        return false;
      }
    }
  }
  respondError(w, 503, "cannot determine NIC recovery state; inspect kiv-network.service");
  return false;
}

// Makes no call to kiv-network. A status that cannot be read refuses the caller, just as running
// maintenance does.
bool requireMaintenanceIdle(Server& s, http::Response& w) {
  auto status = updateStatus(s);
  if (!status) {
    respondError(w, 503, "cannot determine maintenance state");
    return false;
  }
  // Any one of the three is enough to refuse: the server's own flag, or either sign in the update
  // status.
  if (s.powerPending || status->PowerPending || status->Busy()) {
    respondError(w, 409, "wait for appliance maintenance to finish");
    return false;
  }
  return true;
}

// The caller must have checked NetworkControl, which is used here without a test. networkApplying
// is not set, so other requests, including network changes, may run during the call.
Result<NetworkReply> releasedCall(Server& s, http::Request& r, std::string_view operation, std::string body) {
  // Worked out before the unlock, because sessionOwner is given the server that `mu` guards.
  const std::string owner = sessionOwner(s, r);
  std::shared_ptr<NetworkController> client = s.options.NetworkControl;
  UnlockedServer unlocked(s);
  return client->Request(r.context(), operation, owner, body);
}

void relay(http::Response& w, const NetworkReply& reply) {
  w.setStatus(reply.status);
  w.write(reply.body);
}

namespace {

constexpr char kNoNIC[] = "NIC management is unavailable on this appliance";
constexpr char kNICFailed[] = "NIC helper is unavailable; inspect kiv-network.service";
constexpr char kApplyingGuard[] =
    "Configuration changes are applying; retain these edits and retry after the operation finishes";

// The body of a ping, traceroute or name lookup.
struct diagnosticRequest {
  std::string vrf, interface, address, server;
};

platform::Status decodeValue(const json::Value& v, diagnosticRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("vrf", out.vrf), json::member("interface", out.interface),
                           json::member("address", out.address), json::member("server", out.server)});
}

json::Value toValue(const diagnosticRequest& d) {
  json::Value v{{"vrf", d.vrf}, {"interface", d.interface}, {"address", d.address}};
  // Sent only when given, so a ping without a server goes out with three members.
  if (!d.server.empty()) v["server"] = d.server;
  return v;
}

// A body forwarded as an object of arbitrary members.
using anyObject = std::map<std::string, json::Value>;

json::Value objectValue(const anyObject& o) {
  // Starts as an object so that an empty map becomes {} and not null.
  json::Value v = json::Value::object();
  for (const auto& [k, e] : o) v[k] = e;
  return v;
}

// networkRoute lets these paths through while a transaction is applying, and sends their POSTs to
// diagnostic.
bool diagnosticPath(std::string_view path) {
  return path == "/api/network/ping" || path == "/api/network/traceroute" || path == "/api/network/nslookup";
}

// The confirmation word of an interface change, empty for other paths.
std::string_view confirmationWord(std::string_view path) {
  // The word also selects the route: networkRoute passes a POST to interfaceChange only when this
  // gives a word.
  if (path == "/api/network/configure") return "apply";
  if (path == "/api/network/confirm") return "confirm";
  if (path == "/api/network/rollback") return "rollback";
  if (path == "/api/network/roles") return "assign";
  if (path == "/api/network/ethernet-profile") return "prepare";
  return {};
}

// Answers the outcome of a forwarded call: the route's own 503 for a failed call,
// else kiv-network's answer as it came.
void answer(http::Response& w, const Result<NetworkReply>& reply, std::string_view failed) {
  if (!reply) return respondError(w, 503, failed);
  relay(w, *reply);
}

// One path for reading and changing: a GET leaves the body empty, which makes the client send a
// GET too.
bool interfaceFirewall(Server& s, http::Request& r, http::Response& w) {
  constexpr char kUnavailable[] = "Interface firewall is unavailable";
  constexpr char kFailed[] = "The interface firewall request could not complete; refresh to inspect its status";
  if (!s.options.NetworkControl) {
    respondError(w, 503, kUnavailable);
    return true;
  }
  std::string body;
  if (r.method() == "POST") {
    anyObject request;
    if (!decode(w, r, request)) return true;
    // Even an empty object encodes to some text, so a POST here stays a POST in the client.
    body = canonicalJSON(objectValue(request));
    // Only a change needs an idle network; the GET still reads the firewall while a NIC change is
    // pending.
    if (!requireNetworkIdle(s, w, r)) return true;
  }
  answer(w, releasedCall(s, r, "/interface-firewall", std::move(body)), kFailed);
  return true;
}

bool packetTrace(Server& s, http::Request& r, http::Response& w) {
  if (!s.options.NetworkControl) {
    respondError(w, 503, "Packet tracer unavailable");
    return true;
  }
  hostnetwork::PacketTraceRequest request;
  if (!decode(w, r, request)) return true;
  // What goes on is the decoded request encoded again, not the client's own bytes.
  answer(w, releasedCall(s, r, "/packet-trace", json::encode(hostnetwork::toValue(request))),
         "Packet trace did not complete; retry after its 12-second capture window");
  return true;
}

bool diagnostic(Server& s, http::Request& r, http::Response& w) {
  diagnosticRequest request;
  if (!decode(w, r, request)) return true;
  if (!s.options.NetworkControl) {
    respondError(w, 503, "Network diagnostics are unavailable");
    return true;
  }
  // Cuts the first 12 characters: "/api/network/ping" becomes "/ping", the name in the operation
  // table.
  const std::string operation(r.path().substr(std::string_view("/api/network").size()));
  answer(w, releasedCall(s, r, operation, json::encode(toValue(request))),
         "Network diagnostic could not complete; inspect the network helper service");
  return true;
}

bool inventory(Server& s, http::Request& r, http::Response& w) {
  auto reply = readOnlyNetworkRequest(s, r.context(), "", sessionOwner(s, r), "");
  if (!reply) {
    respondError(w, 503, kNICFailed);
    return true;
  }
  // Only a 200 carries an inventory to label; another status is relayed with its body untouched.
  if (reply->status == 200) {
    auto decorated = decorateInterfaceLabels(s, reply->body);
    if (!decorated) {
      respondError(w, 503, "Interface inventory is unavailable.");
      return true;
    }
    reply->body = std::move(*decorated);
  }
  relay(w, *reply);
  return true;
}

// The caller must have checked NetworkControl. The body must carry the word for its path, such as
// "apply" for configure, as a string that matches exactly.
bool interfaceChange(Server& s, http::Request& r, http::Response& w, std::string_view word) {
  anyObject request;
  if (!decode(w, r, request)) return true;
  auto confirmation = request.find("confirmation");
  // The order matters: the member must exist before its type is read, and be a string before
  // get_ref.
  if (confirmation == request.end() || !confirmation->second.is_string() ||
      confirmation->second.get_ref<const std::string&>() != word) {
    respondError(w, 400, "explicit network confirmation required");
    return true;
  }
  // The confirmation is meant for this check alone, so it is removed before the body is encoded
  // for kiv-network.
  request.erase(confirmation);
  const std::string body = canonicalJSON(objectValue(request));
  const std::string_view operation = r.path().substr(std::string_view("/api/network").size());
  // Confirm and rollback skip the check, so a pending change can still be kept or undone during
  // maintenance.
  if (operation != "/confirm" && operation != "/rollback" && !requireMaintenanceIdle(s, w)) return true;
  // `mu` stays held: no other request of kiv-api runs while the host changes.
  answer(w, s.options.NetworkControl->Request(r.context(), operation, sessionOwner(s, r), body), kNICFailed);
  return true;
}

}  // namespace

// Returns true once a response has been written and false, with nothing written, when the request
// belongs to another route.
bool networkRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  // Comes before the applying guard, so label requests are not refused by it.
  if (interfaceLabelRoute(s, r, w)) return true;
  const std::string_view method = r.method(), path = r.path();

  // While a transaction applies, POST /api/network/configure gets 409, but a ping, a packet trace
  // or any GET goes on. POSTs under /api/routing/ are stopped here too, although this function
  // does not otherwise handle them.
  if (s.networkApplying && method == "POST" &&
      (path.starts_with("/api/routing/") ||
       (path.starts_with("/api/network/") && !diagnosticPath(path) && path != "/api/network/packet-trace"))) {
    respondError(w, 409, kApplyingGuard);
    return true;
  }
  // Its path is outside the guard above; it refuses through requireNetworkIdle, which reads the
  // same flag.
  if (systemManagementAccessRoute(s, w, r)) return true;

  if (path == "/api/network/interface-firewall" && (method == "GET" || method == "POST"))
    return interfaceFirewall(s, r, w);
  if (method != "POST" && method != "GET") return false;
  if (method == "POST" && path == "/api/network/packet-trace") return packetTrace(s, r, w);
  if (method == "POST" && diagnosticPath(path)) return diagnostic(s, r, w);

  // A GET has no word, so GET /api/network/configure is left to the caller.
  const std::string_view word = method == "POST" ? confirmationWord(path) : std::string_view();
  const bool isInventory = method == "GET" && path == "/api/network";
  if (!isInventory && word.empty()) return false;
  // Covers both handlers below; interfaceChange uses the client without testing it.
  if (!s.options.NetworkControl) {
    respondError(w, 503, kNoNIC);
    return true;
  }
  return isInventory ? inventory(s, r, w) : interfaceChange(s, r, w, word);
}

}  // namespace kiv::management
