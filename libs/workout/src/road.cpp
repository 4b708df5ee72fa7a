/*
 * Turns the JSON road workout files carried in the program into RoadWorkout values.
 * parse_road_workout_file decodes the text into private structs that mirror the file, then checks
 * the workouts in file order and stops at the first refusal, so a file yields its whole list or
 * one error. distance_blocks turns blocks placed by start and end into consecutive lengths. The
 * listing and the lookup by id both go through read_carried, which parses afresh on each call and
 * aborts the process on a failure, while a direct caller of the parser gets the error back.
 */
#include "kestrun/workout/road.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <variant>

#include "kestrun/embedded_file.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::workout {

namespace detail {
// The road workout files as "{road key}.json", in the order of the roads.
std::span<const EmbeddedFile> road_workout_files();
}  // namespace detail

namespace {

// The file's form. Every object refuses keys it does not declare, so a
// misspelt key fails the file instead of quietly reading as absent.

struct PowerJson {
  std::uint16_t from_permille = 0;
  std::uint16_t to_permille = 0;
  static constexpr auto json = wire::record("PowerJson",                                  //
                                            wire::field("from_permille", &PowerJson::from_permille),
                                            wire::field("to_permille", &PowerJson::to_permille))
                                   .deny_unknown();
};

struct CadenceJson {
  std::uint8_t low_rpm = 0;
  std::uint8_t high_rpm = 0;
  static constexpr auto json = wire::record("CadenceJson",                               //
                                            wire::field("low_rpm", &CadenceJson::low_rpm),  //
                                            wire::field("high_rpm", &CadenceJson::high_rpm))
                                   .deny_unknown();
};

enum class Keyword : std::uint8_t { free, max_effort };
// The words stand in the order of the enumerators; keep the two lists in step when adding one.
constexpr auto json_words(Keyword) { return wire::words("Keyword", "free", "max_effort"); }

// A keyword target is the bare string only: the word list's {"free": null}
// form is not one of the target's forms.
struct KeywordTarget {
  Keyword word = Keyword::free;
};

}  // namespace
}  // namespace kestrun::workout

namespace kestrun::wire {
// A specialisation has to be declared in a namespace that encloses its template, and before the
// first use that would instantiate it. That is why kestrun::workout is closed here and reopened
// below, ahead of TargetJson.
template <>
struct Codec<workout::KeywordTarget> {
  template <class Src>
  static bool read(Src& src, workout::KeywordTarget& out) {
    switch (src.peek()) {
      // Looking at the token first means the word list's own reader only ever sees a string, so an
      // object form ends in the type error below.
      case detail::Tok::string: return Codec<workout::Keyword>::read(src, out.word);
      case detail::Tok::error: return false;
      default: return src.invalid_type("a string");
    }
  }
  template <class Sink>
  static void write(Sink& sink, const workout::KeywordTarget& v) {
    Codec<workout::Keyword>::write(sink, v.word);
  }
};
}  // namespace kestrun::wire

namespace kestrun::workout {
namespace {

// The file carries no tag to tell the forms apart: a bare string fits KeywordTarget and an object
// fits PowerJson, so no value fits both. Deriving from the variant gives the type a place for its
// own json member. A default-constructed target holds the first alternative, which is the keyword
// free.
struct TargetJson : std::variant<KeywordTarget, PowerJson> {
  using variant::variant;
  static constexpr auto json = wire::untagged("TargetJson");
};

struct BlockJson {
  std::uint32_t from_m = 0;
  std::uint32_t to_m = 0;
  TargetJson target;
  std::optional<CadenceJson> cadence;
  std::optional<std::string> cue;
  static constexpr auto json = wire::record("BlockJson",                            //
                                            wire::field("from_m", &BlockJson::from_m),  //
                                            wire::field("to_m", &BlockJson::to_m),      //
                                            wire::field("target", &BlockJson::target),  //
                                            wire::field("cadence", &BlockJson::cadence),
                                            wire::field("cue", &BlockJson::cue))
                                   .deny_unknown();
};

struct WorkoutJson {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::vector<BlockJson> blocks;
  static constexpr auto json = wire::record("WorkoutJson",                                //
                                            wire::field("id", &WorkoutJson::id),            //
                                            wire::field("name", &WorkoutJson::name),        //
                                            wire::field("description", &WorkoutJson::description),
                                            wire::field("category", &WorkoutJson::category),
                                            wire::field("blocks", &WorkoutJson::blocks))
                                   .deny_unknown();
};

struct FileJson {
  std::string road_id;
  bool filmed = false;
  std::vector<WorkoutJson> workouts;
  static constexpr auto json = wire::record("FileJson",                                //
                                            wire::field("road_id", &FileJson::road_id),  //
                                            wire::field("filmed", &FileJson::filmed, wire::defaulted),
                                            wire::field("workouts", &FileJson::workouts))
                                   .deny_unknown();
};

constexpr std::string_view ROAD_PREFIX = "road:";
constexpr std::string_view FILE_SUFFIX = ".json";
// What a stretch the file leaves between two blocks is ridden at.
constexpr PowerRange FILLER_TARGET{550, 550};

// Fills in what every refusal shares. The caller adds the values that text() prints for its
// reason: from_m and to_m for no_distance, from_m and end_m for overlap, category for
// unknown_category.
RoadWorkoutError refused(const WorkoutJson& w, RoadWorkoutError::Reason reason) {
  RoadWorkoutError e;
  e.kind = RoadWorkoutError::Kind::refused;
  e.workout_id = w.id;
  e.reason = reason;
  return e;
}

BlockTarget target_of(const TargetJson& target) {
  if (const auto* power = std::get_if<PowerJson>(&target)) {
    return PowerRange{power->from_permille, power->to_permille};
  }
  switch (std::get<KeywordTarget>(target).word) {
    case Keyword::free: return FreeRide{false};
    // Leaves the switch for the return below it, so every path gives a value. A keyword added
    // without its own case would also come out as MaxEffort.
    case Keyword::max_effort: break;
  }
  return MaxEffort{};
}

WorkoutBlock distance_block(std::uint32_t length_m, BlockTarget target) {
  WorkoutBlock b;
  b.kind = BlockKind::distance;
  b.length = length_m;
  b.target = target;
  return b;
}

// The blocks by distance as distance blocks, the gaps between them filled.
expected<std::vector<WorkoutBlock>, RoadWorkoutError> distance_blocks(const WorkoutJson& w) {
  std::vector<WorkoutBlock> out;
  // The metre at which the last accepted block ended. Blocks 0 to 500 and 800 to 1000 come out as
  // lengths 500, 300 of filler and 200. A first block that starts after 0 gets filler in front of
  // it too.
  std::uint32_t cursor = 0;
  for (const BlockJson& b : w.blocks) {
    // Tested before any subtraction, because the metres are unsigned and a reversed block would
    // wrap to a huge length. An equal start and end is refused as well, so no block of length zero
    // gets through.
    if (b.to_m <= b.from_m) {
      auto e = refused(w, RoadWorkoutError::Reason::no_distance);
      e.from_m = b.from_m;
      e.to_m = b.to_m;
      return unexpected(std::move(e));
    }
    // Starting exactly at the cursor is fine. Blocks have to be listed in riding order: one that
    // lies wholly before its predecessor is also reported as an overlap.
    if (b.from_m < cursor) {
      auto e = refused(w, RoadWorkoutError::Reason::overlap);
      e.from_m = b.from_m;
      e.end_m = cursor;
      return unexpected(std::move(e));
    }
    if (b.from_m > cursor) out.push_back(distance_block(b.from_m - cursor, FILLER_TARGET));
    WorkoutBlock block = distance_block(b.to_m - b.from_m, target_of(b.target));
    if (b.cadence) block.cadence = CadenceCue{b.cadence->low_rpm, b.cadence->high_rpm};
    if (b.cue) block.cues.push_back(TextCue{*b.cue, 0});
    out.push_back(std::move(block));
    cursor = b.to_m;
  }
  // Nothing is filled in after the last block, since the file states no length for the road. An
  // empty block list would come back as an empty success, which is why the caller refuses it
  // beforehand.
  return out;
}

// The file writes categories with underscores while the lookup is given spaces, so the word is
// converted on a copy. The caller tests the result against NO_CATEGORY.
std::uint8_t category_of(std::string_view word) {
  std::string spaced(word);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  return workout_category_from_text(spaced);
}

// A carried file that fails is a fault of the build, not of the rider's input.
[[noreturn]] void road_fail_build(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The view borrows from the file's name, so it must not outlive that. A name without the suffix
// comes back whole.
std::string_view road_key(const EmbeddedFile& file) {
  std::string_view name = file.name;
  if (name.ends_with(FILE_SUFFIX)) name.remove_suffix(FILE_SUFFIX.size());
  return name;
}

std::vector<RoadWorkout> read_carried(const EmbeddedFile& file) {
  const std::string_view key = road_key(file);
  auto workouts = parse_road_workout_file(file.text);
  if (!workouts) road_fail_build("road-workouts/" + std::string(file.name) + ": " + workouts.error().text());
  for (const RoadWorkout& w : *workouts) {
    // The lookup by id picks a file by its name and then compares ids built from the road_id
    // inside it. If the two differed, a workout would be listed by all_road_workouts but never
    // found by its id.
    if (w.road_id != key) road_fail_build("road-workouts/" + std::string(file.name) + " names road " + w.road_id);
  }
  // The dereferenced result is an lvalue, so without the move the whole list would be copied.
  return std::move(*workouts);
}

}  // namespace

std::string RoadWorkoutError::text() const {
  // Only an unreadable file uses message; the reason and the workout's id have meaning for
  // refusals alone.
  if (kind == Kind::unreadable) return "a road workout file could not be read: " + message;
  std::string reason_text;
  switch (reason) {
    case Reason::repeated_id: reason_text = "its id is used twice in the file"; break;
    case Reason::unknown_category: reason_text = wire::debug_text(category) + " is not a category"; break;
    case Reason::no_blocks: reason_text = "it has no blocks"; break;
    case Reason::no_distance:
      reason_text = "a block runs from " + std::to_string(from_m) + " m to " + std::to_string(to_m) +
                    " m, which is no distance";
      break;
    case Reason::overlap:
      reason_text = "a block begins at " + std::to_string(from_m) + " m, before the one before it ends at " +
                    std::to_string(end_m) + " m";
      break;
  }
  return "road workout " + wire::debug_text(workout_id) + " is refused: " + reason_text;
}

expected<std::vector<RoadWorkout>, RoadWorkoutError> parse_road_workout_file(std::string_view text) {
  auto file = wire::from_json_text<FileJson>(text);
  if (!file) {
    RoadWorkoutError e;
    e.kind = RoadWorkoutError::Kind::unreadable;
    e.message = file.error().text();
    return unexpected(std::move(e));
  }
  std::vector<RoadWorkout> out;
  out.reserve(file->workouts.size());
  for (std::size_t i = 0; i < file->workouts.size(); ++i) {
    const WorkoutJson& w = file->workouts[i];
    // Compares with the earlier workouts only, so it is the second holder of an id that gets
    // refused. The ids must differ within a file because the lookup returns the first match.
    for (std::size_t j = 0; j < i; ++j) {
      if (file->workouts[j].id == w.id) return unexpected(refused(w, RoadWorkoutError::Reason::repeated_id));
    }
    const std::uint8_t category = category_of(w.category);
    if (category == NO_CATEGORY) {
      auto e = refused(w, RoadWorkoutError::Reason::unknown_category);
      e.category = w.category;
      return unexpected(std::move(e));
    }
    if (w.blocks.empty()) return unexpected(refused(w, RoadWorkoutError::Reason::no_blocks));
    auto blocks = distance_blocks(w);
    if (!blocks) return unexpected(std::move(blocks.error()));

    RoadWorkout road;
    // Road alps with workout climb becomes road:alps:climb. road_workout_by_id takes this form
    // apart again, so the two must change together.
    road.id = std::string(ROAD_PREFIX) + file->road_id + ":" + w.id;
    road.road_id = file->road_id;
    road.filmed = file->filmed;
    road.workout.name = w.name;
    road.workout.description = w.description;
    road.workout.author = "Dovozudi";
    road.workout.category = category;
    road.workout.blocks = std::move(*blocks);
    out.push_back(std::move(road));
  }
  return out;
}

std::vector<RoadWorkout> all_road_workouts() {
  std::vector<RoadWorkout> out;
  for (const EmbeddedFile& file : detail::road_workout_files()) {
    auto workouts = read_carried(file);
    // Keeps the order of the files and, within each, the order of the workouts. The move iterators
    // hand over the strings and block lists instead of copying them.
    out.insert(out.end(), std::make_move_iterator(workouts.begin()), std::make_move_iterator(workouts.end()));
  }
  return out;
}

std::optional<RoadWorkout> road_workout_by_id(std::string_view id) {
  if (!id.starts_with(ROAD_PREFIX)) return std::nullopt;
  std::string_view rest = id.substr(ROAD_PREFIX.size());
  // Splits at the first colon after the prefix, so a workout id may contain colons but a road key
  // may not. Text without a second colon finds nothing.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = rest.substr(0, colon);
  for (const EmbeddedFile& file : detail::road_workout_files()) {
    // Only the file of the wanted road is parsed, so a broken file of another road does not abort
    // this lookup.
    if (road_key(file) != key) continue;
    // The loop keeps the returned list alive until it ends, and nothing else refers to it, so the
    // match can be moved out.
    for (RoadWorkout& w : read_carried(file)) {
      if (w.id == id) return std::move(w);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestrun::workout
