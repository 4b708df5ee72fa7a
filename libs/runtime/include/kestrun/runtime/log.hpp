// The process-wide structured logger: one line per event on standard output,
// filtered by KESTRUN_LOG, coloured unless NO_COLOR is set non-empty.
//
// Line format (fields in call order, colour codes left out):
//
//   2026-12-16T15:56:00.123456Z  INFO kestrun_client::core: ride started path=/x error="no such file"
//
// - UTC timestamp with microseconds, then the level right-aligned in five
//   columns (TRACE, DEBUG, " INFO", " WARN", ERROR), the target and ":",
//   the message, and each field as name=value;
// - a text value is written bare unless it is empty or holds a space, a
//   control character or a '"'; then it is quoted, with \" \\ \n \r \t and
//   \u{1b}-style escapes. Control characters of messages and targets are
//   escaped the same way, so an event is always one line;
// - integers in decimal, floats in their shortest round-trip form (fmt),
//   booleans as true/false;
// - with colour: the timestamp and target dimmed, the level coloured
//   (TRACE magenta, DEBUG blue, INFO green, WARN yellow, ERROR red), field
//   names italic and their "=" dimmed.
//
// KESTRUN_LOG holds directives joined by commas: a level ("debug") sets the
// level of every target, "target=level" that of a target and the targets
// below it ("kestrun_client" covers "kestrun_client::core", not
// "kestrun_clientx"); the longest matching target wins, later directives
// replace earlier ones for the same target. Levels: trace, debug, info,
// warn, error, off (any case). Unset, empty or not parseable: "info".
//
// Call sites: log::warn(target, "could not save", {{"path", p}, {"error", e}}).
// Field values are views of the arguments, valid for the call only; the
// filter is checked before anything is formatted.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace kestrun::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

namespace detail {

template <class T>
concept HasText = requires(const T& value) {
  { value.text() } -> std::convertible_to<std::string>;
};

template <class T>
concept Formattable = fmt::is_formattable<T>::value;

template <class T>
concept Scalar = std::is_arithmetic_v<T> || std::convertible_to<const T&, std::string_view> ||
                 std::same_as<T, std::filesystem::path>;

}  // namespace detail

// A field's value as the call site gives it: a view, formatted only when
// the event passes the filter.
class Value {
 public:
  // A value formatted on demand: a type with fmt support or a text().
  struct Deferred {
    const void* object;
    void (*append)(const void* object, std::string& out);
  };
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Deferred>;

  Value(std::string_view text) : value_(text) {}
  Value(const char* text) : value_(std::string_view(text != nullptr ? text : "")) {}
  Value(const std::string& text) : value_(std::string_view(text)) {}
  Value(const std::filesystem::path& path) : value_(std::string_view(path.native())) {}
  Value(bool flag) : value_(flag) {}
  // A lone char would otherwise pass as a bool or a number.
  Value(char) = delete;
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) : value_(static_cast<std::uint64_t>(number)) {}
  template <std::floating_point T>
  Value(T number) : value_(static_cast<double>(number)) {}
  template <class T>
    requires(!detail::Scalar<T> && (detail::HasText<T> || detail::Formattable<T>))
  Value(const T& object) : value_(Deferred{&object, &append_of<T>}) {}

  const Variant& get() const { return value_; }

 private:
  template <class T>
  static void append_of(const void* object, std::string& out) {
    const T& value = *static_cast<const T*>(object);
    if constexpr (detail::HasText<T>) {
      out += value.text();
    } else {
      fmt::format_to(std::back_inserter(out), "{}", value);
    }
  }

  Variant value_;
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// A level threshold per target, read from KESTRUN_LOG.
class Filter {
 public:
  // Info and above, every target.
  Filter() = default;
  // None when the text is not valid directives.
  static std::optional<Filter> parse(std::string_view text);
  // The variable's value (null when unset): its directives, or "info".
  static Filter from_setting(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  // Thresholds: a level's number, or kOff.
  static constexpr std::uint8_t kOff = 5;
  struct Directive {
    std::string target;
    std::uint8_t threshold;
  };
  std::uint8_t default_threshold_ = static_cast<std::uint8_t>(Level::Info);
  std::uint8_t lowest_threshold_ = static_cast<std::uint8_t>(Level::Info);
  // Longest target first, so the first match is the most specific.
  std::vector<Directive> directives_;
};

// What the environment asks of the logger.
struct Settings {
  Filter filter;
  bool colour = true;

  // KESTRUN_LOG and NO_COLOR (colour unless NO_COLOR is set non-empty).
  static Settings from_environment();
};

// A logger writing lines to one output. The process-wide one is made by
// init(); tests make their own with a fixed clock and a collecting output.
class Logger {
 public:
  // Gets each line without its line feed, from any thread.
  using Output = std::function<void(std::string_view line)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // No output: standard output; no clock: the system clock.
  explicit Logger(Settings settings, Output output = {}, WallClock clock = {});

  bool enabled(Level level, std::string_view target) const {
    return settings_.filter.enabled(level, target);
  }
  // Writes the event when it passes the filter.
  void event(Level level, std::string_view target, std::string_view message, Fields fields) const;

 private:
  Settings settings_;
  Output output_;
  WallClock clock_;
};

// Installs the process-wide logger from the environment, writing to
// standard output, and routes spdlog's default logger into it. Answers
// false and changes nothing when one is installed already.
bool init();
bool init(Settings settings, Logger::Output output = {}, Logger::WallClock clock = {});

// Whether an event would reach the installed logger or a capture.
bool enabled(Level level, std::string_view target);

// One event to the installed logger and the active captures.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

// A record from another library's logging, already formatted as text.
void emit(Level level, std::string_view target, std::string_view text);

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

// A field kept by a capture; deferred values are kept as their text.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;

  // The first field of that name, or null.
  const FieldValue* field(std::string_view name) const;
  // That field as the line shows it, unquoted ("/x", "3", "true").
  std::optional<std::string> field_text(std::string_view name) const;
};

// For tests: while alive, keeps every event of `lowest` and above from every
// target, whatever the installed logger's filter. Captures may overlap; each
// sees every event.
class Capture {
 public:
  explicit Capture(Level lowest = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  void clear();

 private:
  friend void event(Level, std::string_view, std::string_view, Fields);
  void keep(Record record);

  Level lowest_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace kestrun::log
