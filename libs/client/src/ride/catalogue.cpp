// The lookup every catalogue shares.
#include "kestrun/client/ride/catalogue.hpp"

namespace kestrun::client {

const CatalogueEntry* Catalogue::find(std::string_view route_id) const {
  for (const auto& entry : entries()) {
    if (entry.route_id == route_id) return &entry;
  }
  return nullptr;
}

}  // namespace kestrun::client
