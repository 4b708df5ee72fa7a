// The simulated heart-rate monitor's script and its player.
#include "kestrun/hardware/simulated.hpp"

#include "kestrun/hardware/heart_rate_measurement.hpp"

#include <stdexcept>
#include <utility>

namespace kestrun::hardware {

// Captured from a real strap: 8-bit rate, RR intervals, no contact or energy.
const std::array<std::string_view, 60> captured_heart_rate_frames = {
    "10 40 0e 04",       "10 40 f0 03",       "10 3f 2d 04 ff 03", "10 3e 90 03",       "10 3f bb 03",
    "10 3f ca 03",       "10 3f 6a 03",       "10 3f 6d 03",       "10 40 99 03 44 03", "10 41 06 03",
    "10 42 31 03",       "10 43 23 03",       "10 44 8d 03",       "10 45 b4 03",       "10 44 85 03 9e 03",
    "10 44 56 03",       "10 44 35 03",       "10 46 0a 03 f8 02", "10 47 e0 02",       "10 48 04 03",
    "10 49 28 03",       "10 49 8d 03",       "10 49 50 03",       "10 49 3e 03",       "10 49 96 03",
    "10 48 f9 03 f8 03", "10 47 bc 03",       "10 46 b3 03",       "10 45 86 03",       "10 45 3a 03",
    "10 45 4c 03",       "10 46 57 03",       "10 46 e8 03",       "10 46 ee 03",       "10 45 d8 03",
    "10 44 f7 03",       "10 43 eb 03",       "10 42 f0 03 e8 03", "10 42 ca 03",       "10 41 a4 03",
    "10 41 bd 03",       "10 41 c7 03",       "10 41 9a 03",       "10 41 d8 03",       "10 41 1c 04",
    "10 41 f2 03",       "10 40 11 04",       "10 40 ff 03",       "10 3f ab 03",       "10 3f a5 03",
    "10 3f 81 03",       "10 40 87 03",       "10 40 d4 03",       "10 40 17 04",       "10 40 ee 03 a3 03",
    "10 40 8f 03",       "10 40 90 03",       "10 40 88 03",       "10 41 ba 03",       "10 41 c0 03",
};

namespace {

// Compares plain characters, so the result does not depend on the locale, and a negative char,
// which std::isspace must not be given, is simply no match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns -1 for a character that is no hex digit, which hex_byte turns into a refusal. Both
// letter cases count: 'f' and 'F' give 15.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one piece as a hexadecimal number from 0 to 255. A single leading plus sign is dropped, so
// "+1f" gives 31, while an empty piece or a lone "+" gives nothing.
std::optional<std::uint8_t> hex_byte(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
    // Checked after each digit, so value is at most 255 * 16 + 15 = 4095 at this point and even a
    // very long piece cannot overflow it.
    if (value > 0xff) return std::nullopt;  // leading zeros are fine, a larger value is not
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// Cuts the text at white space and passes each piece to hex_byte. One bad piece refuses the whole
// text; a blank text gives an empty list and no error.
kestrun::expected<Bytes, CapturedFrameError> captured_frame_bytes(std::string_view text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    auto byte = hex_byte(text.substr(i, end - i));
    if (!byte) return kestrun::unexpected(CapturedFrameError{});
    out.push_back(*byte);
    i = end;
  }
  return out;
}

// Takes over the frames and keeps only the sending end of the channel. An empty script is refused
// because next_frame takes the step modulo the number of frames.
SimulatedHeartRate::SimulatedHeartRate(std::vector<Bytes> frames)
    : frames_(std::move(frames)),
      readings_(runtime::Broadcast<HeartRateReading>::channel(simulated_readings_capacity).first) {
  if (frames_.empty()) throw std::logic_error("a heart rate script needs at least one frame");
}

void SimulatedHeartRate::next_frame(std::uint64_t step) {
  // Feeders may hand the same step again, a ride 20 times a second.
  if (last_step_ == step) return;
  last_step_ = step;
  // The script repeats: with 60 frames, step 61 plays the frame at index 1.
  const Bytes& frame = frames_[static_cast<std::size_t>(step % frames_.size())];
  auto measurement = parse_heart_rate_measurement(frame);
  // The constructor does not look inside the frames, so a malformed one shows up only when it is
  // played. A valid frame with an unusable rate is still sent, as a reading without a value.
  if (!measurement) throw std::logic_error("a scripted heart rate frame must be a valid Heart Rate Measurement");
  (void)readings_.send(HeartRateReading{usable_heart_rate(*measurement)});
}

// Converts the captured texts once, up front. The first one, "10 40 0e 04", later plays as a rate
// of 0x40, which is 64, with one RR interval of 0x040e, which is 1038.
SimulatedHeartRate simulated_heart_rate_frames() {
  std::vector<Bytes> frames;
  frames.reserve(captured_heart_rate_frames.size());
  for (auto text : captured_heart_rate_frames) {
    auto bytes = captured_frame_bytes(text);
    if (!bytes) throw std::logic_error(bytes.error().text());
    frames.push_back(std::move(*bytes));
  }
  return SimulatedHeartRate(std::move(frames));
}

}  // namespace kestrun::hardware
