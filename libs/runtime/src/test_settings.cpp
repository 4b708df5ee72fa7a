/*
 * Reads settings from the environment in builds with KESTRUN_TEST_SETTINGS nonzero; in others
 * every lookup answers null.
 */
#include "kestrun/runtime/test_settings.hpp"

#include <cstdlib>
#include <string>

#ifndef KESTRUN_TEST_SETTINGS
#error "the build names KESTRUN_TEST_SETTINGS (0 or 1)"
#endif

namespace kestrun::runtime {

bool test_settings_read() { return KESTRUN_TEST_SETTINGS != 0; }

const char* test_setting(std::string_view name) {
  if (!test_settings_read()) return nullptr;
  // Copied because a string_view need not end in a NUL, which getenv needs.
  return std::getenv(std::string(name).c_str());
}

}  // namespace kestrun::runtime
