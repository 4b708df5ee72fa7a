// The update step and the background task that runs it.
#include "kestrun/client/update/check.hpp"

#include <charconv>
#include <random>
#include <utility>
#include <variant>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/runtime/select.hpp"
#include "kestrun/wire/text.hpp"
#include "update_build_settings.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kNotAManifest = "the update endpoint's answer is not a release manifest";
constexpr std::string_view kNoPackage = "the update manifest offers no package for linux-x86_64";

// "1 MiB", or the bytes when they are no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Searching resumes after the inserted text, so a value that itself contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty.
void check_replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Dot-separated identifiers: numbers by value and below words, words by
// their bytes, and a list that is a prefix of the other below it.
int compare_identifiers(std::string_view a, std::string_view b) {
  // A part counts as a number only if every character is a digit and the value fits 64 bits. An
  // empty part, or a longer run of digits, is compared as a word.
  const auto number = [](std::string_view part) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  while (!a.empty() && !b.empty()) {
    const auto a_dot = a.find('.');
    const auto b_dot = b.find('.');
    const auto a_part = a.substr(0, a_dot);
    const auto b_part = b.substr(0, b_dot);
    const auto a_number = number(a_part);
    const auto b_number = number(b_part);
    // Equal parts fall through to the next pair. For "rc.2" against "rc.10" the words tie, then 2
    // is below 10 by value and the result is -1, where a comparison by bytes would say the
    // opposite.
    if (a_number && b_number) {
      if (*a_number != *b_number) return *a_number < *b_number ? -1 : 1;
    } else if (a_number || b_number) {
      return a_number ? -1 : 1;
    } else if (const int order = a_part.compare(b_part); order != 0) {
      return order < 0 ? -1 : 1;
    }
    a = a_dot == std::string_view::npos ? std::string_view() : a.substr(a_dot + 1);
    b = b_dot == std::string_view::npos ? std::string_view() : b.substr(b_dot + 1);
  }
  // One list ran out while the other still has parts, so "rc" ranks below "rc.1".
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

// A missing key, a null and a value of another type all give nullptr, so callers have one case to
// test.
const wire::Value* text_field(const wire::Value& object, std::string_view key) {
  const wire::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// The ride-running flag turned true (or already was); never ends once the
// session can no longer change it.
asio::awaitable<void> ride_started(runtime::WatchReceiver<bool> ride) {
  for (;;) {
    // Reading before waiting catches a flag that was already true when the wait began.
    if (*ride.borrow_and_update()) co_return;
    auto changed = co_await ride.changed();
    if (!changed) break;
  }
  // Returning here would look like a ride that started and would abandon the download. Holding the
  // sending end keeps the queue open, so the receive stays pending until the race drops this
  // coroutine.
  auto [keep, never] = runtime::Queue<int>::channel();
  (void)co_await never.recv();
}

// The ride-running flag is false, or can no longer change.
asio::awaitable<void> ride_ended(runtime::WatchReceiver<bool> ride) {
  for (;;) {
    // Unlike ride_started, a flag that can no longer change ends this wait, so the update task is
    // not held up for good.
    if (!*ride.borrow_and_update()) co_return;
    auto changed = co_await ride.changed();
    if (!changed) co_return;
  }
}

std::size_t random_first() {
  // Each thread seeds its own engine once, so no lock is needed. The result is 0 or 1, an index
  // into the two racing branches.
  thread_local std::minstd_rand pick{std::random_device{}()};
  return pick() % 2;
}

// Gives for example "1.4.0-rc.1+7"; an empty pre-release or build part leaves out its sign as
// well.
std::string version_text(const UpdateVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) +
         (v.pre.empty() ? "" : "-" + v.pre) + (v.build.empty() ? "" : "+" + v.build);
}

runtime::Clock& clock_of(const UpdaterSettings& settings) {
  return settings.http.clock != nullptr ? *settings.http.clock : runtime::Runtime::shared().clock();
}

// Shared by the manifest and package requests. Body limit, sink and chunk callback differ between
// the two, so the callers add them.
transport::HttpRequest update_request(const UpdaterSettings& settings, std::string url, std::string_view accept) {
  transport::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.push_back({"Accept", std::string(accept)});
  request.connect_timeout = settings.connect_timeout;
  request.low_speed = settings.low_speed;
  return request;
}

}  // namespace

// The build setting counts MiB and the shift turns it into bytes: 3 becomes 3145728.
std::uint64_t built_update_package_max() { return update_build_settings::package_max_mib << 20; }

// Each placeholder is recognised plain and with its braces percent-encoded, in upper or lower case
// hex, because an address may have been encoded before it was configured. "/{{current_version}}"
// with 1.2.3 becomes "/1.2.3". A name not in the table stays in the address as it stands.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> variables[] = {
      {"current_version", current_version},
      {"target", UPDATE_TARGET},
      {"arch", UPDATE_ARCH},
      {"bundle_type", UPDATE_BUNDLE_TYPE},
  };
  for (const auto& [name, value] : variables) {
    const std::string key(name);
    check_replace_all(out, "{{" + key + "}}", value);
    check_replace_all(out, "%7B%7B" + key + "%7D%7D", value);
    check_replace_all(out, "%7b%7b" + key + "%7d%7d", value);
  }
  return out;
}

int compare_update_versions(const UpdateVersion& a, const UpdateVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Both pre-release texts are empty or both are filled by now. Without the test above,
  // compare_identifiers would rank the empty list lowest and put a release under its own
  // pre-releases.
  if (const int pre = compare_identifiers(a.pre, b.pre); pre != 0) return pre;
  // The build part breaks the last tie, so 1.2.0+2 is above 1.2.0+1, and both are above plain
  // 1.2.0.
  return compare_identifiers(a.build, b.build);
}

// Accepts two shapes: a "platforms" object with one entry per target, or a flat manifest with the
// url and signature beside the version. The version is only checked to be text here;
// run_update_step parses it.
kestrun::expected<UpdateRelease, std::string> parse_update_manifest(std::string_view body) {
  const auto not_manifest = [] { return kestrun::unexpected(std::string(kNotAManifest)); };
  auto parsed = wire::parse_value(body);
  if (!parsed || !parsed->is_object()) return not_manifest();
  const wire::Value& manifest = *parsed;

  // The manifest's own texts: the version is required, the rest optional.
  UpdateRelease release;
  struct Field {
    std::string_view key;
    std::string UpdateRelease::*member;
    bool required;
  };
  constexpr Field fields[] = {
      {"version", &UpdateRelease::version, true},
      {"notes", &UpdateRelease::notes, false},
      {"pub_date", &UpdateRelease::pub_date, false},
  };
  for (const Field& field : fields) {
    const wire::Value* value = manifest.find(field.key);
    // A null optional field counts as absent, but one of another type refuses the whole manifest.
    if (value == nullptr || value->is_null()) {
      if (field.required) return not_manifest();
      continue;
    }
    if (!value->is_string()) return not_manifest();
    release.*field.member = value->as_string();
  }

  // The pointer stays on the manifest itself when there is no "platforms" key, and the test on
  // missing fields below uses that to tell the two shapes apart.
  const wire::Value* package = &manifest;
  if (const wire::Value* platforms = manifest.find("platforms"); platforms != nullptr) {
    if (!platforms->is_object()) return not_manifest();
    package = nullptr;
    // The order is the preference: the AppImage entry wins when both keys are present.
    for (std::string_view key : {"linux-x86_64-appimage", "linux-x86_64"}) {
      if (const wire::Value* entry = platforms->find(key); entry != nullptr) {
        package = entry;
        break;
      }
    }
    if (package == nullptr) return kestrun::unexpected(std::string(kNoPackage));
    if (!package->is_object()) return not_manifest();
  }
  const wire::Value* url = text_field(*package, "url");
  const wire::Value* signature = text_field(*package, "signature");
  // A flat manifest without these texts simply offers nothing for this platform, while a platform
  // entry without them is malformed, hence the two messages.
  if (url == nullptr || signature == nullptr) {
    return package == &manifest ? kestrun::unexpected(std::string(kNoPackage)) : not_manifest();
  }
  release.url = url->as_string();
  release.signature = signature->as_string();
  return release;
}

// An empty optional means the endpoint has no release to offer; an error means the question could
// not be answered. Whether an offered release is newer is left to the caller.
asio::awaitable<kestrun::expected<std::optional<UpdateRelease>, std::string>> check_update_endpoint(
    const UpdaterSettings& settings, std::string_view current_version) {
  const auto agent = transport::http_agent(settings.http, runtime::Duration::zero(), true);
  auto request = update_request(settings, fill_update_endpoint(settings.endpoint, current_version), "application/json");
  request.body_limit = UPDATE_MANIFEST_MAX_BYTES;
  auto answer = co_await agent.send(std::move(request));
  if (!answer) co_return kestrun::unexpected(answer.error().text());
  // This has to come before the range test, since 204 lies within 200 to 299 and its missing body
  // would then be refused as no manifest.
  if (answer->status == 204) co_return std::optional<UpdateRelease>();
  if (answer->status < 200 || answer->status > 299) {
    co_return kestrun::unexpected(std::string("update endpoint did not respond with a successful status code"));
  }
  // Tested before parsing, so that an oversized answer is reported as such and not as a malformed
  // manifest.
  if (answer->body_ran_past) {
    co_return kestrun::unexpected("the update endpoint's answer is larger than " + size_text(UPDATE_MANIFEST_MAX_BYTES));
  }
  auto release = parse_update_manifest(answer->body);
  if (!release) co_return kestrun::unexpected(std::move(release.error()));
  co_return std::optional<UpdateRelease>(std::move(*release));
}

// The settings and the release are held by reference and must outlive the coroutine. On success
// the caller receives the handle that keeps the temporary file alive; on each failure the handle
// is dropped here.
asio::awaitable<kestrun::expected<PackageFile, std::string>> download_update(const UpdaterSettings& settings,
                                                                              const UpdateRelease& release,
                                                                              UpdateChunkCallback on_chunk) {
  constexpr std::string_view https = "https://";
  if (release.url.size() <= https.size() || release.url.compare(0, https.size(), https) != 0) {
    co_return kestrun::unexpected(std::string("the update's download address is not https"));
  }
  if (!settings.appimage) co_return kestrun::unexpected(std::string("APPIMAGE does not name the running AppImage"));
  // The file goes into the folder of the running AppImage, so that the install can later move it
  // into place with a rename.
  auto file = PackageFile::beside(*settings.appimage);
  if (!file) co_return kestrun::unexpected(std::move(file.error()));
  // A limit in the settings takes precedence over the one built in.
  const std::uint64_t most = settings.package_max.value_or(built_update_package_max());
  const auto agent = transport::http_agent(settings.http, runtime::Duration::zero(), true);
  auto request = update_request(settings, release.url, "application/octet-stream");
  request.on_chunk = std::move(on_chunk);
  request.body_limit = static_cast<std::size_t>(most);
  // The worker writes as the pieces come; its copy keeps the file open.
  request.body_sink = [sink = *file](std::string_view piece) mutable { return sink.append(piece); };
  auto answer = co_await agent.send(std::move(request));
  if (!answer) {
    // A failed write makes the sink return false, so the file's own error is the cause and is
    // reported ahead of the transfer's.
    if (!file->error().empty()) co_return kestrun::unexpected(file->error());
    co_return kestrun::unexpected(answer.error().text());
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return kestrun::unexpected("Download request failed with status: " + std::to_string(answer->status));
  }
  if (answer->body_ran_past) co_return kestrun::unexpected("the update package is larger than " + size_text(most));
  co_return std::move(*file);
}

asio::awaitable<void> run_update_step(UpdaterHandle& handle) {
  // The permit is a local held until the coroutine returns, across the check, the download and the
  // install. A second step that gets none leaves without touching the state.
  auto permit = handle.try_take_permit();
  if (!permit) co_return;
  if (!handle.enabled()) co_return;
  const UpdaterSettings& settings = handle.settings();
  const UpdateVersion& current = handle.current_version();
  // The text from version_text is a temporary that lives until this await is over, which the
  // string_view parameter relies on.
  auto checked = co_await check_update_endpoint(settings, version_text(current));
  if (!checked) {
    handle.report(UPDATE_CHECK_STEP, checked.error());
    co_return;
  }
  // An update already put in place stays announced as ready, even if the endpoint now offers
  // nothing newer.
  const auto no_release = [&handle] {
    if (!std::holds_alternative<UpdateReady>(handle.state())) handle.set_state(UpdateIdle{});
  };
  if (!*checked) {
    no_release();
    co_return;
  }
  const UpdateRelease release = std::move(**checked);
  const auto offered = parse_update_version(release.version);
  // A version that cannot be parsed is handled like one that is not newer: no download and no
  // error report.
  if (!offered || compare_update_versions(*offered, current) <= 0) {
    no_release();
    co_return;
  }
  // The running version stays the old one after an install, so the comparison above would accept
  // the same release at each check. This stops a second download of it; a different newer version
  // goes on.
  if (const UpdateState now = handle.state(); std::holds_alternative<UpdateReady>(now) &&
                                               std::get<UpdateReady>(now).version == release.version) {
    co_return;
  }

  handle.set_state(UpdateDownloading{release.version, 0, std::nullopt});
  std::uint64_t received = 0;
  // The callback holds references to locals of this frame, so it must not be called after the step
  // has returned. Chunks add up: two of 65536 bytes report 131072 received.
  auto on_chunk = [&handle, &received, &release](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    handle.set_state(UpdateDownloading{release.version, received, total});
  };
  // An awaitable does nothing until awaited, so both branches start inside select_from.
  auto download = download_update(settings, release, std::move(on_chunk));
  auto ride = ride_started(handle.ride_running());
  // The branch started first is picked at random each time, so neither wins every tie.
  const std::size_t first = random_first();
  auto raced = co_await runtime::detail::select_from(first, std::move(download), std::move(ride));
  // The index follows the order of the arguments, download 0 and ride 1, whichever was started
  // first.
  if (raced.index() == 1) {
    log::info(UPDATER_TARGET, "a ride started: the update download is abandoned", {{"version", release.version}});
    handle.set_state(UpdateIdle{});
    co_return;
  }
  // This handle must live until the install is done, because dropping its last copy deletes the
  // file. A package also proves that settings.appimage is set, as download_update refuses without
  // it.
  auto package = std::move(std::get<0>(raced));
  if (!package) {
    handle.report(UPDATE_DOWNLOAD_STEP, package.error());
    co_return;
  }
  // From here a ride that starts does not stop the install.
  auto installed = install_update_file(release, package->path(), settings.pubkey, *settings.appimage);
  if (!installed) {
    handle.report(UPDATE_INSTALL_STEP, installed.error().text());
    co_return;
  }
  handle.set_state(UpdateReady{release.version});
}

// The shared pointer is taken by value, so the handle lives as long as the task.
asio::awaitable<void> run_update_task(std::shared_ptr<UpdaterHandle> handle) {
  if (!handle->enabled()) co_return;
  runtime::Clock& clock = clock_of(handle->settings());
  for (;;) {
    // A check waits for the ride to end, then the interval runs after the step whatever its
    // outcome. A download abandoned for a ride is thus not tried again before the interval has
    // passed.
    co_await ride_ended(handle->ride_running());
    co_await run_update_step(*handle);
    co_await clock.sleep_for(handle->interval());
  }
}

}  // namespace kestrun::client
