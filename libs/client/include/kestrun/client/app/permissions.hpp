// What the page may call of the window shell's own operations: the
// facilities' manifests, the resolved grant table, the decision on a call,
// and the one test of the application's origin.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::client {

// One facility of the shell: its operations (identifiers are
// "<facility>.<operation>") and those its default set grants.
struct PermissionManifest {
  std::string_view facility;
  std::span<const std::string_view> operations;
  std::span<const std::string_view> default_set;
  bool core = false;  // part of the shell's core default set
};

// The manifests of the eleven facilities, core ones first.
std::span<const PermissionManifest> permission_manifests();

// Grants here are for pages the application serves itself.
enum class PageContext { Local };

// The terms under which an operation is granted.
struct Grant {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // none here
  PageContext context = PageContext::Local;
};

struct PermissionEntry {
  std::string operation;
  std::vector<Grant> grants;
};

// Operations sorted by identifier.
class PermissionTable {
 public:
  explicit PermissionTable(std::vector<PermissionEntry> entries);
  const PermissionEntry* find(std::string_view operation) const;
  std::span<const PermissionEntry> entries() const { return entries_; }

 private:
  std::vector<PermissionEntry> entries_;
};

// The grant of this application: the core default set, plus setting the
// window fullscreen, closing it and the file dialog's open, for a local page
// in the window "main". Nothing of the updater.
PermissionTable resolved_permissions();

// A refused call of a shell operation.
struct AclRefusal {
  std::string operation;
  std::string text() const;  // "Command {operation} not allowed by ACL"
};

// Whether the shell may run `operation` for a page (local or not) in the
// window labelled `window_label`.
kestrun::expected<void, AclRefusal> decide_shell_call(const PermissionTable& table,
                                                      std::string_view operation,
                                                      bool page_is_local,
                                                      std::string_view window_label);
// The same against this application's table.
kestrun::expected<void, AclRefusal> decide_shell_call(std::string_view operation,
                                                      bool page_is_local,
                                                      std::string_view window_label);

// Where the running page comes from.
enum class PageSource { Embedded, DevelopmentServer };

// The one test of the application's origin: whether a page address (or a
// caller's origin) belongs to the front end this run serves. Only that
// origin may call commands and count as a local page.
bool is_app_origin(std::string_view uri, PageSource source = PageSource::Embedded);

}  // namespace kestrun::client
