// The three ways a record is read, so one table of cases runs over all.
#pragma once

#include <string>
#include <string_view>

#include "kestrun/wire/record.hpp"

namespace kestrun::wire::testing {

enum class Path { text, value, buffered };

inline const char* path_name(Path p) {
  switch (p) {
    case Path::text: return "text";
    case Path::value: return "value";
    case Path::buffered: return "buffered";
  }
  return "?";
}

template <class T>
expected<T, Error> read_by(Path path, std::string_view text) {
  switch (path) {
    case Path::text: return from_json_text<T>(text);
    case Path::value: {
      auto value = parse_value(text);
      if (!value) return unexpected(value.error());
      return from_value<T>(*value);
    }
    case Path::buffered: break;
  }
  return from_buffered<T>(text);
}

// "ok", or the error text.
template <class T>
std::string outcome(Path path, std::string_view text) {
  auto r = read_by<T>(path, text);
  return r.has_value() ? std::string("ok") : r.error().text();
}

// One input and what each path makes of it.
struct PathCase {
  PathCase(std::string t, std::string on_text, std::string on_value = {}, std::string on_buffered = {})
      : text(std::move(t)),
        from_text(std::move(on_text)),
        from_value(std::move(on_value)),
        from_buffered(std::move(on_buffered)) {}
  std::string text;
  std::string from_text;
  std::string from_value;  // empty: the same as from_text without its position
  std::string from_buffered;  // empty: the same as from_value
};

inline std::string without_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

template <class T>
void expect_paths(const PathCase& c) {
  std::string value = c.from_value.empty() ? without_position(c.from_text) : c.from_value;
  std::string buffered = c.from_buffered.empty() ? value : c.from_buffered;
  EXPECT_EQ(outcome<T>(Path::text, c.text), c.from_text) << "text path, input " << c.text;
  EXPECT_EQ(outcome<T>(Path::value, c.text), value) << "value path, input " << c.text;
  EXPECT_EQ(outcome<T>(Path::buffered, c.text), buffered) << "buffered path, input " << c.text;
}

}  // namespace kestrun::wire::testing
