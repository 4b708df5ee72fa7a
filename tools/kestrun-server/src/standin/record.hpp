// The record of a stand-in run: one JSON line per event (start, listening,
// probes, connections, messages received and sent, drops, removals, exit),
// each line written by one write so that a killed server leaves only whole
// lines. Session tokens and tickets never reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"

namespace kestrun::standin {

// What stands in the record for a session token or a ticket.
inline constexpr std::string_view MASKED = "<masked>";

// The fields of one line after "ms", "tick" and "event".
class RecordLine {
 public:
  explicit RecordLine(std::string_view event) : event_(event) {}

  RecordLine& field(std::string_view key, std::uint64_t value);
  RecordLine& field(std::string_view key, std::int64_t value);
  RecordLine& field(std::string_view key, int value) { return field(key, static_cast<std::int64_t>(value)); }
  RecordLine& field(std::string_view key, double value);
  RecordLine& field(std::string_view key, bool value);
  RecordLine& field(std::string_view key, std::string_view text);
  RecordLine& field(std::string_view key, const char* text) { return field(key, std::string_view(text)); }
  // A value that is JSON text already.
  RecordLine& json(std::string_view key, std::string_view json_text);

  std::string_view event() const { return event_; }
  const std::string& fields() const { return fields_; }

 private:
  void key(std::string_view key);
  std::string event_;
  std::string fields_;
};

class Record {
 public:
  // Records nothing.
  Record() = default;
  // Appends to the file, creating it (owner-only) when missing.
  static expected<Record, std::string> open(const std::filesystem::path& path);

  Record(Record&& other) noexcept;
  Record& operator=(Record&& other) noexcept;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();

  bool active() const { return fd_ >= 0; }
  // "ms" counts from the record's opening; a tick of none is null.
  void write(const RecordLine& line, std::optional<std::uint64_t> tick);

 private:
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_{};
  bool failed_ = false;
};

// The message as JSON, with `session_token` and `ticket` masked.
std::string masked_json(const protocol::ClientMessage& message);
// The message as JSON, with a `Joined` session token masked and its route
// points left out (the line says how many there were).
std::string masked_json(const protocol::ServerMessage& message);

}  // namespace kestrun::standin
