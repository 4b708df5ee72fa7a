// The end of a ride: taking it out of the ride session, stopping its core,
// releasing the trainer and recording the finished ride in one
// transaction; finish_ride's answer for the summary screen; and the pair
// the ride-earnings follow-up reads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/client/online/social.hpp"
#include "kestrun/client/ride/core/core.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::client {

inline constexpr std::string_view NO_RIDE_RUNNING = "no ride is running";
inline constexpr std::string_view NO_RIDE_ID = "internal error: no ride id was recorded for this ride";

// What end_ride recorded.
struct EndedRide {
  std::int64_t ride_id = 0;
  RideSummaryView summary;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  std::vector<PowerBest> power_bests;
  std::optional<RampTestOutcome> ftp_test;
  std::vector<SegmentTimeView> segment_times;
};

// The stored blocks of a ride from the core's block records: lengths from
// the start seconds (the last one up to `end_s`), and the planned extent
// from the workout (a distance block's measured length; 0 past its plan).
std::vector<RideBlock> ride_blocks(std::span<const protocol::RideBlock> records, std::uint32_t end_s,
                                   const workout::Workout* workout);

// The store's row form of a ramp test outcome.
FtpTestRecord ftp_test_record(const RampTestOutcome& outcome);
// The page's form: valid with its numbers and end word, or the reason word.
std::optional<workout::FtpTestOutcome> ftp_test_answer(const std::optional<RampTestOutcome>& outcome);

// The rider's sentence for a failed write of the ride's end.
std::string record_error_text(const RecordError& error);

// Takes the ride out of the slot, stops the core and waits for it (the one
// wait, no lock held), stamps the end on `clock`, releases the trainer and
// records the ride. A core that ended on an error is recorded as far as it
// got; the error is logged.
asio::awaitable<expected<EndedRide, std::string>> end_ride(RideSessionState& state, runtime::Clock& clock);

// What finish_ride reaches beyond the ride session.
struct FinishServices {
  // The social feed's presence; empty when no feed is managed.
  std::function<void(std::optional<OwnRide>)> set_presence;
  // Starts an upload pass, not waited for.
  std::function<void()> kick_upload;
};

// Presence cleared, the ride ended and recorded, an upload pass started,
// and the bests read back against the earlier rides.
asio::awaitable<expected<FinishedRide, std::string>> finish_ride_flow(RideSessionState& state, runtime::Clock& clock,
                                                                      const FinishServices& services);

// How long an orderly exit waits for a running ride to be ended and
// recorded.
inline constexpr std::chrono::milliseconds RIDE_END_ON_EXIT_LIMIT{5000};

// Ends and records a running ride as finish_ride would (presence cleared
// first), blocking the caller, which must not be one of `executor`'s
// threads, for at most `limit`. No upload pass: the process is ending and
// the ride waits for the next start's pass. False when no ride was recorded.
bool end_ride_before_exit(RideSessionState& state, runtime::Clock& clock, const asio::any_io_executor& executor,
                          const std::function<void(std::optional<OwnRide>)>& set_presence,
                          std::chrono::milliseconds limit);

// The kept lease and the end instant, once the ride has ended.
std::optional<std::pair<std::optional<std::string>, runtime::Instant>> ride_earned_snapshot(RideSessionState& state);

}  // namespace kestrun::client
