// The `tiles` argument of the map-pictures command: map tiles, each the
// pair of its two signed coordinates.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

using MapTile = std::pair<std::int32_t, std::int32_t>;

// Every element an array of exactly two i32; the first bad one fails the
// whole list.
inline expected<std::vector<MapTile>, wire::Error> read_map_tiles(const wire::Value& tiles) {
  return wire::from_value<std::vector<MapTile>>(tiles);
}

}  // namespace kestrun::client
