/*
 * Returns the folders and the minisign path given by macros, which must be defined when this is
 * compiled.
 */
#include "kestrun/testing/paths.hpp"

namespace kestrun::testing {

std::filesystem::path source_dir() { return KESTRUN_SOURCE_DIR; }

std::filesystem::path bin_dir() { return KESTRUN_BIN_DIR; }

std::filesystem::path test_keys_dir() { return KESTRUN_TEST_KEYS_DIR; }

std::filesystem::path minisign_program() { return KESTRUN_MINISIGN; }

}  // namespace kestrun::testing
