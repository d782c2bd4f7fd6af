// The reverse of networkProperties: a saved profile read back as a request, in
// the form the inventory shows and the interface change compares.
#include <map>

#include "hostnetwork/profiles.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Status;

namespace {



// The pieces of `s` between any of `seps`, empty ones dropped.
std::vector<std::string> pieces(std::string_view s, std::string_view seps) {
  // The loop runs one step past the end so the last piece is flushed without a trailing separator;
  // the size test must come first, or s[i] would read out of range.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

Status interfaceConfiguration(Server& server, const Context& ctx, const std::string& name,
                              Request& out) {
  // Reset before the first query, so an early failure leaves nothing of the caller's old request
  // behind.
  out = Request{};
  out.interface = name;
  // Both lists start empty but present, which absent() tells apart from a list that was never
  // given.
  out.addresses = PlanList<std::string>::emptyList();
  out.dns = PlanList<std::string>::emptyList();

  auto uuid = connectionForInterface(server, ctx, name);
  if (!uuid) return std::unexpected(uuid.error());

  auto shape = server.nm(ctx, {"-g", "connection.type,connection.master,connection.slave-type",
                               "connection", "show", "uuid", *uuid});
  if (!shape.ok()) return fail("Ethernet profile details unavailable");
  std::string_view text = shape.output;
  // Only one newline goes, because empty values are lines too: "802-3-ethernet\n\n\n" must still
  // yield three lines, the last two empty. pieces() would drop them.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::size_t at; (at = text.find('\n')) != std::string_view::npos; text.remove_prefix(at + 1))
    lines.emplace_back(text.substr(0, at));
  lines.emplace_back(text);
  if (lines.size() != 3 || !editableEthernetProfile(lines))
    return fail("unsupported Ethernet profile; only plain Ethernet or VRF members can be edited");

  auto saved = server.nm(ctx, {"-t", "--escape", "no", "-f",
                               "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,"
                               "ipv4.ignore-auto-dns,ipv4.routes",
                               "connection", "show", "uuid", *uuid});
  if (!saved.ok()) return fail("saved IPv4 configuration unavailable");
  std::map<std::string, std::string> values;
  for (const auto& line : pieces(saved.output, "\n")) {
    // Splits at the first colon only, so a value may hold further colons.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = std::string(platform::trimSpace(std::string_view(line).substr(colon + 1)));
    if (v == "--") v.clear();  // nmcli's word for an unset property
    values[line.substr(0, colon)] = std::move(v);
  }

  const std::string& method = values["ipv4.method"];
  if (method == "auto")
    out.method = "dhcp";
  else if (method == "manual")
    out.method = "static";
  else
    return fail("this profile uses an unsupported IPv4 assignment method");

  for (const auto& a : pieces(values["ipv4.addresses"], ",")) {
    if (auto t = std::string(platform::trimSpace(a)); !t.empty()) out.addresses.push_back(std::move(t));
  }
  if (!out.addresses.empty()) out.address = out.addresses.front();
  out.gateway = values["ipv4.gateway"];
  // A gateway alone also counts as an override; the validation at the end then asks for the
  // address.
  if (out.method == "dhcp") out.dhcpOverrides = !out.address.empty() || !out.gateway.empty();

  for (auto& s : pieces(values["ipv4.dns"], ", ;")) out.dns.push_back(std::move(s));

  // A static profile is manual whatever ignore-auto-dns says. DHCP that accepts the lease's
  // servers is "automatic" without saved ones and "combined" with them.
  out.dnsMode = "manual";
  if (out.method == "dhcp" && values["ipv4.ignore-auto-dns"] != "yes")
    out.dnsMode = out.dns.empty() ? "automatic" : "combined";

  // Validation comes last, so a refused profile still leaves `out` filled with what was read.
  return out.ValidateManagement();
}

}  // namespace kiv::hostnetwork
