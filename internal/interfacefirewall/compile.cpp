// The compiler of a configuration into the nftables table kiv_interface_acl,
// and the rule identities it names rules by.
#include <algorithm>
#include <array>
#include <unordered_set>

#include <re2/re2.h>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/resolve.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/log.h"

namespace kiv::interfacefirewall {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Names and descriptions are limited in bytes. kMaxRules holds for all interfaces together,
// disabled rules included.
constexpr std::size_t kMaxInterfaces = 128;
constexpr std::size_t kMaxRules = 256;
constexpr std::size_t kMaxRuleName = 64;
constexpr std::size_t kMaxDescription = 256;

// The longest lines of one interface (management, inside SSH, default) and
// of one logged rule: two lines, each with two sets of 256 networks of up to
// 18 characters and their separators, two port lists of 16 items of up to 11
// characters, and the words around them.
constexpr std::size_t kInterfaceLines = 512;
// That gives 2 * (10240 + 416 + 512) = 22336 bytes for one rule.
constexpr std::size_t kRuleLines = 2 * (2 * 256 * 20 + 2 * 16 * 13 + 512);

// One to fifteen characters, the longest name a Linux interface can have; no space or quote gets
// through.
const RE2 interfaceName("^[A-Za-z][A-Za-z0-9_.-]{0,14}$");
// The 32 characters just hold the ids that AssignRuleIDs makes from 16 random bytes.
const RE2 ruleID("^[A-Za-z0-9_-]{1,32}$");

// kHead leaves the table and the chain open and kTail closes both. Under policy accept, packets
// from an interface the configuration does not name pass this chain.
constexpr std::string_view kHead =
    "table inet kiv_interface_acl {\n comment \"KIV interface firewall v1\"\n"
    " chain ingress { type filter hook prerouting priority -150; policy accept;\n";
constexpr std::string_view kTail = " }\n}\n";

// The log levels an operator may choose, each with the name nft knows it by:
// nft calls syslog's "warning" level "warn" and refuses the longer name.
struct LogLevel {
  std::string_view name, nft;
};
constexpr std::array<LogLevel, 8> kLogLevels{{{"emerg", "emerg"},
                                              {"alert", "alert"},
                                              {"crit", "crit"},
                                              {"err", "err"},
                                              {"warning", "warn"},
                                              {"notice", "notice"},
                                              {"info", "info"},
                                              {"debug", "debug"}}};

// An empty name counts as "info". The match is exact and against the operator's names, so "warn"
// and "INFO" give nullptr.
const LogLevel* logLevel(std::string_view name) {
  if (name.empty()) name = "info";
  for (const auto& l : kLogLevels)
    if (l.name == name) return &l;
  return nullptr;
}

Result<std::string> addresses(const References& refs, std::string_view reference) {
  auto list = refs.resolve(reference);
  if (!list) return std::unexpected(list.error());
  return networks(std::move(*list));
}

// Checks one rule and appends its lines (none when it is disabled).
Status compileRule(std::string& out, const References& refs, const std::string& prefix,
                   const std::string& iface, std::size_t position, const Rule& rule,
                   std::unordered_set<std::string>& comments) {
  const auto name = trimSpace(rule.Name);
  if (name.empty() || rule.Name.size() > kMaxRuleName) return fail("Give each firewall rule a name");
  std::string comment = RuleComment(position, rule);
  // The set catches clashes between ids and positions too: the seventh rule without an id is
  // kiv-rule-7, and so is a rule whose id is "7".
  if ((!rule.ID.empty() && !RE2::FullMatch(rule.ID, ruleID)) || !comments.insert(comment).second)
    return fail("Firewall rule identities must be valid and unique within an interface");
  if (rule.Description.size() > kMaxDescription || rule.Description.find('\0') != std::string::npos)
    return fail("Rule descriptions must contain at most 256 bytes");
  const LogLevel* level = logLevel(rule.LogLevel);
  if (!level) return fail("Choose a supported firewall logging level");
  if (rule.Action != "permit" && rule.Action != "deny") return fail("Rule action must be permit or deny");
  auto source = addresses(refs, rule.Source);
  if (!source) return std::unexpected(source.error());
  auto destination = addresses(refs, rule.Destination);
  if (!destination) return std::unexpected(destination.error());
  auto sourcePorts = ports(rule.SourcePorts);
  if (!sourcePorts) return std::unexpected(sourcePorts.error());
  auto destinationPorts = ports(rule.DestinationPorts);
  if (!destinationPorts) return std::unexpected(destinationPorts.error());
  std::string transport;
  if (rule.Protocol == "tcp" || rule.Protocol == "udp") {
    transport = "meta l4proto " + rule.Protocol + " ";
  } else if (rule.Protocol == "icmp") {
    transport = "ip protocol icmp ";
  } else if (rule.Protocol != "any") {
    return fail("Protocol must be any, TCP, UDP or ICMP");
  }
  // ports gives empty text for "any", so an ICMP rule with "any" as its ports passes here.
  if (!sourcePorts->empty() || !destinationPorts->empty()) {
    if (rule.Protocol != "tcp" && rule.Protocol != "udp") return fail("Ports require TCP or UDP");
    if (!sourcePorts->empty()) transport += rule.Protocol + " sport " + *sourcePorts + " ";
    if (!destinationPorts->empty()) transport += rule.Protocol + " dport " + *destinationPorts + " ";
  }
  // Returns only now, so a disabled rule must still be valid and its comment stays taken within
  // the interface.
  if (rule.Enabled == false) return {};

  // Appended piece by piece: a maximal table is megabytes of such lines.
  auto match = [&] {
    // In an inet table ip saddr matches IPv4 alone, so IPv6 packets pass by the rule lines and
    // meet the interface's default.
    out.append(" ").append(prefix).append("ip saddr ").append(*source).append(" ip daddr ").append(*destination);
    out.append(" ").append(transport);
  };
  // Logging has its own line, without a verdict, ahead of the rule's. With the limit on the
  // verdict line, packets beyond the rate would escape the verdict.
  if (rule.Logging) {
    // For interface eth0 and comment kiv-rule-web this gives "KIV eth0 web".
    const std::string logPrefix = "KIV " + iface + " " + comment.substr(std::string_view("kiv-rule-").size());
    match();
    out.append("limit rate 10/second burst 20 packets log prefix ").append(platform::quote(logPrefix));
    out.append(" level ").append(level->nft).append(" comment ").append(platform::quote(comment + "-log"));
    out.append("\n");
  }
  match();
  // The counter stands before the verdict because nft works through a line from left to right and
  // the verdict ends it.
  out.append("counter ").append(rule.Action == "permit" ? "accept" : "drop").append(" comment ");
  out.append(platform::quote(comment)).append("\n");
  return {};
}

}  // namespace

// The position counts from zero, the name from one. Without an id the name shifts when a rule is
// inserted above, disabled or not.
std::string RuleComment(std::size_t position, const Rule& rule) {
  return "kiv-rule-" + (rule.ID.empty() ? std::to_string(position + 1) : rule.ID);
}

Result<std::string> CompileProtected(const Config& config, const std::set<std::string>& allowed,
                                     std::string_view management) {
  // Objects are checked before anything else, also those no rule refers to.
  auto refs = objects(config);
  if (!refs) return std::unexpected(refs.error());
  if (config.Interfaces.size() > kMaxInterfaces) return fail("Too many firewall interfaces");
  // Room for the longest text the configuration can give, so the megabytes of
  // a large table are written once instead of copied at each growth; pages
  // that stay unused are never touched.
  std::size_t ruleCount = 0;
  for (const auto& iface : config.Interfaces) ruleCount += iface.Rules.size();
  std::string out;
  // The min caps the reservation at 257 * 22336 bytes, about 5.7 MB of rule lines, for a
  // configuration that will be refused for too many rules.
  out.reserve(kHead.size() + kTail.size() + config.Interfaces.size() * kInterfaceLines +
              std::min(ruleCount, kMaxRules + 1) * kRuleLines);
  out += kHead;
  std::set<std::string_view> named;
  std::size_t rules = 0;
  for (const auto& iface : config.Interfaces) {
    if (!RE2::FullMatch(iface.Name, interfaceName) || !allowed.contains(iface.Name) ||
        !named.insert(iface.Name).second)
      return fail("Choose each supported Layer 3 interface only once");
    if (iface.DefaultRule != "permit" && iface.DefaultRule != "deny")
      return fail("Default Rule must be permit any or deny any");
    const std::string prefix = "iifname " + platform::quote(iface.Name) + " ";
    // Placed ahead of the rules so that no deny rule or default can shut out SSH and HTTPS to the
    // management interface's own address.
    if (!management.empty() && iface.Name == management)
      out += " " + prefix +
             "meta nfproto ipv4 fib daddr . iif type local tcp dport { 22, 443 } counter accept comment "
             "\"kiv-management-access\"\n";
    // A new set for each interface, so two interfaces may use the same id.
    std::unordered_set<std::string> comments;
    for (std::size_t i = 0; i < iface.Rules.size(); ++i) {
      if (++rules > kMaxRules) return fail("At most 256 firewall rules are supported");
      KIV_TRY(compileRule(out, *refs, prefix, iface.Name, i, iface.Rules[i], comments));
    }
    // After the rules, so a rule that denies port 22 wins over this line, but before the default,
    // which would otherwise decide first.
    if (iface.SSH)
      out += " " + prefix +
             "meta nfproto ipv4 fib daddr . iif type local tcp dport 22 counter accept comment \"kiv-inside-ssh\"\n";
    out += " " + prefix + "counter " + (iface.DefaultRule == "deny" ? "drop" : "accept") +
           " comment \"kiv-default\"\n";
  }
  out += kTail;
  return out;
}

// Fills the ids in place. On a failure the rules already visited keep their new ids.
Status AssignRuleIDs(Config& config) {
  for (auto& iface : config.Interfaces) {
    for (auto& rule : iface.Rules) {
      if (!rule.ID.empty()) continue;
      auto bytes = platform::randomBytes(16);
      if (!bytes) return fail("Cannot assign firewall rule identity");
      rule.ID = platform::hexEncode(*bytes);
    }
  }
  return {};
}

}  // namespace kiv::interfacefirewall
