/*
 * Computes MD5 and HMAC-MD5 through OpenSSL and returns the raw digest bytes. Neither function has
 * an error result: a failing OpenSSL call aborts the process, so callers never receive a partial
 * digest.
 */
#include "platform/crypto_md5.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace kiv::platform {

namespace {

const unsigned char* bytes(std::string_view s) {
  // A null key would make HMAC reuse the previous one.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string md5(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // MD5 lives in the default provider; its absence is a broken installation.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) std::abort();
  // Feeding the parts in order gives the digest of their concatenation; an empty part adds
  // nothing.
  for (auto p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacMD5(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key would be cut or turn negative in the cast
  // below.
  if (key.size() > INT_MAX) std::abort();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_md5(), bytes(key), static_cast<int>(key.size()), bytes(data), data.size(), md,
           &len) == nullptr)
    std::abort();
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace kiv::platform
