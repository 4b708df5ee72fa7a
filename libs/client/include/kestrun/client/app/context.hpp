// The application's built-in configuration: identity, the one window, the
// security policies, icons and plugin section, gathered into the
// application context that the window shell is built from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/app/csp.hpp"
#include "kestrun/client/app/embedded.hpp"
#include "kestrun/client/app/permissions.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/version.hpp"
#include "kestrun/webshell/window.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

inline constexpr std::string_view product_name = "Dovozudi";
inline constexpr std::string_view app_identifier = "com.dovozudi.desktop";
// The package version; the client version told to the directory is the same
// text.
inline constexpr std::string_view app_version_text = kestrun::version;

// A semantic version: "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // build metadata, empty when none

  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct VersionError {
  std::string version;
  std::string reason;
  std::string text() const;  // "invalid version \"…\": …"
};

kestrun::expected<SemVer, VersionError> parse_semver(std::string_view text);

// The window shell's own colour and size (logical pixels), so a window's
// settings pass to it as they are.
using Rgba = webshell::Colour;
using WindowSize = webshell::Size;

// Every setting of a window; the defaults are those of the window "main".
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  // The application page, or the development server's address in a
  // development run.
  std::string page = "index.html";
  std::string title = std::string(product_name);
  WindowSize size{1400, 900};
  std::optional<WindowSize> min_size = WindowSize{800, 500};
  std::optional<WindowSize> max_size;
  // None: the desktop places the window.
  std::optional<WindowSize> position;
  bool center = false;
  bool prevent_overflow = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  Rgba background_color{10, 13, 20, 255};
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  // Dropped files are taken by the shell and told to the page.
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  // Off: local storage outlives the run, which the page's settings need.
  bool incognito = false;
  bool javascript_enabled = true;
  std::optional<std::string> theme;  // none: follows the desktop
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent;
  std::optional<bool> devtools;               // the shell's default
  std::optional<bool> background_throttling;  // the shell's default
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  // Settings of other platforms, at their defaults.
  bool allow_link_preview = true;
  bool general_autofill = true;
  bool input_accessory_view = true;
  bool limit_to_app_bound_domains = false;
  std::string title_bar_style = "visible";
  bool hidden_title = false;
  std::optional<std::string> window_class_name;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> window_effects;
  std::optional<bool> redirection_bitmap;
  bool accept_first_mouse = false;
  bool use_https_scheme = false;
};

struct SecurityConfig {
  Policy policy;              // release: the page from the embedded files
  Policy development_policy;  // the page from the development server
  // Directives never extended by the shell.
  std::vector<std::string> modification_exclusions;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  // The shell's script interface is a global object of the page.
  bool script_interface_global = true;
  std::string development_url;
  // The built front end, relative to the repository's root.
  std::string frontend_dist;
  std::vector<std::string> icons;
  wire::Value plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Scripts the shell adds to every page so that the page finds its script
// interface as a global object; filled in by the window shell.
struct ScriptWrappers {
  std::string core;
  std::string dialog;
  std::string updater;
};

inline constexpr std::size_t window_icon_side = 32;
inline constexpr std::size_t window_icon_bytes = window_icon_side * window_icon_side * 4;

// The icon of the window "main": 32 x 32 pixels, RGBA, rows top to bottom.
std::span<const std::uint8_t, window_icon_bytes> window_icon();

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::span<const std::uint8_t, window_icon_bytes> icon = window_icon();
  const FileTable* files = nullptr;
  PermissionTable permissions{{}};
  ScriptWrappers wrappers;
};

// Why no context could be made.
struct ContextError {
  enum class Kind { BadVersion, BadPubkey, ThreadFailed, Panicked };
  Kind kind = Kind::Panicked;
  std::string detail;
  // "invalid version …", "invalid updater public key: …", "unable to create
  // thread with 8MiB stack", "generated context panicked during creation: …".
  std::string text() const;
};

// Builds the context from the built-in constants around the caller's file
// table, which must outlive it.
kestrun::expected<AppContext, ContextError> generate_context(const FileTable& files);

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// generate_context on a thread of its own with an 8 MiB stack, joined at
// once.
kestrun::expected<AppContext, ContextError> run_context_thread(const FileTable& files);

}  // namespace kestrun::client
