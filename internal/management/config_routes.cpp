#include "management/config_routes.h"

#include "management/body.h"
#include "management/config.h"
#include "management/identity.h"
#include "management/objects.h"

namespace kiv::management {

using platform::Status;

namespace {

struct putRequest {
  json::Value config;
  std::int64_t revision = 0;
};

Status decodeValue(const json::Value& v, putRequest& p, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("config", p.config), json::member("revision", p.revision)});
}

struct emptyRequest {};

Status decodeValue(const json::Value& v, emptyRequest&, const json::DecodeOptions& o) {
  return json::readObject(v, o, {});
}

// The stored draft passed the schema when it was taken in, so it reads back.
json::Value draftValue(std::string_view text) {
  auto v = uniqueJSON(text);
  return v ? std::move(*v) : json::Value(nullptr);
}

}  // namespace

bool getConfig(Server& s, http::Request&, http::Response& w, currentSession&) {
  respond(w, 200, json::Value{{"config", draftValue(s.state.Config)}, {"revision", s.state.Revision}});
  return true;
}

bool putConfig(Server& s, http::Request& r, http::Response& w, currentSession&) {
  putRequest body;
  if (!decode(w, r, body)) return true;
  if (body.revision != s.state.Revision) {
    respondError(w, 409, "draft changed; reload before saving");
    return true;
  }
  std::string draft = json::encode(body.config);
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
  diskState next = s.state;
  next.Config = std::move(*resolved);
  next.Revision = s.state.Revision + 1;
  if (!save(s, next)) {
    respondError(w, 500, "could not save draft");
    return true;
  }
  s.state = std::move(next);
  respond(w, 200, json::Value{{"config", draftValue(s.state.Config)}, {"revision", s.state.Revision}});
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
