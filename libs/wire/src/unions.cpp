/*
 * Looks up a word in a list of names and builds the error texts for input that fits no variant of
 * a union. The lookup yields a position or -1, and the message functions return finished strings
 * and keep no state.
 */
#include "kestrun/wire/unions.hpp"

namespace kestrun::wire::detail {

// Compares exactly, case included, and the first of two equal words wins. Test for -1 before using
// the result as an index.
int find_word(std::span<const std::string_view> words, std::string_view word) noexcept {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<int>(i);
  }
  return -1;
}

std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `";
  out.append(word);
  out += "`, ";
  append_expected_names(out, words, "there are no variants");
  return out;
}

// The bound is exclusive: index 3 with count 3 ends in "expected variant index 0 <= i < 3".
std::string variant_index_message(std::uint64_t index, std::size_t count) {
  return "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

std::string no_body_message(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected 0 elements in sequence";
}

std::string single_key_message() { return "invalid value: map, expected map with a single key"; }

std::string internally_tagged_expecting(std::string_view name) {
  return "internally tagged enum " + std::string(name);
}

std::string untagged_message(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

}  // namespace kestrun::wire::detail
