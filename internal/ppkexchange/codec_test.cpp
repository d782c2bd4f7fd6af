#include "ppkexchange/codec.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "ppkexchange/issuer_testing.h"

namespace kiv::ppkexchange {

// A record of 70 text members "m0" … "m69", for the member limit.
struct Wide {
  std::array<std::string, 70> m;
};
void strictFields(Wide& w, StrictFields& f) {
  static const auto names = [] {
    std::array<std::string, 70> n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = "m" + std::to_string(i);
    return n;
  }();
  for (std::size_t i = 0; i < w.m.size(); ++i) f.text(names[i], w.m[i]);
}

// Records nested N deep: {"n":{"n":…{"leaf":"x"}}}.
template <int N>
struct Nest {
  Nest<N - 1> n;
};
template <>
struct Nest<0> {
  std::string leaf;
  std::vector<std::string> list;
};
template <int N>
void strictFields(Nest<N>& v, StrictFields& f) {
  f.record("n", v.n);
}
template <>
void strictFields(Nest<0>& v, StrictFields& f) {
  f.text("leaf", v.leaf);
  f.texts("list", v.list);
}

namespace {

using testing::Issuer;
using testing::kT0;

std::string nested(int depth, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"n":)";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(StrictJSONTest, SizeDepthAndCountLimits) {
  Binding b;
  std::string doc = R"({"keyId":"k"})";
  doc.resize(MaxTokenBytes, ' ');
  EXPECT_TRUE(DecodeStrictJSON(doc, &b));
  EXPECT_FALSE(DecodeStrictJSON(doc + " ", &b));
  EXPECT_FALSE(DecodeStrictJSON("", &b));
  EXPECT_FALSE(DecodeStrictJSON<Binding>(R"({})", nullptr));

  // The leaf object of Nest<7> sits at depth 7, its members at depth 8.
  Nest<7> n7;
  EXPECT_TRUE(DecodeStrictJSON(nested(7, R"({"leaf":"x","list":[]})"), &n7));
  EXPECT_EQ(n7.n.n.n.n.n.n.n.leaf, "x");
  EXPECT_FALSE(DecodeStrictJSON(nested(7, R"({"list":["x"]})"), &n7));  // element at depth 9
  Nest<8> n8;
  EXPECT_TRUE(DecodeStrictJSON(nested(8, "{}"), &n8));  // an empty object at depth 8
  EXPECT_FALSE(DecodeStrictJSON(nested(8, R"({"leaf":"x"})"), &n8));  // a value at depth 9

  auto members = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"m") + std::to_string(i) + "\":\"v\"";
    return s + "}";
  };
  Wide w;
  EXPECT_TRUE(DecodeStrictJSON(members(64), &w));
  EXPECT_EQ(w.m[63], "v");
  EXPECT_FALSE(DecodeStrictJSON(members(65), &w));

  auto digests = [](int n) {
    std::string s = R"({"receiptDigests":[)";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"d\"");
    return s + "]}";
  };
  Record r;
  EXPECT_TRUE(DecodeStrictJSON(digests(64), &r));
  EXPECT_EQ(r.ReceiptDigests.size(), 64u);
  EXPECT_FALSE(DecodeStrictJSON(digests(65), &r));
}

TEST(StrictJSONTest, MembersAndValues) {
  struct Case {
    const char* doc;
    bool ok;
  };
  const Case cases[] = {
      {R"({"keyId":"a","KEYID":"b"})", false},
      {R"({"keyId":"a","keyId":"a"})", false},
      {R"({"KeyId":"a"})", false},
      {R"({"keyId":"a","other":1})", false},
      {R"({"keyId":"a"} )", true},
      {"\n\t {\"keyId\":\"a\"}\r\n", true},
      {R"({"keyId":"a"}{})", false},
      {R"({"keyId":"a"} x)", false},
      {R"({"keyId":"a",})", false},
      {R"({"keyId":"a")", false},
      {R"({'keyId':"a"})", false},
      {R"(null)", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"keyId":null,"version":null})", true},
      {R"({"version":1})", true},
      {R"({"version":18446744073709551615})", true},
      {R"({"version":18446744073709551616})", false},
      {R"({"version":1.0})", false},
      {R"({"version":1e0})", false},
      {R"({"version":"1"})", false},
      {R"({"version":-1})", false},
      {R"({"version":-0})", false},
      {R"({"version":01})", false},
      {R"({"version":+1})", false},
      {R"({"version":true})", false},
      {R"({"keyId":1})", false},
      {R"({"keyId":["a"]})", false},
      {R"({"keyId":"a\u0000b"})", true},
      {R"({"keyId":"\ud83d\ude00"})", true},
      {R"({"keyId":"\ud83d"})", false},
      {R"({"keyId":"\ude00"})", false},
      {R"({"keyId":"\x"})", false},
      {"{\"keyId\":\"a\nb\"}", false},
      {"{\"keyId\":\"\xff\"}", false},
      {"{\"k\xc3\x89yId\":\"a\",\"k\xc3\xa9yid\":\"b\"}", false},
  };
  for (const auto& c : cases) {
    Binding b;
    EXPECT_EQ(DecodeStrictJSON(c.doc, &b).has_value(), c.ok) << c.doc;
  }
}

TEST(StrictJSONTest, RecordsHoldTheirOwnKeysAndTypes) {
  Record r;
  r.ID = "kept";
  r.Sequence = 9;
  ASSERT_TRUE(DecodeStrictJSON(
      R"({"version":1,"kind":"install","binding":{"keyId":"k","version":3},"issuedAt":-5,"key":"AAECAw==","id":null})",
      &r));
  EXPECT_EQ(r.ID, "kept");  // null and absent leave members alone
  EXPECT_EQ(r.Sequence, 9u);
  EXPECT_EQ(r.Binding.KeyID, "k");
  EXPECT_EQ(r.Binding.Version, 3u);
  EXPECT_EQ(r.IssuedAt, -5);
  EXPECT_EQ(r.Key.view(), std::string_view("\0\1\2\3", 4));

  const char* refused[] = {
      R"({"binding":null})",
      R"({"binding":"x"})",
      R"({"binding":{"keyid":"k"}})",
      R"({"binding":{"kind":"install"}})",
      R"({"provenance":{"requestedStrengthBits":"256"}})",
      R"({"sequence":-1})",
      R"({"key":"AAECAw"})",
      R"({"key":"AAECAw=="+"})",
      R"({"key":"AA=CAw=="})",
      R"({"key":"AAEC\nAw=="})",
      R"({"receiptDigests":[null]})",
      R"({"receiptDigests":[1]})",
      R"({"receiptDigests":"a"})",
  };
  for (const char* doc : refused) {
    Record x;
    EXPECT_FALSE(DecodeStrictJSON(doc, &x)) << doc;
  }
}

TEST(StrictJSONTest, WriterOrderAndEscapes) {
  Issuer is;
  Record r = is.install();
  r.ID = "a<b>&\"\\";
  const auto json = RecordJSON(r);
  EXPECT_TRUE(json.view().starts_with(R"({"version":1,"kind":"install","id":"a\u003cb\u003e\u0026\"\\")"))
      << json.view();
  EXPECT_NE(json.view().find(R"("sequence":1,"status":"staged","key":"QkJCQkJC)"), std::string::npos);
  EXPECT_EQ(json.view().find("packageId"), std::string::npos);
  Record back;
  ASSERT_TRUE(DecodeStrictJSON(json.view(), &back));
  EXPECT_EQ(back.ID, r.ID);
  EXPECT_EQ(back.Key.view(), r.Key.view());
  EXPECT_EQ(back.Binding, r.Binding);
}

// ---- keys -------------------------------------------------------------------

TEST(KeyTextTest, RoundTripsAndRefusals) {
  Key k = testing::generate();
  auto pub = PublicKeyPEM(k);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----\n"));
  auto back = ParsePublicKeyPEM(*pub);
  ASSERT_TRUE(back);
  EXPECT_TRUE(platform::jose::samePublicKey(*back, k));
  auto priv = PrivateKeyPEM(k);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto privBack = ParsePrivateKeyPEM(priv->view());
  ASSERT_TRUE(privBack);
  EXPECT_TRUE(privBack->isPrivate());
  EXPECT_TRUE(platform::jose::samePublicKey(*privBack, k));
  EXPECT_FALSE(PrivateKeyPEM(*back));

  EXPECT_TRUE(ParsePublicKeyPEM("issuer key follows\n" + *pub));
  EXPECT_TRUE(ParsePublicKeyPEM(*pub + "\n  \n"));
  EXPECT_FALSE(ParsePublicKeyPEM(*pub + *pub));                // a second block
  EXPECT_FALSE(ParsePublicKeyPEM(*pub + "trailer"));
  EXPECT_FALSE(ParsePrivateKeyPEM(*pub));                      // wrong block type
  EXPECT_FALSE(ParsePublicKeyPEM(priv->view()));
  std::string padded = std::string(4096 - pub->size(), 'x') + "\n" + *pub;
  EXPECT_FALSE(ParsePublicKeyPEM(padded));
  EXPECT_TRUE(ParsePublicKeyPEM(padded.substr(1)));           // 4096 bytes
  std::string withHeader = *pub;
  withHeader.insert(std::string_view("-----BEGIN PUBLIC KEY-----\n").size(), "Comment: x\n\n");
  EXPECT_FALSE(ParsePublicKeyPEM(withHeader));

  auto p256 = PublicKeyPEM(testing::generate(platform::jose::Curve::P256));
  EXPECT_FALSE(p256);  // not written either
  auto der256 = platform::jose::publicKeyDER(testing::generate(platform::jose::Curve::P256));
  ASSERT_TRUE(der256);
  EXPECT_FALSE(ParsePublicKeyPEM(platform::jose::writePem("PUBLIC KEY", *der256).view()));

  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio, rsa), 1);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  EXPECT_FALSE(ParsePublicKeyPEM(std::string(p, static_cast<std::size_t>(n))));
  BIO_free(bio);
  EVP_PKEY_free(rsa);
}

// ---- tokens -------------------------------------------------------------------

Record receipt(const Issuer& is) {
  Record r;
  r.Version = 1;
  r.Kind = "receipt";
  r.ID = "0123456789abcdef0123456789abcdef";
  r.IssuerID = is.binding.GatewayID;
  r.RecipientID = is.issuerID;
  r.Binding = is.binding;
  r.Provenance = DefaultProvenance();
  r.IssuedAt = r.NotBefore = kT0;
  r.ExpiresAt = kT0 + 10;
  r.Sequence = 4;
  r.Status = "staged";
  r.PackageID = "pkg-4";
  r.PackageDigest = std::string(64, 'e');
  return r;
}

std::string part(std::string_view token, int i) {
  std::size_t start = 0;
  for (int k = 0; k < i; ++k) start = token.find('.', start) + 1;
  return std::string(token.substr(start, token.find('.', start) - start));
}

// A JWS made by hand from a header text, a payload text and a signature form.
std::string jws(const Key& key, std::string_view header, std::string_view payload, int sigDelta = 0) {
  const std::string input = platform::base64URLEncode(header) + "." + platform::base64URLEncode(payload);
  auto sig = platform::jose::sign(platform::jose::Algorithm::ES384, key, input);
  if (!sig) std::abort();
  if (sigDelta < 0) sig->resize(sig->size() - 1);
  if (sigDelta > 0) *sig += '\0';
  return input + "." + platform::base64URLEncode(*sig);
}

TEST(JWSTest, SignWritesTheFixedHeaderAndVerifyReadsItBack) {
  Issuer is;
  const Record r = receipt(is);
  auto token = Sign(r, is.receiptKey);
  ASSERT_TRUE(token);
  EXPECT_EQ(*platform::base64URLDecode(part(*token, 0)), R"({"alg":"ES384","typ":"tesk-ppk-receipt+jws"})");
  EXPECT_EQ(platform::base64URLDecode(part(*token, 2))->size(), 96u);
  EXPECT_EQ(*platform::base64URLDecode(part(*token, 1)), RecordJSON(r).view());

  auto back = Verify(*token, is.receiptKey);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, r.ID);
  EXPECT_EQ(back->PackageDigest, r.PackageDigest);
  EXPECT_FALSE(Verify(*token, is.issuerKey));  // another key

  Record bad = r;
  bad.Sequence = 0;
  EXPECT_FALSE(Sign(bad, is.receiptKey));
  EXPECT_FALSE(Sign(is.install(), is.issuerKey));
  EXPECT_TRUE(signRecord(is.install(), is.issuerKey));
  EXPECT_FALSE(Sign(r, *ParsePublicKeyPEM(*PublicKeyPEM(is.receiptKey))));
}

TEST(JWSTest, RefusedTokenForms) {
  Issuer is;
  const Key& k = is.receiptKey;
  const std::string payload(RecordJSON(receipt(is)).view());
  const std::string good = *Sign(receipt(is), k);
  const std::string hdr = R"({"alg":"ES384","typ":"tesk-ppk-receipt+jws"})";
  ASSERT_TRUE(Verify(jws(k, hdr, payload), k));
  ASSERT_TRUE(Verify(jws(k, R"( { "typ" : "tesk-ppk-receipt+jws" , "alg":"ES384" } )", payload), k));

  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"line feed at the end", good + "\n"},
      {"space in front", " " + good},
      {"padded part", part(good, 0) + "=." + part(good, 1) + "." + part(good, 2)},
      {"line break in a part", part(good, 0) + "." + part(good, 1).insert(10, "\n") + "." + part(good, 2)},
      {"four parts", good + "."},
      {"two parts", part(good, 0) + "." + part(good, 1)},
      {"standard alphabet", part(good, 0) + "." + part(good, 1) + "." + part(good, 2) + "+"},
      {"kid member", jws(k, R"({"alg":"ES384","typ":"tesk-ppk-receipt+jws","kid":"1"})", payload)},
      {"alg ES256", jws(k, R"({"alg":"ES256","typ":"tesk-ppk-receipt+jws"})", payload)},
      {"alg none", jws(k, R"({"alg":"none","typ":"tesk-ppk-receipt+jws"})", payload)},
      {"no typ", jws(k, R"({"alg":"ES384"})", payload)},
      {"typ of another kind", jws(k, R"({"alg":"ES384","typ":"tesk-ppk-lifecycle+jws"})", payload)},
      {"duplicate alg", jws(k, R"({"alg":"ES384","ALG":"ES384","typ":"tesk-ppk-receipt+jws"})", payload)},
      {"95-byte signature", jws(k, hdr, payload, -1)},
      {"97-byte signature", jws(k, hdr, payload, +1)},
      {"payload with extra member", jws(k, hdr, payload.substr(0, payload.size() - 1) + R"(,"x":1})")},
      {"payload breaking a rule", jws(k, hdr, std::string(RecordJSON([&] { auto r = receipt(is); r.Sequence = 0; return r; }()).view()))},
      {"changed payload", part(good, 0) + "." + platform::base64URLEncode(payload + " ") + "." + part(good, 2)},
      {"bare install record", *signRecord(is.install(), k)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.token, k)) << c.name;

  // Unused low bits of the last character must be zero.
  std::string sig = part(good, 2);
  ASSERT_EQ(sig.size() % 4, 0u);  // 96 bytes: 128 characters, no spare bits
  std::string hdrPart = part(good, 0);
  if (hdrPart.size() % 4 != 0) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    hdrPart.back() = alphabet[alphabet.find(hdrPart.back()) | 1];
    EXPECT_FALSE(Verify(hdrPart + "." + part(good, 1) + "." + sig, k));
  }
}

TEST(JWETest, UnsealAndRefusedPackages) {
  Issuer is;
  const Record inst = is.install();
  const std::string good = is.seal(inst);
  auto opened = Unseal(good, is.kek, is.issuerKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Key.view(), inst.Key.view());
  EXPECT_EQ(opened->ID, inst.ID);

  // A header with spaces (as some libraries write it) is read: the additional
  // data is the part as received.
  testing::SealForm spaced;
  spaced.header = R"({"alg": "dir", "enc": "A256GCM", "typ": "tesk-ppk-install+jwe", "cty": "tesk-ppk-install+jws"})";
  EXPECT_TRUE(Unseal(is.seal(inst, spaced), is.kek, is.issuerKey));

  struct Case {
    const char* name;
    std::string token;
  };
  testing::SealForm withKey, iv16, zip, kid, alg, enc, typ, cty, missing;
  withKey.encryptedKey = "k";
  iv16.ivBytes = 16;
  zip.header = R"({"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jwe","cty":"tesk-ppk-install+jws","zip":"DEF"})";
  kid.header = R"({"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jwe","cty":"tesk-ppk-install+jws","kid":"1"})";
  alg.header = R"({"alg":"A256KW","enc":"A256GCM","typ":"tesk-ppk-install+jwe","cty":"tesk-ppk-install+jws"})";
  enc.header = R"({"alg":"dir","enc":"A128GCM","typ":"tesk-ppk-install+jwe","cty":"tesk-ppk-install+jws"})";
  typ.header = R"({"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jws","cty":"tesk-ppk-install+jws"})";
  cty.header = R"({"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jwe","cty":"JWT"})";
  missing.header = R"({"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jwe"})";
  Issuer other;
  const Case cases[] = {
      {"non-empty encrypted key", is.seal(inst, withKey)},
      {"16-byte IV", is.seal(inst, iv16)},
      {"zip member", is.seal(inst, zip)},
      {"kid member", is.seal(inst, kid)},
      {"key wrapping", is.seal(inst, alg)},
      {"AES-128", is.seal(inst, enc)},
      {"typ", is.seal(inst, typ)},
      {"cty", is.seal(inst, cty)},
      {"no cty", is.seal(inst, missing)},
      {"six parts", good + "."},
      {"trailing line feed", good + "\n"},
      {"sealed receipt", is.sealText(*Sign(receipt(is), is.receiptKey))},
      {"sealed lifecycle", is.sealText(is.sign(is.lifecycle(inst, good, "revoked", 2)))},
      {"signed by another issuer", is.sealText(*signRecord(inst, other.issuerKey))},
      {"plaintext not a token", is.sealText("hello")},
      {"sealed under another key", other.seal(inst)},
      {"tag cut", good.substr(0, good.rfind('.') + 1) + part(good, 4).substr(0, 20)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Unseal(c.token, is.kek, is.issuerKey)) << c.name;
  EXPECT_FALSE(Unseal(good, platform::SecretBytes(std::string(16, '\x5a')), is.issuerKey));
  EXPECT_FALSE(Unseal(good, is.kek, is.receiptKey));
  EXPECT_FALSE(Verify(good, is.issuerKey));  // a package is no JWS
}

}  // namespace
}  // namespace kiv::ppkexchange
