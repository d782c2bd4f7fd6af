/*
 * Keeps a list of loaded key identifiers and serves one connection at a time from a background
 * thread. Each request is read, recorded, shown to the hook and then answered, from the test's
 * script where it has an entry and otherwise from the list, which loads and unloads change. The
 * constructor listens before it starts the thread, so a client may connect as soon as the object
 * exists. The list and the records are shared with the test under one mutex and handed out as
 * copies.
 */
#pragma once
// For tests only: a scripted VICI server on a Unix socket that answers the
// shared-secret commands as charon does, records every request, and fails or
// holds the answers a test asks for.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/vici.h"

namespace kiv::vpnusers::testing {

class FakeCharon {
 public:
  // Listens at `path` (mode 0600, root-only as the socket check wants) with the
  // given identifiers loaded.
  FakeCharon(std::string path, std::vector<std::string> keys)
      : path_(std::move(path)), keys_(std::move(keys)) {
    listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte less than the array, so the last zero of the cleared structure always ends the
    // path.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    // The mode is set before listen, so no client can connect while the socket has other
    // permissions. If a step fails, the descriptor is dropped: listening() turns false and the
    // thread ends at once.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_.get(), 8) != 0)
      listener_ = platform::UniqueFd();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCharon() {
    // The flag has to come before the join: the thread polls in steps of 20 ms and leaves its
    // loops only when it sees the flag.
    stop_ = true;
    thread_.join();
  }
  // The thread works on this object's address, so the object must stay where it is.
  FakeCharon(const FakeCharon&) = delete;
  FakeCharon& operator=(const FakeCharon&) = delete;

  const std::string& path() const { return path_; }
  bool listening() const { return listener_.valid(); }

  // Set before a client connects.
  std::set<std::string> failUnload;  // answered with success "no"
  std::set<std::string> failLoad;
  // Takes precedence over failLoad and failUnload, and leaves the key list unchanged.
  std::map<std::string, platform::ViciMessage> answers;  // replace a command's own answer
  std::set<std::string> unknownCommands;                 // answered as unknown
  // The request is still recorded and the connection stays open, so the client waits until its own
  // deadline.
  std::set<std::string> silentCommands;                  // never answered
  // Runs on the server's thread after a request is read, before it is answered.
  std::function<void(const platform::ViciPacket&)> beforeAnswer;

  // A copy made under the lock, since the server may append while the caller looks through it.
  std::vector<platform::ViciPacket> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& r : requests()) names.push_back(r.name);
    return names;
  }
  // The "id" of every request of `command`, in order.
  std::vector<std::string> ids(std::string_view command) const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.name == command && r.message.value("id") != nullptr)
        out.push_back(*r.message.value("id"));
    return out;
  }
  std::vector<std::string> keys() const {
    std::lock_guard g(mu_);
    return keys_;
  }

 private:
  // Waits in short steps so that stop_ is noticed. A closed connection also counts as readable;
  // the read that follows then reports the end.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Repeats the read because a stream may deliver fewer bytes than asked for. False means the peer
  // closed, an error occurred or the server is stopping.
  bool readFull(int fd, char* p, std::size_t n) {
    while (n > 0) {
      if (!waitReadable(fd)) return false;
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  std::optional<platform::ViciPacket> readPacket(int fd) {
    unsigned char h[4];
    if (!readFull(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
    // The length is four bytes, highest first: 0, 0, 1, 2 gives 256 + 2 = 258 bytes to follow.
    std::string data(
        std::size_t{h[0]} << 24 | std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3], '\0');
    if (!readFull(fd, data.data(), data.size())) return std::nullopt;
    auto p = platform::decodeViciPacket(data);
    if (!p) return std::nullopt;
    return *p;
  }
  static void send(int fd, platform::ViciPacketType type, const platform::ViciMessage& m = {}) {
    auto b = platform::encodeViciPacket(type, {}, m);
    // With MSG_NOSIGNAL a client that has already gone causes an error here, not a SIGPIPE that
    // would end the test program. The error can be ignored, as the next read ends the connection.
    if (b) (void)::send(fd, b->data(), b->size(), MSG_NOSIGNAL);
  }
  static platform::ViciMessage result(bool ok) {
    platform::ViciMessage m;
    m.add("success", ok ? "yes" : "no");
    if (!ok) m.add("errmsg", "scripted failure");
    return m;
  }

  // Runs under the lock because it reads and changes the key list that the test may be copying.
  platform::ViciMessage answer(const platform::ViciPacket& req) {
    std::lock_guard g(mu_);
    const std::string* id = req.message.value("id");
    if (auto it = answers.find(req.name); it != answers.end()) return it->second;
    if (req.name == platform::kViciGetShared) {
      return platform::ViciMessage().addList("keys", keys_);
    }
    if (req.name == platform::kViciLoadShared) {
      if (id == nullptr || failLoad.count(*id) != 0) return result(false);
      keys_.push_back(*id);
      return result(true);
    }
    // unload-shared
    if (id == nullptr || failUnload.count(*id) != 0) return result(false);
    auto it = std::find(keys_.begin(), keys_.end(), *id);
    // Unloading an identifier that is not loaded fails, just like a scripted failure.
    if (it == keys_.end()) return result(false);
    keys_.erase(it);
    return result(true);
  }

  void serve() {
    if (!listener_.valid()) return;
    while (waitReadable(listener_.get())) {
      platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      // A further client waits in the listen queue until this connection ends. An undecodable
      // packet ends it too.
      while (auto req = readPacket(conn.get())) {
        {
          // The lock is released before the hook runs, so the hook may itself call requests() or
          // keys() without a deadlock.
          std::lock_guard g(mu_);
          requests_.push_back(*req);
        }
        if (beforeAnswer) beforeAnswer(*req);
        if (silentCommands.count(req->name) != 0) continue;
        if (unknownCommands.count(req->name) != 0 ||
            (req->name != platform::kViciGetShared && req->name != platform::kViciLoadShared &&
             req->name != platform::kViciUnloadShared)) {
          send(conn.get(), platform::ViciPacketType::kCmdUnknown);
          continue;
        }
        send(conn.get(), platform::ViciPacketType::kCmdResponse, answer(*req));
      }
    }
  }

  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::string> keys_;
  std::vector<platform::ViciPacket> requests_;
  platform::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  // Started only in the constructor's body, when the members it uses are all initialised.
  std::thread thread_;
};

}  // namespace kiv::vpnusers::testing
