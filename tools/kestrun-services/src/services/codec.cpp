/*
 * Hashes, signs, makes random tokens and reads and writes form text. Digests are returned as raw
 * bytes in a std::string, which s256_challenge and random_token turn into URL-safe Base64. Bad
 * form input comes back as an error text, while a failed random source throws.
 */
#include "services/codec.hpp"

#include "kestrun/wire/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace kestrun::services {

namespace {

// -1 marks anything that is no hex digit; decode_form relies on it being negative.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The ranges are spelled out so that the answer doesn't change with the locale, as isalnum's can.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string sha256(std::string_view bytes) {
  const auto digest = wire::sha256(bytes);
  return std::string(digest.begin(), digest.end());
}

std::string md5(std::string_view bytes) {
  const auto digest = wire::md5(bytes);
  return std::string(digest.begin(), digest.end());
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The buffer fits the largest digest; size is set to the bytes really written, 32 for SHA-256.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), digest.data(), &size);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// The argument counts bytes before encoding: 18 bytes become 24 characters.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("the random source failed");
  }
  return base64url(raw);
}

std::string s256_challenge(std::string_view verifier) { return base64url(sha256(verifier)); }

bool is_pkce_verifier(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (const char c : text) {
    if (!is_unreserved(c)) return false;
  }
  return true;
}

// Splits at "&" and "=" before decoding, so an escaped separator stays part of its value:
// "a=1%262" gives a with "1&2". Empty text gives no pairs, and empty pieces, as in "a=1&&b=2", are
// skipped.
expected<FormPairs, std::string> decode_form(std::string_view text) {
  FormPairs pairs;
  if (text.empty()) return pairs;
  const auto decode = [](std::string_view part) -> expected<std::string, std::string> {
    std::string out;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%') {
        // A digit beyond the end counts as -1, so "%4" at the end fails like "%zz" does. "%2F"
        // gives 2 * 16 + 15 = 47, a slash.
        const int hi = i + 1 < part.size() ? hex_digit(part[i + 1]) : -1;
        const int lo = i + 2 < part.size() ? hex_digit(part[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          return unexpected(fmt::format("the form holds a broken escape \"{}\"", part.substr(i, 3)));
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = text.find('&', start);
    const std::string_view pair = text.substr(start, amp == text.npos ? text.npos : amp - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      // Only the first "=" divides: "a=b=c" gives a with "b=c". Without one, the whole piece is
      // the key and the value is empty.
      auto key = decode(pair.substr(0, equals));
      if (!key) return unexpected(key.error());
      auto value = decode(equals == pair.npos ? std::string_view() : pair.substr(equals + 1));
      if (!value) return unexpected(value.error());
      pairs.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == text.npos) break;
    start = amp + 1;
  }
  return pairs;
}

// Keys are compared after decoding. A repeat is an error even when both values are the same.
expected<std::optional<std::string>, std::string> single_value(const FormPairs& pairs, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [name, value] : pairs) {
    if (name != key) continue;
    if (found) return unexpected(fmt::format("{} is given more than once", key));
    found = value;
  }
  return found;
}

std::string form_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      // The cast keeps bytes above 127 from being formatted as negative numbers. A space becomes
      // %20, not "+".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace kestrun::services
