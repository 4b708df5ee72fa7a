// A baked world's edit layer: the world makers' changes to buildings, ways,
// bridges, banks, water, cover, roads, terrain, the route and its segments,
// as the world-editor commands and the draft ride receive it. It is read,
// never applied: the commands that carry one refuse once it reads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/sim/ride_file.hpp"
#include "kestrun/sim/world.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

namespace layer {

// The keys a record does not name, with their values as read.
using Extra = std::map<std::string, wire::Value>;

// A building or way id: a signed 64-bit integer written as decimal text.
struct LayerId {
  // Codec<LayerId> below carries this as text, so an id such as 9007199254740993, which a double
  // cannot hold exactly, keeps its last digit.
  std::int64_t id = 0;
  friend bool operator==(const LayerId&, const LayerId&) = default;
};

// A geographic point, {lat, lon} or [lat, lon]; other keys are dropped.
struct Position {
  double lat = 0;
  double lon = 0;
  // The doubles are compared exactly, so two points a rounding step apart are different points;
  // compare with a tolerance where that matters.
  friend bool operator==(const Position&, const Position&) = default;
  // Latitude comes first, in the members as in the two-number form. Both are plain doubles, so a
  // swapped pair compiles and reads without complaint.
  static constexpr auto json = wire::record("Position",                       //
                                            wire::field("lat", &Position::lat),  //
                                            wire::field("lon", &Position::lon));
};

// A place on the world's ground plane: exactly two numbers.
struct GroundPoint : std::array<double, 2> {};

using sim::CoverRun;

// The bake a layer was drawn over. The digest is a plain string, so the type itself does not hold
// it to a length or to hexadecimal digits.
struct BakedFrom {
  std::uint32_t bake_version = 0;
  std::string world_sha256;
  // Unnamed keys count in the comparison below: two records that agree in their named members but
  // differ in one unknown key are unequal. The same holds for the other records here that have an
  // extra member.
  Extra extra;
  friend bool operator==(const BakedFrom&, const BakedFrom&) = default;
  using S = BakedFrom;
  static constexpr auto json = wire::record("BakedFrom",                                //
                                            wire::field("bake_version", &S::bake_version),  //
                                            wire::field("world_sha256", &S::world_sha256),  //
                                            wire::rest(&S::extra));
};

// A whole new building, not a change to a baked one. It has no id, so the id-keyed maps of
// Buildings cannot refer to it; its height, roof, form and use travel inside it.
struct AddedBuilding {
  // Corners on the ground plane, not latitude and longitude as in the way records; the two point
  // types do not convert into each other.
  std::vector<GroundPoint> footprint;
  double height_m = 0;
  sim::RoofShape roof_shape = sim::RoofShape::flat;
  // This initial value and use_class's are also what a left-out key stands for, so changing either
  // changes the meaning of layers written without it.
  sim::BuildingForm form = sim::BuildingForm::freestanding;
  sim::UseClass use_class = sim::UseClass::unknown;
  Extra extra;
  friend bool operator==(const AddedBuilding&, const AddedBuilding&) = default;
  using S = AddedBuilding;
  // Only form and use_class carry an omit mark. A flat, freestanding building of unknown use is
  // written with footprint, height_m and roof_shape, the flat roof included.
  static constexpr auto json = wire::record("AddedBuilding",                      //
                                            wire::field("footprint", &S::footprint),  //
                                            wire::field("height_m", &S::height_m),    //
                                            wire::field("roof_shape", &S::roof_shape),
                                            wire::field("form", &S::form, wire::omit_initial),
                                            wire::field("use_class", &S::use_class, wire::omit_initial),
                                            wire::rest(&S::extra));
};

// Edits of baked buildings, the four maps by id.
struct Buildings {
  // A list, so order and repeated ids are kept as read. An id may also stand in one of the maps
  // below; the type keeps both and ranks neither.
  std::vector<LayerId> removed;
  std::vector<AddedBuilding> added;
  // The maps are independent: a building with id 42 given a new height and nothing else has an
  // entry here and none in the other three. A map holds one value per id and iterates in ascending
  // id order.
  std::map<std::int64_t, double> height_m;
  std::map<std::int64_t, sim::RoofShape> roof_shape;
  // Keys are plain integers, not LayerId, so Codec<LayerId> is not what reads them; JSON object
  // keys are text in any case.
  std::map<std::int64_t, sim::BuildingForm> form;
  std::map<std::int64_t, sim::UseClass> use_class;
  Extra extra;
  friend bool operator==(const Buildings&, const Buildings&) = default;
  using S = Buildings;
  static constexpr auto json = wire::record("Buildings",                                    //
                                            wire::field("removed", &S::removed, wire::omit_empty),  //
                                            wire::field("added", &S::added, wire::omit_empty),      //
                                            wire::field("height_m", &S::height_m, wire::omit_empty),
                                            wire::field("roof_shape", &S::roof_shape, wire::omit_empty),
                                            wire::field("form", &S::form, wire::omit_empty),
                                            wire::field("use_class", &S::use_class, wire::omit_empty),
                                            wire::rest(&S::extra));
};

// Held unread.
struct Props {
  Extra extra;
  friend bool operator==(const Props&, const Props&) = default;
  // With no named field, the rest member takes all the keys: {"a": 1} becomes one entry of extra,
  // and is written out again from there.
  static constexpr auto json = wire::record("Props", wire::rest(&Props::extra));
};

struct AddedWay {
  // Must arrive as text: "17" is read, while a bare 17 is refused as not being a string.
  LayerId id;
  std::vector<Position> polyline;
  double width_m = 0;
  sim::RoadSurface surface = sim::RoadSurface::asphalt;
  // The key is "class", a reserved word in C++, hence the different member name. Unlike surface it
  // is free text, so a class nobody listed is still read.
  std::string class_name;
  // None and an empty string are different values: none leaves the key out, while an empty name is
  // written as one.
  std::optional<std::string> name;
  Extra extra;
  friend bool operator==(const AddedWay&, const AddedWay&) = default;
  using S = AddedWay;
  static constexpr auto json = wire::record("AddedWay",                       //
                                            wire::field("id", &S::id),          //
                                            wire::field("polyline", &S::polyline),  //
                                            wire::field("width_m", &S::width_m),    //
                                            wire::field("surface", &S::surface),    //
                                            wire::field("class", &S::class_name),   //
                                            wire::field("name", &S::name, wire::omit_absent),          //
                                            wire::rest(&S::extra));
};

// A new line for a way that is named by id. Width, surface, class and name have no member here, so
// a reshape has no way to express a change to them.
struct ReshapedWay {
  LayerId id;
  Position at;
  std::vector<Position> polyline;
  Extra extra;
  friend bool operator==(const ReshapedWay&, const ReshapedWay&) = default;
  using S = ReshapedWay;
  static constexpr auto json = wire::record("ReshapedWay",                    //
                                            wire::field("id", &S::id),          //
                                            wire::field("at", &S::at),          //
                                            wire::field("polyline", &S::polyline),  //
                                            wire::rest(&S::extra));
};

// Unlike Buildings and Water, there is no removed list; a key of that name would land in extra and
// be kept unread.
struct Ways {
  std::vector<AddedWay> added;
  std::vector<ReshapedWay> reshaped;
  Extra extra;
  friend bool operator==(const Ways&, const Ways&) = default;
  static constexpr auto json = wire::record("Ways",                                             //
                                            wire::field("added", &Ways::added, wire::omit_empty),  //
                                            wire::field("reshaped", &Ways::reshaped, wire::omit_empty),
                                            wire::rest(&Ways::extra));
};

// A bridge is pointed at by position, since there is no id to name it by.
struct BridgeKindEdit {
  Position at;
  // An entry without a kind is still an entry: it keeps its position, and a Bridges that holds it
  // is not equal to an empty one.
  std::optional<sim::BridgeKind> kind;
  Extra extra;
  friend bool operator==(const BridgeKindEdit&, const BridgeKindEdit&) = default;
  static constexpr auto json = wire::record("BridgeKindEdit",                      //
                                            wire::field("at", &BridgeKindEdit::at),  //
                                            wire::field("kind", &BridgeKindEdit::kind, wire::omit_absent),
                                            wire::rest(&BridgeKindEdit::extra));
};

struct Bridges {
  std::vector<BridgeKindEdit> kinds;
  Extra extra;
  friend bool operator==(const Bridges&, const Bridges&) = default;
  static constexpr auto json = wire::record("Bridges",                                          //
                                            wire::field("kinds", &Bridges::kinds, wire::omit_empty),  //
                                            wire::rest(&Bridges::extra));
};

// A stretch of bank between two positions. The ends are ordered for the comparison: the same
// stretch with from and to swapped is a different edit.
struct BankKindEdit {
  Position from;
  Position to;
  // The key has no omit mark, so quay is written out like any other kind.
  sim::EdgeKind kind = sim::EdgeKind::quay;
  Extra extra;
  friend bool operator==(const BankKindEdit&, const BankKindEdit&) = default;
  using S = BankKindEdit;
  static constexpr auto json = wire::record("BankKindEdit",             //
                                            wire::field("from", &S::from),  //
                                            wire::field("to", &S::to),      //
                                            wire::field("kind", &S::kind),  //
                                            wire::rest(&S::extra));
};

struct Banks {
  std::vector<BankKindEdit> kinds;
  Extra extra;
  friend bool operator==(const Banks&, const Banks&) = default;
  static constexpr auto json = wire::record("Banks",                                          //
                                            wire::field("kinds", &Banks::kinds, wire::omit_empty),  //
                                            wire::rest(&Banks::extra));
};

struct AddedSegment {
  std::string name;
  // Climb is just the starting value of the member; the key is unmarked, so it is written even
  // when the kind is Climb.
  sim::SegmentKind kind = sim::SegmentKind::Climb;
  Position from;
  Position to;
  Extra extra;
  friend bool operator==(const AddedSegment&, const AddedSegment&) = default;
  using S = AddedSegment;
  static constexpr auto json = wire::record("AddedSegment",             //
                                            wire::field("name", &S::name),  //
                                            wire::field("kind", &S::kind),  //
                                            wire::field("from", &S::from),  //
                                            wire::field("to", &S::to),      //
                                            wire::rest(&S::extra));
};

// Stands under the key "segments" in EditLayer; the type's name does not appear there.
struct AuthoredSegments {
  std::vector<AddedSegment> added;
  Extra extra;
  friend bool operator==(const AuthoredSegments&, const AuthoredSegments&) = default;
  static constexpr auto json = wire::record("AuthoredSegments",  //
                                            wire::field("added", &AuthoredSegments::added, wire::omit_empty),
                                            wire::rest(&AuthoredSegments::extra));
};

struct AddedWater {
  std::vector<GroundPoint> polygon;
  // None differs from zero: a level of 0 is written as 0, and none leaves the key out. Test for
  // presence before using the number.
  std::optional<double> level_m;
  Extra extra;
  friend bool operator==(const AddedWater&, const AddedWater&) = default;
  static constexpr auto json = wire::record("AddedWater",                              //
                                            wire::field("polygon", &AddedWater::polygon),  //
                                            wire::field("level_m", &AddedWater::level_m, wire::omit_absent),  //
                                            wire::rest(&AddedWater::extra));
};

// Sets the level of water found at a ground point; the level is a plain number here because an
// entry without one would say nothing.
struct WaterLevel {
  GroundPoint at;
  double level_m = 0;
  Extra extra;
  friend bool operator==(const WaterLevel&, const WaterLevel&) = default;
  static constexpr auto json = wire::record("WaterLevel",                              //
                                            wire::field("at", &WaterLevel::at),            //
                                            wire::field("level_m", &WaterLevel::level_m),  //
                                            wire::rest(&WaterLevel::extra));
};

struct Water {
  // Water has no ids in this layer, so what is removed is given by ground points.
  std::vector<GroundPoint> removed;
  std::vector<AddedWater> added;
  // A list of records, though Buildings uses the same key for a map. Two entries at one point both
  // stay, in the order read.
  std::vector<WaterLevel> level_m;
  Extra extra;
  friend bool operator==(const Water&, const Water&) = default;
  static constexpr auto json = wire::record("Water",                                              //
                                            wire::field("removed", &Water::removed, wire::omit_empty),  //
                                            wire::field("added", &Water::added, wire::omit_empty),      //
                                            wire::field("level_m", &Water::level_m, wire::omit_empty),  //
                                            wire::rest(&Water::extra));
};

// Ring kind, tile_x and tile_z together say which tile is meant. The list in Cover does not merge
// entries, so a tile given twice stays there twice.
struct CoverTileEdit {
  sim::RingKind kind = sim::RingKind::near;
  // Signed, so tiles on both sides of the origin can be named.
  std::int32_t tile_x = 0;
  std::int32_t tile_z = 0;
  // Unmarked, so a tile with no runs is written with an empty list and stays distinct from a tile
  // that has no entry.
  std::vector<CoverRun> runs;
  Extra extra;
  friend bool operator==(const CoverTileEdit&, const CoverTileEdit&) = default;
  using S = CoverTileEdit;
  static constexpr auto json = wire::record("CoverTileEdit",              //
                                            wire::field("kind", &S::kind),    //
                                            wire::field("tile_x", &S::tile_x),  //
                                            wire::field("tile_z", &S::tile_z),  //
                                            wire::field("runs", &S::runs),      //
                                            wire::rest(&S::extra));
};

struct Cover {
  std::vector<CoverTileEdit> tiles;
  Extra extra;
  friend bool operator==(const Cover&, const Cover&) = default;
  static constexpr auto json = wire::record("Cover",                                          //
                                            wire::field("tiles", &Cover::tiles, wire::omit_empty),  //
                                            wire::rest(&Cover::extra));
};

// An edited stretch of road; a property that is none is one it does not set.
struct Span {
  Position from;
  Position to;
  // Three states: true, false and not set. Setting false is an edit of its own, so use has_value()
  // to ask whether the span sets it; a bare if (span.bridge) is also true for a stored false. The
  // same goes for tunnel, markings and deleted.
  std::optional<bool> bridge;
  std::optional<bool> tunnel;
  std::optional<double> width_m;
  std::optional<sim::RoadSurface> surface;
  std::optional<bool> markings;
  std::optional<bool> deleted;
  Extra extra;
  friend bool operator==(const Span&, const Span&) = default;
  using S = Span;
  // A span from one end to the other with bridge false is written as from, to and bridge alone;
  // the five unset properties leave no key behind.
  static constexpr auto json = wire::record("Span",                           //
                                            wire::field("from", &S::from),        //
                                            wire::field("to", &S::to),            //
                                            wire::field("bridge", &S::bridge, wire::omit_absent),    //
                                            wire::field("tunnel", &S::tunnel, wire::omit_absent),    //
                                            wire::field("width_m", &S::width_m, wire::omit_absent),
                                            wire::field("surface", &S::surface, wire::omit_absent),  //
                                            wire::field("markings", &S::markings, wire::omit_absent),  //
                                            wire::field("deleted", &S::deleted, wire::omit_absent),    //
                                            wire::rest(&S::extra));
};

// The layer's `road`; its messages call it "struct Road".
struct WorldRoad {
  std::vector<Span> spans;
  Extra extra;
  friend bool operator==(const WorldRoad&, const WorldRoad&) = default;
  // The first argument is the name that messages use, separate from the C++ type, so renaming the
  // struct leaves the texts alone while editing this string changes them.
  static constexpr auto json = wire::record("Road",                                              //
                                            wire::field("spans", &WorldRoad::spans, wire::omit_empty),  //
                                            wire::rest(&WorldRoad::extra));
};

// A height change at one terrain node; other keys are dropped.
struct TerrainNode {
  sim::RingKind band = sim::RingKind::near;
  std::int64_t node_x = 0;
  std::int64_t node_z = 0;
  // Band and spacing stand in each node rather than once for the list, so one Terrain can mix
  // nodes of different bands and spacings.
  double spacing_m = 0;
  // A float, unlike the other measures here: 0.1 is stored as the nearest float, so comparing it
  // with the double 0.1 gives false; compare with 0.1f.
  float change_m = 0;
  friend bool operator==(const TerrainNode&, const TerrainNode&) = default;
  using S = TerrainNode;
  static constexpr auto json = wire::record("TerrainNode",                    //
                                            wire::field("band", &S::band),        //
                                            wire::field("node_x", &S::node_x),    //
                                            wire::field("node_z", &S::node_z),    //
                                            wire::field("spacing_m", &S::spacing_m),  //
                                            wire::field("change_m", &S::change_m));
};

struct Terrain {
  std::vector<TerrainNode> nodes;
  Extra extra;
  friend bool operator==(const Terrain&, const Terrain&) = default;
  static constexpr auto json = wire::record("Terrain",                                          //
                                            wire::field("nodes", &Terrain::nodes, wire::omit_empty),  //
                                            wire::rest(&Terrain::extra));
};

// id and at are separate options, and the type accepts one without the other. An id of 0 is a
// present id, not a missing one.
struct RouteLeg {
  Position from;
  Position to;
  std::optional<LayerId> id;
  std::optional<Position> at;
  Extra extra;
  friend bool operator==(const RouteLeg&, const RouteLeg&) = default;
  using S = RouteLeg;
  static constexpr auto json = wire::record("RouteLeg",                 //
                                            wire::field("from", &S::from),  //
                                            wire::field("to", &S::to),      //
                                            wire::field("id", &S::id, wire::omit_absent),
                                            wire::field("at", &S::at, wire::omit_absent),      //
                                            wire::rest(&S::extra));
};

struct Route {
  // Kept in the order read; the type does not check that one leg starts where the previous one
  // ends.
  std::vector<RouteLeg> legs;
  Extra extra;
  friend bool operator==(const Route&, const Route&) = default;
  static constexpr auto json = wire::record("Route",                                        //
                                            wire::field("legs", &Route::legs, wire::omit_empty),  //
                                            wire::rest(&Route::extra));
};

}  // namespace layer

// Nothing writes a layer back; the marks leave empty members out so that one
// written (by a test, the fuzzer) is short and reads back the same.
struct EditLayer {
  std::uint32_t version = 0;
  std::string route_id;
  // Optional rather than a plain member, so a layer that names no bake differs from one whose
  // record is there but holds zero and an empty digest.
  std::optional<layer::BakedFrom> baked_from;
  // The sections from here to segments are held by value, so a section the text leaves out is an
  // empty one and code can walk its lists without a presence test.
  layer::Buildings buildings;
  layer::Props props;
  layer::Water water;
  layer::Cover cover;
  layer::WorldRoad road;
  layer::Terrain terrain;
  layer::Ways ways;
  layer::Route route;
  layer::Bridges bridges;
  layer::Banks banks;
  layer::AuthoredSegments segments;
  // Top-level keys without a member above are kept here, so a section this struct does not know is
  // carried along rather than lost.
  layer::Extra extra;
  friend bool operator==(const EditLayer&, const EditLayer&) = default;
  using S = EditLayer;
  // Version and route_id are unmarked and so always written: a layer with version 1, route "r" and
  // no edits is {"version": 1, "route_id": "r"}. A section that holds nothing but an unknown key
  // differs from an empty one and is written too. A new section needs a member and a field here;
  // without the field its key would fall into extra.
  static constexpr auto json = wire::record("EditLayer",                      //
                                            wire::field("version", &S::version),  //
                                            wire::field("route_id", &S::route_id),
                                            wire::field("baked_from", &S::baked_from, wire::omit_absent),
                                            wire::field("buildings", &S::buildings, wire::omit_initial),
                                            wire::field("props", &S::props, wire::omit_initial),
                                            wire::field("water", &S::water, wire::omit_initial),
                                            wire::field("cover", &S::cover, wire::omit_initial),
                                            wire::field("road", &S::road, wire::omit_initial),
                                            wire::field("terrain", &S::terrain, wire::omit_initial),
                                            wire::field("ways", &S::ways, wire::omit_initial),
                                            wire::field("route", &S::route, wire::omit_initial),
                                            wire::field("bridges", &S::bridges, wire::omit_initial),
                                            wire::field("banks", &S::banks, wire::omit_initial),
                                            wire::field("segments", &S::segments, wire::omit_initial),
                                            wire::rest(&S::extra));

  // The `layer` argument as the command bridge decoded it: the layer, or
  // the first failure's text. No side effects.
  static expected<EditLayer, std::string> from_value(const wire::Value& value);
};

}  // namespace kestrun::client

namespace kestrun::wire {

// Decimal text: one optional sign, then digits, within the signed 64-bit
// range; the messages are those of an integer parsed from text.
template <>
struct Codec<client::layer::LayerId> {
  // Empty on success.
  static std::string parse(std::string_view text, std::int64_t& out);

  // Two checks in turn: the token must be a string, then parse must accept its text. "-12" gives
  // -12; a bare -12 stops at the first check, and "12a" at the second with parse's message. parse
  // writes straight into out.id, so do not use out after a false return.
  template <class Src>
  static bool read(Src& src, client::layer::LayerId& out) {
    switch (src.peek()) {
      case detail::Tok::string: break;
      // The source has already failed, so nothing is added and its own error stands.
      case detail::Tok::error: return false;
      default: return src.invalid_type("a string");
    }
    // A view owns no characters, so the text is parsed at once, before the source is read any
    // further.
    std::string_view text;
    if (!src.take_string(text)) return false;
    std::string err = parse(text, out.id);
    // An empty message means success and skips the right-hand side; otherwise the source records
    // the message, which is why it may be moved from here.
    return err.empty() || src.fail_here(std::move(err));
  }
  // Writes the shortest decimal form, so the value survives a round trip but the spelling may not:
  // "+5" is read as 5 and written as "5".
  template <class Sink>
  static void write(Sink& sink, const client::layer::LayerId& v) {
    sink.string(std::to_string(v.id));
  }
};

// "an array of length 2" when short or of another kind; elements beyond the
// two are refused as any list that runs long.
template <>
struct Codec<client::layer::GroundPoint> {
  // GroundPoint is a type of its own derived from std::array, and a template specialization for
  // the array does not match a derived type, so it needs this codec.
  template <class Src>
  static bool read(Src& src, client::layer::GroundPoint& out) {
    // Shared by the wrong-kind message and the too-short one, so both describe the expected array
    // in the same words.
    constexpr auto wording = detail::Fixed::array;
    switch (src.peek()) {
      case detail::Tok::array: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type(detail::fixed_expecting(wording, 2));
    }
    typename Src::ArrayIter it;
    if (!src.begin_array(it)) return false;
    // Filled in place of out, which is assigned only after the array has closed without error; a
    // failed read leaves the caller's point as it was.
    client::layer::GroundPoint tmp{};
    bool ok = true;
    // The first failure ends the loop. For [3.5], i = 0 reads 3.5; at i = 1 there is no further
    // element, so the read fails with a length of 1 where 2 was expected.
    for (std::size_t i = 0; ok && i < 2; ++i) {
      bool more = false;
      ok = src.next_element(it, more);
      // Here i is the number of elements already read, which is the length the message reports.
      // more is looked at only when next_element succeeded.
      if (ok && !more) ok = src.fail(detail::fixed_length_message(i, wording, 2));
      if (ok) ok = Codec<double>::read(src, tmp[i]);
    }
    // Called after a failure as well, with ok telling it which case it is, so an array that was
    // begun is also ended. For [1, 2, 3] the loop ends with ok true after two elements, and the
    // third is refused here.
    if (!src.end_array(it, ok)) return false;
    out = tmp;
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const client::layer::GroundPoint& v) {
    // v binds to its std::array base, so the plain array codec writes it as two numbers, the form
    // that read accepts.
    Codec<std::array<double, 2>>::write(sink, v);
  }
};

}  // namespace kestrun::wire
