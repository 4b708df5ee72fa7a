/*
 * Packs a ride's sample columns into text and back: JSON, then gzip, then base64. encode_samples
 * runs the steps forward; decode_samples undoes them in reverse order, and each step has its own
 * error kind, so the caller learns where the input went bad. Inflation is bounded, and the columns
 * are compared in length only after the JSON has been parsed.
 */
#include "kestrun/protocol/stored_ride.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "kestrun/wire/digest.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::protocol {

namespace {

// Room for the JSON of a short ride before the buffer grows.
constexpr std::size_t kJsonReserve = 128;
constexpr int kLevel = 6;
constexpr int kMemLevel = 8;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr unsigned char kOsUnknown = 255;

// ---------------------------------------------------------------- gzip

std::string gzip(std::string_view data) {
  z_stream z{};
  [[maybe_unused]] int rc = deflateInit2(&z, kLevel, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY);
  assert(rc == Z_OK && "writing to memory");
  // zlib's own header names this system (OS 3); ours names none (255) and
  // carries no time, name or comment.
  gz_header header{};
  header.os = kOsUnknown;
  // zlib keeps the pointer, so header has to live until deflate has written it out.
  rc = deflateSetHeader(&z, &header);
  assert(rc == Z_OK && "writing to memory");

  // Asked after the header is set, because the bound takes in the gzip wrapper. With this much
  // room the output never has to grow.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
  std::size_t fed = 0;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  do {
    // avail_in is only a uInt, so larger data is handed over in slices.
    if (z.avail_in == 0 && fed < data.size()) {
      const std::size_t n = std::min(kMaxIn, data.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.avail_out = static_cast<uInt>(std::min(kMaxIn, out.size() - z.total_out));
    // Z_FINISH goes in only once the last slice has been handed over; before that it would end the
    // stream early. Empty data finishes at once.
    rc = deflate(&z, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK);
  assert(rc == Z_STREAM_END && "writing to memory");
  // Cuts off the unused part of the bound.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

enum class Inflated { ok, not_gzip, too_large };

// Inflates one gzip member, stopping at `cap` bytes of output: a stream
// that reaches the cap is too large and is never inflated whole.
Inflated gunzip(std::span<const std::uint8_t> data, std::size_t cap, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return Inflated::not_gzip;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
  std::size_t fed = 0;
  Inflated result = Inflated::not_gzip;
  out.clear();
  for (;;) {
    if (z.avail_in == 0 && fed < data.size()) {
      const std::size_t n = std::min(kMaxIn, data.size() - fed);
      z.next_in = const_cast<Bytef*>(data.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    // The output grows by at most 1 MiB a round and never past cap. With a cap above 0, room is
    // not 0 here, because the loop is left once cap is reached.
    const std::size_t room = std::min(kChunk, cap - out.size());
    const std::size_t before = out.size();
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so out again holds only real bytes.
    out.resize(before + (room - z.avail_out));
    if (rc == Z_STREAM_END) {
      // Bytes after the first member are ignored.
      result = out.size() >= cap ? Inflated::too_large : Inflated::ok;
      break;
    }
    if (out.size() >= cap) {
      result = Inflated::too_large;
      break;
    }
    // Out of input before the member ended, or a broken stream.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0 && fed < data.size())) break;
  }
  inflateEnd(&z);
  return result;
}

// ---------------------------------------------------------------- base64

constexpr int sextet(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// OpenSSL's decoder takes whitespace and loose padding; the canonical form
// is checked here first: the alphabet only, a multiple of four, at most two
// '=' at the very end, and no bits set past the last byte.
bool canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - pad;
  for (std::size_t i = 0; i < data; ++i) {
    if (sextet(text[i]) < 0) return false;
  }
  if (pad == 0) return true;
  // The text is not empty here and its size is a multiple of four, so at least two characters come
  // before the padding.
  const int last = sextet(text[data - 1]);
  // Two '=' leave one byte, so 4 of the last character's 6 bits are unused; one '=' leaves 2
  // unused. "QQ==" passes, as Q is 16 and its low four bits are zero, but "QR==" fails, as R is
  // 17.
  const int unused_mask = pad == 2 ? 0x0F : 0x03;
  return (last & unused_mask) == 0;
}

expected<std::vector<std::uint8_t>, SamplesError> unbase64(std::string_view text) {
  if (!canonical_base64(text)) return unexpected(SamplesError{SamplesError::Kind::NotBase64});
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  // 2^30 characters fit the int that EVP_DecodeBlock takes, and being a multiple of four they
  // split no group.
  constexpr std::size_t kChunk = 4 * (std::size_t{1} << 28);
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, text.size() - at);
    const int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) return unexpected(SamplesError{SamplesError::Kind::NotBase64});
    written += static_cast<std::size_t>(got);
  }
  // The decoder counts the padding as zero bytes.
  std::size_t pad = 0;
  // So "QQ==" comes back as three bytes, and two are cut to leave one.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(written - pad);
  return out;
}

std::size_t column_length(const RideSamples& s) { return s.t_s.size(); }

// An empty ride passes, as all its columns have length 0.
bool one_length(const RideSamples& s) {
  const std::size_t n = column_length(s);
  return s.power_w.size() == n && s.cadence_rpm.size() == n && s.speed_ms.size() == n &&
         s.distance_m.size() == n && s.route_distance_m.size() == n && s.elevation_m.size() == n &&
         s.heart_rate_bpm.size() == n;
}

}  // namespace

std::string_view SamplesError::text() const noexcept {
  switch (kind) {
    case Kind::NotBase64: return "the samples are not valid base64";
    case Kind::NotGzip: return "the samples are not valid gzip";
    // The limit is written out here, not taken from MAX_SAMPLES_JSON_BYTES, so the two have to be
    // changed together.
    case Kind::TooLarge: return "the samples inflate past 67108864 bytes";
    case Kind::NotColumns: return "the samples are not the columnar JSON of a ride";
    case Kind::Ragged: return "the sample columns are not all of one length";
  }
  return "the samples are not valid base64";
}

std::string encode_samples(const RideSamples& samples) {
  std::string json;
  json.reserve(kJsonReserve);
  wire::append_json_text(json, samples);
  return wire::base64(gzip(json));
}

expected<RideSamples, SamplesError> decode_samples(std::string_view samples_gz) {
  auto bytes = unbase64(samples_gz);
  if (!bytes) return unexpected(bytes.error());
  std::string json;
  // The + 1 lets JSON of exactly MAX_SAMPLES_JSON_BYTES through, because gunzip calls output that
  // reaches its cap too large. An empty samples_gz passes as base64 and fails here as NotGzip.
  switch (gunzip(*bytes, MAX_SAMPLES_JSON_BYTES + 1, json)) {
    case Inflated::ok: break;
    case Inflated::not_gzip: return unexpected(SamplesError{SamplesError::Kind::NotGzip});
    case Inflated::too_large: return unexpected(SamplesError{SamplesError::Kind::TooLarge});
  }
  auto samples = wire::from_json_text<RideSamples>(json);
  if (!samples) return unexpected(SamplesError{SamplesError::Kind::NotColumns});
  if (!one_length(*samples)) return unexpected(SamplesError{SamplesError::Kind::Ragged});
  return std::move(*samples);
}

std::string default_ride_kind() { return "indoor"; }
std::string default_ride_source() { return "app"; }

}  // namespace kestrun::protocol
