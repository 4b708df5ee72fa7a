// The route editor's failures as the route maker reads them: sentences of
// its own that name a file by its name alone. What the system said, with
// paths and error numbers, goes to the log instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/footage/video.hpp"

namespace kestrun::client {

inline constexpr std::string_view RECIPE_UNREADABLE = "This route's recipe can't be read. Start the route again from its video.";
inline constexpr std::string_view UPLOAD_STOPPED = "The upload stopped. Try again in a minute.";

// `sentence`, with `detail` logged under `what` happened.
std::string told_in_log(std::string sentence, std::string_view what, std::string_view detail);

// A footage file that could not be opened or read on this computer.
std::string unreadable_here(const std::filesystem::path& file, std::string_view detail);

// The reading with every "isn't a video we can read" refusal worded by the
// file's name (one of `names`, else "This file"), its detail logged.
footage::VideoReading worded_for_the_rider(footage::VideoReading reading, const std::vector<std::string>& names);

}  // namespace kestrun::client
