/*
 * Maps number sources to and from their words, and builds and checks the ids of filmed routes,
 * which are a fixed prefix followed by a slug.
 */
#include "kestrun/protocol/rider_numbers.hpp"

namespace kestrun::protocol {

namespace {

constexpr auto kSourceWords = json_words(NumberSource{});

bool slug_byte(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::optional<NumberSource> number_source_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceWords.words.size(); ++i) {
    // The index doubles as the enumerator, so the enumerators must run from 0 in the order of the
    // words.
    if (kSourceWords.words[i] == name) return static_cast<NumberSource>(i);
  }
  return std::nullopt;
}

std::string_view number_source_name(NumberSource source) {
  return kSourceWords.words[static_cast<std::size_t>(source)];
}

std::string filmed_route_id(std::string_view slug) {
  std::string id(FILMED_ROUTE_PREFIX);
  id += slug;
  return id;
}

// An id without the prefix is NotFilmed; a bad slug after it is MalformedSlug. A returned slug
// points into id and must not outlive its text.
FilmedRouteId parse_filmed_route_id(std::string_view id) {
  if (!id.starts_with(FILMED_ROUTE_PREFIX)) return {FilmedRouteId::Kind::NotFilmed, {}};
  const std::string_view slug = id.substr(FILMED_ROUTE_PREFIX.size());
  if (slug.empty() || slug.size() > MAX_FILMED_SLUG_BYTES) return {FilmedRouteId::Kind::MalformedSlug, {}};
  for (char c : slug) {
    if (!slug_byte(c)) return {FilmedRouteId::Kind::MalformedSlug, {}};
  }
  return {FilmedRouteId::Kind::Filmed, slug};
}

}  // namespace kestrun::protocol
