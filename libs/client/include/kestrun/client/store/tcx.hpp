// A stored ride as a Training Center XML (v2) activity: one "Biking"
// activity, a lap per workout block (or one lap), a track point per sample.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/client/store/summary.hpp"
#include "kestrun/client/store/store.hpp"

namespace kestrun::client {

// The document; with no blocks, write_tcx_one_lap.
std::string write_tcx(std::string_view name, std::int64_t started_at_unix_s, std::span<const RideSample> samples,
                      std::span<const RideBlock> blocks);

// The document with every sample in one lap from the ride's start.
std::string write_tcx_one_lap(std::string_view name, std::int64_t started_at_unix_s,
                              std::span<const RideSample> samples);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, proleptic Gregorian.
std::string tcx_timestamp(std::int64_t unix_s);

// The five XML specials as entities; everything else unchanged.
std::string xml_escape(std::string_view text);

}  // namespace kestrun::client
