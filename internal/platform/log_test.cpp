#include "platform/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, FollowsGoQuoteRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x1f"s, R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"'single' `back`", R"("'single' `back`")"},
      // Printable UTF-8 stays as it is.
      {"grüße 東京 ✓ 😀", "\"grüße 東京 ✓ 😀\""},
      // C1 controls, other spaces, separators, format characters, private use.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\u202eb", R"("a\u202eb")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Invalid UTF-8: every byte that does not start a valid sequence on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xe2\x82\xac", "\"€\""},
      // A correctly encoded U+FFFD is a printable symbol.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(QuoteTest, TruncatesToRunesBeforeQuoting) {
  struct Case {
    std::string in;
    std::size_t runes;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 3, R"("abc")"},
      {"abc", 10, R"("abc")"},
      {"abc", 0, R"("")"},
      {"東京都", 2, "\"東京\""},
      {"\n\n\n\n", 2, R"("\n\n")"},
      {"\xff\xfe" "abc", 3, R"("\xff\xfea")"},
      {"a\xe2\x82", 2, R"("a\xe2")"},
      {"😀😀", 1, "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in, c.runes), c.out) << c.out;
  EXPECT_EQ(quote(std::string(5000, 'x'), 1024), '"' + std::string(1024, 'x') + '"');
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, PrefixUsesLocalTime) {
  const auto t = std::chrono::system_clock::time_point{std::chrono::seconds{1136214245}};
  use("UTC0");
  EXPECT_EQ(logPrefix(t), "2006/01/02 15:04:05 ");
  use("XYZ+10");  // ten hours behind UTC: the previous day
  EXPECT_EQ(logPrefix(t), "2006/01/02 05:04:05 ");
  use("XYZ-9");
  EXPECT_EQ(logPrefix(t), "2006/01/03 00:04:05 ");
}

// Captures what logLine writes to standard error.
std::string captureStderr(std::string_view message) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  logLine(message);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(LogTest, OneLinePerEventWithPrefix) {
  using ::testing::MatchesRegex;
  EXPECT_THAT(
      captureStderr("routing applied"),
      MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} routing applied\n"));
  // A message that already ends the line gets no second line feed.
  EXPECT_THAT(captureStderr("done\n"), MatchesRegex("[0-9/]{10} [0-9:]{8} done\n"));
  EXPECT_THAT(captureStderr(""), MatchesRegex("[0-9/]{10} [0-9:]{8} \n"));
}

TEST(LogTest, FormatsWithQuotedValues) {
  // %q and %t as call sites spell them.
  std::string line = fmt::format("interface {} enabled {}", quote("eth0\n"), boolText(true));
  EXPECT_EQ(line, R"(interface "eth0\n" enabled true)");
}

}  // namespace
}  // namespace kiv::platform
