/*
 * Checks that an error keeps its meaning on the way up: an errno becomes a sentence and a kind,
 * wrapping adds context without losing either, and KIV_TRY hands the first failure to the caller.
 * The expected system texts are the C library's English ones.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(ErrorTest, FromErrnoNamesTheOperationAndMarksMissingFiles) {
  Error missing = Error::fromErrno("open /etc/kiv/x", ENOENT);
  EXPECT_EQ(missing.message(), "open /etc/kiv/x: No such file or directory");
  EXPECT_TRUE(missing.is(kNotFound));
  EXPECT_EQ(missing.sysErrno(), ENOENT);

  Error denied = Error::fromErrno("open /etc/kiv/x", EACCES);
  EXPECT_EQ(denied.message(), "open /etc/kiv/x: Permission denied");
  EXPECT_TRUE(denied.is(kNoKind));
  EXPECT_FALSE(denied.is(kNotFound));
  EXPECT_EQ(denied.sysErrno(), EACCES);
}

TEST(ErrorTest, WrapKeepsKindAndErrno) {
  Error cause = Error::fromErrno("lstat /var/lib/kiv-network", ENOENT);
  Error wrapped = wrap("read routing journal", cause);
  EXPECT_EQ(wrapped.message(),
            "read routing journal: lstat /var/lib/kiv-network: No such file or directory");
  EXPECT_TRUE(wrapped.is(kNotFound));
  EXPECT_EQ(wrapped.sysErrno(), ENOENT);

  // Made without an errno, so the 0 has to survive both wraps as well.
  Error busy("maintenance lock is busy", ErrorKind{"busy"});
  Error twice = wrap("b", wrap("a", busy));
  EXPECT_EQ(twice.message(), "b: a: maintenance lock is busy");
  EXPECT_EQ(twice.kind(), ErrorKind{"busy"});
  EXPECT_EQ(twice.sysErrno(), 0);
}

TEST(ErrorTest, TryReturnsTheFirstFailure) {
  int reached = 0;
  auto step = [&](bool ok) -> Status {
    ++reached;
    if (ok) return {};
    return fail("step failed", kDeadlineExceeded);
  };
  // The macro passes on only the error, so a Status can fail a function that returns Result<int>.
  // The second step fails, the third does not run, and reached stops at 2.
  auto run = [&]() -> Result<int> {
    KIV_TRY(step(true));
    KIV_TRY(step(false));
    KIV_TRY(step(true));
    return 1;
  };
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "step failed");
  EXPECT_TRUE(r.error().is(kDeadlineExceeded));
  EXPECT_EQ(reached, 2);
}

}  // namespace
}  // namespace kiv::platform
