#pragma once
// Runs independent pieces of work on a few threads at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace kiv::platform {

// Calls `each(i)` for every i below `count`, on up to `workers` threads (the
// caller's own among them); returns once every call has returned.
inline void forEachParallel(std::size_t count, std::size_t workers,
                            const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) each(i);
  };
  const std::size_t extra = std::min(count, std::max<std::size_t>(workers, 1)) - (count > 0 ? 1 : 0);
  std::vector<std::jthread> threads;
  threads.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) threads.emplace_back(work);
  work();
}

}  // namespace kiv::platform
