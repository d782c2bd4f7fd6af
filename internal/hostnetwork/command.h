#pragma once
// How kiv-network runs outside programs: every command goes through a `Runner`
// (program by absolute path, arguments one by one, never a shell), which tests
// replace by a scripted one.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

// (context, program, arguments) → output (standard output and error together,
// in the order written) and an error that is absent exactly when the program
// ran and exited with status 0.
using Runner = std::function<platform::CommandResult(
    const platform::Context&, const std::string& program, const std::vector<std::string>& args)>;

inline constexpr char kNmcli[] = "/usr/bin/nmcli";
inline constexpr char kBusctl[] = "/usr/bin/busctl";
inline constexpr char kFirewallCmd[] = "/usr/bin/firewall-cmd";

// The default runner: read-only firewall-cmd queries are answered over D-Bus by
// `firewallRead`; everything else runs through `commandProcess`.
platform::CommandResult Command(const platform::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args);

// Starts the program directly: empty standard input, the inherited environment
// with "LC_ALL=C" last, output merged; killed when the context ends.
platform::CommandResult commandProcess(const platform::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args);

// A child of `ctx` carrying a fresh, empty NetworkManager read snapshot: within
// it, repeated cacheable nmcli reads are answered from memory until a command
// that may change NetworkManager's state runs. One task per snapshot.
platform::Context withNMReadSnapshot(const platform::Context& ctx);

// A child of `ctx` carrying a read memo for work that changes nothing in
// NetworkManager (the interface inventory): every distinct nmcli argument list
// runs once, and every later or concurrent run of the same list, from any task
// sharing the memo, gets that answer.
platform::Context withNMReadMemo(const platform::Context& ctx);

// The values of an `nmcli -g a,b,...` answer, one per line, the final line
// break dropped.
std::vector<std::string> nmFieldLines(std::string_view output);

// Runs /usr/bin/nmcli with `args` through `run`, answered from the context's
// read memo or read snapshot when it carries one. Refuses an ended context without running.
platform::CommandResult runNM(const platform::Context& ctx, const Runner& run,
                              const std::vector<std::string>& args);

// A NetworkManager D-Bus method call through /usr/bin/busctl on the manager
// object, run through `run`.
platform::CommandResult runBus(const platform::Context& ctx, const Runner& run,
                               const std::string& method, const std::string& signature,
                               const std::vector<std::string>& args);

// The object path of a busctl answer that carries exactly one ("o \"/path\"");
// the path must begin with `prefix`.
platform::Result<std::string> busObject(std::string_view output, std::string_view prefix);

}  // namespace kiv::hostnetwork
