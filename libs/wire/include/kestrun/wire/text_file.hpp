// Reading small files whole, with the error as the text a user or a log
// sees; and text made of bytes that may not be UTF-8 (paths above all), with
// every broken sequence shown as U+FFFD.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrun/expected.hpp"

namespace kestrun::wire {

// The error text of a file that is read as text but is not UTF-8.
inline constexpr std::string_view NOT_UTF8_TEXT = "stream did not contain valid UTF-8";

// The whole file; the error is the system's.
expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The whole file; the error is the system's text for the failure.
expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; bytes that are not UTF-8 fail with NOT_UTF8_TEXT.
expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

bool is_utf8(std::string_view bytes);
// Where the bytes stop being UTF-8, worded as the standard UTF-8 decoder
// words it ("invalid utf-8 sequence of 1 bytes from index 5", or
// "incomplete utf-8 byte sequence from index 5" when the text ends inside
// a sequence); none for UTF-8.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at `at`, or minus the length of
// its longest well-formed start (at least 1) when it is broken.
int utf8_sequence(std::string_view bytes, std::size_t at);

// The bytes with every sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path's bytes with every sequence that is not UTF-8 shown as U+FFFD,
// so that an error text stays valid text.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrun::wire
