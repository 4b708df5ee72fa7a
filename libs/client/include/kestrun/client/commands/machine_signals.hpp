// The machine's signals for the page's choice of graphics level: the total
// memory from /proc/meminfo, and no GPU name in this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/wire/record.hpp"

namespace kestrun::client {

struct MachineSignals {
  std::optional<std::string> gpu;
  std::optional<double> memory_gb;  // gibibytes, unrounded

  static constexpr auto json = wire::record("MachineSignals", wire::field("gpu", &MachineSignals::gpu),
                                            wire::field("memory_gb", &MachineSignals::memory_gb));
  friend bool operator==(const MachineSignals&, const MachineSignals&) = default;
};

// The MemTotal value of meminfo text in kibibytes; none when the line is
// missing, zero, not an unsigned decimal ("+" allowed) or beyond 64 bits.
std::optional<std::uint64_t> mem_total_kib(std::string_view meminfo);

// Reads the file; an unreadable one gives no memory.
MachineSignals probe_machine_signals(const std::filesystem::path& meminfo);

}  // namespace kestrun::client
