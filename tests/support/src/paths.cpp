#include "kestrun/testing/paths.hpp"

namespace kestrun::testing {

std::filesystem::path source_dir() { return KESTRUN_SOURCE_DIR; }

std::filesystem::path bin_dir() { return KESTRUN_BIN_DIR; }

}  // namespace kestrun::testing
