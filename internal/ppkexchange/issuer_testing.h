#pragma once
// Test side of the exchange: an issuer that makes install records, seals them
// into packages and signs lifecycle records, with the appliance's keys beside
// it, so tests and benchmarks can walk a receiver through its states without
// the outside issuer. Token forms can be bent to build refusal cases.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/encoding.h"
#include "platform/jose.h"
#include "ppkexchange/codec.h"
#include "ppkexchange/receiver.h"

namespace kiv::ppkexchange::testing {

inline Key generate(platform::jose::Curve c = platform::jose::Curve::P384) {
  auto k = platform::jose::generateKey(c);
  if (!k) std::abort();
  return std::move(*k);
}

inline constexpr std::int64_t kT0 = 1'800'000'000;  // a fixed "now" for the tests
inline TimePoint at(std::int64_t unix) {
  return TimePoint(std::chrono::seconds(unix));
}

// How a package is put together; the defaults make a valid one.
struct SealForm {
  std::string header = R"({"alg":"dir","enc":"A256GCM","typ":"tesk-ppk-install+jwe","cty":"tesk-ppk-install+jws"})";
  std::string encryptedKey;  // the second part, as text
  std::size_t ivBytes = 12;
};

struct Issuer {
  Key issuerKey = generate();
  Key receiptKey = generate();
  platform::SecretBytes kek{std::string(32, '\x5a')};
  std::string issuerID = "issuer-1";
  Binding binding{"kiv-key-1", "client-1", "gateway-1", "vpn.example.net", "inner", 1};

  ReceiverState receiver() const {
    auto s = NewReceiver(binding, binding.GatewayID, issuerID, issuerKey, receiptKey, kek);
    if (!s) std::abort();
    return std::move(*s);
  }

  Record install(std::uint64_t sequence = 1, std::int64_t notBefore = kT0 - 100,
                 std::int64_t expiresAt = kT0 + 100'000) const {
    Record r;
    r.Version = 1;
    r.Kind = "install";
    r.ID = "pkg-" + std::to_string(sequence);
    r.IssuerID = issuerID;
    r.RecipientID = binding.GatewayID;
    r.Binding = binding;
    r.Provenance = DefaultProvenance();
    r.IssuedAt = notBefore;
    r.NotBefore = notBefore;
    r.ExpiresAt = expiresAt;
    r.Sequence = sequence;
    r.Status = "staged";
    r.Key = platform::SecretBytes(std::string(32, static_cast<char>('A' + sequence % 26)));
    return r;
  }

  std::string sealText(std::string_view plaintext, const SealForm& f = {}) const {
    const std::string h64 = platform::base64URLEncode(f.header);
    const std::string iv(f.ivBytes, '\x07');
    auto sealed = platform::jose::aes256GcmSeal(kek, iv.substr(0, 12), h64, plaintext);
    if (!sealed || f.ivBytes < 12) std::abort();
    return h64 + "." + platform::base64URLEncode(f.encryptedKey) + "." +
           platform::base64URLEncode(iv) + "." + platform::base64URLEncode(sealed->ciphertext) +
           "." + platform::base64URLEncode(sealed->tag);
  }

  std::string seal(const Record& r, const SealForm& f = {}) const {
    auto jws = signRecord(r, issuerKey);
    if (!jws) std::abort();
    return sealText(*jws, f);
  }

  // A lifecycle record for the package `pkgToken` of `install`.
  Record lifecycle(const Record& install, std::string_view pkgToken, std::string_view status,
                   std::uint64_t sequence, std::string_view receiptDigest = "") const {
    Record r;
    r.Version = 1;
    r.Kind = "lifecycle";
    r.ID = "life-" + std::to_string(sequence);
    r.IssuerID = issuerID;
    r.RecipientID = binding.GatewayID;
    r.Binding = binding;
    r.Provenance = DefaultProvenance();
    r.IssuedAt = install.IssuedAt + static_cast<std::int64_t>(sequence);
    r.NotBefore = r.IssuedAt;
    r.ExpiresAt = install.ExpiresAt;
    r.Sequence = sequence;
    r.Status = std::string(status);
    r.PackageID = install.ID;
    r.PackageDigest = Digest(pkgToken);
    if (status == "active")
      r.ReceiptDigests = {std::string(receiptDigest), std::string(64, 'f')};
    return r;
  }

  std::string sign(const Record& r) const {
    auto t = signRecord(r, issuerKey);
    if (!t) std::abort();
    return *t;
  }
};

}  // namespace kiv::ppkexchange::testing
