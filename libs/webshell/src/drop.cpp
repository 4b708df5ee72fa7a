// File drops: URI list to paths.
#include "kestrun/webshell/drop.hpp"

#include <glib.h>

namespace kestrun::webshell {

std::vector<std::string> dropped_paths(std::span<const std::string> uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    // Only local files have a path; g_filename_from_uri also undoes the
    // percent escapes.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // A file of another host is no path here.
    const bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
    if (path != nullptr && local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

wire::Value drop_payload(const std::vector<std::string>& paths) {
  wire::Value::Array list;
  for (const auto& path : paths) list.emplace_back(path);
  wire::Value payload = wire::Value::object();
  payload.insert("paths", wire::Value(std::move(list)));
  return payload;
}

}  // namespace kestrun::webshell
