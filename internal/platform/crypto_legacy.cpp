#include "platform/crypto_legacy.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace kiv::platform {

namespace {

// Loaded once for the life of the process. Loading a provider by hand switches
// off the automatic default provider of that context, so the default provider is
// loaded beside the legacy one to keep the context whole.
EVP_MD* md4Digest() {
  static EVP_MD* md = []() -> EVP_MD* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr ||
        OSSL_PROVIDER_load(ctx, "default") == nullptr)
      return nullptr;
    return EVP_MD_fetch(ctx, "MD4", nullptr);
  }();
  return md;
}

}  // namespace

Result<SecretBytes> md4(std::string_view data) {
  EVP_MD* md = md4Digest();
  if (md == nullptr) return fail("MD4 is not available (OpenSSL legacy provider)");
  static const unsigned char empty = 0;
  const auto* in =
      data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
  SecretBytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(in, data.size(), out.data(), &len, md, nullptr) != 1)
    return fail("MD4 digest failed");
  out.resize(len);
  return out;
}

}  // namespace kiv::platform
