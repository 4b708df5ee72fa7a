// The ride the directory proposes for today, and the change of one training
// level, as the directory sends them and as the page receives them; the
// last plain suggestion of each account, kept in "todays-ride.json"; and
// the bodies of the two today's-ride commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::identity {
class SessionStore;
}  // namespace kestrun::identity

namespace kestrun::runtime {
class Runtime;
}  // namespace kestrun::runtime

namespace kestrun::client {

class IdentityState;
class TodaysRideDirectory;

// The rider's training levels by focus; a level may be unknown (null).
using TrainingLevels = std::map<std::string, std::optional<double>>;

// Every key may be missing and takes its default, so {} reads; the JSON
// values are passed on unread. `rest` is written only when true, the last
// three only when present.
struct TodaysRideWire {
  std::optional<std::string> workout_id;
  std::string workout_name;
  std::optional<std::string> focus;
  std::optional<double> difficulty;
  std::uint32_t duration_s = 0;
  wire::Value reason;  // null when missing
  std::optional<wire::Value> place;
  bool rest = false;
  std::optional<wire::Value> tomorrow;
  std::optional<wire::Value> fatigue;
  std::optional<wire::Value> instead_of;

  static constexpr auto json = wire::record(
      "TodaysRideWire", wire::field("workout_id", &TodaysRideWire::workout_id, wire::missing_absent),
      wire::field("workout_name", &TodaysRideWire::workout_name, wire::defaulted),
      wire::field("focus", &TodaysRideWire::focus, wire::missing_absent),
      wire::field("difficulty", &TodaysRideWire::difficulty, wire::missing_absent),
      wire::field("duration_s", &TodaysRideWire::duration_s, wire::defaulted),
      wire::field("reason", &TodaysRideWire::reason, wire::defaulted),
      wire::field("place", &TodaysRideWire::place, wire::missing_absent),
      wire::field("rest", &TodaysRideWire::rest, wire::omit_false),
      wire::field("tomorrow", &TodaysRideWire::tomorrow, wire::omit_absent, wire::missing_absent),
      wire::field("fatigue", &TodaysRideWire::fatigue, wire::omit_absent, wire::missing_absent),
      wire::field("instead_of", &TodaysRideWire::instead_of, wire::omit_absent, wire::missing_absent));

  friend bool operator==(const TodaysRideWire&, const TodaysRideWire&) = default;
};

// One training level that moved, and the directory's word for why.
struct LevelChangeWire {
  std::string focus;
  std::optional<double> from;  // none when there was no level before
  double to = 0.0;
  std::string reason;

  static constexpr auto json = wire::record(
      "LevelChangeWire", wire::field("focus", &LevelChangeWire::focus), wire::field("from", &LevelChangeWire::from),
      wire::field("to", &LevelChangeWire::to), wire::field("reason", &LevelChangeWire::reason));

  friend bool operator==(const LevelChangeWire&, const LevelChangeWire&) = default;
};

inline constexpr std::string_view TODAYS_RIDE_FILE_NAME = "todays-ride.json";

// The kept suggestions, one per account subject, behind the state file's
// one lock. A file that cannot be read is left as it is until the first
// kept answer replaces it.
class TodaysRideCache {
 public:
  // What is kept for one account.
  struct Answer {
    TodaysRideWire ride;
    std::optional<TrainingLevels> levels;

    static constexpr auto json = wire::record("Answer", wire::field("ride", &Answer::ride),
                                              wire::field("levels", &Answer::levels, wire::missing_absent));

    friend bool operator==(const Answer&, const Answer&) = default;
  };

  // The record of "todays-ride.json" (its format_version is the file's).
  struct CacheFile {
    std::map<std::string, Answer> answers;

    static constexpr auto json = wire::record("CacheFile", wire::field("answers", &CacheFile::answers));

    friend bool operator==(const CacheFile&, const CacheFile&) = default;
  };

  // Reads the file at once.
  explicit TodaysRideCache(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return file_.path(); }

  // Stores the answer under the subject and rewrites the file; a failed
  // write is logged and the answer stays in memory.
  void keep(std::string_view subject, Answer answer);

 private:
  friend std::optional<Answer> todays_ride_cached_view(TodaysRideCache& cache, std::string_view subject);

  wire::StateFile<CacheFile> file_;
};

// The cache of "<data_dir>/todays-ride.json", read once.
TodaysRideCache load_todays_ride_cache(const std::filesystem::path& data_dir);

// A copy of the subject's kept answer, taken under the lock.
std::optional<TodaysRideCache::Answer> todays_ride_cached_view(TodaysRideCache& cache, std::string_view subject);

// The reply of both today's-ride commands, tagged by "status".
struct TodaysRideReady {
  TodaysRideWire ride;
  std::optional<TrainingLevels> levels;  // null when none are known
  bool cached = false;                   // true: the kept answer

  static constexpr auto json =
      wire::record("TodaysRideView::Ready", wire::field("ride", &TodaysRideReady::ride),
                   wire::field("levels", &TodaysRideReady::levels), wire::field("cached", &TodaysRideReady::cached));

  friend bool operator==(const TodaysRideReady&, const TodaysRideReady&) = default;
};
struct TodaysRideUnavailable {
  friend bool operator==(const TodaysRideUnavailable&, const TodaysRideUnavailable&) = default;
};
struct TodaysRideView : std::variant<TodaysRideReady, TodaysRideUnavailable> {
  using variant::variant;
  using Ready = TodaysRideReady;
  using Unavailable = TodaysRideUnavailable;
  static constexpr auto json = wire::internally_tagged("TodaysRideView", "status", "ready", "unavailable");
};

// The work of todays_ride for a signed-in subject: asks the directory
// (adjusted only by "easier", "harder", "shorter" or "elsewhere"), falls
// back on the kept answer for a plain request, keeps a fresh plain one.
TodaysRideView todays_ride_body(TodaysRideDirectory& directory, TodaysRideCache& cache, std::string_view subject,
                                std::optional<std::string_view> adjust);

// The commands: "unavailable" without a readable kept sign-in.
TodaysRideView todays_ride_cached(identity::SessionStore& sessions, TodaysRideCache& cache);
TodaysRideView todays_ride(identity::SessionStore& sessions, TodaysRideDirectory& directory, TodaysRideCache& cache,
                           std::optional<std::string_view> adjust);
// The same over the shared sign-in and the session URL.
TodaysRideView todays_ride(IdentityState& identity, runtime::Runtime& runtime, TodaysRideCache& cache,
                           std::optional<std::string_view> adjust);

}  // namespace kestrun::client
