/*
 * Describes the configuration draft as a tree of shapes and checks parsed JSON against it. The
 * build functions assemble the tree from leaf, list and table helpers on first use; after that the
 * accessors hand out the same constant tree. validateShape parses the text, walks it against the
 * tree, then checks required sections, the name and the PPK metadata. That order matters: the
 * later steps read members as strings, tables and lists without asking again, because the walk has
 * already settled their kinds.
 */
#include "management/config.h"

#include <charconv>
#include <cstdint>
#include <initializer_list>

namespace kiv::management {

using platform::fail;
using platform::Status;

namespace {

// Bounds list elements and also the members of a fingerprint table: 256 pass, 257 fail.
constexpr std::size_t kMaxList = 256;
// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxString = 1024;

Shape leaf(Shape::Kind k) { return Shape{.kind = k, .element = {}, .members = {}}; }
Shape S() { return leaf(Shape::Kind::String); }
Shape N() { return leaf(Shape::Kind::Integer); }
Shape B() { return leaf(Shape::Kind::Boolean); }
Shape fingerprints() { return leaf(Shape::Kind::Fingerprints); }
// The element vector gets exactly one shape here; checkShape takes its front without looking
// whether there is one.
Shape list(Shape element) { return Shape{.kind = Shape::Kind::List, .element = {std::move(element)}, .members = {}}; }
Shape table(std::initializer_list<ShapeMember> members) {
  return Shape{.kind = Shape::Kind::Table, .element = {}, .members = members};
}
// Several members of one shape.
void add(Shape& t, std::initializer_list<std::string_view> names, const Shape& shape) {
  // Each name gets its own copy of the shape.
  for (auto n : names) t.members.push_back({std::string(n), shape});
}

// Says what a profile may hold, not what it must: the walk refuses a name not listed here but does
// not notice one that is absent.
Shape buildVPNProfile() {
  Shape t = table({});
  add(t, {"id", "name", "kind"}, S());
  add(t, {"enabled", "split_tunnel"}, B());
  add(t, {"outside_interface", "outside_vrf", "outside_address", "inside_interface", "inside_vrf"}, S());
  add(t, {"local_id", "remote_id", "remote_address", "auth_method"}, S());
  add(t, {"certificate", "private_key", "ca_certificate", "crl", "credential_ref"}, S());
  add(t, {"pool_mode", "pool_network", "pool", "dhcp_server"}, S());
  add(t, {"dns", "local_networks", "remote_networks", "routes"}, list(S()));
  add(t, {"ike_proposal", "esp_proposal"}, S());
  // `preset` is known only here. The ppk table of the vpn section has just mode and identity, so a
  // preset there is refused.
  t.members.push_back({"ppk", table({{"mode", S()}, {"identity", S()}, {"preset", S()}})});
  add(t, {"child_rekey_seconds", "child_lifetime_seconds", "ike_reauth_seconds"}, N());
  return t;
}

// Used twice in the document, for the tls section itself and for each of its profiles, so a member
// added here becomes allowed in both.
Shape buildGateway() {
  Shape g = table({});
  add(g, {"auth_mode", "certificate_policy", "pool_start", "pool_end"}, S());
  add(g, {"dns", "allowed_networks", "denied_networks"}, list(S()));
  // The member names of this object are themselves data (fingerprints), so a table with fixed
  // names cannot describe it and it has a kind of its own.
  g.members.push_back({"certificate_users", fingerprints()});
  add(g, {"max_sessions", "session_seconds"}, N());
  return g;
}

// The shapes settle kinds, not ranges or references: `ge` may be any signed 64-bit integer, and an
// interface any acceptable string.
Shape buildRouting() {
  Shape neighbor = table({{"name", S()},
                          {"address", S()},
                          {"source_address", S()},
                          {"remote_as", N()},
                          {"ebgp_multihop", N()},
                          {"maximum_prefix", N()},
                          {"authentication", table({{"mode", S()}, {"keychain", S()}})},
                          {"import_filter",
                           table({{"default_action", S()},
                                  {"rules", list(table({{"action", S()}, {"prefix", S()}, {"ge", N()}, {"le", N()}}))}})},
                          {"import_prefixes", list(S())},
                          {"export_prefixes", list(S())}});
  return table({
      {"port_modes", list(table({{"interface", S()}, {"mode", S()}}))},
      {"switch_vlans",
       list(table({{"name", S()}, {"id", N()}, {"vrf", S()}, {"ports", list(S())}, {"addresses", list(S())}}))},
      {"vrfs", list(table({{"name", S()},
                           {"table", N()},
                           {"kind", S()},
                           {"description", S()},
                           {"interfaces", list(S())},
                           {"profile_interfaces", list(S())},
                           {"addresses", list(table({{"interface", S()}, {"address", S()}}))}}))},
      {"vlans", list(table({{"name", S()},
                            {"parent", S()},
                            {"id", N()},
                            {"description", S()},
                            {"vrf", S()},
                            {"ipv4_method", S()},
                            {"dhcp_default_route", B()},
                            {"dhcp_route_metric", N()},
                            {"addresses", list(S())}}))},
      {"tunnel", table({{"interface", S()}, {"if_id", N()}, {"vrf", S()}, {"probe_address", S()}})},
      {"static_routes", list(table({{"vrf", S()},
                                    {"destination", S()},
                                    {"next_hop", S()},
                                    {"interface", S()},
                                    {"metric", N()}}))},
      {"bgp", list(table({{"backend", S()},
                          {"vrf", S()},
                          {"local_as", N()},
                          {"router_id", S()},
                          {"networks", list(S())},
                          {"neighbors", list(neighbor)}}))},
      {"pbr", list(table({{"priority", N()}, {"source", S()}, {"vrf", S()}, {"name", S()}, {"next_hop", S()}}))},
      {"nat", B()},
  });
}

Shape buildConfig() {
  Shape vpn = table({{"ppk", table({{"mode", S()}, {"identity", S()}})}});
  add(vpn, {"public_endpoint", "auth_method", "auth_backend", "server_id", "client_id", "pool", "pool_network"}, S());
  vpn.members.push_back({"dns", list(S())});
  add(vpn, {"certificate", "private_key", "ca_certificate", "crl", "crl_url", "ike_proposal", "esp_proposal"}, S());
  add(vpn, {"child_rekey_seconds", "child_lifetime_seconds", "ike_reauth_seconds"}, N());

  Shape gateway = buildGateway();
  Shape tls = table({});
  add(tls, {"enabled", "allow_management_networks", "allow_management_web"}, B());
  add(tls, {"auth_backend", "listen", "certificate", "private_key", "client_ca", "crl", "user_store", "tun_interface",
            "probe_address", "public_endpoint", "vrf"},
      S());
  tls.members.push_back({"gateway", gateway});
  tls.members.push_back({"profiles", list(table({{"pool_ref", S()},
                                                 {"id", N()},
                                                 {"name", S()},
                                                 {"enabled", B()},
                                                 {"identity_store", S()},
                                                 {"inside_interface", S()},
                                                 {"vrf", S()},
                                                 {"probe_address", S()},
                                                 {"gateway", gateway}}))});

  // The eight names allowed at the top. validateShape requires six of them; vpn_profiles and
  // objects may be left out.
  return table({
      {"name", S()},
      {"management",
       table({{"interface", S()}, {"allowed_cidrs", list(S())}, {"ssh_port", N()}, {"allow_vpn_https", B()}})},
      {"wan", table({{"interface", S()}, {"address", S()}})},
      {"vpn", vpn},
      {"vpn_profiles", list(vpnProfileShape())},
      {"routing", buildRouting()},
      {"objects", table({{"vpn_pools", list(table({{"id", S()},
                                                   {"name", S()},
                                                   {"description", S()},
                                                   {"pool_start", S()},
                                                   {"pool_end", S()},
                                                   {"probe_address", S()}}))}})},
      {"tls", tls},
  });
}

bool validString(const std::string& s) {
  if (s.size() > kMaxString) return false;
  // Keeps PEM blocks out of the draft, even one squeezed into a single line, which the line break
  // check below would let through.
  if (s.find("-----BEGIN") != std::string::npos) return false;
  // The length 3 is given because the set starts with a NUL; taken as a plain C string it would be
  // empty.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

// Lower case only, so a fingerprint has just one accepted spelling as a member name.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9_-]{0,63}$
bool validName(std::string_view s) {
  // Tests for empty text before reading the first character; the substr(1) below relies on that as
  // well.
  if (s.empty() || s.size() > 64 || !asciiLetter(s[0])) return false;
  for (char c : s.substr(1))
    if (!asciiLetter(c) && !asciiDigit(c) && c != '_' && c != '-') return false;
  return true;
}


}  // namespace

const Shape& vpnProfileShape() {
  // A local static is built by the first caller, also when several threads arrive together, and is
  // never written again.
  static const Shape shape = buildVPNProfile();
  return shape;
}

const Shape& configShape() {
  static const Shape shape = buildConfig();
  return shape;
}

// A decimal integer in the signed 64-bit range, as written: no fraction, no
// exponent.
static bool integerText(const std::string& text) {
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed. For "1.5" the conversion succeeds but stops at the point, so the end
  // does not match; 9223372036854775808 is read to its end but reported as out of range.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Walks the draft and the shape together. The recursion goes no deeper than the shape tree,
// whatever the input holds. No kind accepts null, so a member without a value must be left out.
Status checkShape(const jsonNode& node, const Shape& shape) {
  auto bad = [] { return fail(std::string(kUnsupported)); };
  switch (shape.kind) {
    case Shape::Kind::Table:
      if (!node.isObject()) return bad();
      for (const auto& [name, value] : node.members) {
        const Shape* m = nullptr;
        for (const auto& candidate : shape.members)
          if (candidate.name == name) m = &candidate.shape;
        // An unlisted name fails the whole draft; it is not skipped.
        if (!m) return bad();
        KIV_TRY(checkShape(value, *m));
      }
      return {};
    case Shape::Kind::List:
      if (!node.isList() || node.list.size() > kMaxList) return bad();
      for (const auto& e : node.list) KIV_TRY(checkShape(e, shape.element.front()));
      return {};
    case Shape::Kind::Boolean:
      return node.kind == jsonNode::Kind::Boolean ? Status{} : bad();
    case Shape::Kind::Integer:
      return node.kind == jsonNode::Kind::Number && integerText(node.text) ? Status{} : bad();
    case Shape::Kind::String:
      return node.isString() && validString(node.text) ? Status{} : bad();
    case Shape::Kind::Fingerprints:
      // Here the names are checked as well as the values: each must be 64 lower-case hex digits
      // and each value an acceptable string.
      if (!node.isObject() || node.members.size() > kMaxList) return bad();
      for (const auto& [name, value] : node.members)
        if (!lowerHex64(name) || !value.isString() || !validString(value.text)) return bad();
      return {};
  }
  // Reached only if the kind is none of the enumerators; it counts as a mismatch.
  return bad();
}

Status validateShape(std::string_view raw) {
  // The parser's own reason, such as a repeated key or too much depth, is replaced by one general
  // message.
  auto tree = uniqueJSON(raw);
  if (!tree) return fail("invalid configuration JSON");
  KIV_TRY(checkShape(*tree, configShape()));
  // Only presence is asked for: an empty object passes as a section. The loop also makes the
  // direct use of the name and vpn lookups below valid.
  for (std::string_view section : {"name", "management", "wan", "vpn", "routing", "tls"})
    if (!tree->find(section)) return fail("configuration is missing required sections");
  if (!validName(tree->find("name")->text)) return fail("invalid configuration name");
  KIV_TRY(validatePPKShape(*tree->find("vpn"), false));
  if (const jsonNode* profiles = tree->find("vpn_profiles"))
    for (const auto& p : profiles->list) KIV_TRY(validatePPKShape(p, true));
  return {};
}

// Holds the relations that a shape cannot express, between the members of ppk and with the
// auth_method beside it. No ppk at all is accepted for both kinds of section.
Status validatePPKShape(const jsonNode& section, bool profile) {
  const jsonNode* ppk = section.find("ppk");
  if (!ppk) return {};
  const std::string metadata = "PPK requires public required-mode metadata";
  if (!ppk->isObject()) return fail(metadata);
  const jsonNode* mode = ppk->find("mode");
  // A profile may say that PPK is disabled, and the rest of its ppk table is then not examined.
  // The vpn section has no such form; it leaves ppk out.
  if (profile && mode && mode->isString("disabled")) return {};
  // For the vpn section, two members with mode among them and an identity demanded below leave
  // room for nothing else.
  if (!(mode && mode->isString("required")) || (!profile && ppk->members.size() != 2)) return fail(metadata);
  const jsonNode* identity = ppk->find("identity");
  if (!identity || !identity->isString() || !ValidKeyID(identity->text)) return fail("invalid public PPK identity");
  const jsonNode* auth = section.find("auth_method");
  const bool certificate = auth && auth->isString("certificate");
  // A profile must state certificate authentication. The vpn section may leave auth_method out,
  // but any other value there fails, so {"ppk": …} alone can pass in vpn and not in a profile.
  if (profile ? !certificate : (auth && !certificate)) return fail("PPK requires certificate IKEv2");
  return {};
}

}  // namespace kiv::management
