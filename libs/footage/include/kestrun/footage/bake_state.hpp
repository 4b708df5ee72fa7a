// The stages of a bake, in their fixed order: a local bake and the
// directory's processing name them with the same words.
#pragma once

#include <cstdint>
#include <span>

#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {

enum class BakeStage : std::uint8_t { plan, reconstruct, fuse, layers, privacy, encode, light };
constexpr auto json_words(BakeStage) {
  return wire::words("BakeStage", "plan", "reconstruct", "fuse", "layers", "privacy", "encode", "light");
}

// The seven stages in bake order.
std::span<const BakeStage> bake_stages();

}  // namespace kestrun::footage
