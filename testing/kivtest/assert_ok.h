#pragma once
// ASSERT_OK for the kit's and the platform's results (std::expected with an
// Error): the test stops there, naming the expression and the failure's sentence.

#include <gtest/gtest.h>

#define ASSERT_OK(expr)                                         \
  do {                                                          \
    auto ok_ = (expr);                                          \
    ASSERT_TRUE(ok_) << #expr << ": " << ok_.error().message(); \
  } while (0)
