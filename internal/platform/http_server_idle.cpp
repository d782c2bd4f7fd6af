// The HTTP server's parked idle sockets: plain connections waiting for their
// next request, held in an epoll set of their own until a request comes, the
// client leaves, their deadline passes or the server shuts down.
#include <sys/epoll.h>

#include "platform/http_server_state.h"

namespace kiv::platform::http::detail {

void IdleSockets::start() {
  std::lock_guard l(mu_);
  // Without a set nothing parks: connections wait on the loop as they are.
  ep_ = newEpollSet(desc_);
  if (ep_ >= 0) arm();
}

bool IdleSockets::park(UniqueFd& fd, std::shared_ptr<Listener>& listener, Clock::time_point deadline) {
  std::lock_guard l(mu_);
  if (closed_ || ep_ < 0) return false;
  const std::uint64_t key = ++next_;
  std::map<std::uint64_t, Parked>::iterator it;
  try {
    it = parked_.try_emplace(key).first;
  } catch (const std::bad_alloc&) {
    return false;
  }
  try {
    deadlines_.emplace(deadline, key);
  } catch (const std::bad_alloc&) {
    parked_.erase(it);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    parked_.erase(it);
    deadlines_.erase({deadline, key});
    return false;
  }
  it->second.fd = std::move(fd);
  it->second.deadline = deadline;
  it->second.listener = std::move(listener);
  if (deadline != Clock::time_point::max() && (!ticking_ || deadline < tickAt_)) armTickLocked(deadline);
  return true;
}

void IdleSockets::closeAll() {
  std::map<std::uint64_t, Parked> all;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    all.swap(parked_);
    deadlines_.clear();
  }
  for (auto& [key, p] : all) {
    p.fd = UniqueFd();
    endParked(st_, *p.listener);
  }
}

void IdleSockets::stop() {
  asio::post(desc_.get_executor(), [this] {
    std::lock_guard l(mu_);
    boost::system::error_code ec;
    desc_.close(ec);
    tick_.cancel();
    ep_ = -1;
  });
}

// Under mu_.
void IdleSockets::armTickLocked(Clock::time_point at) {
  ticking_ = true;
  tickAt_ = at;
  tick_.expires_at(at);
  tick_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onTick();
  });
}

void IdleSockets::onTick() {
  std::lock_guard l(mu_);
  ticking_ = false;
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = parked_.find(deadlines_.begin()->second);
    deadlines_.erase(deadlines_.begin());
    if (it == parked_.end()) continue;
    // Closing the socket takes it out of the epoll set.
    std::shared_ptr<Listener> listener = std::move(it->second.listener);
    parked_.erase(it);
    endParked(st_, *listener);
  }
  if (!deadlines_.empty() && ep_ >= 0) armTickLocked(deadlines_.begin()->first);
}

void IdleSockets::arm() {
  desc_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (!woke(ec, kicked_)) return;
    epoll_event events[64];
    std::vector<Parked> ready;
    {
      std::lock_guard l(mu_);
      if (ep_ < 0) return;
      int n = ::epoll_wait(ep_, events, 64, 0);
      try {
        ready.reserve(static_cast<std::size_t>(std::max(n, 0)));
      } catch (const std::bad_alloc&) {
        n = 0;  // the set stays readable: the next turn tries again
      }
      for (int i = 0; i < n; ++i) {
        // epoll_event is packed: copy the key out before using it.
        const std::uint64_t key = events[i].data.u64;
        auto it = parked_.find(key);
        if (it == parked_.end()) continue;
        (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
        deadlines_.erase({it->second.deadline, key});
        ready.push_back(std::move(it->second));
        parked_.erase(it);
      }
      arm();
    }
    for (auto& p : ready) adopt(st_, std::move(p.fd), std::move(p.listener), p.deadline);
  });
  kickIfReady(desc_, POLLIN, kicked_);
}

}  // namespace kiv::platform::http::detail
