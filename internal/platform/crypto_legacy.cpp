#include "platform/crypto_legacy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>

namespace kiv::platform {

namespace {

std::atomic<bool> builtInModules{false};
// Held for the life of the process, as the legacy context is.
OSSL_PROVIDER* defaultProvider = nullptr;

// Loaded once for the life of the process. Loading a provider by hand switches
// off the automatic default provider of that context, so the default provider is
// loaded beside the legacy one to keep the context whole.
EVP_MD* md4Digest() {
  static EVP_MD* md = []() -> EVP_MD* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (builtInModules &&
        OSSL_PROVIDER_set_default_search_path(ctx, OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) != 1)
      return nullptr;
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr ||
        OSSL_PROVIDER_load(ctx, "default") == nullptr)
      return nullptr;
    return EVP_MD_fetch(ctx, "MD4", nullptr);
  }();
  return md;
}

}  // namespace

Status initOpenSSLWithoutConfiguration() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    return fail("cannot initialise OpenSSL");
  // Loaded by hand, the default provider does not depend on the automatic
  // fallback of a context that no configuration named any provider for.
  if (defaultProvider == nullptr) defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  if (defaultProvider == nullptr) return fail("cannot load the OpenSSL default provider");
  builtInModules = true;
  return {};
}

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
