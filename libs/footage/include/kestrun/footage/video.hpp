// The video reading: the files of one GoPro recording turned into what a
// route needs to know of them (length, picture, camera, GPS cover and lock,
// stops) and every reason the footage can't become a route, each kept with
// the sentence the route maker reads. Pure: the caller lists the folder,
// walks each file's boxes and hands over names and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/mp4.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// One file of the recording as the caller read it: its movie and the bytes
// of its telemetry samples, in the order of movie.telemetry_samples.
struct PartReading {
  std::string file_name;
  MovieReading movie;
  std::vector<std::vector<std::uint8_t>> telemetry;
};

struct VideoPart {
  std::string file_name;
  double duration_s = 0;
  friend bool operator==(const VideoPart&, const VideoPart&) = default;
  static constexpr auto json = wire::record("VideoPart",                                      //
                                            wire::field("file_name", &VideoPart::file_name),  //
                                            wire::field("duration_s", &VideoPart::duration_s));
  static void serialize(const VideoPart& part, std::string& out);
};

// The share of the video with a locked GPS position, and the stretches
// without one.
struct GpsCoverage {
  double covered = 0;
  std::vector<TimeRange> gaps;
  friend bool operator==(const GpsCoverage&, const GpsCoverage&) = default;
  static constexpr auto json = wire::record("GpsCoverage",                                  //
                                            wire::field("covered", &GpsCoverage::covered),  //
                                            wire::field("gaps", &GpsCoverage::gaps));
  static void serialize(const GpsCoverage& coverage, std::string& out);
};

namespace refusals {

struct Unreadable {
  std::string why;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
  static constexpr auto json = wire::record("VideoRefusal::Unreadable", wire::field("why", &Unreadable::why));
};
struct NotGoPro {
  friend bool operator==(const NotGoPro&, const NotGoPro&) = default;
};
struct NoGps {
  friend bool operator==(const NoGps&, const NoGps&) = default;
};
struct NoGpsLock {
  friend bool operator==(const NoGpsLock&, const NoGpsLock&) = default;
};
struct Resolution {
  std::uint32_t lines = 0;
  std::uint32_t needed = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
  static constexpr auto json = wire::record("VideoRefusal::Resolution",                //
                                            wire::field("lines", &Resolution::lines),  //
                                            wire::field("needed", &Resolution::needed));
};
struct MissingPart {
  std::uint32_t part = 0;
  std::uint32_t of = 0;
  std::string file_name;
  friend bool operator==(const MissingPart&, const MissingPart&) = default;
  static constexpr auto json = wire::record("VideoRefusal::MissingPart",              //
                                            wire::field("part", &MissingPart::part),  //
                                            wire::field("of", &MissingPart::of),      //
                                            wire::field("file_name", &MissingPart::file_name));
};
struct PartsDisagree {
  std::string what;
  std::string file_name;
  std::string first;
  std::string theirs;
  friend bool operator==(const PartsDisagree&, const PartsDisagree&) = default;
  using S = PartsDisagree;
  static constexpr auto json = wire::record("VideoRefusal::PartsDisagree",            //
                                            wire::field("what", &S::what),            //
                                            wire::field("file_name", &S::file_name),  //
                                            wire::field("first", &S::first),          //
                                            wire::field("theirs", &S::theirs));
};
// The picture can't be drawn.
struct Footage {
  std::string why;
  friend bool operator==(const Footage&, const Footage&) = default;
  static constexpr auto json = wire::record("VideoRefusal::Footage", wire::field("why", &Footage::why));
};

}  // namespace refusals

// Why footage can't become a route.
struct VideoRefusal
    : std::variant<refusals::Unreadable, refusals::NotGoPro, refusals::NoGps, refusals::NoGpsLock, refusals::Resolution,
                   refusals::MissingPart, refusals::PartsDisagree, refusals::Footage> {
  using variant::variant;
  static constexpr auto json =
      wire::internally_tagged("VideoRefusal", "kind", "unreadable", "not_go_pro", "no_gps", "no_gps_lock", "resolution",
                              "missing_part", "parts_disagree", "footage");

  // The sentence the route maker reads.
  std::string user_message() const;
};

// A refusal with its sentence: one flat object, the refusal's kind and
// fields first and the reason last. The reason is read first, so its
// absence is told before anything about the refusal.
struct Refused {
  VideoRefusal refusal;
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
  static constexpr auto json = wire::record("Refused",                                //
                                            wire::field("reason", &Refused::reason),  //
                                            wire::flatten(&Refused::refusal, wire::tag));

  // The refusal with its user_message.
  static Refused of(VideoRefusal refusal);
  static void serialize(const Refused& refused, std::string& out);
};

// A telemetry sample's place on the video's time line, and whether it holds
// a locked GPS sample.
struct SampleSpan {
  double start_s = 0;
  double end_s = 0;
  bool located = false;
};

// A locked GPS sample's time and its ground speed in metres a second.
using StopPoint = std::pair<double, double>;

struct VideoReading {
  std::vector<VideoPart> parts;
  double duration_s = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  double frame_rate = 0;
  std::optional<std::string> model;
  bool gps = false;
  bool orientation = false;
  GpsCoverage gps_coverage;
  std::optional<TimeRange> gps_lock;
  std::vector<TimeRange> stops;
  std::vector<Refused> refusals;
  friend bool operator==(const VideoReading&, const VideoReading&) = default;

  using S = VideoReading;
  static constexpr auto json = wire::record("VideoReading",                                 //
                                            wire::field("parts", &S::parts),                //
                                            wire::field("duration_s", &S::duration_s),      //
                                            wire::field("width", &S::width),                //
                                            wire::field("height", &S::height),              //
                                            wire::field("frame_rate", &S::frame_rate),      //
                                            wire::field("model", &S::model),                //
                                            wire::field("gps", &S::gps),                    //
                                            wire::field("orientation", &S::orientation),    //
                                            wire::field("gps_coverage", &S::gps_coverage),  //
                                            wire::field("gps_lock", &S::gps_lock),          //
                                            wire::field("stops", &S::stops),                //
                                            wire::field("refusals", &S::refusals));

  // The parts in playing order; `needed_lines` 0 asks for no height. Never
  // fails: every problem is a refusal inside the reading.
  static VideoReading read(std::span<const PartReading> parts, std::uint32_t needed_lines);
  // A reading of nothing but this refusal.
  static VideoReading refused(VideoRefusal refusal);

  // The reading from a command argument; a complaint is Unreadable.
  static expected<VideoReading, FootageError> deserialize(const wire::Value& value);
  static void serialize(const VideoReading& reading, std::string& out);
  // The compact text of a command's reply.
  static std::string to_json_value(VideoReading reading);
};

// None when the two texts are equal, else how `part` differs from the first.
std::optional<refusals::PartsDisagree> check_parts_agree(const PartReading& part, std::string_view what,
                                                         std::string first, std::string theirs);

// Whether the part's picture can be drawn: Footage with why when not.
expected<void, FootageError> check_video_picture(const PartReading& part);

// The why of a Footage error, any other error's message.
std::string refusal_from_error(const FootageError& error);

// The stretches in which the rider stood still (below 1 km/h for 3 s or
// more); the points in time order.
std::vector<TimeRange> find_stops(std::span<const StopPoint> track);

// What a GoPro chapter file's name says.
struct ChapterKey {
  std::string recording;    // four digits
  std::string extension;    // as written
  std::uint32_t part = 0;   // from 1
  bool old_naming = false;  // GOPR, then GP and a chapter number
  std::string prefix;       // the stem's first two letters in capitals
  friend bool operator==(const ChapterKey&, const ChapterKey&) = default;
};

std::optional<ChapterKey> chapter_key(std::string_view file_name);

// The chosen recording's chapter files among `names` (the chosen file's
// folder) in part order; the chosen name alone when it is no chapter name.
expected<std::vector<std::string>, refusals::MissingPart> group_chapter_files(std::string_view chosen,
                                                                              std::span<const std::string> names);

}  // namespace kestrun::footage
