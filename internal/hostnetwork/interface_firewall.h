#pragma once
// The interface firewall's record in kiv-network (interface-firewall.json in
// the state directory): the configuration applied last, a change in progress,
// the firewalld zones the firewall replaced, the inside SSH socket units it
// started and its last failure. Read and written under the daemon lock by
// `interfaceFirewallLoad` and `interfaceFirewallSave` of `Server`.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfacefirewall/firewall.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct interfaceFirewallRecord {
  interfacefirewall::Config config;                   // "config": applied last; revision 0 before the first
  std::optional<interfacefirewall::Config> pending;   // "pending", left out when absent: being applied
  std::map<std::string, std::string> bindings;        // "bindings": interface to its zone before "trusted"
  std::vector<std::string> sockets;                   // "sockets", left out when empty
  std::string error;                                  // "error", left out when empty
  friend bool operator==(const interfaceFirewallRecord&, const interfaceFirewallRecord&) = default;
};

platform::Status decodeValue(const platform::json::Value& v, interfaceFirewallRecord& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const interfaceFirewallRecord& r);

// The record as stored: strict JSON whose every socket name is
// "kiv-inside-ssh-" with 12 lower-case hexadecimal digits and ".socket". A bad
// socket name is reported before any other fault of the bytes.
platform::Result<interfaceFirewallRecord> interfaceFirewallDecode(std::string_view bytes);
std::string interfaceFirewallEncode(const interfaceFirewallRecord& r);

}  // namespace kiv::hostnetwork
