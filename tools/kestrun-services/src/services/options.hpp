// The command line of the services stand-in: where its keys go, the eight
// ports, the video host's folder, the ride servers its session grants name
// and the packaged filmed routes it starts with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::services {

// A road a session grant names: the ride server a client is sent to.
struct RoadGrant {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const RoadGrant&, const RoadGrant&) = default;
};

// A filmed route already packaged, for tests that ride one: the signed-in
// account's route whose package the video host serves from `folder`.
struct FilmedSeed {
  std::string id;
  std::string name;
  std::filesystem::path folder;  // holds hls/master.m3u8, camera.json, layers.mp4
  friend bool operator==(const FilmedSeed&, const FilmedSeed&) = default;
};

// The OAuth client identifier the stand-in knows unless told another.
inline constexpr std::string_view DEFAULT_CLIENT_ID = "dovozudiDesktop1";

struct Options {
  std::filesystem::path state;
  std::uint16_t directory_port = 0;  // 0: a free port, named in the ready line
  std::uint16_t signin_port = 0;
  std::uint16_t tellbox_port = 0;
  std::uint16_t footfall_port = 0;
  std::uint16_t control_port = 0;
  std::uint16_t pieces_port = 0;
  std::uint16_t video_port = 0;
  std::uint16_t updates_port = 0;
  std::filesystem::path video_root;  // empty: the state folder's video/
  std::vector<RoadGrant> roads;  // in the order given
  std::vector<FilmedSeed> filmed_routes;  // in the order given
  std::string client_id{DEFAULT_CLIENT_ID};
  std::filesystem::path keep;  // empty: nothing outlives the run
  bool shipped_items = false;  // accounts start with the shipped item catalogue
  bool earn_rides = false;     // a session's ride earns by the stated rule once uploaded
  bool help = false;
};

// Reads the arguments after the program name. Each option but --road comes
// at most once, with its value as the next argument; the error is one
// sentence naming the option.
expected<Options, std::string> parse_options(std::span<const std::string> args);

// `ID=NAME@HOST:PORT`, as --road takes it.
expected<RoadGrant, std::string> parse_road(std::string_view text);

// `ID=NAME@FOLDER`, as --filmed-route takes it.
expected<FilmedSeed, std::string> parse_filmed_seed(std::string_view text);

// The usage text, ending in a line feed.
std::string_view usage();

}  // namespace kestrun::services
