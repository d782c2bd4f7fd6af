/*
 * Answers account questions from a cached, sorted copy of the user store. ActiveRevision first
 * tries under the shared lock, where it only looks at the copy's age and at queued events or the
 * file's identity. In any doubt it takes the exclusive lock and calls refresh, which drains or
 * sets the watch, rereads the store if needed and replaces or drops the copy. With no copy left
 * the answer is nullopt, so a failed read refuses every account.
 */
#include "sslgateway/accounts.h"

#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv::sslgateway {

namespace {

constexpr auto kRefresh = std::chrono::seconds(1);
constexpr std::uint32_t kStoreEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                       IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kWatchEnded = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

accounts::accounts(std::shared_ptr<vpnusers::Store> store, changes how) : store_(std::move(store)), how_(how) {
  const std::string& path = store_->path();
  const auto slash = path.rfind('/');
  // "a/users.json" gives "a" and "users.json", "/users.json" gives "/", and a bare "users.json"
  // gives ".".
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  std::unique_lock l(mu_);
  if (how_ == changes::watch) (void)startWatch();
}

std::optional<std::uint64_t> accounts::answer(const snapshot& s, std::string_view user, bool certificate) {
  const auto& users = s.users;
  // The binary search relies on the snapshot's order by username. It stops at the first name not
  // less than `user`, so equality is still checked below.
  auto it = std::lower_bound(users.begin(), users.end(), user,
                             [](const vpnusers::User& u, std::string_view name) { return u.username < name; });
  if (it == users.end() || it->username != user || !it->enabled) return std::nullopt;
  const std::string_view protocol = certificate ? vpnusers::kTLSCertificate : vpnusers::kTLSPassword;
  if (std::find(it->protocols.begin(), it->protocols.end(), protocol) == it->protocols.end()) return std::nullopt;
  return it->revision;
}

std::optional<accounts::identity> accounts::look() const {
  auto info = platform::lstatPath(store_->path());
  if (!info) return std::nullopt;
  return identity{static_cast<std::uint64_t>(info->dev), static_cast<std::uint64_t>(info->ino), info->size,
                  info->mtimeNs, info->ctimeNs};
}

bool accounts::startWatch() {
  platform::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return false;
  // The directory is watched, not the file, because a rename puts a new inode under the same name.
  // The descriptor reaches watch_ only once this succeeds; on failure it is closed here.
  if (::inotify_add_watch(fd.get(), dir_.c_str(), kStoreEvents | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) return false;
  watch_ = std::move(fd);
  return true;
}

bool accounts::drainWatch() {
  bool changed = false;
  bool ended = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(watch_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      ended = true;
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      // A lost event may have been the store's; a name is NUL-padded.
      if ((ev.mask & IN_Q_OVERFLOW) != 0 || (ev.len > 0 && name_ == std::string_view(name, ::strnlen(name, ev.len))))
        changed = true;
      if ((ev.mask & kWatchEnded) != 0) ended = true;
      // Records vary in length: a 16-byte header with a 16-byte padded name puts the next one 32
      // bytes on.
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  // Nothing is reported after the watch ends, so its end counts as a change and forces a read.
  if (ended) {
    watch_ = platform::UniqueFd();
    changed = true;
  }
  return changed;
}

bool accounts::watching() {
  std::shared_lock l(mu_);
  return watch_.valid();
}

void accounts::refresh(std::chrono::steady_clock::time_point now) {
  bool changed = !last_ || !(now - last_->readAt < kRefresh);
  // drainWatch stands first so that the queue is emptied even when a read is already due; events
  // left behind would send the next question to the exclusive lock again.
  if (watch_.valid()) changed = drainWatch() || changed;
  // A watch set now has seen nothing of what came before it.
  if (!watch_.valid() && how_ == changes::watch && startWatch()) changed = true;
  // The identity is taken before the read: a file replaced in between is read as
  // the new one but remembered as the old, so the next question reads again.
  identity id;
  if (!watch_.valid()) {
    auto seen = look();
    if (!seen) {
      last_.reset();
      return;
    }
    id = *seen;
    // Without a snapshot `changed` is already true, so last_ is not dereferenced.
    changed = changed || last_->id != id;
  }
  if (!changed) return;
  auto users = store_->Users();
  if (!users) {
    last_.reset();
    return;
  }
  last_ = snapshot{id, now, std::move(*users)};
}

std::optional<std::uint64_t> accounts::ActiveRevision(std::string_view user, bool certificate) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock l(mu_);
    if (last_ && now - last_->readAt < kRefresh) {
      if (watch_.valid()) {
        int queued = 0;
        // FIONREAD tells how many bytes wait without consuming them, so questions sharing the lock
        // don't take events from each other.
        if (::ioctl(watch_.get(), FIONREAD, &queued) == 0 && queued == 0) return answer(*last_, user, certificate);
      } else if (auto id = look(); id && *id == last_->id) {
        return answer(*last_, user, certificate);
      }
    }
  }
  std::unique_lock l(mu_);
  // Another question may have refreshed while this one waited for the lock, so refresh judges
  // everything afresh.
  refresh(now);
  if (!last_) return std::nullopt;
  return answer(*last_, user, certificate);
}

std::optional<std::uint64_t> accounts::VerifyPassword(std::string_view user, std::string_view password) {
  return store_->VerifyLocalPassword(user, password);
}

}  // namespace kiv::sslgateway
