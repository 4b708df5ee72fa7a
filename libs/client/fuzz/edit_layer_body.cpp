/*
 * Turns the input into an EditLayer by way of a parsed JSON value, then checks that the layer
 * equals itself after being written and read again.
 */
#include "edit_layer_body.hpp"

#include <string_view>

#include "kestrun/client/route_editor/edit_layer.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client::fuzzing {

bool edit_layer_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto value = wire::parse_value(text);
  if (!value) return !value.error().message().empty();
  auto layer = EditLayer::from_value(*value);
  if (!layer) return !layer.error().empty();
  auto again = wire::parse_value(wire::to_json_text(*layer));
  // The writer made this text, so failing to parse it is a failure whatever the message.
  if (!again) return false;
  auto back = EditLayer::from_value(*again);
  return back && *back == *layer;
}

}  // namespace kestrun::client::fuzzing
