/*
 * Reads bake settings from JSON, checks them and writes them back. A text passes through the
 * version check, the check of keys tied to that version, the typed read, the comparison of its
 * fuse section with the built-in quality preset, and last the checks of values. The preset takes
 * the same path once and serves both as the default settings and as the pattern for fuse. A fault
 * in a caller's text comes back as an error, while a fault in the preset ends the process.
 * Checking stops at the first problem, so a refusal names one fault.
 */
#include "kestrun/footage/bake_settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>

#include "footage_data_files.hpp"
#include "kestrun/footage/identities.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {

namespace {

using wire::Value;

// The layers and privacy sections share this list, and refusals print it in this order.
constexpr std::string_view kPrecisions[] = {"fp32", "fp16"};
// The largest layer size in pixels; check_settings allows the limits themselves.
constexpr std::uint32_t kLayerWidth = 640;
constexpr std::uint32_t kLayerHeight = 360;

// Never returns, so it can stand where no value is left to give back, as in the initialisers of
// the two static presets.
[[noreturn]] void preset_broken(const std::string& error) {
  std::fprintf(stderr, "the quality preset is bake settings: %s\n", error.c_str());
  std::abort();
}

// The preset as a tree, for the fuse check.
const Value& preset_tree() {
  // Parsed at the first call and kept, so the reference handed out and the pointers found inside
  // it stay valid. from_json uses this raw tree rather than default_settings, because
  // default_settings calls from_json while its own static is being built and would otherwise
  // re-enter that initialiser.
  static const Value tree = [] {
    auto parsed = wire::parse_value(quality_preset_text());
    if (!parsed) preset_broken(parsed.error().text());
    return std::move(*parsed);
  }();
  return tree;
}

FootageError refused(std::string message) { return FootageError{errors::Unreadable{std::move(message)}}; }

std::string compact(const Value& v) { return wire::to_json_text(v); }

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool is_precision(std::string_view p) {
  for (std::string_view known : kPrecisions)
    if (p == known) return true;
  return false;
}

// A key older documents lack, and the versions that have it.
struct VersionedKey {
  std::string_view section;
  std::string_view key;
  // The first version that must have the key; in versions before it the key must be absent.
  std::uint32_t since;
};
constexpr VersionedKey kVersionedKeys[] = {
    {"reconstruct", "mapper", 9},
    {"privacy", "precision", 10},
    {"privacy", "follow", 10},
    {"layers", "precision", 11},
};

// Holds a document to the keys of its own version, in both directions. In version 10 the mapper
// and both privacy keys must be there and layers.precision must not; in version 11 all four must
// be. It needs the version the document came with, so from_json calls it before writing
// current_version into the tree.
expected<void, FootageError> check_versioned_keys(const Value& tree, std::uint32_t version) {
  for (const VersionedKey& k : kVersionedKeys) {
    const Value* section = tree.find(k.section);
    // A section that is absent or no object is the reader's to refuse.
    if (!section || !section->is_object()) continue;
    bool present = section->find(k.key) != nullptr;
    std::string name = std::string(k.section) + "." + std::string(k.key);
    if (present && version < k.since) {
      return unexpected(refused(name + ": not a setting of bake settings version " + std::to_string(version)));
    }
    if (!present && version >= k.since) return unexpected(refused(name + " is missing"));
  }
  return {};
}

// Wraps the loose fuse entries in one object, the form check_against_preset can walk. The entries
// are copied, so settings.fuse stays as read until from_json replaces it.
Value fuse_value(const FuseSection& fuse) {
  Value::Object members;
  members.reserve(fuse.size());
  for (const auto& [key, value] : fuse) members.push_back({key, value});
  return Value::object(std::move(members));
}

// Returns the first problem as text, or nothing when the settings hold. Privacy comes last, so its
// problems show only once the rest has passed.
std::optional<std::string> check_settings(const BakeSettings& s) {
  std::vector<std::string> mappers = model_names_of_kind("mapper");
  bool registered = false;
  std::string mapper_list;
  for (const std::string& m : mappers) {
    // The list of names grows along with the search, because the refusal below needs all of them
    // when none matches.
    registered = registered || m == s.reconstruct.mapper;
    if (!mapper_list.empty()) mapper_list += ", ";
    mapper_list += m;
  }
  if (!registered) {
    return "reconstruct.mapper is " + s.reconstruct.mapper + ", not a registered mapper (the mappers: " + mapper_list +
           ")";
  }
  const double step = s.reconstruct.step_s;
  const double section = s.reconstruct.section_s;
  // Written as a negation so that a NaN step or section is refused too. With sections of 30 s, a
  // step of 30 lays them end to end and passes, while 31 would leave one second uncovered between
  // neighbours.
  if (!(step > 0 && step <= section)) {
    return "reconstruct.step_s is " + wire::plain_number(step) + ": sections of " + wire::plain_number(section) +
           " s must start between 0 and a section's length apart, or footage falls between them";
  }
  if (!is_precision(s.layers.precision)) {
    return "layers.precision is " + s.layers.precision + ", not one of " + joined(kPrecisions);
  }
  const std::uint32_t w = s.layers.width_px;
  const std::uint32_t h = s.layers.height_px;
  // Only the height must be even: 639 x 358 passes, 640 x 359 does not.
  if (w < 1 || w > kLayerWidth || h < 1 || h > kLayerHeight || h % 2 != 0) {
    return "layers.width_px x height_px is " + std::to_string(w) + " x " + std::to_string(h) +
           ": a layer is computed at " + std::to_string(kLayerWidth) + " x " + std::to_string(kLayerHeight) +
           ", and is no larger, and of an even height";
  }
  if (s.encode.rungs.empty()) return "encode.rungs names no rung: the footage ladder needs one at least";
  return check_privacy(s.privacy);
}

}  // namespace

std::string_view quality_preset_text() { return detail::footage_data("quality-preset.json"); }

// Returns a copy of the value in the preset's shape, or a message that names the first misfit. The
// preset decides by kind and keys alone; its numbers set no range. Objects are checked by
// recursion with a longer path each time, so a fault deep inside is reported as outer.inner.
expected<Value, std::string> check_against_preset(const Value& value, const Value& preset, std::string_view path) {
  auto not_the_preset = [&] {
    return unexpected(std::string(path) + " is " + compact(value) + ", not what the quality preset holds there");
  };
  switch (preset.kind()) {
    case Value::Kind::boolean:
      if (value.is_bool()) return value;
      return not_the_preset();
    // The two integer kinds stand in for each other, so the sign of the preset's number does not
    // bind the value. A float such as 2.5 gets a message of its own.
    case Value::Kind::unsigned_integer:
    case Value::Kind::signed_integer:
      if (value.is_integer()) return value;
      if (value.is_float()) return unexpected(std::string(path) + " is " + compact(value) + ", not a whole number");
      return not_the_preset();
    case Value::Kind::floating:
      // A whole number is accepted but turned into a float, so 3 becomes 3.0 and the result has
      // the preset's kind however the number was written.
      if (value.is_number()) return Value(value.as_f64());
      return not_the_preset();
    case Value::Kind::string:
      if (value.is_string()) return value;
      return not_the_preset();
    case Value::Kind::object: {
      if (!value.is_object()) return not_the_preset();
      // Members are held in byte order, so both walks go in byte order.
      for (const wire::Member& m : value.as_object()) {
        // Unknown keys are looked for before missing ones, so a misspelt key is reported as it was
        // written and not as the absence of the right one.
        if (!preset.find(m.key)) {
          return unexpected(std::string(path) + "." + m.key + ": not a setting this bake knows");
        }
      }
      Value::Object checked;
      checked.reserve(preset.size());
      // Walking the preset rather than the value is what finds missing keys, and it gives the
      // result exactly the preset's keys.
      for (const wire::Member& p : preset.as_object()) {
        std::string where = std::string(path) + "." + p.key;
        const Value* v = value.find(p.key);
        if (!v) return unexpected(where + " is missing");
        auto ok = check_against_preset(*v, p.value, where);
        // The inner message already carries the full path, so it goes up unchanged.
        if (!ok) return ok;
        checked.push_back({p.key, std::move(*ok)});
      }
      return Value::object(std::move(checked));
    }
    // Kinds not listed above have no rule, so a preset entry of such a kind refuses every value.
    default:
      return not_the_preset();
  }
}

// Returns the first problem, or nothing. The range tests are negated comparisons, so a NaN fails
// them instead of slipping through.
std::optional<std::string> check_privacy(const PrivacySettings& p) {
  auto num = [](double v) { return wire::plain_number(v); };
  if (p.models.empty()) return "privacy.models names no model: the privacy stage needs one privacy model at least";
  if (p.stride_frames == 0) return "privacy.stride_frames is 0: the models run on every source frame at most";
  if (!is_precision(p.precision)) return "privacy.precision is " + p.precision + ", not one of " + joined(kPrecisions);
  const std::pair<std::string_view, double> scores[] = {{"face", p.min_score.face}, {"plate", p.min_score.plate}};
  for (const auto& [cls, v] : scores) {
    // Both ends are excluded: 0.5 passes, 0 and 1 do not.
    if (!(v > 0 && v < 1))
      return "privacy.min_score." + std::string(cls) + " is " + num(v) + ": a score, between 0 and 1";
  }
  if (!(p.keyframe_tolerance > 0 && p.keyframe_tolerance < 1)) {
    return "privacy.keyframe_tolerance is " + num(p.keyframe_tolerance) + ": a share, between 0 and 1";
  }
  struct Side {
    std::string_view cls;
    std::string_view side;
    double v;
  };
  const Side sides[] = {{"face", "width", p.largest_box.face.width},
                        {"face", "height", p.largest_box.face.height},
                        {"plate", "width", p.largest_box.plate.width},
                        {"plate", "height", p.largest_box.plate.height}};
  for (const Side& s : sides) {
    // Here 1 itself is allowed, unlike for a score.
    if (!(s.v > 0 && s.v <= 1)) {
      return "privacy.largest_box." + std::string(s.cls) + "." + std::string(s.side) + " is " + num(s.v) +
             ": a share of the picture's width, more than none and no more than all of it";
    }
  }
  const std::pair<std::string_view, double> times[] = {{"bridge_s", p.bridge_s}, {"grow_s", p.grow_s}};
  for (const auto& [key, v] : times) {
    if (!(v >= 0)) return "privacy." + std::string(key) + " is " + num(v) + ": seconds, never fewer than none";
  }
  if (!(p.mask.depth_margin >= 0 && p.mask.depth_margin < 1)) {
    return "privacy.mask.depth_margin is " + num(p.mask.depth_margin) +
           ": a share of the blur's distance, 0 to under 1";
  }
  if (!(p.blur.strength > 0))
    return "privacy.blur.strength is " + num(p.blur.strength) + ": a blur hides more than nothing";
  return std::nullopt;
}

expected<BakeSettings, FootageError> BakeSettings::from_json(std::string_view text) {
  auto tree = wire::parse_value(text);
  if (!tree) return unexpected(unreadable(tree.error()));

  // The version first: only a whole number from 8 to 11 goes on.
  const Value* version = tree->is_object() ? tree->find("version") : nullptr;
  std::uint32_t found = 0;
  // A text that is no object, or a version that is absent or of another kind, is reported as
  // version 0.
  if (version && version->kind() == Value::Kind::unsigned_integer) {
    const std::uint64_t v = version->as_u64();
    if (v >= 8 && v <= current_version) {
      found = static_cast<std::uint32_t>(v);
    } else {
      // The error takes a 32-bit number. A larger version is shown as 0 rather than cut to its low
      // bits, since 4294967307 would then read as 11.
      const std::uint32_t shown = v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 0;
      return unexpected(FootageError{errors::Version{shown, current_version}});
    }
  } else {
    return unexpected(FootageError{errors::Version{0, current_version}});
  }

  if (auto keys = check_versioned_keys(*tree, found); !keys) return unexpected(keys.error());
  // The whole upgrade: the keys older versions lack take their defaults.
  tree->insert("version", Value(current_version));

  auto read = wire::from_value<BakeSettings>(*tree, wire::Profile::footage);
  if (!read) return unexpected(unreadable(read.error()));
  BakeSettings settings = std::move(*read);

  const Value* preset_fuse = preset_tree().find("fuse");
  if (!preset_fuse) preset_broken("no fuse section");
  auto fuse = check_against_preset(fuse_value(settings.fuse), *preset_fuse, "fuse");
  if (!fuse) return unexpected(refused(std::move(fuse.error())));
  // The checked entries replace the ones read, so the settings keep the floats that
  // check_against_preset made out of whole numbers.
  settings.fuse.clear();
  for (const wire::Member& m : fuse->as_object()) settings.fuse.emplace(m.key, m.value);

  if (auto problem = check_settings(settings)) return unexpected(refused(std::move(*problem)));
  return settings;
}

BakeSettings BakeSettings::default_settings() {
  // Built once, through the same checks as any other text. Callers get a copy, so changing it
  // leaves the kept preset alone.
  static const BakeSettings preset = [] {
    auto read = from_json(quality_preset_text());
    if (!read) preset_broken(read.error().text());
    return std::move(*read);
  }();
  return preset;
}

std::string BakeSettings::to_json() const { return wire::to_json_text(*this); }

Value BakeSettings::to_value() const { return wire::to_value(*this); }

}  // namespace kestrun::footage
