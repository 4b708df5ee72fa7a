/*
 * Words footage failures for the rider while the technical detail goes to the log. Both wordings
 * pass through told_in_log, which returns its sentence unchanged.
 */
#include "kestrun/client/route_editor/rider_texts.hpp"

#include <fmt/format.h>

#include <variant>

#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kTarget = "kestrun_client::route_editor";

}  // namespace

std::string told_in_log(std::string sentence, std::string_view what, std::string_view detail) {
  log::warn(kTarget, what, {{"error", std::string(detail)}});
  return sentence;
}

std::string unreadable_here(const std::filesystem::path& file, std::string_view detail) {
  return told_in_log(fmt::format("{} can't be read on this computer. Check it's still where it was, then try again.",
                                 wire::display_path(file.filename())),
                     "a footage file could not be read", detail);
}

footage::VideoReading worded_for_the_rider(footage::VideoReading reading, const std::vector<std::string>& names) {
  for (footage::Refused& refused : reading.refusals) {
    const auto* unreadable = std::get_if<footage::refusals::Unreadable>(&refused.refusal);
    // Other kinds of refusal keep the reason they came with.
    if (unreadable == nullptr) continue;
    // The reader's account starts with the part's name where it knows it.
    std::string name = "This file";
    for (const std::string& candidate : names) {
      // With a part named "ride1.mp4", the detail "ride1.mp4: no stream" gives "ride1.mp4 isn't a
      // video we can read." The colon and space must follow, so "ride1" alone does not match; with
      // no match the sentence starts with "This file".
      if (!candidate.empty() && unreadable->why.starts_with(candidate + ": ")) name = candidate;
    }
    refused.reason = told_in_log(fmt::format("{} isn't a video we can read.", name), "a video could not be read",
                                 unreadable->why);
  }
  return reading;
}

}  // namespace kestrun::client
