/*
 * Turns a recipe and its bake settings into one hash per stage. Each stage's inputs are gathered
 * in a JSON object, written in a canonical text form, hashed and cut short. Finished keys are then
 * placed in later documents: reconstruct goes into fuse, fuse into layers, privacy into blurs, and
 * layers and blurs into encode. A change to one stage's inputs so changes its own key and those
 * that follow from it, and leaves the others as they were.
 */
#include "kestrun/footage/heavy_key.hpp"


#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/footage/identities.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::footage {

namespace {

using wire::Value;

// Recurses without writing any whitespace, so the bytes depend only on the tree: {"b": [1, true],
// "a": null} comes out as {"a":null,"b":[1,true]}. Changing this form changes the keys made from
// it.
void append_canonical(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::unsigned_integer: out += std::to_string(value.as_u64()); return;
    case Value::Kind::signed_integer: out += std::to_string(value.as_i64()); return;
    case Value::Kind::floating: wire::append_f64_canonical(out, value.as_f64()); return;
    case Value::Kind::string: wire::append_json_string(out, value.as_string()); return;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::object: {
      // Members are held in key order already, except in an object kept as
      // read (buffered content); those are put in order here.
      const Value::Object& members = value.as_object();
      // Pointers are sorted instead of members, so no subtree is copied and the const object keeps
      // its own order.
      std::vector<const wire::Member*> ordered;
      ordered.reserve(members.size());
      for (const wire::Member& m : members) ordered.push_back(&m);
      // The sort is stable, so members that share a key stay in the order they were held and the
      // text is still repeatable.
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const wire::Member* a, const wire::Member* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const wire::Member* m : ordered) {
        if (!first) out += ',';
        first = false;
        wire::append_json_string(out, m->key);
        out += ':';
        append_canonical(out, m->value);
      }
      out += '}';
      return;
    }
  }
}

// The identities' entry under models.<kind>.<name>, or null.
Value model_entry(std::string_view kind, std::string_view name) {
  // A missing level, or one that is no object, ends as null, and that null goes into the key.
  // Callers store the whole entry and not just the name, so an edited identity changes the key
  // even under the same name.
  const Value* models = model_identities().find("models");
  const Value* of_kind = models && models->is_object() ? models->find(kind) : nullptr;
  const Value* entry = of_kind && of_kind->is_object() ? of_kind->find(name) : nullptr;
  return entry ? *entry : Value();
}

// The identities' providers of every fuse source kind switched on: a kind
// counts only when its `on` is the boolean true.
Value fuse_providers(const Value& fuse) {
  // Walks the identities' kinds and looks each one up in the settings, so a source without a
  // provider entry adds nothing here. An `on` of 1 or "true" does not count either.
  Value providers = Value::object();
  const Value* all = model_identities().find("providers");
  if (!all || !all->is_object()) return providers;
  const Value* sources = fuse.is_object() ? fuse.find("sources") : nullptr;
  for (const wire::Member& kind : all->as_object()) {
    const Value* source = sources && sources->is_object() ? sources->find(kind.key) : nullptr;
    const Value* on = source && source->is_object() ? source->find("on") : nullptr;
    if (on && on->is_bool() && on->as_bool()) providers.insert(kind.key, kind.value);
  }
  return providers;
}

// The tracking values of the privacy follow step.
Value follow_object() {
  // These numbers enter the privacy key when follow is on, so editing one changes the privacy,
  // blurs and encode keys of such bakes.
  Value follow = Value::object();
  follow.insert("scale", 0.5);
  follow.insert("grow", 0.5);
  follow.insert("max_corners", 60);
  follow.insert("quality_level", 0.01);
  follow.insert("min_distance", 3);
  follow.insert("block_size", 5);
  follow.insert("win_size", 21);
  follow.insert("max_level", 4);
  follow.insert("fb_error_px", 1.0);
  follow.insert("least_points", 3);
  follow.insert("scale_ratio", Value(Value::Array{0.8, 1.25}));
  return follow;
}

// The key must be present, since the pointer is dereferenced whether or not the assert is compiled
// in. The result is a copy, so callers can erase members from it without touching the settings
// tree.
Value section(const Value& settings, std::string_view key) {
  const Value* found = settings.find(key);
  assert(found && "bake settings carry every section");
  return *found;
}

}  // namespace

std::string write_canonical_value(const Value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string canonical_digest(const Value& value) {
  // The first twelve bytes of the digest.
  return wire::sha256_hex(write_canonical_value(value)).substr(0, 24);
}

// The crop is added only when the recipe has one, so a recipe without it hashes as if the field
// did not exist. Because each stage's document passes through here, a crop changes all the stage
// keys.
std::string stage_key(Value document, const Recipe& recipe) {
  if (recipe.bottom_crop) {
    Value crop = Value::object();
    crop.insert("share", recipe.bottom_crop->share);
    document.insert("bottom_crop", std::move(crop));
  }
  return canonical_digest(document);
}

// The order of the blocks matters: a stage's key must be finished before a later document can
// carry it.
StageKeys heavy_key_document(const Recipe& recipe, const BakeSettings& settings,
                             const HeavyStageVersions& versions) {
  Value::Array digests;
  // Arrays are not sorted when written, so the same parts in another order give other keys.
  for (const FootagePart& part : recipe.footage.parts) digests.emplace_back(part.sha256);
  const Value footage(std::move(digests));
  Value::Array ranges;
  // The kept ranges are left out of the reconstruct and privacy documents, so a new cut leaves
  // those two keys unchanged.
  for (const TimeRange& range : recipe.keep) ranges.emplace_back(Value::Array{range.from_s, range.to_s});
  const Value keep(std::move(ranges));
  const Value all = settings.to_value();
  StageKeys keys;

  Value reconstruct_settings = section(all, "reconstruct");
  // The default mapper is dropped from the document, so naming it gives the same key as having no
  // such field.
  if (settings.reconstruct.mapper == default_mapper()) reconstruct_settings.erase("mapper");
  Value reconstruct = Value::object();
  reconstruct.insert("stage", "reconstruct");
  reconstruct.insert("footage", footage);
  reconstruct.insert("settings", std::move(reconstruct_settings));
  keys.reconstruct = stage_key(std::move(reconstruct), recipe);

  Value fuse_settings = section(all, "fuse");
  Value fuse = Value::object();
  fuse.insert("stage", "fuse");
  fuse.insert("footage", footage);
  fuse.insert("keep", keep);
  // Without a mount this stays null and is written as null, unlike the bottom crop, which is left
  // out.
  Value mount;
  if (recipe.mount) {
    mount = Value::object();
    mount.insert("height_m", recipe.mount->height_m);
  }
  fuse.insert("mount", std::move(mount));
  // Must come before the next line, which moves fuse_settings away.
  fuse.insert("providers", fuse_providers(fuse_settings));
  fuse.insert("settings", std::move(fuse_settings));
  fuse.insert("reconstruct", keys.reconstruct);
  keys.fuse = stage_key(std::move(fuse), recipe);

  Value layers_settings = section(all, "layers");
  if (settings.layers.precision == default_precision()) layers_settings.erase("precision");
  Value models = Value::object();
  models.insert("depth", model_entry("depth", settings.layers.depth_model));
  models.insert("road_users", model_entry("road_users", settings.layers.road_user_model));
  Value layers = Value::object();
  layers.insert("stage", "layers");
  layers.insert("footage", footage);
  layers.insert("keep", keep);
  layers.insert("settings", std::move(layers_settings));
  layers.insert("models", std::move(models));
  layers.insert("model_cache", versions.model_cache);
  layers.insert("fuse", keys.fuse);
  keys.layers = stage_key(std::move(layers), recipe);

  const PrivacySettings& p = settings.privacy;
  Value privacy_models = Value::object();
  // The names become object keys and are sorted when written, so their order in the settings does
  // not affect the key.
  for (const std::string& name : p.models) privacy_models.insert(name, model_entry("privacy", name));
  Value privacy = Value::object();
  privacy.insert("stage", "privacy");
  privacy.insert("footage", footage);
  privacy.insert("models", std::move(privacy_models));
  privacy.insert("stride_frames", p.stride_frames);
  // With follow off the version is held at 1, so raising privacy_cache changes only the keys of
  // bakes that follow.
  privacy.insert("privacy_cache", p.follow ? versions.privacy_cache : 1u);
  if (p.precision != default_precision()) privacy.insert("precision", p.precision);
  if (p.follow) privacy.insert("follow", follow_object());
  keys.privacy = stage_key(std::move(privacy), recipe);

  Value privacy_settings = section(all, "privacy");
  // Mask and blur are copied out before the erase below and go into the encode document, so
  // changing them gives a new encode key but keeps the blurs key.
  const Value mask = section(privacy_settings, "mask");
  const Value blur = section(privacy_settings, "blur");
  // Precision and follow already count through the privacy key that the blurs document carries.
  for (std::string_view key : {"mask", "blur", "precision", "follow"}) privacy_settings.erase(key);
  Value blurs = Value::object();
  blurs.insert("stage", "blurs");
  blurs.insert("privacy", keys.privacy);
  blurs.insert("keep", keep);
  blurs.insert("settings", std::move(privacy_settings));
  blurs.insert("blurs_version", versions.blurs_version);
  keys.blurs = stage_key(std::move(blurs), recipe);

  Value encode = Value::object();
  encode.insert("stage", "encode");
  encode.insert("footage", footage);
  encode.insert("keep", keep);
  encode.insert("settings", section(all, "encode"));
  encode.insert("layers", keys.layers);
  encode.insert("blurs", keys.blurs);
  encode.insert("encode_format", versions.encode_format);
  encode.insert("mask", mask);
  encode.insert("blur", blur);
  keys.encode = stage_key(std::move(encode), recipe);
  return keys;
}

std::string heavy_key(const Recipe& recipe, const BakeSettings& settings) {
  // The encode key is enough for the whole bake, as it holds the layers and blurs keys and,
  // through them, the rest.
  return heavy_key_document(recipe, settings, HeavyStageVersions{}).encode;
}

}  // namespace kestrun::footage
