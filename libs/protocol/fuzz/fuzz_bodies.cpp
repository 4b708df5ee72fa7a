/*
 * Runs one input through a decoder and answers whether the outcome is consistent. A refused input
 * passes if its error has a text; an accepted snapshot passes if it encodes to the bytes it came
 * from and those decode to an equal value. Both bodies share that round trip, and the frame body
 * hands it only the payload.
 */
#include "fuzz_bodies.hpp"

#include <algorithm>
#include <variant>

#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol/snapshot.hpp"
#include "kestrun/protocol_server/snapshot.hpp"

namespace kestrun::protocol::fuzzing {

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Sizes go first, because this std::equal reads as many elements from `b` as `a` holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A decoded snapshot is carried exactly by its encoding.
bool snapshot_round_trip(const Snapshot& snapshot, std::span<const std::uint8_t> payload) {
  auto encoded = protocol_server::encode_snapshot(snapshot);
  if (!encoded || !same_bytes(*encoded, payload)) return false;
  auto again = decode_snapshot(*encoded);
  return again.has_value() && *again == snapshot;
}

}  // namespace

bool frame_body(std::span<const std::uint8_t> data) {
  auto message = decode_frame(data);
  if (!message) return !message.error().text().empty();
  auto frame = split_frame(data);
  if (!frame) return false;
  // Other kinds pass once decoded: key order and whitespace let one JSON message have many texts,
  // so its bytes are not compared.
  if (frame->kind != static_cast<std::uint8_t>(FrameKind::Snapshot)) return true;
  const auto* snapshot = std::get_if<Snapshot>(&*message);
  return snapshot != nullptr && snapshot_round_trip(*snapshot, frame->payload);
}

bool snapshot_body(std::span<const std::uint8_t> data) {
  auto snapshot = decode_snapshot(data);
  if (!snapshot) return !snapshot.error().text().empty();
  return snapshot_round_trip(*snapshot, data);
}

}  // namespace kestrun::protocol::fuzzing
