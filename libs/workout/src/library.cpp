// The built-in library: which carried texts make it, in what order, and the
// ids of workouts.
#include "kestrun/workout/library.hpp"


#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "builtin_workout_files.hpp"
#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::workout {

namespace {

// The flags default to false, so a plain row needs only its slug. Setting ftp_test makes
// read_library hold the workout to the ramp test's shape.
struct Slot {
  std::string_view slug;
  bool featured = false;
  bool ftp_test = false;
};

// The order the front end lists them in.
constexpr std::array<Slot, 40> SHIPPED{{
    {"easy-spin"},
    {"endurance-foundation", true},
    {"tempo-tune-up"},
    {"sweet-spot-intervals", true},
    {"threshold-2x15"},
    {"vo2max-30-30", true},
    {"anaerobic-attacks"},
    {"sprint-openers", true},
    {"century-endurance"},
    {"recovery-spin-short"},
    {"ftp-ramp-test", false, true},
    {"endurance-social"},
    {"endurance-two-hours"},
    {"endurance-long"},
    {"endurance-epic"},
    {"tempo-taster"},
    {"tempo-2x20"},
    {"tempo-3x30"},
    {"tempo-3x35"},
    {"sweet-spot-starter"},
    {"sweet-spot-2x20"},
    {"sweet-spot-2x30"},
    {"sweet-spot-2x45"},
    {"threshold-introduction"},
    {"threshold-3x8"},
    {"threshold-2x20"},
    {"threshold-over-unders"},
    {"threshold-2x30"},
    {"vo2max-starter"},
    {"vo2max-6x30-30"},
    {"vo2max-8x1"},
    {"vo2max-4x4"},
    {"anaerobic-introduction"},
    {"anaerobic-8x30"},
    {"anaerobic-5x1"},
    {"anaerobic-6x90"},
    {"sprint-starts"},
    {"sprint-6x10"},
    {"sprint-8x15"},
    {"sprint-power-repeats"},
}};

// Never returns, which is why shipped_text can end with a call to it instead of a value.
[[noreturn]] void fail_build(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The carried text "{slug}.zwo".
std::string_view shipped_text(std::string_view slug) {
  for (const EmbeddedFile& file : detail::builtin_workout_files()) {
    const std::string_view name = file.name;
    // The length check makes slug and extension fill the whole name: "easy-spin" has 9 characters
    // and matches only a name of 13. Without it a longer name starting with the slug would match
    // too.
    if (name.size() == slug.size() + 4 && name.starts_with(slug) && name.ends_with(".zwo")) {
      return file.text;
    }
  }
  fail_build(fmt::format("shipped library file {} is not carried in the build", slug));
}

}  // namespace

// The slug is part of the id, so renaming a shipped workout also changes its id.
WorkoutId WorkoutId::builtin(std::string_view slug) {
  std::string text(BUILTIN_PREFIX);
  text += slug;
  return WorkoutId(std::move(text));
}

// The id depends on the text alone: importing the same bytes again gives the same id, and any edit
// to the file gives another.
WorkoutId WorkoutId::imported(std::string_view zwo_text) {
  return WorkoutId(std::string(IMPORTED_PREFIX) + wire::sha256_hex(zwo_text));
}

// Gives nothing for an id without the imported prefix. The view points into this id's own text and
// must not outlive it.
std::optional<std::string_view> WorkoutId::content_hex() const& {
  const std::string_view text = text_;
  if (!text.starts_with(IMPORTED_PREFIX)) return std::nullopt;
  return text.substr(IMPORTED_PREFIX.size());
}

// Keeps the order of the table. A row that fails ends the program, so a returned list has an entry
// for every row. The reader's warnings are not passed on.
std::vector<LibraryEntry> read_library(std::span<const LibraryText> table) {
  std::vector<LibraryEntry> entries;
  entries.reserve(table.size());
  for (const LibraryText& row : table) {
    auto parsed = parse_zwo(row.text);
    if (!parsed.has_value()) {
      fail_build(fmt::format("shipped library file {} failed to parse: {}", row.slug, parsed.error().text()));
    }
    Workout workout = std::move(parsed->first);
    if (row.ftp_test) {
      // The tracker takes the first and last blocks as warm-up and cool-down without looking, so
      // the shape is settled here.
      if (auto checked = check_ramp_test(workout); !checked.has_value()) {
        fail_build(
            fmt::format("shipped library file {} fails its FTP test check: {}", row.slug, checked.error().text()));
      }
    }
    entries.push_back(LibraryEntry{
        .id = WorkoutId::builtin(row.slug),
        .workout = std::move(workout),
        .slug = std::string(row.slug),
        .featured = row.featured,
        .ftp_test = row.ftp_test,
    });
  }
  return entries;
}

// Parses everything again on each call. The table holds only views of the carried texts and is
// gone on return; the entries own their strings.
std::vector<LibraryEntry> builtin_workouts() {
  std::array<LibraryText, SHIPPED.size()> table{};
  for (std::size_t i = 0; i < SHIPPED.size(); ++i) {
    const Slot& slot = SHIPPED[i];
    table[i] = LibraryText{slot.slug, shipped_text(slot.slug), slot.featured, slot.ftp_test};
  }
  return read_library(table);
}

}  // namespace kestrun::workout
