/*
 * Splits the input at its first line feed, applies the second part to the first as an edit, and
 * takes the edited recipe through a reread and then the saving step.
 */
#include "recipe_edit_body.hpp"

#include <string_view>

#include "kestrun/footage/edit.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage::fuzzing {

bool recipe_edit_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return true;
  auto recipe = wire::parse_value(text.substr(0, line_end));
  // A line feed in last place leaves an empty edit: in a 3-byte input it sits at 2, and substr(3)
  // is still in range.
  auto edit = wire::parse_value(text.substr(line_end + 1));
  if (!recipe || !edit) return !(recipe ? edit.error() : recipe.error()).text().empty();

  auto edited = apply_recipe_edit_json(*recipe, *edit);
  if (!edited) return !edited.error().text().empty();
  auto written = wire::parse_value(Recipe::to_json(*edited));
  if (!written) return false;
  auto again = Recipe::from_value(*written);
  if (!again || !(*again == *edited)) return false;

  auto saved = prepare_recipe_for_saving(wire::to_value(*edited), Recipe::to_json(*edited), true);
  // Saving may refuse the recipe but must not change it.
  return saved ? *saved == *edited : !saved.error().text().empty();
}

}  // namespace kestrun::footage::fuzzing
