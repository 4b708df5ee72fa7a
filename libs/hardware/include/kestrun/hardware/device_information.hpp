// What a trainer connection tells about the trainer: the attributes it
// serves, its Device Information strings, and the decoders of its facts.
#pragma once

#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ble/uuid.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace kestrun::hardware {

// What a connected device serves.
struct ServedAttributes {
  std::set<Uuid> services;
  std::set<Uuid> characteristics;

  // The primary services discovered on the peripheral and their characteristics.
  static ServedAttributes of(const Peripheral& peripheral);
  std::string debug_text() const;
  friend bool operator==(const ServedAttributes&, const ServedAttributes&) = default;
};

// The trainer's Device Information strings.
struct TrainerIdentity {
  std::optional<std::string> manufacturer;  // 0x2A29
  std::optional<std::string> model;         // 0x2A24
  std::optional<std::string> firmware;      // 0x2A26

  std::string debug_text() const;
  friend bool operator==(const TrainerIdentity&, const TrainerIdentity&) = default;
};

// Supported Inclination Range in percent.
struct InclinationRange {
  double minimum_pct = 0;
  double maximum_pct = 0;
  double increment_pct = 0;

  std::string debug_text() const;
  friend bool operator==(const InclinationRange&, const InclinationRange&) = default;
};

// What a trainer connection tells about the trainer.
struct ConnectionFacts {
  ServedAttributes served;
  std::optional<std::uint64_t> feature;
  TrainerIdentity identity;
  std::optional<InclinationRange> inclination_range;
  std::optional<std::string> advertised_name;
  std::optional<double> served_weight_kg;

  std::string debug_text() const;
  friend bool operator==(const ConnectionFacts&, const ConnectionFacts&) = default;
};

// A Device Information string: valid UTF-8, trimmed of white space and NUL
// at both ends; none when invalid or nothing is left.
std::optional<std::string> decode_identity_text(std::span<const std::uint8_t> bytes);
// Fitness Machine Feature: the first 8 bytes as one little-endian number.
std::optional<std::uint64_t> decode_feature(std::span<const std::uint8_t> bytes);
// Supported Inclination Range: sint16 min, sint16 max, uint16 step in 0.1 %.
std::optional<InclinationRange> decode_inclination_range(std::span<const std::uint8_t> bytes);
// Weight: exactly 2 bytes, not zero, in 0.005 kg.
std::optional<double> decode_weight_kg(std::span<const std::uint8_t> bytes);

}  // namespace kestrun::hardware
