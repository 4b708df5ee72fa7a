/*
 * Checks logging from the settings to the finished line: which events a filter setting lets
 * through, how level, target, message and fields become one line of text, and where events go. The
 * formatting tests give a Logger its settings, an output that collects lines and a clock fixed at
 * one instant, so whole lines can be compared exactly. The free logging functions take no logger;
 * their tests open a Capture, which keeps events as records while it lives. Installing the logger
 * of the process works once, so that test runs in a child process.
 */
#include "kestrun/runtime/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kestrun/testing/scoped_env.hpp"

namespace {

// A value with its own formatter, as the record types of other libraries have.
struct Speed {
  double kmh;
};

// A value with a text(), as the error types have.
struct Refusal {
  // Contains spaces, so this text comes out in quotes when it is a field's value.
  std::string text() const { return "trainer is not connected"; }
};

}  // namespace

// Takes parse() from the formatter for double, so only format() has to be written.
template <>
struct fmt::formatter<Speed> : fmt::formatter<double> {
  // A template on the context, so it works with whichever output the caller formats into.
  template <class Context>
  auto format(const Speed& speed, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}km/h", speed.kmh);
  }
};

namespace kestrun::log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kestrun::testing::ScopedEnv;

// The 789ns show that the time is cut to microseconds and not rounded: .123456789 is printed as
// .123456, where rounding would give .123457.
const system_clock::time_point kFixed =
    sys_days{year{2026} / 12 / 16} + 15h + 56min + 0s + 123456us + 789ns;

// Collects a logger's lines.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  // The callable keeps a pointer to this object, so a Lines must outlive the loggers it is given
  // to. It may be called from several threads at once, hence the lock, and it copies the line out
  // of the view it gets.
  Logger::Output output() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

Logger::WallClock fixed_clock() {
  return [] { return kFixed; };
}

// Sends one event through a logger of its own and gives back the line. If the event was filtered
// out or gave more than one line, the result is a marker such as "<0 lines>", so a comparison
// fails with the count in view.
std::string one_line(Settings settings, Level level, std::string_view target,
                     std::string_view message, Fields fields) {
  // Declared before the logger, whose output points at it.
  Lines lines;
  const Logger logger(std::move(settings), lines.output(), fixed_clock());
  logger.event(level, target, message, fields);
  return lines.lines.size() == 1 ? lines.lines[0] : "<" + std::to_string(lines.lines.size()) + " lines>";
}

std::string plain(Level level, std::string_view message, Fields fields = {}) {
  // The lowest level as filter, so the helper gives a line for any level under test.
  Settings settings{.filter = *Filter::parse("trace"), .colour = false};
  return one_line(settings, level, "kestrun_client::core", message, fields);
}

struct ColourCase {
  const char* name;
  // Unset and empty are separate cases with the same result: an empty value does not turn colours
  // off.
  const char* no_color;  // null: unset
  std::string expected;
};

// GoogleTest finds this by its name and uses it to show the parameter; without it a failure would
// print the raw bytes of the struct.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << "NO_COLOR " << c.name; }

class LineFormat : public ::testing::TestWithParam<ColourCase> {};

TEST_P(LineFormat, ExactLineFromTheEnvironment) {
  const ColourCase& c = GetParam();
  const ScopedEnv no_color("NO_COLOR", c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt);
  // Cleared so that a setting in the caller's own environment cannot filter the line away.
  const ScopedEnv filter("KESTRUN_LOG", std::nullopt);
  const std::filesystem::path path = "/x";
  const std::string error = "no such file";
  EXPECT_EQ(one_line(Settings::from_environment(), Level::Info, "kestrun_client::core",
                     "ride started", {{"path", path}, {"error", error}}),
            c.expected);
}

// The same text as the plain line with terminal codes around its parts: time, target and the
// equals sign are dim, the level is green and field names are italic. The message and the values
// carry no codes. The error text has spaces and so stands in quotes, the path does not.
const std::string kColoured =
    "\x1b[2m2026-12-16T15:56:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
    "\x1b[2mkestrun_client::core:\x1b[0m ride started "
    "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m/x \x1b[3merror\x1b[0m\x1b[2m=\x1b[0m\"no such file\"";
const std::string kPlain =
    "2026-12-16T15:56:00.123456Z  INFO kestrun_client::core: ride started path=/x "
    "error=\"no such file\"";

// The generated test names come from the name member, which must therefore be a valid and unique
// test name.
INSTANTIATE_TEST_SUITE_P(NoColor, LineFormat,
                         ::testing::Values(ColourCase{"unset", nullptr, kColoured},
                                           ColourCase{"empty", "", kColoured},
                                           ColourCase{"one", "1", kPlain}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineFormat, LevelsTakeFiveColumns) {
  const std::string prefix = "2026-12-16T15:56:00.123456Z ";
  // Shorter names are padded on the left, so a line at Info or Warn has two spaces after the time
  // and the targets line up.
  EXPECT_EQ(plain(Level::Trace, "m"), prefix + "TRACE kestrun_client::core: m");
  EXPECT_EQ(plain(Level::Debug, "m"), prefix + "DEBUG kestrun_client::core: m");
  EXPECT_EQ(plain(Level::Info, "m"), prefix + " INFO kestrun_client::core: m");
  EXPECT_EQ(plain(Level::Warn, "m"), prefix + " WARN kestrun_client::core: m");
  EXPECT_EQ(plain(Level::Error, "m"), prefix + "ERROR kestrun_client::core: m");
}

TEST(LineFormat, ColouredLevels) {
  Settings settings{.filter = *Filter::parse("trace"), .colour = true};
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
      {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
      {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, coloured] : cases) {
    // The padding space lies inside the coloured part: the colour starts before " INFO", not after
    // its space. The reset must follow the name directly.
    EXPECT_THAT(one_line(settings, level, "t", "m", {}),
                ::testing::HasSubstr(" " + coloured + "\x1b[0m "));
  }
}

TEST(LineFormat, EpochAndLeapDayTimestamps) {
  Lines lines;
  const std::vector<system_clock::time_point> times = {
      system_clock::time_point{},
      sys_days{year{2028} / 2 / 29} + 23h + 59min + 59s + 999999us,
  };
  for (const auto at : times) {
    // A new logger for each time, since the clock is handed over at construction; the lines still
    // gather in one place. The default filter is enough here because the events are at Info.
    const Logger logger(Settings{.filter = {}, .colour = false}, lines.output(), [at] { return at; });
    logger.event(Level::Info, "t", "m", {});
  }
  EXPECT_THAT(lines.lines, ElementsAre("1970-01-01T00:00:00.000000Z  INFO t: m",
                                       "2028-02-29T23:59:59.999999Z  INFO t: m"));
}

// The part of a line after the message.
std::string fields_of(Fields fields) {
  // Cuts off the known start of the line so that a test can compare the fields alone. A line that
  // starts otherwise comes back whole inside a marker, which shows what was wrong with it.
  const std::string line = plain(Level::Info, "m", fields);
  const std::string prefix = "2026-12-16T15:56:00.123456Z  INFO kestrun_client::core: m ";
  return line.starts_with(prefix) ? line.substr(prefix.size()) : "<bad line: " + line + ">";
}

TEST(LineFormat, FieldValues) {
  EXPECT_EQ(fields_of({{"n", -3}}), "n=-3");
  EXPECT_EQ(fields_of({{"n", 42u}}), "n=42");
  // The largest unsigned 64-bit number does not fit a signed one, so it must not pass through
  // std::int64_t on its way to the text.
  EXPECT_EQ(fields_of({{"n", std::uint64_t{18446744073709551615u}}}), "n=18446744073709551615");
  EXPECT_EQ(fields_of({{"n", std::int64_t{INT64_MIN}}}), "n=-9223372036854775808");
  // A byte is written as a number and not as the character with that code.
  EXPECT_EQ(fields_of({{"b", std::uint8_t{255}}}), "b=255");
  EXPECT_EQ(fields_of({{"x", 0.1}}), "x=0.1");
  EXPECT_EQ(fields_of({{"x", 250.0}}), "x=250");
  // One half is exact in both float and double, so widening adds no stray digits.
  EXPECT_EQ(fields_of({{"x", 0.5f}}), "x=0.5");
  EXPECT_EQ(fields_of({{"x", std::nan("")}}), "x=nan");
  EXPECT_EQ(fields_of({{"ok", true}, {"no", false}}), "ok=true no=false");

  const std::string text = "abc";
  EXPECT_EQ(fields_of({{"t", text}}), "t=abc");
  // An empty value is written as a pair of quotes, so that it can be seen to be there.
  EXPECT_EQ(fields_of({{"t", ""}}), "t=\"\"");
  EXPECT_EQ(fields_of({{"t", std::string_view("two words")}}), "t=\"two words\"");
  // Quotes inside the text put the value in quotes and are escaped there.
  EXPECT_EQ(fields_of({{"t", "say \"hi\""}}), "t=\"say \\\"hi\\\"\"");
  // A backslash alone neither brings quotes nor gets doubled.
  EXPECT_EQ(fields_of({{"t", "back\\slash"}}), "t=back\\slash");
  EXPECT_EQ(fields_of({{"t", "a\nb\tc\x1b[31m"}}), "t=\"a\\nb\\tc\\u{1b}[31m\"");
  // Letters outside ASCII are printable text and pass unchanged.
  EXPECT_EQ(fields_of({{"t", "z\u00fcrich"}}), "t=z\u00fcrich");
  EXPECT_EQ(fields_of({{"path", std::filesystem::path("/tmp/with space")}}),
            "path=\"/tmp/with space\"");
  EXPECT_EQ(fields_of({{"speed", Speed{12.5}}}), "speed=12.5km/h");
  EXPECT_EQ(fields_of({{"error", Refusal{}}}), "error=\"trainer is not connected\"");
}

TEST(LineFormat, MessagesStayOnOneLine) {
  // Line breaks and control characters are escaped as in fields, but the message gets no quotes,
  // even with spaces in it.
  EXPECT_EQ(plain(Level::Warn, "first\nsecond\r\x1b[2J"),
            "2026-12-16T15:56:00.123456Z  WARN kestrun_client::core: first\\nsecond\\r\\u{1b}[2J");
  // With an empty message the fields follow the target after a single space.
  EXPECT_EQ(plain(Level::Warn, "", {{"k", 1}}),
            "2026-12-16T15:56:00.123456Z  WARN kestrun_client::core: k=1");
}

struct FilterCase {
  const char* setting;  // null: unset
  Level level;
  const char* target;
  bool enabled;
};

// Shows an unset setting by a word, since streaming a null char pointer is undefined.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << (c.setting ? c.setting : "<unset>") << " " << level_name(c.level) << " " << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Decides) {
  const FilterCase& c = GetParam();
  // Even a setting that cannot be parsed gives a usable filter, so there is no error to check
  // here.
  EXPECT_EQ(Filter::from_setting(c.setting).enabled(c.level, c.target), c.enabled);
}

// One bad directive spoils the whole setting: "debug,loud" denies Debug, as the default does. In
// "kestrun_client::shell=debug,warn" the bare level is the default for other targets, so Info
// passes for the shell but not for the core. When two directives match, as for
// kestrun_client::core::ride, the longer target decides, whatever the order. Of two with the same
// target, or two bare levels, the later one holds.
INSTANTIATE_TEST_SUITE_P(
    Settings, FilterTable,
    ::testing::Values(
        // Unset and unparseable: info and above, every target.
        FilterCase{nullptr, Level::Info, "kestrun_client::core", true},
        FilterCase{nullptr, Level::Debug, "kestrun_client::core", false},
        FilterCase{nullptr, Level::Error, "anything", true},
        FilterCase{"garbage", Level::Info, "kestrun_client::core", true},
        FilterCase{"garbage", Level::Debug, "kestrun_client::core", false},
        FilterCase{"", Level::Info, "t", true},
        FilterCase{"", Level::Debug, "t", false},
        FilterCase{"debug,loud", Level::Debug, "t", false},
        FilterCase{"kestrun_client:core=debug", Level::Debug, "kestrun_client:core", false},
        FilterCase{"=debug", Level::Debug, "t", false},
        FilterCase{"kestrun_client::=debug", Level::Debug, "kestrun_client::core", false},
        FilterCase{"kestrun client=debug", Level::Debug, "kestrun client", false},
        // A bare level.
        FilterCase{"debug", Level::Debug, "kestrun_client::core", true},
        FilterCase{"debug", Level::Trace, "kestrun_client::core", false},
        FilterCase{"WARN", Level::Info, "t", false},
        FilterCase{"WARN", Level::Warn, "t", true},
        FilterCase{"debug,", Level::Debug, "t", true},
        FilterCase{"debug,info", Level::Debug, "t", false},
        FilterCase{"off", Level::Error, "t", false},
        // Targets and a default.
        FilterCase{"kestrun_client::shell=debug,warn", Level::Debug, "kestrun_client::shell", true},
        FilterCase{"kestrun_client::shell=debug,warn", Level::Debug, "kestrun_client::shell::menu",
                   true},
        FilterCase{"kestrun_client::shell=debug,warn", Level::Trace, "kestrun_client::shell", false},
        FilterCase{"kestrun_client::shell=debug,warn", Level::Info, "kestrun_client::core", false},
        FilterCase{"kestrun_client::shell=debug,warn", Level::Warn, "kestrun_client::core", true},
        FilterCase{"kestrun_client::shell=debug,warn", Level::Info, "kestrun_client", false},
        FilterCase{" kestrun_client::shell = debug , warn ", Level::Debug, "kestrun_client::shell",
                   true},
        // A target matches at "::" boundaries only.
        FilterCase{"kestrun_client=debug", Level::Debug, "kestrun_client", true},
        FilterCase{"kestrun_client=debug", Level::Debug, "kestrun_client::core", true},
        FilterCase{"kestrun_client=debug", Level::Debug, "kestrun_clientx", false},
        FilterCase{"kestrun_client=debug", Level::Info, "kestrun_clientx", true},
        FilterCase{"kestrun_client=debug", Level::Debug, "kestrun", false},
        FilterCase{"kestrun_client=debug", Level::Debug, "kestrun_client:core", false},
        // The most specific directive wins, in either order; a repeated one replaces.
        FilterCase{"kestrun_client=error,kestrun_client::core=trace", Level::Trace,
                   "kestrun_client::core::ride", true},
        FilterCase{"kestrun_client::core=trace,kestrun_client=error", Level::Trace,
                   "kestrun_client::core", true},
        FilterCase{"kestrun_client=error,kestrun_client::core=trace", Level::Warn,
                   "kestrun_client::shell", false},
        FilterCase{"kestrun_client=off", Level::Error, "kestrun_client::core", false},
        FilterCase{"kestrun_client=off", Level::Info, "kestrun_server", true},
        FilterCase{"kestrun_client=debug,kestrun_client=error", Level::Warn, "kestrun_client", false},
        FilterCase{"kestrun_client=debug,kestrun_client=error", Level::Error, "kestrun_client",
                   true}));

TEST(Filter, SettingComesFromKestrunLog) {
  // Must be set before from_environment() reads it on the next line.
  const ScopedEnv filter("KESTRUN_LOG", "kestrun_client=debug");
  const Settings settings = Settings::from_environment();
  EXPECT_TRUE(settings.filter.enabled(Level::Debug, "kestrun_client::core"));
  EXPECT_FALSE(settings.filter.enabled(Level::Debug, "kestrun_server"));
}

TEST(Logger, FilteredEventsAreNotFormatted) {
  // Counts through a pointer because text() is const and the count has to be read from outside the
  // value.
  struct Counted {
    int* count;
    std::string text() const {
      ++*count;
      return "x";
    }
  };
  int formatted = 0;
  int clock_reads = 0;
  Lines lines;
  const Logger logger(Settings{.filter = {}, .colour = false}, lines.output(), [&clock_reads] {
    ++clock_reads;
    return kFixed;
  });
  // The level is tested before anything else is done: a dropped event costs neither a call of
  // text() nor a reading of the clock. The Info event below then costs exactly one of each.
  logger.event(Level::Debug, "t", "hidden", {{"v", Counted{&formatted}}});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(clock_reads, 0);
  EXPECT_THAT(lines.lines, IsEmpty());
  logger.event(Level::Info, "t", "shown", {{"v", Counted{&formatted}}});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(clock_reads, 1);
  EXPECT_THAT(lines.lines, ElementsAre("2026-12-16T15:56:00.123456Z  INFO t: shown v=x"));
}

TEST(Capture, KeepsLevelTargetMessageAndFields) {
  // Works without init(): while it is open, events down to Debug are recorded here.
  const Capture capture;
  const std::filesystem::path path = "/data/devices.json";
  log::warn("kestrun_client::store", "could not save the devices",
            {{"path", path}, {"error", Refusal{}}, {"tries", 3}, {"ratio", 0.5}, {"kept", true}});
  log::debug("kestrun_client::core", "quiet");
  // Takes a record without fields, with a level and target chosen at run time, and it lands in the
  // same capture.
  emit(Level::Error, "glib", "a foreign record");

  const std::vector<Record> records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  const Record& saved = records[0];
  EXPECT_EQ(saved.level, Level::Warn);
  EXPECT_EQ(saved.target, "kestrun_client::store");
  EXPECT_EQ(saved.message, "could not save the devices");
  ASSERT_EQ(saved.fields.size(), 5u);
  EXPECT_EQ(saved.fields[0].first, "path");
  // The path is stored as a string, so the record does not depend on the path object.
  EXPECT_EQ(saved.fields[0].second, FieldValue{std::string("/data/devices.json")});
  EXPECT_EQ(saved.field_text("error"), "trainer is not connected");
  // Type and number must both match: an int is stored as std::int64_t, while 0.5 stays a double
  // and is not turned into text.
  EXPECT_EQ(*saved.field("tries"), FieldValue{std::int64_t{3}});
  EXPECT_EQ(*saved.field("ratio"), FieldValue{0.5});
  EXPECT_EQ(saved.field_text("kept"), "true");
  // An unknown name gives a null pointer, so a caller must check before dereferencing when the
  // field may be absent.
  EXPECT_EQ(saved.field("missing"), nullptr);

  EXPECT_EQ(records[1].level, Level::Debug);
  EXPECT_EQ(records[2].level, Level::Error);
  EXPECT_EQ(records[2].target, "glib");
  EXPECT_EQ(records[2].message, "a foreign record");
  EXPECT_THAT(records[2].fields, IsEmpty());
}

TEST(Capture, LowestLevelAndLifetime) {
  // Held in an optional so that the test can end its life before the function returns.
  std::optional<Capture> all(std::in_place);
  {
    // Two captures are open at once and both receive events, each by its own lowest level. This
    // one keeps "two" alone, while the outer one gets "one", "two" and later "three".
    const Capture warnings(Level::Warn);
    log::info("t", "one");
    log::warn("t", "two");
    ASSERT_EQ(warnings.records().size(), 1u);
    EXPECT_EQ(warnings.records()[0].message, "two");
  }
  log::info("t", "three");
  EXPECT_EQ(all->records().size(), 3u);
  all->clear();
  EXPECT_THAT(all->records(), IsEmpty());
  // An open capture without a lowest level makes even Trace count as enabled, though no logger is
  // set up here.
  EXPECT_TRUE(enabled(Level::Trace, "t"));
  all.reset();
  // With the last capture gone this event has nowhere to go, and logging it must not touch the
  // destroyed object.
  log::info("t", "unseen");
}

TEST(Capture, ManyThreadsLogAtOnce) {
  const Capture capture;
  Lines lines;
  const Logger logger(Settings{.filter = {}, .colour = false}, lines.output(), fixed_clock());
  constexpr int kThreads = 4;
  constexpr int kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, since it changes while the threads run.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kEvents; ++i) {
        log::info("t", "event", {{"thread", t}, {"i", i}});
        logger.event(Level::Info, "t", "event", {{"thread", t}, {"i", i}});
      }
    });
  }
  // Joined before the results are read, because the lines are looked at below without their mutex.
  for (auto& thread : threads) thread.join();
  const std::vector<Record> records = capture.records();
  // Four threads with 500 events each make 2000, and the capture and the logger must both have
  // them.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEvents));
  EXPECT_EQ(lines.lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  // Each thread's events arrive in its own order.
  std::vector<std::int64_t> next(kThreads, 0);
  for (const Record& record : records) {
    const auto thread = std::get<std::int64_t>(*record.field("thread"));
    // Holds the next number due from each thread. Records of different threads may mix freely, but
    // within one thread i must run 0, 1, 2 and so on, so a lost, doubled or swapped event shows
    // up.
    EXPECT_EQ(std::get<std::int64_t>(*record.field("i")), next[thread]++);
  }
}

// init() changes the process for good, so it runs in a child process.
int init_checks() {
  // Static because the installed logger keeps a pointer to them and can still be called after this
  // function has returned.
  static Lines first;
  static Lines second;
  std::string problems;
  // Gathers failures and goes on, so one run of the child reports them together.
  auto check = [&problems](bool ok, const char* what) {
    if (!ok) problems += std::string(what) + "; ";
  };
  // Has to come before the first init(), which cannot be taken back.
  check(!enabled(Level::Error, "t"), "nothing before init");
  check(init(Settings{.filter = *Filter::parse("warn"), .colour = false}, first.output(),
             fixed_clock()),
        "first init installs");
  // Asks for a lower level and another output, so if it took effect the Info event below would
  // show it.
  check(!init(Settings{.filter = *Filter::parse("trace"), .colour = false}, second.output(),
              fixed_clock()),
        "second init refused");
  check(!init(), "init from the environment refused");
  log::info("kestrun_client::core", "filtered by the first settings");
  log::warn("kestrun_client::core", "kept", {{"n", 1}});
  // A message logged through spdlog itself must arrive in the installed logger under the target
  // "spdlog", subject to the same filter: Debug lies below warn and is dropped.
  spdlog::warn("from a library: {}", 7);
  spdlog::debug("below the filter");
  // Of the four events two are left, in the order they were logged. The exact list also rules out
  // a line being written twice.
  check(first.lines == std::vector<std::string>{
                           "2026-12-16T15:56:00.123456Z  WARN kestrun_client::core: kept n=1",
                           "2026-12-16T15:56:00.123456Z  WARN spdlog: from a library: 7"},
        "lines of the first logger");
  check(second.lines.empty(), "second logger unused");
  if (!problems.empty()) {
    // Written to standard error because that is the stream a death test matches against.
    std::fprintf(stderr, "failed: %s\n", problems.c_str());
    return 1;
  }
  std::fprintf(stderr, "init checks passed\n");
  return 0;
}

TEST(InitDeathTest, SecondInitIsIgnoredAndSpdlogIsRouted) {
  // This style runs the test binary afresh for the child instead of going on from a fork, so what
  // earlier tests did to the process is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both the exit code and the text must fit, so a child that ends early with code 0 does not
  // pass.
  EXPECT_EXIT(std::exit(init_checks()), ::testing::ExitedWithCode(0), "init checks passed");
}

}  // namespace
}  // namespace kestrun::log
