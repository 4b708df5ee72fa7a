// Filmed routes whose footage the directory's route server holds: the
// directory's answer naming a route's video.
#pragma once

#include <cstdint>
#include <string>

#include "kestrun/expected.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// A signed address of the route's master playlist, and when it stops working.
struct FilmedVideoAnswer {
  std::string url;                // begins with "https://"
  std::uint64_t expires_at_s = 0;  // Unix time in seconds

  friend bool operator==(const FilmedVideoAnswer&, const FilmedVideoAnswer&) = default;
};

// The reply of "filmed/video". Fails with "the directory's answer named no
// video" or "the directory's answer said no expiry".
expected<FilmedVideoAnswer, std::string> parse_filmed_video_answer(const wire::Value& reply);

}  // namespace kestrun::client
