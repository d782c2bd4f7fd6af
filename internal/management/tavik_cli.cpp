/*
 * Lets a terminal whose session is not signed in obtain a Tavik administrator's session with the
 * help of a browser. Start stores a short-lived request in the Server's tavikCLI map, tied to the
 * terminal's session, and hands out a code. The approval page posts that code back, and decide
 * records the approving session in the request. The owner's next poll checks that session with the
 * provider and trades the request for a new session. Handlers work on the Server's maps under its
 * lock, which poll gives up during the provider call. Both entry points prune before any lookup,
 * so they see only live requests.
 */
#include "management/tavik_cli.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <algorithm>
#include <cctype>

#include "management/body.h"
#include "management/routes.h"
#include "management/tavik.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/url.h"

namespace kiv::management {

using namespace std::chrono_literals;
using platform::fail;
using platform::Status;

namespace {

// The start answer repeats this as expiresIn 180, and the poll interval below as interval 3 and in
// Retry-After, each as a literal; change them together.
constexpr auto kRequestLifetime = 180s;
constexpr auto kPollInterval = 3s;
// Wrong codes one to four leave the request in place; the fifth erases it, and the terminal has to
// start again.
constexpr int kMaxAttempts = 5;
// The approval page's input has maxlength 10, so a longer code could not be typed there.
constexpr std::size_t kCodeLength = 10;
constexpr std::string_view kApprovalPath = "/api/auth/tavik/cli/approval";

constexpr std::string_view kUnavailable = "CLI sign-in expired or is unavailable; start again";

// The approval page keeps its data out of the script: the script reads the
// CSRF token and the request id from the form's attributes, so no value is ever
// written into script text.
constexpr char kApprovalPage[] = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KIV terminal sign-in</title>
</head>
<body>
<main>
<h1>KIV terminal sign-in</h1>
<p>Appliance: <strong>{{ORIGIN}}</strong></p>
<p>Approve only a terminal sign-in you started yourself. Approval gives that terminal administrator access to this appliance for the remaining Tavik session lifetime (at most five minutes).</p>
{{#SIGNED_IN}}
<p>Tavik administrator: <strong>{{USERNAME}}</strong></p>
<form id="decision" data-csrf="{{CSRF}}" data-request="{{ID}}">
<label for="code">Enter the confirmation code shown in your terminal</label>
<input id="code" name="code" type="text" autocomplete="off" maxlength="10" required>
<button type="submit" name="decision" value="approve">Approve terminal</button>
<button type="submit" name="decision" value="deny">Deny</button>
</form>
<p id="status" role="status" aria-live="polite"></p>
<script nonce="{{NONCE}}">
(function () {
  var form = document.getElementById("decision");
  var status = document.getElementById("status");
  var buttons = form.querySelectorAll("button");
  function enable(on) {
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = !on;
  }
  function failed(text) {
    status.textContent = text;
    enable(true);
  }
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var button = event.submitter;
    if (!button || button.form !== form || (button.value !== "approve" && button.value !== "deny")) return;
    var decision = button.value;
    enable(false);
    fetch("/api/auth/tavik/cli/decision", {
      method: "POST",
      credentials: "same-origin",
      redirect: "error",
      headers: {"Content-Type": "application/json", "X-CSRF-Token": form.dataset.csrf},
      body: JSON.stringify({requestId: form.dataset.request, code: form.elements.code.value, decision: decision})
    }).then(function (answer) {
      if (!answer.ok) return failed("Unable to approve. Check the code and session, or start sign-in again.");
      form.elements.code.value = "";
      form.hidden = true;
      status.textContent = decision === "approve"
          ? "Approved. Return to your terminal. Keep this browser session signed in until the terminal connects."
          : "Denied. You may close this page.";
    }, function () {
      failed("Unable to reach KIV. Start sign-in again if the request expired.");
    });
  });
})();
</script>
{{/SIGNED_IN}}
{{#SIGNED_OUT}}
<p>Sign in with your Tavik administrator account, then confirm the code from your terminal.</p>
<p><a href="{{LOGIN_URL}}">Sign in with Tavik</a></p>
{{/SIGNED_OUT}}
</main>
</body>
</html>
)";

// The script takes its target from the link, which also remains as the way on when the script does
// not run. location.replace keeps this intermediate page out of the browser's history.
constexpr char kContinuePage[] = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Continue KIV terminal sign-in</title>
</head>
<body>
<main>
<h1>Tavik sign-in complete</h1>
<p>Continue to review and approve your terminal using its confirmation code.</p>
<p><a id="continue" href="{{URL}}">Continue to terminal approval</a></p>
<script nonce="{{NONCE}}">
location.replace(document.getElementById("continue").getAttribute("href"));
</script>
</main>
</body>
</html>
)";

// Both pages, parsed once; frozen, so expanding them needs no lock.
const ctemplate::TemplateCache* pages() {
  // Initialised on the first call, by one thread even when several arrive together. A parse
  // failure is remembered as null and not tried again, so callers must test the result.
  static const ctemplate::TemplateCache* cache = [] {
    auto* c = new ctemplate::TemplateCache();
    if (!c->StringToTemplateCache("cli-approval", kApprovalPage, ctemplate::DO_NOT_STRIP) ||
        !c->StringToTemplateCache("cli-continue", kContinuePage, ctemplate::DO_NOT_STRIP)) {
      delete c;
      return static_cast<ctemplate::TemplateCache*>(nullptr);
    }
    c->Freeze();
    return c;
  }();
  return cache;
}

// The page is expanded into a string first, so a failed expansion sends no partial HTML. The strip
// mode must be the one used at parsing, because ctemplate looks templates up by name and mode
// together.
void render(http::Response& w, const char* name, const ctemplate::TemplateDictionary& data) {
  std::string out;
  if (!pages() || !pages()->ExpandNoLoad(name, ctemplate::DO_NOT_STRIP, &data, nullptr, &out)) {
    // The caller has already set the HTML content type, which would be wrong for the error body.
    w.setHeader("Content-Type", "application/json");
    return respondError(w, 500, "cannot show the page");
  }
  w.setStatus(200);
  w.write(out);
}

struct startBody {};
Status decodeValue(const json::Value& v, startBody&, const json::DecodeOptions& o) { return json::readObject(v, o, {}); }

// Shared by poll, cancel and decision; the first two use only requestId.
struct requestBody {
  std::string requestId;
  std::string code;
  std::string decision;
};
Status decodeValue(const json::Value& v, requestBody& b, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("requestId", b.requestId), json::member("code", b.code),
                           json::member("decision", b.decision)});
}

// Hashes the code as typed after dropping whitespace at both ends and upper-casing it, so " ab12 "
// and "AB12" give the same hash. Input that is empty or all whitespace becomes the hash of the
// empty string.
std::string confirmationHash(std::string_view code) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = code.find_first_not_of(space);
  std::string c(first == std::string_view::npos ? std::string_view() : code.substr(first, code.find_last_not_of(space) - first + 1));
  std::ranges::transform(c, c.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return platform::hexEncode(platform::sha256(c));
}

bool tavikAdmin(const currentSession& cur) {
  const auto& roles = cur.session.Principal.Roles;
  return cur.valid && cur.session.Auth && cur.session.Principal.Backend == "tavik" &&
         std::ranges::find(roles, "admin") != roles.end();
}

void start(Server& s, http::Request& r, http::Response& w, const currentSession& cur) {
  startBody body;
  if (!decode(w, r, body)) return;
  if (cur.valid && cur.session.Auth) return respondError(w, 409, "Start CLI sign-in from a new terminal session");
  // This runs before the pending and capacity checks, so a start that those refuse has already
  // passed through the attempt counter.
  if (!countSignInAttempt(s)) return respondError(w, 429, "authentication limit exceeded");
  // One request per terminal session: a second start is refused until the first is cancelled,
  // decided against, redeemed or pruned.
  for (const auto& [id, req] : s.tavikCLI)
    if (req.Owner == cur.key) return respondError(w, 409, "CLI sign-in is already pending for this session");
  if (s.tavikCLI.size() >= kTavikCLICapacity) return respondError(w, 503, "CLI sign-in capacity reached");
  const std::string id = newToken();
  const std::string code = newToken().substr(0, kCodeLength);
  // Only the hash of the code is kept, so the answer below is the one place where the terminal can
  // learn it. Owner must name a live session, or the next prune drops the request.
  s.tavikCLI[id] = {.Owner = cur.key, .CodeHash = platform::hexEncode(platform::sha256(code)),
                    .Expires = s.now() + kRequestLifetime};
  respond(w, 200,
          json::Value{{"requestId", id},
                      {"code", code},
                      {"approvalUrl", s.options.Origin + std::string(kApprovalPath) + "?request=" + platform::queryEscape(id)},
                      {"expiresIn", 180},
                      {"interval", 3}});
}

void decide(Server& s, http::Response& w, const currentSession& cur, const requestBody& body, tavikCLIRequest& req) {
  if (!tavikAdmin(cur)) return respondError(w, 403, "Sign in with Tavik to approve a terminal");
  // A recorded approval is final: a later approve or deny gets 409 and does not count as a wrong
  // code.
  if (!req.Approver.empty() || (body.decision != "approve" && body.decision != "deny"))
    return respondError(w, 409, "CLI sign-in decision is unavailable");
  // Denying needs the right code too, and a wrong one counts as an attempt for either decision.
  // After an erase here or below, req refers to a removed entry and must not be used.
  if (!platform::constantTimeEqual(confirmationHash(body.code), req.CodeHash)) {
    if (++req.Attempts >= kMaxAttempts) s.tavikCLI.erase(body.requestId);
    return respondError(w, 403, "Confirmation code does not match the terminal");
  }
  if (body.decision == "deny") {
    s.tavikCLI.erase(body.requestId);
  } else {
    // The CSRF token is stored beside the session key so that poll can tell whether the session
    // under that key is still the one that approved.
    req.Approver = cur.key;
    req.ApproverCSRF = cur.session.CSRF;
  }
  respond(w, 200, json::Value{{"status", body.decision}});
}

// The request must exist, since at() throws otherwise; the route has just found it under the same
// lock. id refers to the request body, not to the map's key, so it stays valid after the erase.
void poll(Server& s, http::Request& r, http::Response& w, const currentSession& cur, const std::string& id) {
  tavikCLIRequest& req = s.tavikCLI.at(id);
  // Redeeming turns away a second poll while the first waits for the provider without the lock. A
  // refused poll leaves NextPoll alone: after a poll at second 10, one at 12 gets 429 and one at
  // 13 goes through.
  if (req.Redeeming || s.now() < req.NextPoll) {
    w.setHeader("Retry-After", "3");
    return respondError(w, 429, "Wait before checking CLI sign-in again");
  }
  req.NextPoll = s.now() + kPollInterval;
  if (req.Approver.empty()) return respond(w, 200, json::Value{{"status", "pending"}});
  auto approver = s.sessions.find(req.Approver);
  if (approver == s.sessions.end() || !approver->second.Auth || approver->second.Principal.Backend != "tavik" ||
      approver->second.CSRF != req.ApproverCSRF || approver->second.Expires <= s.now()) {
    s.tavikCLI.erase(id);
    return respondError(w, 401, "Tavik approval expired; start again");
  }
  // Set before the copy is taken, so the flag itself does not make the later comparison with
  // stored fail. It is not reset, because the request is erased once the provider has answered.
  req.Redeeming = true;
  const tavikCLIRequest stored = req;
  const session approved = approver->second;
  const auto runtime = s.tavik;
  // The lambda limits the unlocked span: the result is computed first, then the destructor takes
  // the lock again before anything else runs. Inside, only copies are used, since other requests
  // may change the maps and the runtime.
  const bool passed = [&] {
    unlocked release(s.mu);
    return validateTavik(runtime.get(), r.context(), approved);
  }();

  const Time t = s.now();
  // Iterators and references from before the unlock may be dangling, so everything is looked up
  // again by key.
  auto again = s.tavikCLI.find(id);
  auto caller = s.sessions.find(cur.key);
  auto approverNow = s.sessions.find(stored.Approver);
  // Nothing that the approval rests on may have changed during the provider call: same runtime,
  // same unexpired request, a terminal session still not signed in, and an approver session with
  // the same tokens that has not expired. A cancel or a sign-out in the meantime therefore ends in
  // 401.
  const bool same =
      s.tavik == runtime && passed && again != s.tavikCLI.end() && again->second == stored && stored.Expires > t &&
      caller != s.sessions.end() && caller->second.CSRF == cur.session.CSRF && !caller->second.Auth &&
      approverNow != s.sessions.end() && approverNow->second.CSRF == approved.CSRF &&
      approverNow->second.AccessToken == approved.AccessToken && approverNow->second.Expires > t;
  // Erased before the outcome is examined, so a request can be redeemed once at most, even when
  // the answer is 401 or 503.
  s.tavikCLI.erase(id);
  if (!same) return respondError(w, 401, "Tavik approval changed or expired; start again");
  if (s.sessions.size() >= kSessionCapacity) return respondError(w, 503, "session capacity reached");
  // The new session takes the approver's expiry rather than a fresh lifetime, so approving a
  // terminal does not prolong the access.
  session made = newTavikSession(s, w, r, approved.AccessToken, approved.Expires, approved.Principal);
  respond(w, 200, json::Value{{"status", "approved"}, {"csrfToken", made.CSRF}});
}

}  // namespace

void tavikHTMLHeaders(http::Response& w, std::string_view nonce) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("X-Frame-Options", "DENY");
  // Everything is forbidden except the script with this nonce and its fetch to the same origin.
  // form-action 'none' blocks an ordinary form submission, so a decision can only be sent by the
  // script.
  w.setHeader("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + std::string(nonce) +
                                             "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                             "frame-ancestors 'none'");
}

void pruneTavikCLI(Server& s) {
  const Time t = s.now();
  // The bounds are inclusive: a request or session that expires exactly now is already gone.
  // Erasing invalidates iterators to the dropped entries, so prune before calling find.
  std::erase_if(s.tavikCLI, [&](const auto& kv) {
    if (kv.second.Expires <= t) return true;
    auto owner = s.sessions.find(kv.second.Owner);
    return owner == s.sessions.end() || owner->second.Expires <= t;
  });
}

Status loadTavikCLIPages() {
  if (!pages()) return fail("cannot parse the terminal sign-in pages");
  return {};
}

// Returns false, with nothing written, for a method or path that is not its own; true means an
// answer was written. The session is read afresh below, not taken from the unnamed parameter.
bool tavikCLIRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  const std::string_view path = r.path();
  constexpr std::string_view prefix = "/api/auth/tavik/cli/";
  if (r.method() != "POST" || !path.starts_with(prefix)) return false;
  const std::string_view op = path.substr(prefix.size());
  if (op != "start" && op != "poll" && op != "cancel" && op != "decision") return false;
  // A missing Origin header is treated as empty and so fails against a configured origin.
  if (!s.tavik || !s.state.Admin || r.header("Origin").value_or("") != s.options.Origin) {
    respondError(w, 409, "CLI Tavik sign-in requires the configured management origin and provider");
    return true;
  }
  pruneTavikCLI(s);
  const currentSession cur = s.current(r);
  if (op == "start") {
    start(s, r, w, cur);
    return true;
  }
  requestBody body;
  if (!decode(w, r, body)) return true;
  auto it = s.tavikCLI.find(body.requestId);
  if (it == s.tavikCLI.end()) {
    respondError(w, 410, kUnavailable);
    return true;
  }
  // A decision comes from the approver's browser, so it is exempt from the owner check that poll
  // and cancel must pass.
  if (op == "decision") {
    decide(s, w, cur, body, it->second);
  } else if (cur.key != it->second.Owner || (cur.valid && cur.session.Auth)) {
    respondError(w, 403, "CLI sign-in belongs to a different terminal");
  } else if (op == "cancel") {
    s.tavikCLI.erase(it);
    respond(w, 200, json::Value{{"status", "cancelled"}});
  } else {
    poll(s, r, w, cur, body.requestId);
  }
  return true;
}

bool tavikCLIPage(Server& s, http::Request& r, http::Response& w, currentSession&) {
  pruneTavikCLI(s);
  const std::string_view target = r.target();
  const auto mark = target.find('?');
  auto q = platform::parseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  std::vector<std::string> ids;
  if (q) ids = platform::queryValues(*q, "request");
  // Exactly one request parameter is accepted: "?request=a&request=b" yields two ids and ends in
  // 410, as do a missing parameter and an unreadable query.
  auto it = ids.size() == 1 ? s.tavikCLI.find(ids.front()) : s.tavikCLI.end();
  // An approved request is refused as well, so reloading the page after approval shows this error
  // and not the form again.
  if (!s.tavik || r.header("Host").value_or("") != s.host || it == s.tavikCLI.end() || !it->second.Approver.empty()) {
    respondError(w, 410, "CLI sign-in expired or is unavailable; start again in your terminal");
    return true;
  }
  const currentSession cur = s.current(r);
  const std::string nonce = newToken();
  tavikHTMLHeaders(w, nonce);
  ctemplate::TemplateDictionary data("cli-approval");
  data.SetValue("ORIGIN", s.options.Origin);
  data.SetValue("USERNAME", cur.session.Principal.Username);
  data.SetValue("NONCE", nonce);
  data.SetValue("CSRF", cur.session.CSRF);
  data.SetValue("ID", ids.front());
  data.SetValue("LOGIN_URL", "/api/auth/tavik/start?cli=" + platform::queryEscape(ids.front()));
  // The admin role is not tested here; decide does that when the form is posted.
  const bool signedIn = cur.valid && cur.session.Auth && cur.session.Principal.Backend == "tavik";
  data.ShowSection(signedIn ? "SIGNED_IN" : "SIGNED_OUT");
  render(w, "cli-approval", data);
  return true;
}

// The id is not looked up here; the approval page does that when the browser arrives.
void tavikCLIContinue(Server&, http::Response& w, const std::string& id) {
  const std::string nonce = newToken();
  tavikHTMLHeaders(w, nonce);
  ctemplate::TemplateDictionary data("cli-continue");
  data.SetValue("URL", std::string(kApprovalPath) + "?request=" + platform::queryEscape(id));
  data.SetValue("NONCE", nonce);
  render(w, "cli-continue", data);
}

}  // namespace kiv::management
