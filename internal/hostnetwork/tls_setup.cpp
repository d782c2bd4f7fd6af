// The SSL VPN setup console route: the checks of its requests, the dispatch of
// its thirteen actions under the maintenance locks, the console VPN accounts,
// persistent IPv4 forwarding and the status document.
#include "hostnetwork/tls_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hostnetwork/patterns.h"
#include "hostnetwork/request.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_csr.h"
#include "hostnetwork/tls_identity.h"
#include "hostnetwork/tls_management_web.h"
#include "hostnetwork/transaction.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/x509.h"
#include "vpnusers/store.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
namespace http = platform::http;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::SystemTime;

namespace {

constexpr char kSysctl[] = "/usr/sbin/sysctl";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr std::size_t kMaxCertificate = 65536;
constexpr std::size_t kMaxPrivateKey = 32768;
// What the status document reads of the server certificate and its key.
constexpr std::size_t kMaxIdentityRead = 1048576;
// Stands for each failure of accountAction, so the answer does not tell an unknown user from a
// store that could not be opened.
constexpr char kAccountFailure[] = "Cannot update the local SSL VPN account";

// An action needs a place in this list, a rule in actionRule, a branch in tlsSetupRoute and, for
// accounts, a place in isAccountAction. One without a rule is refused as unsupported; one with a
// rule but no branch would run through the route and be answered 200 with nothing done.
constexpr std::string_view kActions[] = {
    "enable-forwarding", "generate-csr",  "identity-store", "client-trust",  "import-signed-certificate",
    "upload-certificate", "temporary-certificate", "user", "certificate-user", "reset-password",
    "delete-user",       "enable-user",   "disable-user"};

bool isAction(std::string_view a) { return std::find(std::begin(kActions), std::end(kActions), a) != std::end(kActions); }

// These go to accountAction, whose last branch disables the user, so a name added here without a
// branch there would disable.
bool isAccountAction(std::string_view a) {
  return a == "user" || a == "certificate-user" || a == "reset-password" || a == "delete-user" ||
         a == "enable-user" || a == "disable-user";
}

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The rule of the action itself, after the general rules.
Status actionRule(const tlsSetupRequest& r, SystemTime now) {
  const std::string& a = r.action;
  if (a == "enable-forwarding") {
    // Lists the fields besides the action, so a new request field has to be added here as well as
    // in decodeValue, or a forwarding request could carry it unnoticed.
    const bool empty = r.username.empty() && r.password.empty() && r.address.empty() && r.certificate.empty() &&
                       r.privateKey.empty() && r.commonName.empty() && r.dnsNames.empty() && r.storeId.empty() &&
                       r.storeName.empty() && r.storeType.empty() && r.authAddress.empty() &&
                       r.acctAddress.empty() && r.sourceAddress.empty() && r.sourceVRF.empty() &&
                       r.secret.empty() && r.crl.empty();
    if (!empty) return fail("Forwarding requests accept no account or identity settings");
    return {};
  }
  if (a == "generate-csr") return validateTLSCSR(r);
  if (a == "identity-store") return validateTLSIdentityStore(r);
  if (a == "client-trust") return validateTLSClientTrust(r, now);
  if (a == "import-signed-certificate") {
    if (!validIPv4(r.address) || !r.username.empty() || !r.password.empty() || !r.privateKey.empty() ||
        r.certificate.empty() || r.certificate.size() > kMaxCertificate)
      return fail("Choose the signed public certificate chain; KIV retains the CSR private key");
    return {};
  }
  if (a == "upload-certificate") {
    if (!r.username.empty() || !r.password.empty() || !validIPv4(r.address) ||
        r.certificate.size() > kMaxCertificate || r.privateKey.size() > kMaxPrivateKey)
      return fail("Choose a bounded certificate and private key");
    return validateTLSServerCertificate(r, now);
  }
  if (a == "temporary-certificate") {
    if (!validIPv4(r.address) || !r.username.empty() || !r.password.empty() || !r.certificate.empty() ||
        !r.privateKey.empty())
      return fail("Select a valid outside IPv4 address");
    return {};
  }
  const bool nameOK = tlsUsername().matches(r.username);
  if (a == "user" || a == "reset-password") {
    if (!nameOK || !r.address.empty() || !r.certificate.empty() || !r.privateKey.empty())
      return fail("Enter a valid VPN username");
    // The limits count bytes, not characters: six letters of two UTF-8 bytes each make 12 and
    // pass; 128 bytes pass and 129 do not.
    if (r.password.size() < 12 || r.password.size() > 128) return fail("VPN passwords must contain 12 through 128 bytes");
    return {};
  }
  if (a == "delete-user" || a == "enable-user" || a == "disable-user") {
    if (!nameOK || !r.address.empty() || !r.certificate.empty() || !r.privateKey.empty())
      return fail("Enter a valid VPN username");
    if (!r.password.empty()) return fail("Disable requests must not include a password");
    return {};
  }
  if (a == "certificate-user") {
    if (!nameOK || !r.password.empty() || !r.address.empty() || !r.certificate.empty() || !r.privateKey.empty())
      return fail("Enter a valid local certificate user name");
    return {};
  }
  return fail("Unsupported SSL VPN setup operation");
}

// The directory made with its parents at 0700, root's and private.
Status prepareDirectory(const std::string& dir) {
  if (!mkdirAll(dir, 0700)) return fail("Cannot prepare private SSL VPN storage");
  if (!CheckRootPath(dir, false)) return fail("Unsafe SSL VPN storage");
  auto info = platform::lstatPath(dir);
  // The directory may have been there before with a wider mode, so the mode is looked at after the
  // creation: 0750 & 077 leaves 050 and is refused, 0700 leaves 0.
  if (!info || (info->perm() & 077) != 0) return fail("SSL VPN storage must be private");
  return {};
}

// The one store operation of an account action.
Status accountAction(const std::string& path, const tlsSetupRequest& r) {
  const std::string& a = r.action;
  auto store = vpnusers::Open(path);
  // A missing store is created just for the two actions that may come first; resetting, deleting,
  // enabling or disabling in a missing store fails. A store that exists but does not open fails
  // too, instead of being started anew.
  if (!store && (a == "user" || a == "certificate-user") && !platform::lstatPath(path)) store = vpnusers::Create(path);
  if (!store) return fail(kAccountFailure);
  vpnusers::Store& s = **store;
  Status done;
  if (a == "user") {
    std::vector<vpnusers::Protocol> protocols{std::string(vpnusers::kTLSPassword)};
    // Upsert takes the user's protocols as a list. A certificate login the user already has is
    // added to it, so that setting a password does not hand over a list without it: password alone
    // becomes password and certificate.
    if (auto users = s.Users()) {
      for (const auto& u : *users) {
        if (u.username == r.username &&
            std::find(u.protocols.begin(), u.protocols.end(), vpnusers::kTLSCertificate) != u.protocols.end())
          protocols.push_back(std::string(vpnusers::kTLSCertificate));
      }
    }
    done = s.Upsert(r.username, r.password, protocols);
  } else if (a == "certificate-user") {
    done = s.EnableCertificate(r.username);
  } else if (a == "reset-password") {
    done = s.ResetPassword(r.username, r.password);
  } else if (a == "delete-user") {
    done = s.Delete(r.username);
  } else if (a == "enable-user") {
    done = s.SetEnabled(r.username, true);
  } else {
    done = s.Disable(r.username);
  }
  if (!done) return fail(kAccountFailure);
  return {};
}

// Whether `program` succeeded and printed exactly `expected` around white space.
bool probe(Server& s, const Context& ctx, const char* program, const std::vector<std::string>& args,
           std::string_view expected) {
  auto r = s.command(ctx, program, args);
  return r.ok() && platform::trimSpace(r.output) == expected;
}

}  // namespace

// Covers the three fields that hold secrets; a new secret field belongs here. It can run twice on
// one request, as it does after an account action, where the guard in tlsSetupRoute wipes again.
void tlsSetupRequest::wipeSecrets() {
  platform::wipe(password);
  platform::wipe(privateKey);
  platform::wipe(secret);
}

Status decodeValue(const json::Value& v, tlsSetupRequest& out, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("action", out.action), json::member("username", out.username),
       json::member("password", out.password), json::member("address", out.address),
       json::member("certificate", out.certificate), json::member("privateKey", out.privateKey),
       json::member("commonName", out.commonName), json::member("dnsNames", out.dnsNames),
       json::member("storeId", out.storeId), json::member("storeName", out.storeName),
       json::member("storeType", out.storeType), json::member("authAddress", out.authAddress),
       json::member("acctAddress", out.acctAddress), json::member("sourceAddress", out.sourceAddress),
       json::member("sourceVRF", out.sourceVRF), json::member("secret", out.secret), json::member("crl", out.crl)});
}

// General rules come before the action's own, so actionRule can rely on the store, CSR and CRL
// fields of other actions being empty. The order decides the message: an unknown action with a
// shared secret is told that identity store settings need an identity store operation, not that
// the action is unsupported.
Status validateTLSSetup(const tlsSetupRequest& r, SystemTime now) {
  if (!r.certificate.empty() && !tlsPublicCertificateChain(r.certificate))
    return fail("Certificate fields accept public PEM certificates only");
  // A plain text search, which also finds headers such as `BEGIN RSA PRIVATE KEY`. It is the one
  // check here that looks inside the CRL text.
  if (r.certificate.find("PRIVATE KEY") != std::string::npos || r.crl.find("PRIVATE KEY") != std::string::npos)
    return fail("Public certificate and CRL fields must not contain private keys");
  if (r.action != "identity-store" &&
      (!r.storeId.empty() || !r.storeName.empty() || !r.storeType.empty() || !r.authAddress.empty() ||
       !r.acctAddress.empty() || !r.sourceAddress.empty() || !r.sourceVRF.empty() || !r.secret.empty()))
    return fail("Identity store settings require an identity store operation");
  if (r.action != "client-trust" && !r.crl.empty()) return fail("CRLs require a client trust operation");
  if (r.action != "generate-csr" && (!r.commonName.empty() || !r.dnsNames.empty()))
    return fail("CSR identities are accepted only when generating a request");
  if (!isAction(r.action)) return fail("Unsupported SSL VPN setup operation");
  return actionRule(r, now);
}

std::string tlsCredentialDir(const Server& s) {
  return s.EnableManagement ? std::string(kProductionCredentialDir) : s.StateDir + "/tls-identity";
}

std::string tlsAccountDir(const Server& s) { return s.EnableManagement ? "/var/lib/kiv-vpn" : s.StateDir + "/tls-users"; }

// Fills in what can be read and leaves the defaults for the rest, so a failure shows as false or
// an empty list and not as an error status. It answers GET and also closes a successful POST. Of
// the private key it gives the path, not the content.
json::Value Server::tlsSetupStatus(const Context& ctx) {
  const std::string dir = tlsCredentialDir(*this);
  const std::string storePath = join(tlsAccountDir(*this), kTLSConsoleStore);
  json::Value doc{{"certificateReady", false},
                  {"certificate", join(dir, kTLSServerCertificate)},
                  {"private_key", join(dir, kTLSServerKey)},
                  {"user_store", storePath},
                  {"users", json::Value::array()}};
  // The live kernel value and the enabled state of the unit are asked separately, since either can
  // hold without the other. A command that fails counts as no.
  doc["forwardingEnabled"] = probe(*this, ctx, kSysctl, {"-n", "net.ipv4.ip_forward"}, "1");
  doc["forwardingPersistent"] = probe(*this, ctx, kSystemctl, {"is-enabled", std::string(kForwardingUnit)}, "enabled");
  const SystemTime t = now();
  addTLSIdentityInventory(doc, dir, t);
  if (EnableManagement) {
    auto web = tlsPublicCertificateSummary(kApplianceCertificate);
    doc["webCertificate"] = web ? *web : json::Value(nullptr);
  }
  auto paths = tlsServerIdentityPaths(dir);
  // Without the paths there is no identity to describe, and the document ends here: the user list
  // stays the empty default and `csr` is absent.
  if (!paths) {
    doc["identityError"] = "Prepared server certificate needs inspection";
    return doc;
  }
  const auto& [certPath, keyPath] = *paths;
  doc["certificate"] = certPath;
  doc["private_key"] = keyPath;
  if (auto csr = readTLSCSR(dir)) doc["csr"] = toValue(*csr);

  // A lambda, so that a step that fails can return and leave certificateReady false without
  // skipping the user list below.
  [&] {
    if (!CheckRootPath(certPath, true) || !CheckRootPath(keyPath, true)) return;
    auto certFd = platform::openNoFollow(certPath, O_RDONLY);
    auto keyFd = platform::openNoFollow(keyPath, O_RDONLY);
    if (!certFd || !keyFd) return;
    auto certPEM = platform::readBounded(certFd->get(), kMaxIdentityRead);
    auto keyRead = platform::readBounded(keyFd->get(), kMaxIdentityRead);
    if (!keyRead) return;
    // The key is taken into SecretBytes and the plain buffer wiped before certPEM is checked; the
    // other order would leave the key in memory when the certificate cannot be read.
    const platform::SecretBytes keyPEM(*keyRead);
    platform::wipe(*keyRead);
    if (!certPEM) return;
    auto leaf = platform::parseCertificatePEM(*certPEM);
    auto key = platform::parsePrivateKeyPEM(keyPEM.view());
    if (!leaf || !key || !key->matches(*leaf)) return;
    const auto summary = tlsCertificateSummary(*leaf);
    // The validity period alone decides here, since the key has already matched. An expired
    // certificate is not ready but still shows its subject, expiry and fingerprint.
    doc["certificateReady"] = leaf->validAt(t);
    doc["subject"] = summary["subject"];
    doc["expiresAt"] = summary["expiresAt"];
    doc["fingerprint"] = summary["fingerprint"];
    doc["certificatePEM"] = *certPEM;
  }();

  if (auto store = vpnusers::Open(storePath)) {
    if (auto users = (*store)->Users()) {
      json::Value list = json::Value::array();
      for (const auto& u : *users)
        list.push_back({{"username", u.username}, {"enabled", u.enabled}, {"protocols", u.protocols},
                        {"revision", u.revision}});
      doc["users"] = std::move(list);
    }
  }
  return doc;
}

void Server::tlsSetupRoute(http::Response& res, http::Request& req) {
  const Context& ctx = req.context();
  if (req.method() == "GET") return reply(res, 200, tlsSetupStatus(ctx));
  if (req.method() != "POST") return fail(res, 405, Error("GET or POST required"));

  tlsSetupRequest r;
  // The guard below does not exist yet, and a body that failed to decode may already have filled a
  // secret field, so this exit wipes by itself.
  if (!tlsDecode(res, req, r)) return r.wipeSecrets();
  struct Wipe {
    tlsSetupRequest& r;
    ~Wipe() { r.wipeSecrets(); }
  } wipe{r};
  // Checked before the locks are taken, so a malformed request gets 422 without getting in the way
  // of other maintenance.
  if (auto v = validateTLSSetup(r, now()); !v) return fail(res, 422, v.error());

  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(res, 409, took.error());
  AnswerThenRelease release{*this, res, *took};

  if (r.action == "enable-forwarding") {
    if (!command(ctx, kSystemctl, {"enable", "--now", std::string(kForwardingUnit)}).ok())
      return fail(res, 503, Error("Could not enable persistent IPv4 forwarding"));
    // A successful `systemctl` is not enough: both values are read back, and the document that
    // passed the check is the one returned.
    auto doc = tlsSetupStatus(ctx);
    if (doc["forwardingEnabled"] != true || doc["forwardingPersistent"] != true)
      return fail(res, 503, Error("IPv4 forwarding could not be verified; refresh its status before retrying"));
    return reply(res, 200, doc);
  }

  const std::string dir = tlsCredentialDir(*this);
  for (const auto& d : {dir, tlsAccountDir(*this)})
    if (auto prepared = prepareDirectory(d); !prepared) return fail(res, 503, prepared.error());

  const std::string& a = r.action;
  if (a == "generate-csr") {
    if (auto w = writeTLSCSR(dir, r); !w) return fail(res, 422, w.error());
  } else if (a == "identity-store" || a == "client-trust") {
    if (auto w = tlsIdentitySetup(dir, r); !w) return fail(res, 422, w.error());
  } else if (a == "import-signed-certificate") {
    auto pending = readTLSCSR(dir);
    if (!pending) return fail(res, 422, Error("No pending CSR is available"));
    // The CSR's hash goes into both file names, so a certificate for another CSR gets a pair of
    // files of its own.
    const std::string hash = tlsCSRHash(*pending);
    if (auto w = importTLSCSR(dir, join(dir, "console-server-" + hash + ".pem"),
                              join(dir, "console-server-key-" + hash + ".pem"), r, now());
        !w)
      return fail(res, 422, w.error());
  } else if (a == "upload-certificate" || a == "temporary-certificate") {
    // An unreadable journal is treated like a running VPN. The identity may be replaced just when
    // no record is active and no transaction is unsettled.
    auto state = tlsLoad();
    if (!state || state->active || (state->transaction && tlsUnsettled(*state->transaction)))
      return fail(res, 409, Error("Stop SSL VPN before replacing its server identity"));
    tlsIdentityPEM identity;
    if (a == "temporary-certificate") {
      auto made = temporaryTLSIdentity(r.address, now());
      if (!made) return fail(res, 503, Error("Cannot generate temporary SSL VPN identity"));
      identity = std::move(*made);
    } else {
      identity.certificate = r.certificate;
      identity.key = platform::SecretBytes(r.privateKey);
      platform::wipe(r.privateKey);
    }
    const std::string certPath = join(dir, kTLSServerCertificate), keyPath = join(dir, kTLSServerKey);
    // Both paths are inspected before either is written, so a refusal here leaves the old pair as
    // it was. A path not found is fine: nothing has been installed there yet.
    for (const auto& path : {certPath, keyPath}) {
      auto there = platform::lstatPath(path);
      if (!there && !there.error().is(platform::kNotFound))
        return fail(res, 503, Error("Cannot inspect SSL VPN identity"));
      if (there && !CheckRootPath(path, true)) return fail(res, 503, Error("Unsafe SSL VPN identity path"));
    }
    // The key is written first, and the certificate just if that succeeded, so a new certificate
    // is not put in place without its key.
    if (!atomicFile(keyPath, identity.key.view(), 0600) || !atomicFile(certPath, identity.certificate, 0600))
      return fail(res, 503, Error("Cannot install SSL VPN identity"));
    identity.key.clear();
    // The selection goes last, once the new pair is in place. ENOENT counts as done, because the
    // file's absence is the aim.
    const std::string selection = join(dir, kTLSServerSelection);
    if (platform::lstatPath(selection)) {
      if (!CheckRootPath(selection, true)) return fail(res, 503, Error("Unsafe server identity selection"));
      if (::unlink(selection.c_str()) != 0 && errno != ENOENT)
        return fail(res, 503, Error::fromErrno("remove " + selection, errno));
    }
  } else if (isAccountAction(a)) {
    auto done = accountAction(join(tlsAccountDir(*this), kTLSConsoleStore), r);
    // Wiped before the result is looked at, so the password is gone on failure too and does not
    // wait while the status is collected.
    r.wipeSecrets();
    if (!done) return fail(res, 422, done.error());
  }
  reply(res, 200, tlsSetupStatus(ctx));
}

}  // namespace kiv::hostnetwork
