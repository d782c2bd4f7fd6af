// The SSL VPN's firewalld protection on the host: the read-only preflight of
// an activation, the live rich rules of a profile's scopes, apply and removal
// scope by scope, and the check before a confirmed profile is applied again.
// firewall-cmd questions go through the command runner, which answers the
// read-only ones over D-Bus; scopes are replaced through busctl.
#include "hostnetwork/tls_firewall_host.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <memory>

#include "hostnetwork/command.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_vrf_firewall.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Shares the answer store's map with cached questions. It cannot meet one of their keys, because
// the questions passed to cachedRead start with "--" and this text does not.
constexpr char kGlobalCheckMark[] = "tls-global-read-only-check";
// The context key of an activation's answer store.
constexpr char kSnapshotKey = 0;

// The outer object of a busctl JSON reply: one signature for the whole reply and an array of
// returned values. The array may decode with another length, so tlsFirewallBusSettings still has
// to check that it holds one map.
struct busAnswer {
  std::string type;
  std::vector<std::map<std::string, tlsFirewallBusValue>> data;
};

Status decodeValue(const json::Value& v, busAnswer& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("type", out.type), json::member("data", out.data)});
}

// Returns views into `text`, so the buffer behind it must outlive the result. For " a \r\n\nb" the
// result is "a" and "b": the blank line is dropped and the last line needs no newline.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = platform::trimSpace(text.substr(0, end));
    if (!line.empty()) out.push_back(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, so remove_prefix would take
    // nothing away and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

Status decodeValue(const json::Value& v, tlsFirewallBusValue& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("type", out.type), json::member("data", out.data)});
}

std::set<std::string> tlsRichRuleSet(std::string_view listing) {
  std::set<std::string> out;
  for (auto line : lines(listing)) out.insert(tlsNormalizeRule(line));
  return out;
}

bool tlsDisjointBGPPermission(std::string_view rule, const std::vector<Prefix4>& pool) {
  const std::string text = tlsNormalizeRule(rule);
  // The pattern has to cover the whole rule, so a permission with text appended, such as a limit,
  // does not qualify. An empty pool gives false as well: with nothing to compare against, the rule
  // gets no exemption.
  if (!tlsPeerBGPInput().matches(text) || pool.empty()) return false;
  auto m = tlsPeerBGPInput().search(text);
  if (!m || m->size() != 2) return false;
  auto withLength = [](std::string s) { return s.find('/') == std::string::npos ? s + "/32" : s; };
  auto source = parsePrefix4(withLength((*m)[0]));
  auto destination = parsePrefix4(withLength((*m)[1]));
  if (!source || !destination) return false;
  for (const auto& block : pool) {
    if (block.bits < 0 || block.bits > 32 || block.overlaps(*source)) return false;
  }
  return true;
}

bool tlsEarlyInputConflict(std::string_view rules, const std::set<std::string>& owned,
                           const std::vector<Prefix4>& pool) {
  for (auto line : lines(rules)) {
    // Ownership is decided on the normalised text, because firewalld may list the attributes in
    // another order than the one the profile wrote. This test must come before the priority test,
    // since the profile's own rules may be early ones.
    if (owned.contains(tlsNormalizeRule(line)) || tlsDisjointBGPPermission(line, pool)) continue;
    // Rules without a priority attribute are passed over. The first match in the line is the one
    // read, so a priority-like text later on, say in a log prefix, does not count.
    auto m = tlsPriority().search(line);
    if (!m || m->empty()) continue;
    const std::string& n = (*m)[0];
    std::int64_t priority = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), priority);
    // A number that does not fit 64 bits counts as a conflict whatever its sign, because its place
    // in the order cannot be told. Otherwise the limit is inclusive: -32766 conflicts and -32765
    // does not.
    if (ec != std::errc{} || end != n.data() + n.size() || priority <= -32766) return true;
  }
  return false;
}

platform::Result<std::map<std::string, tlsFirewallBusValue>> tlsFirewallBusSettings(std::string_view answer) {
  auto refuse = [] { return platform::fail("cannot inspect loaded TLS firewall runtime settings"); };
  // The size is tested before parsing, so an oversized answer costs no decoding. Exactly 65,536
  // bytes still pass.
  if (answer.size() > kTLSBusSettingsLimit) return refuse();
  busAnswer decoded;
  // The order matters: type and data hold decoded values only once strictJSON has succeeded. Zero
  // maps or two are refused like broken JSON, with the same message, and front() below relies on
  // there being one.
  if (!strictJSON(answer, decoded) || decoded.type != "a{sv}" || decoded.data.size() != 1) return refuse();
  return std::move(decoded.data.front());
}

platform::Context tlsFirewallSnapshotContext(const platform::Context& ctx) {
  // The address of kSnapshotKey is the key, not its value, and the constant is private to this
  // file, so other code cannot reach the store except through tlsFirewallSnapshot. The shared
  // pointer keeps the map alive with the contexts that carry it.
  return ctx.withValue(&kSnapshotKey, std::make_shared<std::map<std::string, std::string>>());
}

std::map<std::string, std::string>* tlsFirewallSnapshot(const platform::Context& ctx) {
  // The returned pointer is borrowed: use it no longer than a context carrying the store lives.
  // The cast relies on tlsFirewallSnapshotContext putting a map of exactly this type under the
  // key.
  return static_cast<std::map<std::string, std::string>*>(ctx.value(&kSnapshotKey).get());
}

// ---- preflight ----

namespace {

// Written in the same form as tlsRule::scope(), which the replay check compares with these texts.
// They also serve directly as firewall-cmd arguments.
constexpr char kTLSZoneScope[] = "--zone=kiv-tls";
constexpr char kTLSPolicyScope[] = "--policy=kiv-tls-forward";

std::string joined(const std::vector<std::string>& args) {
  std::string key;
  for (const auto& a : args) {
    // NUL cannot occur inside a command argument, so the pieces stay distinct: {"a b"} and {"a",
    // "b"} give different keys, which a space as separator would not.
    if (!key.empty()) key += '\0';
    key += a;
  }
  return key;
}

// A firewall question answered from the activation's store when it was asked
// before; only successful answers are kept, trimmed.
platform::CommandResult cachedRead(Server& server, const Context& ctx, const std::vector<std::string>& args) {
  auto* snapshot = tlsFirewallSnapshot(ctx);
  const std::string key = snapshot ? joined(args) : std::string();
  if (snapshot) {
    // A hit comes back as a successful result without an error. It is whatever was true at the
    // first question, so later profiles of an activation are judged by the host as it was then.
    if (auto hit = snapshot->find(key); hit != snapshot->end()) return {hit->second, std::nullopt};
  }
  auto r = server.command(ctx, kFirewallCmd, args);
  // The first caller receives the raw output and later ones the trimmed copy, so callers must trim
  // or split the text themselves. A failed answer is not stored, and the next profile asks again.
  if (snapshot && r.ok()) (*snapshot)[key] = std::string(platform::trimSpace(r.output));
  return r;
}

std::string trimmed(const platform::CommandResult& r) { return std::string(platform::trimSpace(r.output)); }

bool listed(std::string_view words, std::string_view name) {
  // Compares whole words, since "kiv-tls" is also the beginning of other names such as
  // "kiv-tls-forward" and a substring search would confuse them.
  for (auto w : firewallWords(words)) {
    if (w == name) return true;
  }
  return false;
}

// The zone of the last rule of a role.
std::string lastZone(const std::vector<tlsRule>& rules, std::string_view role) {
  std::string zone;
  for (const auto& r : rules) {
    // A later rule of the role overwrites an earlier one. Without such a rule the result stays
    // empty.
    if (r.role == role) zone = r.zone;
  }
  return zone;
}

}  // namespace

Status tlsFirewallGlobalCheck(Server& server, const Context& ctx) {
  auto* snapshot = tlsFirewallSnapshot(ctx);
  if (snapshot) {
    // The mark stands for the whole check, which is why the questions below go straight to the
    // runner and not through cachedRead.
    if (auto mark = snapshot->find(kGlobalCheckMark); mark != snapshot->end() && mark->second == "complete") return {};
  }
  for (const char* what : {"--get-all-rules", "--get-all-passthroughs"}) {
    auto r = server.command(ctx, kFirewallCmd, {"--direct", what});
    // Both a failed question and any output refuse: a rule listed here is not interpreted, as its
    // place relative to the profile's rich rules is unknown.
    if (!r.ok() || !trimmed(r).empty())
      return fail("TLS activation cannot reconcile direct firewall rules or passthroughs");
  }
  auto policies = server.command(ctx, kFirewallCmd, {"--get-active-policies"});
  if (!policies.ok()) return fail("cannot inspect active firewall policies");
  auto names = routingActivePolicyNames(platform::trimSpace(policies.output));
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (name != kTLSForwardPolicy && name != "allow-host-ipv6")
      return fail("TLS activation cannot reconcile unrelated active firewall policies");
  }
  // Set after the last test, so a check that failed halfway leaves no mark and runs in full for
  // the next profile.
  if (snapshot) (*snapshot)[kGlobalCheckMark] = "complete";
  return {};
}

Status tlsFirewallRuntimeTargets(Server& server, const Context& ctx) {
  // One settings question and the target its answer must show.
  struct Object {
    const char* interface;
    const char* method;
    std::string_view name;
    const char* target;
  };
  for (const Object& o :
       {Object{"org.fedoraproject.FirewallD1.zone", "getZoneSettings2", kTLSZone, "DROP"},
        Object{"org.fedoraproject.FirewallD1.policy", "getPolicySettings", kTLSForwardPolicy, "CONTINUE"}}) {
    // Asked anew for each profile, even inside an activation, because it bypasses the answer
    // store. The "s" is the D-Bus signature of the single argument that follows, the object's
    // name.
    auto r = server.command(ctx, kBusctl,
                            {"--system", "--json=short", "call", "org.fedoraproject.FirewallD1",
                             "/org/fedoraproject/FirewallD1", o.interface, o.method, "s", std::string(o.name)});
    if (!r.ok()) return fail("cannot inspect loaded TLS firewall runtime settings");
    auto settings = tlsFirewallBusSettings(r.output);
    if (!settings) return std::unexpected(settings.error());
    auto target = settings->find("target");
    // The tests build on each other: the entry must exist before it is read, and the JSON value
    // must be a string before get_ref may take it as one. The declared D-Bus type has to agree
    // too.
    if (target == settings->end() || target->second.type != "s" || !target->second.data.is_string() ||
        target->second.data.get_ref<const std::string&>() != o.target)
      return fail("packaged TLS firewall object has conflicting runtime target");
    // The zone needs no more than its target checked; the priority test below is for the policy
    // alone, which must sit at exactly -20000.
    if (o.name != kTLSForwardPolicy) continue;
    auto priority = settings->find("priority");
    if (priority == settings->end() || priority->second.type != "i" || !priority->second.data.is_number_integer() ||
        priority->second.data.get<std::int64_t>() != -20000)
      return fail("packaged TLS firewall policy has conflicting runtime priority");
  }
  return {};
}

Result<std::string> tlsManagementInputZone(Server& server, const Context& ctx, const std::string& management) {
  auto links = server.routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto link = links->find(management);
  if (link == links->end()) return fail("management interface unavailable");
  // An enslaved interface is judged by its master's zone: if mgmt0 has the master mgmtvrf, the
  // question is asked for mgmtvrf. Without a master the interface itself is used.
  const std::string name = link->second.master.empty() ? management : link->second.master;
  auto r = server.command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + name});
  // The text is compared before r.ok() is looked at, so "no zone" leads to the default zone even
  // when the reply counts as failed. The tests below then apply to whichever answer came last.
  if (trimmed(r) == "no zone") r = server.command(ctx, kFirewallCmd, {"--get-default-zone"});
  std::string zone = trimmed(r);
  if (!r.ok() || !routingZone().matches(zone) || zone == kTLSZone)
    return fail("cannot resolve management HTTPS firewall zone");
  return zone;
}

Result<tlsFirewallScopes> tlsFirewallInventory(Server& server, const Context& ctx, const std::vector<tlsRule>& rules) {
  tlsFirewallScopes live;
  for (const auto& rule : rules) {
    const std::string scope = rule.scope();
    // Several rules share a scope, so each scope is listed once. One unreadable or oversized
    // listing fails the whole inventory; a partial map would make live rules look absent.
    if (live.contains(scope)) continue;
    auto r = server.command(ctx, kFirewallCmd, {scope, "--list-rich-rules"});
    if (!r.ok() || r.output.size() > kTLSRichRuleListingLimit) return fail("cannot inspect exact TLS firewall scope");
    live[scope] = tlsRichRuleSet(r.output);
  }
  return live;
}

Status tlsFirewallPreflight(Server& server, const Context& ctx, tlsRecord& record) {
  const TLSPlan& plan = record.plan;
  // Existence of the zone and the policy comes first, since the later questions name them. Nothing
  // here writes to the host; results go into `record` alone, which may be partly filled when a
  // later step refuses.
  auto zones = cachedRead(server, ctx, {"--get-zones"});
  if (!zones.ok() || !listed(zones.output, kTLSZone))
    return fail("load packaged kiv-tls firewalld zone before activation; helper never reloads firewall");
  auto policies = cachedRead(server, ctx, {"--get-policies"});
  if (!policies.ok() || !listed(policies.output, kTLSForwardPolicy))
    return fail("load packaged kiv-tls-forward firewalld policy before activation");
  KIV_TRY(tlsFirewallGlobalCheck(server, ctx));
  KIV_TRY(tlsFirewallRuntimeTargets(server, ctx));

  // Questions about the packaged objects with the exact trimmed answer each must give. The zone
  // must be empty, and the policy must lead from kiv-tls to ANY without further entries. The
  // comparison is on the whole text, so an added ingress zone, as in "kiv-tls public", is refused.
  static const std::vector<std::pair<std::vector<std::string>, std::string_view>> packaged = {
      {{kTLSZoneScope, "--list-interfaces"}, ""},        {{kTLSZoneScope, "--list-sources"}, ""},
      {{kTLSZoneScope, "--list-services"}, ""},          {{kTLSZoneScope, "--list-ports"}, ""},
      {{kTLSZoneScope, "--list-protocols"}, ""},         {{kTLSZoneScope, "--list-rich-rules"}, ""},
      {{kTLSZoneScope, "--list-forward-ports"}, ""},     {{kTLSPolicyScope, "--list-ingress-zones"}, "kiv-tls"},
      {{kTLSPolicyScope, "--list-egress-zones"}, "ANY"}, {{kTLSPolicyScope, "--list-rich-rules"}, ""},
      {{kTLSPolicyScope, "--list-services"}, ""},        {{kTLSPolicyScope, "--list-ports"}, ""},
      {{kTLSPolicyScope, "--list-forward-ports"}, ""},
  };
  for (const auto& [question, expected] : packaged) {
    auto r = cachedRead(server, ctx, question);
    if (!r.ok() || trimmed(r) != expected)
      return fail("packaged TLS firewall object has conflicting runtime configuration");
  }

  std::set<std::string> known;
  for (auto word : firewallWords(zones.output)) {
    const std::string zone(word);
    // The name is checked before it is spliced into a "--zone=" argument. By default firewalld
    // assigns a packet by its source before its interface, so a source binding in some zone could
    // take traffic away from the zones resolved below.
    if (!routingZone().matches(zone)) return fail("invalid firewall zone inventory");
    auto sources = cachedRead(server, ctx, {"--zone=" + zone, "--list-sources"});
    if (!sources.ok() || !trimmed(sources).empty())
      return fail("TLS activation requires firewall zones without source bindings");
    known.insert(zone);
  }
  // Holds `known` by reference and is meaningful only after the loop above has filled it. The
  // packaged zone is excluded because the WAN and the VRF must stay in zones of their own.
  auto usable = [&known](const std::string& zone) {
    return routingZone().matches(zone) && zone != kTLSZone && known.contains(zone);
  };

  auto wan = cachedRead(server, ctx, {"--get-zone-of-interface=" + plan.wan});
  const std::string wanZone = trimmed(wan);
  // No fallback to the default zone here, unlike the VRF below: the WAN must be bound explicitly,
  // and "no zone" is not a usable name.
  if (!wan.ok() || !usable(wanZone)) return fail("assign an explicit firewalld zone to WAN before TLS activation");

  auto vrf = cachedRead(server, ctx, {"--get-zone-of-interface=" + plan.vrf});
  // Must be settled before `vrf` is overwritten with the default zone's answer, which would look
  // like a binding of its own. If blue is in trusted the result is true; if it is in no zone the
  // result is false although public is used for input.
  record.vrfZonePreexisting = record.vrfFirewall && vrf.ok() && trimmed(vrf) != "no zone";
  if (trimmed(vrf) == "no zone") vrf = cachedRead(server, ctx, {"--get-default-zone"});
  const std::string inputZone = trimmed(vrf);
  if (!vrf.ok() || !usable(inputZone)) return fail("cannot resolve the existing VRF host-input firewall zone");

  const std::vector<Prefix4> pool = tlsPoolPrefixes(plan.runtime.Gateway);
  auto input = cachedRead(server, ctx, {"--zone=" + inputZone, "--list-rich-rules"});
  // The owned set is empty because none of this profile's rules should be live yet, so an early
  // rule in the zone conflicts unless it is a BGP permission outside the pool.
  if (!input.ok() || tlsEarlyInputConflict(input.output, {}, pool))
    return fail("existing early VRF input rich rules conflict with TLS host protection");

  // These entries carry just a role and a zone, with the rule text left empty. tlsRules turns
  // them, together with the plan, into the full list.
  std::vector<tlsRule> baseline = {{"listener", false, wanZone, "", false},
                                   {"input-guard", false, inputZone, "", false}};
  if (plan.allowManagementWeb) {
    auto managementZone = tlsManagementInputZone(server, ctx, plan.management);
    if (!managementZone) return std::unexpected(managementZone.error());
    auto rules = cachedRead(server, ctx, {"--zone=" + *managementZone, "--list-rich-rules"});
    if (!rules.ok() || tlsEarlyInputConflict(rules.output, {}, pool))
      return fail("management HTTPS protection has an early firewall conflict");
    baseline.push_back({"management-web", false, *managementZone, "", false});
  }
  record.firewall = tlsRules(baseline, plan);

  if (record.vrfFirewall) {
    auto exists = tlsIngressInspect(server, ctx, record);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return fail("VPN ingress protection already exists");
  }
  // Read fresh and not from the store, because the preexisting marks decide what apply and removal
  // will leave alone.
  auto live = tlsFirewallInventory(server, ctx, record.firewall);
  if (!live) return std::unexpected(live.error());
  for (auto& rule : record.firewall) {
    rule.preexisting = (*live)[rule.scope()].contains(tlsNormalizeRule(rule.rule));
    // A live copy in an ordinary zone, such as the WAN listener permission, is tolerated and
    // marked. The same in kiv-tls refuses, as that zone should hold nothing yet.
    if (rule.preexisting && !rule.policy && rule.zone == kTLSZone)
      return fail("refusing preexisting TLS firewall rule");
  }
  return {};
}

// ---- apply, removal and replay ----

Status tlsFirewallSetRules(Server& server, const Context& ctx, const std::set<std::string>& texts,
                           const tlsRule& scope) {
  std::vector<std::string> args = {"--system", "--json=short", "call", "org.fedoraproject.FirewallD1",
                                   "/org/fedoraproject/FirewallD1"};
  if (scope.policy) {
    // With `policy` set, the `zone` field holds the policy's name. The "1" is the number of
    // dictionary entries sent; the key for the same kind of list is rich_rules for a policy and
    // rules_str for a zone.
    args.insert(args.end(),
                {"org.fedoraproject.FirewallD1.policy", "setPolicySettings", "sa{sv}", scope.zone, "1", "rich_rules"});
  } else {
    args.insert(args.end(),
                {"org.fedoraproject.FirewallD1.zone", "setZoneSettings2", "sa{sv}", scope.zone, "1", "rules_str"});
  }
  args.push_back("as");
  // busctl takes this many of the following arguments as array elements, so the count must match
  // the texts. A count of 0 sends an empty array and clears the scope.
  args.push_back(std::to_string(texts.size()));
  // A std::set of std::string iterates in ascending byte order.
  args.insert(args.end(), texts.begin(), texts.end());
  auto r = server.command(ctx, kBusctl, args);
  if (!r.ok()) return fail("cannot update exact TLS firewall scope");
  return {};
}

Status tlsFirewallApply(Server& server, const Context& ctx, const tlsRecord& record, bool remove) {
  const std::string& tun = record.plan.runtime.TunInterface;
  // Removal mirrors application. Applying goes from ingress table and VRF binding over the rules
  // to the TUN interface and the policy; removal takes the policy, the bindings, the rules and
  // finally the table. The TUN thus joins kiv-tls after its rules are verified and leaves before
  // they go.
  if (remove) {
    if (record.vrfFirewall) {
      KIV_TRY(tlsVRFPolicy(server, ctx, record, true));
      KIV_TRY(tlsVRFBinding(server, ctx, record, true));
    }
    auto zone = server.command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + tun});
    const std::string answer = trimmed(zone);
    if (!zone.ok() && answer != "no zone") return fail("cannot inspect TLS firewall binding");
    // "no zone" is accepted, so a removal can go on after the TUN has already lost its binding.
    // Another zone means somebody else has taken the interface, and the rules are then left in
    // place.
    if (answer != "no zone" && answer != kTLSZone) return fail("TLS interface firewall ownership changed");
    if (answer == kTLSZone) {
      auto r = server.command(ctx, kFirewallCmd,
                              {std::string("--zone=") + std::string(kTLSZone), "--remove-interface=" + tun});
      if (!r.ok()) return std::unexpected(*r.error);
    }
  } else if (record.vrfFirewall) {
    KIV_TRY(tlsIngressApply(server, ctx, record, false));
    KIV_TRY(tlsVRFBinding(server, ctx, record, false));
  }

  auto live = tlsFirewallInventory(server, ctx, record.firewall);
  if (!live) return std::unexpected(live.error());
  // The rules to change, by scope in the order each scope first appears.
  std::vector<std::pair<const tlsRule*, std::vector<std::string>>> changes;
  for (const auto& rule : record.firewall) {
    const std::string text = tlsNormalizeRule(rule.rule);
    const bool present = (*live)[rule.scope()].contains(text);
    // A rule that was live before the activation is not touched in either direction. Applying
    // still insists that it is there, because the profile depends on it without owning it.
    if (rule.preexisting) {
      if (!present && !remove) return fail("preexisting WAN listener permission disappeared");
      continue;
    }
    // One test for both directions: applying (remove false) picks the rules that are absent,
    // removal (true) those that are present. A repeated call therefore finds nothing to change.
    if (present == remove) {
      auto at = std::find_if(changes.begin(), changes.end(),
                             [&rule](const auto& c) { return c.first->scope() == rule.scope(); });
      if (at == changes.end()) {
        changes.emplace_back(&rule, std::vector<std::string>{});
        at = std::prev(changes.end());
      }
      at->second.push_back(text);
    }
  }

  std::map<std::string, std::set<std::string>> kept;
  for (const auto& [first, texts] : changes) {
    // Read again right before the write, because the write replaces the scope's whole list: a rule
    // added by someone else since the first inventory would otherwise be lost.
    auto fresh = tlsFirewallInventory(server, ctx, {*first});
    if (!fresh) return std::unexpected(fresh.error());
    std::set<std::string> next = (*fresh)[first->scope()];
    // `next` is what gets written and `keep` what must still be there afterwards. Applying leaves
    // `keep` at the rules found; removal strikes the profile's rules from both.
    std::set<std::string>& keep = kept[first->scope()] = next;
    for (const auto& t : texts) {
      if (remove) {
        next.erase(t);
        keep.erase(t);
      } else {
        next.insert(t);
      }
    }
    // A failure here leaves the scopes before it changed. Calling again handles just the rest,
    // since the comparison above starts from the live state.
    KIV_TRY(tlsFirewallSetRules(server, ctx, next, *first));
  }

  if (!changes.empty()) {
    auto after = tlsFirewallInventory(server, ctx, record.firewall);
    if (!after) return std::unexpected(after.error());
    for (const auto& [scope, texts] : kept) {
      for (const auto& t : texts) {
        if (!(*after)[scope].contains(t)) return fail("TLS firewall update lost an existing permission");
      }
    }
    for (const auto& rule : record.firewall) {
      // On removal a preexisting rule is expected to stay, so its presence is no error. When
      // applying, preexisting rules are verified along with the others.
      if (remove && rule.preexisting) continue;
      if ((*after)[rule.scope()].contains(tlsNormalizeRule(rule.rule)) == remove)
        return fail("TLS firewall batch verification failed");
    }
  }

  if (remove) {
    if (record.vrfFirewall) return tlsIngressApply(server, ctx, record, true);
    return {};
  }
  auto bind =
      server.command(ctx, kFirewallCmd, {std::string("--zone=") + std::string(kTLSZone), "--add-interface=" + tun});
  if (!bind.ok()) return std::unexpected(*bind.error);
  if (record.vrfFirewall) return tlsVRFPolicy(server, ctx, record, false);
  return {};
}

Status tlsFirewallReplayCheck(Server& server, const Context& ctx, const tlsRecord& record) {
  KIV_TRY(tlsFirewallGlobalCheck(server, ctx));
  const std::vector<tlsRule> journal = server.tlsJournalRules();
  std::set<std::string> owned;
  for (const auto* list : {&record.firewall, &journal}) {
    for (const auto& r : *list) {
      // Policy rules are left out because this set is used to judge zone listings. The journal's
      // rules are included so that another profile's early input rules do not count as conflicts.
      if (!r.policy) owned.insert(tlsNormalizeRule(r.rule));
    }
  }
  for (const auto& r : record.firewall) {
    // Checked before the zones are put into command arguments. It covers the policy rules as well,
    // whose `zone` is the policy's name.
    if (!routingZone().matches(r.zone)) return fail("invalid TLS firewall journal zone");
  }
  const TLSPlan& plan = record.plan;
  const std::string wanZone = lastZone(record.firewall, "listener");
  const std::string inputZone = lastZone(record.firewall, "input-guard");
  const std::vector<Prefix4> pool = tlsPoolPrefixes(plan.runtime.Gateway);

  auto wan = server.command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + plan.wan});
  // Compared with the zone recorded at preflight, so a move to another valid zone also refuses:
  // the recorded rules would guard the wrong place.
  if (!wan.ok() || trimmed(wan) != wanZone) return fail("TLS WAN firewall binding changed");
  auto vrf = server.command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + plan.vrf});
  if (trimmed(vrf) == "no zone") vrf = server.command(ctx, kFirewallCmd, {"--get-default-zone"});
  if (!vrf.ok() || trimmed(vrf) != inputZone) return fail("TLS VRF input firewall binding changed");

  if (plan.allowManagementWeb) {
    auto zone = tlsManagementInputZone(server, ctx, plan.management);
    if (!zone) return std::unexpected(zone.error());
    for (const auto& r : record.firewall) {
      if (r.role == "management-web" && r.zone != *zone) return fail("management HTTPS firewall binding changed");
    }
    auto rules = server.command(ctx, kFirewallCmd, {"--zone=" + *zone, "--list-rich-rules"});
    if (!rules.ok() || tlsEarlyInputConflict(rules.output, owned, pool))
      return fail("management HTTPS protection has an early firewall conflict");
  }

  if (record.vrfFirewall) {
    auto exists = tlsIngressInspect(server, ctx, record);
    if (!exists) return std::unexpected(exists.error());
    auto zones = server.command(ctx, kFirewallCmd, {kTLSPolicyScope, "--list-ingress-zones"});
    if (!zones.ok()) return std::unexpected(*zones.error);
    for (auto word : firewallWords(zones.output)) {
      const std::string zone(word);
      // An ingress zone of the policy needs a reason to be there: it is kiv-tls, it is this
      // record's input zone with its ingress table in place, or tlsProtectedInputZone vouches for
      // it.
      if (zone == kTLSZone || (zone == tlsInputZone(record) && *exists)) continue;
      if (!tlsProtectedInputZone(server, ctx, zone, plan.profileID))
        return fail("VPN forwarding protection requires recovery");
    }
  }

  auto input = server.command(ctx, kFirewallCmd, {"--zone=" + inputZone, "--list-rich-rules"});
  if (!input.ok() || tlsEarlyInputConflict(input.output, owned, pool))
    return fail("TLS input protection has an early rule conflict");

  for (const char* scope : {kTLSZoneScope, kTLSPolicyScope}) {
    auto r = server.command(ctx, kFirewallCmd, {scope, "--list-rich-rules"});
    if (!r.ok()) return std::unexpected(*r.error);
    for (const auto& text : tlsRichRuleSet(r.output)) {
      // The scope must match as well as the text, so a rule owned in the zone does not excuse the
      // same text in the policy. Owned rules that are missing are not an error here, as applying
      // adds them again.
      auto ours = [&](const tlsRule& rule) { return rule.scope() == scope && tlsNormalizeRule(rule.rule) == text; };
      if (std::none_of(record.firewall.begin(), record.firewall.end(), ours) &&
          std::none_of(journal.begin(), journal.end(), ours))
        return fail("TLS firewall object contains an unowned rich rule");
    }
  }
  return {};
}

}  // namespace kiv::hostnetwork
