// The checkout's folders, compiled into this one object alone.
#include "kivtest/paths.h"

#include <deque>
#include <mutex>
#include <string>

#ifndef KIV_SOURCE_ROOT
#error "KIV_SOURCE_ROOT names the source tree"
#endif
#ifndef KIV_BUILD_ROOT
#error "KIV_BUILD_ROOT names the build tree"
#endif

namespace kiv::kivtest {

const char* sourceRoot() { return KIV_SOURCE_ROOT; }

const char* builtFile(std::string_view relative) {
  // A deque never moves its elements, so every pointer handed out stays valid.
  static std::mutex mu;
  static std::deque<std::string> paths;
  std::lock_guard lock(mu);
  for (const auto& p : paths) {
    if (std::string_view(p).substr(sizeof(KIV_BUILD_ROOT)) == relative) return p.c_str();
  }
  return paths.emplace_back(std::string(KIV_BUILD_ROOT) + "/" + std::string(relative)).c_str();
}

}  // namespace kiv::kivtest
