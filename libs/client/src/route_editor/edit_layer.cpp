#include "kestrun/client/route_editor/edit_layer.hpp"

#include <limits>

namespace kestrun::client {

expected<EditLayer, std::string> EditLayer::from_value(const wire::Value& value) {
  auto layer = wire::from_value<EditLayer>(value);
  if (!layer) return unexpected(layer.error().text());
  return std::move(*layer);
}

}  // namespace kestrun::client

namespace kestrun::wire {

std::string Codec<client::layer::LayerId>::parse(std::string_view text, std::int64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return "invalid digit found in string";
  }
  // Accumulated towards the sign, so the most negative id reads too; each
  // character is looked at in turn, so the first fault in the text is told.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return "number too small to fit in target type";
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return "number too large to fit in target type";
      }
      value = value * 10 + digit;
    }
  }
  out = value;
  return {};
}

}  // namespace kestrun::wire
