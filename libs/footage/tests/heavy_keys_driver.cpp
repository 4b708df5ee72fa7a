// Reads cases, one JSON object a line ({"recipe": ..., "settings": ...}),
// each by the records' shape alone (no checks), and prints the six stage
// keys of each on a line: what canonical_check.py compares its own with.
#include <iostream>
#include <string>

#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

int main() {
  namespace footage = kestrun::footage;
  namespace wire = kestrun::wire;
  std::string line;
  std::size_t number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    auto fail = [&](const std::string& why) {
      std::cout << "case " << number << ": " << why << std::endl;
      return 1;
    };
    auto parsed = wire::parse_value(line);
    if (!parsed) return fail(parsed.error().text());
    const wire::Value* recipe_value = parsed->find("recipe");
    const wire::Value* settings_value = parsed->find("settings");
    if (!recipe_value || !settings_value) return fail("a case holds recipe and settings");
    auto recipe = footage::Recipe::from_value(*recipe_value);
    if (!recipe) return fail(recipe.error().text());
    auto settings = wire::from_value<footage::BakeSettings>(*settings_value, wire::Profile::footage);
    if (!settings) return fail(settings.error().text());
    const footage::StageKeys keys = footage::heavy_key_document(*recipe, *settings, {});
    std::cout << keys.reconstruct << ' ' << keys.fuse << ' ' << keys.layers << ' ' << keys.privacy << ' '
              << keys.blurs << ' ' << keys.encode << '\n';
  }
  return 0;
}
