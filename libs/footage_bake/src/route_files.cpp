/*
 * Finds a route's files from its recipe path, guards the route with a lock file and writes its
 * records. The recipe's name yields a folder and a stem, and the side files are that stem plus a
 * suffix. Records and unit manifests go through a temporary file that is renamed over the target,
 * so a reader sees the old text or the new one. The bake lock holds a process id; takers queue on
 * a flock of the route's folder and judge an existing lock by whether its process still runs.
 */
#include "kestrun/footage_bake/route_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/runtime/process.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage_bake {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecipeSuffix = ".recipe.json";

// Call it directly after the failing system call, since a later call may change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Appends to the name instead of replacing an extension, so a stem with dots stays whole:
// "alps.v2" gives "alps.v2.bake.json".
fs::path side_file(const RouteFiles& route, std::string_view suffix) {
  return route.folder / (route.name + std::string(suffix));
}

// A decimal id: an optional "+", then digits, within 32 bits.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is. "+12"
    // gives 12, and "4294967296" is refused as one past the 32-bit range.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The id the lock file names, alive or not.
std::optional<std::uint32_t> lock_file_id(const fs::path& lock) {
  auto text = wire::read_text_file(lock);
  // An unreadable file and one without a valid id look the same to callers: no holder.
  if (!text) return std::nullopt;
  return parse_id(wire::trim_white_space(*text));
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: a folder that exists already is fine, a file in its place is not.
std::error_code make_folders(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Only a missing parent is worth going up for. Other errors end here, unless the folder turns
  // out to exist.
  if (errno != ENOENT) {
    // Saved first, because the stat in is_folder may overwrite errno.
    const std::error_code error = last_error();
    return is_folder(path) ? std::error_code{} : error;
  }
  const fs::path parent = path.parent_path();
  // The root is its own parent, so without this test the recursion would not end.
  if (parent == path) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (auto error = make_folders(parent)) return error;
  // Second try, now that the parent exists. Another process may have made the folder meanwhile,
  // which the is_folder test below accepts.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const std::error_code error = last_error();
  return is_folder(path) ? std::error_code{} : error;
}

// The encodings of Unicode's white space.
}  // namespace

// The message names the file concerned: the target when the rename failed, the temporary when an
// earlier step did. A failed rename leaves the temporary in place, with the new bytes in it.
expected<void, std::string> replace_through(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                                            wire::FileOps& ops) {
  auto written = wire::write_atomically_via(target, temporary, bytes, 0666, ops, wire::FailedRename::keep_temporary);
  if (written) return {};
  if (written.error().step == wire::WriteStep::Rename) {
    return unexpected(
        fmt::format("replacing {}: {}", wire::display_path(target), runtime::os_error_text(written.error().error)));
  }
  return unexpected(
      fmt::format("writing {}: {}", wire::display_path(temporary), runtime::os_error_text(written.error().error)));
}

// Splits the raw bytes by hand instead of using fs::path, so that "rides/alps.recipe.json/." still
// gives the stem "alps" and the folder "rides". The recipe path itself is kept as given, while the
// stem has invalid UTF-8 replaced.
expected<RouteFiles, std::string> recipe_stem(const fs::path& recipe) {
  const std::string& bytes = recipe.native();
  auto refuse = [&] {
    return unexpected(fmt::format("\"{}\" is not a recipe: a recipe file's name ends in {}", wire::display_path(recipe),
                                  kRecipeSuffix));
  };
  // The last component, trailing separators and "." components aside.
  std::size_t end = bytes.size();
  std::size_t start = end;
  for (;;) {
    while (end > 0 && bytes[end - 1] == '/') --end;
    start = bytes.rfind('/', end == 0 ? 0 : end - 1);
    start = start == std::string::npos || end == 0 ? 0 : start + 1;
    // A trailing "." component is cut off and the search starts again before it. A path that is
    // just "." has start 0, so it falls through and is refused for lacking the suffix.
    if (end - start == 1 && bytes[start] == '.' && start > 0) {
      end = start;
      continue;
    }
    break;
  }
  const std::string_view last = std::string_view(bytes).substr(start, end - start);
  if (last.empty() || last == "..") return refuse();
  const std::string file_name = wire::lossy_utf8(last);
  if (!file_name.ends_with(kRecipeSuffix)) return refuse();
  std::string name = file_name.substr(0, file_name.size() - kRecipeSuffix.size());
  // An empty or dot name would make side files and package folders of the
  // folder itself or its parent.
  if (name.empty() || name == "." || name == "..") return refuse();

  std::size_t parent_end = start;
  while (parent_end > 0 && bytes[parent_end - 1] == '/') --parent_end;
  fs::path folder;
  // "rides//alps.recipe.json" gives "rides", "/alps.recipe.json" gives "/", and a bare file name
  // gives ".", so the folder is never empty and can be opened by take_bake_lock.
  if (parent_end > 0) {
    folder = bytes.substr(0, parent_end);
  } else if (start > 0) {
    folder = "/";
  } else {
    folder = ".";
  }
  return RouteFiles{recipe, std::move(folder), std::move(name)};
}

fs::path bake_state_path(const RouteFiles& route) { return side_file(route, ".bake.json"); }
fs::path bake_lock_path(const RouteFiles& route) { return side_file(route, ".bake.lock"); }
fs::path hashing_record_path(const RouteFiles& route) { return side_file(route, ".hashing.json"); }
fs::path light_report_path(const RouteFiles& route) { return side_file(route, ".light.json"); }
fs::path ride_profile_path(const RouteFiles& route) { return side_file(route, ".ride.json"); }
fs::path review_marker_path(const RouteFiles& route) { return side_file(route, ".review"); }

// Callers index this array, so the order is fixed: read_recipe_with_camera takes element 0 as the
// camera track and read_preview_ride takes element 2 as the ride profile.
std::array<fs::path, 3> route_side_files(const RouteFiles& route) {
  return {side_file(route, ".camera.json"), light_report_path(route), ride_profile_path(route)};
}

// Asks ps for the state column without a heading. A process that has ended but was not yet waited
// for keeps its id and shows a state starting with Z, so it counts as gone.
bool process_is_alive(std::uint32_t pid) {
  runtime::Command command;
  command.program = "ps";
  command.args = {"-o", "stat=", "-p", std::to_string(pid)};
  command.in = runtime::Stdio::empty();
  command.out = runtime::Stdio::pipe();
  command.err = runtime::Stdio::empty();
  auto child = runtime::Process::spawn(command);
  if (!child) return false;
  const runtime::OwnedFd out = child->take_stdout();
  // The output is read to its end before the wait, so the child cannot block on a full pipe.
  const std::string bytes = runtime::read_whole(out.get()).value_or(std::string());
  auto status = child->wait();
  if (!status || !status->success()) return false;
  const std::string text = wire::lossy_utf8(bytes);
  const std::string_view state = wire::trim_white_space(text);
  return !state.empty() && !state.starts_with('Z');
}

std::optional<std::uint32_t> read_bake_lock(const RouteFiles& route) {
  const auto id = lock_file_id(bake_lock_path(route));
  if (id && process_is_alive(*id)) return id;
  return std::nullopt;
}

// Returns an empty BakeLockTake when the lock is now ours, and one with the holder's id when
// another live process has it. Being held is thus a normal result, and the error text is for
// system failures.
expected<BakeLockTake, std::string> take_bake_lock(const RouteFiles& route, std::optional<std::uint32_t> own) {
  const std::uint32_t id = own.value_or(static_cast<std::uint32_t>(::getpid()));
  const fs::path lock = bake_lock_path(route);
  auto fail = [&](std::string_view why) {
    return unexpected(fmt::format("writing {}: {}", wire::display_path(lock), why));
  };
  auto fail_os = [&](std::error_code error) { return fail(runtime::os_error_text(error)); };

  // Takers of one route queue here; the flock goes with the descriptor.
  const runtime::OwnedFd folder(::open(route.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail_os(last_error());
  // A signal may interrupt the wait, in which case it is simply taken up again.
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_os(last_error());
  }
  const std::string text = std::to_string(id);

  // O_EXCL makes the call fail if the file exists, so success means nobody held the lock.
  const runtime::OwnedFd created(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (created) {
    // A lock file left empty by a failed write would name no holder, so it is removed again.
    if (const auto written = runtime::write_all(created.get(), text); !written) {
      ::unlink(lock.c_str());
      return fail_os(written.error());
    }
    return BakeLockTake{};
  }
  if (errno != EEXIST) return fail_os(last_error());

  const auto holder = lock_file_id(lock);
  // A lock with our own id is taken again rather than reported as held, so repeating the call does
  // no harm.
  if (holder && *holder != id && process_is_alive(*holder)) return BakeLockTake{holder};
  // Stale, or ours already: replaced whole, so no reader sees it half-written.
  fs::path temporary = lock;
  temporary += ".writing-" + text;
  auto replaced = wire::write_atomically_via(lock, temporary, text);
  if (!replaced) return fail_os(replaced.error().error);
  // Read back because a flock binds only those who ask for it; a writer that skips the queue could
  // still have replaced the file.
  if (lock_file_id(lock) != id) return fail("the lock file was changed by another process");
  return BakeLockTake{};
}

// Removes the file without looking at the id in it, so it is for the holder to call.
void release_bake_lock(const RouteFiles& route) { ::unlink(bake_lock_path(route).c_str()); }

expected<void, std::string> write_json_atomically(const fs::path& target, std::string_view bytes,
                                                  wire::FileOps& ops) {
  fs::path temporary = target;
  // "alps.recipe.json" is written by way of "alps.recipe.json.writing". The name is the same for
  // each writer, so writers of one target have to take turns.
  temporary.replace_extension(".json.writing");
  return replace_through(target, temporary, bytes, ops);
}

// The name has to be relative, since joining an absolute path would discard the store's folder.
fs::path UnitStore::path(std::string_view name) const { return folder_ / name; }

expected<void, std::string> UnitStore::write(std::string_view name, std::string_view bytes) const {
  const fs::path target = path(name);
  const fs::path parent = target.parent_path();
  if (auto error = make_folders(parent)) {
    return unexpected(fmt::format("making {}: {}", wire::display_path(parent), runtime::os_error_text(error)));
  }
  fs::path temporary = target;
  // The process id keeps two processes that write the same unit out of each other's temporary:
  // "units/ab.json" goes through "units/ab.writing-4711" for process 4711.
  temporary.replace_extension(fmt::format(".writing-{}", ::getpid()));
  return replace_through(target, temporary, bytes, *ops_);
}

bool UnitStore::exists(std::string_view name) const {
  std::error_code ignored;
  return fs::exists(path(name), ignored);
}

void UnitStore::remove(std::string_view name) const { (void)ops_->unlink(path(name)); }

bool UnitStore::has_outputs(const footage::WorkUnit& unit) const {
  // A unit that lists no outputs counts as having none; all_of alone would be true for an empty
  // list.
  return !unit.outputs.empty() && std::ranges::all_of(unit.outputs, [&](const std::string& o) { return exists(o); });
}

// Writes the list by hand, one path to a line with two-space indents, and without a final newline.
// A path that is not UTF-8 is refused, as a JSON string could not give its bytes back.
expected<std::string, std::string> HashingRecord::to_json() const {
  std::string out = "{\n  \"parts\": [";
  bool first = true;
  for (const auto& part : parts) {
    if (!wire::is_utf8(part.native())) return unexpected(std::string("path contains invalid UTF-8 characters"));
    out += first ? "\n    " : ",\n    ";
    first = false;
    wire::append_json_string(out, part.native());
  }
  out += parts.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

expected<void, std::string> write_hashing_record(const RouteFiles& route, const HashingRecord& record) {
  // The text is made first, so a refused path leaves an earlier record untouched.
  auto text = record.to_json();
  if (!text) return unexpected(std::move(text.error()));
  return write_json_atomically(hashing_record_path(route), *text);
}

expected<std::optional<footage::BakeState>, std::string> read_bake_state_beside_recipe(const RouteFiles& route) {
  auto text = wire::read_text_file(bake_state_path(route));
  // No readable state is a success with an empty optional, while a state that cannot be parsed is
  // an error.
  if (!text) return std::optional<footage::BakeState>{};
  auto state = footage::BakeState::from_json(*text);
  if (!state) return unexpected(fmt::format("The bake state beside the recipe: {}", state.error().text()));
  return std::optional<footage::BakeState>{std::move(*state)};
}

}  // namespace kestrun::footage_bake
