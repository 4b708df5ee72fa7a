// `plan`: the heavy plan of a recipe, keyed with the bake's own heavy key.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/write.hpp"
#include "standin.hpp"

namespace framekiln {

namespace {

using kestrun::footage::BakeStage;
using kestrun::footage::WorkUnit;

// Knobs of the plan itself. Those meant for units go inside "unit_knobs", sorted by each unit's
// `what`.
constexpr std::string_view plan_knob_keys[] = {"exit",      "kill_self", "stderr_mb", "sleep_s",
                                               "stdout",    "heavy_key", "units",     "unit_knobs"};

// Reads the knobs from the file named by the environment; with the variable unset or empty there
// are none, and the plan is made as usual.
wire::Value plan_knobs() {
  const char* file = std::getenv("FRAMEKILN_STANDIN_PLAN");
  if (file == nullptr || *file == '\0') return wire::Value::object();
  wire::Value knobs = parse_json(read_file(file), std::string("the plan knobs ") + file);
  check_knob_names(knobs, plan_knob_keys, "plan");
  return knobs;
}

// Notes how plan was called, including the working directory and the CPU setting. Each call with
// the same output folder replaces the note of the one before, and settings that were not given
// appear as null.
void write_call(const Arguments& args, const fs::path& out) {
  wire::Value call = wire::Value::object();
  call.insert("leading", texts(args.leading));
  call.insert("arguments", texts(args.all));
  call.insert("recipe", wire::Value(*args.recipe));
  call.insert("out", wire::Value(*args.out));
  call.insert("settings", args.settings ? wire::Value(*args.settings) : wire::Value(nullptr));
  call.insert("footage", texts(*args.footage));
  call.insert("heavy_args", texts(args.rest));
  call.insert("cwd", wire::Value(fs::current_path().string()));
  call.insert("FRAMEKILN_CPUS", cpus_value());
  write_atomic(out / "standin" / "plan-call.json", wire::to_json_text(call, wire::Layout::file) + "\n");
}

// The key follows from the heavy folder and `what` alone, so the same plan gives the same keys
// each time. Two units with the same `what` in one plan would share a key and with it a manifest
// file, so each text must differ, as "the 1080p rendition" and "the 720p rendition" do.
std::string unit_key(const std::string& heavy, std::string_view what) {
  wire::Value named = wire::Value::object();
  named.insert("heavy", wire::Value(heavy));
  named.insert("what", wire::Value(std::string(what)));
  return kestrun::footage::canonical_digest(named);
}

WorkUnit make_unit(BakeStage kind, const std::string& heavy, std::string what, std::vector<std::string> outputs) {
  WorkUnit unit;
  unit.kind = kind;
  // Taken before `what` is moved into the unit on the next line.
  unit.key = unit_key(heavy, what);
  unit.what = std::move(what);
  unit.manifest = "plan-units/" + unit.key + ".json";
  unit.outputs = std::move(outputs);
  return unit;
}

// The units of one heavy run, in plan order.
std::vector<WorkUnit> heavy_units(const std::string& heavy) {
  // Later units take the outputs of earlier ones as inputs: the camera path feeds the fused path,
  // that feeds the layers video, and that feeds both renditions. These lists are copied before the
  // earlier unit is moved into the plan.
  std::vector<WorkUnit> units;
  WorkUnit reconstruct = make_unit(BakeStage::reconstruct, heavy, "the camera path", {heavy + "/camera-path.json"});
  reconstruct.progress = kestrun::footage::UnitProgress{"progress/" + reconstruct.key + ".txt", 40};
  WorkUnit privacy = make_unit(BakeStage::privacy, heavy, "the blurs", {heavy + "/blurs.json"});
  WorkUnit fuse = make_unit(BakeStage::fuse, heavy, "the fused path", {heavy + "/fused-path.json"});
  fuse.inputs = reconstruct.outputs;
  WorkUnit layers = make_unit(BakeStage::layers, heavy, "the layers video", {heavy + "/layers.mp4"});
  layers.inputs = fuse.outputs;
  units.push_back(std::move(reconstruct));
  units.push_back(std::move(privacy));
  units.push_back(std::move(fuse));
  std::vector<std::string> renditions;
  for (const char* r : {"1080p", "720p"}) {
    const std::string folder = heavy + "/video/" + r;
    WorkUnit encode = make_unit(BakeStage::encode, heavy, std::string("the ") + r + " rendition",
                                {folder + "/index.m3u8", folder + "/seg0.ts"});
    encode.inputs = layers.outputs;
    renditions.push_back(encode.key);
    units.push_back(std::move(encode));
  }
  // The layers unit was held back because the loop above still read its outputs. Index 3 puts it
  // after reconstruct, privacy and fuse and ahead of the two renditions.
  units.insert(units.begin() + 3, std::move(layers));
  WorkUnit master = make_unit(BakeStage::encode, heavy, "the master playlist", {heavy + "/video/master.m3u8"});
  // The master playlist waits for the renditions by unit key, not by input file.
  master.needs = std::move(renditions);
  units.push_back(std::move(master));
  return units;
}

// Each unit's manifest carries the knobs for its `what`, so they reach
// the unit wherever it runs.
void write_manifests(const fs::path& out, const wire::Value& units, const wire::Value& knobs) {
  // With {"the blurs": {"exit": 3}} here, only the privacy unit's manifest gets the exit knob. The
  // names inside are not checked at this point; that happens when the manifest's knobs are read.
  const wire::Value* by_what = knobs.find("unit_knobs");
  if (by_what != nullptr && !by_what->is_object()) throw Failure("the knob unit_knobs must be an object");
  for (const wire::Value& unit : units.as_array()) {
    const wire::Value* manifest = unit.is_object() ? unit.find("manifest") : nullptr;
    const wire::Value* what = unit.is_object() ? unit.find("what") : nullptr;
    if (manifest == nullptr || !manifest->is_string() ||
        !kestrun::footage::is_plain_plan_path(manifest->as_string())) {
      continue;  // a unit made wrong on purpose: the bake refuses the plan before it could run
    }
    wire::Value written = wire::Value::object();
    written.insert("unit", unit);
    const wire::Value* own = (by_what != nullptr && what != nullptr && what->is_string())
                                 ? by_what->find(what->as_string())
                                 : nullptr;
    // A unit without knobs of its own still gets an empty object.
    written.insert("knobs", own != nullptr ? *own : wire::Value::object());
    write_atomic(out / manifest->as_string(), wire::to_json_text(written, wire::Layout::file) + "\n");
  }
}

}  // namespace

// Prints the plan as JSON on standard output after writing a manifest for each unit. The knobs act
// in a fixed order and can be combined: sleep_s with exit first waits, then leaves with the code.
int run_plan(const Arguments& args) {
  const wire::Value knobs = plan_knobs();
  const fs::path out = *args.out;
  // Comes before the knobs that end the run, so a plan told to fail or to kill itself still leaves
  // its call on disk.
  write_call(args, out);

  if (auto sleep_s = number_knob(knobs, "sleep_s")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(*sleep_s));
  }
  if (auto mb = number_knob(knobs, "stderr_mb")) {
    // 1023 letters and the newline make 1024 bytes, so a knob of 2 writes 2048 lines, which is 2
    // MB.
    const std::string line(1023, 'e');
    const auto lines = static_cast<std::size_t>(*mb * 1024);
    for (std::size_t i = 0; i < lines; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  if (flag_knob(knobs, "kill_self")) {
    // SIGKILL ends the process without the usual flush at exit, so buffered output has to go out
    // first.
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
  }
  if (auto code = number_knob(knobs, "exit")) return static_cast<int>(*code);
  // The text stands in for the whole plan and is written as given, with no newline added. The
  // recipe is not read and no manifests are made.
  if (auto text = text_knob(knobs, "stdout")) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }

  const std::string recipe_text = read_file(*args.recipe);
  auto recipe = kestrun::footage::Recipe::from_json_hashed(recipe_text);
  if (!recipe) throw Failure(*args.recipe + ": " + recipe.error().text());
  kestrun::footage::BakeSettings settings = kestrun::footage::BakeSettings::default_settings();
  if (args.settings) {
    auto read = kestrun::footage::BakeSettings::from_json(read_file(*args.settings));
    if (!read) throw Failure(*args.settings + ": " + read.error().text());
    settings = std::move(*read);
  }
  const std::string key = kestrun::footage::heavy_key(*recipe, settings);
  const std::string heavy = "heavy/" + key;

  wire::Value units = wire::Value::array();
  // The given list replaces the usual units as it is. Its entries are not checked here, so a
  // broken one reaches the printed plan, though it may get no manifest.
  if (const wire::Value* replaced = knobs.find("units")) {
    if (!replaced->is_array()) throw Failure("the knob units must be an array");
    units = *replaced;
  } else {
    for (const WorkUnit& unit : heavy_units(heavy)) units.push_back(wire::to_value(unit));
  }
  // Written before the plan is printed, so whoever reads the plan finds the manifests in place.
  write_manifests(out, units, knobs);

  wire::Value plan = wire::Value::object();
  // The knob changes only this field. The heavy folder below and the usual units keep the computed
  // key, so the plan then contradicts itself.
  plan.insert("heavy_key", wire::Value(text_knob(knobs, "heavy_key").value_or(key)));
  plan.insert("footage_sha256s", texts(kestrun::footage::Recipe::footage_digests(recipe->footage)));
  plan.insert("heavy", wire::Value(heavy));
  plan.insert("units", std::move(units));
  const std::string text = wire::to_json_text(plan) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace framekiln
