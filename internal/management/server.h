#pragma once
// kiv-api's one state, `Server`, built once at start by `New` from `Options`, and
// the interfaces through which the management library reaches the renderer, the
// network service, the power agent and the updater.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "management/certificate_store.h"
#include "management/sessions.h"
#include "management/state.h"
#include "management/tavik_settings.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_server.h"

namespace kiv::management {

namespace http = platform::http;

// Records of the renderer's terminal editor, the network client and the updater,
// defined with them.
struct CLIEditRequest;
struct CLIEditResult;
struct NetworkReply;
struct UpdateStatus;
struct TavikConfig;
struct tavikRuntime;

// The outside renderer of the configuration draft.
class Compiler {
 public:
  virtual ~Compiler() = default;
  // File name → file text.
  virtual platform::Result<std::map<std::string, std::string>> Render(const platform::Context& ctx,
                                                                      std::string_view config) = 0;
  virtual platform::Status Validate(const platform::Context& ctx, std::string_view config) = 0;
};

// Offered only by renderers that also edit the draft from the terminal; looked up
// on the Compiler value at run time.
class CLIEditor {
 public:
  virtual ~CLIEditor() = default;
  virtual platform::Result<CLIEditResult> EditCLI(const platform::Context& ctx, const CLIEditRequest& req) = 0;
};

class NetworkController {
 public:
  virtual ~NetworkController() = default;
  virtual platform::Result<NetworkReply> Request(const platform::Context& ctx, std::string_view operation,
                                                 std::string_view owner, std::string_view body) = 0;
};

class PowerController {
 public:
  virtual ~PowerController() = default;
  virtual platform::Status Schedule(const platform::Context& ctx, std::string_view action) = 0;
};

class UpdateController {
 public:
  virtual ~UpdateController() = default;
  // The request id of the scheduled update.
  virtual platform::Result<std::string> Schedule(const platform::Context& ctx, std::string_view action,
                                                 std::string_view version) = 0;
  virtual platform::Result<UpdateStatus> Status() = 0;
};

// One pending browser sign-in with the Tavik provider.
struct tavikFlow {
  std::string State;
  std::string Nonce;
  std::string Verifier;  // the PKCE code verifier
  Time Expires{};
  std::string CLIRequest;  // the terminal request it serves, or empty
  std::string SessionKey;  // the browser's valid session at the start, or empty
  std::string SessionCSRF;

  tavikFlow() = default;
  tavikFlow(const tavikFlow&) = default;
  tavikFlow& operator=(const tavikFlow&) = default;
  ~tavikFlow();  // wipes the verifier
};

// One pending terminal sign-in, waiting for a browser's approval.
struct tavikCLIRequest {
  std::string Owner;     // key of the terminal's session
  std::string CodeHash;  // hex SHA-256 of the confirmation code
  std::string Approver;  // key of the approving browser session, empty until approved
  std::string ApproverCSRF;
  Time Expires{};
  Time NextPoll{};  // unset at the start
  int Attempts = 0;
  bool Redeeming = false;
  friend bool operator==(const tavikCLIRequest&, const tavikCLIRequest&) = default;
};

inline constexpr std::size_t kTavikFlowCapacity = 128;
inline constexpr std::size_t kTavikCLICapacity = 128;

struct Options {
  std::string Origin;  // scheme and host with optional port, as in KIV_ORIGIN
  std::string StateDir;
  bool DevHTTP = false;
  std::string DefaultConfig;  // the draft in force until state.json exists
  std::shared_ptr<management::Compiler> Compiler;  // required
  std::shared_ptr<PowerController> PowerControl;
  std::shared_ptr<UpdateController> UpdateControl;
  std::shared_ptr<NetworkController> NetworkControl;
  std::shared_ptr<const TavikConfig> Tavik;
  std::string TavikConfigPath;
  std::string NetworkOriginFile;        // empty: no network origins file
  std::string ManagementHostnamesFile;  // empty: no management host names
};

// Every field is read and written only by the request that holds `mu`.
struct Server {
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  management::tavikSettings tavikSettings;  // in force, client secret included
  // The active Tavik client, none while Tavik sign-in is off. A settings change
  // replaces the object, so code that waited for the provider can tell.
  std::shared_ptr<const tavikRuntime> tavik;
  // Both emptied by every change of the Tavik settings.
  std::unordered_map<std::string, tavikFlow> tavikFlows;     // by sessionKey of the flow cookie
  std::unordered_map<std::string, tavikCLIRequest> tavikCLI;  // by request id
  std::mutex mu;
  management::Options options;
  std::string host;  // the host of Origin, with its port when it has one
  diskState state;
  std::unordered_map<std::string, session> sessions;  // by session key
  Time window{};                                      // start of the rate window
  int requests = 0;
  int authRequests = 0;
  std::function<Time()> now;
  bool powerPending = false;
  bool networkApplying = false;
  std::string updatePendingID;
  Time updatePendingAt{};
  // The certificate store as store.json last saved it; replaced whole after
  // every successful save.
  certificateStore certificates;

  // A bootstrap administrator exists. Takes `mu`.
  bool Initialized();

  // The whole HTTP service: the request gate and the routes behind it.
  void ServeHTTP(http::Request& r, http::Response& w);

  // The accepted origin whose host is the request's Host header. Reads the origin
  // files afresh; touches no field but `options`, so it runs without `mu`.
  std::optional<std::string> requestOrigin(const http::Request& r) const;

  // Sessions, all under `mu`.
  currentSession current(const http::Request& r) const;
  session newSession(http::Response& w, const http::Request& r, bool authenticated,
                     std::optional<Time::duration> lifetime);
  // `key`, when given, receives the new session's key.
  session newSessionPrincipal(http::Response& w, const http::Request& r, bool authenticated,
                              std::optional<Time::duration> lifetime, const Principal& principal,
                              std::string* key = nullptr);
  // A negative number of seconds deletes the cookie at once (Max-Age=0).
  void setCookie(http::Response& w, std::string_view value, std::int64_t seconds) const;
  std::string_view cookieName() const;
};

// Checks the options, creates the state directory and loads what the service
// needs.
platform::Result<std::unique_ptr<Server>> New(Options opts);

}  // namespace kiv::management
