// A check's verdict, one word list shared by the processing check and the
// review checklist.
#pragma once

#include <cstdint>

#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {

// In this order of severity.
enum class CheckVerdict : std::uint8_t { ok, warning, failure };
constexpr auto json_words(CheckVerdict) { return wire::words("CheckVerdict", "ok", "warning", "failure"); }

}  // namespace kestrun::footage
