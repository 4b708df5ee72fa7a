// Bytes of a file shown as text: UTF-8 with every invalid sequence replaced
// by U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage::detail {

inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return wire::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestrun::footage::detail
