/*
 * Turns one byte string into a pass or fail by running Bluetooth payload decoders on it and
 * checking what they return. The entry function at the end strips a selector byte and hands the
 * rest to one helper. A helper passes a refusal, some only if it has text, and fails a result that
 * breaks its rule. Nothing is kept between calls, so an input gives the same verdict when
 * replayed.
 */
#include "ble_payloads_body.hpp"

#include <chrono>

#include "kestrun/hardware/device_information.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/heart_rate_measurement.hpp"
#include "kestrun/hardware/zwift_click.hpp"

namespace kestrun::hardware::fuzzing {
namespace {

// Crank revolutions and their event time must be both present or both absent.
bool reading_holds(const TrainerReading& reading) {
  return reading.crank_revolutions.has_value() == reading.crank_event_time.has_value();
}

// Two frames in turn on one connection, so that the second's cadence comes
// from the crank data of the first: the payload cut at its first byte's value.
bool cycling_power(std::span<const std::uint8_t> payload) {
  CadenceState cadence;
  // An empty payload would make the modulo divide by zero. With 5 bytes starting with 7, the cut
  // is 2: frames of 2 and 3 bytes.
  const std::size_t cut = payload.empty() ? 0 : payload[0] % payload.size();
  const runtime::Instant start{};
  auto first = parse_cycling_power_frame(payload.first(cut), cadence, start);
  if (first && !reading_holds(*first)) return false;
  auto second = parse_cycling_power_frame(payload.subspan(cut), cadence, start + std::chrono::seconds(1));
  return !second || reading_holds(*second);
}

bool indoor_bike(std::span<const std::uint8_t> payload) {
  CadenceState cadence;
  auto reading = parse_indoor_bike_frame(payload, cadence);
  return !reading || reading_holds(*reading);
}

bool control_point(std::span<const std::uint8_t> payload) {
  auto answer = decode_control_indication(payload);
  return !answer || !answer->text().empty();
}

bool ranges(std::span<const std::uint8_t> payload) {
  auto power = decode_power_range(payload);
  if (power && power->text().empty()) return false;
  auto inclination = decode_inclination_range(payload);
  return !inclination || !inclination->debug_text().empty();
}

bool device_information(std::span<const std::uint8_t> payload) {
  (void)decode_feature(payload);
  (void)decode_weight_kg(payload);
  auto text = decode_identity_text(payload);
  // Trimming only shortens, so longer text would mean bytes from outside the payload.
  return !text || (!text->empty() && text->size() <= payload.size());
}

bool heart_rate(std::span<const std::uint8_t> payload) {
  auto measurement = parse_heart_rate_measurement(payload);
  if (!measurement) return !measurement.error().text().empty();
  (void)usable_heart_rate(*measurement);
  // An RR interval takes two bytes, so 5 bytes can hold at most two.
  return measurement->rr_intervals.size() * 2 <= payload.size();
}

bool click(std::span<const std::uint8_t> payload) {
  auto report = parse_click_notification(payload);
  return report || !report.error().text().empty();
}

}  // namespace

bool ble_payloads_body(std::span<const std::uint8_t> data) {
  // Must come before the selector byte is read.
  if (data.empty()) return true;
  const auto payload = data.subspan(1);
  if (bytes_text(payload).empty()) return false;
  // Byte 9 gives 2, the control point. Changing the modulus or order sends saved inputs to other
  // decoders.
  switch (data[0] % 7) {
    case 0: return indoor_bike(payload);
    case 1: return cycling_power(payload);
    case 2: return control_point(payload);
    case 3: return ranges(payload);
    case 4: return device_information(payload);
    case 5: return heart_rate(payload);
    default: return click(payload);
  }
}

}  // namespace kestrun::hardware::fuzzing
