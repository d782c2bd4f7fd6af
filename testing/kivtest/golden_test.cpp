/*
 * Exercises expectGolden against a sample file in the source tree and lineDiff against literal
 * inputs. The failing comparisons run inside EXPECT_NONFATAL_FAILURE, which passes when the
 * statement produces one non-fatal failure containing the given text, so the expected mismatch
 * does not fail the test itself.
 */
#include "kivtest/golden.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace kiv::kivtest {
namespace {

TEST(GoldenTest, MatchingFilePasses) {
  expectGolden("first line\nsecond line\n", "testing/kivtest/testdata/golden_sample.txt");
}

TEST(GoldenTest, MismatchAndMissingFileFailWithAHint) {
  EXPECT_NONFATAL_FAILURE(
      expectGolden("first line\nchanged line\n", "testing/kivtest/testdata/golden_sample.txt"),
      "- second line\n+ changed line\n");
  EXPECT_NONFATAL_FAILURE(expectGolden("x", "testing/kivtest/testdata/no-such-file"),
                          "KIV_UPDATE_GOLDEN=1");
}

TEST(GoldenTest, LineDiff) {
  struct Case {
    std::string expected, actual, diff;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "a\nb\nc\n", "  a\n  b\n  c\n"},
      {"a\nb\nc\n", "a\nx\nc\n", "  a\n- b\n+ x\n  c\n"},
      {"a\nc\n", "a\nb\nc\n", "  a\n+ b\n  c\n"},
      {"a\nb\n", "a\n", "  a\n- b\n"},
      {"", "a\n", "+ a\n"},
      // A missing final line feed is shown, not hidden.
      {"a\n", "a", "- a\n+ a\n\\ no newline at end\n"},
      // Long unchanged runs keep three lines of context on each side.
      {"1\n2\n3\n4\n5\n6\n7\n8\nx\n", "1\n2\n3\n4\n5\n6\n7\n8\ny\n",
       "  1\n  2\n  3\n  ...\n  6\n  7\n  8\n- x\n+ y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineDiff(c.expected, c.actual), c.diff) << c.actual;
}

}  // namespace
}  // namespace kiv::kivtest
