// Shortest round-trip digits of a float, shared by the JSON writer and the
// display helpers, which lay them out differently.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstddef>

namespace kestrun::wire::detail {

// value = 0.digits x 10^point, digits without leading or trailing zeros.
struct Digits {
  char digits[32];
  int count = 0;
  int point = 0;
};

// For finite, non-zero magnitudes only. Dragonbox, as fmt carries it, gives
// the shortest digits that read back and the nearest of them (the digits
// std::to_chars gives) several times faster than the standard library.
template <class F>
Digits shortest_digits(F magnitude) {
  const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
  auto significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  Digits d;
  d.count = static_cast<int>(std::to_chars(d.digits, d.digits + sizeof d.digits, significand).ptr - d.digits);
  d.point = exponent + d.count;
  return d;
}

}  // namespace kestrun::wire::detail
