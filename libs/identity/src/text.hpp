// Text helpers of the sign-in code: UTF-8 checks and code points, Unicode
// white space, and descriptions cleared of the texts they quote.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::identity::detail {

bool is_utf8(std::string_view bytes);

// The text with white space (Unicode's White_Space characters) taken off
// the start, the end, or both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Where the last white-space character of `text` starts and ends (bytes),
// or npos when it has none. `text` is valid UTF-8.
struct Span {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
};
Span last_space(std::string_view text);

// A reader's description with the content of every "quoted" text replaced
// by "…": a value found in a kept sign-in or a token reply may be a secret.
std::string redact_quoted(std::string_view description);

}  // namespace kestrun::identity::detail
