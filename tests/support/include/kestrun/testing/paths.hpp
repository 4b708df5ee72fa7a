// Where the tests find the source tree and the built programs.
#pragma once

#include <filesystem>

namespace kestrun::testing {

std::filesystem::path source_dir();
// The folder every executable of the build lands in.
std::filesystem::path bin_dir();

}  // namespace kestrun::testing
