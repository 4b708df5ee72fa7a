/*
 * Sends a route's video to the directory in numbered pieces and keeps its progress in a side file,
 * so that a stopped upload resumes where it was. upload_route_footage admits one run per recipe at
 * a time, check_local_video matches the recipe with the files on this computer, and
 * run_footage_upload reads or creates the side file. Parts go one after another; within a part,
 * worker threads share a batch of piece URLs and record what they sent under Shared's lock. A part
 * is confirmed at the directory only when its pieces are all sent.
 */
#include "kestrun/client/route_editor/footage_upload.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/route_editor/rider_texts.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SIGN_IN_TEXT = "Sign in again to upload.";
constexpr std::string_view LATER_TEXT = "Uploading is unavailable right now. It carries on later.";
constexpr std::string_view LOCAL_FILE_TEXT = "The video could not be read from this computer.";
constexpr std::string_view FILE_ENDS_EARLY = "the file ends before the piece does";

std::string file_name_text(const fs::path& path) { return wire::display_path(path.filename()); }

// The directory refuses the route the side file names: it forgot it, or it
// was never this rider's. Its code goes to the page, which has a sentence
// for it.
bool refuses_the_route(std::string_view reason) { return reason == ROUTE_GONE; }

// Uses the error_code form, so a missing or unreadable file comes back as a LocalFile failure and
// not as an exception.
expected<std::uint64_t, UploadFailure> file_size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return unexpected(UploadFailure::local_file(wire::display_path(path) + ": " + runtime::os_error_text(error)));
  return static_cast<std::uint64_t>(size);
}

// `bytes` bytes of the file from `offset`, read whole.
expected<std::string, UploadFailure> read_piece(const fs::path& path, std::uint64_t offset, std::uint64_t bytes) {
  const auto failed = [&](std::string why) {
    return unexpected(UploadFailure::local_file(wire::display_path(path) + ": " + why));
  };
  auto opened = runtime::open_read(path.c_str());
  if (!opened) return failed(runtime::os_error_text(opened.error()));
  const int fd = opened->release();
  // The length is the directory's word: a piece past the file's end fails
  // before its room is taken.
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(runtime::os_error_text(error));
  }
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  // The second test subtracts instead of adding offset and bytes, which could overflow; the first
  // test keeps that subtraction from wrapping. With a size of 100 and an offset of 90, 20 bytes
  // fail because only 10 are left.
  if (offset > size || bytes > size - offset) {
    ::close(fd);
    return failed(std::string(FILE_ENDS_EARLY));
  }
  std::string out(static_cast<std::size_t>(bytes), '\0');
  const auto have = runtime::pread_exact(fd, out, static_cast<off_t>(offset));
  ::close(fd);
  if (!have) return failed(runtime::os_error_text(have.error()));
  // The file can shrink between fstat and the read, so a short read is still a failure here.
  if (*have < out.size()) return failed(std::string(FILE_ENDS_EARLY));
  return out;
}

// An empty sink means nobody listens. The sink's own result is dropped, so a page that can't be
// told doesn't stop the upload.
void send_progress(const PageEventSink& events, const UploadProgress& progress) {
  if (!events) return;
  (void)events(FOOTAGE_UPLOAD_PROGRESS_EVENT, wire::to_json_text(progress));
}

// The upload's state, shared by the task and the piece workers.
struct Shared {
  fs::path sidecar;
  // Guards state, which the workers read and change. The sidecar path is set before any worker
  // starts and doesn't change after that.
  std::mutex lock;
  UploadState state;
};

// The failure slot and the next-entry counter of one batch.
struct Batch {
  Batch(const std::vector<PieceUrl>& work, std::size_t part) : work(work), part(part) {}
  // Only a reference: the vector must outlive the batch and stay unchanged, because take() hands
  // out pointers into it.
  const std::vector<PieceUrl>& work;
  std::size_t part;  // index into the side file's parts
  std::mutex next_lock;
  std::size_t next = 0;
  std::mutex failure_lock;
  std::optional<UploadFailure> failure;

  bool failed() {
    std::lock_guard held(failure_lock);
    return failure.has_value();
  }
  // Several workers can fail in one batch; the last one to record replaces what was there.
  void record(UploadFailure failed) {
    std::lock_guard held(failure_lock);
    failure = std::move(failed);
  }
  // Hands each entry to one worker only, and null once the work is used up.
  const PieceUrl* take() {
    std::lock_guard held(next_lock);
    return next < work.size() ? &work[next++] : nullptr;
  }
};

// Takes pieces until none are left or some worker has failed. The failure is looked at between
// pieces, so a piece already being sent by another worker is still finished and recorded. The
// `continue` after a failure leads back to that same test, which ends the loop.
void piece_worker(Shared& shared, Batch& batch, const transport::HttpRuntime& http, runtime::Runtime& runtime,
                  const PageEventSink& events) {
  while (!batch.failed()) {
    const PieceUrl* entry = batch.take();
    if (entry == nullptr) return;
    fs::path path;
    std::uint64_t piece_bytes = 0;
    {
      // Copies what the piece needs and lets the lock go, so that reading the file and sending it
      // don't hold up the other workers.
      std::lock_guard held(shared.lock);
      path = shared.state.parts[batch.part].path;
      piece_bytes = shared.state.piece_bytes;
    }
    // Piece numbers start at 1: with pieces of 8 bytes, piece 3 starts at offset 16. The length
    // comes from the entry, since a part's last piece may be shorter.
    auto body = read_piece(path, piece_bytes * (entry->number - 1), entry->bytes);
    if (!body) {
      batch.record(std::move(body.error()));
      continue;
    }
    auto sent = runtime.block_on(put_piece(http, entry->url, entry->number, std::move(*body)));
    if (!sent) {
      batch.record(std::move(sent.error()));
      continue;
    }
    // Held through the save and the event, so side file writes don't overlap, each written state
    // includes the pieces marked before it, and progress reaches the page in order.
    std::lock_guard held(shared.lock);
    shared.state.parts[batch.part].done.insert(entry->number);
    if (auto saved = save_upload_state(shared.sidecar, shared.state); !saved) batch.record(std::move(saved.error()));
    send_progress(events, upload_progress(shared.state));
  }
}

// A new upload at the directory, kept in a new side file.
expected<UploadState, UploadFailure> create_upload(const UploadContext& context, const DirectoryLink& link,
                                                   runtime::Runtime& runtime) {
  wire::Value::Array files;
  // Each size is read once and used both for the directory and for the side file, so the two agree
  // even if a file changes in between.
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < std::min(context.parts.size(), context.sha256.size()); ++i) {
    auto size = file_size_of(context.parts[i]);
    if (!size) return unexpected(std::move(size.error()));
    sizes.push_back(*size);
    files.push_back(UploadFile::serialize(UploadFile{file_name_text(context.parts[i]), *size, context.sha256[i]}));
  }
  auto created = runtime.block_on(
      create_directory_upload(link, context.name, context.recipe, wire::Value(std::move(files))));
  if (!created) return unexpected(UploadFailure::directory(created.error()));
  UploadState state{created->route_id, created->piece_bytes, {}};
  for (std::size_t i = 0; i < std::min(created->parts.size(), sizes.size()); ++i) {
    const CreatedPart& part = created->parts[i];
    // The directory's parts are matched with the local files by position. No pieces are done yet,
    // but a part the directory reports as reused starts out as uploaded, so the upload loop skips
    // it.
    state.parts.push_back(PartState{part.part, context.parts[i], sizes[i], part.pieces, {}, part.reused});
  }
  return state;
}

// The side file's parts moved to the files found now, which must be the
// same files: as many, each of the size the upload was created with.
expected<bool, UploadFailure> follow_moved_parts(UploadState& state, const UploadContext& context) {
  if (context.parts.size() != state.parts.size()) return unexpected(UploadFailure::different_video());
  bool moved = false;
  for (std::size_t i = 0; i < state.parts.size(); ++i) {
    auto size = file_size_of(context.parts[i]);
    if (!size) return unexpected(std::move(size.error()));
    // The recorded pieces are offsets into a file of this size; with another size, they would no
    // longer describe the file being sent.
    if (*size != state.parts[i].bytes) return unexpected(UploadFailure::different_video());
    if (state.parts[i].path != context.parts[i]) {
      state.parts[i].path = context.parts[i];
      moved = true;
    }
  }
  // Tells the caller whether the side file has to be written again.
  return moved;
}

// A route the directory no longer knows cannot be resumed: its side file
// goes, so that the next run makes the route again. The recipe and its
// digests stay as they are.
UploadFailure forget_lost_route(const fs::path& sidecar, UploadFailure failure) {
  if (failure.kind != UploadFailure::Kind::Refused || !refuses_the_route(failure.detail)) return failure;
  std::error_code error;
  // Removing a file that isn't there sets no error, so only a side file that could not be dropped
  // turns into a LocalFile failure.
  fs::remove(sidecar, error);
  if (error) {
    return UploadFailure::local_file("dropping the upload of a route the directory no longer knows: " +
                                     runtime::os_error_text(error));
  }
  return failure;
}

// One upload per project in this process: later callers wait for the first.
struct Running {
  // Guards result, which stays empty while the upload runs; waiters take its being set as the sign
  // that it ended.
  std::mutex lock;
  std::condition_variable finished;
  std::optional<expected<RouteUploadProgress, std::string>> result;
};

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::shared_ptr<Running>>& registry() {
  static std::map<std::string, std::shared_ptr<Running>> running;
  return running;
}

// Makes different spellings of one path share a key: "a/../b.json" and "b.json" in the same folder
// give the same text. Links are not resolved. If the absolute path can't be had, the path as given
// is normalised and used.
std::string registry_key(const fs::path& recipe) {
  std::error_code error;
  const fs::path absolute = fs::absolute(recipe, error);
  return (error ? recipe : absolute).lexically_normal().native();
}

}  // namespace

// A refusal keeps the directory's code as the detail, which forget_lost_route and text() test, and
// its message apart from it as the rider's sentence.
UploadFailure UploadFailure::directory(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return {Kind::SignIn, {}, {}};
    case DirectoryError::Kind::Unreachable: return {Kind::Unreachable, error.text, {}};
    case DirectoryError::Kind::Refused: return {Kind::Refused, error.reason, error.message};
  }
  return {Kind::Unreachable, error.text, {}};
}

// The rider's wording. Unreachable and PieceFailed share one text, because the side file lets a
// later run carry on from either; their details differ only for the log.
std::string UploadFailure::text() const {
  switch (kind) {
    case Kind::SignIn: return std::string(SIGN_IN_TEXT);
    case Kind::Unreachable:
    case Kind::PieceFailed: return std::string(LATER_TEXT);
    case Kind::Refused: return refuses_the_route(detail) ? detail : message;
    case Kind::LocalFile: return std::string(LOCAL_FILE_TEXT);
    case Kind::DifferentVideo: return std::string(DIFFERENT_VIDEO);
  }
  return std::string(LATER_TEXT);
}

// Finds the recipe's video on this computer and gathers what the upload needs. The recipe must be
// hashed already, because its digests both locate the video and go to the directory. Here the
// files are compared by count and by name in order; their contents are not read again.
expected<UploadContext, std::string> check_local_video(const fs::path& data, const fs::path& recipe) {
  if (auto checked = check_recipe_path(recipe); !checked) return unexpected(std::move(checked.error()));
  auto read = footage_bake::read_route_recipe(recipe);
  if (!read) return unexpected(told_in_log(std::string(RECIPE_UNREADABLE), "a recipe does not read", read.error()));
  if (read->hashing) return unexpected(std::string(STILL_HASHING));
  const auto& footage = read->recipe.footage.parts;
  if (footage.empty()) return unexpected(std::string(FOOTAGE_GONE));
  const RouteEditorSettings settings = load_route_editor_settings(data);
  // The video's location is kept under the digest of its first part, so that digest alone finds
  // all of the parts.
  const auto found = settings.footage.find(footage.front().sha256);
  if (found == settings.footage.end()) return unexpected(std::string(FOOTAGE_GONE));
  const fs::path location(found->second);
  std::error_code error;
  if (!fs::exists(location, error)) return unexpected(std::string(FOOTAGE_GONE));
  auto parts = footage_bake::read_footage_parts(location);
  if (!parts) return unexpected(parts.error().user_message());
  if (parts->size() != footage.size()) return unexpected(std::string(DIFFERENT_VIDEO));
  for (std::size_t i = 0; i < footage.size(); ++i) {
    if (file_name_text((*parts)[i]) != footage[i].file_name) return unexpected(std::string(DIFFERENT_VIDEO));
  }
  auto value = wire::parse_value(footage::Recipe::to_json(read->recipe));
  if (!value) return unexpected(told_in_log(std::string(RECIPE_UNREADABLE), "a recipe does not read", value.error().text()));

  UploadContext context;
  context.recipe_path = recipe;
  // Takes the first file's name for a blank recipe name. This has to come before the parts are
  // moved into the context below.
  context.name = footage::is_blank(read->recipe.name) ? file_name_text(parts->front()) : read->recipe.name;
  context.recipe = std::move(*value);
  context.parts = std::move(*parts);
  for (const auto& part : footage) context.sha256.push_back(part.sha256);
  return context;
}

// How many bytes a piece stands for in the progress. For a part of 25 bytes in pieces of 10, piece
// 3 has 20 bytes before it and counts 5, and piece 4 would start past the end and counts 0. Number
// 0 is turned away first, since number - 1 would wrap.
std::uint64_t counted_piece_bytes(std::uint64_t piece_bytes, std::uint64_t part_bytes, std::uint32_t number) {
  if (number == 0) return 0;
  const std::uint64_t before = piece_bytes * (number - 1);
  return std::min(piece_bytes, part_bytes > before ? part_bytes - before : 0);
}

// Sums over all parts. An uploaded part counts whole, whatever its done set holds; any other
// counts its done pieces and clears `uploaded`. So done_bytes can equal total_bytes while
// `uploaded` is still false, when the last part awaits its confirmation.
UploadProgress upload_progress(const UploadState& state) {
  UploadProgress progress;
  progress.uploaded = true;
  for (const PartState& part : state.parts) {
    progress.total_bytes += part.bytes;
    if (part.uploaded) {
      progress.done_bytes += part.bytes;
      continue;
    }
    progress.uploaded = false;
    for (const std::uint32_t number : part.done) {
      progress.done_bytes += counted_piece_bytes(state.piece_bytes, part.bytes, number);
    }
  }
  return progress;
}

expected<std::string, std::string> upload_state_text(const UploadState& state) {
  return wire::to_checked_json_text(state, wire::Layout::file);
}

// Builds the text before touching the file, so a state that can't be written as JSON leaves the
// earlier side file as it was. While workers run, the caller must hold the lock of the state.
expected<void, UploadFailure> save_upload_state(const fs::path& sidecar, const UploadState& state) {
  const auto failed = [](std::string why) {
    return unexpected(UploadFailure::local_file("keeping the upload's progress: " + why));
  };
  auto text = upload_state_text(state);
  if (!text) return failed(std::move(text.error()));
  if (auto written = write_json_file(sidecar, *text); !written) return failed(std::move(written.error()));
  return {};
}

// Takes its arguments by value, because a coroutine's references could dangle once it is
// suspended.
asio::awaitable<expected<void, UploadFailure>> put_piece(transport::HttpRuntime http, std::string url,
                                                         std::uint32_t number, std::string body) {
  transport::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  // The digest has to be taken before the body is moved into the request on the next statement. It
  // lets the receiving host check that the piece arrived whole.
  request.headers.push_back({"Content-MD5", wire::md5_base64(body)});
  request.body = std::move(body);
  const auto agent = transport::http_agent(std::move(http), PIECE_TIMEOUT, true);
  auto answer = co_await agent.send(std::move(request));
  if (!answer) co_return unexpected(UploadFailure::piece_failed(answer.error().text()));
  const std::uint16_t status = answer->status;
  if (status >= 200 && status < 300) co_return expected<void, UploadFailure>{};
  // Every failure here is a PieceFailed; only the detail tells a 4xx refusal from other statuses,
  // such as a redirect or a 5xx.
  if (status >= 400 && status < 500) {
    co_return unexpected(UploadFailure::piece_failed(fmt::format("piece {} was refused: {}", number, status)));
  }
  co_return unexpected(UploadFailure::piece_failed(fmt::format("the piece host answered HTTP status {}", status)));
}

// Resumes from the side file if one can be read, and otherwise creates the upload. Returns at the
// first failure; pieces already recorded stay in the side file, and the next run leaves them out.
expected<RouteUploadProgress, UploadFailure> run_footage_upload(const UploadContext& context,
                                                                const DirectoryLink& link,
                                                                runtime::Runtime& runtime,
                                                                const PageEventSink& events) {
  Shared shared;
  shared.sidecar = upload_state_path(context.recipe_path);
  if (auto kept = read_upload_state(shared.sidecar)) {
    shared.state = std::move(*kept);
    auto moved = follow_moved_parts(shared.state, context);
    if (!moved) return unexpected(std::move(moved.error()));
    if (*moved) {
      if (auto saved = save_upload_state(shared.sidecar, shared.state); !saved) return unexpected(saved.error());
    }
  } else {
    auto created = create_upload(context, link, runtime);
    if (!created) return unexpected(std::move(created.error()));
    shared.state = std::move(*created);
    // Saved before any piece is sent, so that a run stopped from here on resumes this route and
    // doesn't create a second one.
    if (auto saved = save_upload_state(shared.sidecar, shared.state); !saved) return unexpected(saved.error());
  }
  send_progress(events, upload_progress(shared.state));

  for (std::size_t index = 0; index < shared.state.parts.size(); ++index) {
    std::vector<std::uint32_t> remaining;
    std::uint32_t part_number = 0;
    {
      std::lock_guard held(shared.lock);
      const PartState& part = shared.state.parts[index];
      if (part.uploaded) continue;
      part_number = part.part;
      for (std::uint32_t n = 1; n <= part.pieces; ++n) {
        if (!part.done.contains(n)) remaining.push_back(n);
      }
    }
    // The directory is asked for one range of numbers per batch, and the range can cover pieces
    // already sent. If 2, 5 and 9 remain, it asks for 8 URLs from 2 on and then keeps only those
    // three.
    for (std::size_t first = 0; first < remaining.size(); first += PIECE_URL_BATCH) {
      const std::size_t end = std::min(remaining.size(), first + PIECE_URL_BATCH);
      const std::set<std::uint32_t> wanted(remaining.begin() + static_cast<std::ptrdiff_t>(first),
                                           remaining.begin() + static_cast<std::ptrdiff_t>(end));
      std::string route_id;
      {
        std::lock_guard held(shared.lock);
        route_id = shared.state.route_id;
      }
      const std::uint32_t from = *wanted.begin();
      auto urls = runtime.block_on(ask_piece_urls(link, route_id, part_number, from, *wanted.rbegin() - from + 1));
      if (!urls) return unexpected(forget_lost_route(shared.sidecar, UploadFailure::directory(urls.error())));
      std::vector<PieceUrl> work;
      for (PieceUrl& url : *urls) {
        if (wanted.contains(url.number)) work.push_back(std::move(url));
      }
      Batch batch(work, index);
      {
        // The threads join when this block ends. After it no worker uses the batch, so its failure
        // can be read without the lock.
        std::vector<std::jthread> workers;
        for (std::size_t w = 0; w < PIECE_WORKERS; ++w) {
          workers.emplace_back([&] {
            // An exception that left the thread's function would end the whole process, so it
            // becomes the batch's failure.
            try {
              piece_worker(shared, batch, link.http, runtime, events);
            } catch (const std::exception& failure) {
              batch.record(UploadFailure::piece_failed(failure.what()));
            }
          });
        }
      }
      if (batch.failure) return unexpected(std::move(*batch.failure));
    }
    std::string route_id;
    {
      std::lock_guard held(shared.lock);
      route_id = shared.state.route_id;
    }
    // Reached with nothing left to send as well: if an earlier run stopped between the last piece
    // and the confirmation, this run only confirms.
    auto confirmed = runtime.block_on(confirm_uploaded_part(link, route_id, part_number));
    if (!confirmed) return unexpected(forget_lost_route(shared.sidecar, UploadFailure::directory(confirmed.error())));
    std::lock_guard held(shared.lock);
    // Set only after the directory has confirmed, since a part marked uploaded is skipped by later
    // runs.
    shared.state.parts[index].uploaded = true;
    if (auto saved = save_upload_state(shared.sidecar, shared.state); !saved) return unexpected(saved.error());
    send_progress(events, upload_progress(shared.state));
  }
  std::lock_guard held(shared.lock);
  return RouteUploadProgress{upload_progress(shared.state), shared.state.route_id};
}

// The first caller for a recipe does the work; callers that come while it runs wait and get a copy
// of the same result, and their own event sinks are not used.
expected<RouteUploadProgress, std::string> upload_route_footage(const fs::path& data, const fs::path& recipe,
                                                                const DirectoryLink& link, runtime::Runtime& runtime,
                                                                const PageEventSink& events) {
  const std::string key = registry_key(recipe);
  std::shared_ptr<Running> running;
  bool first = false;
  {
    std::lock_guard held(registry_lock());
    auto& slot = registry()[key];
    if (!slot) {
      slot = std::make_shared<Running>();
      first = true;
    }
    // Copied while the registry is locked, so that a waiter keeps the entry alive after the first
    // caller has erased it.
    running = slot;
  }
  if (!first) {
    std::unique_lock held(running->lock);
    // The condition covers a result that was set before this wait began, which would otherwise
    // miss its notification.
    running->finished.wait(held, [&] { return running->result.has_value(); });
    return *running->result;
  }

  expected<RouteUploadProgress, std::string> result = unexpected(std::string(LATER_TEXT));
  try {
    auto context = check_local_video(data, recipe);
    if (!context) {
      result = unexpected(std::move(context.error()));
    } else if (auto done = run_footage_upload(*context, link, runtime, events)) {
      result = std::move(*done);
    } else if (done.error().detail.empty()) {
      // A failure without a detail, such as a needed sign-in, has nothing to add to the log, so
      // only its text is returned.
      result = unexpected(done.error().text());
    } else {
      result = unexpected(told_in_log(done.error().text(), "an upload stopped", done.error().detail));
    }
  } catch (const std::exception& failure) {
    result = unexpected(told_in_log(std::string(UPLOAD_STOPPED), "an upload stopped", failure.what()));
  }
  {
    // Erased before the result is published: a call that comes after this starts a new run and
    // doesn't receive the old result, while waiters still hold their shared pointer.
    std::lock_guard held(registry_lock());
    registry().erase(key);
  }
  {
    std::lock_guard held(running->lock);
    running->result = result;
  }
  running->finished.notify_all();
  return result;
}

expected<std::optional<RouteUploadProgress>, std::string> footage_upload_progress(const fs::path& recipe) {
  if (auto checked = check_recipe_path(recipe); !checked) return unexpected(std::move(checked.error()));
  auto state = read_upload_state(upload_state_path(recipe));
  // No readable side file means no upload has been started, which is an empty value and not an
  // error.
  if (!state) return std::optional<RouteUploadProgress>();
  return std::optional<RouteUploadProgress>(RouteUploadProgress{upload_progress(*state), state->route_id});
}

}  // namespace kestrun::client
