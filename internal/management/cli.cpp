/*
 * Applies one typed command to a candidate configuration and returns the edited candidate, without
 * changing the server's saved one. `editCLI` decodes and checks the request, hands it to the
 * configured compiler if that is also a `CLIEditor`, and maps the outcome to a status. The
 * conversions give both message types their JSON form, and `cliOutput` collects output up to a
 * fixed size.
 */
#include "management/cli.h"

#include "management/config.h"
#include "platform/utf8.h"

namespace kiv::management {

using platform::Result;
using platform::Status;

json::Value toValue(const CLIEditRequest& r) {
  json::Value v{{"command", r.Command}, {"config", r.Config}};
  if (!r.Network.is_null()) v["network"] = r.Network;
  if (!r.State.is_null()) v["state"] = r.State;
  return v;
}

// A null `State` is written as null here, unlike in the request, where it is left out.
json::Value toValue(const CLIEditResult& r) {
  json::Value v{{"config", r.Config},     {"state", r.State}, {"prompt", r.Prompt},
                {"output", r.Output},     {"dirty", r.Dirty}, {"pendingNics", r.PendingNics}};
  if (!r.Error.empty()) v["error"] = r.Error;
  return v;
}

Status decodeValue(const json::Value& v, CLIEditRequest& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("command", r.Command), json::member("config", r.Config),
                           json::member("network", r.Network), json::member("state", r.State)});
}

Status decodeValue(const json::Value& v, CLIEditResult& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("config", r.Config), json::member("state", r.State),
                           json::member("prompt", r.Prompt), json::member("output", r.Output),
                           json::member("dirty", r.Dirty), json::member("pendingNics", r.PendingNics),
                           json::member("error", r.Error)});
}

// A write that would pass the limit is refused whole and leaves the buffer as it was; one that
// fills it exactly is accepted.
Result<std::size_t> cliOutput::Write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kCLIOutputLimit) return platform::fail("CLI output exceeds limits");
  buf_.append(bytes);
  return bytes.size();
}

bool editCLI(Server& s, http::Request& r, http::Response& w, currentSession&) {
  CLIEditRequest req;
  if (!decode(w, r, req)) return true;
  const std::string& cmd = req.Command;
  // The length 3 is given explicitly because the set starts with a NUL, which would otherwise end
  // the literal at once.
  if (cmd.size() > kCLICommandLimit || !platform::validUTF8(cmd) ||
      cmd.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos || !validateShape(json::encode(req.Config))) {
    respondError(w, 400, "invalid CLI command or candidate configuration");
    return true;
  }
  auto* editor = dynamic_cast<CLIEditor*>(s.options.Compiler.get());
  if (!editor) {
    respondError(w, 503, "CLI parser is unavailable");
    return true;
  }
  auto result = editor->EditCLI(r.context(), req);
  if (!result) {
    respondError(w, 503, "CLI parser is unavailable");
    return true;
  }
  // A refused command is the caller's error and gives 400 with the editor's text; an editor that
  // failed to answer gave 503 above.
  if (!result->Error.empty()) {
    respondError(w, 400, result->Error);
    return true;
  }
  respond(w, 200, toValue(*result));
  return true;
}

}  // namespace kiv::management
