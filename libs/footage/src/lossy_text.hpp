// Bytes of a file shown as text: UTF-8 with every invalid sequence replaced
// by U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrun::footage::detail {

std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace kestrun::footage::detail
