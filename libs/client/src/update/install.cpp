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

#include "kestrun/runtime/file_io.hpp"

namespace kestrun::client {

namespace {

using Kind = InstallError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Both prefixes include the space after the colon; a comment line without it is refused.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::size_t KEY_ID_BYTES = 8;

// For the kinds whose text needs neither a path nor a system message.
kestrun::unexpected<InstallError> fail(Kind kind) { return kestrun::unexpected(InstallError{kind, {}, {}}); }

// Standard Base64 with its padding, nothing around it.
std::optional<Bytes> install_unbase64(std::string_view text) {
  // Three bytes for each four characters, plus three for a remainder: 10 characters get room for 9
  // bytes.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so the end must be compared with the end of the text. No characters are set to be
  // ignored, which means a line break inside the text is refused too.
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
  // The views point into the text passed in, so its buffer must outlive them. "a\nb\n" gives two
  // lines; an empty line in the middle is kept and counts.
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

// The key is Base64 twice over: the setting holds a whole minisign key file encoded, and the
// second line of that file is encoded again. The decoded file stays in a local because the lines
// are views into it.
std::optional<PublicKey> read_pubkey(std::string_view pubkey) {
  auto file = install_unbase64(pubkey);
  if (!file) return std::nullopt;
  auto lines = lines_of(install_text_of(*file));
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED)) return std::nullopt;
  auto key = install_unbase64(lines[1]);
  // The length is 2 + 8 + 32 = 42 bytes: algorithm, key id, key. It is tested first, so the reads
  // of the two algorithm bytes stay inside the buffer.
  if (!key || key->size() != 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::nullopt;
  }
  PublicKey out;
  std::copy_n(key->begin() + 2, KEY_ID_BYTES, out.id.begin());
  std::copy_n(key->begin() + 2 + KEY_ID_BYTES, crypto_sign_PUBLICKEYBYTES, out.key.begin());
  return out;
}

// One parsed signature file. The key id only tells which key is meant; the two signatures are what
// gets verified.
struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the bytes
  std::array<std::uint8_t, KEY_ID_BYTES> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  // Stored without its prefix, since the global signature covers only the text behind it.
  std::string trusted_comment;
  // Signs the first signature followed by the trusted comment, which ties the comment to this
  // package.
  std::array<std::uint8_t, crypto_sign_BYTES> global;
};

std::optional<Signature> read_signature(std::string_view signature) {
  auto file = install_unbase64(signature);
  if (!file) return std::nullopt;
  auto lines = lines_of(install_text_of(*file));
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) return std::nullopt;
  auto first = install_unbase64(lines[1]);
  auto global = install_unbase64(lines[3]);
  // The first blob is 2 + 8 + 64 = 74 bytes. Its second byte, read further down, chooses between
  // hashed and plain signing, and any other letter is refused.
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
  // Copied, because the line is a view into the decoded file, which is gone after the return.
  out.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::copy(global->begin(), global->end(), out.global.begin());
  return out;
}

bool sodium_ready() {
  // sodium_init answers 1 when the library was already set up, so only a negative value is a
  // failure. The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The check of one signature, fed the signed bytes in order. "ED" hashes
// them with BLAKE2b-512 and verifies the digest; "Ed" verifies Ed25519 over
// the bytes themselves, whose SHA-512 (after R and the key) is taken here
// piece by piece instead of over one buffer.
class SignatureCheck {
 public:
  // Signature and key are copied, so the check does not depend on the caller's objects. Only the
  // hash state that the signature's kind needs is started.
  SignatureCheck(const Signature& signature, const PublicKey& key) : signature_(signature), key_(key) {
    if (signature_.prehashed) {
      crypto_generichash_init(&blake_, nullptr, 0, crypto_generichash_BYTES_MAX);
    } else {
      crypto_hash_sha512_init(&sha_);
      // Ed25519 hashes R, then the public key, then the message. R is the first 32 bytes of the
      // signature, and both must go in before the first piece.
      crypto_hash_sha512_update(&sha_, signature_.signature.data(), 32);
      crypto_hash_sha512_update(&sha_, key_.key.data(), key_.key.size());
    }
  }

  void update(std::span<const std::uint8_t> piece) {
    if (signature_.prehashed) {
      crypto_generichash_update(&blake_, piece.data(), piece.size());
    } else {
      crypto_hash_sha512_update(&sha_, piece.data(), piece.size());
    }
  }

  // To be called once, after the last piece, since it closes the hash state. The signature over
  // the package is tested first and the one over the comment second, and success needs both.
  kestrun::expected<void, InstallError> finish() {
    bool holds = false;
    if (signature_.prehashed) {
      // The digest has the full 64 bytes; in the "ED" form it is the message that was signed.
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
      crypto_generichash_final(&blake_, digest.data(), digest.size());
      holds = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                          key_.key.data()) == 0;
    } else {
      holds = ed25519_holds();
    }
    if (!holds) return fail(Kind::SignatureMismatch);
    // The message is the 64 signature bytes followed directly by the comment's bytes.
    Bytes global_message(signature_.signature.begin(), signature_.signature.end());
    global_message.insert(global_message.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
    if (crypto_sign_verify_detached(signature_.global.data(), global_message.data(), global_message.size(),
                                    key_.key.data()) != 0) {
      return fail(Kind::CommentMismatch);
    }
    return {};
  }

 private:
  // [S]B - [k]A == R, with k the reduced hash, S below the group order and
  // R and A points of the prime-order group, as libsodium's own check asks.
  bool ed25519_holds() {
    // The signature is two halves of 32 bytes: the point R, then the scalar S.
    const std::uint8_t* r = signature_.signature.data();
    const std::uint8_t* s = r + 32;
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> hash;
    crypto_hash_sha512_final(&sha_, hash.data());
    std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> k;
    crypto_core_ed25519_scalar_reduce(k.data(), hash.data());
    // The reduction takes 64 bytes, so S is widened with zeros. If it comes back changed, it was
    // not below the group order. Accepting it would let the same signature exist in a second form,
    // S plus the order.
    std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
    std::copy_n(s, 32, wide.begin());
    std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> s_reduced;
    crypto_core_ed25519_scalar_reduce(s_reduced.data(), wide.data());
    if (sodium_memcmp(s_reduced.data(), s, 32) != 0) return false;
    if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(key_.key.data()) != 1) {
      return false;
    }
    std::array<std::uint8_t, crypto_core_ed25519_BYTES> sb, ka, back;
    // The variants without clamping are needed, as clamping would alter bits of the scalars and
    // the equation would no longer hold. A failing step ends the chain and counts as a mismatch.
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key_.key.data()) != 0 ||
        crypto_core_ed25519_sub(back.data(), sb.data(), ka.data()) != 0) {
      return false;
    }
    return sodium_memcmp(back.data(), r, 32) == 0;
  }

  Signature signature_;
  PublicKey key_;
  // Just one of the two states is in use, chosen by the signature's prehashed flag.
  crypto_generichash_state blake_{};
  crypto_hash_sha512_state sha_{};
};

// The signature and the key read, and their ids the same.
kestrun::expected<SignatureCheck, InstallError> start_check(std::string_view signature, std::string_view pubkey) {
  // Without a working library nothing can be verified, so the package is refused as if the
  // signature did not match.
  if (!sodium_ready()) return fail(Kind::SignatureMismatch);
  // The key is read before the signature, so a bad key in the settings is reported as that,
  // whatever the release contains.
  auto key = read_pubkey(pubkey);
  if (!key) return fail(Kind::BadPubkey);
  auto sig = read_signature(signature);
  if (!sig) return fail(Kind::BadSignature);
  // Comparing ids tells a package signed with another key apart from a damaged one. It proves
  // nothing about the bytes.
  if (sig->key_id != key->id) return fail(Kind::OtherKey);
  return SignatureCheck(*sig, *key);
}

// ---------------------------------------------------------------- files

constexpr std::size_t PIECE_BYTES = std::size_t{1} << 18;

kestrun::unexpected<InstallError> reading_failed(const std::filesystem::path& package, int error) {
  return kestrun::unexpected(
      InstallError{Kind::ReadingPackage, package.string(), std::error_code(error, std::generic_category()).message()});
}

std::span<char> chars_of(std::span<std::uint8_t> bytes) { return {reinterpret_cast<char*>(bytes.data()), bytes.size()}; }
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads by offset and not by the descriptor's position, and holds one piece of 256 KiB at a time,
// so a large package does not have to fit in memory.
kestrun::expected<void, InstallError> verify_fd(int fd, const std::filesystem::path& package,
                                                std::string_view signature, std::string_view pubkey) {
  auto check = start_check(signature, pubkey);
  if (!check) return kestrun::unexpected(std::move(check.error()));
  std::vector<std::uint8_t> piece(PIECE_BYTES);
  for (off_t offset = 0;;) {
    const auto n = runtime::pread_exact(fd, chars_of(piece), offset);
    if (!n) return reading_failed(package, n.error().value());
    check->update({piece.data(), *n});
    // A short piece means the end of the file: 600000 bytes come as 262144, 262144 and 75712. A
    // file of exactly two pieces needs a third read, which returns nothing and adds nothing to the
    // hash.
    if (*n < piece.size()) break;
    offset += static_cast<off_t>(*n);
  }
  return check->finish();
}

// ---------------------------------------------------------------- the replacement

kestrun::unexpected<InstallError> replacing_failed(const std::filesystem::path& appimage, int error) {
  return kestrun::unexpected(
      InstallError{Kind::Replacing, appimage.string(), std::error_code(error, std::generic_category()).message()});
}

// The file the AppImage path names, links followed, and its mode.
struct Target {
  std::filesystem::path file;
  mode_t mode = 0;
};

// Following links first means the rename replaces the real file and leaves a link to it intact.
kestrun::expected<Target, InstallError> target_of(const std::filesystem::path& appimage) {
  std::error_code resolved_error;
  Target target{std::filesystem::canonical(appimage, resolved_error), 0};
  if (resolved_error) return replacing_failed(appimage, resolved_error.value());
  struct stat old {};
  if (::stat(target.file.c_str(), &old) != 0) return replacing_failed(appimage, errno);
  // Keeps the permission bits, set-id and sticky bits included, and drops the file type: 0100755
  // becomes 0755.
  target.mode = old.st_mode & 07777;
  return target;
}

// A new file beside `file`, so that a rename puts it in place.
std::string temp_beside(const std::filesystem::path& file, int& fd) {
  // The same folder means the same file system, which a rename needs. mkostemp replaces the six X
  // in the string, so the returned text is the real name. On failure fd is -1 and callers take the
  // reason from errno, so they must read it before another call can change it.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".update-XXXXXX")).string();
  fd = ::mkostemp(temp.data(), O_CLOEXEC);
  return temp;
}

// The written file `fd` (at `temp`) takes the target's mode and its place.
kestrun::expected<void, InstallError> put_in_place(int fd, const std::string& temp, const Target& target,
                                                   const std::filesystem::path& appimage) {
  // mkostemp creates files for the owner alone, so without the mode the new AppImage could not be
  // executed. The sync comes before the rename, so that a crash does not leave the target's name
  // on a file whose bytes never reached the disk.
  if (::fchmod(fd, target.mode) != 0 || ::fsync(fd) != 0) return replacing_failed(appimage, errno);
  // The rename swaps the name in one step: the path leads to the old file or to the new one, and a
  // process running the old one keeps it. On failure the temp file remains and is the caller's to
  // remove.
  if (::rename(temp.c_str(), target.file.c_str()) != 0) return replacing_failed(appimage, errno);
  // The rename itself reaches the disk with the folder; it has happened
  // whatever this answers.
  const int folder = ::open(target.file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is no error, since the new file is already in place.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

// ---------------------------------------------------------------- the package

// Members named outside the archive's own folder are refused with the rest.
bool safe_member_name(std::string_view name) {
  // Absolute and empty names are refused outright.
  if (name.empty() || name.front() == '/') return false;
  // Compares whole path components, so "a/../b" is refused while "..a" and "./b" pass.
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// is_appimage reads the bytes up to index 10, so it needs eleven.
constexpr std::size_t MAGIC_BYTES = 11;

// The one AppImage of the archive in `package`, written to a file beside
// the target as it is read, and put in place.
kestrun::expected<void, InstallError> install_from_archive(int package_fd, const Target& target,
                                                           const std::filesystem::path& appimage) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  // Any compression libarchive knows is accepted, but the only container is tar.
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  // libarchive reads from the descriptor's current position, so it is set to the start first.
  // Closing the reader does not close this descriptor, which stays with the caller.
  if (::lseek(package_fd, 0, SEEK_SET) != 0 ||
      archive_read_open_fd(reader.get(), package_fd, PIECE_BYTES) != ARCHIVE_OK) {
    return fail(Kind::NotAnAppImage);
  }
  int out_fd = -1;
  std::string temp;
  bool found = false;
  // Whatever ends the reading, a temp file not put in place goes.
  struct Leftover {
    // References, so the destructor sees the values at the time of leaving and not those at its
    // creation. A descriptor of -1 means there is nothing to remove.
    int& fd;
    std::string& path;
    ~Leftover() {
      if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
      }
    }
  } leftover{out_fd, temp};

  std::vector<std::uint8_t> block(PIECE_BYTES);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry; the codes below it do not.
    if (status < ARCHIVE_WARN) return fail(Kind::NotAnAppImage);
    const char* name = archive_entry_pathname(entry);
    // A hard link can carry the type of a regular file, so it has to be tested on its own.
    if (name == nullptr || !safe_member_name(name) || archive_entry_hardlink(entry) != nullptr) {
      return fail(Kind::ArchiveContents);
    }
    const auto type = archive_entry_filetype(entry);
    // Folders are skipped, while links, devices and other special members refuse the whole
    // archive.
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) return fail(Kind::ArchiveContents);
    // The member's first bytes say whether it is an AppImage; only one that
    // is goes to disk.
    Bytes head;
    bool writing = false;
    for (;;) {
      const la_ssize_t read = archive_read_data(reader.get(), block.data(), block.size());
      if (read < 0) return fail(Kind::NotAnAppImage);
      if (read == 0) break;
      std::span<const std::uint8_t> piece(block.data(), static_cast<std::size_t>(read));
      if (!writing) {
        head.insert(head.end(), piece.begin(), piece.end());
        // The first read may be shorter than the mark, so bytes collect until there are eleven. A
        // member that ends before that is passed over like other files that are no AppImage.
        if (head.size() < MAGIC_BYTES) continue;
        // Leaving early is fine, as the next header call skips the rest of the member.
        if (!is_appimage(head)) break;
        // A second AppImage makes the choice ambiguous, so the archive fails and the guard removes
        // the first one's temp file.
        if (found) return fail(Kind::ArchiveContents);
        found = writing = true;
        temp = temp_beside(target.file, out_fd);
        if (out_fd < 0) return replacing_failed(appimage, errno);
        // Writes all that was collected, not just the last read. With reads of 4 and 10 bytes, the
        // first write has 14; after that each read is written as it comes.
        piece = head;
      }
      if (auto written = runtime::write_all(out_fd, text_of(piece)); !written) {
        return replacing_failed(appimage, written.error().value());
      }
    }
  }
  if (!found) return fail(Kind::ArchiveContents);
  // Reached only after the whole archive has been read, so damage or a forbidden member near its
  // end still leaves the running file untouched.
  auto placed = put_in_place(out_fd, temp, target, appimage);
  if (placed) {
    ::close(out_fd);
    // Disarms the guard, whose temp name no longer exists after the rename. If placing failed, the
    // descriptor stays set and the guard closes and deletes the file.
    out_fd = -1;
  }
  return placed;
}

}  // namespace

// Only the two kinds that come from file operations use the path and the system's message.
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
    case Kind::ReadingPackage:
      return "reading the update package " + path + ": " + detail;
  }
  return {};
}

// For bytes already in memory; the same check as for a file, fed in one piece.
kestrun::expected<void, InstallError> verify_minisign(std::span<const std::uint8_t> bytes,
                                                      std::string_view signature, std::string_view pubkey) {
  auto check = start_check(signature, pubkey);
  if (!check) return kestrun::unexpected(std::move(check.error()));
  check->update(bytes);
  return check->finish();
}

kestrun::expected<void, InstallError> verify_minisign_file(const std::filesystem::path& package,
                                                           std::string_view signature, std::string_view pubkey) {
  const runtime::OwnedFd file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  // errno must be read right here, before another call can overwrite it.
  if (!file) return reading_failed(package, errno);
  return verify_fd(file.get(), package, signature, pubkey);
}

// Looks for the ELF mark at the start and the AppImage type 2 mark at bytes 8 to 10. The length is
// tested first, so a shorter input gives false without being read.
bool is_appimage(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= MAGIC_BYTES && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
         bytes[8] == 'A' && bytes[9] == 'I' && bytes[10] == 2;
}

// Runs when the last copy of the handle goes, including the one in the download's sink. An
// abandoned or failed download thus leaves no file behind.
PackageFile::State::~State() {
  if (fd >= 0) ::close(fd);
  // Gone already when it was put in place.
  if (!path.empty()) ::unlink(path.c_str());
}

kestrun::expected<PackageFile, std::string> PackageFile::beside(const std::filesystem::path& appimage) {
  std::error_code resolved_error;
  const std::filesystem::path file = std::filesystem::canonical(appimage, resolved_error);
  const auto folder_error = [&](int error) {
    // If the path could not be resolved, the message names the folder as it was given.
    const std::filesystem::path folder = (resolved_error ? appimage : file).parent_path();
    return kestrun::unexpected("the update cannot be saved in " + folder.string() + ": " +
                               std::error_code(error, std::generic_category()).message());
  };
  if (resolved_error) return folder_error(resolved_error.value());
  auto state = std::make_shared<State>();
  int fd = -1;
  state->path = temp_beside(file, fd);
  if (fd < 0) {
    // Saved before the string work below, which could change errno.
    const int error = errno;
    // No file was created, so the path is emptied to keep the destructor from unlinking that name.
    state->path.clear();
    return folder_error(error);
  }
  state->fd = fd;
  return PackageFile(std::move(state));
}

// The first failure sticks: later pieces are refused without a write, so the stored message keeps
// the original cause and no piece lands behind a gap. download_update reads that message once the
// transfer has failed.
bool PackageFile::append(std::string_view bytes) {
  if (!state_->error.empty()) return false;
  const auto written = runtime::write_all(state_->fd, bytes);
  if (written) return true;
  state_->error = "the update cannot be saved in " + state_->path.parent_path().string() + ": " +
                  std::error_code(written.error().value(), std::generic_category()).message();
  return false;
}

// The signature is verified before the content is looked at, so neither the archive reader nor the
// replacement touches a package that fails it. The package path must still exist, which means the
// caller keeps its PackageFile until this returns.
kestrun::expected<void, InstallError> install_update_file(const UpdateRelease& release,
                                                          const std::filesystem::path& package,
                                                          std::string_view pubkey,
                                                          const std::filesystem::path& appimage) {
  const runtime::OwnedFd file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return reading_failed(package, errno);
  if (auto verified = verify_fd(file.get(), package, release.signature, pubkey); !verified) {
    return kestrun::unexpected(std::move(verified.error()));
  }
  auto target = target_of(appimage);
  if (!target) return kestrun::unexpected(std::move(target.error()));
  std::array<std::uint8_t, MAGIC_BYTES> head{};
  const auto n = runtime::pread_exact(file.get(), chars_of(head), 0);
  if (!n) return reading_failed(package, n.error().value());
  // A file shorter than eleven bytes cannot be an AppImage and goes on to the archive reader,
  // which refuses it.
  if (*n == head.size() && is_appimage(head)) {
    // The package itself is renamed over the target, so it must lie on the same file system, as a
    // file from PackageFile::beside does. A read-only descriptor is enough for changing the mode
    // and syncing.
    return put_in_place(file.get(), package.string(), *target, appimage);
  }
  // Here the AppImage is unpacked into a second temp file, and the package stays where it is until
  // its owner drops it.
  return install_from_archive(file.get(), *target, appimage);
}

}  // namespace kestrun::client
