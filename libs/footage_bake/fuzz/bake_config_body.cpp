#include "bake_config_body.hpp"

#include <string_view>

#include "kestrun/footage_bake/config.hpp"

namespace kestrun::footage_bake::fuzzing {

bool bake_config_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto config = BakeConfig::from_json(text);
  if (!config) return !config.error().empty();
  // What was read came from UTF-8 text, so it writes.
  auto written = config->serialize();
  if (!written) return false;
  auto again = BakeConfig::from_json(*written);
  return again && *again == *config;
}

}  // namespace kestrun::footage_bake::fuzzing
