// The machine's signals for the page's choice of graphics level: the total
// memory from /proc/meminfo, whether the page is painted on the processor,
// and no GPU name in this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/base/environment.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

struct MachineSignals {
  std::optional<std::string> gpu;
  std::optional<double> memory_gb;  // gibibytes, unrounded
  // The web view masks its GL renderer's name, so the page cannot tell a
  // software renderer itself.
  bool cpu_painting = false;

  static constexpr auto json = wire::record("MachineSignals", wire::field("gpu", &MachineSignals::gpu),
                                            wire::field("memory_gb", &MachineSignals::memory_gb),
                                            wire::field("cpu_painting", &MachineSignals::cpu_painting));
  friend bool operator==(const MachineSignals&, const MachineSignals&) = default;
};

// The MemTotal value of meminfo text in kibibytes; none when the line is
// missing, zero, not an unsigned decimal ("+" allowed) or beyond 64 bits.
std::optional<std::uint64_t> mem_total_kib(std::string_view meminfo);

// Whether GL draws on the processor: LIBGL_ALWAYS_SOFTWARE set to a yes
// word as Mesa reads it ("1", "y", "yes", "t", "true"), or no render node
// (renderD*) in `dri`.
bool paints_on_cpu(const std::optional<std::string>& libgl_always_software, const std::filesystem::path& dri);

// Reads meminfo (an unreadable one gives no memory), the environment and
// the render nodes' folder.
MachineSignals probe_machine_signals(const std::filesystem::path& meminfo, const EnvLookup& env,
                                     const std::filesystem::path& dri);

}  // namespace kestrun::client
