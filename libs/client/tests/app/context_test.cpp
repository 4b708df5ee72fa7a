// The application context: identity, the window "main", versions, icons.
#include "kestrun/client/app/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

using namespace kestrun::client;
using ::testing::ElementsAre;

// Checks the context the application starts from, the thread that can build it, the version parser
// and the window icon. The context tests pass in one shared empty file table. It is a
// function-local static, built on first use and kept until the program ends, so its address stays
// the same and the tests can compare the context's pointer with it.
const BuiltTable& empty_table() {
  static const BuiltTable table = BuiltTable::from_stored({}, {}, {});
  return table;
}

TEST(GenerateContext, HoldsTheApplicationsIdentityAndOneWindow) {
  auto context = generate_context(empty_table().table());
  ASSERT_TRUE(context.has_value()) << context.error().text();
  const AppConfig& config = context->config;
  EXPECT_EQ(config.product_name, "Dovozudi");
  EXPECT_EQ(config.identifier, "com.dovozudi.desktop");
  // Counts the characters as well: com, dovozudi and desktop are 3 + 8 + 7, and two dots make 20.
  EXPECT_EQ(config.identifier.size(), 20u);
  EXPECT_EQ(config.development_url, "http://localhost:5173/");
  EXPECT_EQ(config.frontend_dist, "web/dist");
  EXPECT_TRUE(config.script_interface_global);
  EXPECT_THAT(config.icons, ElementsAre("icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns",
                                        "icons/icon.ico"));
  EXPECT_EQ(config.security.policy, release_policy());
  EXPECT_EQ(config.security.development_policy, development_policy());
  EXPECT_THAT(config.security.modification_exclusions, ElementsAre("style-src"));
  // Has to be tested as a pointer, since find answers null when the plugin has no configuration.
  ASSERT_NE(config.plugins.find("updater"), nullptr);

  // The addresses are compared, not the contents: the context refers to the caller's table, so
  // that table must outlive it.
  EXPECT_EQ(context->files, &empty_table().table());
  // An exact count, so adding or removing a permission entry means changing this number as well.
  EXPECT_EQ(context->permissions.entries().size(), 95u);
  EXPECT_EQ(context->wrappers.core, "");
  EXPECT_EQ(context->wrappers.dialog, "");
  EXPECT_EQ(context->wrappers.updater, "");
  // 32 by 32 pixels of four bytes each make 4096.
  EXPECT_EQ(context->icon.size(), 4096u);
}

TEST(GenerateContext, TheWindowMainHasEveryConfiguredValue) {
  auto context = generate_context(empty_table().table());
  ASSERT_TRUE(context.has_value());
  // Must stop the test when the list is empty, because front() on an empty vector is undefined.
  ASSERT_EQ(context->config.windows.size(), 1u);
  const WindowConfig& w = context->config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Dovozudi");
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(w.size, (WindowSize{1400, 900}));
  EXPECT_EQ(w.min_size, (WindowSize{800, 500}));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.prevent_overflow);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow);
  EXPECT_FALSE(w.transparent);
  EXPECT_EQ(w.background_color, (Rgba{10, 13, 20, 255}));
  EXPECT_FALSE(w.fullscreen || w.maximized);
  EXPECT_TRUE(w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces);
  EXPECT_FALSE(w.skip_taskbar || w.content_protected);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_TRUE(w.javascript_enabled);
  // These are values that may be absent, and false here means that nothing was configured.
  EXPECT_FALSE(w.theme || w.user_agent || w.proxy_url || w.parent);
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_FALSE(w.background_throttling.has_value());
  EXPECT_FALSE(w.data_directory || w.data_store_identifier);
  EXPECT_TRUE(w.allow_link_preview && w.general_autofill && w.input_accessory_view);
  EXPECT_FALSE(w.limit_to_app_bound_domains || w.hidden_title || w.accept_first_mouse ||
               w.use_https_scheme);
  EXPECT_EQ(w.title_bar_style, "visible");
  EXPECT_FALSE(w.window_class_name || w.tabbing_identifier || w.additional_browser_args ||
               w.window_effects || w.redirection_bitmap);
}

TEST(GenerateContext, PackageInformationCarriesTheParsedVersion) {
  auto context = generate_context(empty_table().table());
  ASSERT_TRUE(context.has_value());
  const PackageInfo& package = context->package;
  EXPECT_EQ(package.name, "Dovozudi");
  // The two empty strings are the pre-release and the build metadata, so text() adds neither a
  // hyphen nor a plus sign.
  EXPECT_EQ(package.version, (SemVer{0, 17, 1, "", ""}));
  EXPECT_EQ(package.version.text(), "0.17.1");
  EXPECT_EQ(app_version_text, "0.17.1");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "kestrun-client");
}

TEST(RunContextThread, BuildsTheSameContextOnItsOwnThread) {
  // The context is built on another thread but must match the direct call, down to pointing at the
  // same table.
  auto context = run_context_thread(empty_table().table());
  ASSERT_TRUE(context.has_value()) << context.error().text();
  EXPECT_EQ(context->config.identifier, "com.dovozudi.desktop");
  EXPECT_EQ(context->files, &empty_table().table());
  // 8 * 1024 * 1024 = 8388608, the 8 MiB that the thread error below names in its text.
  EXPECT_EQ(context_thread_stack, 8388608u);
}

TEST(ContextError, TextsNameWhatFailed) {
  // The detail passed in is left out of the text for a failed thread, while the text for a panic
  // ends with it.
  EXPECT_EQ((ContextError{ContextError::Kind::ThreadFailed, "Resource temporarily unavailable"}).text(),
            "unable to create thread with 8MiB stack");
  EXPECT_EQ((ContextError{ContextError::Kind::Panicked, "bad_alloc"}).text(),
            "generated context panicked during creation: bad_alloc");
}

TEST(ParseSemver, ReadsValidVersions) {
  struct Case {
    std::string_view text;
    SemVer version;
  };
  // The first hyphen starts the pre-release, so alpha-a.b-c keeps its later hyphens. Leading zeros
  // are accepted in build metadata, as in 001. The largest number is 2^64 - 1, the top of the
  // 64-bit range.
  const Case cases[] = {
      {"0.17.1", {0, 17, 1, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.2.3-rc.1+build.5", {1, 2, 3, "rc.1", "build.5"}},
      {"1.0.0-alpha-a.b-c", {1, 0, 0, "alpha-a.b-c", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semver(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, c.version);
    // Writing the parsed version out again must give the input back character for character.
    EXPECT_EQ(parsed->text(), c.text);
  }
}

TEST(ParseSemver, RefusesBrokenVersions) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The number of parts is checked before their content: 1.2 fails on the count, while 1..3 has
  // three parts and fails on the empty middle one. With several bad parts the first is named, as
  // for a.b.c. One above 2^64 - 1 is refused as not a number instead of wrapping to zero.
  const Case cases[] = {
      {"", "invalid version \"\": expected three numbers: major.minor.patch"},
      {"1", "invalid version \"1\": expected three numbers: major.minor.patch"},
      {"1.2", "invalid version \"1.2\": expected three numbers: major.minor.patch"},
      {"1.2.3.4", "invalid version \"1.2.3.4\": expected three numbers: major.minor.patch"},
      {"01.2.3", "invalid version \"01.2.3\": \"01\" is not a number without leading zeros"},
      {"a.b.c", "invalid version \"a.b.c\": \"a\" is not a number without leading zeros"},
      {"1..3", "invalid version \"1..3\": \"\" is not a number without leading zeros"},
      {" 1.2.3", "invalid version \" 1.2.3\": \" 1\" is not a number without leading zeros"},
      {"18446744073709551616.0.0",
       "invalid version \"18446744073709551616.0.0\": \"18446744073709551616\" is not a number "
       "without leading zeros"},
      {"1.2.3-", "invalid version \"1.2.3-\": malformed pre-release"},
      {"1.2.3-01", "invalid version \"1.2.3-01\": malformed pre-release"},
      {"1.2.3-a..b", "invalid version \"1.2.3-a..b\": malformed pre-release"},
      {"1.2.3-\xCE\xB1", "invalid version \"1.2.3-\xCE\xB1\": malformed pre-release"},
      {"1.2.3+", "invalid version \"1.2.3+\": malformed build metadata"},
      {"1.2.3+a+b", "invalid version \"1.2.3+a+b\": malformed build metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semver(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.message);
  }
}

std::array<std::uint8_t, 4> pixel(std::size_t x, std::size_t y) {
  auto icon = window_icon();
  // Pixels are stored row by row, four bytes each. With a side of 32, pixel(16, 28) starts at byte
  // (28 * 32 + 16) * 4 = 3648. Both coordinates must be below the side, as nothing here checks
  // them.
  const std::uint8_t* p = &icon[(y * window_icon_side + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WindowIcon, IsAWheelOnARoundedTile) {
  EXPECT_EQ(window_icon().size(), 4096u);
  // Rounded corners are clear, the tile's edge is the window's background.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  // The opposite corner is the last pixel of the buffer, at byte 4092, so this also catches an
  // icon whose rows are cut short.
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 1), (std::array<std::uint8_t, 4>{10, 13, 20, 255}));
  // The tyre at the bottom is the light colour; the hub is opaque.
  EXPECT_EQ(pixel(16, 28), (std::array<std::uint8_t, 4>{232, 236, 240, 255}));
  EXPECT_EQ(pixel(16, 16)[3], 255);
  // The set keeps distinct values, alpha included, so its size is the number of different colours
  // in the icon.
  std::set<std::array<std::uint8_t, 4>> colours;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) colours.insert(pixel(x, y));
  }
  EXPECT_GT(colours.size(), 10u);  // smoothed edges, not two flat colours
}

}  // namespace
