// The bake settings: how the heavy stages of a bake (reconstruct, fuse,
// layers, privacy, encode) treat the footage. One field table per record
// reads a settings document (a parsed tree) and the settings inside a bake
// state (text), and writes them back in table order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// The mapper of a reconstruct section that names none.
inline std::string default_mapper() { return "colmap-incremental"; }
// The precision of a layers or privacy section that names none.
inline std::string default_precision() { return "fp32"; }

struct ReconstructSettings {
  double section_s = 0;
  double step_s = 0;
  double rate_fps = 0;
  std::uint32_t width_px = 0;
  std::string features;
  std::uint32_t max_features = 0;
  std::string matcher;
  std::string mapper = default_mapper();
  std::uint32_t overlap_frames = 0;
  double tracked_share_floor = 0;
  std::uint32_t lens_windows = 0;
  double lens_window_s = 0;
  double lens_max_change = 0;
  friend bool operator==(const ReconstructSettings&, const ReconstructSettings&) = default;
  using S = ReconstructSettings;
  static constexpr auto json = wire::record("ReconstructSettings",                              //
                                            wire::field("section_s", &S::section_s),            //
                                            wire::field("step_s", &S::step_s),                  //
                                            wire::field("rate_fps", &S::rate_fps),              //
                                            wire::field("width_px", &S::width_px),              //
                                            wire::field("features", &S::features),              //
                                            wire::field("max_features", &S::max_features),      //
                                            wire::field("matcher", &S::matcher),                //
                                            wire::field("mapper", &S::mapper, wire::defaulted),  //
                                            wire::field("overlap_frames", &S::overlap_frames),  //
                                            wire::field("tracked_share_floor", &S::tracked_share_floor),
                                            wire::field("lens_windows", &S::lens_windows),    //
                                            wire::field("lens_window_s", &S::lens_window_s),  //
                                            wire::field("lens_max_change", &S::lens_max_change))
                                   .deny_unknown();
};

struct LayersSettings {
  std::string depth_model;
  std::string road_user_model;
  std::string precision = default_precision();
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  double layer_fps = 0;
  std::uint32_t chunk_frames = 0;
  std::uint32_t warm_frames = 0;
  friend bool operator==(const LayersSettings&, const LayersSettings&) = default;
  using S = LayersSettings;
  static constexpr auto json = wire::record("LayersSettings",                                         //
                                            wire::field("depth_model", &S::depth_model),              //
                                            wire::field("road_user_model", &S::road_user_model),      //
                                            wire::field("precision", &S::precision, wire::defaulted),  //
                                            wire::field("width_px", &S::width_px),                    //
                                            wire::field("height_px", &S::height_px),                  //
                                            wire::field("layer_fps", &S::layer_fps),                  //
                                            wire::field("chunk_frames", &S::chunk_frames),            //
                                            wire::field("warm_frames", &S::warm_frames))
                                   .deny_unknown();
};

// One rendition of the footage ladder.
struct Rung {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bitrate = 0;
  friend bool operator==(const Rung&, const Rung&) = default;
  static constexpr auto json = wire::record("Rung",                             //
                                            wire::field("name", &Rung::name),    //
                                            wire::field("width", &Rung::width),  //
                                            wire::field("height", &Rung::height),
                                            wire::field("bitrate", &Rung::bitrate))
                                   .deny_unknown();
};

struct EncodeSettings {
  std::vector<Rung> rungs;
  friend bool operator==(const EncodeSettings&, const EncodeSettings&) = default;
  static constexpr auto json =
      wire::record("EncodeSettings", wire::field("rungs", &EncodeSettings::rungs)).deny_unknown();
};

// Per privacy class (face, plate): the lowest detection score kept.
struct ScoreFloors {
  double face = 0;
  double plate = 0;
  friend bool operator==(const ScoreFloors&, const ScoreFloors&) = default;
  static constexpr auto json = wire::record("ScoreFloors",                           //
                                            wire::field("face", &ScoreFloors::face),  //
                                            wire::field("plate", &ScoreFloors::plate))
                                   .deny_unknown();
};

// A box size as shares of the picture.
struct LargestBox {
  double width = 0;
  double height = 0;
  friend bool operator==(const LargestBox&, const LargestBox&) = default;
  static constexpr auto json = wire::record("LargestBox",                              //
                                            wire::field("width", &LargestBox::width),  //
                                            wire::field("height", &LargestBox::height))
                                   .deny_unknown();
};

struct LargestBoxes {
  LargestBox face;
  LargestBox plate;
  friend bool operator==(const LargestBoxes&, const LargestBoxes&) = default;
  static constexpr auto json = wire::record("LargestBoxes",                            //
                                            wire::field("face", &LargestBoxes::face),  //
                                            wire::field("plate", &LargestBoxes::plate))
                                   .deny_unknown();
};

struct MaskSettings {
  double depth_margin = 0;
  std::uint32_t feather_px = 0;
  friend bool operator==(const MaskSettings&, const MaskSettings&) = default;
  static constexpr auto json = wire::record("MaskSettings",                                    //
                                            wire::field("depth_margin", &MaskSettings::depth_margin),  //
                                            wire::field("feather_px", &MaskSettings::feather_px))
                                   .deny_unknown();
};

struct BlurMethodSettings {
  std::string method;
  double strength = 0;
  friend bool operator==(const BlurMethodSettings&, const BlurMethodSettings&) = default;
  static constexpr auto json = wire::record("BlurMethodSettings",                                //
                                            wire::field("method", &BlurMethodSettings::method),  //
                                            wire::field("strength", &BlurMethodSettings::strength))
                                   .deny_unknown();
};

struct PrivacySettings {
  std::vector<std::string> models;
  std::uint32_t stride_frames = 0;
  std::string precision = default_precision();
  bool follow = false;
  ScoreFloors min_score;
  double bridge_s = 0;
  double grow_s = 0;
  double keyframe_tolerance = 0;
  LargestBoxes largest_box;
  MaskSettings mask;
  BlurMethodSettings blur;
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
  using S = PrivacySettings;
  static constexpr auto json = wire::record("PrivacySettings",                                    //
                                            wire::field("models", &S::models),                    //
                                            wire::field("stride_frames", &S::stride_frames),      //
                                            wire::field("precision", &S::precision, wire::defaulted),  //
                                            wire::field("follow", &S::follow, wire::defaulted),   //
                                            wire::field("min_score", &S::min_score),              //
                                            wire::field("bridge_s", &S::bridge_s),                //
                                            wire::field("grow_s", &S::grow_s),                    //
                                            wire::field("keyframe_tolerance", &S::keyframe_tolerance),
                                            wire::field("largest_box", &S::largest_box),  //
                                            wire::field("mask", &S::mask),                //
                                            wire::field("blur", &S::blur))
                                   .deny_unknown();
};

// The fuse section: any keys, any JSON values with their number kinds, in
// byte order; a key written twice keeps its last value.
using FuseSection = std::map<std::string, wire::Value>;

struct BakeSettings {
  // The format version this build reads and writes.
  static constexpr std::uint32_t current_version = 11;

  std::uint32_t version = current_version;
  ReconstructSettings reconstruct;
  FuseSection fuse;
  LayersSettings layers;
  EncodeSettings encode;
  PrivacySettings privacy;
  friend bool operator==(const BakeSettings&, const BakeSettings&) = default;
  static constexpr auto json = wire::record("BakeSettings",                                //
                                            wire::field("version", &BakeSettings::version),  //
                                            wire::field("reconstruct", &BakeSettings::reconstruct),
                                            wire::field("fuse", &BakeSettings::fuse),      //
                                            wire::field("layers", &BakeSettings::layers),  //
                                            wire::field("encode", &BakeSettings::encode),  //
                                            wire::field("privacy", &BakeSettings::privacy))
                                   .deny_unknown();

  // A settings document of version 8 to 11, upgraded to 11 and checked.
  // Reads no files and keeps no state.
  static expected<BakeSettings, FootageError> from_json(std::string_view text);
  // The quality preset, read through from_json. A preset that does not read
  // is a defect of the program: it stops with the error.
  static BakeSettings default_settings();

  // Compact JSON, keys in table order, the fuse in byte order at every level.
  std::string to_json() const;
  // The settings as a generic JSON value (floats stay floats, integers
  // integers), as the heavy-key documents hold them.
  wire::Value to_value() const;
};

// The quality preset's text, as carried in the program.
std::string_view quality_preset_text();

// `value` checked against the preset's value at the same place `path`:
// the value in the preset's number kinds, or the message.
expected<wire::Value, std::string> check_against_preset(const wire::Value& value, const wire::Value& preset,
                                                        std::string_view path);

// The limits of a privacy section: nothing, or the message of the first
// that fails.
std::optional<std::string> check_privacy(const PrivacySettings& privacy);

}  // namespace kestrun::footage
