// The SSL VPN activation request: its JSON form and its rules. Each rule gives
// a fixed sentence without the offending value, the first failing one winning,
// because those sentences are all the administrator is told.
#include "hostnetwork/tls_plan.h"

#include <set>

#include "hostnetwork/patterns.h"
#include "hostnetwork/request.h"
#include "platform/files.h"
#include "sslgateway/profiles.h"
#include "sslgateway/shared_pool.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Status;

namespace {

// Checks, compares and serialises SSL VPN activation plans. TLSRequest::Validate checks the
// request's digests and revision, then TLSPlan::Validate runs validateLeaf on the primary profile
// and on each child before comparing profiles with one another. That order matters, because the
// comparison dereferences pools and probes that only validateLeaf has shown to parse. The JSON
// functions serve both transport and equality, since samePlan compares the values toValue builds.
// Nothing here changes a plan except decoding.
constexpr std::string_view kVPNDir = "/etc/kiv/vpn";
constexpr std::string_view kAccountDir = "/var/lib/kiv-vpn";
constexpr std::int64_t kMaxProfileID = 15;
// The primary is not counted here: fifteen children and the primary make sixteen profiles,
// matching the sixteen IDs 0 to 15.
constexpr std::size_t kMaxChildren = 15;

constexpr const char* kInvalidPlan = "invalid bounded TLS activation plan";
constexpr const char* kInvalidIdentity = "invalid SSL profile identity or inside interface";

// Folds ASCII letters only, independent of locale; Validate uses it so that "Staff" and "staff"
// count as the same profile name.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& l) {
  // Static because the function returns a reference, which must stay valid when the list is
  // absent. When the list is present the reference points into the argument, so the argument has
  // to outlive its use.
  static const std::vector<std::string> none;
  return l ? *l : none;
}

// Digest text is tested with ownerPattern, so a change to that pattern also changes which request
// digests and certificate-user fingerprints pass.
bool sha256Text(std::string_view s) { return ownerPattern().matches(s); }

// A clean path of a file directly inside `dir` whose name tlsMaterialName accepts.
bool fileDirectlyIn(std::string_view path, std::string_view dir) {
  // The length test leaves at least one character for the name and keeps path[dir.size()] in
  // range. The slash test stops a sibling such as /etc/kiv/vpnx/a from passing as a file in
  // /etc/kiv/vpn.
  if (path.size() <= dir.size() + 1 || path.substr(0, dir.size()) != dir || path[dir.size()] != '/')
    return false;
  const std::string_view base = path.substr(dir.size() + 1);
  return base.find('/') == std::string_view::npos && base != "." && base != ".." &&
         tlsMaterialName().matches(base) && platform::cleanPath(path) == path;
}

// A usable IPv4 address as a number.
std::optional<std::uint32_t> usable(std::string_view text) {
  // Narrower than parseIPv4 alone: the text has to pass validIPv4 first.
  if (!validIPv4(text)) return std::nullopt;
  return platform::parseIPv4(text);
}

std::optional<Prefix4> canonicalPrefix(std::string_view text) {
  auto p = parsePrefix4(text);
  if (!p || !p->canonical()) return std::nullopt;
  return p;
}

// 443 or 1024 to 65535, written as the number prints.
bool listenerPort(std::string_view port) {
  // Refusing a leading zero gives each port one spelling, and the limit of five digits keeps n at
  // 99999 or less, so the sum cannot overflow.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  std::uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n == 443 || (n >= 1024 && n <= 65535);
}

// An address range with both bounds included. The range 10 to 20 therefore overlaps 20 to 30, as
// they share address 20.
struct Pool {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool contains(std::uint32_t a) const { return a >= start && a <= end; }
  bool overlaps(const Pool& o) const { return !(end < o.start || o.end < start); }
};

// Checks only that both bounds parse, not their order. Validate may rely on start <= end because
// validateLeaf has run by then; tlsPoolPrefixes copes with a reversed range by yielding nothing.
std::optional<Pool> poolOf(const sslgateway::Config& g) {
  auto s = platform::parseIPv4(g.PoolStart);
  auto e = platform::parseIPv4(g.PoolEnd);
  if (!s || !e) return std::nullopt;
  return Pool{*s, *e};
}

// In at least one allowed prefix and in no denied one (both lists already
// checked canonical).
bool authorised(std::uint32_t a, const std::vector<Prefix4>& allowed, const std::vector<Prefix4>& denied) {
  bool in = false;
  for (const auto& p : allowed) in = in || p.contains(a);
  if (!in) return false;
  for (const auto& p : denied) {
    if (p.contains(a)) return false;
  }
  return true;
}

Status leafIdentity(const TLSPlan& p) {
  // The device name is tied to the ID, so profile 3 must name kivtls3 and distinct IDs mean
  // distinct names. The runtime's own Profiles must be empty because children travel in the plan's
  // `profiles`.
  if (p.profileID < 0 || p.profileID > kMaxProfileID || !p.runtime.Profiles.empty() ||
      p.runtime.TunInterface != "kivtls" + std::to_string(p.profileID) ||
      (!p.name.empty() && !sslgateway::ValidProfileName(p.name)))
    return fail(kInvalidIdentity);
  if (!p.insideInterface.empty() && !interfacePattern().matches(p.insideInterface)) return fail(kInvalidIdentity);
  return {};
}

// Rules 6 and 7: the authentication mode and its certificate settings.
bool authModeValid(const sslvpnruntime::TLSRuntime& r) {
  const auto& g = r.Gateway;
  // An absent map and an empty one both mean that no certificate accounts are listed.
  const bool noUsers = !g.CertificateUsers || g.CertificateUsers->empty();
  if (g.AuthMode == "password") {
    if (!r.ClientCA.empty() || !r.CRL.empty() || !noUsers) return false;
  } else if (g.AuthMode == "certificate") {
    if (!tlsMaterialPath(r.ClientCA) || (!r.CRL.empty() && !tlsMaterialPath(r.CRL))) return false;
    // Without the "ca" policy, certificate mode needs at least one listed account.
    if (g.CertificatePolicy != "ca" && noUsers) return false;
  } else {
    return false;
  }
  // Together with the check above, certificate mode ends up with exactly one of two forms: policy
  // "ca" and no listed accounts, or no policy and some accounts. Password mode must leave the
  // policy empty.
  if (!g.CertificatePolicy.empty() && (g.CertificatePolicy != "ca" || g.AuthMode != "certificate" || !noUsers))
    return false;
  return true;
}

bool within(std::size_t n, std::size_t lo, std::size_t hi) { return n >= lo && n <= hi; }

// Rule 18: every management and IPsec network is kept off the pool and either
// excluded by a denied prefix or explicitly reachable.
Status managementNetworks(const TLSPlan& p, const Pool& pool, std::uint32_t probe,
                          const std::vector<Prefix4>& denied) {
  const auto& https = p.runtime.Gateway.ManagementHTTPSAddresses;
  std::vector<std::string> list = orEmpty(p.managementCIDRs);
  // The IPsec pool goes through the same checks as the management networks, so it too must be a
  // canonical prefix.
  list.push_back(p.ipsecPool);
  for (const auto& entry : list) {
    auto e = canonicalPrefix(entry);
    if (!e) return fail(kInvalidPlan);
    const std::uint32_t net = e->network();
    if (e->contains(probe) || e->contains(pool.start) || e->contains(pool.end) ||
        (net > pool.start && net <= pool.end))
      return fail("TLS pool/probe overlaps Management or IPsec");
    bool excluded = false;
    for (const auto& d : denied) excluded = excluded || (d.bits <= e->bits && d.contains(net));
    if (excluded) continue;
    bool httpsHost = false;
    if (e->bits == 32) {
      for (const auto& m : https) httpsHost = httpsHost || platform::parseIPv4(m) == net;
    }
    // An entry that is not denied passes only with allowManagementNetworks, and the IPsec pool not
    // even then. A single host (/32) must also be a listed HTTPS address, or web access must be on
    // with no addresses listed.
    const bool reachable = p.allowManagementNetworks && entry != p.ipsecPool &&
                           (e->bits < 32 || httpsHost || (p.allowManagementWeb && https.empty()));
    if (!reachable) return fail("TLS must explicitly exclude Management and IPsec networks");
  }
  return {};
}

}  // namespace

bool tlsMaterialPath(std::string_view path) { return fileDirectlyIn(path, kVPNDir); }

bool tlsRuntimeAuthenticationValid(const sslvpnruntime::TLSRuntime& r) {
  if (!r.IdentityStore.empty() && !tlsStoreID().matches(r.IdentityStore)) return false;
  // The local backend takes its accounts from a file directly in the account directory and must
  // carry no RADIUS settings.
  if (r.AuthBackend == "local") return !r.Radius && fileDirectlyIn(r.UserStore, kAccountDir);
  // Both RADIUS backends work only with password mode, so certificate mode requires the local
  // backend.
  if (r.AuthBackend == "radius" || r.AuthBackend == "tavik-radius") {
    return r.UserStore.empty() && r.Gateway.AuthMode == "password" && r.Radius &&
           radiusauth::ValidateConfig(*r.Radius).has_value() && tlsMaterialPath(r.Radius->SecretFile);
  }
  return false;
}

std::vector<Prefix4> tlsPoolPrefixes(const sslgateway::Config& gateway) {
  std::vector<Prefix4> blocks;
  auto pool = poolOf(gateway);
  if (!pool) return blocks;
  std::uint64_t c = pool->start;
  const std::uint64_t end = pool->end;
  while (c <= end) {
    int len = 32;
    // Widen while c starts the wider block and the block stays inside the pool.
    while (len > 0) {
      const std::uint64_t size = std::uint64_t{1} << (32 - (len - 1));
      if ((c & (size - 1)) != 0 || c + size - 1 > end) break;
      --len;
    }
    blocks.push_back(Prefix4{static_cast<std::uint32_t>(c), len});
    c += std::uint64_t{1} << (32 - len);
  }
  return blocks;
}

std::optional<std::pair<std::string, std::string>> tlsListenHostPort(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(listen.substr(0, colon)), std::string(listen.substr(colon + 1))};
}

std::string tlsPrefixText(const Prefix4& p) { return platform::formatIPv4(p.addr) + "/" + std::to_string(p.bits); }

// Validate asks this only about profiles whose pools or probes collide; profiles that stay apart
// may differ in all of these settings.
bool sharedTLSPool(const TLSPlan& a, const TLSPlan& b) {
  return a.vrf == b.vrf && a.insideInterface == b.insideInterface && a.probeAddress == b.probeAddress &&
         a.allowManagementWeb == b.allowManagementWeb && a.allowManagementNetworks == b.allowManagementNetworks &&
         a.allowInsidePing == b.allowInsidePing && sslgateway::SharedPoolPolicy(a.runtime.Gateway, b.runtime.Gateway);
}

// A member added to TLSPlan but not to toValue would go unnoticed by this comparison.
bool samePlan(const TLSPlan& a, const TLSPlan& b) { return toValue(a) == toValue(b); }

// The order of the rules is part of the behaviour: it decides which sentence is returned, and
// later rules use values that earlier ones have parsed or bounded.
Status TLSPlan::validateLeaf() const {
  const auto& r = runtime;
  const auto& g = r.Gateway;
  // 1. Interfaces.
  if (!interfacePattern().matches(management) || !interfacePattern().matches(wan) ||
      !interfacePattern().matches(vrf) || management == wan || management == vrf || wan == vrf)
    return fail(kInvalidPlan);
  // 2, 3. Identity.
  KIV_TRY(leafIdentity(*this));
  // 4. Identity store and credential paths.
  if (!tlsRuntimeAuthenticationValid(r) || !tlsMaterialPath(r.Certificate) || !tlsMaterialPath(r.PrivateKey))
    return fail("TLS activation requires an approved identity store and protected KIV credential paths");
  // 5. Listener.
  auto hostPort = tlsListenHostPort(r.Listen);
  if (!hostPort || !validIPv4(hostPort->first) || !listenerPort(hostPort->second))
    return fail("TLS listener must use an explicit WAN IPv4 and port 443 or 1024–65535");
  // 6, 7. Authentication mode.
  if (!authModeValid(r)) return fail(kInvalidPlan);
  // 8. Names come from the plan.
  if (!g.ProfileName.empty()) return fail("profile names are derived from typed SSL profile metadata");
  // 9. Limits.
  if (g.MaxSessions < 1 || g.MaxSessions > 256 || g.SessionSeconds < 60 || g.SessionSeconds > 3600 ||
      !within(orEmpty(g.AllowedNetworks).size(), 1, 32) || !within(orEmpty(g.DeniedNetworks).size(), 1, 32) ||
      !within(orEmpty(g.DNS).size(), 1, 4) || (g.CertificateUsers && g.CertificateUsers->size() > 256))
    return fail(kInvalidPlan);
  // 10. Network lists.
  std::vector<Prefix4> allowed, denied;
  // Dereferencing is sound because the limits above demand at least one entry, which an absent
  // list fails; the same holds for DeniedNetworks and DNS.
  for (const auto& n : *g.AllowedNetworks) {
    auto p = canonicalPrefix(n);
    if (!p) return fail(kInvalidPlan);
    allowed.push_back(*p);
  }
  for (const auto& n : *g.DeniedNetworks) {
    auto p = canonicalPrefix(n);
    if (!p) return fail(kInvalidPlan);
    denied.push_back(*p);
  }
  // 11. Pool.
  auto start = usable(g.PoolStart);
  auto end = usable(g.PoolEnd);
  // A difference below 256 allows at most 256 addresses, and equal bounds give a pool of one. The
  // order test comes first because the unsigned subtraction would wrap on a reversed range.
  if (!start || !end || *end < *start || *end - *start >= 256) return fail(kInvalidPlan);
  const Pool pool{*start, *end};
  for (const auto& d : denied) {
    // Even a partial overlap is refused, so no client address can fall in a denied prefix.
    if (!(d.broadcast() < pool.start || pool.end < d.network())) return fail(kInvalidPlan);
  }
  // 12, 13. Probe.
  auto probe = usable(probeAddress);
  if (!probe || pool.contains(*probe)) return fail("TLS probe must be a reserved IPv4 outside the client allocation");
  if (!authorised(*probe, allowed, denied)) return fail("TLS probe must be explicitly authorized");
  // 14. DNS.
  for (const auto& d : *g.DNS) {
    auto a = usable(d);
    if (!a || !authorised(*a, allowed, denied)) return fail("TLS DNS must be explicitly authorized");
  }
  // 15. Management networks.
  if (!within(orEmpty(managementCIDRs).size(), 1, 32)) return fail(kInvalidPlan);
  // 16, 17. Management HTTPS.
  const auto& https = g.ManagementHTTPSAddresses;
  // The settings build on each other: listed HTTPS addresses need allowManagementWeb, which in
  // turn needs allowManagementNetworks.
  if ((allowManagementWeb && !allowManagementNetworks) || (!allowManagementWeb && !https.empty()))
    return fail("management HTTPS requires explicit management-network access");
  if (https.size() > 32) return fail(kInvalidPlan);
  // The views point into the plan's own strings, which outlive the set.
  std::set<std::string_view> seen;
  for (const auto& m : https) {
    auto a = usable(m);
    // The insertion comes last, so an address is recorded only after it has parsed and been
    // authorised; a repeat makes insert report false.
    if (!a || !authorised(*a, allowed, denied) || !seen.insert(m).second) return fail("invalid management HTTPS target");
    for (const auto& d : *g.DNS) {
      if (d == m) return fail("management HTTPS exception cannot be a DNS resolver");
    }
  }
  // 18.
  KIV_TRY(managementNetworks(*this, pool, *probe, denied));
  // 19. Certificate accounts.
  if (g.CertificateUsers) {
    // Keys are certificate fingerprints and values the account names they map to; one bad pair
    // rejects the plan.
    for (const auto& [fingerprint, user] : *g.CertificateUsers) {
      if (!sha256Text(fingerprint) || !tlsUsername().matches(user)) return fail(kInvalidPlan);
    }
  }
  return {};
}

Status TLSPlan::Validate() const {
  KIV_TRY(validateLeaf());
  if (!profiles.empty()) {
    // The primary may stay unnamed only while it stands alone.
    if (name.empty()) return fail("named SSL profiles require a primary profile name");
    if (profiles.size() > kMaxChildren) return fail("at most sixteen SSL profiles are supported");
  }
  // Seeded with the primary so that children are tested against it as well as against one another.
  std::set<std::int64_t> ids{profileID};
  std::set<std::string> names{lower(name)};
  std::vector<const TLSPlan*> accepted{this};
  for (const auto& child : profiles) {
    // Children may not have children: validateLeaf ignores `profiles`, so a deeper level would
    // otherwise go unchecked.
    if (!child.profiles.empty() || ids.contains(child.profileID) || child.name.empty() ||
        names.contains(lower(child.name)))
      return fail("unique SSL profile identities and names required");
    KIV_TRY(child.validateLeaf());
    ids.insert(child.profileID);
    names.insert(lower(child.name));
    // All profiles sit behind one listener, so address, port, certificate and key must match the
    // primary's exactly.
    if (child.management != management || child.wan != wan || child.runtime.Listen != runtime.Listen ||
        child.runtime.Certificate != runtime.Certificate || child.runtime.PrivateKey != runtime.PrivateKey)
      return fail("SSL profiles must share the gateway listener and server certificate");
    // Both have passed validateLeaf: pools and probes parse.
    const Pool mine = *poolOf(child.runtime.Gateway);
    const std::uint32_t myProbe = *platform::parseIPv4(child.probeAddress);
    for (const TLSPlan* earlier : accepted) {
      const Pool theirs = *poolOf(earlier->runtime.Gateway);
      const std::uint32_t theirProbe = *platform::parseIPv4(earlier->probeAddress);
      // A probe inside another profile's pool counts as a collision too, since that address could
      // be handed to a client. With pools .10 to .50 and .60 to .90, a probe at .70 in the first
      // profile collides with the second.
      const bool collide = mine.overlaps(theirs) || myProbe == theirProbe || theirs.contains(myProbe) ||
                           mine.contains(theirProbe);
      // Overlap is allowed only as complete sharing, and each child is tested against the primary
      // and every child before it.
      if (collide && !sharedTLSPool(child, *earlier))
        return fail(
            "shared SSL pools require identical ranges, tunnel test address, VRF, inside interface and forwarding "
            "policy");
    }
    accepted.push_back(&child);
  }
  return {};
}

Status TLSRequest::Validate() const {
  // The policy digest is optional, but one that is present must be well formed; the draft digest
  // is required.
  if (!policyDigest.empty() && !sha256Text(policyDigest)) return fail("invalid TLS policy digest");
  if (revision <= 0 || !sha256Text(configDigest)) return fail("revision and lowercase SHA-256 draft digest required");
  return plan.Validate();
}

// ---- JSON ----

Status decodeValue(const json::Value& v, TLSPlan& out, const json::DecodeOptions& o) {
  // Decoding checks form only. The members under "profiles" are plans of this same shape, and the
  // limits on their number and depth come from Validate.
  return json::readObject(
      v, o,
      {json::member("profile_id", out.profileID), json::member("name", out.name),
       json::member("inside_interface", out.insideInterface), json::member("profiles", out.profiles),
       json::member("allow_management_web", out.allowManagementWeb),
       json::member("allow_inside_ping", out.allowInsidePing),
       json::member("allow_management_networks", out.allowManagementNetworks),
       json::member("management", out.management), json::member("wan", out.wan),
       json::member("management_cidrs", out.managementCIDRs), json::member("ipsec_pool", out.ipsecPool),
       json::member("vrf", out.vrf), json::member("probe_address", out.probeAddress),
       json::member("runtime", out.runtime)});
}

Status decodeValue(const json::Value& v, TLSRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("policyDigest", out.policyDigest), json::member("revision", out.revision),
                           json::member("configDigest", out.configDigest), json::member("plan", out.plan)});
}

json::Value toValue(const TLSPlan& p) {
  json::Value v = json::Value::object();
  // Members left out here equal the defaults of a fresh TLSPlan, so decoding into one restores
  // them.
  if (p.profileID != 0) v["profile_id"] = p.profileID;
  if (!p.name.empty()) v["name"] = p.name;
  if (!p.insideInterface.empty()) v["inside_interface"] = p.insideInterface;
  if (!p.profiles.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : p.profiles) list.push_back(toValue(c));
    v["profiles"] = std::move(list);
  }
  if (p.allowManagementWeb) v["allow_management_web"] = true;
  if (p.allowInsidePing) v["allow_inside_ping"] = true;
  if (p.allowManagementNetworks) v["allow_management_networks"] = true;
  v["management"] = p.management;
  v["wan"] = p.wan;
  // An absent list becomes null and an empty one [], so samePlan treats them as different although
  // validateLeaf rejects both.
  v["management_cidrs"] = p.managementCIDRs ? json::Value(*p.managementCIDRs) : json::Value(nullptr);
  v["ipsec_pool"] = p.ipsecPool;
  v["vrf"] = p.vrf;
  v["probe_address"] = p.probeAddress;
  v["runtime"] = sslvpnruntime::toValue(p.runtime);
  return v;
}

json::Value toValue(const TLSRequest& r) {
  json::Value v = json::Value::object();
  // Omitted rather than written as an empty string; Validate accepts a request without it.
  if (!r.policyDigest.empty()) v["policyDigest"] = r.policyDigest;
  v["revision"] = r.revision;
  v["configDigest"] = r.configDigest;
  v["plan"] = toValue(r.plan);
  return v;
}

}  // namespace kiv::hostnetwork
