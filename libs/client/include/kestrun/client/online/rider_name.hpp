// The rider's public name: given name, family name and country, accepted
// from the directory only when it passes the rider-name check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// A rider name as read, before the check.
struct Raw {
  std::string given_name;
  std::string family_name;
  std::string country;

  static constexpr auto json = wire::record("Raw", wire::field("given_name", &Raw::given_name),
                                            wire::field("family_name", &Raw::family_name),
                                            wire::field("country", &Raw::country));

  friend bool operator==(const Raw&, const Raw&) = default;
};

// A rider name that passed the check: both names trimmed of white space,
// the country one of the officially assigned ISO 3166-1 alpha-2 codes. It
// reads as a Raw and then fails with "not a valid rider name" unless it
// passes; it writes the three keys of a Raw.
struct RiderName {
  std::string given_name;
  std::string family_name;
  std::string country;

  // The country as given, then each name: trimmed of Unicode white space at
  // both ends, 1 to 40 characters, none a control character.
  static std::optional<RiderName> check_country(const Raw& raw);

  friend bool operator==(const RiderName&, const RiderName&) = default;
};

// The 249 officially assigned ISO 3166-1 alpha-2 codes, upper case, in
// alphabetical order: the list the page offers, built from the same file.
std::span<const std::string> country_codes();
bool is_country_code(std::string_view code);

}  // namespace kestrun::client

namespace kestrun::wire {

template <>
struct Codec<client::RiderName> {
  template <class Src>
  static bool read(Src& src, client::RiderName& out) {
    client::Raw raw;
    if (!Codec<client::Raw>::read(src, raw)) return false;
    auto name = client::RiderName::check_country(raw);
    if (!name) return src.fail("not a valid rider name");
    out = std::move(*name);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const client::RiderName& name) {
    Codec<client::Raw>::write(sink, client::Raw{name.given_name, name.family_name, name.country});
  }
};

}  // namespace kestrun::wire
