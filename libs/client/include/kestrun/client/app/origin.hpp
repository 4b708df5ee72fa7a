// The page's origin: the window shell's application scheme with the host
// localhost, and the development server a development run loads instead.
#pragma once

#include <string_view>

namespace kestrun::client {

inline constexpr std::string_view app_scheme = "dovozudi";
inline constexpr std::string_view app_origin = "dovozudi://localhost";
inline constexpr std::string_view development_server_url = "http://localhost:5173/";
inline constexpr std::string_view development_origin = "http://localhost:5173";

}  // namespace kestrun::client
