// The update's signature check, the AppImage out of its package and the
// replacement of the running file.
#include "kestrun/client/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrun::client {

namespace {

using Kind = InstallError::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::size_t KEY_ID_BYTES = 8;

kestrun::unexpected<InstallError> fail(Kind kind) { return kestrun::unexpected(InstallError{kind, {}, {}}); }

// Standard Base64 with its padding, nothing around it.
std::optional<Bytes> install_unbase64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The lines of a minisign file; a last newline ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::string_view install_text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct PublicKey {
  std::array<std::uint8_t, KEY_ID_BYTES> id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

std::optional<PublicKey> read_pubkey(std::string_view pubkey) {
  auto file = install_unbase64(pubkey);
  if (!file) return std::nullopt;
  auto lines = lines_of(install_text_of(*file));
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED)) return std::nullopt;
  auto key = install_unbase64(lines[1]);
  if (!key || key->size() != 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::nullopt;
  }
  PublicKey out;
  std::copy_n(key->begin() + 2, KEY_ID_BYTES, out.id.begin());
  std::copy_n(key->begin() + 2 + KEY_ID_BYTES, crypto_sign_PUBLICKEYBYTES, out.key.begin());
  return out;
}

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the bytes
  std::array<std::uint8_t, KEY_ID_BYTES> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global;
};

std::optional<Signature> read_signature(std::string_view signature) {
  auto file = install_unbase64(signature);
  if (!file) return std::nullopt;
  auto lines = lines_of(install_text_of(*file));
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) return std::nullopt;
  auto first = install_unbase64(lines[1]);
  auto global = install_unbase64(lines[3]);
  if (!first || first->size() != 2 + KEY_ID_BYTES + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES || (*first)[0] != 'E') {
    return std::nullopt;
  }
  Signature out;
  if ((*first)[1] == 'D') {
    out.prehashed = true;
  } else if ((*first)[1] != 'd') {
    return std::nullopt;
  }
  std::copy_n(first->begin() + 2, KEY_ID_BYTES, out.key_id.begin());
  std::copy_n(first->begin() + 2 + KEY_ID_BYTES, crypto_sign_BYTES, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::copy(global->begin(), global->end(), out.global.begin());
  return out;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// ---------------------------------------------------------------- the package

// Members named outside the archive's own folder are refused with the rest.
bool safe_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// The one AppImage of an archive read in memory.
kestrun::expected<Bytes, InstallError> appimage_from_archive(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(Kind::NotAnAppImage);
  }
  std::optional<Bytes> found;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(Kind::NotAnAppImage);
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !safe_member_name(name) || archive_entry_hardlink(entry) != nullptr) {
      return fail(Kind::ArchiveContents);
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) return fail(Kind::ArchiveContents);
    Bytes member;
    if (archive_entry_size_is_set(entry)) {
      member.reserve(static_cast<std::size_t>(std::min<la_int64_t>(archive_entry_size(entry), la_int64_t{1} << 30)));
    }
    std::array<std::uint8_t, 1 << 16> block;
    for (;;) {
      const la_ssize_t read = archive_read_data(reader.get(), block.data(), block.size());
      if (read < 0) return fail(Kind::NotAnAppImage);
      if (read == 0) break;
      member.insert(member.end(), block.begin(), block.begin() + read);
    }
    if (!is_appimage(member)) continue;
    if (found) return fail(Kind::ArchiveContents);
    found = std::move(member);
  }
  if (!found) return fail(Kind::ArchiveContents);
  return std::move(*found);
}

// ---------------------------------------------------------------- the replacement

kestrun::unexpected<InstallError> replacing_failed(const std::filesystem::path& appimage, int error) {
  return kestrun::unexpected(
      InstallError{Kind::Replacing, appimage.string(), std::error_code(error, std::generic_category()).message()});
}

kestrun::expected<void, InstallError> replace_file(const std::filesystem::path& appimage,
                                                   std::span<const std::uint8_t> bytes) {
  std::error_code resolved_error;
  std::filesystem::path target = std::filesystem::canonical(appimage, resolved_error);
  if (resolved_error) return replacing_failed(appimage, resolved_error.value());
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return replacing_failed(appimage, errno);

  // Beside the file, so that the rename stays on its file system.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return replacing_failed(appimage, errno);
  auto abandon = [&](int error) {
    ::unlink(temp.c_str());
    return replacing_failed(appimage, error);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return abandon(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return abandon(error);
  }
  if (::close(fd) != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  // The rename itself reaches the disk with the folder; it has happened
  // whatever this answers.
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace

std::string InstallError::text() const {
  switch (kind) {
    case Kind::BadPubkey:
      return "the updater's public key is not one";
    case Kind::BadSignature:
      return "the update's signature is not one";
    case Kind::OtherKey:
      return "the update was signed with another key";
    case Kind::SignatureMismatch:
      return "the update's signature does not match it";
    case Kind::CommentMismatch:
      return "the update's trusted comment does not match its signature";
    case Kind::NotAnAppImage:
      return "the update is neither an AppImage nor a compressed AppImage";
    case Kind::ArchiveContents:
      return "the update's archive does not hold exactly one AppImage";
    case Kind::Replacing:
      return "replacing " + path + ": " + detail;
  }
  return {};
}

kestrun::expected<void, InstallError> verify_minisign(std::span<const std::uint8_t> bytes,
                                                      std::string_view signature, std::string_view pubkey) {
  if (!sodium_ready()) return fail(Kind::SignatureMismatch);
  auto key = read_pubkey(pubkey);
  if (!key) return fail(Kind::BadPubkey);
  auto sig = read_signature(signature);
  if (!sig) return fail(Kind::BadSignature);
  if (sig->key_id != key->id) return fail(Kind::OtherKey);

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  std::span<const std::uint8_t> signed_bytes = bytes;
  if (sig->prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (crypto_sign_verify_detached(sig->signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key->key.data()) != 0) {
    return fail(Kind::SignatureMismatch);
  }
  Bytes global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0) {
    return fail(Kind::CommentMismatch);
  }
  return {};
}

bool is_appimage(std::span<const std::uint8_t> bytes) {
  return bytes.size() > 10 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
         bytes[8] == 'A' && bytes[9] == 'I' && bytes[10] == 2;
}

kestrun::expected<void, InstallError> install_update_bytes(const UpdateRelease& release,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::string_view pubkey,
                                                           const std::filesystem::path& appimage) {
  if (auto verified = verify_minisign(bytes, release.signature, pubkey); !verified) {
    return kestrun::unexpected(std::move(verified.error()));
  }
  if (is_appimage(bytes)) return replace_file(appimage, bytes);
  auto unpacked = appimage_from_archive(bytes);
  if (!unpacked) return kestrun::unexpected(std::move(unpacked.error()));
  return replace_file(appimage, *unpacked);
}

}  // namespace kestrun::client
