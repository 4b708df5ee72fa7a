/*
 * Creates route folders from footage and reads and edits the recipes in them. A new route is first
 * worked out in memory from the footage, then gets a folder of its own with a hashing record, a
 * recipe and a catalogue. While the hashing record can be read, the route counts as still being
 * hashed, and both loading and saving a recipe take that into account. Edits run under one lock
 * for the whole process, so that each starts from the text the last one saved.
 */
#include "kestrun/footage_bake/route_projects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "kestrun/footage/edit.hpp"
#include "kestrun/footage/video.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRouteProjectsRecipeSuffix = ".recipe.json";

// The hashing record as read: other keys skipped, also the one-element list.
struct HashingRecordReading {
  std::vector<fs::path> parts;
  static constexpr auto json = wire::record("HashingRecord", wire::field("parts", &HashingRecordReading::parts));
};

// Makes the route's folder under a name nobody holds: a plain mkdir, so
// that of two makers at once each gets a folder of its own.
expected<std::pair<fs::path, std::string>, std::string> make_route_folder(const fs::path& routes,
                                                                          const std::string& base) {
  std::error_code error;
  // The error is not looked at here: if the folder could not be made, the mkdir below fails as
  // well and its error is reported with the path.
  fs::create_directories(routes, error);
  for (std::uint64_t n = 1;; ++n) {
    // The names tried are "alps", "alps-2", "alps-3" and so on, until mkdir finds one that is
    // free.
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    fs::path folder = routes / name;
    if (::mkdir(folder.c_str(), 0777) == 0) return std::pair{std::move(folder), std::move(name)};
    if (errno != EEXIST) {
      return unexpected(fmt::format("creating {}: {}", wire::display_path(folder), runtime::os_error_text(errno)));
    }
  }
}

expected<void, std::string> write_catalogue(const fs::path& folder) {
  auto fail = [&](int error) {
    return unexpected(
        fmt::format("writing the catalogue in {}: {}", wire::display_path(folder), runtime::os_error_text(error)));
  };
  const fs::path path = folder / "manifest.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  // The error travels in the result and not in errno, so closing the descriptor first cannot
  // change what is reported.
  if (const auto written = runtime::write_all(fd, empty_route_catalogue); !written) {
    ::close(fd);
    return fail(written.error().value());
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

// The recipe file's text: "reading <path>: <why>".
expected<std::string, std::string> read_recipe_text(const fs::path& recipe) {
  auto bytes = wire::read_file(recipe);
  if (!bytes) {
    return unexpected(fmt::format("reading {}: {}", wire::display_path(recipe), runtime::os_error_text(bytes.error())));
  }
  if (!wire::is_utf8(*bytes)) {
    return unexpected(fmt::format("reading {}: {}", wire::display_path(recipe), wire::NOT_UTF8_TEXT));
  }
  return std::move(*bytes);
}

}  // namespace

// Whatever can be refused about the footage is checked before the folder is made, so refused
// footage leaves nothing on disk. A failure after that point leaves the folder with what was
// written so far.
expected<NewRoute, std::string> create_route_from_footage(const fs::path& routes, const fs::path& footage,
                                                          std::string_view date, std::uint32_t needed_lines) {
  const footage::VideoReading reading = read_footage_video(footage, needed_lines);
  if (!reading.refusals.empty()) {
    // The reasons are joined with single spaces, so the user sees them all at once and not just
    // the first.
    std::string why;
    for (const footage::Refused& refused : reading.refusals) {
      if (!why.empty()) why += ' ';
      why += refused.reason;
    }
    return unexpected(std::move(why));
  }
  auto parts = read_footage_parts(footage);
  if (!parts) return unexpected(parts.error().user_message());
  auto recipe = footage::Recipe::draft_from_reading(reading);
  if (!recipe) return unexpected(recipe.error().text());

  const std::string base = footage::unique_route_name(recipe->footage.parts.front().file_name, date);
  auto folder = make_route_folder(routes, base);
  if (!folder) return unexpected(std::move(folder.error()));
  // These names refer into the folder result. The name is moved out only in the last line, after
  // the recipe path has been built from it.
  auto& [path, name] = *folder;

  const fs::path recipe_path = path / (name + std::string(kRouteProjectsRecipeSuffix));
  auto route = recipe_stem(recipe_path);
  if (!route) return unexpected(std::move(route.error()));
  // Written before the recipe, so that whoever finds the recipe also finds the record telling that
  // its parts are still to be hashed.
  if (auto written = write_hashing_record(*route, HashingRecord{std::move(*parts)}); !written) {
    return unexpected(written.error());
  }
  if (auto written = write_json_atomically(recipe_path, footage::Recipe::to_json(*recipe)); !written) {
    return unexpected(written.error());
  }
  if (auto written = write_catalogue(path); !written) return unexpected(written.error());
  return NewRoute{std::move(*recipe), wire::display_path(recipe_path), std::move(name)};
}

// A missing, unreadable or malformed record all give nullopt, which callers take as not being
// hashed.
std::optional<HashingRecord> read_hashing_record(const RouteFiles& route) {
  auto text = wire::read_text_file(hashing_record_path(route));
  if (!text) return std::nullopt;
  auto record = wire::from_json_text<HashingRecordReading>(*text);
  if (!record) return std::nullopt;
  return HashingRecord{std::move(record->parts)};
}

expected<RouteRecipe, std::string> read_route_recipe(const fs::path& recipe) {
  auto route = recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  auto text = read_recipe_text(recipe);
  if (!text) return unexpected(std::move(text.error()));
  std::optional<HashingRecord> hashing = read_hashing_record(*route);
  // The loader is told whether the hashing record exists, so the record has to be read first. It
  // is also returned, for the caller to see which parts are listed.
  auto read = footage::Recipe::load(*text, hashing.has_value());
  if (!read) return unexpected(read.error().text());
  return RouteRecipe{std::move(*read), std::move(hashing)};
}

// One mutex serves all routes of this process and does nothing against other processes. It is not
// recursive, so a thread that holds it must not call apply_route_edit. Keep the returned object in
// a variable, as the lock is released when it is destroyed.
std::unique_lock<std::mutex> route_tasks_lock() {
  static std::mutex lock;
  return std::unique_lock(lock);
}

expected<footage::Recipe, std::string> apply_route_edit(const fs::path& recipe, const wire::Value& edited) {
  auto route = recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  // Held from reading the saved text until the new one is written; otherwise two edits could start
  // from the same text and the later write would drop the earlier one.
  const auto held = route_tasks_lock();
  std::optional<std::string> saved;
  // A recipe that cannot be read does not stop the edit: saved stays empty and
  // prepare_recipe_for_saving decides.
  if (auto text = read_recipe_text(recipe)) saved = std::move(*text);
  const bool being_hashed = read_hashing_record(*route).has_value();
  auto prepared = footage::prepare_recipe_for_saving(edited, saved, being_hashed);
  if (!prepared) return unexpected(prepared.error().text());
  if (auto written = write_json_atomically(recipe, footage::Recipe::to_json(*prepared)); !written) {
    return unexpected(written.error());
  }
  // Returns the recipe as prepared and written, which may differ from the edited value passed in.
  return std::move(*prepared);
}

std::string footage_error_text(footage::FootageError error) { return error.text(); }

}  // namespace kestrun::footage_bake
