/*
 * Formats log events as single lines, filters them by level and target, and keeps copies for
 * captures. The free event() hands each event to the installed Logger, which applies its own
 * Filter, and then to every active Capture whose lowest level admits it. init() installs one
 * Logger for the rest of the process and routes spdlog's default logger into the same path.
 * Captures work with or without an installed Logger, and they see events that its filter drops.
 */
#include "kestrun/runtime/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kestrun::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Every name is five characters wide, so the targets after it line up.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters become escapes so that an event stays on one line and
// cannot send terminal codes; inside quotes '"' and '\' are escaped too.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
}

bool needs_quotes(std::string_view text) {
  // An empty value is written as "" so that it can be seen after the equals sign.
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // A backslash alone does not call for quotes; it is doubled only when something else in the
    // text does.
    return c == ' ' || c == '"' || is_control(c);
  });
}

void append_text_value(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          append_text_value(out, v);
        } else if constexpr (std::is_same_v<T, Value::Deferred>) {
          // Deferred text is rendered only now, after the filter has let the event through, and
          // then quoted like any other text.
          std::string text;
          v.append(v.object, text);
          append_text_value(out, text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.get());
}

// Makes an owned copy of a value, since a Record outlives the call whose string views it was built
// from. Deferred text is rendered here for the same reason.
FieldValue kept_value(const Value& value) {
  return std::visit(
      [](const auto& v) -> FieldValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<T, Value::Deferred>) {
          std::string text;
          v.append(v.object, text);
          return text;
        } else {
          return v;
        }
      },
      value.get());
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the time of day non-negative before the epoch:
  // one microsecond before it falls on the previous day at 23:59:59.999999.
  const auto micros = floor<microseconds>(at);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), time.subseconds().count());
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Turns a level name in any letter case into the lowest rank that passes, so "WARN" gives 3.
// Unknown names give nullopt.
std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", 5}};
  for (const auto& [name, threshold] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          // Only the input is lowered, so the names in the table must stay in lower case.
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return threshold;
    }
  }
  return std::nullopt;
}

// Segments of letters, digits, '_' and '-' joined by "::".
bool valid_target(std::string_view target) {
  while (true) {
    const auto end = target.find("::");
    const std::string_view segment = target.substr(0, end);
    // Catches an empty target as well as a leading, trailing or doubled separator: "net::" leaves
    // an empty segment after "net". A single colon, as in "a:b", fails the character test instead.
    if (segment.empty()) return false;
    for (const char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    target.remove_prefix(end + 2);
  }
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // The match must end at a segment boundary: "net" covers "net" and "net::tcp" but not "network".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

Logger::Output standard_output() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // The line arrives fully formatted, so the pattern prints the payload alone and the sink adds
  // the line ending.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  return [sink](std::string_view line) {
    const spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                                       spdlog::string_view_t(line.data(), line.size()));
    sink->log(msg);
  };
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // spdlog's critical level has no counterpart here and becomes Error.
    default: return Level::Error;
  }
}

// spdlog's default logger, for libraries that log through spdlog: its
// records go through emit() and so through our filter and format.
class FacadeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::off) return;
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    // The default logger that init() makes has an empty name, so its records carry the target
    // "spdlog".
    emit(from_spdlog(msg.level), name.empty() ? "spdlog" : name,
         std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Process-wide state, never destroyed, so that events from static
// destructors still find it.
std::atomic<const Logger*> installed{nullptr};
// Changed together with Captures::active under its mutex, but read without it, so that logging
// with no capture active takes no lock.
std::atomic<int> capture_count{0};

struct Captures {
  std::mutex mutex;
  std::vector<Capture*> active;
};

Captures& captures() {
  // Built on first use, so a Capture or an event in another file's static initialiser finds it
  // ready.
  static auto* state = new Captures;
  return *state;
}

}  // namespace

std::string_view level_name(Level level) { return trim(padded_level(level)); }

// Reads a comma-separated list of bare levels and target=level pairs; one bad item rejects the
// whole text. For "info,net=debug,net::tcp=off" the default is 2, the directives are net::tcp at 5
// and then net at 1, and the lowest threshold is 1.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Empty items are skipped, so a trailing comma does no harm, but a text with nothing except
    // commas and blanks is refused below.
    if (!item.empty()) {
      any = true;
      const auto equals = item.find('=');
      if (equals == std::string_view::npos) {
        const auto threshold = parse_threshold(item);
        if (!threshold) return std::nullopt;
        filter.default_threshold_ = *threshold;
      } else {
        const std::string_view target = trim(item.substr(0, equals));
        const auto threshold = parse_threshold(trim(item.substr(equals + 1)));
        if (!threshold || !valid_target(target)) return std::nullopt;
        const auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                       [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          // A repeated target keeps one entry, and the last level given wins, as it does for
          // repeated bare levels.
          same->threshold = *threshold;
        } else {
          filter.directives_.push_back({std::string(target), *threshold});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest target first, so the first directive that covers a target in enabled() is also the
  // most specific one.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  filter.lowest_threshold_ = filter.default_threshold_;
  for (const Directive& d : filter.directives_) {
    filter.lowest_threshold_ = std::min(filter.lowest_threshold_, d.threshold);
  }
  return filter;
}

Filter Filter::from_setting(const char* value) {
  if (value == nullptr) return Filter{};
  // A text that does not parse is treated like an unset variable: the default filter applies and
  // no error is reported.
  return parse(value).value_or(Filter{});
}

bool Filter::enabled(Level level, std::string_view target) const {
  const auto rank = static_cast<std::uint8_t>(level);
  // A quick way out: an event below every threshold cannot pass, so the directives need no scan.
  if (rank < lowest_threshold_) return false;
  for (const Directive& d : directives_) {
    // The first covering directive settles the answer, even when the default threshold would have
    // let the event through.
    if (covers(d.target, target)) return rank >= d.threshold;
  }
  return rank >= default_threshold_;
}

Settings Settings::from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return Settings{
      .filter = Filter::from_setting(std::getenv("KESTRUN_LOG")),
      .colour = no_color == nullptr || *no_color == '\0',
  };
}

// An empty output or clock stands for the default: standard output and the system clock.
Logger::Logger(Settings settings, Output output, WallClock clock)
    : settings_(std::move(settings)),
      output_(output ? std::move(output) : standard_output()),
      clock_(clock ? std::move(clock) : WallClock(&std::chrono::system_clock::now)) {}

void Logger::event(Level level, std::string_view target, std::string_view message,
                   Fields fields) const {
  // Checked again although callers may have asked the free enabled(), because that one also says
  // yes whenever a capture is active.
  if (!enabled(level, target)) return;
  const bool colour = settings_.colour;
  // The whole line is built first and handed over in one call, so the output never receives part
  // of an event.
  std::string line;
  line.reserve(96 + message.size());

  if (colour) line += kDim;
  append_timestamp(line, clock_());
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += level_colour(level);
  line += padded_level(level);
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += kDim;
  append_escaped(line, target, false);
  line += ':';
  if (colour) line += kReset;
  if (!message.empty()) {
    line += ' ';
    append_escaped(line, message, false);
  }
  // Fields follow the message as name=value. A port of 80 and a name of a b give: port=80 name="a
  // b".
  for (const Field& field : fields) {
    line += ' ';
    if (colour) {
      line += kItalic;
      append_escaped(line, field.name, false);
      line += kReset;
      line += kDim;
      line += '=';
      line += kReset;
    } else {
      append_escaped(line, field.name, false);
      line += '=';
    }
    append_value(line, field.value);
  }
  // No lock is held here, so an output must cope with calls from several threads at once.
  output_(line);
}

bool init() { return init(Settings::from_environment()); }

bool init(Settings settings, Logger::Output output, Logger::WallClock clock) {
  auto logger = std::make_unique<Logger>(std::move(settings), std::move(output), std::move(clock));
  const Logger* none = nullptr;
  // Only the first init() succeeds. A later one gets false, its logger is freed by the unique_ptr,
  // and spdlog's default logger stays as it was.
  if (!installed.compare_exchange_strong(none, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  // Lives as long as the process: other threads may be logging through it.
  static_cast<void>(logger.release());

  auto facade = std::make_shared<spdlog::logger>("", std::make_shared<FacadeSink>());
  // Lets every spdlog record through to the sink, leaving the decision to our own filter.
  facade->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(facade));
  return true;
}

bool enabled(Level level, std::string_view target) {
  // Any capture opens every level, since the captures' own lowest levels are compared only in
  // event().
  if (capture_count.load(std::memory_order_acquire) > 0) return true;
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (const Logger* logger = installed.load(std::memory_order_acquire)) {
    logger->event(level, target, message, fields);
  }
  if (capture_count.load(std::memory_order_acquire) == 0) return;
  Captures& state = captures();
  // Held for the whole loop, so a Capture cannot finish its destructor while an event is being
  // added to it. Deferred values are rendered under this lock too, so their append functions must
  // not log or create a Capture.
  const std::lock_guard lock(state.mutex);
  for (Capture* capture : state.active) {
    if (level < capture->lowest_) continue;
    Record record{level, std::string(target), std::string(message), {}};
    record.fields.reserve(fields.size());
    for (const Field& field : fields) {
      record.fields.emplace_back(std::string(field.name), kept_value(field.value));
    }
    capture->keep(std::move(record));
  }
}

void emit(Level level, std::string_view target, std::string_view text) {
  event(level, target, text, {});
}

// Gives the first field of that name, or null. The pointer refers into this Record and lasts no
// longer than its fields do.
const FieldValue* Record::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Strings come back raw, without the quotes and escapes of the printed line. A missing field gives
// nullopt, which differs from a field holding empty text.
std::optional<std::string> Record::field_text(std::string_view name) const {
  const FieldValue* value = field(name);
  if (value == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      *value);
}

Capture::Capture(Level lowest) : lowest_(lowest) {
  Captures& state = captures();
  const std::lock_guard lock(state.mutex);
  state.active.push_back(this);
  capture_count.fetch_add(1, std::memory_order_acq_rel);
}

Capture::~Capture() {
  Captures& state = captures();
  const std::lock_guard lock(state.mutex);
  // Waits on the same mutex as event(), so once the entry is gone no thread still uses this
  // object.
  std::erase(state.active, this);
  capture_count.fetch_sub(1, std::memory_order_acq_rel);
}

std::vector<Record> Capture::records() const {
  // Returns a copy taken under the capture's own mutex, so events arriving later do not change
  // what the caller holds.
  const std::lock_guard lock(mutex_);
  return records_;
}

void Capture::clear() {
  const std::lock_guard lock(mutex_);
  records_.clear();
}

void Capture::keep(Record record) {
  // Called from event() with the shared captures mutex already held, so code holding mutex_ must
  // never go on to take that one.
  const std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace kestrun::log
