/*
 * Gives access to the model identities built into the program as JSON. The text is found by file
 * name, parsed on first use and then shared read-only by all callers.
 */
#include "kestrun/footage/identities.hpp"

#include <cstdio>
#include <cstdlib>

#include "footage_data_files.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {

namespace detail {

// An unknown name gives an empty view, which looks the same as an empty file.
std::string_view footage_data(std::string_view name) {
  for (const EmbeddedFile& file : footage_data_files()) {
    if (file.name == name) return file.text;
  }
  return {};
}

}  // namespace detail

const wire::Value& model_identities() {
  // A function-local static: concurrent first calls build it once.
  static const wire::Value identities = [] {
    // Text that does not parse ends the process, so callers get a parsed tree and have no error to
    // handle.
    auto parsed = wire::parse_value(detail::footage_data("identities.json"));
    if (!parsed) {
      std::fprintf(stderr, "identities.json is JSON: %s\n", parsed.error().text().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return identities;
}

std::vector<std::string> model_names_of_kind(std::string_view kind) {
  std::vector<std::string> names;
  const wire::Value* models = model_identities().find("models");
  const wire::Value* of_kind = models && models->is_object() ? models->find(kind) : nullptr;
  if (!of_kind || !of_kind->is_object()) return names;
  // Object members are held in byte order already.
  for (const wire::Member& m : of_kind->as_object()) names.push_back(m.key);
  return names;
}

}  // namespace kestrun::footage
