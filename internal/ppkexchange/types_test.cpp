/*
 * Exercises the validation rules of bindings and records together with digests and random IDs. The
 * table tests start from a value that passes, apply a small change and compare only whether the
 * result is still accepted. goodBinding feeds goodRecord, so a binding rule that changes can also
 * upset the record tests. Limits are mostly tested in pairs, with the last accepted value beside
 * the first refused one.
 */
#include "ppkexchange/types.h"

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kiv::ppkexchange {
namespace {

// Filled by position in the order KeyID, ClientID, GatewayID, Gateway, Layer, Version. Five of the
// six fields are strings, so reordering them in the struct would still compile and quietly swap
// values here.
Binding goodBinding() { return {"kiv-key-1", "client-1", "gateway-1", "vpn.example.net", "outer", 7}; }

TEST(BindingTest, Rules) {
  struct Case {
    const char* name;
    // Edits a fresh good binding in place, so a row states just its difference from the passing
    // value.
    std::function<void(Binding&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as built", [](Binding&) {}, true},
      {"client is gateway", [](Binding& b) { b.GatewayID = b.ClientID; }, false},
      {"version 0", [](Binding& b) { b.Version = 0; }, false},
      {"layer Inner", [](Binding& b) { b.Layer = "Inner"; }, false},
      {"layer inner", [](Binding& b) { b.Layer = "inner"; }, true},
      {"layer empty", [](Binding& b) { b.Layer = ""; }, false},
      {"keyId 255", [](Binding& b) { b.KeyID = std::string(255, 'k'); }, true},
      {"keyId 256", [](Binding& b) { b.KeyID = std::string(256, 'k'); }, false},
      {"keyId empty", [](Binding& b) { b.KeyID = ""; }, false},
      {"clientId 128", [](Binding& b) { b.ClientID = std::string(128, 'c'); }, true},
      {"clientId 129", [](Binding& b) { b.ClientID = std::string(129, 'c'); }, false},
      {"clientId space", [](Binding& b) { b.ClientID = "client 1"; }, false},
      {"clientId byte 0x7f", [](Binding& b) { b.ClientID = "client\x7f"; }, false},
      {"clientId byte 0xc3", [](Binding& b) { b.ClientID = "cli\xc3\xa9nt"; }, false},
      {"gatewayId tilde", [](Binding& b) { b.GatewayID = "~gw!"; }, true},
      {"gateway one letter", [](Binding& b) { b.Gateway = "a"; }, true},
      {"gateway leading hyphen", [](Binding& b) { b.Gateway = "-vpn.example"; }, false},
      {"gateway trailing hyphen", [](Binding& b) { b.Gateway = "vpn.example-"; }, false},
      {"gateway two dots", [](Binding& b) { b.Gateway = "vpn..example"; }, false},
      {"gateway capital", [](Binding& b) { b.Gateway = "VPN.example"; }, false},
      {"gateway 253", [](Binding& b) { b.Gateway = std::string(253, 'a'); }, true},
      {"gateway 254", [](Binding& b) { b.Gateway = std::string(254, 'a'); }, false},
      {"gateway trailing dot", [](Binding& b) { b.Gateway = "vpn.example."; }, false},
      {"gateway underscore", [](Binding& b) { b.Gateway = "vpn_1.example"; }, false},
      {"gateway empty", [](Binding& b) { b.Gateway = ""; }, false},
      {"gateway IPv4", [](Binding& b) { b.Gateway = "192.0.2.1"; }, true},
      {"gateway zero-led quad is a name", [](Binding& b) { b.Gateway = "192.168.001.1"; }, true},
      {"gateway IPv6", [](Binding& b) { b.Gateway = "2001:db8::1"; }, true},
      {"gateway IPv6 upper case", [](Binding& b) { b.Gateway = "2001:DB8::1"; }, false},
      {"gateway IPv6 leading zero", [](Binding& b) { b.Gateway = "2001:0db8::1"; }, false},
      {"gateway IPv6 uncompressed", [](Binding& b) { b.Gateway = "2001:db8:0:0:0:0:0:1"; }, false},
      {"gateway IPv6 one zero field kept", [](Binding& b) { b.Gateway = "2001:db8:0:1:1:1:1:1"; }, true},
      {"gateway IPv6 one zero field cut", [](Binding& b) { b.Gateway = "2001:db8::1:1:1:1:1"; }, false},
      {"gateway IPv6 shorter run cut", [](Binding& b) { b.Gateway = "2001::1:0:0:0:1"; }, false},
      {"gateway IPv6 longer run cut", [](Binding& b) { b.Gateway = "2001:0:0:1::1"; }, true},
      {"gateway IPv6 longest run cut", [](Binding& b) { b.Gateway = "2001::1:0:0:1"; }, true},
      {"gateway IPv6 first of equal runs", [](Binding& b) { b.Gateway = "2001:db8::1:0:0:1"; }, true},
      {"gateway IPv6 later of equal runs", [](Binding& b) { b.Gateway = "2001:db8:0:0:1::1"; }, false},
      {"gateway loopback", [](Binding& b) { b.Gateway = "::1"; }, true},
      {"gateway mapped IPv4", [](Binding& b) { b.Gateway = "::ffff:192.0.2.1"; }, false},
      {"gateway compatible IPv4 form", [](Binding& b) { b.Gateway = "::192.0.2.1"; }, false},
      {"gateway compatible hex form", [](Binding& b) { b.Gateway = "::c000:201"; }, true},
      {"gateway zone", [](Binding& b) { b.Gateway = "fe80::1%eth0"; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's change can't leak into the next.
    Binding b = goodBinding();
    c.change(b);
    auto r = b.Validate();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // Whatever rule was broken, the kind and the text must be the same, so the row's name is the
      // only clue to which rule a failure concerns.
      EXPECT_TRUE(r.error().is(kInvalid)) << c.name;
      EXPECT_EQ(r.error().message(), "invalid PPK exchange record");
    }
  }
}

// Builds a record of the given kind that passes the structure rules, with only the fields that
// kind may carry. A row that changes Kind afterwards keeps the fields of the old kind.
Record goodRecord(std::string_view kind) {
  Record r;
  r.Version = 1;
  r.Kind = std::string(kind);
  r.ID = "rec-1";
  r.Binding = goodBinding();
  r.Provenance = DefaultProvenance();
  // IssuedAt equals NotBefore, the earliest start the rules allow: a NotBefore of 999 is refused,
  // 1500 is accepted. The window runs from 1000 up to but not including 2000.
  r.IssuedAt = 1000;
  r.NotBefore = 1000;
  r.ExpiresAt = 2000;
  r.Sequence = 1;
  r.Status = "staged";
  // A receipt travels the other way: a bound endpoint, here the binding's gateway, issues it to
  // the outside issuer. Install and lifecycle records go from the issuer to a bound endpoint.
  if (kind == "receipt") {
    r.IssuerID = "gateway-1";
    r.RecipientID = "issuer-1";
  } else {
    r.IssuerID = "issuer-1";
    r.RecipientID = "client-1";
  }
  // Only an install carries a key, and it must be 32 bytes long; the rows with 31 and 33 bytes
  // fail, as do a receipt and a lifecycle record with a key.
  if (kind == "install") r.Key = platform::SecretBytes(std::string(32, 'k'));
  // Receipt and lifecycle records refer to a package by ID and digest. An install must leave
  // PackageID empty.
  if (kind != "install") {
    r.PackageID = "pkg-1";
    r.PackageDigest = std::string(64, 'a');
  }
  // An active record needs exactly two different receipt digests. Revoked and superseded records
  // need an empty list, which is why their rows clear it.
  if (kind == "lifecycle") {
    r.Status = "active";
    r.ReceiptDigests = {std::string(64, 'b'), std::string(64, 'c')};
  }
  return r;
}

TEST(RecordTest, StructureRules) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Record&)> change;
    bool ok;
  };
  // Well-formed digests, since 1 and 2 are hexadecimal digits. A row that uses them therefore
  // fails on the number or equality of digests and not on their form.
  const std::string d1(64, '1'), d2(64, '2');
  // Where a change could break two rules, the row repairs one of them. "lifecycle staged" clears
  // the digests so that the status alone is wrong, and "install from a bound endpoint" uses
  // gateway-1, which differs from the recipient client-1, so the issuer-is-recipient rule is not
  // what refuses it.
  const Case cases[] = {
      {"install", "install", [](Record&) {}, true},
      {"receipt", "receipt", [](Record&) {}, true},
      {"active", "lifecycle", [](Record&) {}, true},
      {"version 2", "install", [](Record& r) { r.Version = 2; }, false},
      {"unknown kind", "install", [](Record& r) { r.Kind = "Install"; }, false},
      {"id empty", "install", [](Record& r) { r.ID = ""; }, false},
      {"id 129", "install", [](Record& r) { r.ID = std::string(129, 'i'); }, false},
      {"issuer is recipient", "install", [](Record& r) { r.IssuerID = r.RecipientID; }, false},
      {"bad binding", "install", [](Record& r) { r.Binding.Version = 0; }, false},
      {"strength 128", "install", [](Record& r) { r.Provenance.RequestedStrengthBits = 128; }, false},
      {"other provider", "install", [](Record& r) { r.Provenance.Provider = "velkaron"; }, false},
      {"sequence 0", "install", [](Record& r) { r.Sequence = 0; }, false},
      {"issuedAt 0", "install", [](Record& r) { r.IssuedAt = 0; }, false},
      {"notBefore before issuedAt", "install", [](Record& r) { r.NotBefore = 999; }, false},
      {"notBefore after issuedAt", "install", [](Record& r) { r.NotBefore = 1500; }, true},
      {"expiresAt is notBefore", "install", [](Record& r) { r.ExpiresAt = r.NotBefore; }, false},
      {"install key 31", "install", [](Record& r) { r.Key = platform::SecretBytes(std::string(31, 'k')); }, false},
      {"install key 33", "install", [](Record& r) { r.Key = platform::SecretBytes(std::string(33, 'k')); }, false},
      {"install with packageId", "install", [](Record& r) { r.PackageID = "pkg-1"; }, false},
      {"install with receipt digests", "install", [=](Record& r) { r.ReceiptDigests = {d1, d2}; }, false},
      {"install active", "install", [](Record& r) { r.Status = "active"; }, false},
      {"install to the issuer side", "install", [](Record& r) { r.RecipientID = "elsewhere"; }, false},
      {"install from a bound endpoint", "install", [](Record& r) { r.IssuerID = "gateway-1"; }, false},
      {"install to the gateway", "install", [](Record& r) { r.RecipientID = "gateway-1"; }, true},
      {"receipt with key", "receipt", [](Record& r) { r.Key = platform::SecretBytes(std::string(32, 'k')); }, false},
      {"receipt digest upper", "receipt", [](Record& r) { r.PackageDigest = std::string(64, 'A'); }, false},
      {"receipt digest 63", "receipt", [](Record& r) { r.PackageDigest = std::string(63, 'a'); }, false},
      {"receipt no packageId", "receipt", [](Record& r) { r.PackageID = ""; }, false},
      {"receipt from the issuer", "receipt", [](Record& r) { r.IssuerID = "issuer-2"; }, false},
      {"receipt to a bound endpoint", "receipt", [](Record& r) { r.RecipientID = "client-1"; }, false},
      {"active one digest", "lifecycle", [=](Record& r) { r.ReceiptDigests = {d1}; }, false},
      {"active three digests", "lifecycle", [=](Record& r) { r.ReceiptDigests = {d1, d2, std::string(64, '3')}; }, false},
      {"active equal digests", "lifecycle", [=](Record& r) { r.ReceiptDigests = {d1, d1}; }, false},
      {"active bad digest", "lifecycle", [=](Record& r) { r.ReceiptDigests = {d1, "x"}; }, false},
      {"revoked", "lifecycle", [](Record& r) { r.Status = "revoked"; r.ReceiptDigests.clear(); }, true},
      {"superseded", "lifecycle", [](Record& r) { r.Status = "superseded"; r.ReceiptDigests.clear(); }, true},
      {"revoked with digests", "lifecycle", [](Record& r) { r.Status = "revoked"; }, false},
      {"lifecycle staged", "lifecycle", [](Record& r) { r.Status = "staged"; r.ReceiptDigests.clear(); }, false},
      {"lifecycle with key", "lifecycle", [](Record& r) { r.Key = platform::SecretBytes(std::string(32, 'k')); }, false},
  };
  for (const auto& c : cases) {
    Record r = goodRecord(c.kind);
    c.change(r);
    // Only acceptance is compared, because the error doesn't name the rule. A new row proves its
    // rule only if its change breaks nothing else.
    EXPECT_EQ(r.ValidateStructure().has_value(), c.ok) << c.name;
  }
}

TEST(RecordTest, ValidityWindowIncludesStartExcludesEnd) {
  const Record r = goodRecord("install");
  // Adds 999 ms to each second, so the test fails if the time is rounded instead of cut down.
  // Rounded up, 999.999 s would become 1000 and be accepted too early, and 1999.999 s would become
  // 2000 and be refused too early.
  const auto at = [](std::int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(s * 1000 + 999));
  };
  EXPECT_FALSE(r.Validate(at(999)));
  EXPECT_TRUE(r.Validate(at(1000)));
  EXPECT_TRUE(r.Validate(at(1999)));  // 1999.999 s is still second 1999
  EXPECT_FALSE(r.Validate(at(2000)));
  // 1500 lies well inside the window, so the refusal can only come from the structure check that
  // Validate runs as well.
  Record broken = r;
  broken.Sequence = 0;
  EXPECT_FALSE(broken.Validate(at(1500)));
}

TEST(RecordTest, DigestAndIdentifiers) {
  // Known SHA-256 results pin both the hash and its lower-case hexadecimal form; the empty input
  // must give a normal digest too.
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(digestValid(Digest("token")));
  EXPECT_FALSE(digestValid(std::string(64, 'g')));
  // '!' and '~' are the first and last printable ASCII characters after the space, and two bytes
  // against a maximum of 2 shows that the limit itself is allowed.
  EXPECT_TRUE(identifier("!~", 2));
  EXPECT_FALSE(identifier("abc", 2));
  EXPECT_FALSE(identifier("", 2));

  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto id = NewID();
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(*id);
  }
  // The set drops duplicates, so 16 entries mean that all 16 draws differed.
  EXPECT_EQ(ids.size(), 16u);
}

}  // namespace
}  // namespace kiv::ppkexchange
