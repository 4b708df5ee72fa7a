/*
 * Loads the regular files of one fuzz corpus folder whole, as raw bytes, sorted by path so that
 * the order does not depend on how the folder lists them.
 */
#include "kestrun/testing/corpus.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kestrun/testing/paths.hpp"

namespace kestrun::testing {

std::vector<CorpusFile> corpus_files(std::string_view name) {
  const std::filesystem::path dir = source_dir() / "fuzz" / "corpus" / name;
  std::vector<CorpusFile> out;
  // A folder that cannot be opened gives an empty list, not an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back({entry.path(), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
  }
  std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace kestrun::testing
