// Rarities, feat measures and feats: the words as listed, and feats in both
// of their forms.
#include "kestrun/progression/rarity.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::progression {
namespace {

using kestrun::testing::expect_reads;

TEST(Rarity, OnlyTheListedWordsRead) {
  // Words are case-sensitive, and a one-key object with a null value reads as the bare word, which
  // is the form written back.
  expect_reads<Rarity>({
      {R"("grand_tour")", R"("grand_tour")"},
      {R"({"legend":null})", R"("legend")"},
      {R"("PRO")", "unknown variant `PRO`, expected one of `stock`, `club`, `pro`, `grand_tour`, `legend`"},
      {R"("Legend")", "unknown variant `Legend`, expected one of `stock`, `club`, `pro`, `grand_tour`, `legend`"},
      {"3", "invalid type: integer `3`, expected string or map"},
  });
}

TEST(Rarity, TheHighestIsTheLaterWord) {
  // Rank follows the order of the listed words, stock lowest and legend highest, not the place in
  // the vector: legend wins although stock comes after it.
  const std::vector<Rarity> club_pro{Rarity::club, Rarity::pro};
  const std::vector<Rarity> legend_stock{Rarity::legend, Rarity::stock};
  EXPECT_EQ(highest_rarity(club_pro), Rarity::pro);
  EXPECT_EQ(highest_rarity(legend_stock), Rarity::legend);
  // An empty list has no highest rarity, so the answer is empty rather than `stock`.
  EXPECT_EQ(highest_rarity({}), std::nullopt);
}

TEST(Feat, ReadsAsAnObjectOrAnArrayWithTheMeasureFirst) {
  // Object keys may come in either order and an unknown key such as `note` is skipped, while the
  // output puts the measure first. The array form is strict: both elements must be there and a
  // third is refused.
  expect_reads<Feat>({
      {R"(["climbing_m",500])", R"({"measure":"climbing_m","goal":500})"},
      {R"({"goal":7,"measure":"streak_days","note":"x"})", R"({"measure":"streak_days","goal":7})"},
      {R"(["climbing_m"])", "invalid length 1, expected struct Feat with 2 elements"},
      {R"(["climbing_m",5,6])", "invalid length 3, expected fewer elements in array"},
      {R"({"measure":"climbing_m","goal":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"measure":"climbing_m","goal":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"measure":"climbing_m"})", "missing field `goal`"},
      {R"({"measure":"walking_km","goal":5})",
       "unknown variant `walking_km`, expected one of `distance_km`, `climbing_m`, `ride_climbing_m`, "
       "`streak_days`"},
      {R"("climbing_m")", "invalid type: string \"climbing_m\", expected struct Feat"},
  });
}

}  // namespace
}  // namespace kestrun::progression
