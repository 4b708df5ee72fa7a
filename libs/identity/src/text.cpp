/*
 * Finds the last white-space character of a text and blanks what a description quotes, each in one
 * pass from front to back.
 */
#include "text.hpp"

#include "kestrun/wire/utf8.hpp"

namespace kestrun::identity::detail {

Span last_space(std::string_view text) {
  Span found;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = wire::decode_utf8(text, at);
    if (!decoded) break;
    if (wire::is_white_space(decoded->code_point)) found = {at, at + decoded->length};
    at += decoded->length;
  }
  return found;
}

std::string redact_quoted(std::string_view description) {
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < description.size(); ++i) {
    const char c = description[i];
    if (!inside) {
      out += c;
      if (c == '"') inside = true;
      continue;
    }
    // The character after a backslash is skipped, so an escaped quote does not end the blanked
    // text: "a\"b" becomes one "…".
    if (c == '\\' && i + 1 < description.size()) {
      ++i;
    } else if (c == '"') {
      out += "…\"";
      inside = false;
    }
  }
  if (inside) out += "…";
  return out;
}

}  // namespace kestrun::identity::detail
