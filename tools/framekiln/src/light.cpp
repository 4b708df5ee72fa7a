// The light stage's units: the package files and the review sheet, copied
// from the fixture documents with their inputs filled in.
#include <cstdio>
#include <set>
#include <span>
#include <string>

#include "kestrun/embedded_file.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/write.hpp"
#include "standin.hpp"

namespace framekiln::detail {
std::span<const kestrun::EmbeddedFile> fixture_files();
}  // namespace framekiln::detail

namespace framekiln {

namespace {

std::string_view fixture(std::string_view name) {
  for (const auto& file : detail::fixture_files()) {
    if (file.name == name) return file.text;
  }
  throw Failure("no fixture " + std::string(name));
}

// The reference points into the manifest, which must outlive it.
const std::string& manifest_text(const wire::Value& manifest, std::string_view key) {
  const wire::Value* v = manifest.find(key);
  if (v == nullptr || !v->is_string()) throw Failure("the manifest has no text " + std::string(key));
  return v->as_string();
}

// What the light arguments ask of the stand-in.
struct LightKnobs {
  // File endings as they follow the route name, such as ".blurs.json".
  std::set<std::string> skip;
  bool bad_light = false;
  bool track_gaps = false;
  // Reaches only the review sheet, as a count in its road_check.
  std::uint32_t off_frames = 0;
};

LightKnobs light_knobs(std::span<const std::string> args) {
  LightKnobs knobs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--standin-skip" && has_value) {
      knobs.skip.insert(args[++i]);
    } else if (a == "--standin-off-frames" && has_value) {
      try {
        // The index moves on before the conversion, so the error below names the value and not the
        // option.
        knobs.off_frames = static_cast<std::uint32_t>(std::stoul(args[++i]));
      } catch (const std::exception&) {
        throw Failure("--standin-off-frames needs a count, not " + args[i]);
      }
    } else if (a == "--standin-bad-light") {
      knobs.bad_light = true;
    } else if (a == "--standin-track-gaps") {
      knobs.track_gaps = true;
    } else if (a == "--standin-skip" || a == "--standin-off-frames") {
      throw Failure(a + " needs a value");
    }
  }
  return knobs;
}

wire::Value object_of(std::string_view text) { return parse_json(text, "a fixture"); }

// Gives write access to a field the fixture must already have. The cast only takes off the const
// of the lookup, as the value itself comes in non-const.
wire::Value& member(wire::Value& value, std::string_view key) {
  const wire::Value* found = value.find(key);
  if (found == nullptr) throw Failure("a fixture has no " + std::string(key));
  return const_cast<wire::Value&>(*found);
}

// A stretch the solve lost, in the light report and in its track report.
void add_track_gap(wire::Value& light) {
  // The same stretch, 40 to 46 s, goes into both gap lists and into the stretches below, so change
  // all three together.
  member(light, "gaps").push_back(object_of(R"({"from_s":40.0,"to_s":46.0,"why":"no video features"})"));
  wire::Value& track = member(light, "track_report");
  member(track, "gaps").push_back(
      object_of(R"({"from_s":40.0,"to_s":46.0,"why":"no video features","draw_range_m":20.0})"));
  // Replaced whole, where the gap lists are added to. The three stretches meet at 40 and 46 s and
  // so cover 10 to 100 s without a hole; the middle one has no video among its sources.
  member(track, "stretches") = object_of(
      R"([{"from_s":10.0,"to_s":40.0,"sources":["video","gps","gyro"],"gap":false},
          {"from_s":40.0,"to_s":46.0,"sources":["gps","gyro"],"gap":true},
          {"from_s":46.0,"to_s":100.0,"sources":["video","gps","gyro"],"gap":false}])");
}

std::string file_text(const wire::Value& value) { return wire::to_json_text(value, wire::Layout::file) + "\n"; }

}  // namespace

// Makes the package files for the kind "light" and the review sheet for any other; the dispatcher
// lets only "light" and "review" through. Manifest fields, arguments and recipe are all read
// before the first file is written, so bad input leaves no half-made package.
int run_light(const Arguments& args, const wire::Value& manifest) {
  const double start_s = now_unix_s();
  const std::string& kind = manifest_text(manifest, "kind");
  const std::string& key = manifest_text(manifest, "key");
  const std::string& route = manifest_text(manifest, "route");
  const fs::path package = manifest_text(manifest, "package");
  const std::string& recipe_path = manifest_text(manifest, "recipe");
  // The key and the route become parts of file paths, so they are checked before any path is built
  // from them.
  if (!kestrun::footage::is_plain_unit_key(key)) throw Failure("the unit key " + key + " is not plain");
  if (!kestrun::footage::is_plain_file_name(route)) throw Failure("the route name " + route + " is not a file name");
  const LightKnobs knobs = light_knobs(args.rest);

  const std::string recipe_text = read_file(recipe_path);
  auto recipe = kestrun::footage::Recipe::from_json_hashed(recipe_text);
  if (!recipe) throw Failure(recipe_path + ": " + recipe.error().text());
  // Hashes the text exactly as read, so even a change of spacing in the recipe gives another
  // digest.
  const std::string recipe_sha256 = sha256_hex(recipe_text);
  // The heavy key is the last folder name of the heavy path. A path ending in a slash has an empty
  // file name, so "/s/heavy/abc/" is cut to "/s/heavy/abc" first and gives "abc".
  std::string heavy_key = fs::path(manifest_text(manifest, "heavy")).lexically_normal().string();
  while (heavy_key.ends_with('/')) heavy_key.pop_back();
  heavy_key = fs::path(heavy_key).filename().string();

  // A skipped file is left out silently: the run still writes its record and returns 0, and a file
  // already there from before stays.
  auto write = [&](const std::string& suffix, std::string_view text) {
    if (!knobs.skip.contains(suffix)) write_atomic(package / (route + suffix), text);
  };
  std::fprintf(stderr, "framekiln stand-in: making %s\n", kind == "light" ? "the package" : "the review sheet");
  if (kind == "light") {
    wire::Value light = object_of(fixture("route.light.json"));
    wire::Value& inputs = member(light, "inputs");
    inputs.insert("recipe_sha256", wire::Value(recipe_sha256));
    inputs.insert("heavy_key", wire::Value(heavy_key));
    inputs.insert("footage_sha256s", texts(kestrun::footage::Recipe::footage_digests(recipe->footage)));
    if (knobs.track_gaps) add_track_gap(light);
    if (knobs.bad_light) light.insert("distance_m", wire::Value(-1.0));
    write(".light.json", file_text(light));
    for (const char* suffix : {".camera.json", ".ride.json", ".blurs.json", ".line.json", ".still.jpg"}) {
      // The fixture "route.camera.json" is written under the unit's own route name. It is looked
      // up before the skip is considered, so a missing fixture fails even for a skipped file.
      write(suffix, fixture(std::string("route") + suffix));
    }
  } else {
    wire::Value review = object_of(fixture("review.json"));
    wire::Value& inputs = member(review, "inputs");
    inputs.insert("recipe_sha256", wire::Value(recipe_sha256));
    inputs.insert("heavy_key", wire::Value(heavy_key));
    member(review, "road_check").insert("off_frames", wire::Value(knobs.off_frames));
    write(".review/review.json", file_text(review));
  }
  // One step, named after the kind, covers the whole run.
  const std::pair<std::string, double> steps[] = {{kind, now_unix_s() - start_s}};
  // Written last, so a run that throws earlier leaves no new record.
  write_unit_record(fs::path(*args.store) / kestrun::footage::unit_record_path(key), start_s, steps);
  return 0;
}

// Makes a small JSON file in place of a proxy and prints its name relative to the store. Needs the
// store and the footage, which the dispatcher has checked.
int run_proxy(const Arguments& args, const wire::Value& manifest) {
  const wire::Value knobs = manifest_knobs(manifest);
  // Leaves before any footage is hashed, with no file made and no name printed.
  if (auto code = number_knob(knobs, "proxy_exit")) return static_cast<int>(*code);
  std::vector<std::string> digests;
  for (const std::string& part : *args.footage) digests.push_back(file_sha256(part));
  wire::Value named = wire::Value::object();
  named.insert("footage_sha256s", texts(digests));
  // The name depends on the footage digests alone. The heavy arguments are added only afterwards,
  // so the same footage with other arguments writes to the same file.
  const std::string name = "proxy/" + kestrun::footage::canonical_digest(named) + ".bin";
  named.insert("heavy_args", texts(args.rest));
  write_atomic(fs::path(*args.store) / name, file_text(named));
  std::fprintf(stderr, "framekiln stand-in: made the proxy\n");
  // Only the name goes to standard output. The knob changes what is printed, not where the file
  // was written.
  std::printf("%s\n", text_knob(knobs, "proxy_name").value_or(name).c_str());
  return 0;
}

}  // namespace framekiln
