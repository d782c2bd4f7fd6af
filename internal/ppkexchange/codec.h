#pragma once
// The outside forms of the PPK exchange: P-384 keys as PEM text, the strict
// JSON reader and compact writer of every PPK document, signed records as
// compact JWS (ES384) and the issuer's sealed install package as compact JWE
// ("dir", A256GCM) under the device key-encryption key. Every failure is
// ErrInvalid; secrets handled on the way are overwritten with zeros.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/jose.h"
#include "ppkexchange/types.h"

namespace kiv::ppkexchange {

using Key = platform::jose::Key;

// Key texts: "PUBLIC KEY" (SubjectPublicKeyInfo) and "PRIVATE KEY" (PKCS #8)
// blocks of a P-384 key; read back from at most 4096 bytes, the first block
// only, without header lines and with nothing but white space after it.
Result<std::string> PublicKeyPEM(const Key& key);
Result<platform::SecretBytes> PrivateKeyPEM(const Key& key);
Result<Key> ParsePublicKeyPEM(std::string_view pem);
Result<Key> ParsePrivateKeyPEM(std::string_view pem);

// The JSON members of a record, as the strict reader and the writer see them.
// Each record type T offers `void strictFields(T&, StrictFields&)` naming its
// members with their JSON keys and kinds.
class StrictFields {
 public:
  enum class Kind { Text, Bytes, SecretBytes, Int64, UInt64, Texts, Record };
  struct Field {
    std::string_view key;
    Kind kind;
    void* target;
    void (*describe)(void*, StrictFields&);  // Record only
  };

  void text(std::string_view key, std::string& v) { add({key, Kind::Text, &v, nullptr}); }
  // Standard base64 with padding in JSON.
  void bytes(std::string_view key, std::string& v) { add({key, Kind::Bytes, &v, nullptr}); }
  void bytes(std::string_view key, platform::SecretBytes& v) {
    add({key, Kind::SecretBytes, &v, nullptr});
  }
  void integer(std::string_view key, std::int64_t& v) { add({key, Kind::Int64, &v, nullptr}); }
  void integer(std::string_view key, std::uint64_t& v) { add({key, Kind::UInt64, &v, nullptr}); }
  void texts(std::string_view key, std::vector<std::string>& v) {
    add({key, Kind::Texts, &v, nullptr});
  }
  template <class T>
  void record(std::string_view key, T& v) {
    add({key, Kind::Record, &v, [](void* p, StrictFields& f) { strictFields(*static_cast<T*>(p), f); }});
  }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  void add(Field f) { fields_.push_back(f); }
  std::vector<Field> fields_;
};

void strictFields(Binding& b, StrictFields& f);
void strictFields(Provenance& p, StrictFields& f);
void strictFields(Record& r, StrictFields& f);

// The strict reader on a described destination: 1 to 32768 bytes; depth at most
// 8, 64 members or elements a container; member names unique ignoring case;
// every name exactly one of the destination's keys; numbers as written
// (integers only, no sign on unsigned members); bytes as padded standard base64;
// an absent member, or null for a member that is not a record, left as it was.
Status strictJSON(std::string_view data, void* dst, void (*describe)(void*, StrictFields&));

template <class T>
Status DecodeStrictJSON(std::string_view data, T* dst) {
  if (dst == nullptr) return std::unexpected(ErrInvalid);
  return strictJSON(data, dst, [](void* p, StrictFields& f) { strictFields(*static_cast<T*>(p), f); });
}

// Compact JSON of a described record, members in the order they are named;
// the members whose keys `omitEmpty` lists are left out while empty. The text
// may hold secrets: it comes back as bytes that clear themselves.
platform::SecretBytes encodeJSON(void* src, void (*describe)(void*, StrictFields&),
                                 std::initializer_list<std::string_view> omitEmpty);
template <class T>
platform::SecretBytes EncodeJSON(const T& v, std::initializer_list<std::string_view> omitEmpty = {}) {
  // The writer only reads through the description.
  return encodeJSON(const_cast<T*>(&v),
                    [](void* p, StrictFields& f) { strictFields(*static_cast<T*>(p), f); },
                    omitEmpty);
}

// A record in its signed form: its compact JSON with the optional members left
// out when empty.
platform::SecretBytes RecordJSON(const Record& r);

// "tesk-ppk-" + kind + "+jws".
std::string typ(std::string_view kind);

// JWS compact serialization of a record that passes ValidateStructure, signed
// with ES384 under the header {"alg":"ES384","typ":typ(kind)}. Sign refuses
// install records, which travel only sealed.
Result<std::string> Sign(const Record& r, const Key& key);
// The record of a JWS token whose header, signature and payload pass every rule
// and whose signature verifies with `key`. Verify refuses install records.
Result<Record> Verify(std::string_view token, const Key& key);
// The install record inside a sealed package: the JWE is opened with `kek` as
// the content key, its plaintext must be an install JWS signed by `issuer`.
Result<Record> Unseal(std::string_view token, const platform::SecretBytes& kek, const Key& issuer);

// Signing and verification without the guard on install records: the issuer's
// side of the exchange (and this library's tests) seals what signRecord makes.
Result<std::string> signRecord(const Record& r, const Key& key);
Result<Record> verifyRecord(std::string_view token, const Key& key);

}  // namespace kiv::ppkexchange
