/*
 * Checks a rider's given name, family name and country code before they become a RiderName. The
 * country is looked up in a list parsed once from an embedded file, and each name is decoded,
 * trimmed and measured in code points, not bytes. The first check that fails ends the work with
 * nullopt, without saying which one it was.
 */
#include "kestrun/client/online/rider_name.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrun/embedded_file.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::client {

namespace detail {
// "country-codes.json", the page's list of countries, carried at build time.
std::span<const EmbeddedFile> country_code_files();
}  // namespace detail

std::span<const std::string> country_codes() {
  // Parsed on the first call and kept for the life of the program, so the returned span stays
  // valid.
  static const std::vector<std::string> codes = [] {
    auto files = detail::country_code_files();
    assert(files.size() == 1);
    auto read = wire::from_json_text<std::vector<std::string>>(files[0].text);
    assert(read && "the country list is a JSON list of texts");
    // With asserts compiled out, an unreadable list becomes an empty one, and no country passes.
    return read ? std::move(*read) : std::vector<std::string>{};
  }();
  return codes;
}

bool is_country_code(std::string_view code) {
  auto codes = country_codes();
  // Binary search needs the embedded list in ascending byte order; the match is exact, so case
  // counts.
  return std::binary_search(codes.begin(), codes.end(), code, std::less<>{});
}

namespace {

// One decoded character and where its bytes start.
struct Character {
  char32_t code = 0;
  std::size_t at = 0;
};

// The characters of well-formed UTF-8; none for anything else.
std::optional<std::vector<Character>> decode(std::string_view text) {
  std::vector<Character> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = wire::decode_utf8(text, i);
    if (!decoded) return std::nullopt;
    out.push_back({decoded->code_point, i});
    i += decoded->length;
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The name trimmed, when what is left passes.
std::optional<std::string> checked_name(std::string_view name) {
  auto characters = decode(name);
  if (!characters) return std::nullopt;
  auto first = std::ranges::find_if_not(*characters, [](const Character& c) { return wire::is_white_space(c.code); });
  // The backward search stops at `first`, so a name of white space alone gives a count of 0 and is
  // refused.
  auto last = std::find_if_not(characters->rbegin(), std::make_reverse_iterator(first),
                               [](const Character& c) { return wire::is_white_space(c.code); })
                  .base();
  const auto count = last - first;
  if (count < 1 || count > 40) return std::nullopt;
  if (std::any_of(first, last, [](const Character& c) { return is_control(c.code); })) return std::nullopt;
  const std::size_t begin = first->at;
  // `last` is one past the final kept character. For "  Ann " it is index 5, giving bytes 2 to 5;
  // with nothing trimmed at the end it has no start byte to read, so the text's size stands in.
  const std::size_t end = last == characters->end() ? name.size() : last->at;
  return std::string(name.substr(begin, end - begin));
}

}  // namespace

std::optional<RiderName> RiderName::check_country(const Raw& raw) {
  if (!is_country_code(raw.country)) return std::nullopt;
  auto given = checked_name(raw.given_name);
  if (!given) return std::nullopt;
  auto family = checked_name(raw.family_name);
  if (!family) return std::nullopt;
  return RiderName{std::move(*given), std::move(*family), raw.country};
}

}  // namespace kestrun::client
