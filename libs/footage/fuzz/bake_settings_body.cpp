/*
 * Runs the same bytes through two readers, BakeSettings::from_json and then the wire record reader
 * under the footage profile. A value either one accepts is written, read again by that same reader
 * and compared.
 */
#include "bake_settings_body.hpp"

#include <string_view>

#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage::fuzzing {

bool bake_settings_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());

  auto document = BakeSettings::from_json(text);
  if (document) {
    // A version 8 document is upgraded while reading, so it too must show 11 here.
    if (document->version != BakeSettings::current_version) return false;
    auto again = BakeSettings::from_json(document->to_json());
    if (!again || !(*again == *document)) return false;
  } else if (document.error().text().empty()) {
    return false;
  }

  auto state = wire::from_json_text<BakeSettings>(text, wire::Profile::footage);
  if (state) {
    auto again = wire::from_json_text<BakeSettings>(state->to_json(), wire::Profile::footage);
    if (!again || !(*again == *state)) return false;
  } else if (state.error().text().find(" at line ") == std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace kestrun::footage::fuzzing
