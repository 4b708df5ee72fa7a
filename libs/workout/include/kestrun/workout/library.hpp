// The workouts the program carries, and `WorkoutId`, the text that names
// every workout (built-in, road or imported) in commands, rides and files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout {

// "builtin:{slug}", "road:{road id}:{workout id}" or "imported:{hex}", where
// {hex} is the lower-case SHA-256 of the imported text. Any other text may
// be held too: ids come from the front end as they are.
class WorkoutId {
 public:
  static constexpr std::string_view BUILTIN_PREFIX = "builtin:";
  static constexpr std::string_view ROAD_PREFIX = "road:";
  static constexpr std::string_view IMPORTED_PREFIX = "imported:";

  WorkoutId() = default;
  explicit WorkoutId(std::string text) : text_(std::move(text)) {}

  static WorkoutId builtin(std::string_view slug);
  // The id of a ZWO text: its bytes exactly as given, nothing trimmed.
  static WorkoutId imported(std::string_view zwo_text);

  // The text after "imported:" when the id begins with it; whether that is
  // hexadecimal, or 64 digits long, is not checked.
  std::optional<std::string_view> content_hex() const&;
  // The view would outlive the id.
  std::optional<std::string_view> content_hex() const&& = delete;

  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const WorkoutId&, const WorkoutId&) = default;
  friend auto operator<=>(const WorkoutId&, const WorkoutId&) = default;

 private:
  std::string text_;
};

// One workout of the library, parsed.
struct LibraryEntry {
  WorkoutId id;
  Workout workout;
  std::string slug;
  bool featured = false;
  // The ramp test; set on exactly one entry of the shipped library.
  bool ftp_test = false;
};

// The shipped library, 40 entries in their fixed order. All the texts are
// parsed on every call and nothing is kept between calls. A text that does
// not parse, or a ramp test that fails its check, ends the program: the
// library is part of the build.
std::vector<LibraryEntry> builtin_workouts();

// One row of a library table: the ZWO text of "builtin:{slug}".
struct LibraryText {
  std::string_view slug;
  std::string_view text;
  bool featured = false;
  bool ftp_test = false;
};

// What builtin_workouts does with the shipped table, for any table.
std::vector<LibraryEntry> read_library(std::span<const LibraryText> table);

}  // namespace kestrun::workout
