// The shell's small parts: managed state, the application's folders, file
// drops, the file dialog's options, GLib's log and the recording event sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>

#include <map>
#include <thread>

#include "kestrun/runtime/log.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/dialog.hpp"
#include "kestrun/webshell/drop.hpp"
#include "kestrun/webshell/events.hpp"
#include "kestrun/webshell/glib_log.hpp"
#include "kestrun/webshell/paths.hpp"
#include "kestrun/webshell/state.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::webshell {
namespace {

using ::testing::ElementsAre;

// Notes its making and its drop in a shared log.
struct Noted {
  // The parameters hide the members of the same name. By the time the body runs, the name
  // parameter has been moved from, so the log line has to read this->name.
  Noted(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {
    log.push_back("made " + this->name);
  }
  ~Noted() { log.push_back("dropped " + name); }
  // A reference, written to by the destructor too: the tests declare the vector before the
  // registry so that it outlives the objects.
  std::vector<std::string>& log;
  std::string name;
};
// First and Second behave alike but are separate types, because the registry holds one object for
// each type.
struct First : Noted {
  using Noted::Noted;
};
struct Second : Noted {
  using Noted::Noted;
};

// A default-made handle returns an error here and does not throw.
TEST(AppHandle, AHandleOfNoApplicationDeliversNoEvent) {
  EXPECT_EQ(AppHandle().emit_json("snapshot", "null").error(), "no page is left to receive it");
}

TEST(StateRegistry, TheFirstRegistrationOfATypeWins) {
  std::vector<std::string> log;
  StateRegistry state;
  EXPECT_TRUE(state.emplace<First>(log, "a"));
  EXPECT_FALSE(state.emplace<First>(log, "b"));  // not even made
  // Unlike emplace, manage receives a finished object, so "made c" is logged. When it is refused,
  // its last owner goes away and "dropped c" follows.
  EXPECT_FALSE(state.manage(std::make_shared<First>(log, "c")));
  EXPECT_EQ(state.get<First>().name, "a");
  EXPECT_EQ(state.try_get<Second>(), nullptr);
  // "a" is still held at this point, so its drop is not in the log, and no entry for "b" shows
  // that emplace checks the type before constructing.
  EXPECT_THAT(log, ElementsAre("made a", "made c", "dropped c"));
}

TEST(StateRegistry, ObjectsAreDroppedNewestFirst) {
  std::vector<std::string> log;
  {
    StateRegistry state;
    state.emplace<First>(log, "first");
    state.emplace<Second>(log, "second");
    // Clears the two "made" entries so that only the drops are compared.
    log.clear();
  }
  EXPECT_THAT(log, ElementsAre("dropped second", "dropped first"));
}

TEST(StateRegistry, AbsorbingKeepsWhatWasThereFirst) {
  std::vector<std::string> log;
  StateRegistry early;
  early.emplace<First>(log, "early");
  StateRegistry later;
  later.emplace<First>(log, "later");
  later.emplace<Second>(log, "second");
  log.clear();
  // Both registries hold a First. The one already in early stays, the one from later is dropped
  // during the call, and Second, which early lacks, moves over.
  early.absorb(later);
  EXPECT_EQ(later.size(), 0u);
  EXPECT_EQ(early.get<First>().name, "early");
  EXPECT_EQ(early.get<Second>().name, "second");
  // No "made" and no "dropped second": the object itself changed registries and was not built
  // again.
  EXPECT_THAT(log, ElementsAre("dropped later"));
}

TEST(StateRegistry, ManyThreadsRegisterOneObjectOfAType) {
  StateRegistry state;
  std::vector<std::thread> threads;
  // Eight threads race with the values 0 to 7. Which one wins is open, so only the count is
  // checked.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&state, i] { state.emplace<int>(i); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(state.size(), 1u);
}

// An empty data or cache text means the resolver must return an error for that folder.
struct FolderCase {
  std::map<std::string, std::string> env;
  std::string data;
  std::string cache;
};

// The two folders are resolved separately: with only XDG_DATA_HOME set, data is found and cache is
// an error. A relative HOME is turned down just like a relative XDG value.
TEST(PathResolver, FoldersFollowXdgWithTheIdentifier) {
  const FolderCase cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/r"}},
       "/x/data/com.dovozudi.desktop", "/x/cache/com.dovozudi.desktop"},
      {{{"HOME", "/home/r"}}, "/home/r/.local/share/com.dovozudi.desktop", "/home/r/.cache/com.dovozudi.desktop"},
      // Empty and relative XDG values are not folders.
      {{{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "rel/cache"}, {"HOME", "/home/r"}},
       "/home/r/.local/share/com.dovozudi.desktop", "/home/r/.cache/com.dovozudi.desktop"},
      {{{"XDG_DATA_HOME", "/x/data"}}, "/x/data/com.dovozudi.desktop", ""},
      {{{"HOME", "relative"}}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // The lookup function stands in for the environment, so the cases neither read nor change the
    // variables of the test process.
    PathResolver paths("com.dovozudi.desktop", [&c](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      // An unset variable gives nullopt and one set to nothing gives an empty string. The resolver
      // must fall back to HOME for both.
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    auto data = paths.app_data_dir();
    auto cache = paths.app_cache_dir();
    EXPECT_EQ(data ? data->string() : "", c.data);
    EXPECT_EQ(cache ? cache->string() : "", c.cache);
    if (!data) {
      EXPECT_EQ(data.error().text(),
                "the application's data folder is unknown: neither XDG_DATA_HOME nor HOME names an absolute folder");
    }
    if (!cache) {
      EXPECT_EQ(cache.error().text(),
                "the application's cache folder is unknown: neither XDG_CACHE_HOME nor HOME names an absolute folder");
    }
  }
}

TEST(Drops, OnlyLocalFilesBecomePaths) {
  const std::vector<std::string> uris = {"file:///home/rider/Rides/morning%20ride.fit", "https://example.com/a.fit",
                                         "file://localhost/tmp/b.gpx", "file://elsewhere/tmp/c.gpx", "not a uri",
                                         "file:///tmp/%C3%BCber.tcx"};
  // Three of the six entries remain, in their order, with percent escapes decoded: %20 becomes a
  // space. A file URI passes with an empty host or localhost, not with another host. The expected
  // literal is split after \xbc because the b and e of "ber" are hex digits and would join the
  // escape.
  EXPECT_THAT(dropped_paths(uris),
              ElementsAre("/home/rider/Rides/morning ride.fit", "/tmp/b.gpx", "/tmp/\xc3\xbc" "ber.tcx"));
  EXPECT_EQ(wire::to_json_text(drop_payload({"/a b", "/c"})), R"({"paths":["/a b","/c"]})");
  // No paths gives an empty list, not null.
  EXPECT_EQ(wire::to_json_text(drop_payload({})), R"({"paths":[]})");
}

TEST(DialogOptions, ThePagesOptionsAreRead) {
  auto args = wire::parse_value(R"({"options": {"title": "Import a ride", "multiple": false, "directory": false,
      "filters": [{"name": "FIT, TCX, GPX", "extensions": ["fit", "FIT", "tcx"]}], "defaultPath": "/home/r"}})");
  ASSERT_TRUE(args.has_value());
  auto options = parse_open_options(*args);
  ASSERT_TRUE(options.has_value()) << options.error();
  // "fit" and "FIT" both stay: parsing neither folds case nor removes duplicates.
  EXPECT_EQ(*options, (OpenOptions{"Import a ride", false, false, {{"FIT, TCX, GPX", {"fit", "FIT", "tcx"}}}, "/home/r"}));

  // Arguments without an options member are accepted and give the defaults.
  auto none = parse_open_options(*wire::parse_value(R"({})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, OpenOptions{});
}

// The number 1 is not taken for true, and the filters text is the same whether the list, an entry
// or an extension is wrong.
TEST(DialogOptions, BrokenOptionsAreRefusedWithTheirReason) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "dialog.open takes an object {options}"},
      {R"({"options": 3})", "dialog.open: options must be an object"},
      {R"({"options": {"title": 5}})", "dialog.open: title must be a text"},
      {R"({"options": {"multiple": "yes"}})", "dialog.open: multiple must be true or false"},
      {R"({"options": {"directory": 1}})", "dialog.open: directory must be true or false"},
      {R"({"options": {"filters": {"name": "x"}}})", "dialog.open: filters must be a list of {name, extensions}"},
      {R"({"options": {"filters": [{"name": "x"}]}})", "dialog.open: filters must be a list of {name, extensions}"},
      {R"({"options": {"filters": [{"name": "x", "extensions": [1]}]}})",
       "dialog.open: filters must be a list of {name, extensions}"},
      {R"({"options": {"defaultPath": false}})", "dialog.open: defaultPath must be a text"},
  };
  for (const auto& [text, error] : cases) {
    // Each text is valid JSON, so the error comes from reading the options and not from the
    // parser.
    auto options = parse_open_options(*wire::parse_value(text));
    ASSERT_FALSE(options.has_value()) << text;
    EXPECT_EQ(options.error(), error) << text;
  }
}

// The flag decides the shape: false gives a bare path and true gives a list. An empty choice is
// null either way, so a caller that asked for several must check for null first.
TEST(DialogOptions, TheAnswerIsNullAPathOrAList) {
  EXPECT_EQ(wire::to_json_text(chosen_paths({}, false)), "null");
  EXPECT_EQ(wire::to_json_text(chosen_paths({}, true)), "null");
  EXPECT_EQ(wire::to_json_text(chosen_paths({"/a.fit"}, false)), R"("/a.fit")");
  EXPECT_EQ(wire::to_json_text(chosen_paths({"/a.fit", "/b.fit"}, true)), R"(["/a.fit","/b.fit"])");
}

TEST(GlibLog, GlibMessagesBecomeLoggerEventsUnderTheirDomain) {
  route_glib_log();
  // Routing twice must be harmless: each message below is expected exactly once.
  route_glib_log();
  // Captures from Debug up, otherwise the last of the four messages would be missing.
  log::Capture capture(log::Level::Debug);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "no theme %s", "Adwaita-dark");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "plain");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "detail");
  std::vector<std::string> seen;
  for (const auto& record : capture.records()) {
    // Keeps records of other loggers out of the exact comparison.
    if (record.target.starts_with("glib")) {
      seen.push_back(std::string(log::level_name(record.level)) + " " + record.target + " " + record.message);
    }
  }
  // GLib's MESSAGE level maps to INFO and CRITICAL to ERROR. A message without a domain goes to
  // plain "glib", with no trailing separator.
  EXPECT_THAT(seen, ElementsAre("WARN glib::Gtk no theme Adwaita-dark", "INFO glib plain",
                                "ERROR glib::GLib-GIO assertion failed", "DEBUG glib::WebKit detail"));
  EXPECT_EQ(glib_log_target(""), "glib");
}

TEST(RecordingEvents, EventsFromManyThreadsAreAllKept) {
  RecordingEvents events;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&events, i] {
      // Threads 0 and 2 send "snapshot", 1 and 3 send "heart_rate", 50 each: 100 for each name and
      // 200 in all. A lost event would lower these counts.
      for (int n = 0; n < 50; ++n) events.emit(i % 2 == 0 ? "snapshot" : "heart_rate", wire::Value(n));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(events.events().size(), 200u);
  EXPECT_EQ(events.payloads("snapshot").size(), 100u);
  // A name that was not emitted gives an empty list.
  EXPECT_TRUE(events.payloads("ride_ended").empty());
}

}  // namespace
}  // namespace kestrun::webshell
