/*
 * Starts a route from a video and ties its recipe to the exact footage by SHA-256. new_route_task
 * creates the project, and hash_route_footage later hashes the recorded parts, writes the digests
 * into the recipe and remembers where the video lies. When the video has to be found again,
 * find_route_video hashes the chosen file and accepts it only if the digests match the recipe's.
 * Both go through hash_footage_parts, which reports its progress to the page.
 */
#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/route_editor/rider_texts.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

namespace {

// Guards the replaceable clock in clock_slot().
std::mutex clock_lock;
UtcClock& clock_slot() {
  static UtcClock clock;
  return clock;
}

std::string part_name(const fs::path& part) { return wire::lossy_utf8(part.filename().native()); }

// Closes the descriptor on each way out of the hashing loop, the early returns on read errors
// included.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Serves only the progress total. A part whose size can't be read counts as 0 here, and hashing
// reports the real error when it opens or reads that part.
std::uint64_t size_or_zero(const fs::path& part) {
  std::error_code error;
  const auto size = fs::file_size(part, error);
  return error ? 0 : size;
}

void new_route_send_progress(const PageEventSink& events, std::uint64_t done, std::uint64_t total) {
  if (!events) return;
  (void)events(NEW_ROUTE_PROGRESS_EVENT,
               wire::to_json_text(DownloadProgress{done, total}, wire::Layout::compact));
}

// The recorded parts' file names against the recipe's, same order.
bool same_names(const std::vector<fs::path>& recorded, const footage::Recipe& recipe) {
  const auto& parts = recipe.footage.parts;
  if (recorded.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (part_name(recorded[i]) != parts[i].file_name) return false;
  }
  return true;
}

std::string joined_names(const std::vector<fs::path>& recorded) {
  std::string out;
  for (const fs::path& part : recorded) {
    if (!out.empty()) out += ", ";
    out += part_name(part);
  }
  return out;
}

}  // namespace

void set_new_route_clock(UtcClock clock) {
  std::lock_guard held(clock_lock);
  clock_slot() = std::move(clock);
}

// Rounds down to the day in UTC, so 23:59:59 on 5 March 2024 gives "2024-03-05". Flooring, unlike
// cutting towards zero, also puts times before 1970 on the right day.
std::string utc_date(runtime::WallTime now) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string today_utc_date() {
  UtcClock clock;
  {
    // The clock is copied out and called without the lock, so a clock that itself calls
    // set_new_route_clock doesn't deadlock.
    std::lock_guard held(clock_lock);
    clock = clock_slot();
  }
  return utc_date(clock ? clock() : std::chrono::system_clock::now());
}

std::string HashFailure::text() const { return unreadable_here(part, detail); }

// Returns one hex digest per part, in the order of the parts, or the first failure with the part
// it concerns. The progress counts run on across the parts and don't start again with each file.
expected<std::vector<std::string>, HashFailure> hash_footage_parts(const std::vector<fs::path>& parts,
                                                                   ProgressRule rule,
                                                                   const PageEventSink& events) {
  std::uint64_t total = 0;
  for (const fs::path& part : parts) total += size_or_zero(part);
  std::uint64_t done = 0;
  std::uint64_t last_event = 0;
  std::vector<std::string> digests;
  digests.reserve(parts.size());
  for (const fs::path& part : parts) {
    auto opened = runtime::open_read(part.c_str());
    if (!opened) {
      return unexpected(
          HashFailure{part, fmt::format("opening {}: {}", wire::display_path(part), runtime::os_error_text(opened.error()))});
    }
    const int fd = opened->release();
    const FileCloser closer{fd};
    wire::Sha256 digest;
    const auto buffer = std::make_unique_for_overwrite<char[]>(HASH_CHUNK_BYTES);
    for (;;) {
      // Whole chunks, so that they stay aligned on HASH_CHUNK_BYTES.
      const auto got = runtime::read_full(fd, {buffer.get(), HASH_CHUNK_BYTES});
      if (!got) {
        return unexpected(HashFailure{part, fmt::format("reading {}: {}", wire::display_path(part), runtime::os_error_text(got.error()))});
      }
      const std::size_t n = *got;
      // Zero bytes is the end of the file. An empty part therefore gets the digest of no data and
      // sends no event.
      if (n == 0) break;
      digest.update({buffer.get(), n});
      done += static_cast<std::uint64_t>(n);
      // With a step of 100 and chunks of 10, since_last_event reports once 100 bytes have passed
      // since the last event, and near_step reports when the total has just crossed a multiple of
      // 100: at 100 or 205, but not at 110.
      const bool step = rule == ProgressRule::since_last_event ? done - last_event >= PROGRESS_STEP_BYTES
                                                              : done % PROGRESS_STEP_BYTES < HASH_CHUNK_BYTES;
      if (done == total || step) {
        new_route_send_progress(events, done, total);
        last_event = done;
      }
    }
    digests.push_back(digest.finish_hex());
  }
  return digests;
}

footage::VideoReading read_new_route_video(const fs::path& video) {
  // Gathers the names of the chosen file and of its parts for the rewording of the reading's
  // sentences. If the parts can't be read, the chosen name alone is used.
  std::vector<std::string> names{wire::display_path(video.filename())};
  if (auto parts = footage_bake::read_footage_parts(video)) {
    for (const fs::path& part : *parts) names.push_back(wire::display_path(part.filename()));
  }
  return worded_for_the_rider(footage_bake::read_footage_video(video, NEW_ROUTE_LINES), names);
}

expected<std::vector<FileLink>, std::string> list_video_parts(const fs::path& video, const AllowAssetFile& allow) {
  auto parts = footage_bake::read_footage_parts(video);
  if (!parts) return unexpected(parts.error().user_message());
  std::vector<FileLink> links;
  links.reserve(parts->size());
  for (const fs::path& part : *parts) {
    // Each part has to be allowed before its link is made; one refusal fails the whole list, so
    // the page doesn't get part of a video.
    if (auto allowed = allow(part); !allowed) return unexpected(std::move(allowed.error()));
    links.push_back(asset_path_url(part));
  }
  return links;
}

expected<NewRouteReply, std::string> new_route_task(const fs::path& data, const fs::path& video, std::string_view date) {
  auto made = footage_bake::create_route_from_footage(data / "routes", video, date, NEW_ROUTE_LINES);
  if (!made) {
    // A video that can't become a route says why in the reading's own
    // sentences; any other failure is this computer's.
    if (auto parts = footage_bake::read_footage_parts(video); !parts) return unexpected(parts.error().user_message());
    const footage::VideoReading reading = read_new_route_video(video);
    if (!reading.refusals.empty()) {
      std::string why;
      // Puts all the reasons into one text with a space between them.
      for (const footage::Refused& refused : reading.refusals) why += (why.empty() ? "" : " ") + refused.reason;
      return unexpected(std::move(why));
    }
    return unexpected(told_in_log("The route couldn't be started on this computer. Choose the video again to try once more.",
                                  "a new route could not be made", made.error()));
  }
  return NewRouteReply{std::move(made->recipe_path), std::move(made->name), std::move(made->recipe)};
}

// Fills in the digests of a recipe whose footage isn't hashed yet. The long hashing runs without
// the tasks lock, and the recipe is then read again under it, so that edits made in the meantime
// are kept and only the digests are added.
expected<footage::Recipe, std::string> hash_route_footage(const fs::path& data, const fs::path& recipe,
                                                          const PageEventSink& events) {
  if (auto checked = check_recipe_path(recipe); !checked) return unexpected(std::move(checked.error()));
  auto route = footage_bake::recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  // Read before hashing too: a recipe that names footage outside its
  // folder, or does not read at all, is refused before any part is opened.
  auto before = footage_bake::read_route_recipe(recipe);
  if (!before) return unexpected(told_in_log(std::string(RECIPE_UNREADABLE), "a recipe does not read", before.error()));
  // Nothing is left to hash, so calling this again returns the recipe without opening the video.
  if (!before->hashing) return std::move(before->recipe);
  const std::vector<fs::path> recorded = std::move(before->hashing->parts);

  auto digests = hash_footage_parts(recorded, ProgressRule::since_last_event, events);
  if (!digests) return unexpected(digests.error().text());

  footage::Recipe updated;
  {
    const auto held = footage_bake::route_tasks_lock();
    auto read = footage_bake::read_route_recipe(recipe);
    if (!read) return unexpected(told_in_log(std::string(RECIPE_UNREADABLE), "a recipe does not read", read.error()));
    // The recipe may have changed during the hashing, and digests of other footage must not be
    // written into it. Equal counts also keep the indexes in the loop below within range.
    if (!same_names(recorded, read->recipe)) {
      return unexpected(told_in_log(std::string(RECIPE_UNREADABLE), "a recipe names other footage than was hashed",
                                    fmt::format("{} names other footage than the video hashed for it ({})",
                                                wire::display_path(recipe), joined_names(recorded))));
    }
    updated = std::move(read->recipe);
    for (std::size_t i = 0; i < digests->size(); ++i) updated.footage.parts[i].sha256 = (*digests)[i];
    if (auto valid = footage::Recipe::validate_hashed(updated); !valid) return unexpected(valid.error().text());
    if (auto written = footage_bake::write_json_atomically(recipe, footage::Recipe::to_json(updated)); !written) {
      return unexpected(std::move(written.error()));
    }
    std::error_code ignored;
    // Removed only after the recipe is written: a stop between the two leaves the record, and the
    // hashing is done again. A failed removal is ignored, because the digests are already kept.
    fs::remove(footage_bake::hashing_record_path(*route), ignored);
  }
  if (!recorded.empty()) {
    // Remembered under the first part's digest, the key check_local_video looks the video up by.
    if (auto remembered = remember_footage(data, digests->front(), recorded.front()); !remembered) {
      return unexpected(std::move(remembered.error()));
    }
  }
  return updated;
}

// Compares contents and not names, so a renamed copy passes. The count is compared first, which
// spares hashing a video that can't match; the parts must also come in the recipe's order. Returns
// the first part's path.
expected<fs::path, std::string> verify_chosen_video(const footage::Recipe& recipe, const fs::path& chosen,
                                                    const PageEventSink& events) {
  auto chapters = footage_bake::read_footage_parts(chosen);
  if (!chapters) return unexpected(chapters.error().user_message());
  const auto& parts = recipe.footage.parts;
  if (chapters->size() != parts.size()) return unexpected(std::string(DIFFERENT_VIDEO));
  auto digests = hash_footage_parts(*chapters, ProgressRule::near_step, events);
  if (!digests) return unexpected(digests.error().text());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if ((*digests)[i] != parts[i].sha256) return unexpected(std::string(DIFFERENT_VIDEO));
  }
  return chapters->front();
}

expected<FileLink, std::string> find_route_video(const fs::path& data, const fs::path& recipe, const fs::path& chosen,
                                                 const PageEventSink& events) {
  auto project = describe_route_project(data, recipe);
  if (!project) return unexpected(std::move(project.error()));
  auto first = verify_chosen_video(project->recipe, chosen, events);
  if (!first) return unexpected(std::move(first.error()));
  // Only a video that passed the check is remembered, in place of the location that no longer
  // serves.
  return remember_footage(data, project->recipe.footage.parts.front().sha256, *first);
}

}  // namespace kestrun::client
