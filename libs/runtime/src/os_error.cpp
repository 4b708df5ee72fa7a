/*
 * Renders an error code as its message and number, such as "No such file or directory (os error
 * 2)".
 */
#include "kestrun/runtime/os_error.hpp"

#include <fmt/format.h>

namespace kestrun::runtime {

std::string os_error_text(std::error_code error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace kestrun::runtime
