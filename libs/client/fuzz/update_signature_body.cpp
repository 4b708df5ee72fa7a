/*
 * Builds a minisign signature from the input and verifies it over a fixed package, then, if it
 * holds, over a copy with one bit changed. signature_from adds as much of the encoding as the form
 * asks for, so that raw bytes can get past the Base64 and the line layout to the checks behind
 * them. A refusal passes when it is one of four kinds and carries a text.
 */
#include "update_signature_body.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "kestrun/client/update/install.hpp"

namespace kestrun::client::fuzzing {
namespace {

using Kind = InstallError::Kind;

// A key made for these seeds alone: the seeds' good signatures are its,
// and its secret half was thrown away once they were made.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 84D279D9EA6AACE0\n"
    "RWTgrGrq2XnShBaW7vArKLuNv3p1reM7h7EjcbW89zcmA8cQETom4Yic\n";
constexpr std::string_view kPackage = "a stand-in for the signed package\n";
constexpr std::size_t kLineBytes = 74;
constexpr std::size_t kGlobalBytes = 64;

std::string base64(std::string_view bytes) {
  // The length includes the closing NUL that libsodium writes, and the resize below cuts it off: 3
  // bytes reserve 5 characters and leave 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string signature_from(std::string_view rest, unsigned form) {
  if (form == 0) return std::string(rest);
  if (form == 1) return base64(rest);
  // Each piece takes what there is, and the prefix removed is the piece's real length, so short
  // input is no error: 100 bytes give a line of 74, a global signature of 26 and an empty comment.
  const std::string_view line = rest.substr(0, kLineBytes);
  rest.remove_prefix(line.size());
  const std::string_view global = rest.substr(0, kGlobalBytes);
  rest.remove_prefix(global.size());
  return base64("untrusted comment: signature from minisign secret key\n" + base64(line) +
                "\ntrusted comment: " + std::string(rest) + "\n" + base64(global) + "\n");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool update_signature_body(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  // The key never changes, so it is encoded once per process.
  static const std::string pubkey = base64(kPublicKeyFile);
  const std::string_view rest(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  const std::string signature = signature_from(rest, data[0] % 3);
  auto verified = verify_minisign(bytes_of(kPackage), signature, pubkey);
  if (!verified) {
    const Kind kind = verified.error().kind;
    return (kind == Kind::BadSignature || kind == Kind::OtherKey || kind == Kind::SignatureMismatch ||
            kind == Kind::CommentMismatch) &&
           !verified.error().text().empty();
  }
  std::string changed(kPackage);
  // Flips the lowest bit of the closing newline, which changes the content but not the length.
  changed.back() ^= 0x01;
  auto again = verify_minisign(bytes_of(changed), signature, pubkey);
  // The same signature and key have just been accepted, so the changed content is the one thing
  // left to refuse.
  return !again && again.error().kind == Kind::SignatureMismatch;
}

}  // namespace kestrun::client::fuzzing
