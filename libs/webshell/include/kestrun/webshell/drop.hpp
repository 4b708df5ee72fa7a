// Files dropped on the window: the URI list of the drop as local paths.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kestrun/wire/value.hpp"

namespace kestrun::webshell {

// Local paths of the file: URIs, in order; other URIs are left out.
std::vector<std::string> dropped_paths(std::span<const std::string> uris);

// {"paths": [...]}, the payload of the drag-drop event.
wire::Value drop_payload(const std::vector<std::string>& paths);

}  // namespace kestrun::webshell
