/*
 * Answers the two logging endpoints by turning a browser request into one call to the network
 * controller. The body is decoded and checked here, then encoded afresh, so what goes on is built
 * from the decoded fields and not from the bytes received. The controller's reply is relayed, and
 * a failed call becomes a 503. Text that may hold a private key sits in objects whose destructors
 * wipe it on each return path.
 */
#include "management/remote_logging.h"

#include <chrono>
#include <optional>

#include "management/body.h"
#include "management/identity.h"
#include "management/network.h"
#include "platform/crypto.h"
#include "remotelog/config.h"

namespace kiv::management {

namespace {

struct loggingRequest {
  std::int64_t revision = 0;
  remotelog::Config config;
  std::optional<remotelog::Material> material;
};

platform::Status decodeValue(const json::Value& v, loggingRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("revision", out.revision), json::member("config", out.config),
                           json::member("material", out.material)});
}

struct loggingTest {
  std::int64_t revision = 0;
};

platform::Status decodeValue(const json::Value& v, loggingTest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", out.revision)});
}

// The private key lives only as long as the request: every copy is cleared.
struct wiped {
  std::string text;
  ~wiped() { platform::wipe(text); }
};

}  // namespace

// Returns false just for a path that is neither endpoint; true means this handler has dealt with
// the request, errors included.
bool remoteLoggingRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  const std::string_view method = r.method(), path = r.path();
  if (path != "/api/logging" && path != "/api/logging/test") return false;
  const bool test = path == "/api/logging/test";
  if (!(method == "POST" || (method == "GET" && !test))) {
    respondError(w, 405, "Unsupported logging operation");
    return true;
  }
  if (!s.options.NetworkControl) {
    respondError(w, 503, "Remote logging is unavailable");
    return true;
  }
  // Stays empty for a GET. Both methods on /api/logging use the operation "/logging", so the body
  // is what tells a read from a change.
  wiped body;
  if (test) {
    loggingTest request;
    if (!decode(w, r, request)) return true;
    body.text = json::encode(json::Value{{"revision", request.revision}});
  } else if (method == "POST") {
    loggingRequest request;
    // Declared before decode, so a key already read is wiped even when decoding or validation then
    // fails.
    struct Clear {
      loggingRequest& q;
      ~Clear() {
        if (q.material) platform::wipe(q.material->PrivateKey);
      }
    } clear{request};
    if (!decode(w, r, request)) return true;
    auto valid = request.config.Validate();
    if (valid && request.material) valid = request.material->Validate(s.now());
    if (!valid) {
      respondError(w, 422, valid.error().message());
      return true;
    }
    json::Value v{{"revision", request.revision}, {"config", remotelog::toValue(request.config)}};
    if (request.material) v["material"] = remotelog::toValue(*request.material);
    body.text = json::encode(v);
    // The tree holds its own copy of the key, apart from those in request and body.
    if (request.material) platform::wipe(v["material"]["privateKey"].get_ref<std::string&>());
  }
  const std::string owner = sessionOwner(s, r);
  const std::string operation = test ? "/logging/test" : "/logging";
  // The shared pointer is copied first, so the controller outlives the call even if the options
  // change meanwhile.
  std::shared_ptr<NetworkController> client = s.options.NetworkControl;
  platform::Result<NetworkReply> reply;
  {
    UnlockedServer unlocked(s);
    reply = client->Request(r.context(), operation, owner, body.text);
  }
  if (!reply) {
    respondError(w, 503, "Logging request did not complete; reload logging settings before retrying");
    return true;
  }
  relay(w, *reply);
  return true;
}

}  // namespace kiv::management
