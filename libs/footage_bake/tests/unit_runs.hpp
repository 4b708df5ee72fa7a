// Running a started unit to its end in a test, with a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrun/footage_bake/executor.hpp"

namespace kestrun::footage_bake {

// Polls until the unit ends; one that runs a minute is stopped and failed.
inline UnitOutcome run_to_end(RunningUnit& unit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto outcome = unit.poll()) return *outcome;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the unit did not end";
  unit.stop();
  return UnitOutcome::failed("did not end");
}

}  // namespace kestrun::footage_bake
