// The small GPX and JSON files beside the simulation's tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kestrun/testing/paths.hpp"

namespace kestrun::sim::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(kestrun::testing::source_dir() / "libs/sim/tests/fixtures" / name, std::ios::binary);
  if (!in) ADD_FAILURE() << "no fixture " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrun::sim::testing
