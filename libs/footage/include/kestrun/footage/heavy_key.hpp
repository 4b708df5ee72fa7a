// The heavy key: the short digest that names everything a bake's heavy
// outputs depend on (footage, kept ranges, camera, settings, models, stage
// versions), so that they are reused while it stays and made again when it
// changes. The video tool computes the same key from the same inputs.
#pragma once

#include <cstdint>
#include <string>

#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// Fixed versions of the heavy stages' outputs: a new value makes new keys.
struct HeavyStageVersions {
  std::uint32_t model_cache = 1;
  std::uint32_t privacy_cache = 2;  // used only with privacy.follow; 1 otherwise
  std::uint32_t blurs_version = 1;
  std::uint32_t encode_format = 2;
  friend bool operator==(const HeavyStageVersions&, const HeavyStageVersions&) = default;
};

// One key per heavy stage document, 24 lower-case hexadecimal characters.
struct StageKeys {
  std::string reconstruct;
  std::string fuse;
  std::string layers;
  std::string privacy;
  std::string blurs;
  std::string encode;
  friend bool operator==(const StageKeys&, const StageKeys&) = default;
};

// The canonical text: no whitespace, object keys in byte order, strings as
// the compact writer writes them, floats in the canonical form.
std::string write_canonical_value(const wire::Value& value);

// The first 24 lower-case hexadecimal characters of the SHA-256 of the
// value's canonical text.
std::string canonical_digest(const wire::Value& value);

// `document` with the recipe's bottom crop added (when it has one), digested.
std::string stage_key(wire::Value document, const Recipe& recipe);

// The six stage keys, each document built with the keys of those before it.
StageKeys heavy_key_document(const Recipe& recipe, const BakeSettings& settings,
                             const HeavyStageVersions& versions);

// The encode key with the built-in stage versions.
std::string heavy_key(const Recipe& recipe, const BakeSettings& settings);

}  // namespace kestrun::footage
