// The fixed words a baked world's edit layer names its roads, bridges,
// buildings, banks, land cover and terrain bands with. A word's position is
// its number; the world file numbers cover classes in the same order.
#pragma once

#include <cstdint>
#include <tuple>

#include "kestrun/wire/unions.hpp"

namespace kestrun::sim {

enum class RoadSurface : std::uint8_t { asphalt, gravel, cobbles };
constexpr auto json_words(RoadSurface) { return wire::words("RoadSurface", "asphalt", "gravel", "cobbles"); }

enum class BridgeKind : std::uint8_t { steel_girder, haunched_beam, stone_arch, tied_arch, steel_truss, deck_arch };
constexpr auto json_words(BridgeKind) {
  return wire::words("BridgeKind", "steel_girder", "haunched_beam", "stone_arch", "tied_arch", "steel_truss",
                     "deck_arch");
}

enum class RoofShape : std::uint8_t { flat, hipped, gabled, mono_pitch, dome, cone, onion, pyramidal };
constexpr auto json_words(RoofShape) {
  return wire::words("RoofShape", "flat", "hipped", "gabled", "mono_pitch", "dome", "cone", "onion", "pyramidal");
}

// How a building stands against its neighbours.
enum class BuildingForm : std::uint8_t { freestanding, semi, terraced };
constexpr auto json_words(BuildingForm) { return wire::words("BuildingForm", "freestanding", "semi", "terraced"); }

// What a building is used for; `unknown` is an ordinary word, the first.
enum class UseClass : std::uint8_t {
  unknown,
  residential,
  house,
  apartments,
  mixed,
  commercial,
  office,
  retail,
  hospitality,
  industrial,
  storage,
  civic,
  education,
  health,
  culture,
  worship,
  sport,
  ancillary,
  garage,
  canopy,
  outbuilding,
  structure,
  tower,
  mast,
  chimney,
  crane,
  tank,
  grandstand,
  wall,
  monument,
  bridge,
  waterworks,
};
constexpr auto json_words(UseClass) {
  return wire::words("UseClass", "unknown", "residential", "house", "apartments", "mixed", "commercial", "office",
                     "retail", "hospitality", "industrial", "storage", "civic", "education", "health", "culture",
                     "worship", "sport", "ancillary", "garage", "canopy", "outbuilding", "structure", "tower", "mast",
                     "chimney", "crane", "tank", "grandstand", "wall", "monument", "bridge", "waterworks");
}

// The kind of a water body's bank.
enum class EdgeKind : std::uint8_t { quay, natural, pitched_stone };
constexpr auto json_words(EdgeKind) { return wire::words("EdgeKind", "quay", "natural", "pitched_stone"); }

// The land cover of a piece of ground.
enum class CoverClass : std::uint8_t {
  water,
  wetland,
  forest,
  scrub,
  grass,
  farmland,
  bare,
  rock,
  snow,
  built,
  paved,
  sand,
  lawn,
  schist,
};
constexpr auto json_words(CoverClass) {
  return wire::words("CoverClass", "water", "wetland", "forest", "scrub", "grass", "farmland", "bare", "rock", "snow",
                     "built", "paved", "sand", "lawn", "schist");
}

// The distance band of a piece of terrain or cover.
enum class RingKind : std::uint8_t { near, mid, far };
constexpr auto json_words(RingKind) { return wire::words("RingKind", "near", "mid", "far"); }

// One run of a cover tile edit: two unsigned 32-bit numbers and the class,
// read as an array of exactly three values.
using CoverRun = std::tuple<std::uint32_t, std::uint32_t, CoverClass>;

}  // namespace kestrun::sim
