// Installing a downloaded update: its minisign signature checked against the
// build's key before anything is written, the AppImage taken from the
// package (as it is, or the one AppImage of a compressed archive read in
// memory), and the running AppImage file replaced through a temp file.
#pragma once

#include <cstdint>
#include <filesystem>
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
  };
  Kind kind;
  std::string path;    // Replacing: the AppImage
  std::string detail;  // Replacing: the system's error

  std::string text() const;
};

// Checks a minisign signature over `bytes`. `signature` is the Base64 text
// of the signature file; `pubkey` that of the public-key file (the updater
// section's `pubkey`). Algorithm "Ed" signs the bytes, "ED" their BLAKE2b-512;
// the global signature covers the signature and the trusted comment.
kestrun::expected<void, InstallError> verify_minisign(std::span<const std::uint8_t> bytes,
                                                      std::string_view signature, std::string_view pubkey);

// True for an ELF file carrying the AppImage type-2 magic ("AI", 2 at offset 8).
bool is_appimage(std::span<const std::uint8_t> bytes);

// Verifies the package against `pubkey`, takes its AppImage and puts it in
// place of the file `appimage` (a link is followed to the file it names),
// keeping that file's mode. Nothing is written before the signature holds;
// a failed replacement leaves the old file as it was.
kestrun::expected<void, InstallError> install_update_bytes(const UpdateRelease& release,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::string_view pubkey,
                                                           const std::filesystem::path& appimage);

}  // namespace kestrun::client
