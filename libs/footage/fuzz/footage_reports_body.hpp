// Fuzz bodies of the light report, the track report and the review sheet:
// any bytes either read as a record that writes back and reads again the
// same, or fail with a message.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::footage::fuzzing {

// False when a property breaks; the libFuzzer targets abort on it.
bool light_report_body(std::span<const std::uint8_t> data);
// The bytes parsed as JSON, then read as a light report's track report.
bool track_report_body(std::span<const std::uint8_t> data);
bool review_sheet_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::footage::fuzzing
