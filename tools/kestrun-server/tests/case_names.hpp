// Names for the rows of the tests' tables: letters, digits and underscores
// only, so that CTest lists each row under a name of its own.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::standin::testing {

// `text` with every run of other characters made one underscore, cut to a
// readable length ("row" when nothing is left).
inline std::string case_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
    if (out.size() >= 48) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? std::string("row") : out;
}

// The label with the row's index after it: rows may read alike.
inline std::string case_name(std::string_view text, std::size_t index) {
  return case_label(text) + "_" + std::to_string(index);
}

}  // namespace kestrun::standin::testing
