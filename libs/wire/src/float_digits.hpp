// Shortest round-trip digits of a float, shared by the JSON writer and the
// display helpers, which lay them out differently.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>

namespace kestrun::wire::detail {

// value = 0.digits x 10^point, digits without leading or trailing zeros.
struct Digits {
  char digits[32];
  int count = 0;
  int point = 0;
};

// For finite, non-zero magnitudes only.
template <class F>
Digits shortest_digits(F magnitude) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  while (p != result.ptr && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  int exponent = 0;
  if (p != result.ptr) {
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::from_chars(p, result.ptr, exponent);
    if (negative) exponent = -exponent;
  }
  d.point = exponent + 1;
  return d;
}

}  // namespace kestrun::wire::detail
