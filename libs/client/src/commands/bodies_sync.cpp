/*
 * Answers the training commands by joining the rider's local stores and caches with the directory.
 * Work that may block is packed into a closure and given to on_blocking_pool, which returns the
 * finished Answer. The closures own their text and values but hold identity, ride and the caches
 * as bare pointers, so that state must outlive them. The two rider number commands are coroutines
 * themselves and are awaited directly with a DirectoryLink, without the pool.
 */
#include "commands/bodies_sync.hpp"

namespace kestrun::client::command_bodies {

namespace {

// The directory's training operations for the signed-in rider; they block,
// so only the blocking pool calls them.
LinkedTraining training_directory(IdentityState& identity) {
  // Built anew for each call from the identity as it is then, so no body keeps a link from an
  // earlier command.
  return LinkedTraining(directory_link(identity), runtime::Runtime::shared());
}

}  // namespace

asio::awaitable<Answer> todays_ride_body(IdentityState* identity, TodaysRideCache* cache,
                                         std::optional<std::string> adjust) {
  auto work = [identity, cache, adjust = std::move(adjust)] {
    // The view points into the string the closure owns, so it is valid for as long as the work
    // runs. An absent adjust stays nullopt and is not turned into an empty text.
    return todays_ride(*identity, runtime::Runtime::shared(), *cache,
                       adjust ? std::optional<std::string_view>(*adjust) : std::nullopt);
  };
  co_return co_await on_blocking_pool("todays_ride", std::move(work));
}

asio::awaitable<Answer> todays_ride_cached_body(IdentityState* identity, TodaysRideCache* cache) {
  // Takes only the local store and the cache; no runtime or directory link is passed, unlike
  // todays_ride.
  auto work = [identity, cache] { return todays_ride_cached(*identity->store(), *cache); };
  co_return co_await on_blocking_pool("todays_ride_cached", std::move(work));
}

asio::awaitable<Answer> ftp_pending_body(IdentityState* identity) {
  auto work = [identity] { return ftp_pending(*identity, runtime::Runtime::shared()); };
  co_return co_await on_blocking_pool("ftp_pending", std::move(work));
}

asio::awaitable<Answer> ride_progress_body(RideSessionState* ride, KeptAnswers* answers, std::int64_t ride_id) {
  // Reads the ride store and the kept answers alone, so it needs no identity.
  auto work = [ride, answers, ride_id] { return ride_progress(ride->store, *answers, ride_id); };
  co_return co_await on_blocking_pool("ride_progress", std::move(work));
}

asio::awaitable<Answer> plan_state_body(IdentityState* identity, PlanCache* plans) {
  auto work = [identity, plans] {
    // A named local, because plan_state is given the object itself and it must live until that
    // call returns.
    auto directory = training_directory(*identity);
    return plan_state(*identity->store(), directory, *plans);
  };
  co_return co_await on_blocking_pool("plan_state", std::move(work));
}

asio::awaitable<Answer> answer_ftp_update_body(IdentityState* identity, KeptAnswers* answers, std::int64_t id,
                                               std::string answer) {
  auto work = [identity, answers, id, answer = std::move(answer)] {
    auto directory = training_directory(*identity);
    return answer_ftp_update(directory, *answers, id, answer);
  };
  co_return co_await on_blocking_pool("answer_ftp_update", std::move(work));
}

asio::awaitable<Answer> set_goal_body(IdentityState* identity, PendingGoals* goals, std::optional<Value> goal,
                                      std::optional<bool> none, std::optional<Value> availability) {
  // The three optionals are passed on as they came, so a value left out stays distinct from one
  // given: none set to false is not the same as none missing.
  auto work = [identity, goals, goal = std::move(goal), none, availability = std::move(availability)] {
    auto directory = training_directory(*identity);
    return set_goal(*identity->store(), directory, *goals, goal, none, availability);
  };
  co_return co_await on_blocking_pool("set_goal", std::move(work));
}

asio::awaitable<Answer> goal_state_body(IdentityState* identity, PendingGoals* goals) {
  auto work = [identity, goals] {
    auto directory = training_directory(*identity);
    return goal_state(*identity->store(), directory, *goals);
  };
  co_return co_await on_blocking_pool("goal_state", std::move(work));
}

asio::awaitable<Answer> answer_felt_effort_body(RideSessionState* ride, IdentityState* identity, PendingFelt* felt_queue,
                                                std::int64_t ride_id, std::string felt) {
  auto work = [ride, identity, felt_queue, ride_id, felt = std::move(felt)] {
    auto directory = training_directory(*identity);
    // Two stores are involved: the ride's, passed first, and the identity's. The directory is
    // passed along with felt_queue, so the call has both a place to send the answer and a place to
    // hold it.
    return answer_felt_effort(ride->store, *identity->store(), *felt_queue, directory, ride_id, felt);
  };
  co_return co_await on_blocking_pool("answer_felt_effort", std::move(work));
}

asio::awaitable<Answer> set_rider_numbers_body(IdentityState* identity, PendingNumbers* pending,
                                               std::optional<std::uint16_t> ftp_w, std::optional<double> rider_kg,
                                               std::string source, std::int64_t set_at) {
  // The link is a named local in the coroutine frame, so it stays alive across the await below
  // even if the call keeps only a reference to it.
  const DirectoryLink link = directory_link(*identity);
  co_return answer_of(
      co_await set_rider_numbers(*identity->store(), link, *pending, ftp_w, rider_kg, std::move(source), set_at));
}

asio::awaitable<Answer> reconcile_rider_numbers_body(IdentityState* identity, PendingNumbers* pending,
                                                     protocol::MachineNumbers machine) {
  // Held in the frame for the same reason; machine is moved on, so it must not be read after the
  // call.
  const DirectoryLink link = directory_link(*identity);
  co_return answer_of(co_await reconcile_rider_numbers(*identity->store(), link, *pending, std::move(machine)));
}

}  // namespace kestrun::client::command_bodies
