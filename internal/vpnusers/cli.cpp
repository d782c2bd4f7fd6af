/*
 * Carries out the actions of the VPN account command on a store file. commandMain passes the
 * arguments to run, which checks the action and its options before it touches a store, then calls
 * the store or syncStore. Failures travel back as a Status; commandMain alone writes them to the
 * error descriptor and turns them into the exit status. A password is read from the input
 * descriptor, and only after the options have been found to fit the protocols.
 */
#include "vpnusers/cli.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/options.h"
#include "platform/secret_input.h"
#include "vpnusers/password.h"
#include "vpnusers/vici.h"

namespace kiv::vpnusers {

using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kUsage = "usage: kiv-vpn-user init|upsert|disable|list|sync [options]";
constexpr std::string_view kBadOptions =
    "invalid command options; passwords must never be command arguments";
constexpr std::array<std::string_view, 5> kActions = {"init", "upsert", "disable", "list", "sync"};
// One limit for the whole sync, covering both the opening of the session and the synchronisation.
constexpr auto kSyncLimit = std::chrono::seconds(30);
// One byte past the longest password tells "too long" from "exactly the limit".
constexpr std::size_t kPasswordRead = kMaxPassword + 1;

std::unexpected<platform::Error> failWith(std::string_view message) {
  return platform::fail(std::string(message));
}

// An empty username or protocols counts as not given when run checks which options suit the
// action.
struct Options {
  std::string store{kDefaultStore};
  std::string username;
  std::string protocols;
  bool passwordStdin = false;
  std::string socket{kDefaultVICISocket};
};

const platform::Option kOptions[] = {
    {.name = "store"},
    {.name = "username"},
    {.name = "protocols"},
    // A boolean takes its value only as -password-stdin=value, never from the
    // next argument.
    {.name = "password-stdin", .flag = true},
    {.name = "socket"},
};

// Options after the action, each with one or two dashes, "-name value" or
// "-name=value"; nothing may follow them. Nothing is ever printed.
Result<Options> parseOptions(std::span<const std::string> args) {
  auto read = platform::readOptions(args, kOptions);
  // A request for help or a leftover argument ends in the same error as a malformed option.
  if (read.problem || read.help || !read.rest.empty()) return failWith(kBadOptions);
  Options opts;
  opts.store = read.value("store", opts.store);
  opts.username = read.value("username");
  opts.protocols = read.value("protocols");
  opts.socket = read.value("socket", opts.socket);
  if (read.has("password-stdin")) {
    const std::string v = read.value("password-stdin");
    // Just these two words are accepted, so -password-stdin=1 is an error.
    if (v != "true" && v != "false") return failWith(kBadOptions);
    opts.passwordStdin = v == "true";
  }
  return opts;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
// Judging them is left to Upsert.
std::vector<Protocol> splitProtocols(std::string_view text) {
  std::vector<Protocol> pieces;
  for (;;) {
    auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// A saved change is followed by the notice; the change stands even when the
// notice cannot be written.
Status mutationResult(Status changed, int out) {
  if (!changed) return changed;
  if (!platform::writeAll(out, std::string(kSavedNotice) + "\n"))
    return failWith("account saved but cannot write operator notice");
  return {};
}

Status list(const Store& store, int out) {
  auto users = store.Users();
  if (!users) return std::unexpected(users.error());
  // The text is collected first and written in one call. Disabled accounts are listed too, and an
  // empty store gives empty output.
  std::string text;
  for (const auto& u : *users) text += u.username + "\n";
  if (!platform::writeAll(out, text)) return failWith("cannot write account list");
  return {};
}

Status upsert(Store& store, const Options& opts, int in, int out) {
  const auto pieces = splitProtocols(opts.protocols);
  // One password protocol in the list is enough to require a password, even beside a certificate
  // protocol.
  const bool needsPassword = std::any_of(pieces.begin(), pieces.end(), [](const Protocol& p) {
    return p == kIKEv2Password || p == kTLSPassword;
  });
  if (opts.passwordStdin != needsPassword)
    return failWith(
        "password protocols require --password-stdin; certificate-only accounts must omit it");
  platform::SecretBytes password;  // zeroed however the command ends
  if (opts.passwordStdin) {
    auto read = platform::readSecretInput(in, kPasswordRead);
    // Refuses input that is too long instead of storing a shortened password.
    if (!read || read->size() > kMaxPassword) return failWith("cannot read bounded password input");
    password = std::move(*read);
  }
  // For a certificate-only account the password is still empty here.
  return mutationResult(store.Upsert(opts.username, password.view(), pieces), out);
}

}  // namespace

// The session is closed whether or not the synchronisation worked; without a session the store is
// not asked to synchronise.
Status syncStore(const platform::Context& ctx, Store& store, const std::string& socketPath) {
  auto session = OpenVICI(ctx, socketPath);
  if (!session) return std::unexpected(session.error());
  auto synced = store.SyncVICI(ctx, *session);
  (void)session->Close();  // the synchronisation's own result is what counts
  return synced;
}

Status run(const std::vector<std::string>& args, int in, int out) {
  if (args.empty()) return failWith(kUsage);
  const std::string& action = args.front();
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    return failWith("unsupported VPN user action");
  auto opts = parseOptions(std::span(args).subspan(1));
  if (!opts) return std::unexpected(opts.error());
  // An explicit -password-stdin=false passes here, since it equals the default.
  if ((!opts->protocols.empty() || opts->passwordStdin) && action != "upsert")
    return failWith("password and protocol options require upsert");
  if (!opts->username.empty() && action != "upsert" && action != "disable")
    return failWith("username option requires upsert or disable");

  // Handled before Open because the store does not have to exist yet.
  if (action == "init") {
    auto created = Create(opts->store);
    if (!created) return std::unexpected(created.error());
    return {};
  }
  auto store = Open(opts->store);
  if (!store) return std::unexpected(store.error());
  if (action == "list") return list(**store, out);
  if (action == "sync")
    return syncStore(platform::Context::background().withTimeout(kSyncLimit), **store,
                     opts->socket);
  if (action == "disable") return mutationResult((*store)->Disable(opts->username), out);
  // Only upsert is left at this point. A new entry in kActions needs its own branch above, or it
  // would run as an upsert.
  return upsert(**store, *opts, in, out);
}

int commandMain(const std::vector<std::string>& args, int in, int out, int err) {
  auto result = run(args, in, out);
  if (result) return 0;
  (void)platform::writeAll(err, result.error().message() + "\n");
  // The status reports the failure even when the message could not be written.
  return 1;
}

}  // namespace kiv::vpnusers
