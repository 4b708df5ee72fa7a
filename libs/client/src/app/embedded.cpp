// Lookup and decompression of the file table, and the tables built at run
// time from files or a folder.
#include "kestrun/client/app/embedded.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "kestrun/client/app/csp.hpp"

namespace kestrun::client {

namespace {

// A table of ours never holds a file this large; a stream claiming more is
// treated as broken rather than exhausting memory.
constexpr std::size_t kMaxDecompressed = std::size_t{1} << 30;

// Searches just the last path segment, so a dot in a folder name does not count: "/v1.2/readme"
// has no extension and "/a.tar.gz" gives "gz".
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Lets unique_ptr free the decoder on each of decompress's early returns.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Binary search, so entries must be sorted by path in plain byte order; BuiltTable::link sorts
// that way. The result points into the caller's entries and lives as long as they do.
template <class Entry>
const Entry* find_sorted(std::span<const Entry> entries, std::string_view path) {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

const EmbeddedFile* FileTable::find(std::string_view path) const {
  return find_sorted(files, path);
}

// Decompresses afresh on each call. A missing path and a broken stream both come back as nullopt,
// so a caller who must tell them apart has to call find first.
std::optional<std::string> FileTable::read(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (file == nullptr) return std::nullopt;
  return decompress(file->stored, file->stored.size());
}

// An unknown page and a page without inline scripts both give an empty span.
std::span<const std::string_view> FileTable::inline_script_digests(std::string_view path) const {
  const PageDigests* page = find_sorted(pages, path);
  if (page == nullptr) return {};
  return page->inline_scripts;
}

// Decodes one complete stream, growing the output as needed. Truncated, corrupt or oversized input
// gives nullopt rather than partial text.
std::optional<std::string> decompress(std::string_view stored, std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  // The hint is just a first guess. The floor of 64 matters for a hint of 0, since doubling an
  // empty buffer would never make room.
  out.resize(std::max<std::size_t>(size_hint, 64));
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  std::size_t written = 0;
  while (true) {
    // Worked out again on each pass, because the resize below may move the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t available_out = out.size() - written;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the rest of the buffer is the running
    // total. With 128 bytes of buffer and 24 left over, 104 are written.
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // stray bytes after the stream
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      if (out.size() >= kMaxDecompressed) return std::nullopt;
      // Doubling is clamped to the limit, so a last attempt is made at exactly that size before
      // the check above gives up.
      out.resize(std::min(out.size() * 2, kMaxDecompressed));
      continue;
    }
    // An error, or the input ended before the stream did.
    return std::nullopt;
  }
}

// Formats that are already compressed gain little from a second pass, so they get the quick
// quality 1, and everything else gets the maximum. The extension is lowered first, so "A.PNG"
// counts as packed.
int compression_quality(std::string_view path) {
  static constexpr std::array<std::string_view, 14> packed = {
      "png", "jpg", "jpeg", "webp", "gif", "avif", "woff", "woff2",
      "mp4", "webm", "mp3", "ogg", "opus", "zip"};
  auto ext = extension_of(path);
  std::string lowered(ext);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(packed.begin(), packed.end(), lowered) != packed.end()) return 1;
  return BROTLI_MAX_QUALITY;
}

// Produces one finished stream that decompress can read back, throwing bad_alloc on failure
// instead of returning an error.
std::string compress(std::string_view bytes, int quality) {
  struct EncoderDeleter {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
  };
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) throw std::bad_alloc();
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  // Large windows suit the big scripts; every decoder reads 24 bits.
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, BROTLI_MAX_WINDOW_BITS);
  // Clamped before the cast, as a size beyond 32 bits would be cut to a misleading number.
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 30)));
  std::string out;
  // Guesses at half the input. The added 1024 keeps the buffer from being empty for empty input,
  // which the doubling below relies on.
  out.resize(bytes.size() / 2 + 1024);
  auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t available_in = bytes.size();
  std::size_t written = 0;
  while (true) {
    if (written == out.size()) out.resize(out.size() * 2);
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t available_out = out.size() - written;
    // The whole input is at hand, so FINISH is asked for from the first call and repeated with
    // fresh output space until the encoder reports it is done.
    if (BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                    &available_out, &next_out, nullptr) != BROTLI_TRUE) {
      throw std::bad_alloc();  // the encoder fails only for want of memory
    }
    written = out.size() - available_out;
    if (BrotliEncoderIsFinished(state.get()) == BROTLI_TRUE) break;
  }
  out.resize(written);
  return out;
}

// The match is case-sensitive, unlike compression_quality: "/a.JS" is not taken for a script and
// gets no digest.
bool is_script_path(std::string_view path) { return path.ends_with(".js"); }
bool is_page_path(std::string_view path) { return path.ends_with(".html"); }

std::string TableError::text() const {
  switch (kind) {
    case Kind::NotAFolder:
      return "front-end folder not found: " + path;
    case Kind::Unreadable:
      break;
  }
  return "cannot read " + path + ": " + reason;
}

// Walks the folder recursively and returns regular files sorted by table path, since directory
// order is unspecified.
kestrun::expected<std::vector<FolderFile>, TableError> list_folder(
    const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return kestrun::unexpected(TableError{TableError::Kind::NotAFolder, folder.string(), {}});
  }
  std::vector<FolderFile> files;
  fs::recursive_directory_iterator it(folder, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      // A failed look at one entry skips that entry; left set, the error would end the walk at the
      // loop condition.
      ec.clear();
      continue;
    }
    // Table paths start with a slash and use forward slashes: "web/dist/assets/app.js" under
    // "web/dist" becomes "/assets/app.js".
    auto relative = it->path().lexically_relative(folder).generic_string();
    files.push_back({"/" + relative, it->path()});
  }
  // Reached with an error from opening the folder or from stepping through it; the files found so
  // far are dropped.
  if (ec) {
    return kestrun::unexpected(
        TableError{TableError::Kind::Unreadable, folder.string(), ec.message()});
  }
  std::sort(files.begin(), files.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
  return files;
}

// Digests are taken from the plain contents, before compression, because the browser hashes the
// text it receives decoded.
BuiltTable BuiltTable::from_files(std::vector<Source> files) {
  BuiltTable built;
  for (auto& file : files) {
    if (is_script_path(file.path)) built.script_digests_.push_back(sha256_source(file.contents));
    if (is_page_path(file.path)) {
      built.pages_.emplace_back(file.path, inline_script_sources(file.contents));
    }
    built.files_.push_back({file.path, compress(file.contents, compression_quality(file.path))});
    // Releases the plain bytes once they are compressed, so memory does not hold both forms of the
    // whole folder.
    file.contents = {};
  }
  built.link();
  return built;
}

// For files that are already compressed: digests and pages are taken as given, and nothing is
// recomputed from the contents.
BuiltTable BuiltTable::from_stored(std::vector<Stored> files,
                                   std::vector<std::string> script_digests,
                                   std::vector<std::pair<std::string, std::vector<std::string>>> pages) {
  BuiltTable built;
  built.files_ = std::move(files);
  built.script_digests_ = std::move(script_digests);
  built.pages_ = std::move(pages);
  built.link();
  return built;
}

// Sorts the owned strings first and builds the views afterwards, because the views point into
// those strings. Changing files_, script_digests_ or pages_ later leaves table_ stale or dangling
// until link runs again.
void BuiltTable::link() {
  std::sort(files_.begin(), files_.end(),
            [](const Stored& a, const Stored& b) { return a.path < b.path; });
  // One entry per path, as the table's lookup needs; the last given wins.
  std::vector<Stored> unique;
  for (auto& file : files_) {
    if (!unique.empty() && unique.back().path == file.path) {
      unique.back() = std::move(file);
    } else {
      unique.push_back(std::move(file));
    }
  }
  files_ = std::move(unique);
  std::sort(script_digests_.begin(), script_digests_.end());
  std::sort(pages_.begin(), pages_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  file_views_.clear();
  for (const auto& file : files_) file_views_.push_back({file.path, file.stored});
  digest_views_.assign(script_digests_.begin(), script_digests_.end());
  page_digest_views_.clear();
  for (const auto& [path, digests] : pages_) {
    page_digest_views_.emplace_back(digests.begin(), digests.end());
  }
  page_views_.clear();
  // Runs after page_digest_views_ is complete; both lists follow the order of pages_, so the same
  // index pairs a page with its digests.
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    page_views_.push_back({pages_[i].first, page_digest_views_[i]});
  }
  table_ = FileTable{file_views_, digest_views_, page_views_};
}

kestrun::expected<std::string, TableError> read_source_file(const std::filesystem::path& path) {
  auto failed = [&path] {
    return kestrun::unexpected(
        TableError{TableError::Kind::Unreadable, path.string(), std::strerror(errno)});
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return failed();
  std::string contents;
  std::array<char, 1 << 16> buffer{};
  while (true) {
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    contents.append(buffer.data(), got);
    // A short read means the end or an error, and ferror below tells which. A file of exactly
    // 65536 bytes takes a second read that returns 0.
    if (got < buffer.size()) break;
  }
  if (std::ferror(file.get()) != 0) return failed();
  return contents;
}

// Reads every listed file into memory before compressing any; the first unreadable one ends the
// build with its error.
kestrun::expected<BuiltTable, TableError> table_from_folder(const std::filesystem::path& folder) {
  auto listed = list_folder(folder);
  if (!listed) return kestrun::unexpected(listed.error());
  std::vector<BuiltTable::Source> sources;
  for (const auto& file : *listed) {
    auto contents = read_source_file(file.source);
    if (!contents) return kestrun::unexpected(contents.error());
    sources.push_back({file.path, std::move(*contents)});
  }
  return BuiltTable::from_files(std::move(sources));
}

}  // namespace kestrun::client
