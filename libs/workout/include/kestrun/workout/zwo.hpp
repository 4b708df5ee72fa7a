// The workout record every structured workout is held in, whatever its
// source, and the reader that builds it from a ZWO file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::workout {

// What a workout's category number is when it has none.
inline constexpr std::uint8_t NO_CATEGORY = 255;

struct TextCue {
  std::string message;
  // From the block's start: seconds in a time block, metres in a distance block.
  std::uint32_t offset = 0;

  friend bool operator==(const TextCue&, const TextCue&) = default;
};

enum class BlockKind : std::uint8_t { time, distance };

// Power in thousandths of FTP at the block's start and end.
struct PowerRange {
  std::uint16_t from_permille = 0;
  std::uint16_t to_permille = 0;

  friend bool operator==(const PowerRange&, const PowerRange&) = default;
};

// No power target; `ftp_test` marks the free ride that a file calls the FTP test.
struct FreeRide {
  bool ftp_test = false;

  friend bool operator==(const FreeRide&, const FreeRide&) = default;
};

struct MaxEffort {
  friend bool operator==(const MaxEffort&, const MaxEffort&) = default;
};

using BlockTarget = std::variant<PowerRange, FreeRide, MaxEffort>;

// The work interval of a repeat, or its recovery interval.
enum class SetPart : std::uint8_t { on, off };
constexpr auto json_words(SetPart) { return wire::words("SetPart", "on", "off"); }

// Where a block made from a repeat stands in it.
struct SetPosition {
  std::uint16_t repetition = 1;  // from 1
  std::uint16_t repetitions = 1;
  SetPart part = SetPart::on;

  static constexpr auto json = wire::record("SetPosition", wire::field("repeat", &SetPosition::repetition),
                                            wire::field("of", &SetPosition::repetitions),
                                            wire::field("part", &SetPosition::part));

  friend bool operator==(const SetPosition&, const SetPosition&) = default;
};

struct CadenceCue {
  // Not ordered: low may exceed high if the file says so.
  std::uint8_t low_rpm = 0;
  std::uint8_t high_rpm = 0;

  static constexpr auto json = wire::record("CadenceCue", wire::field("low_rpm", &CadenceCue::low_rpm),
                                            wire::field("high_rpm", &CadenceCue::high_rpm));

  friend bool operator==(const CadenceCue&, const CadenceCue&) = default;
};

struct WorkoutBlock {
  BlockKind kind = BlockKind::time;
  // Whole seconds for a time block, whole metres for a distance block; never 0.
  std::uint32_t length = 0;
  BlockTarget target = FreeRide{};
  std::optional<SetPosition> set{};
  std::optional<CadenceCue> cadence{};
  std::vector<TextCue> cues{};

  friend bool operator==(const WorkoutBlock&, const WorkoutBlock&) = default;
};

struct Workout {
  std::string name;
  std::string description;
  std::string author;
  // In riding order; never empty in a workout a reader returns.
  std::vector<WorkoutBlock> blocks;
  // Replaces the rider's FTP for the whole workout.
  std::optional<std::uint16_t> ftp_override_w{};
  std::uint8_t category = NO_CATEGORY;

  friend bool operator==(const Workout&, const Workout&) = default;
};

// A harmless untidiness the reader stepped over; `position` is a byte offset.
struct ZwoWarning {
  enum class Kind : std::uint8_t { unknown_element, zero_duration_block, duration_rounded };
  Kind kind = Kind::unknown_element;
  std::string element{};
  std::uint64_t position = 0;
  double from = 0.0;     // duration_rounded: the value as written
  std::uint32_t to = 0;  // duration_rounded: the whole seconds used

  // One line, as the import reports it.
  std::string text() const;

  friend bool operator==(const ZwoWarning&, const ZwoWarning&) = default;
};

// Why a file gives no workout.
struct ZwoError {
  enum class Kind : std::uint8_t {
    malformed_xml,
    sport_type,
    duration_type,
    unrecognised_block,
    missing_duration,
    missing_power,
    power_as_watts,
    no_blocks,
  };
  Kind kind = Kind::no_blocks;
  std::string element{};  // every kind but malformed_xml and no_blocks
  std::uint64_t position = 0;
  std::string message{};  // malformed_xml: the XML reader's words; sport and duration type: the value
  double value = 0.0;   // power_as_watts

  std::string text() const;

  friend bool operator==(const ZwoError&, const ZwoError&) = default;
};

using ZwoResult = std::pair<Workout, std::vector<ZwoWarning>>;

// Reads a whole ZWO file (valid UTF-8) in one forward pass.
expected<ZwoResult, ZwoError> parse_zwo(std::string_view text);

// The category number of a category word; NO_CATEGORY for none.
std::uint8_t workout_category_from_text(std::string_view text);

}  // namespace kestrun::workout
