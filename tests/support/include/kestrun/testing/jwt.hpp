// ID tokens of a test's own making: compact JWTs whose payload is the
// claims given, in URL-safe Base64 without padding, signed by nobody.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun::testing {

inline std::string base64url(std::string_view bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// "<header>.<claims>.<signature>"; the signature text tells tokens apart.
inline std::string unsigned_jwt(std::string_view claims_json, std::string_view signature = "sig") {
  return base64url(R"({"alg":"none"})") + "." + base64url(claims_json) + "." + std::string(signature);
}

}  // namespace kestrun::testing
