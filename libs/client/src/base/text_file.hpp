// Reading small files whole for the ride start, with the error as the text
// a rider or a log sees; and paths shown the way the platform displays them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"

namespace kestrun::client::detail {

// The error text of a file that is read as text but is not UTF-8.
inline constexpr std::string_view NOT_UTF8_TEXT = "stream did not contain valid UTF-8";

// The whole file; the error is the system's text for the failure.
expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; bytes that are not UTF-8 fail with NOT_UTF8_TEXT.
expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

bool is_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at `at`, or minus the length of
// its longest well-formed start (at least 1) when it is broken.
int utf8_sequence(std::string_view bytes, std::size_t at);

// The bytes with every sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path's bytes with every sequence that is not UTF-8 shown as U+FFFD,
// so that an error text stays valid text.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrun::client::detail
