/*
 * Maps a fixed set of firewall-cmd argument vectors to one busctl call each and turns the JSON
 * reply back into text. recognise chooses the bus interface, method and arguments; firewallRead
 * runs the call, checks the reply's envelope and formats the value by method or list option.
 * Arguments outside the set return unhandled before anything runs. Once a question is recognised,
 * every outcome is handled, and a reply of unexpected type or shape becomes an error, never a
 * partial listing.
 */
#include "hostnetwork/firewall_read.h"

#include <optional>
#include <string_view>

#include "platform/json.h"

namespace kiv::hostnetwork {

namespace {

namespace json = platform::json;
using platform::CommandResult;
using platform::Error;

constexpr char kBusName[] = "org.fedoraproject.FirewallD1";
constexpr char kBusPath[] = "/org/fedoraproject/FirewallD1";
constexpr char kMain[] = "org.fedoraproject.FirewallD1";
constexpr char kZone[] = "org.fedoraproject.FirewallD1.zone";
constexpr char kPolicy[] = "org.fedoraproject.FirewallD1.policy";

// What a recognised invocation asks of firewalld and how its answer is written.
struct Query {
  const char* interface = nullptr;
  const char* method = nullptr;
  // For example {"s", "public"}; empty for a method without arguments.
  std::vector<std::string> call;  // signature, then the arguments
  const char* field = nullptr;    // policy settings: the one field used
  // Views an option in the static kLists table, not the caller's arguments.
  std::string_view list;          // the list option ("--list-ports", ...), empty for others
};

struct ListOption {
  std::string_view option;
  const char* method;  // zones
  const char* field;   // policies
};

// A null method means the option is not answered for zones, a null field that it is not answered
// for policies. So --list-interfaces with --policy= and --list-ingress-zones with --zone= both
// stay unhandled.
constexpr ListOption kLists[] = {
    {"--list-interfaces", "getInterfaces", nullptr},
    {"--list-sources", "getSources", nullptr},
    {"--list-services", "getServices", "services"},
    {"--list-protocols", "getProtocols", "protocols"},
    {"--list-rich-rules", "getRichRules", "rich_rules"},
    {"--list-ports", "getPorts", "ports"},
    {"--list-forward-ports", "getForwardPorts", "forward_ports"},
    {"--list-ingress-zones", nullptr, "ingress_zones"},
    {"--list-egress-zones", nullptr, "egress_zones"},
};

// The result views into arg and is valid only as long as it. A bare prefix such as "--zone=" gives
// an empty view, not nullopt.
std::optional<std::string_view> after(std::string_view arg, std::string_view prefix) {
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

// The zone or policy must come first: {"--zone=public", "--list-ports"} becomes getPorts on the
// zone interface with {"s", "public"}, while the reverse order is not recognised.
std::optional<Query> recognise(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    const std::string& a = args[0];
    if (a == "--get-zones") return Query{kZone, "getZones", {}};
    if (a == "--get-policies") return Query{kPolicy, "getPolicies", {}};
    if (a == "--get-default-zone") return Query{kMain, "getDefaultZone", {}};
    if (auto name = after(a, "--get-zone-of-interface="))
      return Query{kZone, "getZoneOfInterface", {"s", std::string(*name)}};
    return std::nullopt;
  }
  if (args.size() != 2) return std::nullopt;
  const std::string& second = args[1];
  if (auto zone = after(args[0], "--zone=")) {
    // The rule stays one argument, spaces included, as the second string of signature "ss".
    if (auto rule = after(second, "--query-rich-rule="))
      return Query{kZone, "queryRichRule", {"ss", std::string(*zone), std::string(*rule)}};
    for (const auto& l : kLists) {
      if (l.option == second && l.method) return Query{kZone, l.method, {"s", std::string(*zone)}, nullptr, l.option};
    }
    return std::nullopt;
  }
  if (auto policy = after(args[0], "--policy=")) {
    // Policy lists share one call that returns all settings; the field name picks the list out of
    // the reply afterwards.
    for (const auto& l : kLists) {
      if (l.option == second && l.field)
        return Query{kPolicy, "getPolicySettings", {"s", std::string(*policy)}, l.field, l.option};
    }
  }
  return std::nullopt;
}

FirewallRead answer(std::string output, std::optional<Error> error = std::nullopt) {
  return FirewallRead{CommandResult{std::move(output), std::move(error)}, true};
}

FirewallRead invalid() { return answer({}, Error("invalid live firewall settings")); }

// A text firewall-cmd prints on one line; rich rules may not hold line breaks
// either, since each is one line of the listing.
bool oneLine(const json::Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The explicit length 3 is needed because the literal starts with a NUL; without it the set
  // would be empty and nothing would be refused.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

// The port and forward-port rows: "aas" as firewalld 1.x answers, or the older
// tuple forms.
std::optional<std::string> rows(const std::string& type, const json::Value& value, bool forward) {
  // A port row such as ["80","tcp"] becomes "80/tcp". A forward row ["80","tcp","8080",""] becomes
  // "port=80:proto=tcp:toport=8080:toaddr=".
  const std::size_t width = forward ? 4 : 2;
  if (type != "aas" && type != (forward ? "a(ssss)" : "a(ss)")) return std::nullopt;
  if (!value.is_array()) return std::nullopt;
  std::string out;
  for (const auto& row : value) {
    if (!row.is_array() || row.size() != width) return std::nullopt;
    std::vector<std::string_view> cells;
    for (const auto& cell : row) {
      if (!cell.is_string()) return std::nullopt;
      const auto& s = cell.get_ref<const std::string&>();
      // Rows are joined with spaces, so a blank inside a cell would read as the start of another
      // row.
      if (s.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos) return std::nullopt;
      cells.push_back(s);
    }
    // Port and protocol are required; the target port and address of a forward row may be empty.
    if (cells[0].empty() || cells[1].empty()) return std::nullopt;
    if (!out.empty()) out += ' ';
    if (forward) {
      out += "port=" + std::string(cells[0]) + ":proto=" + std::string(cells[1]) + ":toport=" +
             std::string(cells[2]) + ":toaddr=" + std::string(cells[3]);
    } else {
      out += std::string(cells[0]) + "/" + std::string(cells[1]);
    }
  }
  return out;
}

}  // namespace

FirewallRead firewallRead(const platform::Context& ctx, const Runner& run, const std::vector<std::string>& args) {
  auto q = recognise(args);
  if (!q) return FirewallRead{};
  std::vector<std::string> argv = {"--system", "--json=short", "call", kBusName, kBusPath, q->interface, q->method};
  argv.insert(argv.end(), q->call.begin(), q->call.end());
  CommandResult r = run(ctx, kBusctl, argv);
  // The kind stays: a bus call cut off by the caller's deadline is a time-out,
  // not a firewall that cannot be read.
  if (r.error) return answer({}, Error("cannot read live firewall settings", r.error->kind()));

  // Checked before parsing, so an oversized reply costs no parse; exactly 1048576 bytes still
  // pass.
  if (r.output.size() > kFirewallReadLimit) return invalid();
  // A repeated key would leave it open which of its values counts, so such a reply is refused.
  auto parsed = json::parse(r.output, json::ParseOptions{.refuseDuplicates = true});
  // The envelope looks like {"type":"as","data":[["home","public"]]}: two keys, and data holding
  // the method's single return value, which is unwrapped below.
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return invalid();
  auto typeIt = parsed->find("type");
  auto dataIt = parsed->find("data");
  if (typeIt == parsed->end() || dataIt == parsed->end() || !typeIt->is_string() || !dataIt->is_array() ||
      dataIt->size() != 1)
    return invalid();
  std::string type = typeIt->get<std::string>();
  json::Value value = std::move((*dataIt)[0]);

  if (q->field) {
    if (type != "a{sv}" || !value.is_object()) return invalid();
    // Every field must be a typed value, not only the one asked for.
    for (const auto& [name, typed] : value.items()) {
      if (!typed.is_object() || typed.size() != 2 || !typed.contains("type") || !typed.contains("data") ||
          !typed["type"].is_string())
        return invalid();
    }
    auto field = value.find(q->field);
    // A setting the policy does not carry is an empty list, not a failure.
    if (field == value.end()) return answer({});
    type = (*field)["type"].get<std::string>();
    // The field lives inside value, so its data is moved out before value is overwritten. From
    // here type and value describe the list itself, and the checks below serve zones and policies
    // alike.
    json::Value inner = std::move((*field)["data"]);
    value = std::move(inner);
  }

  const std::string_view method = q->method;
  if (method == "queryRichRule") {
    if (type != "b" || !value.is_boolean()) return invalid();
    if (value.get<bool>()) return answer("yes");
    // Absence is given as text and as an error, so it differs from "yes" for a caller that looks
    // at either.
    return answer("no", Error("firewall rule is absent"));
  }
  if (q->list == "--list-ports" || q->list == "--list-forward-ports") {
    // Rows have their own type check, so they must branch off before the plain string lists, which
    // accept only "as".
    auto text = rows(type, value, q->list == "--list-forward-ports");
    if (!text) return invalid();
    return answer(std::move(*text));
  }
  if (method == "getDefaultZone" || method == "getZoneOfInterface") {
    if (type != "s" || !oneLine(value)) return invalid();
    std::string zone = value.get<std::string>();
    // An empty name is the bus's answer for an interface in no zone; it becomes "no zone" with an
    // error.
    if (zone.empty() && method == "getZoneOfInterface")
      return answer("no zone", Error("interface has no firewall zone"));
    return answer(std::move(zone));
  }
  // What remains are string arrays: the zone and policy names and the other lists.
  if (type != "as" || !value.is_array()) return invalid();
  // Rich rules contain spaces themselves, so they are separated by line feeds. The separator goes
  // between entries only, which leaves no line feed at the end.
  const char* separator = q->list == "--list-rich-rules" ? "\n" : " ";
  std::string out;
  bool first = true;
  // firewalld holds no empty name or rule; one would also be lost in the
  // listing, or end it with a line feed that reads as one more rule.
  for (const auto& s : value) {
    if (!oneLine(s)) return invalid();
    const auto& entry = s.get_ref<const std::string&>();
    if (entry.empty()) return invalid();
    if (!first) out += separator;
    out += entry;
    first = false;
  }
  return answer(std::move(out));
}

}  // namespace kiv::hostnetwork
