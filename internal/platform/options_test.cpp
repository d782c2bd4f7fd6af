#include "platform/options.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

const Option kOptions[] = {
    {.name = "config", .usage = "root-private runtime configuration", .defaultValue = "/etc/kiv/vpn/tls.json"},
    {.name = "check-state", .flag = true, .usage = "validate state"},
};

ReadOptions read(std::vector<std::string> args) { return readOptions(args, kOptions); }

TEST(Options, ValueInEveryWrittenForm) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-config", "/x"}, {"-config=/x"}, {"--config", "/x"}, {"--config=/x"}, {"-config", "/y", "-config=/x"}}) {
    auto r = read(args);
    EXPECT_FALSE(r.problem) << args[0] << ": " << *r.problem;
    EXPECT_FALSE(r.help);
    EXPECT_EQ(r.value("config"), "/x") << args[0];
    EXPECT_TRUE(r.rest.empty());
  }
  EXPECT_EQ(read({}).value("config", "/default"), "/default");
  EXPECT_FALSE(read({}).has("config"));
}

TEST(Options, FlagsTakeTheirValueOnlyAfterEquals) {
  auto bare = read({"-check-state", "false"});
  EXPECT_EQ(bare.value("check-state"), "true");
  EXPECT_EQ(bare.rest, std::vector<std::string>{"false"});
  EXPECT_EQ(read({"--check-state=false"}).value("check-state"), "false");
  EXPECT_EQ(parseBoolOption("F"), false);
  EXPECT_EQ(parseBoolOption("True"), true);
  EXPECT_EQ(parseBoolOption("yes"), std::nullopt);
}

TEST(Options, ReadingStopsAtTheFirstArgument) {
  auto r = read({"-config", "/x", "stray", "-config", "/y"});
  EXPECT_EQ(r.value("config"), "/x");
  EXPECT_EQ(r.rest, (std::vector<std::string>{"stray", "-config", "/y"}));
  EXPECT_EQ(read({"--", "-config"}).rest, std::vector<std::string>{"-config"});
}

TEST(Options, ProblemsAndHelpAreReportedNotActedOn) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: --bogus"},
      {{"-conf", "/x"}, "flag provided but not defined: -conf"},  // no abbreviations
      {{"-check"}, "flag provided but not defined: -check"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-config=/x", "-q"}, "flag provided but not defined: -q"},
  };
  for (const auto& c : cases) {
    auto r = read(c.args);
    ASSERT_TRUE(r.problem) << c.args[0];
    EXPECT_EQ(*r.problem, c.problem);
  }
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    auto r = read({h});
    EXPECT_TRUE(r.help) << h;
    EXPECT_FALSE(r.problem) << h;
  }
}

TEST(Options, UsageNamesEveryOptionAndItsDefault) {
  EXPECT_EQ(optionsUsage("kiv-sslvpn", kOptions),
            "Usage of kiv-sslvpn:\n"
            "  -config string\n    \troot-private runtime configuration (default \"/etc/kiv/vpn/tls.json\")\n"
            "  -check-state\n    \tvalidate state\n");
}

}  // namespace
}  // namespace kiv::platform
