// The shell facilities' operations, the application's grant resolved from
// them, and the decision on a call.
#include "kestrun/client/app/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <set>

#include "kestrun/client/app/origin.hpp"

namespace kestrun::client {

namespace {

using namespace std::string_view_literals;

// Operations of each facility; a facility whose default set grants all of
// them points its default at the same list.
constexpr std::array kApp = {
    "app.version"sv, "app.name"sv, "app.shell_version"sv, "app.identifier"sv,
    "app.bundle_type"sv, "app.register_listener"sv, "app.remove_listener"sv,
    "app.supports_multiple_windows"sv,
    // not granted
    "app.exit"sv, "app.hide"sv, "app.show"sv, "app.set_theme"sv, "app.default_window_icon"sv,
    "app.data_store_identifiers"sv, "app.remove_data_store"sv, "app.set_dock_visibility"sv};

// Stands in kManifests both as the full list and as the default set, so a name added here is
// granted to the main window at once. The same holds for the image, menu, path, resources and tray
// lists.
constexpr std::array kEvent = {"event.listen"sv, "event.unlisten"sv, "event.emit"sv,
                               "event.emit_to"sv};

constexpr std::array kImage = {"image.new"sv, "image.from_bytes"sv, "image.from_path"sv,
                               "image.rgba"sv, "image.size"sv};

constexpr std::array kMenu = {
    "menu.new"sv, "menu.append"sv, "menu.prepend"sv, "menu.insert"sv, "menu.remove"sv,
    "menu.remove_at"sv, "menu.items"sv, "menu.get"sv, "menu.popup"sv, "menu.create_default"sv,
    "menu.set_as_app_menu"sv, "menu.set_as_window_menu"sv, "menu.text"sv, "menu.set_text"sv,
    "menu.is_enabled"sv, "menu.set_enabled"sv, "menu.set_accelerator"sv,
    "menu.set_as_windows_menu"sv, "menu.set_as_help_menu"sv, "menu.is_checked"sv,
    "menu.set_checked"sv, "menu.set_icon"sv};

constexpr std::array kPath = {"path.resolve_directory"sv, "path.resolve"sv, "path.normalize"sv,
                              "path.join"sv, "path.dirname"sv, "path.extname"sv,
                              "path.basename"sv, "path.is_absolute"sv};

constexpr std::array kResources = {"resources.close"sv};

constexpr std::array kTray = {
    "tray.new"sv, "tray.get_by_id"sv, "tray.remove_by_id"sv, "tray.set_icon"sv,
    "tray.set_menu"sv, "tray.set_tooltip"sv, "tray.set_title"sv, "tray.set_visible"sv,
    "tray.set_temp_dir_path"sv, "tray.set_icon_as_template"sv,
    "tray.set_icon_with_as_template"sv, "tray.set_show_menu_on_left_click"sv};

// The default set is the first four names, taken by position. A name put in among them pushes
// another out of the grant.
constexpr std::array kWebview = {
    "webview.list"sv, "webview.position"sv, "webview.size"sv, "webview.toggle_devtools"sv,
    // not granted
    "webview.create"sv, "webview.create_window"sv, "webview.close"sv, "webview.set_position"sv,
    "webview.set_size"sv, "webview.set_focus"sv, "webview.show"sv, "webview.hide"sv,
    "webview.set_zoom"sv, "webview.set_background_color"sv, "webview.print"sv,
    "webview.reparent"sv, "webview.set_auto_resize"sv, "webview.clear_browsing_data"sv};

// The first 28 names, up to window.internal_toggle_maximize, are the default set. Of the rest,
// kCapability grants only window.set_fullscreen and window.close.
constexpr std::array kWindow = {
    "window.list"sv, "window.scale_factor"sv, "window.inner_position"sv,
    "window.outer_position"sv, "window.inner_size"sv, "window.outer_size"sv,
    "window.is_fullscreen"sv, "window.is_minimized"sv, "window.is_maximized"sv,
    "window.is_focused"sv, "window.is_decorated"sv, "window.is_resizable"sv,
    "window.is_maximizable"sv, "window.is_minimizable"sv, "window.is_closable"sv,
    "window.is_visible"sv, "window.is_enabled"sv, "window.title"sv, "window.current_monitor"sv,
    "window.primary_monitor"sv, "window.monitor_from_point"sv, "window.available_monitors"sv,
    "window.cursor_position"sv, "window.theme"sv, "window.is_always_on_top"sv,
    "window.activity_name"sv, "window.scene_identifier"sv, "window.internal_toggle_maximize"sv,
    // not in the default set
    "window.set_fullscreen"sv, "window.close"sv, "window.create"sv, "window.center"sv,
    "window.request_user_attention"sv, "window.set_resizable"sv, "window.set_maximizable"sv,
    "window.set_minimizable"sv, "window.set_closable"sv, "window.set_title"sv,
    "window.maximize"sv, "window.unmaximize"sv, "window.minimize"sv, "window.unminimize"sv,
    "window.show"sv, "window.hide"sv, "window.destroy"sv, "window.set_decorations"sv,
    "window.set_shadow"sv, "window.set_effects"sv, "window.set_always_on_top"sv,
    "window.set_always_on_bottom"sv, "window.set_visible_on_all_workspaces"sv,
    "window.set_content_protected"sv, "window.set_size"sv, "window.set_min_size"sv,
    "window.set_max_size"sv, "window.set_size_constraints"sv, "window.set_position"sv,
    "window.set_focus"sv, "window.set_focusable"sv, "window.set_skip_taskbar"sv,
    "window.set_cursor_grab"sv, "window.set_cursor_visible"sv, "window.set_cursor_icon"sv,
    "window.set_cursor_position"sv, "window.set_ignore_cursor_events"sv,
    "window.start_dragging"sv, "window.start_resize_dragging"sv, "window.set_progress_bar"sv,
    "window.set_badge_count"sv, "window.set_badge_label"sv, "window.set_overlay_icon"sv,
    "window.set_icon"sv, "window.set_title_bar_style"sv, "window.set_theme"sv,
    "window.toggle_maximize"sv, "window.set_background_color"sv, "window.set_enabled"sv,
    "window.set_simple_fullscreen"sv, "window.set_traffic_light_position"sv};

// Nothing here is granted by default; dialog.open is allowed because kCapability names it.
constexpr std::array kDialog = {"dialog.open"sv, "dialog.save"sv, "dialog.message"sv,
                                "dialog.ask"sv, "dialog.confirm"sv};

// No permission in kCapability covers these, so decide_shell_call refuses all four under the
// resolved table.
constexpr std::array kUpdater = {"updater.check"sv, "updater.download"sv, "updater.install"sv,
                                 "updater.download_and_install"sv};

// A name added or dropped stops the build here, a reminder to look at the counts given to first()
// below. Only the sizes are checked; the order within each list must be kept by hand.
static_assert(kApp.size() == 16 && kWebview.size() == 18 && kWindow.size() == 79 &&
              kMenu.size() == 22 && kTray.size() == 12);

// The leading part of a list as a view, without a copy, so the list must outlive it. The count
// must not exceed N. first(kApp, 8) ends with app.supports_multiple_windows.
template <std::size_t N>
constexpr std::span<const std::string_view> first(const std::array<std::string_view, N>& ops,
                                                  std::size_t count) {
  return std::span<const std::string_view>(ops.data(), count);
}

// Each row holds the facility, its operations, its default set and whether "core:default" includes
// it. The facility must equal the prefix of its operation names, since expand builds
// "facility.operation" from it.
const std::array<PermissionManifest, 11> kManifests = {{
    {"app", kApp, first(kApp, 8), true},
    {"event", kEvent, kEvent, true},
    {"image", kImage, kImage, true},
    {"menu", kMenu, kMenu, true},
    {"path", kPath, kPath, true},
    {"resources", kResources, kResources, true},
    {"tray", kTray, kTray, true},
    {"webview", kWebview, first(kWebview, 4), true},
    {"window", kWindow, first(kWindow, 28), true},
    {"dialog", kDialog, first(kDialog, 0), false},
    {"updater", kUpdater, first(kUpdater, 0), false},
}};

// The application's capability: the core default set and three single
// operations beyond it.
constexpr std::array kCapability = {"core:default"sv, "window:allow-set_fullscreen"sv,
                                    "window:allow-close"sv, "dialog:allow-open"sv};

// The pointer leads into the static table and stays good for the whole run; null means an unknown
// facility.
const PermissionManifest* manifest_of(std::string_view facility) {
  for (const auto& manifest : kManifests) {
    if (manifest.facility == facility) return &manifest;
  }
  return nullptr;
}

// The operations one permission name grants.
std::vector<std::string_view> expand(std::string_view permission) {
  // Stays empty for a name that cannot be resolved. No error is raised, so a misspelled entry in
  // kCapability simply grants nothing.
  std::vector<std::string_view> ops;
  // Handled before the split at the colon, because no manifest is called "core" and the lookup
  // would find nothing.
  if (permission == "core:default") {
    for (const auto& manifest : kManifests) {
      // Leaves out dialog and updater, whose core flag is false.
      if (manifest.core) ops.insert(ops.end(), manifest.default_set.begin(), manifest.default_set.end());
    }
    return ops;
  }
  auto colon = permission.find(':');
  if (colon == std::string_view::npos) return ops;
  const PermissionManifest* manifest = manifest_of(permission.substr(0, colon));
  if (manifest == nullptr) return ops;
  auto rest = permission.substr(colon + 1);
  if (rest == "default") return {manifest->default_set.begin(), manifest->default_set.end()};
  if (rest.starts_with("allow-")) {
    // Position 6 skips "allow-", so "window:allow-close" becomes "window.close".
    std::string op = std::string(manifest->facility) + "." + std::string(rest.substr(6));
    for (auto known : manifest->operations) {
      // Pushes the listed name and not op: op is a local string that ends with this block, while
      // known views a static literal. An operation missing from the list is never granted.
      if (known == op) ops.push_back(known);
    }
  }
  return ops;
}

}  // namespace

// The rows keep their table order, and the span stays good for the whole run.
std::span<const PermissionManifest> permission_manifests() { return kManifests; }

PermissionTable::PermissionTable(std::vector<PermissionEntry> entries)
    : entries_(std::move(entries)) {
  // find searches by halves and depends on this order. Entries with the same operation are not
  // merged; find returns just one of them, so the caller should pass each operation once.
  std::sort(entries_.begin(), entries_.end(),
            [](const PermissionEntry& a, const PermissionEntry& b) { return a.operation < b.operation; });
}

const PermissionEntry* PermissionTable::find(std::string_view operation) const {
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), operation,
      [](const PermissionEntry& e, std::string_view op) { return e.operation < op; });
  // lower_bound stops at the first name not less than the one sought, which may be a different,
  // later name or the end. Both mean the operation is not listed.
  if (it == entries_.end() || it->operation != operation) return nullptr;
  return &*it;
}

PermissionTable resolved_permissions() {
  // The set drops operations that several permissions grant. With the present lists the core
  // defaults give 92 operations and the three single ones bring it to 95.
  std::set<std::string_view> granted;
  for (auto permission : kCapability) {
    for (auto op : expand(permission)) granted.insert(op);
  }
  std::vector<PermissionEntry> entries;
  for (auto op : granted) {
    // Each operation gets one grant, for the window labelled "main". The names are copied into
    // strings that the table owns.
    entries.push_back({std::string(op), {Grant{{"main"}, {}, PageContext::Local}}});
  }
  return PermissionTable(std::move(entries));
}

std::string AclRefusal::text() const { return "Command " + operation + " not allowed by ACL"; }

// Refuses unless everything fits: the operation is in the table, the page is local and one window
// pattern matches the label. A single matching pattern is enough. The refusal carries the
// operation name for its text.
kestrun::expected<void, AclRefusal> decide_shell_call(const PermissionTable& table,
                                                      std::string_view operation,
                                                      bool page_is_local,
                                                      std::string_view window_label) {
  const PermissionEntry* entry = table.find(operation);
  if (entry != nullptr && page_is_local) {
    // fnmatch needs a terminated C string, which a string_view does not promise.
    const std::string label(window_label);
    for (const auto& grant : entry->grants) {
      for (const auto& pattern : grant.windows) {
        // Zero means a match; an fnmatch error is nonzero too and so counts as no match. With no
        // flags set, "*" in a pattern also matches "/" and a leading dot.
        if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return {};
      }
    }
  }
  return kestrun::unexpected(AclRefusal{std::string(operation)});
}

kestrun::expected<void, AclRefusal> decide_shell_call(std::string_view operation,
                                                      bool page_is_local,
                                                      std::string_view window_label) {
  // Built on the first call and kept for the rest of the run; the language makes this first build
  // happen once even when threads call together.
  static const PermissionTable table = resolved_permissions();
  return decide_shell_call(table, operation, page_is_local, window_label);
}

bool is_app_origin(std::string_view uri, PageSource source) {
  // Only the origin belonging to the source is compared, and the comparison is case-sensitive.
  const std::string_view origin =
      source == PageSource::Embedded ? app_origin : development_origin;
  if (!uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  // The origin must end where the authority does: "dovozudi://localhost.x/"
  // or "dovozudi://localhost:81/" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace kestrun::client
