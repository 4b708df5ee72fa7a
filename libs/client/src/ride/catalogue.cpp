// The manifest's reading, the route list's entry and the lookup every
// catalogue shares.
#include "kestrun/client/ride/catalogue.hpp"

#include <fmt/format.h>

namespace kestrun::client {

// The path is used only in the error's text; the manifest is parsed from the text already read.
expected<Manifest, CatalogueError> read_manifest(std::string_view text, const std::filesystem::path& path) {
  auto manifest = wire::from_json_text<Manifest>(text);
  if (!manifest) {
    return unexpected(CatalogueError{
        fmt::format("the catalogue manifest at {} could not be read: {}", path.string(), manifest.error().text())});
  }
  return std::move(*manifest);
}

RouteListItem RouteListItem::of(const Entry& entry) {
  RouteListItem item;
  item.id = entry.route_id;
  item.name = entry.name;
  item.distance_m = entry.distance_m;
  item.elevation_gain_m = entry.elevation_gain_m;
  // Entries with other scenery keep the item's defaults for the filmed flag, still and credits.
  if (const auto* footage = std::get_if<FootageScenery>(&entry.scenery)) {
    item.filmed = true;
    item.still = footage->still;
    item.credits = footage->credits;
  }
  return item;
}

// Searches in order, so the first of two equal ids wins. The pointer refers to the catalogue's own
// entry and is null for an unknown id.
const CatalogueEntry* Catalogue::find(std::string_view route_id) const {
  for (const auto& entry : entries()) {
    if (entry.route_id == route_id) return &entry;
  }
  return nullptr;
}

}  // namespace kestrun::client
