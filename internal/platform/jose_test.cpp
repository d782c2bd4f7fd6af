/*
 * Drives the JOSE primitives end to end, mostly with keys generated during the run, so the checks
 * are round trips and refusals; AES-GCM and SHA-384 are compared with fixed known answers instead.
 * The helpers build the inputs: some wrap a fallible call, record a test failure and hand back an
 * empty value, while others turn a private key into a published key entry or sign a compact token.
 * The token tests sign with the private key and verify against the entry made from its public
 * half. Refusal cases usually start from a valid input and change one thing, so that a single rule
 * decides the outcome.
 */
#include "platform/jose.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace kiv::platform::jose {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so compile only in void
// functions; a bad literal is reported and the test goes on with an empty string.
std::string unhex(std::string_view h) {
  auto b = hexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : std::string();
}

// On failure the caller gets an empty Key, which the operations under test are then expected to
// refuse.
Key mustGenerate(Curve c) {
  auto k = generateKey(c);
  EXPECT_TRUE(k);
  return k ? std::move(*k) : Key();
}

std::string mustPublicDER(const Key& k) {
  auto d = publicKeyDER(k);
  EXPECT_TRUE(d);
  return d ? *d : std::string();
}

TEST(JoseTest, KeysRoundTripThroughDER) {
  Key k = mustGenerate(Curve::P384);
  ASSERT_TRUE(k.isPrivate());
  auto priv = privateKeyDER(k);
  ASSERT_TRUE(priv);
  auto back = parsePrivateKeyDER(Curve::P384, priv->view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isPrivate());
  EXPECT_TRUE(samePublicKey(k, *back));

  auto pub = parsePublicKeyDER(Curve::P384, mustPublicDER(k));
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->isPrivate());
  EXPECT_TRUE(samePublicKey(k, *pub));
  EXPECT_FALSE(samePublicKey(*pub, mustGenerate(Curve::P384)));
  // Compares encodings byte for byte, so parsing and writing again must not change the form of the
  // point.
  EXPECT_EQ(mustPublicDER(*pub), mustPublicDER(k));
  // A public key is not a private one.
  EXPECT_FALSE(privateKeyDER(*pub));
}

TEST(JoseTest, RefusesKeysOfOtherKindsAndForms) {
  Key p256 = mustGenerate(Curve::P256);
  const std::string spki256 = mustPublicDER(p256);
  EXPECT_FALSE(parsePublicKeyDER(Curve::P384, spki256));
  EXPECT_TRUE(parsePublicKeyDER(Curve::P256, spki256));
  auto priv256 = privateKeyDER(p256);
  ASSERT_TRUE(priv256);
  EXPECT_FALSE(parsePrivateKeyDER(Curve::P384, priv256->view()));

  // The RSA key is encoded as well-formed SubjectPublicKeyInfo, so it is the key type and not
  // broken DER that must be refused.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(rsa, &buf);
  ASSERT_GT(n, 0);
  EXPECT_FALSE(parsePublicKeyDER(Curve::P384, std::string(reinterpret_cast<char*>(buf), n)));
  OPENSSL_free(buf);
  EVP_PKEY_free(rsa);

  const std::string spki = mustPublicDER(mustGenerate(Curve::P384));
  EXPECT_FALSE(parsePublicKeyDER(Curve::P384, spki + '\0'));  // trailing byte
  EXPECT_FALSE(parsePublicKeyDER(Curve::P384, spki.substr(0, spki.size() - 1)));
  EXPECT_FALSE(parsePublicKeyDER(Curve::P384, ""));
  // A point moved off the curve.
  std::string off = spki;
  // The last byte is the low byte of Y. For one X only Y and p − Y lie on the curve, so a
  // neighbouring value is, but for a negligible chance, on neither; the length and the DER stay
  // intact.
  off[off.size() - 1] = static_cast<char>(off[off.size() - 1] ^ 1);
  EXPECT_FALSE(parsePublicKeyDER(Curve::P384, off));
}

TEST(JoseTest, RefusesPrivateKeyWhosePublicPointIsAnotherKeys) {
  Key a = mustGenerate(Curve::P384), b = mustGenerate(Curve::P384);
  auto der = privateKeyDER(a);
  ASSERT_TRUE(der);
  // The uncompressed point (0x04 ‖ X ‖ Y) is the last 97 bytes of SPKI and sits
  // inside the ECPrivateKey too: put b's point in its place.
  const std::string pa = mustPublicDER(a).substr(mustPublicDER(a).size() - 97);
  const std::string pb = mustPublicDER(b).substr(mustPublicDER(b).size() - 97);
  std::string mixed(der->view());
  const auto at = mixed.find(pa);
  ASSERT_NE(at, std::string::npos);
  // Both points are 97 bytes (1 + 48 + 48), so every DER length stays right and only the
  // comparison of d·G with the stored point can refuse the result.
  mixed.replace(at, pa.size(), pb);
  EXPECT_FALSE(parsePrivateKeyDER(Curve::P384, mixed));
  EXPECT_TRUE(parsePrivateKeyDER(Curve::P384, der->view()));
}

TEST(JoseTest, ES384SignaturesAreFixedSizeAndVerify) {
  Key k = mustGenerate(Curve::P384);
  auto pub = publicKey(k);
  ASSERT_TRUE(pub);
  for (int i = 0; i < 8; ++i) {  // short r or s values must still be padded
    auto sig = sign(Algorithm::ES384, k, "header.payload");
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 96u);
    EXPECT_TRUE(verify(Algorithm::ES384, *pub, "header.payload", *sig));
    EXPECT_TRUE(verify(Algorithm::ES384, k, "header.payload", *sig));
    EXPECT_FALSE(verify(Algorithm::ES384, *pub, "header.payloaD", *sig));
    std::string bad = *sig;
    // Bytes 0 to 47 hold r and 48 to 95 hold s, so this flips one bit of s and leaves the size at
    // 96.
    bad[50] = static_cast<char>(bad[50] ^ 0x40);
    EXPECT_FALSE(verify(Algorithm::ES384, *pub, "header.payload", bad));
    EXPECT_FALSE(verify(Algorithm::ES384, *pub, "header.payload", sig->substr(0, 95)));
    EXPECT_FALSE(verify(Algorithm::ES384, *pub, "header.payload", *sig + '\0'));
    // Zero bytes at either end must not be taken for padding: 97 bytes are refused just as 95 are.
    EXPECT_FALSE(verify(Algorithm::ES384, *pub, "header.payload", '\0' + *sig));
  }
  EXPECT_FALSE(verify(Algorithm::ES384, mustGenerate(Curve::P384), "header.payload",
                      *sign(Algorithm::ES384, k, "header.payload")));
  EXPECT_FALSE(sign(Algorithm::ES384, *pub, "x"));                      // no private half
  EXPECT_FALSE(sign(Algorithm::ES384, mustGenerate(Curve::P256), "x"));  // wrong curve
  // The signature has the right size and nonzero halves, which leaves the empty key as the reason
  // for refusal.
  EXPECT_FALSE(verify(Algorithm::ES384, Key(), "x", std::string(96, '\1')));
}

TEST(JoseTest, AesGcmKnownAnswerAndTampering) {
  // The GCM specification's test case 16 (256-bit key, additional data).
  const SecretBytes key(unhex("fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647"));
  const std::string iv = unhex("cafebabefacedbaddecaf888");
  const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes, so the last AES block is a partial one and the ciphertext must come out at 60 bytes
  // as well.
  const std::string pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b39");
  auto sealed = aes256GcmSeal(key, iv, aad, pt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hexEncode(sealed->ciphertext),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
            "56828838c5f61e6393ba7a0abcc9f662");
  EXPECT_EQ(hexEncode(sealed->tag), "76fc6ece0f4e1768cddf8853bb2d551b");

  auto opened = aes256GcmOpen(key, iv, aad, sealed->ciphertext, sealed->tag);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), pt);

  std::string tag = sealed->tag;
  tag[0] = static_cast<char>(tag[0] ^ 1);
  EXPECT_FALSE(aes256GcmOpen(key, iv, aad, sealed->ciphertext, tag));
  EXPECT_FALSE(aes256GcmOpen(key, iv, aad + "x", sealed->ciphertext, sealed->tag));
  EXPECT_FALSE(aes256GcmOpen(key, iv, aad, sealed->ciphertext, sealed->tag.substr(0, 15)));
  // A 16-byte key would be valid for AES-128; here only 32 bytes will do.
  EXPECT_FALSE(aes256GcmOpen(SecretBytes(std::string(16, 'k')), iv, aad, sealed->ciphertext,
                             sealed->tag));
  // GCM itself defines other nonce lengths, but this interface takes 12 bytes only.
  EXPECT_FALSE(aes256GcmSeal(key, std::string(16, 'i'), aad, pt));
}

TEST(JoseTest, Sha384KnownAnswer) {
  EXPECT_EQ(hexEncode(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
            "34c825a7");
}

TEST(JoseTest, PemBlocks) {
  const std::string der = "\x30\x03\x02\x01\x05";
  const SecretBytes pem = writePem("PUBLIC KEY", der);
  EXPECT_EQ(pem.view(), "-----BEGIN PUBLIC KEY-----\nMAMCAQU=\n-----END PUBLIC KEY-----\n");

  // `rest` is a string_view, so the text is kept in a local that outlives the block.
  const std::string text = "leading words\n" + std::string(pem.view()) + " \n";
  auto b = readPem(text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "PUBLIC KEY");
  EXPECT_FALSE(b->hasHeaders);
  EXPECT_EQ(b->der.view(), der);
  EXPECT_EQ(b->rest, " \n");

  // Header lines do not make the block malformed; they are reported through hasHeaders, and the
  // caller decides.
  auto h = readPem("-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n\nMAMCAQU=\n-----END PUBLIC KEY-----\n");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->hasHeaders);

  // 64 characters a line.
  const SecretBytes longer = writePem("X", std::string(100, 'a'));
  // 100 bytes become 136 base64 characters, split into lines of 64, 64 and 8. The view starts
  // after the BEGIN line, so the first line feed sits at index 64.
  const auto firstLine = longer.view().substr(std::string_view("-----BEGIN X-----\n").size());
  EXPECT_EQ(firstLine.find('\n'), 64u);
  EXPECT_EQ(writePem("X", "").view(), "-----BEGIN X-----\n-----END X-----\n");

  EXPECT_FALSE(readPem("no block here"));
  // The labels of the BEGIN and END lines must agree.
  EXPECT_FALSE(readPem("-----BEGIN PUBLIC KEY-----\nMAMCAQU=\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(readPem("-----BEGIN PUBLIC KEY-----\nMA*CAQU=\n-----END PUBLIC KEY-----\n"));
}

// A compact JWS over `payload` with the header members given.
std::string compact(const json::Value& header, std::string_view payload, Algorithm alg, const Key& key) {
  // The header and `alg` are independent, so a test can sign with one algorithm and name another
  // in the header.
  const std::string input = base64URLEncode(json::encode(header)) + "." + base64URLEncode(payload);
  auto sig = sign(alg, key, input);
  EXPECT_TRUE(sig);
  return input + "." + base64URLEncode(sig ? *sig : "");
}

// Passing the key through publicJWK and parseJWK leaves only its public half, read the way a
// published key would be. An empty `alg` sets no limit on the entry.
JWK published(const Key& priv, std::string kid, std::string alg = "") {
  auto jwk = publicJWK(priv);
  EXPECT_TRUE(jwk);
  auto key = parseJWK(*jwk);
  EXPECT_TRUE(key) << jwk->dump();
  return {.kid = std::move(kid), .use = "sig", .alg = std::move(alg), .key = key ? std::move(*key) : Key()};
}

TEST(JoseTest, CompactJWSWithPublishedKeys) {
  auto rsaKey = generateRSAKey(2048);
  ASSERT_TRUE(rsaKey);
  const Key rsa = std::move(*rsaKey), ec = mustGenerate(Curve::P256), ec384 = mustGenerate(Curve::P384);
  // Key is move-only, so the entries are pushed one by one; an initializer list would have to copy
  // them.
  std::vector<JWK> keys;
  keys.push_back(published(rsa, "r1", "RS256"));
  keys.push_back(published(ec, "e1"));
  keys.push_back(published(ec384, "e2"));
  ASSERT_EQ(keys[0].key.type(), KeyType::RSA);
  // ES384 is left out although the set holds a P-384 key, so the "algorithm not allowed" case
  // fails on this list and not for want of a key.
  const std::vector<Algorithm> oidc{Algorithm::RS256, Algorithm::ES256};

  // `alg` and `key` make the signature, while `header` is what the token claims.
  struct Case {
    const char* name;
    json::Value header;
    Algorithm alg;
    const Key* key;
    bool ok;
  };
  // The refused tokens carry real signatures, most of them by a key in the set. With "kid of
  // another key" the signature would verify with e1, but the kid names r1 and no other key may be
  // tried.
  const Case cases[] = {
      {"RS256 by kid", {{"alg", "RS256"}, {"kid", "r1"}}, Algorithm::RS256, &rsa, true},
      {"ES256 without kid", {{"alg", "ES256"}}, Algorithm::ES256, &ec, true},
      {"ES256 by kid", {{"alg", "ES256"}, {"kid", "e1"}, {"typ", "JWT"}}, Algorithm::ES256, &ec, true},
      {"kid of another key", {{"alg", "ES256"}, {"kid", "r1"}}, Algorithm::ES256, &ec, false},
      {"unknown kid", {{"alg", "RS256"}, {"kid", "gone"}}, Algorithm::RS256, &rsa, false},
      {"algorithm not allowed", {{"alg", "ES384"}, {"kid", "e2"}}, Algorithm::ES384, &ec384, false},
      {"header names another algorithm", {{"alg", "ES256"}}, Algorithm::RS256, &rsa, false},
      {"none", {{"alg", "none"}}, Algorithm::ES256, &ec, false},
      {"crit", {{"alg", "ES256"}, {"crit", {"exp"}}}, Algorithm::ES256, &ec, false},
      {"kid not a text", {{"alg", "ES256"}, {"kid", 1}}, Algorithm::ES256, &ec, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = verifyCompact(compact(c.header, "{\"sub\":\"a\"}", c.alg, *c.key), keys, oidc);
    EXPECT_EQ(payload.has_value(), c.ok);
    if (payload) {
      EXPECT_EQ(*payload, "{\"sub\":\"a\"}");
    }
  }

  // A key limited to RS256 does not serve ES256; a changed payload or signature fails.
  const std::string good = compact({{"alg", "RS256"}, {"kid", "r1"}}, "{}", Algorithm::RS256, rsa);
  EXPECT_TRUE(verifyCompact(good, keys, oidc));
  // The first payload character is replaced by another of the base64url alphabet: "e30" becomes
  // "A30", which still decodes, so the signature check has to catch it.
  std::string changed = good;
  char& c = changed[changed.find('.') + 1];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyCompact(changed, keys, oidc));
  // A 2048-bit signature is 256 bytes or 342 characters; without the last two, 340 characters
  // still decode cleanly, to 255 bytes.
  EXPECT_FALSE(verifyCompact(good.substr(0, good.size() - 2), keys, oidc));
  EXPECT_FALSE(verifyCompact(good + ".x", keys, oidc));
  std::vector<JWK> limited;
  // The curve fits ES256 and the signature is genuine; the entry's "alg" alone rules the key out.
  limited.push_back(published(ec, "e1", "ES384"));
  EXPECT_FALSE(verifyCompact(compact({{"alg", "ES256"}}, "{}", Algorithm::ES256, ec), limited, oidc));
}

TEST(JoseTest, JWKAndKeySetRules) {
  const Key ec = mustGenerate(Curve::P256);
  auto jwk = publicJWK(ec);
  ASSERT_TRUE(jwk);
  // Copies the valid key and sets a single member, so each refusal below has one cause.
  auto with = [&](const char* name, json::Value v) {
    json::Value j = *jwk;
    j[name] = std::move(v);
    return j;
  };
  EXPECT_TRUE(parseJWK(*jwk));
  // The value is only borrowed from "x"; the presence of "d" is what counts.
  EXPECT_FALSE(parseJWK(with("d", (*jwk)["x"])));  // private member
  EXPECT_FALSE(parseJWK(with("crv", "P-521")));
  // P-256 coordinates are 32 bytes, P-384 ones 48.
  EXPECT_FALSE(parseJWK(with("crv", "P-384")));  // coordinates of the wrong size
  EXPECT_FALSE(parseJWK(with("x", base64URLEncode(std::string(32, '\x01')))));  // not on the curve
  EXPECT_FALSE(parseJWK(with("kty", "oct")));
  EXPECT_FALSE(parseJWK(json::Value::array()));

  // 1024-bit RSA is too small: built from OpenSSL directly, as generateRSAKey refuses it.
  EVP_PKEY* small = EVP_RSA_gen(1024);
  ASSERT_NE(small, nullptr);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(small, "n", &n), 1);
  // BN_bn2bin writes big-endian bytes without leading zeros, the form "n" takes in a JSON Web Key;
  // 1024 bits give 128 bytes.
  std::string nb(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
  BN_free(n);
  EVP_PKEY_free(small);
  // "AQAB" is 65537, an ordinary exponent, so the size of "n" decides.
  EXPECT_FALSE(parseJWK(json::Value{{"kty", "RSA"}, {"n", base64URLEncode(nb)}, {"e", "AQAB"}}));

  // A key set keeps the signing keys of kinds it knows and skips the rest.
  json::Value enc = *jwk;
  enc["use"] = "enc";
  // Only the first of the four entries survives: it has no "use", which counts as usable for
  // signing.
  const json::Value set{{"keys", {*jwk, enc, {{"kty", "oct"}, {"k", "c2VjcmV0"}}, with("crv", "P-521")}}};
  auto keys = parseJWKS(json::encode(set));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_FALSE(parseJWKS("{\"keys\":{}}"));
  EXPECT_FALSE(parseJWKS("[]"));
  // An entry that is no object fails the whole set, unlike a well-formed key of an unsupported
  // kind, which is skipped.
  EXPECT_FALSE(parseJWKS("{\"keys\":[1]}"));
}

}  // namespace
}  // namespace kiv::platform::jose
