/*
 * Walks a receiver through its bound, installed, active and withdrawn states with tokens made by
 * testing::Issuer, and checks what each state accepts and refuses. The fixture supplies a package
 * of sequence 5, and its refusal helpers compare the state's JSON before and after the call. Times
 * are offsets from kT0 handed to each operation, so the results do not depend on the wall clock.
 * Later steps within a test often build on the state left by earlier ones.
 */
#include "ppkexchange/receiver.h"

#include <string>

#include <gtest/gtest.h>

#include "ppkexchange/issuer_testing.h"

namespace kiv::ppkexchange {
namespace {

using testing::at;
using testing::Issuer;
using testing::kT0;

class ReceiverTest : public ::testing::Test {
 protected:
  // Members are initialised in the order written, and each later one is built from those above it,
  // so this order must stay.
  Issuer is;
  ReceiverState state = is.receiver();
  // Sequence 5 leaves room below it: a lifecycle record numbered 4 is well formed and is refused
  // for its order, whereas 0 would already fail ValidateStructure.
  Record inst = is.install(5);
  std::string pkg = is.seal(inst);

  // strictFields lists all nine fields of the state, secrets and tokens included, so a change to a
  // token or key shows up in this text.
  std::string snapshot() const { return std::string(ReceiverStateJSON(state).view()); }

  // Installs the package and returns the receipt.
  std::string installed() {
    auto receipt = state.Install(pkg, at(kT0));
    // GoogleTest's ASSERT macros need a function returning void, so a failed install is recorded
    // here and an empty receipt is returned.
    EXPECT_TRUE(receipt);
    return receipt ? *receipt : std::string();
  }

  // Takes the receipt token itself and hashes it here. Only an active record carries the digest;
  // for the other statuses the issuer helper ignores it. The record is issued seq seconds after
  // the package, so a higher sequence also means a later issue time unless a test changes it.
  std::string lifecycle(std::string_view status, std::uint64_t seq, const std::string& receipt) {
    return is.sign(is.lifecycle(inst, pkg, status, seq, Digest(receipt)));
  }

  // A refused change leaves the state byte for byte as it was.
  void expectRefusedInstall(std::string_view token, std::int64_t now, const char* why) {
    const std::string before = snapshot();
    auto r = state.Install(token, at(now));
    EXPECT_FALSE(r) << why;
    if (!r) {
      EXPECT_TRUE(r.error().is(kInvalid)) << why;
    }
    EXPECT_EQ(snapshot(), before) << why;
  }
  void expectRefusedLifecycle(std::string_view token, std::int64_t now, const char* why) {
    const std::string before = snapshot();
    auto r = state.ApplyLifecycle(token, at(now));
    EXPECT_FALSE(r) << why;
    if (!r) {
      EXPECT_TRUE(r.error().is(kInvalid)) << why;
    }
    EXPECT_EQ(snapshot(), before) << why;
  }
  void expectUnavailable(std::int64_t now, const char* why) {
    auto k = state.Resolve(at(now));
    EXPECT_FALSE(k) << why;
    if (!k) {
      EXPECT_TRUE(k.error().is(kUnavailable)) << why;
      // The text is the same for each cause, so a caller cannot tell from it whether the key is
      // missing, expired or revoked.
      EXPECT_EQ(k.error().message(), "managed PPK is not active and available");
    }
  }
};

// Each refused call departs from a working set of arguments in one respect, so the refusal points
// at that argument.
TEST_F(ReceiverTest, NewReceiverRefusesInconsistentIdentityAndKeys) {
  EXPECT_TRUE(state.Validate());
  EXPECT_TRUE(state.InstallToken.empty());
  const Binding& b = is.binding;
  const platform::SecretBytes kek31(std::string(31, 'k'));
  EXPECT_FALSE(NewReceiver(b, b.GatewayID, is.issuerID, is.issuerKey, is.receiptKey, kek31));
  EXPECT_FALSE(NewReceiver(b, "elsewhere", is.issuerID, is.issuerKey, is.receiptKey, is.kek));
  EXPECT_FALSE(NewReceiver(b, b.GatewayID, b.ClientID, is.issuerKey, is.receiptKey, is.kek));
  EXPECT_FALSE(NewReceiver(b, b.GatewayID, "", is.issuerKey, is.receiptKey, is.kek));
  auto receiptPublic = platform::jose::publicKey(is.receiptKey);
  ASSERT_TRUE(receiptPublic);
  // The issuer key here is the public half of the receipt key, which keys() detects by comparing
  // public keys.
  EXPECT_FALSE(NewReceiver(b, b.GatewayID, is.issuerID, *receiptPublic, is.receiptKey, is.kek));
  EXPECT_FALSE(NewReceiver(b, b.GatewayID, is.issuerID, is.issuerKey, *receiptPublic, is.kek));
  Binding bad = b;
  bad.Layer = "middle";
  EXPECT_FALSE(NewReceiver(bad, b.GatewayID, is.issuerID, is.issuerKey, is.receiptKey, is.kek));
  // The client side of a binding may hold a receiver too.
  EXPECT_TRUE(NewReceiver(b, b.ClientID, is.issuerID, is.issuerKey, is.receiptKey, is.kek));
}

// Follows one package from first install through activation to revocation, asking for its receipt
// again at each stage.
TEST_F(ReceiverTest, InstallAnswersWithASignedReceiptAndRepeatsIt) {
  const std::string receipt = installed();
  EXPECT_EQ(state.InstallToken, pkg);
  EXPECT_EQ(state.ReceiptToken, receipt);
  EXPECT_TRUE(state.Validate());

  // Only the public half is used, which is enough for a receiver of the receipt to check it.
  auto r = Verify(receipt, *platform::jose::publicKey(is.receiptKey));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "receipt");
  EXPECT_EQ(r->IssuerID, is.binding.GatewayID);
  EXPECT_EQ(r->RecipientID, is.issuerID);
  EXPECT_EQ(r->PackageID, inst.ID);
  EXPECT_EQ(r->PackageDigest, Digest(pkg));
  EXPECT_EQ(r->Sequence, inst.Sequence);
  EXPECT_EQ(r->IssuedAt, kT0);
  EXPECT_EQ(r->NotBefore, kT0);
  EXPECT_EQ(r->ExpiresAt, inst.ExpiresAt);
  // NewID writes 16 random bytes as hex, two characters each.
  EXPECT_EQ(r->ID.size(), 32u);

  // The same package again: the same receipt, byte for byte, and no new record.
  const std::string before = snapshot();
  // A freshly made receipt would carry kT0 + 50 and a new ID, so equality proves that the stored
  // one was returned.
  auto again = state.Install(pkg, at(kT0 + 50));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, receipt);
  EXPECT_EQ(snapshot(), before);

  // Another valid package while one is held.
  expectRefusedInstall(is.seal(is.install(6)), kT0, "second package");
  // Still the same once active.
  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("active", 6, receipt), at(kT0)));
  auto active = state.Install(pkg, at(kT0));
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, receipt);
  // Not after the key was withdrawn.
  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("revoked", 7, receipt), at(kT0)));
  expectRefusedInstall(pkg, kT0, "install after revocation");
}

// No package is held while the table runs, so a refusal cannot come from the rule against a second
// package.
TEST_F(ReceiverTest, InstallRefusals) {
  Issuer other;
  // This record and the two after it are signed by the right issuer and sealed normally; each
  // differs from the state in one field that matchesIssuer compares.
  Record otherBinding = is.install(5);
  otherBinding.Binding.KeyID = "kiv-key-2";
  Record toClient = is.install(5);
  toClient.RecipientID = is.binding.ClientID;
  Record otherIssuer = is.install(5);
  otherIssuer.IssuerID = "issuer-2";
  const struct {
    const char* name;
    std::string token;
    std::int64_t now;
  } cases[] = {
      {"not yet valid", is.seal(is.install(5, kT0 + 1, kT0 + 100)), kT0},
      {"expires now", is.seal(is.install(5, kT0 - 100, kT0)), kT0},
      {"expired", is.seal(is.install(5, kT0 - 100, kT0 - 1)), kT0},
      {"sealed under another KEK", other.seal(inst), kT0},
      {"another binding", is.seal(otherBinding), kT0},
      {"addressed to the client", is.seal(toClient), kT0},
      {"another issuer id", is.seal(otherIssuer), kT0},
      {"a signed lifecycle record", *Sign(is.lifecycle(inst, pkg, "revoked", 6), is.issuerKey), kT0},
      {"garbage", "a.b.c.d.e", kT0},
  };
  for (const auto& c : cases) expectRefusedInstall(c.token, c.now, c.name);
  // A window of one second accepts its opening second. The success also shows that the refusals
  // above left the state usable.
  EXPECT_TRUE(state.Install(is.seal(is.install(5, kT0, kT0 + 1)), at(kT0)));  // notBefore = now
}

// First tries records that do not fit the package, then records that do not follow the stored one.
TEST_F(ReceiverTest, LifecycleOrderAndWindows) {
  expectRefusedLifecycle(lifecycle("active", 6, "x"), kT0, "nothing installed yet");
  const std::string receipt = installed();

  Record wideActive = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  // One second past the package's end is already too far for an active record.
  wideActive.ExpiresAt = inst.ExpiresAt + 1;
  Record early = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  early.IssuedAt = early.NotBefore = inst.IssuedAt - 1;
  Record otherPackage = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  otherPackage.PackageID = "pkg-9";
  Record otherDigest = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  otherDigest.PackageDigest = Digest("another package");
  Record future = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  // This record fits the package in all other ways, so only the clock test in ApplyLifecycle
  // refuses it at kT0.
  future.IssuedAt = future.NotBefore = kT0 + 1;
  const struct {
    const char* name;
    std::string token;
  } refused[] = {
      {"sequence of the package", lifecycle("active", 5, receipt)},
      {"sequence below the package", lifecycle("active", 4, receipt)},
      {"window beyond the package", is.sign(wideActive)},
      {"issued before the package", is.sign(early)},
      {"another receipt", lifecycle("active", 6, "some other receipt")},
      {"another package id", is.sign(otherPackage)},
      {"another package digest", is.sign(otherDigest)},
      {"not yet valid", is.sign(future)},
      {"signed by the receipt key", *Sign(is.lifecycle(inst, pkg, "active", 6, Digest(receipt)), is.receiptKey)},
      {"a receipt", receipt},
  };
  for (const auto& c : refused) expectRefusedLifecycle(c.token, kT0, c.name);

  // A revoking record needs no window inside the package's.
  Record wideRevoke = is.lifecycle(inst, pkg, "revoked", 6);
  wideRevoke.ExpiresAt = inst.ExpiresAt + 1000;
  {
    // Withdrawal is final, so it is tried on a copy and the original can still be activated below.
    ReceiverState copy = state;
    EXPECT_TRUE(copy.ApplyLifecycle(is.sign(wideRevoke), at(kT0)));
    EXPECT_TRUE(copy.Validate());
  }

  const std::string first = lifecycle("active", 6, receipt);
  ASSERT_TRUE(state.ApplyLifecycle(first, at(kT0)));
  EXPECT_EQ(state.LifecycleToken, first);
  // Unlike Install, which answers a repeated package with its receipt, a repeated lifecycle record
  // is refused.
  expectRefusedLifecycle(first, kT0, "the stored record again");
  Record sameSequence = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  // The new ID changes the token text, so the refusal comes from the equal sequence and not from
  // the comparison of tokens.
  sameSequence.ID = "life-6b";
  expectRefusedLifecycle(is.sign(sameSequence), kT0, "same sequence as the stored");
  Record older = is.lifecycle(inst, pkg, "active", 7, Digest(receipt));
  // Sequence 7 alone would pass after 6; the issue time of +5 against +6 is what refuses it.
  older.IssuedAt = older.NotBefore = inst.IssuedAt + 5;  // the stored one was issued at +6
  expectRefusedLifecycle(is.sign(older), kT0, "issued before the stored");
  const std::string next = lifecycle("active", 7, receipt);
  ASSERT_TRUE(state.ApplyLifecycle(next, at(kT0)));
  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("superseded", 8, receipt), at(kT0)));
  expectRefusedLifecycle(lifecycle("active", 9, receipt), kT0, "after superseded");
  expectRefusedLifecycle(lifecycle("revoked", 9, receipt), kT0, "revoked after superseded");
  expectUnavailable(kT0, "superseded");
}

// Asks for the key in the bound, installed, active, expired and revoked states.
TEST_F(ReceiverTest, ResolveHandsOutTheKeyOnlyWhileActive) {
  expectUnavailable(kT0, "bound");
  const std::string receipt = installed();
  expectUnavailable(kT0, "installed");

  Record active = is.lifecycle(inst, pkg, "active", 6, Digest(receipt));
  // The package runs until kT0 + 100000, so the end of the active record is the limit that decides
  // here.
  active.ExpiresAt = kT0 + 10;
  ASSERT_TRUE(state.ApplyLifecycle(is.sign(active), at(kT0)));
  auto key = state.Resolve(at(kT0));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), inst.Key.view());
  // The end is exclusive: kT0 + 9 is the last second that resolves, and kT0 + 10 is refused below.
  EXPECT_TRUE(state.Resolve(at(kT0 + 9)));
  expectUnavailable(kT0 + 10, "active record expired");
  // The active record starts at kT0 - 100 + 6 = kT0 - 94, so this asks at kT0 - 95. The package
  // already covers that second, which leaves the active record as the cause.
  expectUnavailable(active.NotBefore - 1, "before the active record");

  ReceiverState broken = state;
  // A genuine issuer record in the receipt's place fails under the receipt key. Resolve reports
  // this as unavailable, not as invalid.
  broken.ReceiptToken = lifecycle("active", 6, receipt);
  EXPECT_FALSE(broken.Validate());
  auto k = broken.Resolve(at(kT0));
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().is(kUnavailable));

  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("revoked", 7, receipt), at(kT0)));
  expectUnavailable(kT0, "revoked");
  expectRefusedLifecycle(lifecycle("active", 8, receipt), kT0, "after revoked");
}

// Starts from a full active state, then damages a fresh copy in one way per case.
TEST_F(ReceiverTest, ValidateOpensEveryToken) {
  const std::string receipt = installed();
  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("active", 6, receipt), at(kT0)));
  ASSERT_TRUE(state.Validate());

  struct Case {
    const char* name;
    void (*change)(ReceiverState&);
  };
  // The first three cases leave a single token behind. The A and B swaps guarantee a changed
  // character whatever stood there. The last two cases still pass the identity rules in keys(),
  // since the client is a bound endpoint and version 2 is allowed; they fail because the stored
  // tokens name the old values.
  const Case cases[] = {
      {"receipt without package", [](ReceiverState& s) { s.InstallToken.clear(); s.LifecycleToken.clear(); }},
      {"lifecycle without package", [](ReceiverState& s) { s.InstallToken.clear(); s.ReceiptToken.clear(); }},
      {"package without receipt", [](ReceiverState& s) { s.ReceiptToken.clear(); s.LifecycleToken.clear(); }},
      {"receipt damaged", [](ReceiverState& s) { s.ReceiptToken.back() = s.ReceiptToken.back() == 'A' ? 'B' : 'A'; }},
      {"lifecycle damaged", [](ReceiverState& s) { s.LifecycleToken.pop_back(); }},
      {"package damaged", [](ReceiverState& s) { s.InstallToken[5] = s.InstallToken[5] == 'A' ? 'B' : 'A'; }},
      {"KEK changed", [](ReceiverState& s) { s.KEK.data()[0] ^= 1; }},
      {"KEK 33 bytes", [](ReceiverState& s) { s.KEK.append("x"); }},
      {"issuer key text", [](ReceiverState& s) { s.IssuerPublicKeyPEM = "x"; }},
      {"receipt key text", [](ReceiverState& s) { s.ReceiptPrivateKeyPEM = platform::SecretBytes(std::string_view("x")); }},
      {"endpoint the client", [](ReceiverState& s) { s.EndpointID = s.Binding.ClientID; }},
      {"binding changed", [](ReceiverState& s) { s.Binding.Version = 2; }},
  };
  for (const auto& c : cases) {
    ReceiverState s = state;
    c.change(s);
    EXPECT_FALSE(s.Validate()) << c.name;
  }
}

TEST_F(ReceiverTest, StateTextRoundTripsAndClearKeepsThePublicPart) {
  const std::string receipt = installed();
  const auto text = ReceiverStateJSON(state);
  // Pins the field names and their order at the start of the text, not just the values.
  EXPECT_TRUE(text.view().starts_with(R"({"binding":{"keyId":"kiv-key-1","clientId":"client-1")"));
  // The package is installed but not activated, so this token is empty and left out, and decoding
  // must accept its absence.
  EXPECT_EQ(text.view().find("lifecycleToken"), std::string_view::npos);
  ReceiverState back;
  ASSERT_TRUE(DecodeStrictJSON(text.view(), &back));
  EXPECT_TRUE(back.Validate());
  EXPECT_EQ(ReceiverStateJSON(back).view(), text.view());

  // Only the decoded copy is cleared, so the original remains for comparing what must survive.
  back.Clear();
  EXPECT_TRUE(back.KEK.empty());
  EXPECT_TRUE(back.ReceiptPrivateKeyPEM.empty());
  EXPECT_TRUE(back.InstallToken.empty() && back.ReceiptToken.empty() && back.LifecycleToken.empty());
  EXPECT_EQ(back.Binding, state.Binding);
  EXPECT_EQ(back.IssuerPublicKeyPEM, state.IssuerPublicKeyPEM);
  EXPECT_EQ(back.EndpointID, state.EndpointID);
}

}  // namespace
}  // namespace kiv::ppkexchange
