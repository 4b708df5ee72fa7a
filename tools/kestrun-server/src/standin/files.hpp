// Reading the stand-in's input files whole, with the system's reason when
// that fails.
#pragma once

#include <filesystem>
#include <string>

#include "kestrun/expected.hpp"

namespace kestrun::standin {

// The file's bytes, or the system's text for why they could not be read
// (a folder is refused too).
expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrun::standin
