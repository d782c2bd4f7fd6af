/*
 * Stores exchanged tokens in a receiver state and re-proves that state at each use. Install,
 * ApplyLifecycle, Resolve and Validate all begin at open(), which parses the keys, unseals the
 * package and then checks the receipt and the lifecycle record against it. The two changing
 * operations continue from what open() returned and assign tokens only after their last check.
 * Refusals carry ErrInvalid, except from Resolve, which answers ErrUnavailable whatever the cause.
 */
#include "ppkexchange/receiver.h"

#include <optional>

namespace kiv::ppkexchange {

using platform::SecretBytes;

namespace {

std::unexpected<platform::Error> invalid() { return std::unexpected(ErrInvalid); }

// Rounds towards the past: 10.9 s gives 10 and -0.5 s gives -1. Record::Validate floors its clock
// the same way, so a receipt dated here is already valid within the second it was made.
std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Keys {
  Key issuer;
  Key receipt;  // its scalar clears itself with the key
};

// The identity rules and both keys of a state.
Result<Keys> keys(const ReceiverState& s) {
  const Binding& b = s.Binding;
  if (!b.Validate() || s.KEK.size() != 32) return invalid();
  if (!identifier(s.IssuerID, 128)) return invalid();
  if ((s.EndpointID != b.ClientID && s.EndpointID != b.GatewayID) || s.IssuerID == b.ClientID ||
      s.IssuerID == b.GatewayID)
    return invalid();
  auto issuer = ParsePublicKeyPEM(s.IssuerPublicKeyPEM);
  if (!issuer) return invalid();
  auto receipt = ParsePrivateKeyPEM(s.ReceiptPrivateKeyPEM.view());
  if (!receipt) return invalid();
  // A receipt signed with the issuer's own key would prove nothing.
  if (platform::jose::samePublicKey(*issuer, *receipt)) return invalid();
  return Keys{std::move(*issuer), std::move(*receipt)};
}

// Covers records sent by the issuer to this endpoint. A receipt travels the other way, so open()
// compares its two identities swapped.
bool matchesIssuer(const ReceiverState& s, const Record& r) {
  return r.Binding == s.Binding && r.IssuerID == s.IssuerID && r.RecipientID == s.EndpointID;
}

// Ties a lifecycle record to the installed package without a clock or a look at the stored record;
// ApplyLifecycle adds both. The two receipt digests are indexed without a size test, so an active
// record must already have passed ValidateStructure, which demands exactly two.
bool validLifecycle(const ReceiverState& s, const Record& l, const Record& install) {
  if (l.Kind != "lifecycle" || !matchesIssuer(s, l)) return false;
  if (l.PackageID != install.ID || l.PackageDigest != Digest(s.InstallToken)) return false;
  // For a package of sequence 5, record 6 passes and record 5 does not. An equal issue time
  // passes.
  if (!(install.Sequence < l.Sequence) || l.IssuedAt < install.IssuedAt) return false;
  if (l.Status == "active") {
    const std::string receipt = Digest(s.ReceiptToken);
    // The record names two receipts and this endpoint's may stand in either place; the other one
    // is not compared with anything here.
    return l.NotBefore >= install.NotBefore && l.ExpiresAt <= install.ExpiresAt &&
           (l.ReceiptDigests[0] == receipt || l.ReceiptDigests[1] == receipt);
  }
  return true;
}

// What validating a state opens on the way: the keys, the install record (its
// key bytes clear themselves) and the stored lifecycle record. The operations
// go on from here instead of opening the same tokens a second time.
struct Opened {
  Keys keys;
  std::optional<Record> install;
  std::optional<Record> lifecycle;
};

// Fills install only when a package is stored, and lifecycle only together with install. No clock
// is read, so a state whose records have expired still opens.
Result<Opened> open(const ReceiverState& s) {
  auto k = keys(s);
  if (!k) return invalid();
  Opened o{std::move(*k), std::nullopt, std::nullopt};
  if (s.InstallToken.empty()) {
    if (!s.ReceiptToken.empty() || !s.LifecycleToken.empty()) return invalid();
    return o;
  }
  auto install = Unseal(s.InstallToken, s.KEK, o.keys.issuer);
  if (!install || !matchesIssuer(s, *install)) return invalid();

  // Install stores package and receipt together, so a package alone means the state was altered.
  if (s.ReceiptToken.empty()) return invalid();
  auto receipt = Verify(s.ReceiptToken, o.keys.receipt);
  if (!receipt || receipt->Kind != "receipt" || receipt->Binding != s.Binding ||
      receipt->IssuerID != s.EndpointID || receipt->RecipientID != s.IssuerID ||
      receipt->PackageID != install->ID || receipt->PackageDigest != Digest(s.InstallToken) ||
      receipt->Sequence != install->Sequence || receipt->IssuedAt < install->NotBefore ||
      receipt->ExpiresAt > install->ExpiresAt)
    return invalid();

  if (!s.LifecycleToken.empty()) {
    auto l = Verify(s.LifecycleToken, o.keys.issuer);
    if (!l || !validLifecycle(s, *l, *install)) return invalid();
    o.lifecycle = std::move(*l);
  }
  // Moved out last because validLifecycle above still reads the install record.
  o.install = std::move(*install);
  return o;
}

}  // namespace

Status ReceiverState::Validate() const {
  if (!open(*this)) return invalid();
  return {};
}

Result<std::string> ReceiverState::Install(std::string_view token, TimePoint now) {
  auto o = open(*this);
  if (!o) return invalid();
  auto install = Unseal(token, KEK, o->keys.issuer);
  // The clock test also applies to a package already held, so a repeat after its end gets no
  // receipt.
  if (!install || !matchesIssuer(*this, *install) || !install->Validate(now)) return invalid();

  if (InstallToken.empty()) {
    auto id = NewID();
    if (!id) return invalid();
    Record r;
    r.Version = RecordVersion;
    r.Kind = "receipt";
    r.ID = *id;
    r.IssuerID = EndpointID;
    r.RecipientID = IssuerID;
    r.Binding = Binding;
    r.Provenance = install->Provenance;
    r.IssuedAt = r.NotBefore = unixSeconds(now);
    r.ExpiresAt = install->ExpiresAt;
    r.Sequence = install->Sequence;
    r.Status = "staged";
    r.PackageID = install->ID;
    r.PackageDigest = Digest(token);
    auto receipt = Sign(r, o->keys.receipt);
    if (!receipt) return invalid();
    // Nothing after this point can refuse. Setting one token without the other would make the next
    // open() fail.
    InstallToken = token;
    ReceiptToken = *receipt;
    return receipt;
  }
  // The comparison is on the token text, so the same record sealed into a different text counts as
  // another package.
  if (InstallToken != token) return invalid();
  // The same package again: answer with the receipt already given, unless the
  // key has been withdrawn since.
  if (o->lifecycle && o->lifecycle->Status != "active") return invalid();
  return ReceiptToken;
}

Status ReceiverState::ApplyLifecycle(std::string_view token, TimePoint now) {
  auto o = open(*this);
  if (!o || !o->install) return invalid();
  auto l = Verify(token, o->keys.issuer);
  if (!l || !l->Validate(now) || !validLifecycle(*this, *l, *o->install)) return invalid();
  // The first record has no predecessor, so a revocation may arrive without an activation before
  // it. After that, sequences must rise strictly, 6 then 7, and issue times must not fall. A
  // stored revoked or superseded record refuses all successors, which makes withdrawal final.
  if (o->lifecycle) {
    const Record& p = *o->lifecycle;
    if (token == LifecycleToken || p.Status != "active" || !(p.Sequence < l->Sequence) ||
        l->IssuedAt < p.IssuedAt)
      return invalid();
  }
  LifecycleToken = token;
  return {};
}

Result<SecretBytes> ReceiverState::Resolve(TimePoint now) const {
  const auto unavailable = std::unexpected(ErrUnavailable);
  auto o = open(*this);
  if (!o || !o->install || !o->lifecycle) return unavailable;
  const Record& l = *o->lifecycle;
  if (l.Status != "active" || !l.Validate(now)) return unavailable;
  // The install record's key clears itself when `o` goes.
  if (!o->install->Validate(now)) return unavailable;
  return SecretBytes(o->install->Key.view());
}

// The emptied KEK fails the 32 byte test in keys(), so a cleared state refuses further operations.
void ReceiverState::Clear() {
  KEK.clear();
  ReceiptPrivateKeyPEM.clear();
  InstallToken.clear();
  ReceiptToken.clear();
  LifecycleToken.clear();
}

Result<ReceiverState> NewReceiver(const Binding& binding, std::string_view endpointID,
                                  std::string_view issuerID, const Key& issuerKey,
                                  const Key& receiptKey, const SecretBytes& kek) {
  auto pub = PublicKeyPEM(issuerKey);
  auto priv = PrivateKeyPEM(receiptKey);
  if (!pub || !priv) return invalid();
  ReceiverState s;
  s.Binding = binding;
  s.EndpointID = endpointID;
  s.IssuerID = issuerID;
  s.IssuerPublicKeyPEM = std::move(*pub);
  s.ReceiptPrivateKeyPEM = std::move(*priv);
  s.KEK = kek;
  // With no tokens set, this tests the identities and parses back the key texts just written. A
  // refusal wipes the copied secrets before returning.
  if (!s.Validate()) {
    s.Clear();
    return invalid();
  }
  return s;
}

void strictFields(ReceiverState& s, StrictFields& f) {
  f.record("binding", s.Binding);
  f.text("endpointId", s.EndpointID);
  f.text("issuerId", s.IssuerID);
  f.bytes("issuerPublicKeyPem", s.IssuerPublicKeyPEM);
  f.bytes("receiptPrivateKeyPem", s.ReceiptPrivateKeyPEM);
  f.bytes("kek", s.KEK);
  f.text("installToken", s.InstallToken);
  f.text("receiptToken", s.ReceiptToken);
  f.text("lifecycleToken", s.LifecycleToken);
}

SecretBytes ReceiverStateJSON(const ReceiverState& s) {
  return EncodeJSON(s, {"installToken", "receiptToken", "lifecycleToken"});
}

}  // namespace kiv::ppkexchange
