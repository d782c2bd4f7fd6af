/*
 * Gives each test a scratch directory of its own and the helpers that fill and inspect it. The
 * constructor makes the shared base, then a uniquely named directory whose path the other methods
 * prefix to the names they get, and the destructor deletes it with everything inside. Failing to
 * set up the tree aborts the program, while a failing write, mkdir or read only marks the running
 * test as failed and lets it go on.
 */
#include "kivtest/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kiv::kivtest {

namespace {

constexpr const char* kBase = "/run/kiv-test";

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "TempTree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

TempTree::TempTree() {
  if (::mkdir(kBase, 0755) != 0 && errno != EEXIST) fatal(std::string("mkdir ") + kBase);
  // The umask can narrow the mode given to mkdir, and a base that already existed may have another
  // one, so the mode is set explicitly.
  if (::chmod(kBase, 0755) != 0) fatal(std::string("chmod ") + kBase);
  std::string tmpl = std::string(kBase) + "/XXXXXX";
  // mkdtemp replaces the six X in place and creates the directory with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp " + tmpl);
  root_ = tmpl;
}

TempTree::~TempTree() {
  // With an error code remove_all reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view name) const {
  std::string p = root_;
  p += '/';
  p += name;
  return p;
}

std::string TempTree::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string p = path(name);
  // The file stays 0600 while it is filled and gets its final mode only afterwards, through
  // fchmod, which ignores the umask. O_NOFOLLOW refuses a symbolic link as the last path
  // component.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "open " << p << ": " << std::strerror(errno);
    return p;
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes after those already written.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "write " << p << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) ADD_FAILURE() << "chmod " << p << ": " << std::strerror(errno);
  ::close(fd);
  return p;
}

std::string TempTree::mkdir(std::string_view name, mode_t mode) const {
  std::string p = path(name);
  if (::mkdir(p.c_str(), 0700) != 0 || ::chmod(p.c_str(), mode) != 0)
    ADD_FAILURE() << "mkdir " << p << ": " << std::strerror(errno);
  return p;
}

std::string TempTree::read(std::string_view name) const {
  std::string p = path(name);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "read " << p << ": cannot open";
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kiv::kivtest
