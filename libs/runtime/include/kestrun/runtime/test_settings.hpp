// The test settings of the environment (the README's "Test settings"), which
// point the program at stand-ins. A build without them (KESTRUN_TEST_SETTINGS
// off, as the release preset builds) reads none of them.
#pragma once

#include <string_view>

namespace kestrun::runtime {

// Whether this build reads the test settings at all.
bool test_settings_read();

// The variable's value when this build reads test settings and it is set,
// else null.
const char* test_setting(std::string_view name);

}  // namespace kestrun::runtime
