// Client trust and identity stores of the SSL VPN gateway, and the private
// reader of the credential directory.
#include "hostnetwork/tls_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "hostnetwork/patterns.h"
#include "hostnetwork/request.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "platform/encoding.h"
#include "platform/text.h"
#include "sslgateway/tls.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::SecretBytes;
using platform::Status;
using platform::SystemTime;

namespace {

// Upper bound in bytes of a stored .json record, enforced by tlsPrivateRead before the text is
// parsed.
constexpr std::size_t kMaxStoreRecord = 16384;
// Bounds in bytes, both inclusive, for a new secret in validateTLSIdentityStore; tlsIdentitySetup
// applies them again to the secret file it reads back.
constexpr std::size_t kMaxSecret = 256;
constexpr std::size_t kMinSecret = 16;
// Applies to the CA and the CRL separately, when they are uploaded and again when the inventory
// reads them from disk.
constexpr std::size_t kMaxTrustFile = 65536;
constexpr std::int64_t kRadiusTimeout = 2;
// tlsIdentitySetup names files with this prefix and storeFiles finds them by it, so changing it
// would hide the stores already on disk.
constexpr std::string_view kStorePrefix = "identity-store-";
constexpr std::string_view kStoreSuffix = ".json";
// The most `ip -j address show` may print before it is refused.
constexpr std::size_t kMaxAddressOutput = 4194304;

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }
// The id goes into the file name unescaped, so it has to pass tlsExternalStoreID first. For id
// "store-ab" the name is identity-store-store-ab.json.
std::string recordPath(const std::string& dir, const std::string& id) {
  return join(dir, std::string(kStorePrefix) + id + ".json");
}
std::string secretPath(const std::string& dir, const std::string& id) {
  return join(dir, std::string(kStorePrefix) + id + ".secret");
}

bool radiusType(std::string_view t) { return t == "radius" || t == "tavik-radius"; }

// Accepts bytes 0x20 to 0x7e, so a tab (0x09) and the bytes of a non-ASCII UTF-8 character are
// refused. An empty string passes; the caller checks for that itself.
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The identity-store-*.json names of the directory in name order; nothing
// when it cannot be listed.
std::optional<std::vector<std::string>> storeFiles(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // The increment takes an error code so that a failure part way does not throw. A failed
  // increment turns the iterator into the end iterator, which is why ec is tested once more after
  // the loop: otherwise a partial listing would pass for a full one.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    // The strict comparison demands at least one character of id: "identity-store-.json" is
    // exactly 15 + 5 = 20 characters and is left out. It also keeps the substr in
    // addTLSIdentityInventory from underflowing.
    if (name.size() > kStorePrefix.size() + kStoreSuffix.size() && name.starts_with(kStorePrefix) &&
        name.ends_with(kStoreSuffix))
      names.push_back(std::move(name));
  }
  if (ec) return std::nullopt;
  // Directory iteration has no defined order; sorting keeps the inventory the same from one call
  // to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// The runtimes of a journaled record tree: the top-level record's and each
// child record's.
template <class Pred>
bool anyRuntime(const tlsRecord& root, Pred pred) {
  if (pred(root.plan.runtime)) return true;
  return std::any_of(root.profiles.begin(), root.profiles.end(),
                     [&](const tlsRecord& child) { return pred(child.plan.runtime); });
}

// Whether the CA (and CRL, when given) form usable client trust at `now`.
bool trustUsable(std::string_view ca, std::string_view crl, SystemTime now) {
  // Usable means that the gateway's own certificate check can work out a deadline from these
  // options, so an upload is judged by the gateway's code and not by a second parser here. An
  // empty crl stands for no CRL.
  sslgateway::TLSOptions o;
  o.AuthMode = "certificate";
  o.ClientCAPEM = std::string(ca);
  o.CRLPEM = std::string(crl);
  return sslgateway::CertificateDeadline(o, [now] { return now; }).has_value();
}

}  // namespace

// ---- The private reader ----

Result<platform::FileInfo> tlsPrivateExamine(const std::string& path, std::size_t limit) {
  if (!CheckRootPath(path, true)) return fail("Protected authentication material is unavailable");
  // lstat does not follow a symbolic link, so a link is seen as a link and refused as not regular.
  // Any group or other permission bit refuses the file: 0600 & 077 is 0, while 0640 & 077 is 040.
  // The size is tested for negative values before the cast, which would turn them into huge ones.
  auto info = platform::lstatPath(path);
  if (!info || !info->isRegular() || (info->perm() & 077) != 0 || info->size < 0 ||
      static_cast<std::size_t>(info->size) > limit)
    return fail("Unsafe authentication material");
  return *info;
}

// Second half of a read: examined must be what tlsPrivateExamine returned for the same path, so
// that the opened file can be compared with the one that was checked.
Result<SecretBytes> tlsPrivateOpen(const std::string& path, const platform::FileInfo& examined, std::size_t limit) {
  auto fd = platform::openExamined(path, examined, Error("Authentication material changed"));
  if (!fd) return std::unexpected(fd.error());
  // The limit is applied again here because the size seen by the examination may no longer hold
  // when the file is read.
  auto bytes = platform::readBounded(fd->get(), limit);
  if (!bytes) return fail("Invalid authentication material");
  SecretBytes out(*bytes);
  // The ordinary buffer is wiped once its content is in the SecretBytes, so that no second copy of
  // the secret is left behind in freed memory.
  platform::wipe(*bytes);
  return out;
}

Result<SecretBytes> tlsPrivateRead(const std::string& path, std::size_t limit) {
  auto info = tlsPrivateExamine(path, limit);
  if (!info) return std::unexpected(info.error());
  return tlsPrivateOpen(path, *info, limit);
}

// ---- Records ----

Status decodeValue(const json::Value& v, tlsIdentityStore& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("id", out.id), json::member("name", out.name), json::member("type", out.type),
                           json::member("radius", out.radius)});
}

// The radius member is left out when there is none, as for the two built-in stores;
// decodeTLSIdentityStore refuses a record without it.
json::Value toValue(const tlsIdentityStore& s) {
  json::Value v{{"id", s.id}, {"name", s.name}, {"type", s.type}};
  if (s.radius) v["radius"] = radiusauth::toValue(*s.radius);
  return v;
}

// "local" and "certificate" are reserved for the built-in stores, which have no record file. Every
// id that reaches readTLSIdentityStore is checked here before it becomes part of a path.
bool tlsExternalStoreID(std::string_view id) {
  return tlsStoreID().matches(id) && id != "local" && id != "certificate";
}

// ---- Checks ----

Status validateTLSClientTrust(const tlsSetupRequest& r, SystemTime now) {
  // Credentials, an address or a private key in the request refuse it outright instead of being
  // ignored. Both sizes are checked before the PEM text is parsed.
  if (!r.username.empty() || !r.password.empty() || !r.address.empty() || !r.privateKey.empty() ||
      r.certificate.size() > kMaxTrustFile || r.crl.size() > kMaxTrustFile)
    return fail("Upload a public client CA and optional signed full CRL");
  if (!trustUsable(r.certificate, r.crl, now)) return fail("Client CA or supplied CRL validation failed");
  return {};
}

Status validateTLSIdentityStore(const tlsSetupRequest& r) {
  // Fields that belong to other setup actions must be empty. An empty storeId asks for a new
  // store, any other one names an external store to change. The name is 1 to 64 bytes without
  // space at either end, since trimming must not shorten it.
  const std::string_view name = r.storeName;
  if (!r.username.empty() || !r.password.empty() || !r.address.empty() || !r.privateKey.empty() ||
      !r.certificate.empty() || !r.crl.empty() || (!r.storeId.empty() && !tlsExternalStoreID(r.storeId)) ||
      name.empty() || name.size() > 64 || platform::trimSpace(name).size() != name.size() || !radiusType(r.storeType))
    return fail("Enter a named RADIUS or TAVIK RADIUS identity store");
  if (!printable(name)) return fail("Identity store name must be printable");
  // The secret's path is left empty because a new store has no id yet; tlsIdentitySetup chooses
  // the id and fills in the path.
  radiusauth::Config c{r.authAddress, r.acctAddress, r.sourceAddress, r.sourceVRF, "", kRadiusTimeout};
  // An empty secret is accepted at this point, since for an existing store it means that the
  // present one is kept. A new store without one is refused further down.
  const bool secretOK = r.secret.empty() || (r.secret.size() >= kMinSecret && r.secret.size() <= kMaxSecret &&
                                             r.secret.find('\0') == std::string::npos);
  if (!radiusauth::ValidateConfig(c) || !secretOK)
    return fail(
        "Enter IPv4 authentication/accounting endpoints, a KIV source address, VRF and 16\u2013256-byte shared "
        "secret");
  if (r.storeId.empty() && r.secret.empty()) return fail("A new identity store requires a shared secret");
  return {};
}

// ---- Stores ----

Result<tlsIdentityStore> readTLSIdentityStore(const std::string& dir, const std::string& id) {
  if (!tlsExternalStoreID(id)) return fail("Invalid external identity store reference");
  auto bytes = tlsPrivateRead(recordPath(dir, id), kMaxStoreRecord);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeTLSIdentityStore(bytes->view(), dir, id);
}

Result<tlsIdentityStore> decodeTLSIdentityStore(std::string_view bytes, const std::string& dir, const std::string& id) {
  tlsIdentityStore s;
  // The record must name the id it was looked up by, so one copied to another store's file name is
  // refused. Its secret path must be exactly the one derived from dir and id, so a record cannot
  // point the gateway at some other file.
  if (!strictJSON(bytes, s) || s.id != id || !s.radius || !radiusType(s.type) ||
      !radiusauth::ValidateConfig(*s.radius) || s.radius->SecretFile != secretPath(dir, id))
    return fail("Invalid identity store metadata");
  return s;
}

void addTLSIdentityInventory(json::Value& doc, const std::string& dir, SystemTime now) {
  auto files = storeFiles(dir);
  // Exactly kMaxIdentityStores files are still listed; tlsIdentitySetup refuses a new store once
  // that number is reached.
  if (!files || files->size() > kMaxIdentityStores) {
    doc["identityError"] = "Identity store inventory is unavailable";
    return;
  }
  json::Value stores = json::Value::array();
  stores.push_back(toValue(tlsIdentityStore{"local", "Local KIV", "local", std::nullopt}));
  stores.push_back(toValue(tlsIdentityStore{"certificate", "KIV client certificates", "certificate", std::nullopt}));
  for (const auto& name : *files) {
    // Reverses recordPath: identity-store-store-ab.json gives back "store-ab".
    const std::string id = name.substr(kStorePrefix.size(), name.size() - kStorePrefix.size() - kStoreSuffix.size());
    // A single unreadable record ends the inventory with identityError. The list is put in doc
    // only after the loop, so a shortened one is never shown as complete.
    auto s = readTLSIdentityStore(dir, id);
    if (!s) {
      doc["identityError"] = "Identity store inventory needs inspection";
      return;
    }
    stores.push_back(toValue(*s));
  }
  doc["identityStores"] = std::move(stores);
  // The paths reported are those of the production directory, whatever dir was read.
  doc["client_ca"] = std::string(kProductionCredentialDir) + "/" + std::string(kTLSClientCA);
  const std::string crlPath = join(dir, kTLSClientCRL);
  const bool hasCRL = platform::lstatPath(crlPath).has_value();
  doc["crl"] = hasCRL ? std::string(kProductionCredentialDir) + "/" + std::string(kTLSClientCRL) : std::string();
  bool ready = false;
  if (auto ca = tlsPrivateRead(join(dir, kTLSClientCA), kMaxTrustFile)) {
    if (!hasCRL) {
      ready = trustUsable(ca->view(), "", now);
    } else if (auto crl = tlsPrivateRead(crlPath, kMaxTrustFile)) {
      ready = trustUsable(ca->view(), crl->view(), now);
    }
  }
  doc["clientTrustReady"] = ready;
}

Status Server::tlsIdentitySetup(const std::string& dir, const tlsSetupRequest& r) {
  // Writes the request's fields as they are given, so validateTLSClientTrust or
  // validateTLSIdentityStore has to accept it first. Nothing is changed while the journal cannot
  // be loaded or holds an unsettled transaction.
  auto state = tlsLoad();
  if (!state || (state->transaction && tlsUnsettled(*state->transaction)))
    return fail("Finish SSL VPN recovery before changing identity stores");
  const std::optional<tlsRecord>& active = state->active;

  if (r.action == "client-trust") {
    if (active && anyRuntime(*active, [](const auto& rt) { return rt.Gateway.AuthMode == "certificate"; }))
      return fail("Stop certificate-authenticated SSL profiles before replacing their CA or CRL");
    KIV_TRY(atomicFile(join(dir, kTLSClientCA), r.certificate, 0600));
    const std::string crlPath = join(dir, kTLSClientCRL);
    if (!r.crl.empty()) return atomicFile(crlPath, r.crl, 0600);
    // An upload without a CRL removes the earlier one, because tlsResolveIdentity uses whatever
    // CRL file exists. ENOENT is fine: there was none to remove.
    if (::unlink(crlPath.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + crlPath, errno));
    return {};
  }

  std::string id = r.storeId;
  if (id.empty()) {
    auto random = platform::randomBytes(8);
    if (!random) return std::unexpected(random.error());
    // Eight random bytes become 16 hex digits, which makes an id of 22 characters.
    id = "store-" + platform::hexEncode(*random);
  }
  // The whole active record tree is searched, so a store used by just one child profile is also
  // protected from change.
  if (active && anyRuntime(*active, [&](const auto& rt) { return rt.IdentityStore == id; }))
    return fail("Stop SSL profiles using this identity store before changing it");
  if (r.storeId.empty()) {
    auto files = storeFiles(dir);
    if (files && files->size() >= kMaxIdentityStores) return fail("At most 32 external identity stores are supported");
  } else {
    // A change requires the existing record to read and validate; an unknown id fails here instead
    // of creating a store.
    KIV_TRY(readTLSIdentityStore(dir, id));
  }
  const std::string secret = secretPath(dir, id);
  if (!r.secret.empty()) {
    if (auto there = platform::lstatPath(secret); there && !CheckRootPath(secret, true))
      return fail("Unsafe identity secret destination");
    KIV_TRY(atomicFile(secret, r.secret, 0600));
  }
  {
    // Reads the secret back whether it was just written or kept from before, so no record is
    // written for a secret that is absent, too long or shorter than 16 bytes. The block ends the
    // buffer's lifetime right after the check.
    auto stored = tlsPrivateRead(secret, kMaxSecret);
    if (!stored) return std::unexpected(stored.error());
    if (stored->size() < kMinSecret) return fail("Identity store shared secret is unavailable");
  }
  tlsIdentityStore s{id, r.storeName, r.storeType,
                     radiusauth::Config{r.authAddress, r.acctAddress, r.sourceAddress, r.sourceVRF, secret,
                                        kRadiusTimeout}};
  // The record is written last because storeFiles finds stores by their .json file: a new store is
  // listed only once its secret is in place.
  return atomicFile(recordPath(dir, id), json::encode(toValue(s)), 0600);
}

// ---- Resolution ----

Result<std::vector<tlsLinkAddresses>> decodeAddressShow(std::string_view output) {
  // The same message serves every failure, and one malformed entry refuses the whole output, so a
  // caller never decides on a partial view of the host.
  constexpr char kUnavailable[] = "RADIUS source observation is unavailable";
  if (output.size() > kMaxAddressOutput) return fail(kUnavailable);
  auto v = json::parse(output);
  if (!v || !v->is_array()) return fail(kUnavailable);
  std::vector<tlsLinkAddresses> links;
  for (const auto& e : *v) {
    if (!e.is_object()) return fail(kUnavailable);
    tlsLinkAddresses link;
    auto name = e.find("ifname");
    if (name == e.end() || !name->is_string()) return fail(kUnavailable);
    link.ifname = name->get<std::string>();
    auto info = e.find("addr_info");
    // A link without addr_info, or with null there, is kept with an empty address list.
    if (info != e.end() && !info->is_null()) {
      if (!info->is_array()) return fail(kUnavailable);
      for (const auto& a : *info) {
        if (!a.is_object()) return fail(kUnavailable);
        auto local = a.find("local");
        // An entry without "local" is skipped, not refused, and this is decided before its other
        // members are required.
        if (local == a.end()) continue;
        auto family = a.find("family");
        auto length = a.find("prefixlen");
        if (!local->is_string() || family == a.end() || !family->is_string() || length == a.end() ||
            !length->is_number_integer())
          return fail(kUnavailable);
        const auto bits = length->get<std::int64_t>();
        // 128 is the longest IPv6 prefix. The bound also makes the cast to int lossless, and an
        // unsigned value too large for int64 turns negative and is refused.
        if (bits < 0 || bits > 128) return fail(kUnavailable);
        link.addresses.push_back(
            {family->get<std::string>(), local->get<std::string>(), static_cast<int>(bits)});
      }
    }
    links.push_back(std::move(link));
  }
  return links;
}

// Rewrites the runtime's authentication fields from the store it names. An empty store name leaves
// rt untouched. On an error after the RADIUS fields are set, rt is already changed, so it must not
// be used.
Status Server::tlsResolveIdentity(const platform::Context& ctx, sslvpnruntime::TLSRuntime& rt) {
  const std::string& store = rt.IdentityStore;
  if (store.empty()) return {};
  const std::string& mode = rt.Gateway.AuthMode;
  if (store == "local" || store == "certificate") {
    if ((store == "local" && mode != "password") || (store == "certificate" && mode != "certificate"))
      return fail("SSL authentication mode does not match its identity store");
    // Fields of the other kinds of store are cleared as well, so a runtime that used RADIUS before
    // keeps none of its settings.
    rt.AuthBackend = "local";
    rt.Radius.reset();
    rt.UserStore = kProductionConsoleStore;
    rt.ClientCA.clear();
    rt.CRL.clear();
    if (store == "certificate") {
      const std::string dir = kProductionCredentialDir;
      rt.ClientCA = join(dir, kTLSClientCA);
      // The CRL path is set only if the file exists, matching tlsIdentitySetup, which deletes it
      // when no CRL is supplied.
      if (platform::lstatPath(join(dir, kTLSClientCRL))) rt.CRL = join(dir, kTLSClientCRL);
    }
    return {};
  }
  auto s = readTLSIdentityStore(kProductionCredentialDir, store);
  if (!s) return std::unexpected(s.error());
  if (mode != "password") return fail("RADIUS identity stores require password authentication");
  rt.AuthBackend = s->type;
  rt.Radius = s->radius;
  rt.UserStore.clear();
  rt.ClientCA.clear();
  rt.CRL.clear();

  const radiusauth::Config& c = *rt.Radius;
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto shown = command(ctx, "/usr/sbin/ip", {"-j", "address", "show"});
  if (!shown.ok()) return std::unexpected(*shown.error);
  auto addresses = decodeAddressShow(shown.output);
  if (!addresses) return std::unexpected(addresses.error());
  // The source address must be on some link whose VRF is the configured one. If several links
  // carry it, one match is enough.
  bool sourceGood = false;
  for (const auto& link : *addresses) {
    if (std::none_of(link.addresses.begin(), link.addresses.end(),
                     [&](const tlsAddress& a) { return a.local == c.SourceAddress; }))
      continue;
    // Stays empty when the link has no master or its master is not a VRF, such as a bridge. It
    // then matches a store whose SourceVRF is empty.
    std::string vrf;
    if (auto own = links->find(link.ifname); own != links->end() && !own->second.master.empty()) {
      if (auto master = links->find(own->second.master);
          master != links->end() && master->second.kind == "vrf")
        vrf = master->first;
    }
    if (vrf == c.SourceVRF) sourceGood = true;
  }
  if (!sourceGood) return fail("RADIUS source address does not belong to the selected source VRF");
  for (const auto& endpoint : {c.AuthAddress, c.AcctAddress}) {
    // The route lookup takes a host without its port, so the endpoint is split first. With VRF
    // blue the arguments end in "from", the source address, "vrf", "blue"; without a VRF the last
    // two are omitted.
    const auto hostPort = tlsListenHostPort(endpoint);
    std::vector<std::string> args{"-j", "-4", "route", "get", hostPort ? hostPort->first : endpoint,
                                  "from", c.SourceAddress};
    if (!c.SourceVRF.empty()) {
      args.push_back("vrf");
      args.push_back(c.SourceVRF);
    }
    // Only the exit status counts: a route from the source must exist for both endpoints. No
    // packet is sent to the RADIUS server, so this does not show that it answers.
    if (!command(ctx, "/usr/sbin/ip", args).ok()) return fail("RADIUS endpoint is unreachable in its source VRF");
  }
  return {};
}

}  // namespace kiv::hostnetwork
