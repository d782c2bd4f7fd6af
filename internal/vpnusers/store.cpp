/*
 * Keeps the VPN accounts in a file that is read afresh for each operation here, so a Store holds
 * no copy of them. Changes to existing stores go through mutate, which takes the mutex and then
 * the lock file, reads the document, raises its revision, applies the change and writes the
 * result; a change that fails leaves the file as it was. Create writes the first, empty document
 * itself under the lock file. Passwords are hashed before mutate is called, so the slow part does
 * not keep others out.
 */
#include "vpnusers/store.h"

#include <algorithm>
#include <limits>

#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "vpnusers/files_linux.h"
#include "vpnusers/password.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {

using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kBadProtocols = "invalid VPN username or protocols";
constexpr std::string_view kBadPassword =
    "password must be 12–128 UTF-8 bytes for password accounts, absent for certificate-only "
    "accounts";
constexpr std::string_view kGenerationFailed = "VPN credential generation failed";
constexpr std::string_view kLimit = "VPN account limit reached";
constexpr std::string_view kBadUsername = "invalid VPN username";
constexpr std::string_view kDisabledPassword =
    "Disabled password accounts require explicit re-enablement before certificate enrollment";
constexpr std::string_view kNoUser = "VPN user does not exist";
constexpr std::string_view kBadReset = "invalid VPN username or password length";
constexpr std::string_view kCertificateOnly = "certificate-only accounts do not have passwords";
constexpr std::string_view kExists = "VPN credential store already exists or cannot be inspected";

std::unexpected<platform::Error> failWith(std::string_view message) {
  return platform::fail(std::string(message));
}

// The limits count bytes, not characters: six times "ä" is 12 bytes and passes.
bool passwordLength(std::string_view password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword &&
         platform::validUTF8(password);
}

// Returns a pointer into disk.users, or null when the name is absent. It is good only until the
// vector grows or loses an element, so use it before adding or erasing accounts.
Record* find(Disk& disk, std::string_view username) {
  auto it = std::find_if(disk.users.begin(), disk.users.end(),
                         [&](const Record& r) { return r.username == username; });
  return it == disk.users.end() ? nullptr : &*it;
}

// The secret members of a password account; the NT hash only when asked.
Status setSecrets(Record& r, std::string_view password, const PasswordHash& ph, bool withNT) {
  r.salt = platform::hexEncode(ph.salt);
  r.hash = platform::hexEncode(ph.hash.view());
  r.iterations = kIterations;
  // Cleared even when no new one follows, so that an NT hash of the previous password cannot stay
  // beside the new salt and hash.
  r.ntHash.clear();
  if (withNT) {
    auto nt = ntHash(password);
    // The record already has its new salt and hash at this point. Callers must give it up on
    // failure, as both do by returning before anything is written.
    if (!nt) return failWith(kGenerationFailed);
    r.ntHash = platform::hexEncode(nt->view());  // the raw bytes are zeroed as nt goes
  }
  return {};
}

}  // namespace

platform::Error errStore() { return platform::Error(std::string(kStoreInvalid.name), kStoreInvalid); }
platform::Error errBusy() { return platform::Error(std::string(kStoreBusy.name), kStoreBusy); }

Result<std::shared_ptr<Store>> Open(const std::string& path, RandomSource random) {
  std::shared_ptr<Store> s(new Store(path, std::move(random)));
  // The document is read just to find out now whether it is usable; the result is dropped and
  // later operations read it again.
  auto disk = readStore(path);
  if (!disk) return std::unexpected(disk.error());
  return s;
}

Result<std::shared_ptr<Store>> Create(const std::string& path, RandomSource random) {
  KIV_TRY(checkParent(path));
  // Taken before the look at the path, so that two creators cannot both find nothing there and
  // overwrite each other. It is held until the new document is written.
  auto lock = lockStore(path);
  if (!lock) return std::unexpected(lock.error());
  auto info = platform::lstatPath(path);
  // Only "nothing there" lets us write: a dangling link or an unreadable entry is
  // not an invitation.
  if (info || !info.error().is(platform::kNotFound)) return failWith(kExists);
  Disk empty;
  empty.format = 1;
  KIV_TRY(writeStore(path, empty));
  return std::shared_ptr<Store>(new Store(path, std::move(random)));
}

Status Store::mutate(const std::function<Status(Disk&)>& change) {
  // Threads that share this Store wait for one another here. The lock file does not wait: a holder
  // elsewhere makes lockStore fail at once with the busy error.
  std::lock_guard guard(mu_);
  KIV_TRY(checkParent(path_));
  auto lock = lockStore(path_);  // released before the mutex, as it is declared after it
  if (!lock) return std::unexpected(lock.error());
  // Read while the lock is held, so the change builds on the latest document and does not undo
  // another writer's work.
  auto disk = readStore(path_);
  if (!disk) return std::unexpected(disk.error());
  // One more increment would wrap to 0 and make the newest document look like the oldest.
  if (disk->revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(errStore());
  // Raised before the change runs, so that the callback can stamp the new number on the records it
  // touches: with 9 on disk it sees 10. If the callback fails, the number is dropped along with
  // the document.
  ++disk->revision;
  KIV_TRY(change(*disk));
  return writeStore(path_, *disk);
}

// Runs fn with the mutex and the lock file held, so no change made through mutate can slip in
// while fn uses the document. For the same reason fn must not call a method that goes through
// mutate, as that needs both again.
Status Store::withLockedDocument(const std::function<Status(const Disk&)>& fn) {
  std::lock_guard guard(mu_);
  KIV_TRY(checkParent(path_));
  auto lock = lockStore(path_);
  if (!lock) return std::unexpected(lock.error());
  auto disk = readStore(path_);
  if (!disk) return std::unexpected(disk.error());
  return fn(*disk);
}

Result<std::vector<User>> Store::Users() const {
  // Takes no lock, so listing is not refused while a change is under way; the list may be out of
  // date as soon as it is returned.
  auto disk = readStore(path_);
  if (!disk) return std::unexpected(disk.error());
  std::vector<User> users(disk->users.begin(), disk->users.end());
  std::sort(users.begin(), users.end(),
            [](const User& a, const User& b) { return a.username < b.username; });
  return users;
}

Status Store::Upsert(std::string_view username, std::string_view password,
                     const std::vector<Protocol>& protocols) {
  if (!validUsername(username) || !validProtocols(protocols)) return failWith(kBadProtocols);
  Record rec;
  rec.username = username;
  rec.enabled = true;
  rec.protocols = protocols;
  const bool needsPassword = rec.passwordAccount();
  // A password given for a certificate-only account is an error rather than being silently
  // ignored.
  if (needsPassword ? !passwordLength(password) : !password.empty()) return failWith(kBadPassword);
  // The slow derivation runs before any lock is taken.
  if (needsPassword) {
    auto ph = hashPassword(password, random_);
    if (!ph) return failWith(kGenerationFailed);
    KIV_TRY(setSecrets(rec, password, *ph, rec.holds(kIKEv2Password)));
  }
  // The callback moves `rec` away, so it may run only once; mutate calls it a single time.
  return mutate([&](Disk& disk) -> Status {
    rec.revision = disk.revision;
    // Replaces the whole record: old secrets and protocols are gone, and a disabled account
    // becomes enabled. The account limit is tested after this, so a full store still accepts
    // updates.
    if (Record* old = find(disk, username)) {
      *old = std::move(rec);
      return {};
    }
    if (disk.users.size() >= kMaxUsers) return failWith(kLimit);
    disk.users.push_back(std::move(rec));
    return {};
  });
}

Status Store::EnableCertificate(std::string_view username) {
  if (!validUsername(username)) return failWith(kBadUsername);
  return mutate([&](Disk& disk) -> Status {
    if (Record* r = find(disk, username)) {
      // Enabling such an account for its certificate would bring its password back into use as
      // well, so the caller has to enable it explicitly first. A disabled certificate-only account
      // is simply enabled.
      if (!r->enabled && r->passwordAccount()) return failWith(kDisabledPassword);
      // The test keeps a repeated call from listing the protocol twice.
      if (!r->holds(kTLSCertificate)) r->protocols.emplace_back(kTLSCertificate);
      r->enabled = true;
      r->revision = disk.revision;
      return {};
    }
    if (disk.users.size() >= kMaxUsers) return failWith(kLimit);
    Record rec;
    rec.username = username;
    rec.enabled = true;
    rec.protocols = {Protocol(kTLSCertificate)};
    rec.revision = disk.revision;
    disk.users.push_back(std::move(rec));
    return {};
  });
}

Status Store::SetEnabled(std::string_view username, bool enabled) {
  if (!validUsername(username)) return failWith(kBadUsername);
  return mutate([&](Disk& disk) -> Status {
    Record* r = find(disk, username);
    if (r == nullptr) return failWith(kNoUser);
    r->enabled = enabled;
    // Stamped even when the flag already had this value, so a repeated call still counts as a
    // change.
    r->revision = disk.revision;
    return {};
  });
}

Status Store::Disable(std::string_view username) { return SetEnabled(username, false); }

Status Store::Delete(std::string_view username) {
  if (!validUsername(username)) return failWith(kBadUsername);
  return mutate([&](Disk& disk) -> Status {
    auto it = std::find_if(disk.users.begin(), disk.users.end(),
                           [&](const Record& r) { return r.username == username; });
    if (it == disk.users.end()) return failWith(kNoUser);
    // No record carries the new revision afterwards; the removal shows in the document's own
    // number, which mutate has raised.
    disk.users.erase(it);
    return {};
  });
}

Status Store::ResetPassword(std::string_view username, std::string_view password) {
  if (!validUsername(username) || !passwordLength(password)) return failWith(kBadReset);
  // Whether the account exists is not known yet, so an unknown name costs a full derivation before
  // it is refused.
  auto ph = hashPassword(password, random_);  // before any lock; zeroed as ph goes
  if (!ph) return failWith(kGenerationFailed);
  return mutate([&](Disk& disk) -> Status {
    Record* r = find(disk, username);
    if (r == nullptr) return failWith(kNoUser);
    if (!r->passwordAccount()) return failWith(kCertificateOnly);
    // The stored protocols decide whether an NT hash is made, since the caller passes none. The
    // enabled flag is left alone, so a disabled account stays disabled after a reset.
    KIV_TRY(setSecrets(*r, password, *ph, r->holds(kIKEv2Password)));
    r->revision = disk.revision;
    return {};
  });
}

}  // namespace kiv::vpnusers
