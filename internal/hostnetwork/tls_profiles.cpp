// One SSL VPN pool owner's data plane: the credentials it was reviewed with,
// its pool and probe routes and the routing engine's questions about them,
// the network apply, the gateway runtime file, the verification after the
// gateway started, the removal, and the replay check that stops any of it
// where the host is no longer as the system left it.
#include "hostnetwork/tls_profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_identity.h"
#include "hostnetwork/tls_vrf_firewall.h"
#include "hostnetwork/transition.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sslgateway/tls.h"
#include "vpnusers/store.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::SecretBytes;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kRuntimeName[] = "tls-runtime.json";
// Both limits are inclusive and count the raw bytes of the secret file, so a trailing newline
// counts too.
constexpr std::size_t kMinSecret = 16;
constexpr std::size_t kMaxSecret = 256;
constexpr char kMaterialsUnavailable[] = "install root-private TLS identity/trust files under /etc/kiv/vpn before activation";

// An unset state directory means the current directory, so the paths built from it stay relative
// and do not end up at the file system root.
std::string stateDir(const Server& s) { return s.StateDir.empty() ? std::string(".") : s.StateDir; }
std::string runtimePath(const Server& s) { return stateDir(s) + "/" + kRuntimeName; }

// Compares whole strings. Route types and protocols can arrive as a name or as a number, such as
// "local" or "2", so callers list both forms, and an empty string where an absent value is
// acceptable.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

const std::string& tunOf(const tlsRecord& r) { return r.plan.runtime.TunInterface; }

// The pool owners of the journal whose routes the routing engine may meet:
// the active tree, then the request tree of an unsettled transaction (not of
// a stop when `stops` is false).
std::vector<tlsRecord> readCandidates(Server& s, bool stops) {
  std::vector<tlsRecord> out;
  auto state = s.tlsLoad();
  // An unreadable journal gives no candidates. The ownership questions then answer no, so a tunnel
  // route is treated as foreign instead of being accepted on a guess.
  if (!state) return out;
  auto add = [&out](const tlsRecord& root) {
    for (const tlsRecord* r : tlsPoolOwners(root)) {
      tlsRecord copy = *r;
      // Pool owners are listed one by one, so a nested copy of the children would repeat them.
      // Full copies are needed because the pointers refer into the journal state, which ends with
      // this function.
      copy.profiles.clear();
      out.push_back(std::move(copy));
    }
  };
  if (state->active) add(*state->active);
  // The active tree and an unsettled request can both contribute, since the routing table may hold
  // routes of either while a transaction is open.
  if (const auto& tx = state->transaction; tx && tlsUnsettled(*tx) && (stops || !tx->stop)) add(tx->request);
  return out;
}

// The pool owners as one apply sees them. Nothing saves the journal while an
// apply runs, and the routing verification of each pool owner asks about
// every route of the table: reading the journal again for each route made a
// large activation's cost grow with the cube of its profiles.
struct tlsJournalSnapshot {
  // The two lists differ when the open transaction is a stop, so they are kept apart and filled
  // separately on first use.
  std::shared_ptr<const std::vector<tlsRecord>> owners[2];  // indexed by `stops`
};
// Just the address of this constant matters: it is the key under which the snapshot is found in
// the context.
constexpr char tlsJournalSnapshotKey = 0;

// With a snapshot in the context the journal is read at most once per value of `stops`; without
// one it is read on each call. The test is on the pointer, so an empty list is also kept and not
// read again.
std::shared_ptr<const std::vector<tlsRecord>> candidateRecords(Server& s, const Context& ctx, bool stops) {
  auto* snapshot = static_cast<tlsJournalSnapshot*>(ctx.value(&tlsJournalSnapshotKey).get());
  if (!snapshot) return std::make_shared<const std::vector<tlsRecord>>(readCandidates(s, stops));
  auto& kept = snapshot->owners[stops ? 1 : 0];
  if (!kept) kept = std::make_shared<const std::vector<tlsRecord>>(readCandidates(s, stops));
  return kept;
}

// The returned pointer refers into the map, so it must not be used after the map is gone or
// replaced.
const routingLink* findLink(const routingLinkMap& links, const std::string& name) {
  auto it = links.find(name);
  return it == links.end() ? nullptr : &it->second;
}

// The routing record in force for the replay check, with the journal's
// transaction and recovery mark, or none when the journal cannot be read.
struct routingBasis {
  // Empty means the state could not be read, which is different from a state that was read but has
  // no active record. Callers refuse both.
  std::optional<routingState> state;
};

routingBasis readBasis(Server& s, const Context& ctx) {
  // A record bound by routingTLSContext takes precedence over the saved state and comes without a
  // transaction or recovery mark, so it is judged by its plan alone. The cast is unchecked and
  // relies on that function being the one that stores a value under this key.
  if (auto bound = std::static_pointer_cast<routingRecord>(ctx.value(&routingTLSContextKey))) {
    routingState st;
    st.active = *bound;
    return {std::move(st)};
  }
  auto st = s.routingRead(true);
  if (!st) return {};
  return {std::move(*st)};
}

// Tells whether confirmed routing still gives the record its VRF. A recovery mark, or a
// transaction that is pending or whose rollback failed, means the kernel may not match the active
// record, so the answer is no even if the plan would fit.
bool routingOwnsVRF(const routingState& st, const tlsRecord& r) {
  if (!st.active || !st.recoveryError.empty()) return false;
  if (st.transaction && (st.transaction->status == "pending" || st.transaction->status == "rollback_failed"))
    return false;
  const RoutingPlan& p = st.active->plan;
  auto vrf = std::find_if(p.vrfs.begin(), p.vrfs.end(), [&](const RoutingVRF& v) { return v.name == r.plan.vrf; });
  // The name alone is not enough: the same VRF name on another table would send the pool routes
  // elsewhere, and changed Management or WAN roles would void the plan's protection rules.
  return vrf != p.vrfs.end() && vrf->table == r.table && p.management == r.plan.management && p.wan == r.plan.wan;
}

std::vector<std::string> blankWords(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    // When no blank follows the last word, the search gives npos, and the minimum turns that into
    // the end of the text. " a b\n" yields "a" and "b".
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// Makes two short lists comparable as one string. Order counts: {"m0", "vrf1"} becomes "m0,vrf1",
// which differs from the reverse.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// ---- Records and shapes ----

platform::Context routingTLSContext(const platform::Context& ctx, const routingRecord& record) {
  // Stores a copy, so the context can be used without regard to the lifetime of the caller's
  // record.
  return ctx.withValue(&routingTLSContextKey, std::make_shared<routingRecord>(record));
}

std::string tlsHash(std::string_view bytes) { return platform::hexEncode(platform::sha256(bytes)); }

// Reads a credential file in a way that ties the checks to the bytes returned: examine the path,
// open it without following a link, confirm that the opened file is the one examined, then read a
// bounded amount. Callers use the result for digests as well as content.
Result<SecretBytes> tlsReadMaterial(const std::string& path) {
  KIV_TRY(CheckRootPath(path, true));
  auto examined = platform::lstatPath(path);
  // Refuses a file with any permission for group or others: 0600 & 077 is 0, while 0640 & 077 is
  // 040. The negative size is tested before the cast, which would turn it into a huge unsigned
  // number.
  if (!examined || (examined->perm() & 077) != 0 || examined->size < 0 ||
      static_cast<std::size_t>(examined->size) > kTLSMaterialLimit)
    return fail("unsafe TLS material");
  // Without blocking on whatever took the file's place.
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto opened = platform::statFd(fd->get());
  // The path could name another file by the time it is opened, so the checks made on the path are
  // accepted only if both lookups found the same file.
  if (!opened || !opened->sameFile(*examined)) return fail("TLS material changed");
  SecretBytes out;
  std::string chunk(65536, '\0');
  // A read error is stored and not returned from inside the loop, so that the buffer is wiped on
  // this way out too.
  Status read;
  while (out.size() <= kTLSMaterialLimit) {
    // Asks for at most one byte beyond the limit. A file of exactly the limit ends normally, while
    // one that grew after it was examined reaches limit + 1, stops the loop and is refused below.
    const std::size_t want = std::min(chunk.size(), kTLSMaterialLimit + 1 - out.size());
    const ssize_t n = ::read(fd->get(), chunk.data(), want);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read = std::unexpected(Error::fromErrno("read " + path, errno));
      break;
    }
    if (n == 0) break;
    out.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  // The buffer is an ordinary string and has held key material, so it is cleared before either
  // return path.
  platform::wipe(chunk);
  if (!read) return std::unexpected(read.error());
  if (out.size() > kTLSMaterialLimit) return fail("oversized TLS material");
  return out;
}

// A link counts as ours by group, alias and kind together, not by its name. An empty master is
// accepted because the interface exists for a moment before it joins the VRF; callers that need it
// inside the VRF test the master themselves.
bool tlsLinkOwned(const tlsRecord& record, const routingLink& link) {
  return link.group == kTLSLinkGroup && link.alias == kTLSLinkAlias && link.kind == "tun" &&
         (link.master.empty() || link.master == record.plan.vrf);
}

std::string tlsRouteDestination(std::string_view destination) {
  if (parseAddr4(destination)) return std::string(destination) + "/32";
  return std::string(destination);
}

// Zero stands for a record that stores no route protocol; it falls back to the legacy number, so
// its routes are still recognised. The text must match what the route listing shows.
std::string tlsRouteProtocol(const tlsRecord& record) {
  return std::to_string(record.routeProtocol == 0 ? kTLSLegacyRouteProtocol : record.routeProtocol);
}

// A pool route must agree in destination, device, type, protocol and metric, and have no gateway.
// Whoever changes how tlsApplyNetwork adds these routes must change this as well, or the system
// will disown its own routes.
bool tlsRouteMatch(const tlsRecord& record, const Prefix4& block, const routingRouteEntry& route) {
  return tlsRouteDestination(route.destination) == tlsPrefixText(block) && route.device == tunOf(record) &&
         route.gateway.empty() && oneOf(route.type, {"", "unicast", "1"}) &&
         route.protocol == tlsRouteProtocol(record) && route.metric == 0;
}

// This is the local route that the kernel adds by itself when the probe address is set on the
// tunnel, which is why it carries the kernel's protocol and not the one used for pool routes.
bool tlsProbeRoute(const tlsRecord& record, const routingRouteEntry& route) {
  return tlsRouteDestination(route.destination) == record.plan.probeAddress + "/32" &&
         route.device == tunOf(record) && route.gateway.empty() && oneOf(route.type, {"local", "2"}) &&
         oneOf(route.protocol, {"kernel", "2"});
}

// Recognises the IPv6 routes that the kernel makes for an interface: a link-local /64, a
// link-local /128 for the interface's own address, and the multicast ff00::/8. It looks at the
// shape alone; tlsOwnedKernelIPv6Route adds the proof that the interface is ours.
bool tlsKernelIPv6Shape(const routingRouteEntry& route) {
  if (!route.device.starts_with("kivtls") || !oneOf(route.protocol, {"2", "kernel"}) || !route.gateway.empty())
    return false;
  std::optional<Prefix> dst = parsePrefix(route.destination);
  if (!dst) {
    auto a = parseAddr(route.destination);
    // A bare address is a host route, so it is read as a /128.
    if (a) dst = Prefix{*a, 128};
  }
  if (!dst || !dst->addr.v6) return false;
  const Prefix linkLocal{*parseAddr("fe80::"), 10};
  if (linkLocal.contains(dst->addr)) {
    if (dst->bits == 64) return oneOf(route.type, {"", "1", "unicast"});
    if (dst->bits == 128) return oneOf(route.type, {"2", "local"});
    // Link-local routes of another length, such as fe80::/10 itself, are not made by this
    // mechanism and stay unexplained.
    return false;
  }
  return dst->bits == 8 && dst->addr == *parseAddr("ff00::") && oneOf(route.type, {"5", "multicast"});
}

// ---- Ownership questions of the routing engine ----

bool Server::tlsOwnedRoute(const Context& ctx, std::uint32_t table, const routingRecordList&,
                           const routingRouteEntry& route) {
  // These cheap tests come first, so that routes of other interfaces do not cost a journal read.
  if (!route.device.starts_with("kivtls") || !route.gateway.empty()) return false;
  // A profile that is being stopped is included, since its routes are still in the table until its
  // interface is deleted.
  const auto candidates = candidateRecords(*this, ctx, true);
  for (const tlsRecord& r : *candidates) {
    if (r.table != table) continue;
    if (tlsProbeRoute(r, route)) return true;
    for (const Prefix4& block : tlsPoolPrefixes(r.plan.runtime.Gateway)) {
      if (tlsRouteMatch(r, block, route)) return true;
    }
  }
  return false;
}

// Accepts a kernel IPv6 route only if its shape fits, a journal record names this interface and
// table, and the live interface and VRF both carry the expected ownership marks. The device name
// alone proves nothing, as anyone can create an interface called "kivtls0".
bool Server::tlsOwnedKernelIPv6Route(const Context& ctx, std::uint32_t table, const routingRecordList& records,
                                     const routingRouteEntry& route) {
  if (!tlsKernelIPv6Shape(route)) return false;
  const auto candidates = candidateRecords(*this, ctx, false);
  for (const tlsRecord& r : *candidates) {
    if (r.table != table || tunOf(r) != route.device) continue;
    // The routing records that give the record's VRF this very table.
    std::vector<const routingRecord*> owners;
    for (const routingRecord* rr : records) {
      if (rr && rr->plan.table(r.plan.vrf) == table) owners.push_back(rr);
    }
    // Without this test the all_of below would be true for an empty list, and the route would be
    // accepted with no routing record behind it.
    if (owners.empty()) continue;
    auto links = routingLinks(ctx);
    if (!links) return false;
    const routingLink* vrf = findLink(*links, r.plan.vrf);
    const routingLink* dev = findLink(*links, route.device);
    // The master is compared here because tlsLinkOwned also accepts an interface that has not
    // joined a VRF.
    if (!vrf || !dev || !tlsLinkOwned(r, *dev) || dev->master != r.plan.vrf) continue;
    // If several routing records claim the table, the VRF must match what each of them expects.
    const bool marked = std::all_of(owners.begin(), owners.end(), [&](const routingRecord* rr) {
      auto expected = routingExpected(rr->plan);
      auto e = expected.find(r.plan.vrf);
      return e != expected.end() && routingMatches(*vrf, e->second);
    });
    if (marked) return true;
  }
  return false;
}

// ---- Credential materials ----

Result<std::map<std::string, std::string>> Server::tlsMaterials(const sslvpnruntime::TLSRuntime& rt) {
  // Maps each credential path to the digest of its content. Preflight stores this map in the
  // record, and the apply computes it again to notice a file that was replaced in between.
  std::map<std::string, std::string> digests;
  // With management disabled the map is empty and no file is read. A record made in that mode has
  // nothing to compare, so the later digest checks pass.
  if (!EnableManagement) return digests;
  sslgateway::TLSOptions options;
  options.AuthMode = rt.Gateway.AuthMode;
  options.CertificatePolicy = rt.Gateway.CertificatePolicy;
  struct Named {
    const std::string& path;
    // A null pointer marks the private key, which must stay in a SecretBytes buffer and not be
    // copied into a plain string.
    std::string* text;  // none: the private key
  };
  const Named files[] = {{rt.Certificate, &options.CertificatePEM},
                         {rt.PrivateKey, nullptr},
                         {rt.ClientCA, &options.ClientCAPEM},
                         {rt.CRL, &options.CRLPEM}};
  for (const auto& f : files) {
    // The client CA and the CRL are optional, and an empty path means that they are not used.
    if (f.path.empty()) continue;
    auto bytes = tlsReadMaterial(f.path);
    if (!bytes) return fail(kMaterialsUnavailable);
    // The digest is taken before the key's bytes are moved away below.
    digests[f.path] = tlsHash(bytes->view());
    if (f.text) {
      *f.text = std::string(bytes->view());
    } else {
      options.PrivateKeyPEM = std::move(*bytes);
    }
  }
  // Builds a complete TLS configuration just to see whether the certificate, key, client CA and
  // CRL work together at the current time, and throws it away.
  const bool usable = sslgateway::TLSConfig(options, [this] { return now(); }).has_value();
  // The key is cleared before the result is examined, so it is gone on the failure path as well.
  options.PrivateKeyPEM.clear();
  if (!usable) return fail("TLS certificate, key or current client trust/CRL validation failed");

  if (rt.AuthBackend == "radius" || rt.AuthBackend == "tavik-radius") {
    if (!rt.Radius) return fail("RADIUS configuration unavailable");
    const std::string& secretFile = rt.Radius->SecretFile;
    auto secret = tlsReadMaterial(secretFile);
    if (!secret || secret->size() < kMinSecret || secret->size() > kMaxSecret)
      return fail("Protected RADIUS shared secret unavailable");
    digests[secretFile] = tlsHash(secret->view());
    // The identity store's file gets a digest too, so an edit to it after review stops the apply
    // just like a changed certificate. For the id "corp-radius" the name is
    // "identity-store-corp-radius.json" in the credential directory.
    if (!rt.IdentityStore.empty()) {
      const std::string store = std::string(kProductionCredentialDir) + "/identity-store-" + rt.IdentityStore + ".json";
      auto bytes = tlsReadMaterial(store);
      if (!bytes) return std::unexpected(bytes.error());
      digests[store] = tlsHash(bytes->view());
    }
    // RADIUS holds the accounts itself, so the checks of the local account store below do not
    // apply.
    return digests;
  }

  const auto& g = rt.Gateway;
  // Under this policy any certificate the CA vouches for is accepted, so no local account has to
  // exist.
  if (g.AuthMode == "certificate" && g.CertificatePolicy == "ca") return digests;
  // The account store gets no digest, so ordinary account changes do not count as altered
  // credentials. Its checks are repeated on each call instead, and an apply can still fail if the
  // last suitable account was disabled after review.
  auto store = vpnusers::Open(rt.UserStore);
  if (!store) return fail("provision the protected VPN account store with kiv-vpn-user before TLS activation");
  auto users = (*store)->Users();
  if (!users) return fail("VPN account store unavailable");
  const std::string_view protocol = g.AuthMode == "certificate" ? vpnusers::kTLSCertificate : vpnusers::kTLSPassword;
  // An account counts only if it is enabled and permits the selected way of signing in. One that
  // allows just the password protocol does not help a certificate gateway.
  std::set<std::string> eligible;
  for (const auto& u : *users) {
    if (u.enabled && std::find(u.protocols.begin(), u.protocols.end(), protocol) != u.protocols.end())
      eligible.insert(u.username);
  }
  if (eligible.empty()) return fail("provision an enabled account for the selected TLS authentication mode");
  if (g.CertificateUsers) {
    for (const auto& [fingerprint, account] : *g.CertificateUsers) {
      // A mapping to an unsuitable account would accept the certificate in the plan but leave its
      // user unable to connect, so one such entry refuses the whole plan.
      if (!eligible.contains(account)) return fail("certificate mappings require enabled TLS certificate accounts");
    }
  }
  return digests;
}

// ---- Network apply, runtime file, verification and removal ----

Status Server::tlsApplyNetwork(const Context& ctx, const tlsRecord& record) {
  // Brings up one pool owner's tunnel. Credentials and the state of the host are checked before
  // the first change. The commands use "replace" and "set", and an existing interface of ours is
  // reused, so the call can be repeated after a partial run. On a failure it returns at once and
  // undoes nothing itself.
  auto fresh = tlsMaterials(record.plan.runtime);
  if (!fresh) return std::unexpected(fresh.error());
  // Goes through the reviewed files. One that is no longer among the current materials fails the
  // same way as one with another digest.
  for (const auto& [path, digest] : record.materials) {
    auto now = fresh->find(path);
    if (now == fresh->end() || now->second != digest) return fail("TLS material changed after review");
  }
  KIV_TRY(tlsReplayCheck(ctx, record));
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  const std::string& tun = tunOf(record);
  if (const routingLink* l = findLink(*links, tun)) {
    if (!tlsLinkOwned(record, *l)) return fail("TLS interface ownership drift");
  } else {
    KIV_TRY(tlsCreateTUN(ctx, tun));
  }
  // The order matters. Joining the VRF before the address is set makes the kernel put the
  // address's local route in the VRF's table, and the interface must be up before the pool routes
  // below, since the kernel refuses routes through an interface that is down.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "dev", tun, "master", record.plan.vrf},
      {"link", "set", "dev", tun, "mtu", std::to_string(kTLSTunMTU)},
      {"address", "replace", record.plan.probeAddress + "/32", "dev", tun},
      {"link", "set", "dev", tun, "up"},
  };
  for (const auto& args : steps) {
    auto r = command(ctx, kIP, args);
    if (!r.ok()) return std::unexpected(*r.error);
  }
  // The pool routes bring replies for VPN clients back to the tunnel. Their protocol number is the
  // mark by which tlsRouteMatch later tells them from routes added by hand.
  for (const Prefix4& block : tlsPoolPrefixes(record.plan.runtime.Gateway)) {
    auto r = command(ctx, kIP,
                     {"-4", "route", "replace", tlsPrefixText(block), "dev", tun, "protocol", tlsRouteProtocol(record),
                      "table", std::to_string(record.table)});
    if (!r.ok()) return std::unexpected(*r.error);
  }
  // The last argument selects between installing and removing; tlsRemoveNetwork passes true.
  return tlsFirewallApply(*this, ctx, record, false);
}

Status Server::tlsWriteRuntime(const tlsRecord& record) {
  // tlsReplayCheck later compares this file with a fresh rendering by digest, so a change in the
  // encoding, even in spacing or member order, makes files already on disk count as altered.
  const std::string bytes = sslvpnruntime::encodeRuntime(tlsRuntimeFor(record));
  const std::string path = runtimePath(*this);
  if (EnableManagement) {
    KIV_TRY(CheckRootPath(stateDir(*this), false));
    // The directory must exist and pass its check, but the file may be absent, as it is on a first
    // activation.
    KIV_TRY(CheckRootPathIfPresent(path));
  }
  return atomicFile(path, bytes, 0600);
}

// Looks at the live system once the gateway has started: firewall, service, interface and routes.
// It reads and reports, and repairs nothing.
Status Server::tlsVerifyLeaf(const Context& ctx, const tlsRecord& record) {
  // Records without this flag skip the VRF firewall checks and are judged by service, interface
  // and routes alone.
  if (record.vrfFirewall) {
    auto guard = tlsIngressInspect(*this, ctx, record);
    if (!guard || !*guard) return fail("VPN ingress protection unavailable");
    const std::string zone = tlsInputZone(record);
    auto listed = command(ctx, kFirewallCmd, {"--policy=kiv-tls-forward", "--list-ingress-zones"});
    if (!listed.ok() || zone.empty()) return fail("VPN VRF forwarding permission unavailable");
    const auto words = blankWords(listed.output);
    // Compares whole words, because a plain text search would find the zone "kiv1" inside "kiv10".
    if (std::find(words.begin(), words.end(), zone) == words.end())
      return fail("VPN VRF forwarding permission unavailable");
  }
  auto active = tlsServiceActive(ctx);
  if (!active || !*active) return fail("TLS service unavailable");
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  const routingLink* tun = findLink(*links, tunOf(record));
  // Stricter than the ownership test alone: by now the interface must have joined its VRF and be
  // up.
  if (!tun || !tlsLinkOwned(record, *tun) || tun->master != record.plan.vrf ||
      std::find(tun->flags.begin(), tun->flags.end(), "UP") == tun->flags.end())
    return fail("TLS TUN state unavailable");
  auto routes = routingTableRoutes(ctx, record.table);
  if (!routes) return std::unexpected(routes.error());
  for (const Prefix4& block : tlsPoolPrefixes(record.plan.runtime.Gateway)) {
    // Each block of the pool needs its own route; if one were absent, the clients with addresses
    // in that block would get no replies.
    if (std::none_of(routes->begin(), routes->end(),
                     [&](const routingRouteEntry& r) { return tlsRouteMatch(record, block, r); }))
      return fail("TLS pool return route unavailable");
  }
  return {};
}

// Takes the network part down in reverse order of the apply: firewall first, then the interface.
// It does not touch the runtime file or the service.
Status Server::tlsRemoveNetwork(const Context& ctx, const tlsRecord& record) {
  KIV_TRY(tlsFirewallApply(*this, ctx, record, true));
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  const std::string& tun = tunOf(record);
  const routingLink* link = findLink(*links, tun);
  // An interface that is already gone counts as success, so the removal can be repeated. The
  // firewall part has run by then in any case.
  if (!link) return {};
  if (!tlsLinkOwned(record, *link)) return fail("refusing to remove an unowned TLS interface");
  auto routes = routingTableRoutes(ctx, record.table);
  if (!routes) return std::unexpected(routes.error());
  const auto pool = tlsPoolPrefixes(record.plan.runtime.Gateway);
  // Deleting the interface makes the kernel drop the routes through it, so they are examined
  // beforehand. A route that is neither the kernel's nor one of the pool's was put there by
  // someone else, and the removal stops rather than destroy it.
  for (const auto& route : *routes) {
    if (route.device != tun || oneOf(route.protocol, {"2", "kernel"})) continue;
    if (std::none_of(pool.begin(), pool.end(), [&](const Prefix4& b) { return tlsRouteMatch(record, b, route); }))
      return fail("TLS interface has an unowned route; console recovery required");
  }
  // The address, the pool routes and the kernel's own routes disappear together with the
  // interface, so they need no commands of their own.
  auto r = command(ctx, kIP, {"link", "delete", "dev", tun});
  if (!r.ok()) return std::unexpected(*r.error);
  return {};
}

// ---- Replay and drift check ----

Status Server::tlsReplayCheck(const Context& ctx, const tlsRecord& record) {
  // Compares the host with what the record says was left there, and changes nothing. Things that
  // do not exist yet are accepted, since the same check runs before a first apply; things that
  // exist in another form are refused. The general order is VRF, tunnel, routes, routing as a
  // whole, runtime file, firewall.
  const auto basis = readBasis(*this, ctx);
  if (!basis.state || !routingOwnsVRF(*basis.state, record)) return fail("TLS data VRF recovery ownership changed");
  // Refers into the basis read above, which therefore has to live to the end of the function.
  const routingRecord& routing = *basis.state->active;
  auto roles = routingRoles(routing.plan);
  if (!roles) return std::unexpected(roles.error());
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());

  if (record.plan.allowManagementWeb) {
    // Built in the same order as tlsPreflightLeaf records it: the management interface, then the
    // VRF or bridge it belongs to, if any. A different order would look like a change, because the
    // lists are compared as text.
    std::vector<std::string> expected = {record.plan.management};
    if (const routingLink* m = findLink(*links, record.plan.management); m && !m->master.empty())
      expected.push_back(m->master);
    if (joined(expected) != joined(record.managementIngress)) return fail("management HTTPS ingress ownership changed");
  }

  const routingLink* vrf = findLink(*links, record.plan.vrf);
  if (!vrf || vrf->kind != "vrf" || vrf->table != record.table) return fail("TLS data VRF kernel ownership changed");
  const auto expected = routingExpected(routing.plan);
  const auto want = expected.find(record.plan.vrf);
  // The kind and table of the VRF can be right while the mark of the routing engine is gone, for
  // example after someone deleted it and created it again by hand.
  if (want == expected.end() || !routingMatches(*vrf, want->second)) return fail("TLS data VRF ownership marker changed");

  // The SSL VPN's own objects come before the routing verification, whose
  // audit of the table would otherwise name a pool route re-added by hand as
  // any unexplained route.
  const std::string& tun = tunOf(record);
  if (const routingLink* link = findLink(*links, tun)) {
    if (!tlsLinkOwned(record, *link)) return fail("TLS TUN ownership changed");
    auto shown = command(ctx, kIP, {"-j", "address", "show", "dev", tun});
    if (!shown.ok()) return std::unexpected(*shown.error);
    auto listed = decodeAddressShow(shown.output);
    if (!listed) return fail("cannot inspect TLS TUN addresses");
    for (const auto& l : *listed) {
      for (const auto& a : l.addresses) {
        // Looks at IPv4 addresses only, because the kernel gives the interface IPv6 link-local
        // ones by itself.
        if (a.family == "inet" && (a.local != record.plan.probeAddress || a.prefixlen != 32))
          return fail("TLS TUN has an unowned address");
      }
    }
  }

  auto routes = routingTableRoutes(ctx, record.table);
  if (!routes) return std::unexpected(routes.error());
  const auto pool = tlsPoolPrefixes(record.plan.runtime.Gateway);
  const std::string probe = record.plan.probeAddress + "/32";
  for (const auto& route : *routes) {
    const std::string dst = tlsRouteDestination(route.destination);
    for (const Prefix4& block : pool) {
      // A route to exactly one of our blocks must be ours in every respect. With no such route at
      // all the check passes, and the apply adds it.
      if (tlsPrefixText(block) == dst && !tlsRouteMatch(record, block, route))
        return fail("TLS pool route ownership changed");
    }
    if (dst == probe && !tlsProbeRoute(record, route)) return fail("TLS probe route collides with an existing route");
  }

  // The result has two levels: an error means that the check could not be carried out, false means
  // that it was and found a difference. Both stop the replay, with different messages.
  auto complete = routingVerify(ctx, routing, *links);
  if (!complete) return fail(platform::wrap("TLS confirmed data routing verification failed", complete.error()));
  if (!*complete) return fail("TLS confirmed data routing drift requires recovery");

  const std::string path = runtimePath(*this);
  if (auto info = platform::lstatPath(path); !info) {
    // Only a file that does not exist is acceptable. Any other failure to look at it is passed on,
    // as it leaves open whether a file is there.
    if (!info.error().is(platform::kNotFound)) return std::unexpected(info.error());
  } else {
    if (!info->isRegular()) return fail("TLS runtime redirected");
    if (EnableManagement) KIV_TRY(CheckRootPath(path, true));
    const std::string rendered = sslvpnruntime::encodeRuntime(tlsSavedRuntime(record));
    auto fd = platform::openExamined(path, *info, Error("TLS runtime file ownership changed"));
    if (!fd) return fail("TLS runtime file ownership changed");
    // Reading one byte more than the expected text prevents a longer file that merely begins with
    // the right content from being taken as equal.
    auto bytes = platform::readBounded(fd->get(), rendered.size() + 1);
    if (!bytes || tlsHash(*bytes) != tlsHash(rendered)) return fail("TLS runtime file ownership changed");
  }
  return tlsFirewallReplayCheck(*this, ctx, record);
}

// ---- Activation: preflight, apply and verify ----

namespace {

constexpr char kSysctl[] = "/usr/sbin/sysctl";
constexpr char kNoConfirmedRouting[] = "confirm the standalone data VRF before TLS activation";
constexpr char kUnhealthyRouting[] = "confirmed data VRF must be healthy before TLS activation";
constexpr char kRouteProtocolInUse[] = "TLS route protocol is already in use";

// The routing verification of one activation, shared by its profiles: the
// first complete verification of `record` is kept for the later ones.
struct tlsRoutingPreflightSnapshot {
  // Identifies the record by address, not by content, so it must be the same object for the
  // profiles of one activation and outlive the context.
  const routingRecord* record = nullptr;
  routingLinkMap links;
  bool ready = false;
  bool checked = false;
};
constexpr char tlsRoutingPreflightSnapshotKey = 0;

// Compares by text, so two spellings of the same network would both be kept. The order of the
// entries already present does not change.
void appendAbsent(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Whether one of the denied prefixes holds all of `guard`.
bool covered(const std::vector<std::string>& denied, const Prefix4& guard) {
  return std::any_of(denied.begin(), denied.end(), [&](const std::string& d) {
    auto p = parsePrefix4(d);
    return p && p->bits <= guard.bits && p->contains(guard.addr);
  });
}

}  // namespace

Status tlsProtectManagement(TLSPlan& plan, std::string_view listenHost, const std::vector<tlsLinkAddresses>& listed) {
  auto& g = plan.runtime.Gateway;
  // The gateway's own listener address is protected whatever the access flags say.
  std::vector<std::string> guards = {std::string(listenHost) + "/32"};
  // Targets given in the request are dropped, so the exception can open only addresses found on
  // the live interface.
  g.ManagementHTTPSAddresses.clear();
  // The three lists are optional values and must exist before they are dereferenced below.
  if (!plan.managementCIDRs) plan.managementCIDRs.emplace();
  if (!g.AllowedNetworks) g.AllowedNetworks.emplace();
  if (!g.DeniedNetworks) g.DeniedNetworks.emplace();
  bool found = false;
  for (const auto& link : listed) {
    for (const auto& a : link.addresses) {
      if (a.family != "inet") continue;
      found = true;
      auto address = parseAddr4(a.local);
      if (!address || a.prefixlen < 1 || a.prefixlen > 32) return fail("invalid live management subnet");
      const Prefix4 own{address->v4(), 32};
      const Prefix4 subnet{Prefix4{address->v4(), a.prefixlen}.network(), a.prefixlen};
      std::string guard = tlsPrefixText(subnet);
      if (plan.allowManagementNetworks) {
        appendAbsent(*plan.managementCIDRs, tlsPrefixText(subnet));
        guard = tlsPrefixText(own);
      }
      if (plan.allowManagementWeb) {
        // With web access the address becomes an HTTPS target and is added to the allowed networks
        // as a /32. It gets no guard, because denying it would cancel the exception.
        g.ManagementHTTPSAddresses.push_back(a.local);
        appendAbsent(*g.AllowedNetworks, tlsPrefixText(own));
      } else {
        guards.push_back(std::move(guard));
      }
    }
  }
  // Without a single IPv4 address there is nothing to derive the protection from, so the
  // activation stops instead of going on unprotected.
  if (!found) return fail("live management IPv4 protection unavailable");
  for (const auto& guard : guards) {
    appendAbsent(*plan.managementCIDRs, guard);
    auto p = parsePrefix4(guard);
    // A guard inside a denied network is not added again, which matters because the number of
    // denied networks is limited and checked afterwards.
    if (p && !covered(*g.DeniedNetworks, *p)) g.DeniedNetworks->push_back(guard);
  }
  return {};
}

bool tlsPoolParentStatic(const Prefix4& block, const std::string& vrf, const routingRecord* routing,
                         const routingRouteEntry& route) {
  auto dst = parsePrefix4(tlsRouteDestination(route.destination));
  if (!dst || !routing || dst->bits >= block.bits || !dst->contains(block.network())) return false;
  // Being wider is not enough: the route must also come from a static route of the confirmed plan
  // in this VRF, so a wide route added by hand is still a collision.
  return std::any_of(routing->plan.staticRoutes.begin(), routing->plan.staticRoutes.end(),
                     [&](const RoutingStaticRoute& s) { return s.vrf == vrf && routingStaticMatch(route, s, {routing}); });
}

Result<std::pair<routingLinkMap, bool>> Server::tlsPreflightRouting(const Context& ctx, const routingRecord& record) {
  auto* snapshot = static_cast<tlsRoutingPreflightSnapshot*>(ctx.value(&tlsRoutingPreflightSnapshotKey).get());
  // A snapshot made for another record object says nothing about this one, so the verification is
  // then done without it.
  if (snapshot && snapshot->record != &record) snapshot = nullptr;
  if (snapshot && snapshot->checked) return std::pair{snapshot->links, snapshot->ready};
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto complete = routingVerify(ctx, record, *links);
  if (!complete) return fail(kUnhealthyRouting);
  // Just a complete verification is kept. An incomplete one is handed back as false and repeated
  // for a later profile.
  if (snapshot && *complete) {
    snapshot->links = *links;
    snapshot->ready = true;
    snapshot->checked = true;
  }
  return std::pair{std::move(*links), *complete};
}

// Checks one profile against the live host and turns it into the record that the apply will use.
// It runs no command that changes the network; the firewall preflight comes last, once the record
// is filled.
Result<tlsRecord> Server::tlsPreflightLeaf(const Context& ctx, const routingState* routing, const TLSRequest& request) {
  if (!routing || !routing->active || !routing->recoveryError.empty()) return fail(kNoConfirmedRouting);
  const routingRecord& confirmed = *routing->active;
  // Works on a copy, since the identity and the management protection are filled in along the way.
  // The record keeps this completed form and not the request as it was sent.
  TLSRequest completed = request;
  TLSPlan& plan = completed.plan;
  auto& rt = plan.runtime;
  KIV_TRY(tlsResolveIdentity(ctx, rt));

  if (plan.management != confirmed.plan.management || plan.wan != confirmed.plan.wan)
    return fail("TLS must preserve the active Management/WAN roles");
  if (auto roles = routingRoles(confirmed.plan); !roles) return std::unexpected(roles.error());
  const auto& vrfs = confirmed.plan.vrfs;
  auto vrf = std::find_if(vrfs.begin(), vrfs.end(), [&](const RoutingVRF& v) { return v.name == plan.vrf; });
  if (vrf == vrfs.end()) return fail("TLS data VRF must be present in the confirmed standalone routing revision");
  const std::uint32_t table = vrf->table;

  auto health = tlsPreflightRouting(ctx, confirmed);
  if (!health) return std::unexpected(health.error());
  const routingLinkMap& links = health->first;
  const routingLink* management = findLink(links, plan.management);
  if (management && management->master == plan.vrf) return fail("SSL profiles require an inside data VRF");
  if (!plan.insideInterface.empty()) {
    const routingLink* inside = findLink(links, plan.insideInterface);
    // An inside interface must be a live member of the same VRF, and neither Management nor WAN
    // may play that part.
    if (!inside || inside->master != plan.vrf || plan.insideInterface == plan.management ||
        plan.insideInterface == plan.wan)
      return fail("SSL inside interface must belong to the selected data VRF");
  }
  // Preflight is for a first activation, so even an interface with our own marks is refused here,
  // unlike in tlsApplyNetwork.
  if (links.contains(rt.TunInterface)) return fail("refusing an existing " + rt.TunInterface + " interface");
  // Goes on only if the file is known not to exist. Both an existing file and a failed lookup lead
  // to the refusal.
  if (auto info = platform::lstatPath(runtimePath(*this)); info || !info.error().is(platform::kNotFound))
    return fail("unowned TLS runtime file requires console inspection");
  // An incomplete routing verification is reported this late so that the more specific conflicts
  // above are named first.
  if (!health->second) return fail(kUnhealthyRouting);

  const auto hostPort = tlsListenHostPort(rt.Listen);
  const std::string listenHost = hostPort ? hostPort->first : rt.Listen;
  auto wan = command(ctx, kIP, {"-j", "address", "show", "dev", plan.wan});
  if (!wan.ok()) return std::unexpected(*wan.error);
  auto wanListed = decodeAddressShow(wan.output);
  if (!wanListed) return fail("cannot inspect WAN addresses");
  // The address is compared as text with the live ones, so the gateway cannot be activated on an
  // address that the WAN does not hold yet.
  const bool onWAN = std::any_of(wanListed->begin(), wanListed->end(), [&](const tlsLinkAddresses& l) {
    return std::any_of(l.addresses.begin(), l.addresses.end(), [&](const tlsAddress& a) { return a.local == listenHost; });
  });
  if (!onWAN) return fail("TLS listener address must already belong to the assigned WAN");

  auto shown = command(ctx, kIP, {"-j", "address", "show", "dev", plan.management});
  if (!shown.ok()) return fail("cannot inspect live management protection");
  auto managementListed = decodeAddressShow(shown.output);
  if (!managementListed) return fail("cannot inspect live management protection");
  KIV_TRY(tlsProtectManagement(plan, listenHost, *managementListed));
  // Validation has to follow the step above, because the added networks may exceed a limit or
  // overlap the pool, which the original request did not show.
  KIV_TRY(completed.Validate());

  auto forwarding = command(ctx, kSysctl, {"-n", "net.ipv4.ip_forward"});
  if (!forwarding.ok() || platform::trimSpace(forwarding.output) != "1")
    return fail("IPv4 forwarding is off. Enable IPv4 forwarding in the SSL VPN settings before activation");
  // A failed query is treated like a running service, since a second gateway could otherwise be
  // started over one that is still working.
  if (auto running = tlsServiceActive(ctx); !running || *running)
    return fail("stop any operator-run kiv-sslvpn.service before activation");

  auto routes = routingTableRoutes(ctx, table);
  if (!routes) return std::unexpected(routes.error());
  const auto pool = tlsPoolPrefixes(rt.Gateway);
  for (const auto& route : *routes) {
    // This number marks the pool routes of new records. If a route already used it, the two could
    // no longer be told apart, so the activation is refused whatever the route's destination.
    if (route.protocol == "201") return fail(kRouteProtocolInUse);
    if (route.protocol == "186" && !routingProtocolOwned(route, table, {&confirmed})) return fail(kRouteProtocolInUse);
    auto dst = parsePrefix4(tlsRouteDestination(route.destination));
    // A default route overlaps every pool but is less specific than any block, so it is no
    // collision.
    if (!dst || dst->bits < 1) continue;
    for (const Prefix4& block : pool) {
      if (dst->overlaps(block) && !tlsPoolParentStatic(block, plan.vrf, &confirmed, route))
        return fail("TLS client pool collides with an existing VRF route");
    }
  }

  auto materials = tlsMaterials(rt);
  if (!materials) return std::unexpected(materials.error());
  tlsRecord record;
  // Moves the completed request into the record's base part. `plan` and `rt` refer to the moved
  // object, so the code below reads the record's plan instead.
  static_cast<TLSRequest&>(record) = std::move(completed);
  record.routeProtocol = 201;
  record.table = table;
  record.materials = std::move(*materials);
  record.vrfFirewall = true;
  if (record.plan.allowManagementWeb) {
    // Recorded now so that tlsReplayCheck can notice if the management interface later moves to
    // another master.
    record.managementIngress = {record.plan.management};
    if (management && !management->master.empty()) record.managementIngress.push_back(management->master);
  }
  KIV_TRY(tlsFirewallPreflight(*this, ctx, record));
  return record;
}

Result<tlsRecord> Server::tlsPreflight(const Context& ctx, const routingState* routing, const TLSRequest& request) {
  // Profiles of one activation ask the host the same questions, so firewall and routing answers
  // are shared through the context. The snapshots last for this call only.
  Context scoped = tlsFirewallSnapshotContext(ctx);
  if (routing && routing->active) {
    auto snapshot = std::make_shared<tlsRoutingPreflightSnapshot>();
    snapshot->record = &*routing->active;
    scoped = scoped.withValue(&tlsRoutingPreflightSnapshotKey, snapshot);
  }
  // The primary is handled as a profile of its own, without its children, followed by the children
  // in their order. The first result becomes the root of the record tree.
  std::vector<TLSPlan> leaves = {request.plan};
  leaves.front().profiles.clear();
  leaves.insert(leaves.end(), request.plan.profiles.begin(), request.plan.profiles.end());

  std::optional<tlsRecord> root;
  for (auto& leaf : leaves) {
    TLSRequest one{request.policyDigest, request.revision, request.configDigest, std::move(leaf)};
    auto record = tlsPreflightLeaf(scoped, routing, one);
    if (!record) return std::unexpected(record.error());
    if (!root) {
      root = std::move(*record);
      continue;
    }
    // Collected anew for each profile, because adding to the root's list can move its elements and
    // leave old pointers dangling.
    std::vector<const tlsRecord*> earlier = {&*root};
    for (const auto& c : root->profiles) earlier.push_back(&c);
    for (const tlsRecord* owner : earlier) {
      // Only a profile that owns its pool can be referred to, so there are no chains: if profiles
      // 0, 1 and 2 have the same pool, both 1 and 2 point to 0.
      if (!owner->sharedWith && sharedTLSPool(owner->plan, record->plan)) {
        record->sharedWith = owner->plan.profileID;
        break;
      }
    }
    root->profiles.push_back(std::move(*record));
  }
  // The children's plans were completed during their own preflight, so the root's plan is rebuilt
  // from them and no longer shows them as requested.
  root->plan.profiles.clear();
  for (const auto& c : root->profiles) root->plan.profiles.push_back(c.plan);
  return std::move(*root);
}

Status Server::tlsApply(const Context& parent, const tlsRecord& root) {
  // A new snapshot for each apply. It must not be kept longer, since the journal is saved again
  // between applies and the answers would be out of date.
  const Context ctx = parent.withValue(&tlsJournalSnapshotKey, std::make_shared<tlsJournalSnapshot>());
  std::vector<const tlsRecord*> all = {&root};
  for (const auto& c : root.profiles) all.push_back(&c);
  // The credentials of the whole tree are compared before the first network change, so a file
  // replaced after review for the last profile does not leave the earlier ones half set up. This
  // includes profiles that share a pool, which the next loop does not visit.
  for (const tlsRecord* r : all) {
    auto current = tlsMaterials(r->plan.runtime);
    if (!current) return std::unexpected(current.error());
    for (const auto& [path, digest] : r->materials) {
      auto now = current->find(path);
      if (now == current->end() || now->second != digest) return fail("TLS material changed after review");
    }
  }
  // Profiles that share a pool have no network of their own, so just the owners are set up.
  for (const tlsRecord* owner : tlsPoolOwners(root)) KIV_TRY(tlsApplyNetwork(ctx, *owner));
  // Must come before the start below, so that the service finds the settings of this activation.
  KIV_TRY(tlsWriteRuntime(root));
  if (!command(ctx, kSystemctl, {"start", "kiv-sslvpn.service"}).ok()) return fail("TLS service failed to start");
  return tlsVerify(ctx, root);
}

// Checks the pool owners in order and stops at the first failure. A successful start of the
// service is not taken as proof that the tunnel, routes and firewall are in place.
Status Server::tlsVerify(const Context& ctx, const tlsRecord& root) {
  for (const tlsRecord* owner : tlsPoolOwners(root)) KIV_TRY(tlsVerifyLeaf(ctx, *owner));
  return {};
}

}  // namespace kiv::hostnetwork
