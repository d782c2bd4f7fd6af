#pragma once
// Tables of plan edits checked through Validate, for the tests of the plan's
// rules: each row edits the basic plan and names the answer it must get.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/routing_plan_testing.h"

namespace kiv::hostnetwork::testplans {

// One edit of the basic plan and the answer it must get: an empty message
// means the plan passes; a message without a field is a plain error.
struct Case {
  std::string name;
  std::function<void(RoutingPlan&)> edit;
  std::string message;
  std::string field;
};

// Through Validate as a whole, so each row also shows that the rules checked
// before the one it aims at let the plan through.
inline void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    RoutingPlan p = basic();
    c.edit(p);
    const RoutingStatus s = p.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().field << " " << s.error().message;
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.message) << c.name;
    EXPECT_EQ(s.error().field, c.field) << c.name;
  }
}

}  // namespace kiv::hostnetwork::testplans
