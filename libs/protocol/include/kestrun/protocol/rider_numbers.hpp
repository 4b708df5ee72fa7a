// The rider's training numbers as the directory holds them, and the
// identifiers of filmed routes ("filmed/" and a slug).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::protocol {

namespace wire = kestrun::wire;

// Where a number came from; an FTP from "estimate" was not set by the rider.
enum class NumberSource : std::uint8_t { Machine, Rider, Onboarding, Test, Estimate };
constexpr auto json_words(NumberSource) {
  return wire::words("NumberSource", "machine", "rider", "onboarding", "test", "estimate");
}

// The source of an exact name; nothing for any other text.
std::optional<NumberSource> number_source_from_name(std::string_view name);
std::string_view number_source_name(NumberSource source);

// FTP and body mass, each with when it was set; a missing key is no value
// and no value is written.
struct RiderNumbers {
  std::optional<std::uint16_t> ftp_w;
  std::optional<std::int64_t> ftp_set_at;
  std::optional<NumberSource> ftp_source;
  std::optional<double> rider_kg;
  std::optional<std::int64_t> rider_kg_set_at;

  static constexpr auto json = wire::record(
      "RiderNumbers",
      wire::field("ftp_w", &RiderNumbers::ftp_w, wire::omit_absent, wire::missing_absent),
      wire::field("ftp_set_at", &RiderNumbers::ftp_set_at, wire::omit_absent, wire::missing_absent),
      wire::field("ftp_source", &RiderNumbers::ftp_source, wire::omit_absent, wire::missing_absent),
      wire::field("rider_kg", &RiderNumbers::rider_kg, wire::omit_absent, wire::missing_absent),
      wire::field("rider_kg_set_at", &RiderNumbers::rider_kg_set_at, wire::omit_absent,
                  wire::missing_absent));

  friend bool operator==(const RiderNumbers&, const RiderNumbers&) = default;
};

// The FTP and weight this machine holds, as the page hands them to the
// numbers reconciliation; every key may be missing, a short array leaves
// the trailing values absent.
struct MachineNumbers {
  std::optional<std::uint16_t> ftp_w;
  std::optional<std::int64_t> ftp_set_at;
  std::optional<double> rider_kg;
  std::optional<std::int64_t> rider_kg_set_at;

  static constexpr auto json = wire::record(
      "MachineNumbers",
      wire::field("ftp_w", &MachineNumbers::ftp_w, wire::omit_absent, wire::missing_absent),
      wire::field("ftp_set_at", &MachineNumbers::ftp_set_at, wire::omit_absent, wire::missing_absent),
      wire::field("rider_kg", &MachineNumbers::rider_kg, wire::omit_absent, wire::missing_absent),
      wire::field("rider_kg_set_at", &MachineNumbers::rider_kg_set_at, wire::omit_absent,
                  wire::missing_absent));

  friend bool operator==(const MachineNumbers&, const MachineNumbers&) = default;
};

inline constexpr std::string_view FILMED_ROUTE_PREFIX = "filmed/";
inline constexpr std::size_t MAX_FILMED_SLUG_BYTES = 64;

// "filmed/" followed by the slug, unchecked.
std::string filmed_route_id(std::string_view slug);

// What an identifier says about a filmed route.
struct FilmedRouteId {
  enum class Kind : std::uint8_t {
    NotFilmed,      // no "filmed/" prefix
    MalformedSlug,  // the prefix, then no slug of 1 to 64 of a-z, 0-9, '-'
    Filmed,
  };
  Kind kind = Kind::NotFilmed;
  // The text after the prefix, for Filmed only; it views the identifier.
  std::string_view slug_text;

  // The slug of a well-formed filmed route identifier.
  std::optional<std::string_view> slug() const {
    if (kind != Kind::Filmed) return std::nullopt;
    return slug_text;
  }

  friend bool operator==(const FilmedRouteId&, const FilmedRouteId&) = default;
};

FilmedRouteId parse_filmed_route_id(std::string_view id);

}  // namespace kestrun::protocol
