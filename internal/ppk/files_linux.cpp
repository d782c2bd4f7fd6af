/*
 * Narrows the platform's private-file functions to the errors of kiv-ppk and defines the encrypted
 * record that the stores are made of. A store is two files: the record itself and a raw 32-byte
 * key beside it with the suffix ".key". Writers call createStoreKey, then sealRecord and
 * atomicPrivate; readers call storeKey, readPrivate and openRecord, with the same label on both
 * sides. Writers hold the lock from lockStore across the whole sequence, since the functions here
 * do not take it themselves.
 */
#include "ppk/files_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/jose.h"
#include "platform/secret_input.h"

namespace kiv::ppk {

namespace jose = platform::jose;
using platform::SecretBytes;

platform::Error errState() { return platform::Error(std::string(kStateInvalid.name), kStateInvalid); }
platform::Error errBusy() { return platform::Error(std::string(kStoreBusy.name), kStoreBusy); }

namespace {
std::unexpected<platform::Error> invalid() { return std::unexpected(errState()); }
}  // namespace

bool trustedInfo(const platform::FileInfo& info, bool privateOnly) {
  return platform::trustedPrivateInfo(info, privateOnly);
}

Status checkParent(const std::string& path) {
  if (!platform::checkPrivateParent(path)) return invalid();
  return {};
}

Result<platform::UniqueFd> openPrivate(const std::string& path, bool create) {
  auto fd = platform::openPrivateFile(path, create);
  if (!fd) return invalid();
  return fd;
}

Result<platform::UniqueFd> createPrivate(const std::string& path) {
  KIV_TRY(checkParent(path));
  // O_EXCL makes an existing path, even a symbolic link, a failure, so a store key is never
  // overwritten through this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return invalid();
  return platform::UniqueFd(fd);
}

Result<platform::PrivateLock> lockStore(const std::string& storePath) {
  auto lock = platform::lockPrivate(storePath);
  // A busy lock stays distinguishable so that a caller can tell contention from a broken store.
  if (!lock) return std::unexpected(lock.error().is(platform::kPrivateBusy) ? errBusy() : errState());
  return lock;
}

Status checkSocket(const std::string& path) {
  if (!platform::checkPrivateSocket(path)) return invalid();
  return {};
}

Status atomicPrivate(const std::string& path, std::string_view bytes, bool initial) {
  KIV_TRY(checkParent(path));
  // A replacement requires the current file to pass the private-file rules first; the descriptor
  // is closed again at once, since the new content arrives by atomicReplace.
  if (!initial && !openPrivate(path, false)) return invalid();
  platform::AtomicOptions o;
  o.mode = 0600;
  o.tempPrefix = ".kiv-ppk-";
  auto done = initial ? platform::atomicCreate(path, bytes, o) : platform::atomicReplace(path, bytes, o);
  if (!done) return invalid();
  return {};
}

Result<SecretBytes> storeKey(const std::string& storePath) {
  KIV_TRY(checkParent(storePath));
  auto fd = openPrivate(storePath + ".key", false);
  if (!fd) return invalid();
  // Asks for one byte more than a key has. A 33-byte file then shows its true size and is refused,
  // instead of passing as its first 32 bytes.
  auto key = platform::readSecretInput(fd->get(), kKeyBytes + 1);
  if (!key || key->size() != kKeyBytes) return invalid();
  return key;
}

Status createStoreKey(const std::string& storePath, const SecretBytes& key) {
  auto fd = createPrivate(storePath + ".key");
  if (!fd) return invalid();
  // The flush and the checked close report a write error here, before a record is sealed under a
  // key that did not reach the disk.
  if (!platform::writeAll(fd->get(), key.view()) || ::fsync(fd->get()) != 0 || !fd->close())
    return invalid();
  return {};
}

Result<std::string> readPrivate(const std::string& path, std::size_t limit) {
  auto fd = openPrivate(path, false);
  if (!fd) return invalid();
  auto bytes = platform::readBounded(fd->get(), limit);
  if (!bytes) return invalid();
  return bytes;
}

Result<std::string> sealRecord(const SecretBytes& key, std::string_view label, std::string_view plaintext) {
  auto nonce = platform::randomBytes(kNonceBytes);
  if (!nonce) return invalid();
  auto sealed = jose::aes256GcmSeal(key, *nonce, label, plaintext);
  if (!sealed) return invalid();
  return *nonce + sealed->ciphertext + sealed->tag;
}

Result<SecretBytes> openRecord(const SecretBytes& key, std::string_view label, std::string_view record) {
  // The shortest record is 12 + 16 = 28 bytes, with no ciphertext. Below that, `body.size() - 16`
  // would wrap around.
  if (record.size() < kNonceBytes + 16) return invalid();
  const std::string_view body = record.substr(kNonceBytes);
  auto plain = jose::aes256GcmOpen(key, record.substr(0, kNonceBytes), label,
                                   body.substr(0, body.size() - 16), body.substr(body.size() - 16));
  if (!plain) return invalid();
  return plain;
}

}  // namespace kiv::ppk
