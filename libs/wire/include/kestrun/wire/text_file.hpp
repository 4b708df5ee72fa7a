// Reading small files whole, with the error as the text a user or a log
// sees; and the display of a path whose bytes may not be UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrun/expected.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::wire {

// The error text of a file that is read as text but is not UTF-8.
inline constexpr std::string_view NOT_UTF8_TEXT = "stream did not contain valid UTF-8";

// The whole file; the error is the system's.
expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The whole file; the error is the system's text for the failure.
expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; bytes that are not UTF-8 fail with NOT_UTF8_TEXT.
expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The path's bytes with every sequence that is not UTF-8 shown as U+FFFD,
// so that an error text stays valid text.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrun::wire
