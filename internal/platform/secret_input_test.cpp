/*
 * Runs readSecretInput against real pipes and checks both what it returns and what it leaves
 * unread.
 */
#include "platform/secret_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace kiv::platform {
namespace {

UniqueFd pipeWith(std::string_view input) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The write end closes on return, so a reader meets the end of input right after these bytes.
  // They must fit the pipe's buffer, since nothing reads while they are written.
  UniqueFd r(p[0]), w(p[1]);
  EXPECT_TRUE(writeAll(w.get(), input));
  return r;
}

TEST(ReadSecretInput, StopsAtTheEndOrTheLimit) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string got, left;
  };
  const std::vector<Case> cases = {
      {"secret", 10, "secret", ""},
      {"secret", 6, "secret", ""},
      {"secret!", 6, "secret", "!"},
      {"", 4, "", ""},
      {std::string("a\0b\n", 4), 8, std::string("a\0b\n", 4), ""},
  };
  for (const auto& c : cases) {
    auto in = pipeWith(c.input);
    auto r = readSecretInput(in.get(), c.limit);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->view(), c.got);
    // Shows that no byte past the limit was taken: "secret!" with limit 6 still holds "!".
    auto rest = readBounded(in.get(), 64);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, c.left) << c.input;
  }
}

TEST(ReadSecretInput, AReadErrorIsAFailure) { EXPECT_FALSE(readSecretInput(-1, 8)); }

}  // namespace
}  // namespace kiv::platform
