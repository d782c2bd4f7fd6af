/*
 * Holds the local administrators in one state record, in memory and on disk, and answers sign-in,
 * sign-out, session lookup and administrator management from it. Each change is built in a copy,
 * written by save and only then moved into s.state, so a failed write leaves memory and disk in
 * agreement. loadState reads the file back and applies the limits the writing side keeps, so a
 * rule changed on one side must change on the other. Handlers return true once the request is
 * answered; administratorsRoute returns false for a path outside its own.
 */
#include "management/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <set>

#include "management/body.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kCredentialsRule =
    "username must be 3\u201364 letters, digits, dots, underscores or hyphens and start with a letter; "
    "password must be 12\u2013128 bytes";
constexpr std::string_view kAdministratorRule = "valid username and a 12\u2013128 byte password required";
constexpr std::string_view kAdministratorsPath = "/api/administrators";

std::string statePath(const Server& s) { return s.options.StateDir + "/state.json"; }

// The sign-in body; the password is wiped when the record goes away.
struct credentialsRequest {
  std::string username;
  std::string password;
  credentialsRequest() = default;
  // Copying is deleted so that the password is not duplicated along with the record.
  credentialsRequest(const credentialsRequest&) = delete;
  credentialsRequest& operator=(const credentialsRequest&) = delete;
  ~credentialsRequest() { platform::wipe(password); }
};

Status decodeValue(const json::Value& v, credentialsRequest& c, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("username", c.username), json::member("password", c.password)});
}

// A body that must be an empty object.
struct noMembers {};

Status decodeValue(const json::Value& v, noMembers&, const json::DecodeOptions& o) {
  return json::readObject(v, o, {});
}

// Counts decoded bytes, not characters: a 16-byte salt is 32 hexadecimal digits. Text that does
// not decode gives false.
bool hexOfLength(std::string_view text, std::size_t bytes) {
  auto raw = platform::hexDecode(text);
  return raw && raw->size() == bytes;
}

// The iteration count must equal the constant because authenticate derives with kIterations, not
// with the stored number. Raising kIterations alone would therefore make loadState refuse every
// state file written before.
bool intactCredential(const credential& c) {
  return validUsername(c.Username) && c.Iterations == kIterations && hexOfLength(c.Salt, 16) &&
         hexOfLength(c.Hash, 32);
}

// Folds ASCII letters only, which is enough because validUsername admits no others. The result
// serves comparisons; the stored name keeps its case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A fresh credential for the password: a new 16-byte salt and the derived key.
Result<credential> newCredential(std::string_view username, std::string_view password) {
  // The salt is drawn anew for each credential, so two administrators with the same password still
  // get different hashes.
  auto salt = platform::randomBytes(16);
  if (!salt) return fail("could not create identity");
  auto key = platform::pbkdf2Sha256(password, *salt, kIterations, 32);
  if (!key) return fail("could not create identity");
  return credential{.Username = std::string(username),
                    .Salt = platform::hexEncode(*salt),
                    .Hash = platform::hexEncode(key->view()),
                    .Iterations = kIterations};
}

// The local principal of a username.
Principal localPrincipal(const Server& s, const std::string& username) {
  return {.Issuer = s.options.Origin, .Subject = username, .Username = username, .Backend = "local",
          .Roles = {"admin"}};
}

// Looks the name up in the present state instead of relying on the session's roles. It is also
// false while no bootstrap administrator exists, which is why the handlers behind it may
// dereference s.state.Admin unchecked.
bool isLocalAdministrator(const Server& s, const currentSession& cur) {
  const Principal& p = cur.session.Principal;
  if (p.Backend != "local" || !s.state.Admin) return false;
  if (p.Username == s.state.Admin->Username) return true;
  for (const auto& a : s.state.Administrators)
    if (a.Username == p.Username) return true;
  return false;
}

// Expects s.state.Admin to be set. The cheap refusals come first, so the costly key derivation
// runs only for a request that can still succeed.
bool addAdministrator(Server& s, http::Request& r, http::Response& w, const currentSession& cur) {
  credentialsRequest body;
  if (!decode(w, r, body)) return true;
  if (!validUsername(body.username) || !validPassword(body.password)) {
    respondError(w, 400, kAdministratorRule);
    return true;
  }
  // The bootstrap administrator is not counted: with 30 named ones another is accepted, with 31 it
  // is refused.
  if (s.state.Administrators.size() >= kNamedAdministratorCapacity) {
    respondError(w, 409, "administrator capacity reached");
    return true;
  }
  // Names clash regardless of case, the bootstrap name included: "Operator1" is taken once
  // "operator1" exists. validateAdministrators folds the same way, so a looser check here could
  // save a file that the next start refuses.
  const std::string folded = lower(body.username);
  bool taken = lower(s.state.Admin->Username) == folded;
  for (const auto& a : s.state.Administrators) taken = taken || lower(a.Username) == folded;
  if (taken) {
    respondError(w, 409, "administrator already exists");
    return true;
  }
  auto c = newCredential(body.username, body.password);
  // Wiped as soon as the key exists, ahead of the disk write; the username is still needed for the
  // log and the reply.
  platform::wipe(body.password);
  if (!c) {
    respondError(w, 500, c.error().message());
    return true;
  }
  diskState next = s.state;
  next.Administrators.push_back(std::move(*c));
  if (!save(s, next)) {
    respondError(w, 500, "could not persist identity");
    return true;
  }
  s.state = std::move(next);
  platform::logf("KIV local administrator created: actor={} username={}",
                 platform::quote(cur.session.Principal.Username), platform::quote(body.username));
  respond(w, 201, json::Value{{"username", body.username}});
  return true;
}

// Matches the stored name exactly, unlike the clash check when adding: "Operator1" does not remove
// "operator1" but gets 404. The bootstrap name is refused before the list is searched.
bool removeAdministrator(Server& s, http::Response& w, const currentSession& cur, const std::string& name) {
  if (name == s.state.Admin->Username) {
    respondError(w, 409, "bootstrap administrator cannot be removed");
    return true;
  }
  // The search and the erase both work on the copy, so the iterator belongs to next and s.state
  // stays whole if saving fails.
  diskState next = s.state;
  auto it = std::find_if(next.Administrators.begin(), next.Administrators.end(),
                         [&](const credential& c) { return c.Username == name; });
  if (it == next.Administrators.end()) {
    respondError(w, 404, "administrator not found");
    return true;
  }
  next.Administrators.erase(it);
  if (!save(s, next)) {
    respondError(w, 500, "could not persist identity");
    return true;
  }
  s.state = std::move(next);
  // Sessions outlive the credential unless dropped here, and me would go on answering them. The
  // backend test spares a session from another backend that has the same username. This follows
  // the save, so a failed removal signs nobody out.
  std::erase_if(s.sessions, [&](const auto& kv) {
    return kv.second.Principal.Backend == "local" && kv.second.Principal.Username == name;
  });
  platform::logf("KIV local administrator removed: actor={} username={}",
                 platform::quote(cur.session.Principal.Username), platform::quote(name));
  respond(w, 200, json::Value{{"removed", true}});
  return true;
}

}  // namespace

// The length test comes first, so name[0] exists. "a.b" passes; "1ab" fails on its first
// character.
bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Counts bytes, not characters: six two-byte UTF-8 characters already reach the minimum of 12.
bool validPassword(std::string_view password) { return password.size() >= 12 && password.size() <= 128; }

json::Value toValue(const credential& c) {
  return {{"username", c.Username}, {"salt", c.Salt}, {"hash", c.Hash}, {"iterations", c.Iterations}};
}

json::Value toValue(const diskState& s) {
  json::Value v = json::Value::object();
  v["format"] = s.Format;
  v["admin"] = s.Admin ? toValue(*s.Admin) : json::Value(nullptr);
  // With no named administrators the member is left out instead of being written as an empty list.
  if (!s.Administrators.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : s.Administrators) list.push_back(toValue(c));
    v["administrators"] = std::move(list);
  }
  // Text that is not JSON cannot come from the schema-checked routes.
  auto config = uniqueValue(s.Config);
  v["config"] = config ? std::move(*config) : json::Value(nullptr);
  v["revision"] = s.Revision;
  return v;
}

// Encodes the record without draft and revision, then appends those two as text. A draft that
// uniqueJSON does not accept is written as null.
std::string encodeState(const diskState& s) {
  json::Value head = toValue(diskState{.Format = s.Format, .Admin = s.Admin, .Administrators = s.Administrators,
                                       .Config = {}, .Revision = 0});
  head.erase("config");
  head.erase("revision");
  // The draft goes in as the text it was taken with, so its numbers stay as written.
  auto config = uniqueJSON(s.Config);
  std::string text = json::encode(head);
  // Drops the closing brace so that members can follow: {"format":1,"admin":null} continues as
  // ,"config":null,"revision":0}. The leading comma is right because format and admin are always
  // present.
  text.pop_back();
  text += ",\"config\":" + (config ? compactJSON(*config) : std::string("null")) +
          ",\"revision\":" + std::to_string(s.Revision) + "}";
  return text;
}

Status decodeValue(const json::Value& v, credential& c, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("username", c.Username), json::member("salt", c.Salt),
                           json::member("hash", c.Hash), json::member("iterations", c.Iterations)});
}

Status decodeValue(const json::Value& v, diskState& s, const json::DecodeOptions& o) {
  std::optional<json::Value> config;
  KIV_TRY(json::readObject(v, o,
                           {json::member("format", s.Format), json::member("admin", s.Admin),
                            json::member("administrators", s.Administrators), json::member("config", config),
                            json::member("revision", s.Revision)}));
  // Re-encoding can change how numbers are spelled, so loadState has strictDecodeRaw handle this
  // member's text. Without a config value, s.Config stays as it was.
  if (config) s.Config = json::encode(*config);
  return {};
}

// Allows 31 named administrators and fails at 32. The set starts with the folded bootstrap name,
// so a named entry equal to it, or to an earlier one, fails to insert. The bootstrap credential
// itself is checked in loadState.
Status validateAdministrators(const diskState& s) {
  if (s.Administrators.size() >= kNamedAdministratorCapacity + 1) return fail("administrator capacity exceeded");
  std::set<std::string> taken;
  if (s.Admin) taken.insert(lower(s.Admin->Username));
  for (const auto& a : s.Administrators) {
    if (!intactCredential(a) || !taken.insert(lower(a.Username)).second)
      return fail("invalid named administrator state");
  }
  return {};
}

Status save(const Server& s, const diskState& next) {
  std::string bytes = encodeState(next);
  if (bytes.size() > kStateFileLimit) return fail("state exceeds the state file limit");
  // Mode 0600 is what loadState demands: any group or other permission bit would make the next
  // start refuse the file.
  return platform::atomicReplace(statePath(s), bytes,
                                 platform::AtomicOptions{.mode = 0600, .uid = ::geteuid(), .gid = ::getegid(),
                                                         .tempPrefix = ".state-"});
}

// A missing file is success and keeps the start values; any other failure is an error, so damaged
// state is never mistaken for a first start. s.state is assigned only after every check has
// passed.
Status loadState(Server& s) {
  const std::string path = statePath(s);
  auto info = platform::lstatPath(path);
  if (!info) {
    if (info.error().is(platform::kNotFound)) return {};
    return fail("cannot inspect state");
  }
  // The path was inspected without following links, so a symbolic link is not a regular file here.
  // For the mode, 0600 & 077 is 0 and passes, while 0640 & 077 is 040 and is refused.
  if (!info->isRegular() || info->size > static_cast<std::int64_t>(kStateFileLimit) || (info->perm() & 077) != 0)
    return fail("invalid or nonprivate state file");
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return fail("cannot read state");
  // The path could name another file by the time it is opened, so the descriptor must be the same
  // file that was inspected above.
  auto opened = platform::statFd(fd->get());
  if (!opened || !opened->sameFile(*info)) return fail("cannot read state");
  // The read has its own bound because the file can grow after its size was checked.
  auto bytes = platform::readBounded(fd->get(), kStateFileLimit, "state");
  if (!bytes) return fail("cannot read state");

  diskState loaded = s.state;
  if (!strictDecodeRaw(*bytes, loaded, "config", loaded.Config)) return fail("invalid state; refusing to reset identity");
  // Setup saves revision 1, so zero or less is not a completed setup.
  if (loaded.Format != 1 || !loaded.Admin || !intactCredential(*loaded.Admin) || loaded.Revision <= 0)
    return fail("invalid identity state; refusing to reset identity");
  KIV_TRY(validateAdministrators(loaded));
  s.state = std::move(loaded);
  return {};
}

// The NUL bytes keep the fields apart: issuer "ab" with subject "c" differs from "a" with "bc".
// Every other session shares one owner made from the bootstrap name and salt, so named
// administrators get the same digest as the bootstrap one.
std::string sessionOwner(const Server& s, const http::Request& r) {
  currentSession cur = s.current(r);
  const Principal& p = cur.session.Principal;
  std::string owner;
  if (p.Backend == "tavik") {
    owner.append("tavik").push_back('\0');
    owner.append(p.Issuer).push_back('\0');
    owner.append(p.Subject);
  } else if (s.state.Admin) {
    owner = s.state.Admin->Username + ":" + s.state.Admin->Salt;
  }
  return platform::hexEncode(platform::sha256(owner));
}

// Any path other than /api/setup is handled as a sign-in. Both branches end in a new session for
// the submitted name.
bool authenticate(Server& s, http::Request& r, http::Response& w, currentSession&) {
  credentialsRequest body;
  if (!decode(w, r, body)) return true;
  if (!validUsername(body.username) || !validPassword(body.password)) {
    respondError(w, 400, kCredentialsRule);
    return true;
  }
  if (r.path() == "/api/setup") {
    if (s.state.Admin) {
      respondError(w, 409, "initial setup is already complete");
      return true;
    }
    auto c = newCredential(body.username, body.password);
    if (!c) {
      respondError(w, 500, c.error().message());
      return true;
    }
    diskState next = s.state;
    next.Admin = std::move(*c);
    // loadState refuses a revision of zero or less, so setup must leave a positive one.
    next.Revision = 1;
    if (!save(s, next)) {
      respondError(w, 500, "could not persist identity");
      return true;
    }
    s.state = std::move(next);
    s.sessions.clear();
  } else {
    if (!s.state.Admin) {
      respondError(w, 409, "initial setup is required");
      return true;
    }
    // An unknown name is checked against the bootstrap credential, so that it
    // costs the same derivation as a wrong password.
    const credential* chosen = &*s.state.Admin;
    // The comparison is exact, so the case of the name matters at sign-in. chosen points into
    // s.state, which must not change until the last comparison below.
    if (chosen->Username != body.username) {
      for (const auto& a : s.state.Administrators) {
        if (a.Username == body.username) {
          chosen = &a;
          break;
        }
      }
    }
    auto salt = platform::hexDecode(chosen->Salt);
    auto stored = platform::hexDecode(chosen->Hash);
    auto key = salt ? platform::pbkdf2Sha256(body.password, *salt, kIterations, 32)
                    : Result<platform::SecretBytes>(fail("bad salt"));
    platform::wipe(body.password);
    bool match = key && stored && platform::constantTimeEqual(key->view(), *stored);
    // For an unknown name the key was checked against the bootstrap credential, so the bootstrap
    // password would match under any name without this test. The comparison stands before && so
    // that it runs even when the key differs.
    match = platform::constantTimeEqual(chosen->Username, body.username) && match;
    if (!match) {
      respondError(w, 401, "invalid username or password");
      return true;
    }
  }
  session created = s.newSessionPrincipal(w, r, true, std::nullopt, localPrincipal(s, body.username));
  respond(w, 200, json::Value{{"username", body.username}, {"csrfToken", created.CSRF}});
  return true;
}

bool me(Server& s, http::Request&, http::Response& w, currentSession& cur) {
  const Principal& p = cur.session.Principal;
  respond(w, 200,
          json::Value{{"username", p.Username},
                      {"issuer", p.Issuer},
                      {"sub", p.Subject},
                      {"backend", p.Backend},
                      {"roles", p.Roles},
                      {"csrfToken", cur.session.CSRF},
                      {"powerControl", s.options.PowerControl != nullptr},
                      {"updateControl", s.options.UpdateControl != nullptr},
                      {"networkControl", s.options.NetworkControl != nullptr}});
  return true;
}

bool logout(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  noMembers body;
  if (!decode(w, r, body)) return true;
  // A request without a session key has nothing to erase but still gets the cookie change and the
  // ok reply.
  if (!cur.key.empty()) s.sessions.erase(cur.key);
  s.setCookie(w, "", -1);
  respond(w, 200, json::Value{{"ok", true}});
  return true;
}

bool administratorsRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  std::string_view path = r.path();
  // The slash keeps a longer sibling such as /api/administratorsX from counting as below.
  const bool below = path.starts_with(std::string(kAdministratorsPath) + "/");
  if (path != kAdministratorsPath && !below) return false;
  // Runs before the method is looked at, so an outsider gets 403 even for an unsupported
  // operation.
  if (!isLocalAdministrator(s, cur)) {
    respondError(w, 403, "local administrator required");
    return true;
  }
  if (path == kAdministratorsPath && r.method() == "GET") {
    json::Value names = json::Value::array();
    // Lists names only, the bootstrap administrator first; salts and hashes stay out of the reply.
    names.push_back(s.state.Admin->Username);
    for (const auto& a : s.state.Administrators) names.push_back(a.Username);
    respond(w, 200, json::Value{{"administrators", std::move(names)}});
    return true;
  }
  if (path == kAdministratorsPath && r.method() == "POST") return addAdministrator(s, r, w, cur);
  // The name is all that follows the slash. An empty name, or one with a further slash, matches no
  // valid username and ends in 404.
  if (below && r.method() == "DELETE")
    return removeAdministrator(s, w, cur, std::string(path.substr(kAdministratorsPath.size() + 1)));
  respondError(w, 405, "unsupported administrator operation");
  return true;
}

}  // namespace kiv::management
