// The simulated heart-rate monitor: a script of Heart Rate Measurement
// frames captured from a real strap, played one frame per step.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/runtime/channels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

inline constexpr std::string_view simulated_heart_rate_id = "simulated";
inline constexpr std::string_view simulated_heart_rate_name = "Simulated Heart Rate Monitor";
inline constexpr std::size_t simulated_readings_capacity = 64;

// The captured frames, one a step, as hexadecimal text.
extern const std::array<std::string_view, 60> captured_heart_rate_frames;

// A frame's text held something other than hexadecimal bytes.
struct CapturedFrameError {
  std::string text() const { return "valid hex byte in a captured frame"; }
  friend bool operator==(const CapturedFrameError&, const CapturedFrameError&) = default;
};

// The bytes of a frame written as whitespace-separated hexadecimal bytes
// ("10 40 0e 04"); each may carry a leading "+" and digits of either case.
kestrun::expected<Bytes, CapturedFrameError> captured_frame_bytes(std::string_view text);

// Plays the script as readings on its own broadcast. Not locked inside: the
// device session calls next_frame under its own lock; subscribe may come
// from any task.
class SimulatedHeartRate {
 public:
  explicit SimulatedHeartRate(std::vector<Bytes> frames);

  // Plays the frame of `step` (the script wraps every 60 steps); the same
  // step twice in a row plays once.
  void next_frame(std::uint64_t step);
  // Sees the readings sent from now on.
  runtime::BroadcastReceiver<HeartRateReading> subscribe() const { return readings_.subscribe(); }

  std::optional<std::uint64_t> last_step() const { return last_step_; }

 private:
  std::optional<std::uint64_t> last_step_;
  std::vector<Bytes> frames_;
  runtime::BroadcastSender<HeartRateReading> readings_;
};

// The source over the captured script.
SimulatedHeartRate simulated_heart_rate_frames();

}  // namespace kestrun::hardware
