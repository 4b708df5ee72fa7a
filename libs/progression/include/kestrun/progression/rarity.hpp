// The rarity of a kit item and the feats that earn items: shared by the
// directory's progression replies, the views for the page and the built-in
// catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::progression {

// Lowest to highest: where several meet, the later word wins.
enum class Rarity : std::uint8_t { stock, club, pro, grand_tour, legend };
constexpr auto json_words(Rarity) {
  return wire::words("Rarity", "stock", "club", "pro", "grand_tour", "legend");
}

// "Stock", "Club", "Pro", "GrandTour", "Legend": the names error forms give.
std::string_view debug_name(Rarity rarity);

// The highest of the rarities given; none for none.
std::optional<Rarity> highest_rarity(std::span<const Rarity> rarities);

// What a feat counts; a goal or amount is in the unit the word ends with.
enum class FeatMeasure : std::uint8_t { distance_km, climbing_m, ride_climbing_m, streak_days };
constexpr auto json_words(FeatMeasure) {
  return wire::words("FeatMeasure", "distance_km", "climbing_m", "ride_climbing_m", "streak_days");
}

// A challenge that earns an item: reaching `goal` of `measure`.
struct Feat {
  FeatMeasure measure = FeatMeasure::distance_km;
  std::uint64_t goal = 0;

  static constexpr auto json =
      wire::record("Feat", wire::field("measure", &Feat::measure), wire::field("goal", &Feat::goal));

  friend bool operator==(const Feat&, const Feat&) = default;
};

}  // namespace kestrun::progression
