// Text helpers of the sign-in code: where a name's last space is, and
// descriptions cleared of the texts they quote.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::identity::detail {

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
