// The Downloads folder, file stems and the export write.
#include "kestrun/client/base/downloads.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include "kestrun/wire/utf8.hpp"

namespace kestrun::client {
namespace {

// The overload with an error code does not throw on a failed lookup: a path that cannot be
// examined simply counts as no directory.
bool directory_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Unset and empty variables are treated alike, and the folder has to exist already: nothing is
// created here, so the caller moves on to its next choice.
std::optional<std::filesystem::path> downloads_under(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  auto candidate = std::filesystem::path(value) / "Downloads";
  if (!directory_exists(candidate)) return std::nullopt;
  return candidate;
}

bool keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string random_suffix() {
  // One generator per thread, seeded on first use, so concurrent exports share no generator state
  // and need no lock.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string out(10, 'x');
  for (auto& c : out) c = letters[pick(generator)];
  return out;
}

std::string could_not_save(const std::filesystem::path& path, const std::error_code& error) {
  return "could not save " + path.string() + ": " + error.message();
}

}  // namespace

std::filesystem::path downloads_dir() {
  if (auto home = downloads_under("HOME")) return *home;
  if (auto profile = downloads_under("USERPROFILE")) return *profile;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

// For example "Über Alp!" becomes "-ber-Alp-" and, once trimmed, "ber-Alp". Hyphens inside are
// kept, even several in a row; a name with nothing but hyphens left, or an empty one, gives the
// fallback unchanged.
std::string file_stem_slug(std::string_view name, std::string_view fallback) {
  std::string out;
  out.reserve(name.size());
  // One hyphen per character, however many bytes it takes.
  for (std::size_t at = 0; at < name.size();) {
    // A byte that does not decode advances by one, so the loop moves on through broken text too.
    const auto decoded = wire::decode_utf8(name, at);
    out.push_back(keeps(name[at]) ? name[at] : '-');
    at += decoded ? decoded->length : 1;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string(fallback);
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

expected<std::filesystem::path, std::string> save_export_file(const std::filesystem::path& folder,
                                                              std::string_view file_name, std::string_view bytes,
                                                              wire::FileOps& ops) {
  const auto target = folder / std::string(file_name);
  // The folder may be the shared temporary one: a fresh name, created
  // exclusively and never through a link, so nobody else's file is written.
  std::filesystem::path temporary;
  int fd = -1;
  // Only a name that is already taken is worth another suffix, and at most nine names are tried (0
  // to 8); any other error ends the export at once.
  for (int tries = 0; fd < 0; ++tries) {
    temporary = folder / ("." + std::string(file_name) + "." + random_suffix() + ".tmp");
    auto opened = ops.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (opened) {
      fd = *opened;
    } else if (opened.error() != std::errc::file_exists || tries >= 8) {
      return unexpected(could_not_save(target, opened.error()));
    }
  }
  // `open` says whether the descriptor is still ours to close. After the close call it must be
  // false, since the number may by then belong to another file.
  auto fail = [&](std::error_code error, bool open) -> expected<std::filesystem::path, std::string> {
    if (open) (void)ops.close(fd);
    (void)ops.unlink(temporary);
    return unexpected(could_not_save(target, error));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A write may take only part: of 100 bytes with 60 written, the next round offers the last 40.
    // An interrupted write is repeated with the same rest.
    auto written = ops.write(fd, rest);
    if (!written) {
      if (written.error() == std::errc::interrupted) continue;
      return fail(written.error(), true);
    }
    rest.remove_prefix(*written);
  }
  // The order matters: the bytes are flushed and the file closed before the rename, so the target
  // name never shows a half-written export.
  if (auto error = ops.fsync(fd)) return fail(error, true);
  if (auto error = ops.close(fd)) return fail(error, false);
  // A rename replaces whatever is at the target, a link included, without following it.
  if (auto error = ops.rename(temporary, target)) return fail(error, false);
  return target;
}

}  // namespace kestrun::client
