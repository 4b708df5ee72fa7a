// The FTP ramp test: the shape a ramp test must have, the tracker that
// watches its steps inside the player, the FTP (or the reason for none) it
// comes to, its view during the ride and its planned length and load.
//
// Blocks of a ramp test: 0 is the warm-up, 1 to n - 2 are the one-minute
// steps, n - 1 is the cool-down.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/workout/reading.hpp"
#include "kestrun/workout/summary.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout {

class WorkoutPlayer;

// Why a workout is not a ramp test; the first failure in block order.
struct RampTestError {
  enum class Kind : std::uint8_t { FtpOverridePresent, NoRampBlocks, NotSteadyPower, WrongDuration, WrongStep };
  Kind kind = Kind::NoRampBlocks;
  std::uint64_t block_index = 0;  // the last three kinds

  // The variant and its block, as the library's start-up check names it:
  // "WrongDuration { block_index: 3 }".
  std::string text() const;

  friend bool operator==(const RampTestError&, const RampTestError&) = default;
};

expected<void, RampTestError> check_ramp_test(const Workout& workout);

// How a ramp ended, as the tracker keeps it.
enum class RampEndState : std::uint8_t {
  rider_ended = 0,
  cadence_collapse = 1,
  readings_froze = 2,
  trainer_silent = 4,
  erg_lost = 5,
  ran_out = 6,  // the rider passed the last step
  running = 255,
};

// The ends that give an FTP.
enum class RampEnd : std::uint8_t { done, cadence_collapse, stopped, ride_ended };
constexpr auto json_words(RampEnd) {
  return wire::words("RampEnd", "done", "cadence_collapse", "stopped", "ride_ended");
}
// Why a test gives none, in their numbered order.
enum class RampInvalidReason : std::uint8_t { too_short, trainer_silent, erg_lost, power_spike, ran_out, out_of_range };
constexpr auto json_words(RampInvalidReason) {
  return wire::words("RampInvalidReason", "too_short", "trainer_silent", "erg_lost", "power_spike", "ran_out",
                     "out_of_range");
}

// "done", "cadence_collapse", "stopped", "ride_ended".
std::string_view ramp_end_word(RampEnd end);
// "too_short", "trainer_silent", "erg_lost", "power_spike", "ran_out", "out_of_range".
std::string_view ramp_invalid_reason_word(RampInvalidReason reason);

// The valid end of an end state, if it is one (never ride_ended).
std::optional<RampEnd> valid_ramp_end(RampEndState state);

// What the player hands the tracker on every played and every held tick.
struct RampSample {
  std::uint64_t block_index = 0;
  std::uint16_t target_w = 0;  // the full target, 0 without a power target
  PlayerReading reading{};
  bool erg = false;  // ERG wanted and available
};

struct RampValid {
  std::uint16_t ftp_w = 0;
  std::uint16_t mean_w = 0;  // the best one-minute average
  std::uint16_t over_s = 60;
  std::uint16_t ramp_blocks = 0;  // steps done
  std::uint16_t highest_target_w = 0;
  RampEnd end = RampEnd::done;

  friend bool operator==(const RampValid&, const RampValid&) = default;
};

struct RampInvalid {
  RampInvalidReason reason = RampInvalidReason::too_short;

  friend bool operator==(const RampInvalid&, const RampInvalid&) = default;
};

// None (not a ramp test, or the ramp never reached), valid or invalid.
using RampOutcome = std::variant<std::monostate, RampValid, RampInvalid>;

// Watches the steps of a ramp test from inside the player.
class RampTracker {
 public:
  // The numbering of a ramp test of `block_count` blocks.
  static RampTracker for_block_count(std::uint64_t block_count);

  // Consumes one sample; true when the ramp is over now (the player then
  // moves to the cool-down).
  bool step(const RampSample& sample);
  // One more ramp power for the best-minute window.
  void push_power(std::uint16_t power_w);
  // The rider's end_effort.
  void end_by_rider() { ended_by_rider_ = true; }

  bool is_ramp_block(std::uint64_t index) const { return first_ramp_ <= index && index <= last_ramp_; }
  std::uint64_t first_ramp_block() const { return first_ramp_; }
  std::uint64_t last_ramp_block() const { return last_ramp_; }
  std::uint64_t cool_down_block() const { return cool_down_; }
  RampEndState end_state() const { return end_state_; }
  bool entered() const { return entered_; }
  std::uint32_t ramp_ticks() const { return ramp_ticks_; }
  std::uint16_t highest_target_w() const { return highest_target_w_; }
  std::uint16_t ramp_steps_done() const { return steps_done_; }
  std::optional<std::uint64_t> best_sum() const { return best_sum_; }

  RampOutcome outcome() const;

 private:
  static constexpr std::size_t WINDOW = 1200;  // one minute of ticks

  std::optional<std::uint64_t> best_sum_{};
  std::array<std::uint16_t, WINDOW> window_{};
  std::size_t window_size_ = 0;
  std::size_t window_next_ = 0;
  std::uint64_t window_sum_ = 0;
  std::optional<std::uint64_t> last_block_{};
  std::uint64_t first_ramp_ = 1;
  std::uint64_t last_ramp_ = 0;
  std::uint64_t cool_down_ = 0;
  std::uint32_t low_cadence_run_ = 0;
  std::uint32_t ramp_ticks_ = 0;
  std::uint16_t highest_target_w_ = 0;
  std::uint16_t steps_done_ = 0;
  bool entered_ = false;
  bool ended_by_rider_ = false;
  RampEndState end_state_ = RampEndState::running;
};

// The ramp part of the player's view.
struct RampTestView {
  std::optional<std::uint16_t> ramp_block{};  // the step, from 1, while on one
  std::uint16_t shown_ramp_blocks = 14;
  std::uint64_t shown_ticks = 0;
  bool can_skip = false;
  bool can_end = false;
  std::optional<RampEnd> ended{};  // a valid end, once there is one

  static constexpr auto json = wire::record(
      "RampTestView", wire::field("ramp_block", &RampTestView::ramp_block),
      wire::field("shown_ramp_blocks", &RampTestView::shown_ramp_blocks),
      wire::field("shown_ticks", &RampTestView::shown_ticks), wire::field("can_skip", &RampTestView::can_skip),
      wire::field("can_end", &RampTestView::can_end), wire::field("ended", &RampTestView::ended));

  friend bool operator==(const RampTestView&, const RampTestView&) = default;
};

RampTestView ramp_view(const RampTracker& tracker, std::uint64_t block_index, const Workout& workout);

// The new FTP, or why there is none; read when the ride ends.
RampOutcome ramp_test_outcome(const WorkoutPlayer& player);

// The effort that sets the FTP: its mean power and its length.
struct FtpTestEffort {
  std::uint16_t mean_w = 0;
  std::uint16_t over_s = 0;

  static constexpr auto json = wire::record("FtpTestEffort", wire::field("mean_w", &FtpTestEffort::mean_w),
                                            wire::field("over_s", &FtpTestEffort::over_s));

  friend bool operator==(const FtpTestEffort&, const FtpTestEffort&) = default;
};

// How the ramp went: the steps ridden, the highest step's target, its end.
struct RampDetail {
  std::uint16_t ramp_blocks = 0;
  std::uint16_t highest_target_w = 0;
  RampEnd end = RampEnd::done;

  static constexpr auto json = wire::record(
      "FtpTestDetail::Ramp", wire::field("ramp_blocks", &RampDetail::ramp_blocks),
      wire::field("highest_target_w", &RampDetail::highest_target_w), wire::field("end", &RampDetail::end));

  friend bool operator==(const RampDetail&, const RampDetail&) = default;
};

// The protocol's own part of a valid result, tagged by "kind".
struct FtpTestDetail : std::variant<RampDetail> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("FtpTestDetail", "kind", "ramp");
};

struct FtpTestValid {
  FtpTestProtocol protocol = FtpTestProtocol::ramp;
  std::uint16_t ftp_w = 0;
  FtpTestEffort effort;
  FtpTestDetail detail;

  static constexpr auto json = wire::record(
      "FtpTestOutcome::Valid", wire::field("protocol", &FtpTestValid::protocol),
      wire::field("ftp_w", &FtpTestValid::ftp_w), wire::field("effort", &FtpTestValid::effort),
      wire::field("detail", &FtpTestValid::detail));

  friend bool operator==(const FtpTestValid&, const FtpTestValid&) = default;
};

struct FtpTestInvalid {
  FtpTestProtocol protocol = FtpTestProtocol::ramp;
  RampInvalidReason reason = RampInvalidReason::too_short;

  static constexpr auto json =
      wire::record("FtpTestOutcome::Invalid", wire::field("protocol", &FtpTestInvalid::protocol),
                   wire::field("reason", &FtpTestInvalid::reason));

  friend bool operator==(const FtpTestInvalid&, const FtpTestInvalid&) = default;
};

// The result of an FTP test ride as the page shows it, tagged by "kind".
struct FtpTestOutcome : std::variant<FtpTestValid, FtpTestInvalid> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("FtpTestOutcome", "kind", "valid", "invalid");
};

// The page's form of a ramp outcome; none when there was no test.
std::optional<FtpTestOutcome> ftp_test_outcome(const RampOutcome& outcome);

// The rider's answer to the offer of the tested FTP: taken, or the former
// one kept.
enum class FtpOfferWire : std::uint8_t { used, kept };
constexpr auto json_words(FtpOfferWire) { return wire::words("FtpOfferWire", "used", "kept"); }

// The blocks the test is planned to last: the warm-up, the steps up to the
// first one above 1333 permille, and the cool-down.
std::vector<WorkoutBlock> ramp_plan_blocks(const Workout& workout);
// The summary of that plan, always partial.
WorkoutSummary ramp_test_plan(const Workout& workout);

}  // namespace kestrun::workout
