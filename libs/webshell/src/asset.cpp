// The asset scope, the scheme's address form and ranges, and the answer to
// one request.
#include "kestrun/webshell/asset.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::webshell {

namespace {

// Decides which local files a page may read and answers its requests for them.
// answer_asset_request() settles the method, then answer_file() decodes the address, opens the
// file, checks the real path of what it opened against the AssetScope and turns the range header
// into a status and headers. No file content is read here: the answer carries an open descriptor
// with an offset and a length. The scope's mutex guards its entries, roots, chosen paths and
// answer counts.
constexpr std::string_view kAssetTarget = "kestrun_webshell::asset";
// What the page's scripts may read of an answer besides the safe headers.
constexpr const char* kExposed = "Accept-Ranges, Content-Length, Content-Range";

AssetScopeError system_error(const std::error_code& error) { return AssetScopeError{error.message()}; }

// Whether `path` is `folder` or lies below it; both resolved.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Compares whole path components, not characters: for the folder /data/app, the path
  // /data/apple/x differs at "apple" and is not below it, though the text begins the same. A path
  // shorter than the folder ends the comparison early and gives false.
  auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end();
}

bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return path != folder && at_or_below(path, folder);
}

bool kept_first(unsigned char c) {
  // The ASCII test ignores the locale, so bytes above 127 are escaped under every setting.
  return g_ascii_isalnum(static_cast<char>(c)) || std::strchr("!'()*-._", c) != nullptr;
}

// '/' and '~' stay as they are only after the first character, so an absolute path's leading slash
// is escaped.
bool kept_later(unsigned char c) { return kept_first(c) || c == '/' || c == '~'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes digits only: empty text, a sign, a space, trailing characters as in "12x" and values
// beyond 64 bits all give none.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An answer without a body. An empty origin leaves the cross-origin header out.
AssetAnswer bare(int status, std::string_view origin) {
  AssetAnswer answer;
  answer.status = status;
  if (!origin.empty()) answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  answer.headers.emplace_back("Content-Length", "0");
  return answer;
}

// The reason goes to the log only; the page sees a plain 403.
AssetAnswer refuse(const AssetRequest& request, std::string_view origin, std::string_view why) {
  log::warn(kAssetTarget, "the page may not read this file", {{"uri", request.uri}, {"reason", why}});
  return bare(403, origin);
}

}  // namespace

// ---------------------------------------------------------------- scope

kestrun::expected<void, AssetScopeError> AssetScope::allow(const std::filesystem::path& path, Kind kind) {
  std::error_code error;
  // Resolves symlinks and needs the path to exist, so the permission is for the link's present
  // target, and a missing file cannot be allowed ahead of time.
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return kestrun::unexpected(system_error(error));
  const bool folder = std::filesystem::is_directory(resolved, error);
  if (error) return kestrun::unexpected(system_error(error));
  if (kind == Kind::File && folder) {
    return kestrun::unexpected(system_error(std::make_error_code(std::errc::is_a_directory)));
  }
  if (kind != Kind::File && !folder) {
    return kestrun::unexpected(system_error(std::make_error_code(std::errc::not_a_directory)));
  }
  // Taken only after the file system calls, so a slow disk does not hold up other threads' checks.
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    // The same path may stand once per kind: a folder allowed as Folder and later as Tree keeps
    // both entries.
    if (entry.path == resolved && entry.kind == kind) return {};
  }
  entries_.push_back(Entry{std::move(resolved), kind});
  return {};
}

kestrun::expected<void, AssetScopeError> AssetScope::allow_file(const std::filesystem::path& path) {
  return allow(path, Kind::File);
}

kestrun::expected<void, AssetScopeError> AssetScope::allow_directory(const std::filesystem::path& path,
                                                                     bool recursive) {
  return allow(path, recursive ? Kind::Tree : Kind::Folder);
}

bool AssetScope::allows(const std::filesystem::path& path) const {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  return !error && covers(resolved);
}

// Compares only, so the caller must pass a resolved path. A Folder entry for /a covers /a/x but
// not /a/b/x, a Tree entry covers both, and neither covers /a itself.
bool AssetScope::covers(const std::filesystem::path& resolved) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    switch (entry.kind) {
      case Kind::File:
        if (resolved == entry.path) return true;
        break;
      case Kind::Folder:
        // The first test matters for "/", which is its own parent path and would otherwise cover
        // itself.
        if (resolved != entry.path && resolved.parent_path() == entry.path) return true;
        break;
      case Kind::Tree:
        if (strictly_below(resolved, entry.path)) return true;
        break;
    }
  }
  return false;
}

void AssetScope::add_root(const std::filesystem::path& folder) {
  std::error_code error;
  // Unlike allow(), this accepts a folder that does not exist yet: the existing part is resolved
  // and the rest appended. Roots are a list of their own, which covers() does not consult.
  auto resolved = std::filesystem::weakly_canonical(folder, error);
  if (error) resolved = std::filesystem::absolute(folder).lexically_normal();
  std::lock_guard lock(mutex_);
  if (std::find(roots_.begin(), roots_.end(), resolved) == roots_.end()) roots_.push_back(std::move(resolved));
}

std::vector<std::filesystem::path> AssetScope::roots() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it without the lock.
  return roots_;
}

// A root counts as inside itself, unlike the folder of a Tree entry.
bool AssetScope::inside_roots(const std::filesystem::path& resolved) const {
  std::lock_guard lock(mutex_);
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const std::filesystem::path& root) { return at_or_below(resolved, root); });
}

void AssetScope::add_chosen(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  // A path that cannot be resolved is left out without an error. Choosing a path does not add it
  // to the entries that covers() reads.
  if (error) return;
  std::lock_guard lock(mutex_);
  if (std::find(chosen_.begin(), chosen_.end(), resolved) == chosen_.end()) chosen_.push_back(std::move(resolved));
}

bool AssetScope::chosen(const std::filesystem::path& path) const {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return false;
  std::lock_guard lock(mutex_);
  // Exact matches only: a chosen folder says nothing about the files in it.
  return std::find(chosen_.begin(), chosen_.end(), resolved) != chosen_.end();
}

void AssetScope::count_answer(int status) {
  std::lock_guard lock(mutex_);
  ++answers_[status];
}

std::size_t AssetScope::answered(int status) const {
  std::lock_guard lock(mutex_);
  auto found = answers_.find(status);
  return found == answers_.end() ? 0 : found->second;
}

// ---------------------------------------------------------------- addresses

std::string asset_url(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Bytes that are not UTF-8 are replaced by U+FFFD, so asset_path() gives back the same path only
  // for names in valid UTF-8.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  const std::string_view text(valid);
  std::string out(asset_url_prefix);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // For "/tmp/a b" the first slash is escaped, the second stays and the space becomes %20. A
    // character of several bytes gets one escape per byte.
    if (i == 0 ? kept_first(c) : kept_later(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += wire::hex_digit(c >> 4, true);
      out += wire::hex_digit(c, true);
    }
  }
  g_free(valid);
  return out;
}

kestrun::expected<std::string, AssetAddressError> asset_path(std::string_view uri) {
  if (!uri.starts_with(asset_url_prefix)) return kestrun::unexpected(AssetAddressError{AssetAddressError::Kind::NotAsset});
  std::string_view encoded = uri.substr(asset_url_prefix.size());
  // A query or fragment is cut off before decoding, so an escaped '?' or '#' in a file name
  // survives.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must be there: for "%4", i + 2 is 2 and the size is 2, so it is refused.
    if (i + 2 >= encoded.size()) return kestrun::unexpected(AssetAddressError{AssetAddressError::Kind::BadEscape});
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    // %00 is refused as well, since a zero byte would end the path early when it is passed to
    // open().
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
      return kestrun::unexpected(AssetAddressError{AssetAddressError::Kind::BadEscape});
    }
    // %2F gives 2 * 16 + 15 = 47, a slash. The decoded path may hold "..", which is why the scope
    // is checked on the opened file.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path;
}

// ---------------------------------------------------------------- ranges

RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
  // A header that is absent or not understood, including one with several ranges, gives the
  // default choice and so the whole file, not an error.
  if (!header) return {};
  std::string_view text = trimmed(*header);
  constexpr std::string_view kUnit = "bytes=";
  // The length is tested first because the comparison reads that many characters and a view need
  // not end in a zero.
  if (text.size() < kUnit.size() || g_ascii_strncasecmp(text.data(), kUnit.data(), kUnit.size()) != 0) return {};
  text = trimmed(text.substr(kUnit.size()));
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return {};
  const auto first = number(text.substr(0, dash));
  const auto last = number(text.substr(dash + 1));
  if (!first) {
    // "-n": the last n bytes.
    if (!last || dash != 0) return {};
    if (*last == 0 || size == 0) return {RangeChoice::Kind::Unsatisfiable, {}};
    // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to the size and gives 0 to 999.
    return {RangeChoice::Kind::Part, {size - std::min(*last, size), size - 1}};
  }
  // "5-" is open-ended, but "5-x" has text after the dash that is no number, so the header is
  // ignored.
  if (dash + 1 < text.size() && !last) return {};
  if (last && *last < *first) return {};
  // Also catches an empty file, where no start fits, so size - 1 below cannot wrap around.
  if (*first >= size) return {RangeChoice::Kind::Unsatisfiable, {}};
  // The last byte is inclusive and cut to the file's end: with size 1000, "900-5000" gives 900 to
  // 999.
  return {RangeChoice::Kind::Part, {*first, last ? std::min(*last, size - 1) : size - 1}};
}

std::string_view asset_content_type(const std::filesystem::path& path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp4", "video/mp4"},   {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},   {".m4s", "video/iso.segment"},
      {".jpg", "image/jpeg"},  {".png", "image/png"},
      {".json", "application/json"},
  };
  const std::string extension = path.extension().string();
  for (const auto& [ending, type] : kTypes) {
    // Case does not matter, so ".MP4" is video/mp4 too; an ending not in the table falls through
    // to plain bytes.
    if (g_ascii_strcasecmp(extension.c_str(), std::string(ending).c_str()) == 0) return type;
  }
  return "application/octet-stream";
}

// ---------------------------------------------------------------- answers

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is about to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, which means no file, so only one object closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> AssetAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && g_ascii_strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
  }
  return std::nullopt;
}

namespace {

AssetAnswer answer_file(AssetScope& scope, const AssetRequest& request, std::string_view origin) {
  auto decoded = asset_path(request.uri);
  if (!decoded) {
    if (decoded.error().kind == AssetAddressError::Kind::NotAsset) return bare(404, origin);
    log::warn(kAssetTarget, "an asset address could not be read", {{"uri", request.uri}});
    return bare(400, origin);
  }
  const std::filesystem::path path(*decoded);
  // A relative path would depend on the process's working directory.
  if (!path.is_absolute()) return refuse(request, origin, "not an absolute path");

  // What is checked is the file actually opened, not the name: a symlink
  // swapped in between cannot lead the answer elsewhere. O_PATH opens
  // nothing for reading, so a device or a pipe outside the scope is never
  // touched.
  OpenFile handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!handle) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      std::error_code ignored;
      const auto resolved = std::filesystem::weakly_canonical(path, ignored);
      // 404 only for a missing file the scope covers. Elsewhere it gets the same 403 as an
      // existing one, so the status does not tell the page what exists there.
      if (!ignored && scope.covers(resolved)) return bare(404, origin);
      return refuse(request, origin, "outside the scope");
    }
    return refuse(request, origin, std::strerror(error));
  }
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  std::error_code error;
  // The link names the file behind the descriptor with its symlinks resolved, the form covers()
  // expects.
  const auto opened = std::filesystem::read_symlink(self, error);
  if (error || !scope.covers(opened)) return refuse(request, origin, "outside the scope");
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0 || !S_ISREG(info.st_mode)) return bare(404, origin);
  // An O_PATH descriptor cannot be read from, so the checked file is opened again through its link
  // instead of by name.
  OpenFile file(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return refuse(request, origin, std::strerror(errno));

  const auto size = static_cast<std::uint64_t>(info.st_size);
  const RangeChoice choice = choose_range(request.range, size);
  if (choice.kind == RangeChoice::Kind::Unsatisfiable) {
    AssetAnswer unsatisfiable = bare(416, origin);
    unsatisfiable.headers.emplace_back("Access-Control-Expose-Headers", kExposed);
    unsatisfiable.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return unsatisfiable;
  }
  AssetAnswer answer;
  const ByteRange range = choice.kind == RangeChoice::Kind::Part ? choice.range : ByteRange{0, size - 1};
  answer.status = choice.kind == RangeChoice::Kind::Part ? 206 : 200;
  answer.offset = range.first;
  // For an empty file size - 1 wraps around in the range above, so its length must not be used.
  answer.length = size == 0 ? 0 : range.length();
  if (!origin.empty()) answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  answer.headers.emplace_back("Access-Control-Expose-Headers", kExposed);
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("Content-Type", std::string(asset_content_type(path)));
  answer.headers.emplace_back("Content-Length", std::to_string(answer.length));
  if (answer.status == 206) {
    // For bytes 800 to 999 of 1000 this is "bytes 800-999/1000".
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" + std::to_string(size));
  }
  // HEAD gets the same headers as GET but no file; the descriptor then closes on return.
  if (request.method != "HEAD" && answer.length > 0) answer.file = std::move(file);
  return answer;
}

}  // namespace

AssetAnswer answer_asset_request(AssetScope& scope, const AssetRequest& request, std::string_view origin) {
  AssetAnswer answer = [&] {
    // Answered without looking at the address or the scope; the request that follows is still
    // checked in full.
    if (request.method == "OPTIONS") {
      // The page's ranged fetches ask first.
      AssetAnswer preflight = bare(204, origin);
      preflight.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
      preflight.headers.emplace_back("Access-Control-Allow-Headers", "Range");
      return preflight;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      AssetAnswer refused = bare(405, origin);
      refused.headers.emplace_back("Allow", "GET, HEAD");
      return refused;
    }
    return answer_file(scope, request, origin);
  }();
  // The lambda's returns all end up here, so each request is counted once, whatever its status.
  scope.count_answer(answer.status);
  return answer;
}

}  // namespace kestrun::webshell
