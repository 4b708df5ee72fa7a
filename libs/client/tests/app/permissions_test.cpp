// The grant table of the shell's operations and the origin test.
#include "kestrun/client/app/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace kestrun::client;

// Checks which shell operations the app's page may call, and which page addresses count as the
// app's own. The tests start from the manifests, which list the operations of a facility with its
// default set, then check the table resolved from them, then the decisions made for a caller's
// operation, page and window label. The counts tie these together: the default sets sum to 92, and
// three extra grants make the 95 entries. An operation's facility is the part of its name before
// the first dot, so a name without a dot would be its own facility.
std::string facility_of(std::string_view op) { return std::string(op.substr(0, op.find('.'))); }

// The pairs are the listed operations and the size of the default set. Adding or removing an
// operation means changing its facility's pair here.
TEST(Manifests, ListEveryOperationOfTheElevenFacilities) {
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"app", {16, 8}},     {"event", {4, 4}},   {"image", {5, 5}},     {"menu", {22, 22}},
      {"path", {8, 8}},     {"resources", {1, 1}}, {"tray", {12, 12}},  {"webview", {18, 4}},
      {"window", {79, 28}}, {"dialog", {5, 0}},  {"updater", {4, 0}},
  };
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
  std::set<std::string_view> all;
  for (const auto& manifest : permission_manifests()) {
    counts[std::string(manifest.facility)] = {manifest.operations.size(), manifest.default_set.size()};
    for (auto op : manifest.operations) {
      EXPECT_EQ(facility_of(op), manifest.facility) << op;
      // One set spans the manifests, so a name repeated in another facility fails as well as one
      // repeated within its own.
      EXPECT_TRUE(all.insert(op).second) << "twice: " << op;
    }
    for (auto op : manifest.default_set) {
      // A default set may name just operations its own manifest lists; a misspelt default would
      // otherwise grant nothing without notice.
      EXPECT_NE(std::find(manifest.operations.begin(), manifest.operations.end(), op),
                manifest.operations.end());
    }
  }
  EXPECT_EQ(counts, expected);
}

TEST(ResolvedPermissions, GrantsNinetyFiveOperationsPerFacilityAsConfigured) {
  const PermissionTable table = resolved_permissions();
  EXPECT_EQ(table.entries().size(), 95u);
  // Facilities with no grant never get a key, which is why updater is absent from the expected map
  // below rather than listed with 0.
  std::map<std::string, std::size_t> per_facility;
  for (const auto& entry : table.entries()) {
    ++per_facility[facility_of(entry.operation)];
    // Stops the test here because the next lines index grants[0].
    ASSERT_EQ(entry.grants.size(), 1u);
    EXPECT_EQ(entry.grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entry.grants[0].webviews.empty());
    EXPECT_EQ(entry.grants[0].context, PageContext::Local);
  }
  // Sums to 95. Against the default sets, window has 30 instead of 28 and dialog has 1 instead of
  // 0.
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},  {"event", 4}, {"image", 5},     {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 30}, {"dialog", 1}};
  EXPECT_EQ(per_facility, expected);
}

TEST(ResolvedPermissions, AllButThreeAreTheCoreDefaultSet) {
  std::set<std::string> core_default;
  for (const auto& manifest : permission_manifests()) {
    if (manifest.core) core_default.insert(manifest.default_set.begin(), manifest.default_set.end());
  }
  const PermissionTable table = resolved_permissions();
  std::set<std::string> granted;
  for (const auto& entry : table.entries()) granted.insert(entry.operation);
  std::set<std::string> beyond;
  // std::set_difference needs both ranges sorted the same way, which the two std::set<std::string>
  // give.
  std::set_difference(granted.begin(), granted.end(), core_default.begin(), core_default.end(),
                      std::inserter(beyond, beyond.end()));
  // 8+4+5+22+8+1+12+4+28 = 92; with the three names below that makes the 95 entries of the table.
  EXPECT_EQ(core_default.size(), 92u);
  EXPECT_EQ(beyond, (std::set<std::string>{"dialog.open", "window.close", "window.set_fullscreen"}));
}

TEST(DecideShellCall, TheLocalPageInMainGetsWhatItUses) {
  for (std::string_view op : {"window.set_fullscreen", "window.is_fullscreen", "window.close",
                              "dialog.open", "event.listen", "event.unlisten",
                              "app.register_listener"}) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(decide_shell_call(op, true, "main").has_value());
  }
}

TEST(DecideShellCall, RefusesWhatIsNotGrantedWithTheExactText) {
  // The last two entries show that names are matched exactly: an empty name is refused, and a
  // trailing space is not trimmed to reach the granted window.close.
  for (std::string_view op :
       {"dialog.save", "dialog.message", "dialog.ask", "dialog.confirm", "window.set_size",
        "window.set_title", "window.minimize", "webview.create", "app.exit", "updater.check",
        "updater.download", "updater.install", "updater.download_and_install", "window.fly",
        "", "window.close "}) {
    SCOPED_TRACE(op);
    auto decision = decide_shell_call(op, true, "main");
    ASSERT_FALSE(decision.has_value());
    // The name is put in unchanged, so the empty one gives "Command " and " not allowed by ACL"
    // joined, with two spaces between.
    EXPECT_EQ(decision.error().text(), "Command " + std::string(op) + " not allowed by ACL");
  }
}

TEST(DecideShellCall, ARemotePageOrAnotherWindowGetsNothing) {
  const PermissionTable table = resolved_permissions();
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(entry.operation);
    EXPECT_FALSE(decide_shell_call(entry.operation, false, "main").has_value());
    // Near misses of "main": another name, a longer one, another case, no label, and a star, which
    // is a pattern in a grant but plain text in a caller's label.
    for (std::string_view label : {"other", "main2", "Main", "", "*"}) {
      EXPECT_FALSE(decide_shell_call(entry.operation, true, label).has_value()) << label;
    }
  }
}

TEST(DecideShellCall, WindowPatternsAreGlobs) {
  // A table built by hand, as the resolved one names its window without a wildcard. "tool-*"
  // matches tool-1 and not main, and a matching label does not help a page that is not local.
  const PermissionTable table({{"window.close", {Grant{{"tool-*"}, {}, PageContext::Local}}}});
  EXPECT_TRUE(decide_shell_call(table, "window.close", true, "tool-1").has_value());
  EXPECT_FALSE(decide_shell_call(table, "window.close", true, "main").has_value());
  EXPECT_FALSE(decide_shell_call(table, "window.close", false, "tool-1").has_value());
}

TEST(IsAppOrigin, AcceptsOnlyTheOriginOfThisRun) {
  struct Case {
    std::string_view uri;
    PageSource source;
    bool expected;
  };
  const Case cases[] = {
      {"dovozudi://localhost", PageSource::Embedded, true},
      {"dovozudi://localhost/", PageSource::Embedded, true},
      {"dovozudi://localhost/index.html", PageSource::Embedded, true},
      {"dovozudi://localhost/rooms/kit?x=1#top", PageSource::Embedded, true},
      {"dovozudi://localhost?x", PageSource::Embedded, true},
      {"dovozudi://other/", PageSource::Embedded, false},
      {"dovozudi://localhost.evil.example/", PageSource::Embedded, false},
      {"dovozudi://localhost:8080/", PageSource::Embedded, false},
      {"dovozudi://localhost@evil.example/", PageSource::Embedded, false},
      {"dovozudi://user@localhost/", PageSource::Embedded, false},
      {"dovozudi:/localhost/", PageSource::Embedded, false},
      {"https://localhost/", PageSource::Embedded, false},
      {"https://dovozudi.com/", PageSource::Embedded, false},
      {"file:///home/rider/index.html", PageSource::Embedded, false},
      {"about:blank", PageSource::Embedded, false},
      {"", PageSource::Embedded, false},
      {"http://localhost:5173/", PageSource::Embedded, false},
      {"http://localhost:5173/", PageSource::DevelopmentServer, true},
      {"http://localhost:5173", PageSource::DevelopmentServer, true},
      {"http://localhost:51730/", PageSource::DevelopmentServer, false},
      {"http://localhost/", PageSource::DevelopmentServer, false},
      {"dovozudi://localhost/", PageSource::DevelopmentServer, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_origin(c.uri, c.source), c.expected) << c.uri;
  }
}

}  // namespace
