// Bytes as hexadecimal and Base64, and the SHA-256 and MD5 digests over
// OpenSSL's libcrypto: the one hex table and the one digest code.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrun::wire {

// The hex digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value, bool upper = false) noexcept {
  return "0123456789abcdef0123456789ABCDEF"[(value & 0xFu) + (upper ? 16u : 0u)];
}

// Two hex digits a byte, lower case unless asked.
std::string hex(std::string_view bytes, bool upper = false);
inline std::string hex(const unsigned char* bytes, std::size_t size, bool upper = false) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes), size), upper);
}

// 16 bytes in the UUID's 8-4-4-4-12 hex form; `uuid_v4_text` first sets
// the version (4) and variant (RFC 4122) bits of random bytes.
std::string uuid_text(std::span<const unsigned char, 16> bytes);
std::string uuid_v4_text(std::array<unsigned char, 16> random);

// Standard Base64 with padding, of any length.
std::string base64(std::string_view bytes);
// URL-safe Base64 without padding (JWT segments, PKCE challenges, tokens).
std::string base64url(std::string_view bytes);

using Sha256Digest = std::array<unsigned char, 32>;
using Md5Digest = std::array<unsigned char, 16>;
Sha256Digest sha256(std::string_view bytes);
Md5Digest md5(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_base64(std::string_view bytes);
std::string md5_base64(std::string_view bytes);

// A SHA-256 digest taken piece by piece.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kestrun::wire
