/*
 * Checks a leaderboard query, sends it to the directory and turns the answer or failure into a
 * LeaderboardView. Failures become views of their own, so fetch_leaderboard returns no separate
 * error.
 */
#include "kestrun/client/online/leaderboards.hpp"

#include <utility>

#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/online/online.hpp"

namespace kestrun::client {

LeaderboardView leaderboard_failure_view(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return LeaderboardSignedOut{};
    case DirectoryError::Kind::Unreachable: return LeaderboardUnreachable{online_error_text(error)};
    case DirectoryError::Kind::Refused:
      // These two reasons have their own views; other refusals show the directory's reason and
      // message.
      if (error.reason == "no_season") return LeaderboardNoSeason{};
      if (error.reason == "unknown") return LeaderboardUnknown{};
      return LeaderboardRefused{error.reason, error.message};
  }
  return LeaderboardSignedOut{};
}

expected<LeaderboardQuery, std::string> leaderboard_query_argument(const webshell::Payload& payload) {
  constexpr std::string_view command = "leaderboard";
  constexpr std::string_view key = "query";
  auto value = detail::argument_value(command, payload, key);
  // Only a value that is present and not an object is rejected here. A failed lookup or a missing
  // value goes on to json_argument, which makes the result for it.
  if (value && *value != nullptr && !(*value)->is_object()) {
    return unexpected(invalid_args_error(key, command, "data did not match any variant of untagged enum LeaderboardQuery"));
  }
  return json_argument<LeaderboardQuery>(command, payload, key);
}

asio::awaitable<LeaderboardView> fetch_leaderboard(const DirectoryLink& link, LeaderboardQuery query) {
  std::string url = directory_url(link.session_url, "leaderboards");
  wire::Value fields = wire::to_value(query);
  // Both kinds of query go to the same address, but a Segments query is answered with RoadSegments
  // and must be parsed as that type.
  if (std::holds_alternative<LeaderboardQuery::Segments>(query)) {
    auto segments = co_await call_directory_typed<RoadSegments>(link, std::move(url), std::move(fields));
    if (!segments) co_return leaderboard_failure_view(segments.error());
    co_return std::move(*segments);
  }
  auto board = co_await call_directory_typed<Leaderboard>(link, std::move(url), std::move(fields));
  if (!board) co_return leaderboard_failure_view(board.error());
  co_return std::move(*board);
}

}  // namespace kestrun::client
