// The rider's sentence for a ride that failed to start: the developer's
// error text is searched for known fragments, which pick one of twelve fixed
// sentences, and the text itself is kept as the detail with the version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/ride/ride_start.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// The two sentences of a server filmed route that cannot be ridden.
inline constexpr std::string_view ROUTE_GONE_SENTENCE =
    "This route can't be ridden: it isn't one of yours, or it isn't there any more.";
inline constexpr std::string_view ROUTE_BUSY_SENTENCE =
    "Your route couldn't be loaded for riding just now. Please try again in a moment.";

// Ends every detail: " (Dovozudi 0.17.1)".
std::string_view error_version_suffix();

// The sentence for a start that failed with `error_text`; the detail is the
// text unchanged followed by the version suffix.
ErrorSentence start_failure(std::string_view error_text);

// {sentence, cause followed by the version suffix}.
ErrorSentence error_sentence(std::string_view sentence, std::string_view cause);

// The start-failure sentence of a failed join; the same as start_failure.
ErrorSentence join_failure_user_text(std::string_view text);

// `text` with every "filmed/{slug}" as "your route" and every bare slug
// left after that as "…"; unchanged with no slug or an empty one.
std::string redact_route_id(std::string_view text, std::optional<std::string_view> slug);

// The sentence of a refused start of a filmed ride: the table, then the
// filmed route's own two sentences where the text calls for them, all on
// the text as it came. Only the detail is redacted.
ErrorSentence refusal_user_text(std::string_view text, std::optional<std::string_view> slug);

// The sentence of a directory failure met on the way to a ride.
ErrorSentence offline_user_text(const DirectoryError& error);

// The payload of the `update_required` event: the runner's kept text of a
// ride server that refused this build.
struct UpdateRequired {
  std::string message;

  static constexpr auto json = wire::record("UpdateRequired", wire::field("message", &UpdateRequired::message));

  friend bool operator==(const UpdateRequired&, const UpdateRequired&) = default;
};

}  // namespace kestrun::client
