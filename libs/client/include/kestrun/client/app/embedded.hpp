// The table of front-end files carried inside the executable: each file one
// raw Brotli stream, looked up by path and read in place. Also the owned
// tables that tests and the page-serving tool build at run time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::client {

// One file as stored: its path in the built front end with a leading "/"
// ("/index.html", "/flags/ng.svg") and its contents as one raw Brotli
// stream (no container, no header).
struct EmbeddedFile {
  std::string_view path;
  std::string_view stored;
};

// An HTML file's inline-script digests (the "'sha256-…'" form).
struct PageDigests {
  std::string_view path;
  std::span<const std::string_view> inline_scripts;
};

// A view of a table: files sorted by path (byte order) and the digest lists
// made with it. Holds no data of its own; lookups search the sorted files in
// place, so nothing is copied or indexed when the program starts.
struct FileTable {
  std::span<const EmbeddedFile> files;
  // Of every ".js" file's decompressed bytes, in ascending order.
  std::span<const std::string_view> script_digests;
  // One per HTML file, sorted by path.
  std::span<const PageDigests> pages;

  // The entry stored under exactly `path`, or null.
  const EmbeddedFile* find(std::string_view path) const;
  // The decompressed contents; none when the path is not in the table or
  // its stream does not decompress.
  std::optional<std::string> read(std::string_view path) const;
  // The inline-script digests of an HTML file (empty when it has none).
  std::span<const std::string_view> inline_script_digests(std::string_view path) const;
};

// A whole Brotli stream decompressed, into a buffer that starts at
// `size_hint` bytes and grows; none when the stream is broken, truncated or
// followed by stray bytes.
std::optional<std::string> decompress(std::string_view stored, std::size_t size_hint = 0);

// Brotli quality for a file: 11 for text, low for pictures, fonts and media
// that are compressed already.
int compression_quality(std::string_view path);
// One raw Brotli stream of `bytes`.
std::string compress(std::string_view bytes, int quality);

bool is_script_path(std::string_view path);  // ends in ".js"
bool is_page_path(std::string_view path);    // ends in ".html"

// Why a folder could not be read as a table.
struct TableError {
  enum class Kind { NotAFolder, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string path;
  std::string reason;
  // "front-end folder not found: …" or "cannot read …: …".
  std::string text() const;
};

// A file of a folder: its table path and where it lies.
struct FolderFile {
  std::string path;
  std::filesystem::path source;
};
// Every regular file below `folder`, sorted by table path.
kestrun::expected<std::vector<FolderFile>, TableError> list_folder(
    const std::filesystem::path& folder);

// A file's whole contents.
kestrun::expected<std::string, TableError> read_source_file(const std::filesystem::path& path);

// A table that owns its data, built at run time. Moving it keeps the view
// valid; it is not copied.
class BuiltTable {
 public:
  struct Source {
    std::string path;      // with the leading "/"
    std::string contents;  // decompressed
  };
  struct Stored {
    std::string path;
    std::string stored;  // taken as the entry's stream, broken or not
  };

  // Compresses each file and computes both digest lists, as the build does.
  static BuiltTable from_files(std::vector<Source> files);
  // Entries as given, with the digest lists given.
  static BuiltTable from_stored(std::vector<Stored> files, std::vector<std::string> script_digests,
                                std::vector<std::pair<std::string, std::vector<std::string>>> pages);

  BuiltTable(BuiltTable&&) noexcept = default;
  BuiltTable& operator=(BuiltTable&&) noexcept = default;
  BuiltTable(const BuiltTable&) = delete;
  BuiltTable& operator=(const BuiltTable&) = delete;

  const FileTable& table() const { return table_; }

 private:
  BuiltTable() = default;
  void link();

  std::vector<Stored> files_;
  std::vector<std::string> script_digests_;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages_;
  std::vector<EmbeddedFile> file_views_;
  std::vector<std::string_view> digest_views_;
  std::vector<std::vector<std::string_view>> page_digest_views_;
  std::vector<PageDigests> page_views_;
  FileTable table_;
};

// Reads every file below `folder` into a table, as the build would embed it.
kestrun::expected<BuiltTable, TableError> table_from_folder(const std::filesystem::path& folder);

}  // namespace kestrun::client
