/*
 * Hashes bytes with OpenSSL and writes bytes as hex, base64 or UUID text. The one-shot hashes go
 * through digest_of, which fills an array of the digest's own size; view lends that array as
 * characters to hex or base64. Sha256 takes input in pieces: its constructor starts the hash,
 * update adds to it and finish_hex closes it.
 */
#include "kestrun/wire/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>

namespace kestrun::wire {

namespace {

template <std::size_t N>
std::array<unsigned char, N> digest_of(std::string_view bytes, const EVP_MD* kind) {
  std::array<unsigned char, N> out{};
  unsigned int size = 0;
  [[maybe_unused]] const int done = EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, kind, nullptr);
  assert(done == 1 && size == N);
  return out;
}

// The result points into the digest and must not outlive it; in hex(view(sha256(bytes))) the
// temporary lives until the whole expression is done.
std::string_view view(const auto& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::string hex(std::string_view bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += hex_digit(byte >> 4, upper);
    out += hex_digit(byte, upper);
  }
  return out;
}

std::string uuid_text(std::span<const unsigned char, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, which makes the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_digit(bytes[i] >> 4);
    out += hex_digit(bytes[i]);
  }
  return out;
}

std::string uuid_v4_text(std::array<unsigned char, 16> random) {
  // The version goes into the high half of byte 6 (0xF3 becomes 0x43) and the variant into the top
  // two bits of byte 8 (0xFF becomes 0xBF); the other 122 bits stay as given.
  random[6] = static_cast<unsigned char>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<unsigned char>((random[8] & 0x3F) | 0x80);
  return uuid_text(random);
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock takes an int and writes a terminating NUL: whole groups
  // of three bytes at a time, so a piece never needs padding, into room for
  // the last NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // A full piece is 805,306,368 bytes and encodes to 1,073,741,824 characters, both within an int.
  constexpr std::size_t kPiece = 3 * (std::size_t{1} << 28);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return digest_of<32>(bytes, EVP_sha256()); }
std::string sha256_hex(std::string_view bytes) { return hex(view(sha256(bytes))); }
std::string sha256_base64(std::string_view bytes) { return base64(view(sha256(bytes))); }
Md5Digest md5(std::string_view bytes) { return digest_of<16>(bytes, EVP_md5()); }
std::string md5_base64(std::string_view bytes) { return base64(view(md5(bytes))); }

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  [[maybe_unused]] const int started = EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
  assert(started == 1);
}
// Defaulted here, where Context is complete, since a move assignment or the destructor may have to
// delete one.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()); }

// To be called once, after the last update: the context is not started again.
std::string Sha256::finish_hex() {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_->md, out.data(), &size);
  return hex(view(out));
}

}  // namespace kestrun::wire
