// The route maker's records that its commands, events and files carry:
// footage upload states and progress, the route projects of this machine
// with their picture addresses, and the finish state of a route.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/package.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// One footage part of an upload, as the upload's side file keeps it.
struct PartState {
  std::uint32_t part = 0;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint32_t pieces = 0;
  std::set<std::uint32_t> done;  // pieces uploaded: ascending, each once
  bool uploaded = false;
  friend bool operator==(const PartState&, const PartState&) = default;
  using S = PartState;
  static constexpr auto json = wire::record("PartState",                //
                                            wire::field("part", &S::part),  //
                                            wire::field("path", &S::path),  //
                                            wire::field("bytes", &S::bytes),  //
                                            wire::field("pieces", &S::pieces),  //
                                            wire::field("done", &S::done),      //
                                            wire::field("uploaded", &S::uploaded));

  // The file layout; a path that is not UTF-8 fails the whole write.
  static expected<std::string, std::string> serialize(const PartState& state);
  // The side file's `parts` from JSON text: the first element that does not
  // read refuses the whole list with its message.
  static expected<std::vector<PartState>, std::string> deserialize_vec(std::string_view text);
};

// The payload of "footage-upload-progress".
struct UploadProgress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool uploaded = false;
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
  static constexpr auto json = wire::record("UploadProgress",                              //
                                            wire::field("done_bytes", &UploadProgress::done_bytes),  //
                                            wire::field("total_bytes", &UploadProgress::total_bytes),
                                            wire::field("uploaded", &UploadProgress::uploaded));
};

// The progress command's answer: the upload's progress and its route.
struct RouteUploadProgress {
  UploadProgress progress;
  std::string route_id;
  friend bool operator==(const RouteUploadProgress&, const RouteUploadProgress&) = default;
  static constexpr auto json = wire::record("RouteUploadProgress",                      //
                                            wire::flatten(&RouteUploadProgress::progress),  //
                                            wire::field("route_id", &RouteUploadProgress::route_id));
};

// One footage file of the request that creates a filmed route.
struct UploadFile {
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
  static constexpr auto json = wire::record("UploadFile",                              //
                                            wire::field("file_name", &UploadFile::file_name),  //
                                            wire::field("bytes", &UploadFile::bytes),          //
                                            wire::field("sha256", &UploadFile::sha256));

  // A JSON value object, so its keys come out in byte order.
  static wire::Value serialize(const UploadFile& file);
};

// The payload of "new-route-progress" while a new route's footage is read.
struct DownloadProgress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
  static constexpr auto json = wire::record("DownloadProgress",                              //
                                            wire::field("done_bytes", &DownloadProgress::done_bytes),  //
                                            wire::field("total_bytes", &DownloadProgress::total_bytes));
};

// A local file and the address the page loads it under; the path is text
// already made safe to show.
struct FileLink {
  std::string path;
  std::string url;
  friend bool operator==(const FileLink&, const FileLink&) = default;
  static constexpr auto json = wire::record("FileLink",                       //
                                            wire::field("path", &FileLink::path),  //
                                            wire::field("url", &FileLink::url));
};

// One route project of this machine, every member always written. Its
// texts are filled by the route listing.
struct RouteBakeStatus {
  std::string route;  // the project folder's name
  std::string path;   // its recipe file
  std::string name;
  double duration_s = 0;
  std::string video;
  std::optional<footage::BakeStatus> status;  // none when the recipe cannot be read
  std::optional<double> progress;
  std::optional<std::string> still;
  std::optional<std::string> footage;
  std::optional<std::string> refused;
  friend bool operator==(const RouteBakeStatus&, const RouteBakeStatus&) = default;
  using S = RouteBakeStatus;
  static constexpr auto json = wire::record("RouteBakeStatus",                   //
                                            wire::field("route", &S::route),         //
                                            wire::field("path", &S::path),           //
                                            wire::field("name", &S::name),           //
                                            wire::field("duration_s", &S::duration_s),  //
                                            wire::field("video", &S::video),         //
                                            wire::field("status", &S::status),       //
                                            wire::field("progress", &S::progress),   //
                                            wire::field("still", &S::still),         //
                                            wire::field("footage", &S::footage),     //
                                            wire::field("refused", &S::refused));
};

// An element of the route projects' list: the project and the addresses
// of its still picture and footage.
struct RoutePictureUrls {
  RouteBakeStatus project;
  std::optional<std::string> still_url;
  std::optional<std::string> footage_url;
  friend bool operator==(const RoutePictureUrls&, const RoutePictureUrls&) = default;
  static constexpr auto json = wire::record("RoutePictureUrls",                         //
                                            wire::flatten(&RoutePictureUrls::project),    //
                                            wire::field("still_url", &RoutePictureUrls::still_url),
                                            wire::field("footage_url", &RoutePictureUrls::footage_url));
};

// The checks before a route is submitted, and what is known of it.
struct FinishSummary {
  std::string route_id;
  std::vector<footage::SectionCheckLine> rows;
  bool may_submit = false;
  std::optional<double> distance_m;
  std::optional<double> ascent_m;
  std::uint64_t segments = 0;
  std::optional<std::filesystem::path> still;
  friend bool operator==(const FinishSummary&, const FinishSummary&) = default;
  using S = FinishSummary;
  static constexpr auto json = wire::record("FinishSummary",                     //
                                            wire::field("route_id", &S::route_id),   //
                                            wire::field("rows", &S::rows),           //
                                            wire::field("may_submit", &S::may_submit),  //
                                            wire::field("distance_m", &S::distance_m),  //
                                            wire::field("ascent_m", &S::ascent_m),      //
                                            wire::field("segments", &S::segments),      //
                                            wire::field("still", &S::still));
};

struct FinishSummaryView {
  FinishSummary summary;
  std::optional<std::string> still_url;
  friend bool operator==(const FinishSummaryView&, const FinishSummaryView&) = default;
  static constexpr auto json = wire::record("FinishSummaryView",                   //
                                            wire::flatten(&FinishSummaryView::summary),  //
                                            wire::field("still_url", &FinishSummaryView::still_url));
};

// The finish-state reply: the local build's state against the recipe, the
// finish sections and the summary.
struct FinishStateView {
  footage::PackageStatus freshness;
  std::vector<footage::SectionState> sections;
  FinishSummaryView summary;
  friend bool operator==(const FinishStateView&, const FinishStateView&) = default;
  static constexpr auto json = wire::record("FinishStateView",                          //
                                            wire::field("freshness", &FinishStateView::freshness),  //
                                            wire::field("sections", &FinishStateView::sections),
                                            wire::field("summary", &FinishStateView::summary));

  // Compact; the still's path not UTF-8 fails the whole reply. The view is
  // consumed.
  static expected<std::string, std::string> serialize(FinishStateView view);
};

}  // namespace kestrun::client
