#pragma once
// The fixture of the tests that drive a real NetworkManager: a private system
// bus and NetworkManager started for each test and stopped after it.

#include <gtest/gtest.h>

#include "kivtest/assert_ok.h"
#include "kivtest/network_manager.h"

namespace kiv::kivtest {

class NetworkManagerTest : public ::testing::Test {
 public:
  // A fixture built on this one calls it first and stops when it failed
  // (HasFatalFailure).
  void SetUp() override {
    ASSERT_OK(bus.start());
    ASSERT_OK(nm.start(bus));
  }

  SystemBus bus;
  NetworkManager nm;
};

}  // namespace kiv::kivtest
