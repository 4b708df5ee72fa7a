// Local files for the page: the scope of files and folders it may read, the
// "asset" scheme's address form, the byte ranges it serves, and the answer
// to one request of that scheme.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::webshell {

inline constexpr std::string_view asset_scheme = "asset";
inline constexpr std::string_view asset_url_prefix = "asset://localhost/";

struct AssetScopeError {
  std::string message;  // the system's error, e.g. "No such file or directory"
  std::string text() const { return message; }
};

// The files and folders the page may read through the asset scheme, each
// kept with every symlink resolved as it was when allowed, the folders
// under which the application lets folders be allowed, and the files the
// shell got from the desktop for the page. One lock guards it all; safe
// from any thread.
class AssetScope {
 public:
  // The file itself, found when allowed; a folder is refused.
  kestrun::expected<void, AssetScopeError> allow_file(const std::filesystem::path& path);
  // The files directly in the folder, or everything below it when
  // `recursive`; a file is refused.
  kestrun::expected<void, AssetScopeError> allow_directory(const std::filesystem::path& path, bool recursive);
  // Whether the path, resolved now, lies inside an allowed entry. A path
  // that cannot be resolved is not allowed.
  bool allows(const std::filesystem::path& path) const;
  // The same for a path already resolved (absolute, no symlink, no "..").
  bool covers(const std::filesystem::path& resolved) const;

  // A folder in which the application allows folders; resolved as far as
  // it exists.
  void add_root(const std::filesystem::path& folder);
  std::vector<std::filesystem::path> roots() const;
  // Whether the resolved path is a root or lies below one.
  bool inside_roots(const std::filesystem::path& resolved) const;

  // A path the shell got from the desktop, not from the page: an answer of
  // its file dialog or a file dropped on the window. Kept resolved as it is
  // now; one that cannot be resolved is not kept.
  void add_chosen(const std::filesystem::path& path);
  // Whether the path, resolved now, is one of them. Nothing is opened to
  // the page by this: a command that reads a path the page names asks it.
  bool chosen(const std::filesystem::path& path) const;

  // How many answers of each status the scheme gave; for tests.
  void count_answer(int status);
  std::size_t answered(int status) const;

 private:
  enum class Kind { File, Folder, Tree };
  struct Entry {
    std::filesystem::path path;
    Kind kind;
  };
  kestrun::expected<void, AssetScopeError> allow(const std::filesystem::path& path, Kind kind);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> chosen_;
  std::map<int, std::size_t> answers_;
};

// "asset://localhost/" and the path's text (invalid UTF-8 replaced by
// U+FFFD) percent-encoded byte by byte: the first byte is kept only when it
// is an ASCII letter or digit or one of ! ' ( ) * - . _, every later one
// also when it is / or ~; an encoded byte is "%" and two upper-case hex
// digits. "/home/x y" gives "asset://localhost/%2Fhome/x%20y".
std::string asset_url(const std::filesystem::path& path);

struct AssetAddressError {
  enum class Kind {
    NotAsset,    // not "asset://localhost/…"
    BadEscape,   // a "%" without two hex digits, or an escaped NUL
  };
  Kind kind;
};

// The path an asset address names: the text after "asset://localhost/" up
// to any "?" or "#", with every "%XX" decoded (either case). The exact
// inverse of asset_url for valid UTF-8.
kestrun::expected<std::string, AssetAddressError> asset_path(std::string_view uri);

// Inclusive byte positions of a file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeChoice {
  enum class Kind {
    Whole,          // no Range header, or one not understood: the whole file
    Part,           // the range
    Unsatisfiable,  // it starts past the end
  };
  Kind kind = Kind::Whole;
  ByteRange range;
  friend bool operator==(const RangeChoice&, const RangeChoice&) = default;
};

// What a "Range" header asks of a file of `size` bytes: "bytes=a-b" (b cut
// to the end), "bytes=a-" and "bytes=-n" (the last n, all of a shorter
// file). A header that is not one such range (another unit, several
// ranges, a b before a, numbers that do not fit) is ignored, as HTTP lets
// a server do.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size);

// The Content-Type of a served file, by its extension in any case.
std::string_view asset_content_type(const std::filesystem::path& path);

// An open file descriptor, closed when the object goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct AssetRequest {
  std::string uri;
  std::string method = "GET";
  std::optional<std::string> range;  // the "Range" header
};

// A status, its headers, and the part of the open file that is its body
// (none for a body-less answer).
struct AssetAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  OpenFile file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::optional<std::string> header(std::string_view name) const;
};

// Answers one request of the asset scheme: the decoded path is opened with
// every symlink followed and served only when the file actually opened lies
// in the scope: 200 or 206 with its bytes, 416 for a range past its end,
// 403 outside the scope, 404 when missing, 400 for a broken address.
// `origin` ("dovozudi://localhost") is the page origin that may read the
// answers from scripts. Counts the answer in the scope; logs refusals only.
AssetAnswer answer_asset_request(AssetScope& scope, const AssetRequest& request, std::string_view origin);

}  // namespace kestrun::webshell
