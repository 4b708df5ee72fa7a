// Installing a downloaded update: its minisign signature checked against the
// build's key before anything is put in place, the AppImage taken from the
// package file (as it is, or the one AppImage of a compressed archive), and
// the running AppImage file replaced by a rename. The package is read piece
// by piece, so memory stays small whatever its size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"

namespace kestrun::client {

// What the release manifest gives with a package: its version text, the
// Base64 text of its minisign signature file and its download address.
struct UpdateRelease {
  std::string version;
  std::string signature;
  std::string url = {};
  std::string notes = {};
  std::string pub_date = {};
};

struct InstallError {
  enum class Kind {
    BadPubkey,          // the key is not a minisign public key
    BadSignature,       // the signature text is not a minisign signature
    OtherKey,           // the key ids differ
    SignatureMismatch,  // the signature is not over these bytes
    CommentMismatch,    // the global signature is not over the signature and the comment
    NotAnAppImage,      // neither an AppImage nor a readable archive
    ArchiveContents,    // not exactly one AppImage, or a link or device member
    Replacing,          // the file could not be replaced
    ReadingPackage,     // the package file could not be read
  };
  Kind kind;
  std::string path;    // Replacing: the AppImage; ReadingPackage: the package
  std::string detail;  // Replacing, ReadingPackage: the system's error

  std::string text() const;
};

// Checks a minisign signature over `bytes`. `signature` is the Base64 text
// of the signature file; `pubkey` that of the public-key file (the updater
// section's `pubkey`). Algorithm "Ed" signs the bytes, "ED" their BLAKE2b-512;
// the global signature covers the signature and the trusted comment.
kestrun::expected<void, InstallError> verify_minisign(std::span<const std::uint8_t> bytes,
                                                      std::string_view signature, std::string_view pubkey);

// The same check over the file `package`, read piece by piece.
kestrun::expected<void, InstallError> verify_minisign_file(const std::filesystem::path& package,
                                                           std::string_view signature, std::string_view pubkey);

// True for an ELF file carrying the AppImage type-2 magic ("AI", 2 at offset 8).
bool is_appimage(std::span<const std::uint8_t> bytes);

// A new, empty package file beside the AppImage (a link followed to the
// file it names), so that it can be renamed into its place; the file is
// removed when the last copy of this goes, unless it was renamed first.
class PackageFile {
 public:
  // The error text names the folder and the system's error.
  static kestrun::expected<PackageFile, std::string> beside(const std::filesystem::path& appimage);

  const std::filesystem::path& path() const { return state_->path; }
  // Appends the bytes; false once a write has failed, with `error()` saying why.
  bool append(std::string_view bytes);
  const std::string& error() const { return state_->error; }

 private:
  struct State {
    std::filesystem::path path;
    int fd = -1;
    std::string error;
    ~State();
  };
  explicit PackageFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Verifies the package file against `pubkey`, takes its AppImage and puts
// it in place of the file `appimage` (a link is followed to the file it
// names), keeping that file's mode. A package that is itself the AppImage
// is renamed into place, so it should lie on that file's file system (as a
// PackageFile does); an archive's AppImage is written beside the file
// first. Nothing is put in place before the signature holds; a failed
// replacement leaves the old file as it was.
kestrun::expected<void, InstallError> install_update_file(const UpdateRelease& release,
                                                          const std::filesystem::path& package,
                                                          std::string_view pubkey,
                                                          const std::filesystem::path& appimage);

}  // namespace kestrun::client
