// The file dialog plugin: the operation "dialog.open" (choose a file or a
// folder) and the page's shell.dialog.open(options).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::webshell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};

struct OpenOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;
  friend bool operator==(const OpenOptions&, const OpenOptions&) = default;
};

// The call's arguments {"options": {title, multiple, directory, filters:
// [{name, extensions}], defaultPath}}; every key may be left out.
kestrun::expected<OpenOptions, std::string> parse_open_options(const wire::Value& args);

// The answer: null when nothing was chosen, the path, or the list of paths
// when several may be chosen.
wire::Value chosen_paths(const std::vector<std::string>& paths, bool multiple);

// Chooses with the desktop's file chooser and answers once the rider has.
Plugin dialog_plugin();

}  // namespace kestrun::webshell
