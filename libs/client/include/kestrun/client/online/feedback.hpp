// The feedback report's kind as the page passes it, and the reply the page
// gets back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

enum class FeedbackKind : std::uint8_t { feedback, bug };
constexpr auto json_words(FeedbackKind) { return wire::words("FeedbackKind", "feedback", "bug"); }

struct FeedbackRefused {
  std::string reason;   // "too_many" or "unavailable"
  std::string message;  // a sentence for the rider

  static constexpr auto json = wire::record("FeedbackState::Refused", wire::field("reason", &FeedbackRefused::reason),
                                            wire::field("message", &FeedbackRefused::message));

  friend bool operator==(const FeedbackRefused&, const FeedbackRefused&) = default;
};

struct FeedbackSent {
  std::string message;

  static constexpr auto json = wire::record("FeedbackState::Sent", wire::field("message", &FeedbackSent::message));

  friend bool operator==(const FeedbackSent&, const FeedbackSent&) = default;
};

// The reply of send_feedback, tagged by "state".
struct FeedbackState : std::variant<FeedbackRefused, FeedbackSent> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("FeedbackState", "state", "refused", "sent");

  // The three answers the sender gives.
  static FeedbackState sent() { return FeedbackSent{"Thanks, it's on its way"}; }
  static FeedbackState too_many() {
    return FeedbackRefused{"too_many", "That's a lot of feedback today. Try again tomorrow."};
  }
  static FeedbackState unavailable() {
    return FeedbackRefused{"unavailable", "Feedback can't be sent right now. Try again in a while."};
  }
};

}  // namespace kestrun::client
