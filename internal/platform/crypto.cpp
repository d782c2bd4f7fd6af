#include "platform/crypto.h"
#include "platform/crypto_md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace kiv::platform {

namespace {

const unsigned char* bytes(std::string_view s) {
  // OpenSSL treats a null pointer differently from an empty buffer in places
  // (an HMAC with a null key means "reuse the previous key").
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// The digest of the concatenation of `parts`, without copying them together
// first (a shared secret need not be copied beside the data it keys).
std::string digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  if (key.size() > INT_MAX) std::abort();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, bytes(key), static_cast<int>(key.size()), bytes(data), data.size(), out, &len) == nullptr)
    std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    clear();
    b_ = o.b_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    b_ = std::move(o.b_);
    o.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  b_.clear();
}

void SecretBytes::resize(std::size_t n) {
  if (n <= b_.size()) {
    OPENSSL_cleanse(b_.data() + n, b_.size() - n);
    b_.resize(n);
    return;
  }
  if (n <= b_.capacity()) {
    b_.resize(n);
    return;
  }
  // Grow into a fresh buffer ourselves so the old one is zeroed before it is freed.
  std::vector<std::uint8_t> grown;
  grown.reserve(n);
  grown.assign(b_.begin(), b_.end());
  grown.resize(n);
  clear();
  b_ = std::move(grown);
}

void SecretBytes::append(std::string_view s) {
  const std::size_t old = b_.size();
  if (old + s.size() > b_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(old + s.size(), 2 * b_.capacity()));
    grown.assign(b_.begin(), b_.end());
    clear();
    b_ = std::move(grown);
  }
  b_.insert(b_.end(), s.begin(), s.end());
}

void wipe(std::string& s) {
  // Zero the whole buffer, including bytes beyond the size left from earlier content.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), {data}); }

std::string hmacSha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }

// MD5 lives in the default provider; its absence is a broken installation.
std::string md5(std::initializer_list<std::string_view> parts) { return digest(EVP_md5(), parts); }

std::string hmacMD5(std::string_view key, std::string_view data) { return hmac(EVP_md5(), key, data); }

Result<SecretBytes> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 std::size_t length) {
  if (iterations < 1 || length == 0 || length > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX)
    return fail("invalid key derivation parameters");
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes(password)),
                        static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1)
    return fail("key derivation failed");
  return out;
}

Result<std::string> randomBytes(std::size_t n) {
  if (n > INT_MAX) return fail("too many random bytes requested");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("the system's random source failed");
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytes(a), bytes(b), a.size()) == 0;
}

}  // namespace kiv::platform
