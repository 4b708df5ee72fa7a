// A GoogleTest fixture that gives each test its own services stand-in,
// stopped by its pid when the test ends; the test fails if the stand-in
// does not end with status 0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrun/testing/services_standin.hpp"

namespace kestrun::testing {

class ServicesFixture : public ::testing::Test {
 protected:
  // Arguments after --state; a test suite overrides it for --road and such.
  virtual std::vector<std::string> standin_args() const { return {}; }

  void SetUp() override { standin_ = std::make_unique<ServicesStandIn>(standin_args()); }
  void TearDown() override {
    if (standin_) {
      EXPECT_EQ(standin_->stop(), 0) << standin_->process().output();
    }
  }

  ServicesStandIn& standin() { return *standin_; }

 private:
  std::unique_ptr<ServicesStandIn> standin_;
};

}  // namespace kestrun::testing
