// The committed seeds of a fuzz target, so that the normal build can replay
// them through the target's body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrun::testing {

struct CorpusFile {
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
};

// Every file of fuzz/corpus/<name>, in name order; none when the folder is missing.
std::vector<CorpusFile> corpus_files(std::string_view name);

}  // namespace kestrun::testing
