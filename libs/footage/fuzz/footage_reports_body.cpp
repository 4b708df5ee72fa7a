/*
 * Checks three report readers through one shared helper, round_trips, which takes a first reading
 * and a function that reads the written text again. The light and track checks also compare a JSON
 * value before and after reading, so a reader that altered its input would be caught.
 */
#include "footage_reports_body.hpp"

#include <string>
#include <string_view>

#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/footage/track_report.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage::fuzzing {

namespace {

// The view borrows the input bytes, so it must not outlive them.
std::string_view text_of(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A record read from its own compact text reads the same.
template <class T, class Read>
bool round_trips(const expected<T, FootageError>& got, Read&& read) {
  // A refused input passes as long as its error has text.
  if (!got) return !got.error().text().empty();
  auto again = read(wire::to_json_text(*got));
  return again && *again == *got;
}

}  // namespace

bool light_report_body(std::span<const std::uint8_t> data) {
  auto report = LightReport::from_json(text_of(data));
  if (!round_trips(report, [](const std::string& t) { return LightReport::from_json(t); })) return false;
  if (report) {
    // The kept value is read on request and left as it was.
    const wire::Value kept = report->track_report;
    auto track = TrackReport::from_json(report->track_report);
    if (!(report->track_report == kept)) return false;
    if (!track && track.error().text().empty()) return false;
  }
  return true;
}

bool track_report_body(std::span<const std::uint8_t> data) {
  auto value = wire::parse_value(text_of(data));
  // Bytes that are not JSON pass, since the reader under test takes a parsed value.
  if (!value) return true;
  const wire::Value before = *value;
  auto report = TrackReport::from_json(*value);
  if (!(*value == before)) return false;
  return round_trips(report, [](const std::string& t) -> expected<TrackReport, FootageError> {
    auto again = wire::parse_value(t);
    // The parser's error is turned into a FootageError so that both failures fit the one return
    // type round_trips expects.
    if (!again) return unexpected(unreadable(again.error()));
    return TrackReport::from_json(*again);
  });
}

bool review_sheet_body(std::span<const std::uint8_t> data) {
  auto sheet = ReviewSheet::from_json(text_of(data));
  return round_trips(sheet, [](const std::string& t) { return ReviewSheet::from_json(t); });
}

}  // namespace kestrun::footage::fuzzing
