/*
 * Checks readOptions against a table of argument lists, each paired with whether it must be
 * accepted and the exact map expected. Both hyphen forms, "=value", repeated names and refusals go
 * through the same loop.
 */
#include "platform/options.h"

#include <array>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(ReadOptionsTest, FormsAndFailures) {
  constexpr std::array<std::string_view, 3> names = {"store", "key-id", "socket"};
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Map given;
  };
  // A value is taken even when it looks like an option, so "-store -socket" gives store the text
  // "-socket". "-sto" is a unique prefix that getopt would accept; the comparison with the written
  // name refuses it.
  const Case cases[] = {
      {{}, true, {}},
      {{"-store", "/a"}, true, {{"store", "/a"}}},
      {{"--store", "/a"}, true, {{"store", "/a"}}},
      {{"-store=/a"}, true, {{"store", "/a"}}},
      {{"--store=/a", "-key-id", "gw1"}, true, {{"store", "/a"}, {"key-id", "gw1"}}},
      {{"-store", "/a", "-store", "/b"}, true, {{"store", "/b"}}},
      {{"-store="}, true, {{"store", ""}}},
      {{"-store", "-socket"}, true, {{"store", "-socket"}}},
      {{"-store"}, false, {}},
      {{"-sto", "/a"}, false, {}},
      {{"-stores", "/a"}, false, {}},
      {{"-help"}, false, {}},
      {{"-h"}, false, {}},
      {{"--help"}, false, {}},
      {{"stray"}, false, {}},
      {{"-store", "/a", "stray"}, false, {}},
      {{"-x", "1"}, false, {}},
  };
  for (const auto& c : cases) {
    auto r = readOptions("prog", c.args, names);
    ASSERT_EQ(r.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (r) {
      EXPECT_EQ(*r, c.given);
    }
  }
}

}  // namespace
}  // namespace kiv::platform
