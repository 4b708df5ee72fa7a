/*
 * Passes the raw bytes to parse_zwo as text and returns false if an error or warning has no text
 * or a position beyond the input's size.
 */
#include "zwo_body.hpp"

#include <string_view>

#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout::fuzzing {

bool zwo_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto parsed = parse_zwo(text);
  if (!parsed) return !parsed.error().text().empty() && parsed.error().position <= text.size();
  for (const ZwoWarning& warning : parsed->second) {
    if (warning.text().empty() || warning.position > text.size()) return false;
  }
  return true;
}

}  // namespace kestrun::workout::fuzzing
