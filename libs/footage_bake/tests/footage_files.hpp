// Footage files for the readers' tests: rides written by the footage
// fixture, a telemetry-only movie whose samples lie wherever a test puts
// them, and files made long without their bytes (sparse).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "kestrun/fixtures/footage.hpp"

namespace kestrun::footage_bake::testing {

namespace fx = kestrun::fixtures::footage;

inline void write_bytes(const std::filesystem::path& path, const fx::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void append_bytes(const std::filesystem::path& path, const fx::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// `head`, then nothing but a hole up to `length` bytes.
inline void write_sparse(const std::filesystem::path& path, const fx::Bytes& head, std::uint64_t length) {
  write_bytes(path, head);
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
    throw std::runtime_error("cannot extend " + path.string());
}

inline void write_ride(const std::filesystem::path& path, const fx::Ride& ride = {}) {
  write_bytes(path, fx::write_movie(fx::ride_movie(ride)).file);
}

// A moov box whose one telemetry track lists these samples, one a chunk.
inline fx::Bytes telemetry_moov(const std::vector<std::uint32_t>& sizes, const std::vector<std::uint64_t>& offsets) {
  const std::vector<std::uint32_t> durations(sizes.size(), 1000);
  const auto duration = static_cast<std::uint64_t>(sizes.size()) * 1000;
  const fx::Bytes stbl =
      fx::join({fx::box("stsd", fx::stsd_payload(fx::gpmd_entry())), fx::box("stts", fx::stts_payload(durations)),
                fx::box("stsc", fx::stsc_payload({{1, 1}})), fx::box("stsz", fx::stsz_payload(sizes)),
                fx::box("co64", fx::co64_payload(offsets))});
  const fx::Bytes minf = fx::box("minf", fx::join({fx::full_box("nmhd", 0, 0, {}), fx::box("stbl", stbl)}));
  const fx::Bytes mdia = fx::box("mdia", fx::join({fx::box("mdhd", fx::mdhd_payload(1000, duration)),
                                                   fx::box("hdlr", fx::hdlr_payload("meta")), minf}));
  const fx::Bytes trak = fx::box("trak", fx::join({fx::box("tkhd", fx::tkhd_payload(1, duration)), mdia}));
  return fx::box("moov", fx::join({fx::box("mvhd", fx::mvhd_payload(1000, duration)), trak}));
}

// A file of that moov and then samples of these sizes back to back, the
// samples a hole; the moov comes first.
inline void write_telemetry_file(const std::filesystem::path& path, const std::vector<std::uint32_t>& sizes) {
  std::vector<std::uint64_t> offsets;
  // The moov's size does not depend on the offsets' values.
  const std::uint64_t start = telemetry_moov(sizes, std::vector<std::uint64_t>(sizes.size())).size();
  std::uint64_t at = start;
  for (std::uint32_t size : sizes) {
    offsets.push_back(at);
    at += size;
  }
  write_sparse(path, telemetry_moov(sizes, offsets), at);
}

}  // namespace kestrun::footage_bake::testing
