// The BIRD backend: bird.conf and the credential files it includes, BIRD's
// parse check on a candidate, the drift check of what is installed, the
// private daemon's start with its control-socket wait, its stop, and the BGP
// dispatch that hands FRR the rest of a plan.
#include "hostnetwork/routing_bird.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "hostnetwork/bgp_prefix_filter.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transaction.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

// Turns a routing plan into BIRD text and uses that same rendering to install files, to test them
// and to recognise them later. Validation writes the credential files first, then has BIRD parse a
// temporary main file that includes them; start repeats that validation, installs bird.conf and
// waits for the daemon to answer. The drift check renders the recorded plan again and compares
// bytes, so even a change of spacing or order in the renderers makes files already installed count
// as changed. EnableManagement selects the directory, the binaries and the added ownership checks
// throughout.
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr int kStatusTries = 30;

// BIRD strings end at the next double quote; the names and paths written this
// way come from checked patterns, so the escapes never fire for them.
std::string birdString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string prefixSet(const std::vector<std::string>& prefixes) {
  return fmt::format("[{}]", fmt::join(prefixes, ", "));
}

// Keeps the first 8 bytes of the hash, which makes 16 hex digits.
std::string digest16(std::string_view bytes) { return platform::hexEncode(platform::sha256(bytes).substr(0, 8)); }

// Tells birdCurrent whether the prefix-list form of the configuration can still describe the plan.
// It looks at the neighbours of every BGP entry, whatever the backend.
bool anyImportFilter(const RoutingPlan& plan) {
  return std::any_of(plan.bgp.begin(), plan.bgp.end(), [](const RoutingBGP& b) {
    return std::any_of(b.neighbors.begin(), b.neighbors.end(),
                       [](const RoutingBGPNeighbor& n) { return n.importFilter.has_value(); });
  });
}

// The first VRF with this name wins; 0 means that the plan has no such VRF.
std::uint32_t vrfTable(const RoutingPlan& plan, std::string_view vrf) {
  for (const auto& v : plan.vrfs) {
    if (v.name == vrf) return v.table;
  }
  return 0;
}

// One file per keychain name, so neighbours that share a keychain share the file. The include line
// in bird.conf and the code that writes and checks the file both build the path here and must keep
// agreeing.
std::string credentialPath(std::string_view dir, std::string_view chain) {
  return fmt::format("{}/credentials/{}.conf", dir, chain);
}

// The candidate, closed before BIRD reads it and removed on every way out.
class CheckFile {
 public:
  CheckFile() = default;
  CheckFile(const CheckFile&) = delete;
  CheckFile& operator=(const CheckFile&) = delete;
  ~CheckFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Call it once per object: a second call would replace path_, and the first file would no longer
  // be removed.
  Status write(const std::string& dir, std::string_view bytes) {
    std::string path = dir + "/check-XXXXXX";
    // mkostemp replaces the XXXXXX inside the string itself, so path holds the real name
    // afterwards.
    const int raw = ::mkostemp(path.data(), O_CLOEXEC);
    if (raw < 0) return fail(Error::fromErrno("create BIRD check file", errno));
    // Recorded before the write, so that the destructor also removes a file whose write or close
    // failed.
    path_ = std::move(path);
    platform::UniqueFd fd(raw);
    KIV_TRY(platform::writeAll(fd.get(), bytes));
    return fd.close();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file's bytes when it is a regular file with exactly `mode`, looked at
// without following a link; `unsafe` when it is not, `changed` when it cannot
// be read or is longer than `limit`.
Result<std::string> readExact(const std::string& path, std::size_t limit, const Error& unsafe, const Error& changed) {
  auto info = platform::lstatPath(path);
  // 0600 is the mode that atomicFile is given for bird.conf and the credential files, so a chmod
  // from outside is reported even when the bytes are intact.
  if (!info || !info->isRegular() || info->perm() != 0600) return std::unexpected(unsafe);
  auto fd = platform::openExamined(path, *info, changed);
  if (!fd) return std::unexpected(changed);
  auto bytes = platform::readBounded(fd->get(), limit, "BIRD configuration");
  if (!bytes) return std::unexpected(changed);
  return std::move(*bytes);
}

}  // namespace

bool hasBIRD(const RoutingPlan& plan) {
  return std::any_of(plan.bgp.begin(), plan.bgp.end(), [](const RoutingBGP& b) { return b.backend == "bird"; });
}

std::string birdVRFSymbol(std::string_view vrf) { return digest16(vrf); }

// The name depends on VRF and address alone, so a neighbour keeps its protocol name when its AS,
// filters or key change. Hashing also keeps the dots of the address out of the BIRD symbol.
std::string birdPeerName(std::string_view vrf, std::string_view address) {
  return "kiv_" + digest16(fmt::format("{}/{}", vrf, address));
}

// Collects the prefixes that the kernel protocol may learn for one VRF: connected subnets, static
// destinations and announced networks. Order is that of first appearance, which keeps the rendered
// text stable for the byte comparison. Duplicates are found by comparing text.
std::vector<std::string> birdKernelPrefixes(const RoutingPlan& plan, std::string_view vrf) {
  std::vector<std::string> out;
  auto add = [&out](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const auto& a : bgpAddresses(plan, vrf)) {
    if (auto p = parsePrefix4(a.address)) add(toString(p->toPrefix().masked()));
  }
  for (const auto& r : plan.staticRoutes) {
    if (r.vrf == vrf) add(r.destination);
  }
  for (const auto& b : plan.bgp) {
    if (b.vrf != vrf) continue;
    for (const auto& n : b.networks) add(n);
  }
  return out;
}

// Renders plan entries in their given order. The result depends on its arguments alone, which lets
// birdCurrent rebuild the text from a record. Secrets stay out of it: a neighbour's key appears
// just as an include of its credential file, so a changed secret leaves this text the same.
Result<std::string> birdConfig(bool importPrefixForm, const RoutingPlan& plan, std::string_view dir) {
  std::string out;
  // The global id comes from the first BGP entry, whichever backend it uses; each BGP protocol
  // below states the id of its own entry. The guard is needed because front() on an empty list is
  // undefined.
  if (!plan.bgp.empty()) out += fmt::format("router id {};\n", plan.bgp.front().routerID);
  out += "# KIV owned BIRD configuration\nlog stderr { info, warning, error, fatal, trace };\n"
         "protocol device kiv_device {}\n";
  for (const auto& b : plan.bgp) {
    if (b.backend != "bird") continue;
    const std::string symbol = birdVRFSymbol(b.vrf);
    out += fmt::format("ipv4 table rib_{};\n", symbol);
    // The filters keep the two directions apart. Kernel routes enter the table when their prefix
    // is in the set and BGP is not their source, while the kernel receives BGP routes and nothing
    // else.
    out += fmt::format(
        "protocol kernel kernel_{} {{ vrf {}; kernel table {}; metric 32; learn all; scan time 10; ipv4 {{ table "
        "rib_{}; import filter {{ if net ~ {} && source != RTS_BGP then accept; reject; }}; export filter {{ if "
        "source = RTS_BGP then accept; reject; }}; }}; }};\n",
        symbol, birdString(b.vrf), vrfTable(plan, b.vrf), symbol,
        prefixSet(birdKernelPrefixes(plan, b.vrf)));
    for (const auto& n : b.neighbors) {
      const std::string local = bgpLocalAddress(plan, b, n);
      if (local.empty()) return fail("BGP VRF needs a configured local address");
      // This opens the protocol block, and the last append of the loop closes it, so per-neighbour
      // options have to be added between the two.
      out += fmt::format(
          "protocol bgp {} {{ vrf {}; router id {}; local {} as {}; neighbor {} as {}; strict bind yes; debug {{ "
          "states }}; enforce first as yes;\n",
          birdPeerName(b.vrf, n.address), birdString(b.vrf), b.routerID, local, b.localAS, n.address, n.remoteAS);
      // A TTL of 3 gives "multihop 3;", while 0 and 1 both give "direct;".
      out += n.multihopTTL > 1 ? fmt::format("multihop {};\n", n.multihopTTL) : "direct;\n";
      if (n.authentication) out += fmt::format("include {};\n", birdString(credentialPath(dir, n.authentication->keychain)));
      const std::string import = importPrefixForm
                                     ? fmt::format("if net ~ {} then accept; reject;", prefixSet(n.importPrefixes))
                                     : bgpBIRDImport(n);
      out += fmt::format(
          "ipv4 {{ table rib_{}; import filter {{ {} }}; import limit {} action disable; export filter {{ if net ~ "
          "{} && net ~ {} then accept; reject; }}; }}; }};\n",
          symbol, import, n.maximumPrefix, prefixSet(b.networks), prefixSet(n.exportPrefixes));
    }
  }
  return out;
}

// Renders the text that a neighbour's include pulls into its protocol block. TCP-AO writes all
// keys of the chain, so that both ends can move between them; any other mode writes the preferred
// keys alone.
Result<std::string> birdCredential(const BGPKeychain& chain) {
  std::vector<const BGPKey*> written;
  for (const auto& k : chain.Keys) {
    if (chain.Mode == "tcp-ao" || k.Preferred) written.push_back(&k);
  }
  // A store written before such secrets were refused still loads, but BIRD
  // would read the rest of the secret as configuration or as another key.
  for (const BGPKey* k : written) {
    if (k->Secret.find_first_of("\"\\") != std::string::npos) return fail("BGP key secret cannot be written for BIRD");
  }
  if (chain.Mode != "tcp-ao") {
    std::string out = "authentication md5;\n";
    for (const BGPKey* k : written) out += fmt::format("password {};\n", birdString(k->Secret));
    return out;
  }
  std::string out = "authentication ao;\nkeys {\n";
  for (const BGPKey* k : written) {
    out += fmt::format("key {{ send id {}; recv id {}; secret {}; algorithm {};", k->SendID, k->ReceiveID,
                       birdString(k->Secret), k->Algorithm == "hmac-sha256" ? "hmac sha256" : "hmac sha1");
    if (k->Preferred) out += " preferred;";
    if (k->Deprecated) out += " deprecated;";
    out += " };\n";
  }
  return out + "};\n";
}

// A neighbour whose key changed is restarted, and BIRD answers before the old
// session is flushed: "Reconfiguration in progress" has taken the new
// configuration as surely as "Reconfigured".
bool birdReconfigured(const platform::CommandResult& r) {
  const bool taken = r.output.find("Reconfigured") != std::string::npos ||
                     r.output.find("Reconfiguration in progress") != std::string::npos;
  // Success needs a clean exit, one of the two phrases and no diagnostic in the output; the phrase
  // alone is not enough.
  return r.ok() && taken && !routingFRRDiagnostic(r.output);
}

// ---- The host steps ----

std::string Server::birdDir() const { return EnableManagement ? std::string(kBIRDDir) : StateDir + "/bird"; }
std::string Server::birdBinary() const { return EnableManagement ? kBIRDBinary : kBIRDPlainBinary; }
std::string Server::birdClient() const { return EnableManagement ? kBIRDClient : kBIRDPlainClient; }

// Fixes the directory to birdDir(), so the include paths name the files that birdCredentials
// handles.
Result<std::string> Server::birdConfigVersion(bool importPrefixForm, const RoutingPlan& plan) const {
  return birdConfig(importPrefixForm, plan, birdDir());
}

// One walk over the plan with two uses: with write it installs each credential file, without it
// each installed file is compared with a fresh rendering. The first failure ends the walk, and
// files written before it stay.
Status Server::birdCredentials(const bgpKeyStore& store, bool write, const RoutingPlan& plan) {
  const std::string dir = birdDir();
  if (write) {
    KIV_TRY(mkdirAll(dir + "/credentials", 0700));
    if (EnableManagement) KIV_TRY(CheckRootPath(dir + "/credentials", false));
  }
  for (const auto& b : plan.bgp) {
    if (b.backend != "bird") continue;
    for (const auto& n : b.neighbors) {
      if (!n.authentication) continue;
      auto chain = store.chain(&*n.authentication);
      if (!chain) return std::unexpected(chain.error());
      auto text = birdCredential(**chain);
      if (!text) return std::unexpected(text.error());
      const std::string path = credentialPath(dir, n.authentication->keychain);
      if (write) {
        if (!atomicFile(path, *text, 0600)) return fail("cannot install BGP credential");
        continue;
      }
      if (EnableManagement && !CheckRootPath(path, true)) return fail("BGP credential ownership changed");
      const Error changed("BGP credential file changed outside KIV");
      // The expected size is the read limit, so a file with anything appended fails as changed
      // without being read in full.
      auto bytes = readExact(path, text->size(), Error("BGP credential file is unsafe"), changed);
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes != *text) return std::unexpected(changed);
    }
  }
  return {};
}

RoutingStatus Server::birdValidate(const Context& ctx, const RoutingPlan& plan) {
  if (!hasBIRD(plan)) return {};
  // A platform refusal names the neighbour's authentication; the host's own
  // refusals below name no member.
  if (EnableManagement) {
    if (auto ready = validateBGPAuthenticationPlatform(plan, bgpTCPAOSupported(), bgpFIPSMode()); !ready) return ready;
  }
  // A lambda returning Status lets these steps use KIV_TRY; its error becomes a plain routing
  // status in one place below.
  auto host = [&]() -> Status {
    if (EnableManagement) {
      for (const char* unit : {"bird.service", "bird6.service"}) {
        auto active = command(ctx, kSystemctl, {"is-active", unit});
        // Either sign is enough to refuse: a zero exit status or the word "active" once the line
        // end is trimmed.
        if (active.ok() || platform::trimSpace(active.output) == "active")
          return fail("a system BIRD instance is active; reconcile it before enabling KIV BGP authentication");
      }
    }
    auto store = bgpKeysLoad();
    if (!store) return std::unexpected(store.error());
    auto config = birdConfigVersion(false, plan);
    if (!config) return std::unexpected(config.error());
    const std::string dir = birdDir();
    KIV_TRY(mkdirAll(dir, 0700));
    if (EnableManagement) KIV_TRY(CheckRootPath(kBIRDDir, false));
    // This has to come before the parse check, because the candidate includes these files by their
    // installed paths. Validation therefore changes the disk: the credentials remain even when
    // BIRD rejects the candidate.
    KIV_TRY(birdCredentials(*store, true, plan));
    CheckFile check;
    KIV_TRY(check.write(dir, *config));
    // With -p BIRD parses the file and exits, so no session is touched. The candidate exists until
    // the lambda returns.
    if (!command(ctx, birdBinary(), {"-p", "-c", check.path()}).ok())
      return fail("BIRD rejected this BGP configuration; verify keychain and platform support");
    return {};
  };
  if (auto s = host(); !s) return routingPlain(s.error().message());
  return {};
}

Status Server::birdCurrent(const routingRecord* record) {
  if (!record || !hasBIRD(record->plan)) return {};
  const std::string path = birdDir() + "/bird.conf";
  if (EnableManagement) KIV_TRY(CheckRootPath(path, true));
  auto current = birdConfigVersion(false, record->plan);
  if (!current) return std::unexpected(current.error());
  std::optional<std::string> older;
  // A plan without import filters may have been installed in either form, so both are accepted.
  // Once a neighbour has a filter, the prefix form would leave it out and is not tried.
  if (!anyImportFilter(record->plan)) {
    auto form = birdConfigVersion(true, record->plan);
    if (!form) return std::unexpected(form.error());
    older = std::move(*form);
  }
  const Error changed("BIRD configuration changed outside KIV");
  // The limit is the longer of the two forms: at 900 and 940 bytes it is 940, since a limit of 900
  // would report an intact older file as changed.
  auto bytes = readExact(path, std::max(current->size(), older ? older->size() : 0),
                         Error("BIRD configuration ownership changed"), changed);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes != *current && (!older || *bytes != *older)) return std::unexpected(changed);
  auto store = bgpKeysLoad();
  if (!store) return std::unexpected(store.error());
  return birdCredentials(*store, false, record->plan);
}

// ---- Dispatch ----

RoutingStatus Server::routingBGPValidate(const Context& ctx, const RoutingPlan& plan) {
  // A neighbour the peer firewall would admit nowhere is refused before any
  // daemon's check runs.
  if (auto reached = routingPeersReachable(plan); !reached) return reached;
  // FRR's check runs before BIRD's, so a plan that FRR refuses has not yet caused any credential
  // file to be written.
  if (auto s = routingFRRValidate(ctx, routingFRRPlan(plan)); !s) return routingPlain(s.error().message());
  return birdValidate(ctx, plan);
}

// The active record's daemon files must still be what it rendered before
// anything is journaled.
Status Server::routingBGPCurrent(const Context&, const routingRecord* active) {
  if (!active) return {};
  // A copy, because FRR's check gets the reduced plan while birdCurrent below needs the full one.
  routingRecord frr = *active;
  frr.plan = routingFRRPlan(std::move(frr.plan));
  KIV_TRY(routingFRRCurrent(&frr));
  return birdCurrent(active);
}

Status Server::routingBGPStart(const Context& ctx, const RoutingPlan& plan) {
  // FRR starts first, and a later BIRD failure returns with FRR still started; nothing in this
  // method stops it again.
  KIV_TRY(routingFRRStart(ctx, routingFRRPlan(plan)));
  if (!hasBIRD(plan)) return {};
  // Repeated here because it also installs the credential files, which must be in place before the
  // daemon reads bird.conf.
  if (auto v = birdValidate(ctx, plan); !v) return std::unexpected(v.error().error());
  auto config = birdConfigVersion(false, plan);
  if (!config) return std::unexpected(config.error());
  KIV_TRY(atomicFile(birdDir() + "/bird.conf", *config, 0600));
  if (!command(ctx, kSystemctl, {"start", kBIRDUnit}).ok()) return fail("BIRD could not start");
  // A successful start command does not show that the control socket answers yet, so it is polled.
  // Thirty tries with a 100 ms pause after each failure give at least 3 seconds, plus the time of
  // the commands; a failed sleep ends the wait early.
  for (int i = 0; i < kStatusTries; ++i) {
    if (command(ctx, birdClient(), {"-s", kBIRDSocket, "show", "status"}).ok()) return {};
    KIV_TRY(ctx.sleep(100ms));
  }
  return fail("BIRD control socket is unavailable");
}

// BIRD first: when its daemon cannot be stopped, FRR is left running too.
Status Server::routingBGPStop(const Context& ctx, const RoutingPlan& plan) {
  // Stopping leaves bird.conf and the credential files on disk.
  if (hasBIRD(plan)) {
    auto stopped = command(ctx, kSystemctl, {"stop", kBIRDUnit});
    if (stopped.error) return std::unexpected(std::move(*stopped.error));
  }
  return routingFRRStop(ctx, routingFRRPlan(plan));
}

}  // namespace kiv::hostnetwork
