// What the route editor learns of a route folder's bake: the package it
// needs for its current step, the baked video's facts, the review checklist
// with the steps of the route's making, and whether the bake's runner lives.
// Everything here only reads the route folder's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/package.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/footage/route_step.hpp"
#include "kestrun/footage_bake/route_files.hpp"

namespace kestrun::footage_bake {

// The package as the editor's current step needs it.
struct RoutePackage {
  footage::RoutePreviewReply route_step;
  footage::CameraTrack camera_track;
};

// The package and what the heavy stages made of the video.
struct RouteBakeFiles {
  RoutePackage package;
  std::vector<std::uint32_t> heights;           // largest first, no repeats
  std::optional<std::filesystem::path> master;  // <heavy root>/video/master.m3u8
  std::optional<std::filesystem::path> layers;  // <heavy root>/layers.mp4
};

// The documents a report is made from.
struct RouteDocuments {
  footage::Recipe recipe;  // every footage part hashed
  std::optional<footage::BakeState> bake;
  RouteFiles route;
  std::string recipe_sha256;  // of the recipe file's bytes
  std::optional<footage::LightReport> light;
};

struct RouteChecklist {
  std::optional<double> distance_m;  // of the light report
  std::optional<double> ascent_m;
  std::string name;  // the route name
  std::vector<footage::SectionCheckLine> items;
  std::optional<std::filesystem::path> still;  // <name>.still.jpg
  std::uint64_t segments = 0;                  // of <name>.ride.json
  bool all_done = false;
};

struct BakeReport {
  RouteChecklist checklist;
  std::vector<footage::SectionState> steps;
  footage::PackageStatus status;
};

struct BakeStateAndRunner {
  expected<std::optional<footage::BakeState>, std::string> state;
  bool runner_alive = false;
};

// The package and the baked video's facts; a missing or unreadable bake
// state, playlist or layers video is no error.
expected<RouteBakeFiles, std::string> route_bake_status(const std::filesystem::path& recipe);

// The route step and the camera track from the recipe and two side files.
expected<RoutePackage, std::string> read_route_package(const std::filesystem::path& recipe,
                                                       const std::filesystem::path& camera_track,
                                                       const std::filesystem::path& light_report);

// A whole file as UTF-8 text; every failure reads "<path>: <why>; the light
// stage has not made the package yet".
expected<std::string, std::string> read_light_output(const std::filesystem::path& path);

// The rendition heights of a master playlist, largest first, no repeats.
std::vector<std::uint32_t> read_hls_resolution(std::string_view playlist);

expected<RouteDocuments, std::string> read_route_documents(const std::filesystem::path& recipe);

// The checklist; the footage, when given, is read for its height and stops.
RouteChecklist route_review_checklist(const RouteDocuments& documents,
                                      const std::optional<std::filesystem::path>& footage);

// <name>.review/review.json; none when it does not read.
std::optional<footage::ReviewSheet> read_review_sheet(const RouteFiles& route);

// Whether the track wants the route maker's look: absent without a light
// report whose track report reads; true without a review sheet, or with a
// track gap or disagreement, or a frame of riders off the road.
std::optional<bool> route_review_flag(const RouteDocuments& documents);

// Fails only as read_route_documents does.
expected<BakeReport, std::string> read_bake_report(const std::filesystem::path& recipe,
                                                   const std::optional<std::filesystem::path>& footage);

BakeStateAndRunner read_bake_state_and_runner(const RouteFiles& route);

}  // namespace kestrun::footage_bake
