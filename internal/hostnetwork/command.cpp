/*
 * Runs the network tools and, where the context asks for it, answers repeated reads from memory.
 * runNM and runIP build a key from the argument list and look in the context for a store placed
 * there by one of the with... functions; contexts derived from that one share the store. The
 * NetworkManager memo is consulted before the snapshot and keeps every answer, whereas the
 * snapshot keeps successful reads only and is emptied by a possible change. Command, the default
 * runner, tries firewallRead for firewall-cmd and otherwise starts a process. busObject checks the
 * replies to runBus calls.
 */
#include "hostnetwork/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "hostnetwork/firewall_read.h"
#include "hostnetwork/ip_read_memo.h"

namespace kiv::hostnetwork {

using platform::CommandResult;
using platform::Context;

namespace {

// A routing verification asks NetworkManager the same questions many times;
// this remembers the answers of one such run. The intended use is one task per
// snapshot; the lock only keeps a stray second user from corrupting it.
// Successful answers of reads by argument list, for one task: a later run of
// the same list gets the kept answer, a failed one is not kept.
struct ReadSnapshot {
  std::mutex mu;
  std::unordered_map<std::string, std::string> reads;

  // The lock is released while the command runs, so two callers that both miss will both run it,
  // and the later success replaces the earlier one.
  CommandResult read(const std::string& key, const std::function<CommandResult()>& run) {
    {
      std::lock_guard l(mu);
      if (auto it = reads.find(key); it != reads.end()) return CommandResult{it->second, std::nullopt};
    }
    auto r = run();
    if (r.ok()) {
      std::lock_guard l(mu);
      reads.insert_or_assign(key, r.output);
    }
    return r;
  }
};

// Only the address of this constant identifies the context entry; its value is not used.
const char nmReadSnapshotKey = 0;

// One answer per argument list; the first caller runs it, the others wait.
struct NMReadMemo {
  std::mutex mu;
  // A shared future lets the entry exist before its answer does, so later callers have something
  // to wait on.
  std::unordered_map<std::string, std::shared_future<CommandResult>> reads;
};

const char nmReadMemoKey = 0;

// kChange empties the snapshot, kRead runs but leaves it alone, and kCacheableRead may be answered
// from it.
enum class NMQuery { kChange, kRead, kCacheableRead };

// Only the plain terse read forms are known not to change anything; whatever
// else nmcli is asked may do so.
NMQuery classify(const std::vector<std::string>& args) {
  // Position of the field list. The object and "show" follow it directly, and the size checks
  // guarantee that both indexes exist.
  std::size_t fieldsAt = 0;
  if (args.size() >= 4 && args[0] == "-g")
    fieldsAt = 1;
  else if (args.size() >= 6 && args[0] == "--escape" && args[1] == "no" && args[2] == "-g")
    fieldsAt = 3;
  else
    return NMQuery::kChange;
  const auto& fields = args[fieldsAt];
  const auto& object = args[fieldsAt + 1];
  if ((object != "connection" && object != "device") || args[fieldsAt + 2] != "show")
    return NMQuery::kChange;
  // The field text must match exactly: "GENERAL.CON-UUID,GENERAL.STATE" on a device is a plain
  // read and runs each time.
  if (object == "connection" || fields == "GENERAL.NM-MANAGED" || fields == "GENERAL.CON-UUID")
    return NMQuery::kCacheableRead;
  return NMQuery::kRead;
}

std::string snapshotKey(const std::vector<std::string>& args) {
  std::string key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A NUL cannot occur inside a process argument, so {"a b"} and {"a", "b"} get different keys.
    if (i != 0) key.push_back('\0');
    key += args[i];
  }
  return key;
}

// The key of the `ip` listings of one read-only task.
const char ipReadMemoKey = 0;

// Only plain listings: options known to change nothing, then an object and
// "show". Anything else (a batch file, a namespace, a change) always runs.
bool ipListing(const std::vector<std::string>& args) {
  static constexpr std::string_view kOptions[] = {"-N", "-d", "-j", "-4", "-6"};
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    if (std::find(std::begin(kOptions), std::end(kOptions), args[i]) == std::end(kOptions)) return false;
    ++i;
  }
  // The word right after the object decides: {"route", "flush", "show"} is no listing. The bound
  // also rejects lists that end at the object or hold options only.
  return i + 1 < args.size() && args[i + 1] == "show";
}

// The text of a Go-style double-quoted string, as busctl prints object paths.
std::optional<std::string> unquote(std::string_view q) {
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    // A bare quote inside the text would mean that the string ended earlier.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Steps onto the character after the backslash; a backslash at the very end has none.
    if (++i == q.size()) return std::nullopt;
    switch (char e = q[i]) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        // Here i is at the x and both digits must exist. "\x34" yields 3 * 16 + 4 = 52, the
        // character 4.
        if (i + 2 >= q.size()) return std::nullopt;
        int h = hex(q[i + 1]);
        int l = hex(q[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        break;
      }
      default: {
        // \ooo: three octal digits, at most 0377.
        if (e < '0' || e > '3' || i + 2 >= q.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = i; k < i + 3; ++k) {
          if (q[k] < '0' || q[k] > '7') return std::nullopt;
          v = v * 8 + (q[k] - '0');
        }
        out.push_back(static_cast<char>(v));
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace

CommandResult commandProcess(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.addEnv = {"LC_ALL=C"};
  opts.mergeOutput = true;
  auto r = platform::runProcess(ctx, program, args, opts);
  return CommandResult{std::move(r.output), std::move(r.error)};
}

CommandResult Command(const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) {
  if (program == kFirewallCmd) {
    auto fr = firewallRead(ctx, commandProcess, args);
    // When firewallRead does not handle the arguments, firewall-cmd itself is started below.
    if (fr.handled) return std::move(fr.result);
  }
  return commandProcess(ctx, program, args);
}

Context withNMReadSnapshot(const Context& ctx) {
  return ctx.withValue(&nmReadSnapshotKey, std::make_shared<ReadSnapshot>());
}

Context withNMReadMemo(const Context& ctx) {
  return ctx.withValue(&nmReadMemoKey, std::make_shared<NMReadMemo>());
}

Context withIPReadMemo(const Context& ctx) {
  return ctx.withValue(&ipReadMemoKey, std::make_shared<ReadSnapshot>());
}

CommandResult runIP(const Context& ctx, const Runner& run, const std::vector<std::string>& args) {
  auto memo = std::static_pointer_cast<ReadSnapshot>(ctx.value(&ipReadMemoKey));
  // Without a memo, or for anything but a plain listing, the command runs each time.
  if (!memo || !ipListing(args)) return run(ctx, kIPCommand, args);
  return memo->read(snapshotKey(args), [&] { return run(ctx, kIPCommand, args); });
}

std::vector<std::string> nmFieldLines(std::string_view text) {
  // The line feed goes first because a carriage return can only be seen once it is last. One of
  // each is removed at most, so empty trailing values survive.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::size_t at; (at = text.find('\n')) != std::string_view::npos; text.remove_prefix(at + 1))
    lines.emplace_back(text.substr(0, at));
  // Always adds the rest, so empty text gives one empty line and "a\n\nb\n" gives three values.
  lines.emplace_back(text);
  return lines;
}

CommandResult runNM(const Context& ctx, const Runner& run, const std::vector<std::string>& args) {
  // Comes before any lookup, so an ended context gets its error even if the answer is stored.
  if (auto e = ctx.err()) return CommandResult{"", *e};
  if (auto memo = std::static_pointer_cast<NMReadMemo>(ctx.value(&nmReadMemoKey))) {
    std::promise<CommandResult> mine;
    std::shared_future<CommandResult> answer;
    {
      std::lock_guard l(memo->mu);
      // Claiming the key and storing the future happen under one lock, so only one caller finds
      // the entry fresh and the others find a valid future.
      auto [it, fresh] = memo->reads.try_emplace(snapshotKey(args));
      if (!fresh) {
        answer = it->second;
      } else {
        it->second = mine.get_future().share();
      }
    }
    // Waits outside the lock, so other lists can proceed. A failed answer is shared just like a
    // good one.
    if (answer.valid()) return answer.get();
    auto r = run(ctx, kNmcli, args);
    mine.set_value(r);
    return r;
  }
  auto snap = std::static_pointer_cast<ReadSnapshot>(ctx.value(&nmReadSnapshotKey));
  if (!snap) return run(ctx, kNmcli, args);

  switch (classify(args)) {
    case NMQuery::kCacheableRead:
      return snap->read(snapshotKey(args), [&] { return run(ctx, kNmcli, args); });
    case NMQuery::kChange: {
      std::lock_guard l(snap->mu);
      // Emptied before the command runs and whatever its outcome, since even a failed change may
      // have altered something.
      snap->reads.clear();
      break;
    }
    case NMQuery::kRead:
      break;
  }
  return run(ctx, kNmcli, args);
}

CommandResult runBus(const Context& ctx, const Runner& run, const std::string& method,
                     const std::string& signature, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--system",
                                   "call",
                                   "org.freedesktop.NetworkManager",
                                   "/org/freedesktop/NetworkManager",
                                   "org.freedesktop.NetworkManager",
                                   method,
                                   signature};
  full.insert(full.end(), args.begin(), args.end());
  return run(ctx, kBusctl, full);
}

platform::Result<std::string> busObject(std::string_view output, std::string_view prefix) {
  std::vector<std::string_view> fields;
  constexpr std::string_view blanks = " \t\n\r\v\f";
  for (std::size_t i = output.find_first_not_of(blanks); i != std::string_view::npos;) {
    std::size_t end = output.find_first_of(blanks, i);
    // The length is only computed when a blank was found; otherwise the field runs to the end.
    fields.push_back(output.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? end : output.find_first_not_of(blanks, end);
  }
  // An array reply such as ao 1 "/path" splits into three fields and is refused here.
  if (fields.size() != 2 || fields[0] != "o")
    return platform::fail("invalid NetworkManager object");
  static const RE2 pathRe("^/[A-Za-z0-9_/]+$");
  auto path = unquote(fields[1]);
  // The pattern is applied to the decoded text, so an escape cannot bring in a line break or
  // another character outside the set.
  if (!path || !path->starts_with(prefix) || !RE2::PartialMatch(*path, pathRe))
    return platform::fail("invalid NetworkManager path");
  return *path;
}

}  // namespace kiv::hostnetwork
