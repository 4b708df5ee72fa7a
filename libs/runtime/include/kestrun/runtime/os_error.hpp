// The text of an operating-system failure as the bake tool and its route
// files show it: the system's message, then the number.
#pragma once

#include <string>
#include <system_error>

namespace kestrun::runtime {

// "Is a directory (os error 21)".
std::string os_error_text(std::error_code error);
inline std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace kestrun::runtime
