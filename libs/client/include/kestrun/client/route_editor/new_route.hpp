// New routes from footage: the video read for a route, its chapter files
// let through to the page, a project folder made from it, the footage
// hashed into the recipe with progress events, and moved footage checked
// against the recipe's digests. The route-maker gate comes before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/route_editor/recipe_commands.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/route_editor/records.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage/video.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// Footage for a new route is at least this many lines high.
inline constexpr std::uint32_t NEW_ROUTE_LINES = 1440;
inline constexpr std::string_view NEW_ROUTE_PROGRESS_EVENT = "new-route-progress";
inline constexpr std::size_t HASH_CHUNK_BYTES = std::size_t{4} << 20;
inline constexpr std::uint64_t PROGRESS_STEP_BYTES = std::uint64_t{64} << 20;
inline constexpr std::string_view DIFFERENT_VIDEO = "That's a different video.";

// What new_route answers, compact, keys in this order.
struct NewRouteReply {
  std::string path;  // the recipe file
  std::string route;
  footage::Recipe recipe;
  friend bool operator==(const NewRouteReply&, const NewRouteReply&) = default;
  static constexpr auto json = wire::record("NewRouteReply",                        //
                                            wire::field("path", &NewRouteReply::path),    //
                                            wire::field("route", &NewRouteReply::route),  //
                                            wire::field("recipe", &NewRouteReply::recipe));
};

// The calendar time new routes are dated by: the system's unless a test
// sets another; an empty function puts the system's back.
using UtcClock = std::function<runtime::WallTime()>;
void set_new_route_clock(UtcClock clock);
// "YYYY-MM-DD" of `now` in UTC.
std::string utc_date(runtime::WallTime now);
// The same for the clock above.
std::string today_utc_date();

// When a hashing pass tells the page how far it is: besides the last
// chunk, one at least PROGRESS_STEP_BYTES past the previous event, or one
// whose count lies within a chunk after a multiple of PROGRESS_STEP_BYTES.
enum class ProgressRule { since_last_event, near_step };

// A part that could not be hashed, and what the system said.
struct HashFailure {
  std::filesystem::path part;
  std::string detail;  // "opening {part}: …" or "reading {part}: …"
  // The route maker's sentence, naming the part; the detail is logged.
  std::string text() const;
};

// Each part's SHA-256 in lower-case hex, read in HASH_CHUNK_BYTES chunks
// through one buffer a part; "new-route-progress" with DownloadProgress
// after the chunks the rule picks. A failed send is ignored.
expected<std::vector<std::string>, HashFailure> hash_footage_parts(const std::vector<std::filesystem::path>& parts,
                                                                   ProgressRule rule,
                                                                   const PageEventSink& events);

// The video with its chapter files; refusals travel inside the reading.
footage::VideoReading read_new_route_video(const std::filesystem::path& video);

// The video's chapter files in chapter order, each allowed first; a
// refusal answers its sentence, a failed allow its text.
expected<std::vector<FileLink>, std::string> list_video_parts(const std::filesystem::path& video,
                                                              const AllowAssetFile& allow);

// A project folder in `data/routes` from the video, dated `date`.
expected<NewRouteReply, std::string> new_route_task(const std::filesystem::path& data,
                                                    const std::filesystem::path& video, std::string_view date);

// The recipe with its footage's digests: the recorded parts hashed, then
// the recipe updated under the route-tasks lock and the hashing record
// removed, the footage remembered under its first digest. A project with
// no hashing record answers its recipe, read strictly, and sends nothing.
expected<footage::Recipe, std::string> hash_route_footage(const std::filesystem::path& data,
                                                          const std::filesystem::path& recipe,
                                                          const PageEventSink& events);

// The first chapter file of `chosen` when its chapters hash to the
// recipe's digests, part by part; DIFFERENT_VIDEO otherwise.
expected<std::filesystem::path, std::string> verify_chosen_video(const footage::Recipe& recipe,
                                                                 const std::filesystem::path& chosen,
                                                                 const PageEventSink& events);

// The project read, the chosen video verified and remembered as the
// project's footage; the recipe is never changed.
expected<FileLink, std::string> find_route_video(const std::filesystem::path& data,
                                                 const std::filesystem::path& recipe,
                                                 const std::filesystem::path& chosen,
                                                 const PageEventSink& events);

}  // namespace kestrun::client
