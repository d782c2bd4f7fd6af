#pragma once
// A private test tree inside the sandbox: a fresh root-owned 0700 directory under
// /run/kiv-test, so the root-path checks that refuse /tmp accept it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kiv::kivtest {

class TempTree {
 public:
  // Creates /run/kiv-test (0755) when missing and a new directory below it; a
  // failure is fatal for the test binary.
  TempTree();
  ~TempTree();  // removes the whole tree
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // root + "/" + name; `name` may contain further separators.
  std::string path(std::string_view name) const;

  // Writes a file (parents must exist) with exactly `mode`; returns its path.
  // A failure is recorded as a test failure.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0600) const;
  // Creates a directory (parents must exist) with exactly `mode`; returns its path.
  std::string mkdir(std::string_view name, mode_t mode = 0700) const;
  // The content of a file below the root ("" when unreadable, with a test failure).
  std::string read(std::string_view name) const;

 private:
  std::string root_;
};

// The names in a directory, sorted, without "." and ".." (none when it cannot
// be opened).
std::vector<std::string> dirEntries(const std::string& dir);

}  // namespace kiv::kivtest
