// Where the tests find the source tree and the built programs.
#pragma once

#include <filesystem>

namespace kestrun::testing {

std::filesystem::path source_dir();
// The folder every executable of the build lands in.
std::filesystem::path bin_dir();
// The build folder's release-signing keys: updates.{pub,key}, other.{pub,key}.
std::filesystem::path test_keys_dir();
// Debian's minisign, as the build found it.
std::filesystem::path minisign_program();

}  // namespace kestrun::testing
