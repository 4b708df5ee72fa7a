#include "kestrun/wire/digest.hpp"

#include <openssl/evp.h>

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
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_digit(bytes[i] >> 4);
    out += hex_digit(bytes[i]);
  }
  return out;
}

std::string uuid_v4_text(std::array<unsigned char, 16> random) {
  random[6] = static_cast<unsigned char>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<unsigned char>((random[8] & 0x3F) | 0x80);
  return uuid_text(random);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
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
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_->md, out.data(), &size);
  return hex(view(out));
}

}  // namespace kestrun::wire
