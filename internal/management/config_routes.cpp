/*
 * Reads, saves and renders the one draft kept in the server's state, relying on the caller to hold
 * `mu`. A save passes a fixed chain: strict decoding, revision, shape, pool references, the
 * compiler's validation, then disk before memory. The first refusal ends it with the state
 * untouched. The draft stays JSON text throughout, so its numbers keep their spelling. Handlers
 * return true on refusals too.
 */
#include "management/config_routes.h"

#include "management/body.h"
#include "management/config.h"
#include "management/identity.h"
#include "management/objects.h"

namespace kiv::management {

using platform::Status;

namespace {

// The draft itself is taken as JSON text, numbers as written.
struct putRequest {
  std::string config;  // empty when absent: no draft, which the schema refuses
  std::int64_t revision = 0;
};

// Lists only "revision"; the draft is lifted out as raw text by strictDecodeRaw, which is given
// its name separately.
Status decodeValue(const json::Value& v, putRequest& p, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", p.revision)});
}

struct emptyRequest {};

// With no members listed, a body such as {"x":1} is refused.
Status decodeValue(const json::Value& v, emptyRequest&, const json::DecodeOptions& o) {
  return json::readObject(v, o, {});
}

// {"config": <the draft, compact>, "revision": n}. The stored draft passed the
// schema when it was taken in, so it reads back.
void respondDraft(http::Response& w, std::string_view draft, std::int64_t revision) {
  auto tree = uniqueJSON(draft);
  w.setStatus(200);
  // Joined as text because a json::Value would turn a number like 1e400 into a double.
  w.write("{\"config\":" + (tree ? compactJSON(*tree) : std::string("null")) +
          ",\"revision\":" + std::to_string(revision) + "}\n");
}

}  // namespace

bool getConfig(Server& s, http::Request&, http::Response& w, currentSession&) {
  respondDraft(w, s.state.Config, s.state.Revision);
  return true;
}

bool putConfig(Server& s, http::Request& r, http::Response& w, currentSession&) {
  putRequest body;
  auto bytes = readJSONBody(w, r);
  if (!bytes) return true;
  if (!strictDecodeRaw(*bytes, body, "config", body.config)) {
    respondError(w, 400, "invalid JSON request");
    return true;
  }
  // If two administrators both read revision 4, the first save makes it 5 and the second, still
  // naming 4, is refused instead of overwriting it.
  if (body.revision != s.state.Revision) {
    respondError(w, 409, "draft changed; reload before saving");
    return true;
  }
  const std::string& draft = body.config;
  if (auto st = validateShape(draft); !st) {
    respondError(w, 400, st.error().message());
    return true;
  }
  auto resolved = resolveVPNPoolReferences(draft);
  if (!resolved) {
    respondError(w, 400, resolved.error().message());
    return true;
  }
  if (auto st = s.options.Compiler->Validate(r.context(), *resolved); !st) {
    respondError(w, 400, st.error().message());
    return true;
  }
  // Changes go into a copy, so a failed save leaves s.state as it was.
  diskState next = s.state;
  next.Config = std::move(*resolved);
  next.Revision = s.state.Revision + 1;
  if (!save(s, next)) {
    respondError(w, 500, "could not save draft");
    return true;
  }
  s.state = std::move(next);
  respondDraft(w, s.state.Config, s.state.Revision);
  return true;
}

bool renderConfig(Server& s, http::Request& r, http::Response& w, currentSession&) {
  emptyRequest body;
  if (!decode(w, r, body)) return true;
  auto files = s.options.Compiler->Render(r.context(), s.state.Config);
  if (!files) {
    respondError(w, 422, files.error().message());
    return true;
  }
  json::Value out = json::Value::object();
  for (const auto& [name, text] : *files) out[name] = text;
  respond(w, 200, json::Value{{"files", std::move(out)}, {"revision", s.state.Revision}});
  return true;
}

}  // namespace kiv::management
