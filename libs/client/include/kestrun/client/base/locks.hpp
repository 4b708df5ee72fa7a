// The answers for locks found poisoned, shared by every area that takes
// one of the ride session's locks.
#pragma once

#include <string_view>

namespace kestrun::client {

// The answer for any ride-session lock found poisoned.
inline constexpr std::string_view RIDE_SESSION_LOCK_POISONED = "the ride session lock was poisoned";

}  // namespace kestrun::client
