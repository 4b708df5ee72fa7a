// How the footage's camera maps the scene onto the picture; the recipe
// names it, and only rectilinear footage is drawn so far.
#pragma once

#include <cstdint>

#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {

enum class Projection : std::uint8_t { rectilinear, equirectangular, fisheye };
constexpr auto json_words(Projection) {
  return wire::words("Projection", "rectilinear", "equirectangular", "fisheye");
}

}  // namespace kestrun::footage
