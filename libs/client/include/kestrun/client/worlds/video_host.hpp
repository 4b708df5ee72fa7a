// The video host of filmed routes: the web server that holds their hosted
// files, named by KESTRUN_VIDEO_HOST or built in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::client {

// The maker's video delivery network.
inline constexpr std::string_view built_in_video_host = "https://media.dovozudi.com";

// KESTRUN_VIDEO_HOST trimmed of Unicode white space when that is one https
// origin (a trailing '/' is kept), else the built-in base; a value that is
// set but no such origin is logged as a warning.
std::string video_host();
// The same for the variable's value (none when unset).
std::string video_host(std::optional<std::string_view> variable);

// "https://host[:port]" of a trimmed text that is exactly that, perhaps
// with one trailing '/': a host of letters, digits, '.' and '-' or a
// bracketed IPv6 address, a port of 1 to 65535. Nothing else passes, so
// the origin is safe to put into the page's security policy.
std::optional<std::string> video_host_origin(std::string_view text);

// Unicode White_Space removed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
bool has_unicode_space(std::string_view text);

}  // namespace kestrun::client
