// The device commands: pairing and unpairing, haptics, the device search
// and the device report's export.
#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/devices/ride_devices.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "kestrun/client/base/downloads.hpp"
#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/hardware/simulated.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;

// The reason completes the sentence after "before you", so callers pass a phrase such as "unpair
// it".
std::string being_ridden(std::string_view name, std::string_view reason) {
  return std::string(name) + " is being ridden — finish the ride before you " + std::string(reason);
}

// Turns a failed save into a note for the answer. The pairing or unpairing has already happened by
// then, so the command still succeeds and the note tells the page that the choice was not stored.
// No value means it was stored.
std::optional<std::string> not_remembered(const expected<void, std::string>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The release of connect_trainer and unpair_trainer: the "being ridden"
// test and the take-out share one hold of trainer_keepers, so a ride that
// claims the trainer meanwhile is refused here, with nothing released.
asio::awaitable<expected<void, std::string>> release_trainer_unless_ridden(DeviceSession& session,
                                                                           std::string_view reason) {
  // device_lock keeps the held strap as it is while the trainer is taken out.
  const auto strap_id = co_await held_strap_id(session);
  // Declared outside the block so that the keepers outlive the lock: the release below is awaited
  // with trainer_keepers already free.
  std::optional<TrainerKeepers> released;
  {
    auto keepers = co_await session.trainer_keepers.lock();
    // Nothing held counts as success, so unpair_trainer still goes on to forget the remembered
    // trainer.
    if (!*keepers) co_return expected<void, std::string>{};
    if (trainer_being_ridden((*keepers)->slot)) co_return unexpected(being_ridden((*keepers)->slot.name->get(), reason));
    // Leaves the session without a trainer while the lock is still held, so a ride that looks
    // afterwards finds none to claim.
    released = std::exchange(*keepers, std::nullopt);
  }
  // One device serving both: the strap still uses the link.
  const bool shared_link = strap_id && released->slot.id != SIMULATED_DEVICE_ID && *strap_id == released->slot.id;
  // The link is left open when a strap with the same id is held. The simulated id is kept out of
  // that comparison, because trainer and monitor share it without sharing a link.
  co_await release_trainer_keepers(std::move(*released), !shared_link);
  co_return expected<void, std::string>{};
}

}  // namespace

// ---------------------------------------------------------------- the trainer

expected<ConnectedTrainer, std::string> choose_trainer(
    std::string id, expected<std::vector<hardware::FoundTrainer>, std::string> scan,
    std::optional<TrainerCapabilities> known) {
  // Comes before the scan result is looked at, so the simulated id gets this answer even when the
  // scan failed as well.
  if (id == SIMULATED_DEVICE_ID) return unexpected(std::string(NO_TRAINER_PAIRED));
  if (!scan) return unexpected("could not scan for trainers: " + scan.error());
  auto found = std::find_if(scan->begin(), scan->end(), [&](const auto& entry) { return entry.id == id; });
  if (found == scan->end()) {
    return unexpected("trainer \"" + id + "\" was not found in a fresh scan — is it powered on and in range?");
  }
  return ConnectedTrainer{std::move(found->id),
                          std::move(found->name),
                          std::nullopt,
                          known ? std::move(*known) : TrainerCapabilities::not_yet_known(),
                          found->signal_bars,
                          std::nullopt};
}

// Changes the held trainer in an order that keeps the old one for as long as something can still
// fail: test, scan, choose, and only then release. A failed scan or an id the scan did not hear
// therefore leaves the old trainer in place.
asio::awaitable<expected<ConnectedTrainer, std::string>> connect_trainer(DeviceSession& session,
                                                                         DeviceEventEmitters emitters, std::string id) {
  auto held_trainer = std::move(emitters.held_trainer);
  // Held until the coroutine ends, so connecting, unpairing and the heart-rate commands run one
  // after another, scan included.
  auto commands = co_await session.device_lock.lock();
  {
    // The block gives trainer_keepers back before the scan; release_trainer_unless_ridden takes it
    // again later.
    auto keepers = co_await session.trainer_keepers.lock();
    // Asking for the trainer already held answers with its current record, without a scan or a
    // release, and so works during a ride too.
    if (*keepers && (*keepers)->slot.id == id) {
      co_return connected_trainer_record((*keepers)->slot, (*keepers)->signal_bars);
    }
  }
  if (id == SIMULATED_DEVICE_ID) co_return unexpected(std::string(NO_TRAINER_PAIRED));
  // An early refusal that spares the rider a pointless scan. It does not settle the matter,
  // because a ride can start during the scan; the test made together with the release does.
  if (auto free = co_await check_trainer_not_ridden(session, "choose another trainer"); !free) {
    co_return unexpected(std::move(free.error()));
  }
  // The held trainer stays held and connected during the scan.
  expected<std::vector<hardware::FoundTrainer>, std::string> scan =
      unexpected(std::string(hardware::no_adapter_text));
  // Without a scan operation the failure set above stands, and choose_trainer reports it as a scan
  // that could not be made.
  if (session.operations.scan_for_trainers) scan = co_await session.operations.scan_for_trainers();
  // Only the name and the signal bars of this record are used below; the answer itself is built
  // from the new slot.
  auto chosen = choose_trainer(id, std::move(scan), std::nullopt);
  if (!chosen) co_return unexpected(std::move(chosen.error()));

  // A ride may have claimed the trainer during the scan.
  if (auto released = co_await release_trainer_unless_ridden(session, "choose another trainer"); !released) {
    co_return unexpected(std::move(released.error()));
  }
  // From here on nothing fails: a trainer is never left released without a new one.
  auto context = ride_context_for_trainer(session);
  auto slot = new_trainer_slot(id, chosen->name, context.remembered);
  if (context.start_trainer_session) {
    // A failed attempt is left to the reconnect task, without a message.
    if (auto attempt = co_await context.start_trainer_session(id)) hold_trainer(slot, std::move(*attempt));
  }
  const auto bars = chosen->signal_bars;
  auto answer = connected_trainer_record(slot, bars);
  co_await keep_trainer(session, slot, std::move(held_trainer), bars);
  // The trainer is already held at this point, so a failed save is reported inside the answer and
  // not as a failed command.
  answer.not_remembered =
      not_remembered(session.remembered->remember(hardware::DeviceKind::Trainer, RememberedDevice{answer.id, answer.name}));
  co_return answer;
}

// The two layers of the result mean different things: the outer error says the trainer is being
// ridden and nothing changed, while the inner text says it was released but forgetting it could
// not be stored.
asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_trainer(DeviceSession& session) {
  auto commands = co_await session.device_lock.lock();
  if (auto released = co_await release_trainer_unless_ridden(session, "unpair it"); !released) {
    co_return unexpected(std::move(released.error()));
  }
  co_return not_remembered(session.remembered->remember(hardware::DeviceKind::Trainer, std::nullopt));
}

// ---------------------------------------------------------------- the heart-rate monitor

asio::awaitable<expected<PairedHeartRateMonitor, std::string>> pair_heart_rate_monitor(DeviceSession& session,
                                                                                       DeviceEventEmitters emitters,
                                                                                       std::string id) {
  // The old monitor is released before the new one is tried, so a failed pairing leaves none held,
  // unlike connect_trainer. The remembered monitor is replaced only at the very end, after
  // success.
  auto commands = co_await session.device_lock.lock();
  const bool disconnect = co_await heart_rate_disconnect_decision(session);
  co_await release_heart_rate_monitor(session, disconnect);

  std::shared_ptr<SimulatedMonitor> simulated;
  std::optional<HeldHeartRateMonitor> held;
  std::string name;
  if (id == SIMULATED_DEVICE_ID) {
    name = simulated_heart_rate_device().name;
    simulated = new_simulated_heart_rate_source();
    // The simulated source is shared: the hold, the beat task and the session each get the same
    // object, so beats made by the task reach whoever reads the hold.
    held = HeldHeartRateMonitor(simulated);
  } else {
    if (!session.operations.pair_heart_rate_strap) {
      // Reached after the release above, so even this refusal ends with no monitor held.
      co_return unexpected("could not pair heart rate monitor \"" + id + "\": " + std::string(hardware::no_adapter_text));
    }
    auto strap = co_await session.operations.pair_heart_rate_strap(id);
    if (!strap) co_return unexpected(std::move(strap.error()));
    auto handle = strap_handle(std::move(*strap));
    {
      // The block ends the guard before the handle is moved into the hold below.
      auto guard = co_await handle->lock();
      name = (*guard)->name();
    }
    held = HeldHeartRateMonitor(std::move(handle));
  }
  // Subscribed while held is still usable; it is moved into its cell a few lines down, and the
  // subscription itself goes to the watch task.
  auto first_readings = co_await subscribe_heart_rate(*held);
  std::optional<runtime::AbortOnDrop<void>> beats;
  if (simulated) {
    // Only the simulated monitor needs a task to produce its beats. The task is stored in the
    // keepers below, so it lives as long as they do.
    beats.emplace(runtime::spawn(session.executor,
                                 simulated_heart_rate_task(simulated, session.simulated_beat_pause, session.clock)));
  }
  // The watch task and the keepers share this cell and the name cell, so both work on the same
  // hold.
  HeartRateHold hold = make_cell<std::optional<HeldHeartRateMonitor>>(std::move(held));
  auto name_cell = make_cell(name);
  const auto view = co_await heart_rate_slot_view(id, name_cell, hold);
  set_simulated_source(session, simulated);
  // Sent before the watch task is spawned, so the watch's own reports come after this first state
  // and are not overwritten by it.
  session.heart_rate_relay.monitor.send(static_cast<std::uint8_t>(view.state));
  runtime::AbortOnDrop<void> watch(runtime::spawn(
      session.executor, heart_rate_watch_task(id, name_cell, hold, std::move(first_readings), emitters.heart_rate,
                                              emitters.held_heart_rate_monitor, session.heart_rate_relay,
                                              session.clock)));
  {
    auto keepers = co_await session.heart_rate_keepers.lock();
    *keepers = HeartRateKeepers{id,
                                std::move(name_cell),
                                std::move(hold),
                                emitters.heart_rate,
                                emitters.held_heart_rate_monitor,
                                std::move(watch),
                                std::nullopt,
                                std::move(beats)};
  }
  // id and name were only copied into the keepers and are still whole here, whereas name_cell and
  // hold have been moved away.
  PairedHeartRateMonitor answer{id, name, std::nullopt, std::nullopt, std::nullopt};
  answer.not_remembered = not_remembered(
      session.remembered->remember(hardware::DeviceKind::HeartRateMonitor, RememberedDevice{id, name}));
  co_return answer;
}

// There is no ride test here, unlike unpair_trainer: the monitor is released in any case, and the
// result only says whether forgetting it could be stored.
asio::awaitable<std::optional<std::string>> unpair_heart_rate_monitor(DeviceSession& session) {
  auto commands = co_await session.device_lock.lock();
  const bool disconnect = co_await heart_rate_disconnect_decision(session);
  co_await release_heart_rate_monitor(session, disconnect);
  co_return not_remembered(session.remembered->remember(hardware::DeviceKind::HeartRateMonitor, std::nullopt));
}

// ---------------------------------------------------------------- the shifter and haptics

asio::awaitable<expected<PairedDevice, std::string>> pair_shifter(DeviceSession& session,
                                                                  DeviceEventEmitters emitters, std::string id) {
  // From the release to the remember, one pairing at a time, first come first served.
  auto pairing = co_await session.shifter_pairing.lock();
  // The old shifter goes first, so a failed pairing below leaves none held; the remembered one is
  // not replaced in that case.
  co_await release_shifter(session);
  if (!session.operations.pair_click_shifter) {
    co_return unexpected("could not pair shifter \"" + id + "\": " + std::string(hardware::no_adapter_text));
  }
  auto connected = co_await session.operations.pair_click_shifter(id);
  if (!connected) co_return unexpected(std::move(connected.error()));
  // Read now, because the connection is moved into the hold on the next line.
  const std::string name = (*connected)->name();
  ShifterHold hold = make_cell<ShifterHandle>(shifter_handle(std::move(*connected)));
  auto name_cell = make_cell(name);
  runtime::AbortOnDrop<void> watch(runtime::spawn(
      session.executor,
      shifter_watch_task(id, name_cell, hold, emitters.held_shifter, session.shifter_relay, session.clock)));
  // Declared outside the block so that waiting for its tasks and closing its link happen after
  // shifter_keepers is free again.
  std::optional<ShifterKeepers> leftover;
  {
    auto keepers = co_await session.shifter_keepers.lock();
    // Storing the new keepers and taking out any others is one step under the lock, so no keepers
    // are overwritten with their tasks and link unattended.
    leftover = std::exchange(*keepers, ShifterKeepers{id, std::move(name_cell), std::move(hold),
                                                      emitters.held_shifter, std::move(watch), std::nullopt});
  }
  if (leftover) {
    // Held by someone else meanwhile: its tasks stop as it goes, and its
    // link is closed unless it is this very device. No event: the new
    // watch already speaks for the held shifter.
    if (leftover->reconnect) co_await leftover->reconnect->abort_and_wait();
    // Both tasks have ended before the hold is read, so neither can still work on the link while
    // it is being closed.
    co_await leftover->watch.abort_and_wait();
    // An empty handle means there is no link to close.
    if (auto handle = leftover->hold->get(); handle && leftover->id != id) {
      auto guard = co_await handle->lock();
      co_await (*guard)->disconnect();
    }
  }
  PairedDevice answer{id, name, std::nullopt};
  answer.not_remembered =
      not_remembered(session.remembered->remember(hardware::DeviceKind::Shifter, RememberedDevice{id, name}));
  co_return answer;
}

// The shifter commands queue on shifter_pairing and not on device_lock, so they need not wait for
// a trainer scan or a strap pairing to finish.
asio::awaitable<std::optional<std::string>> unpair_shifter(DeviceSession& session) {
  auto pairing = co_await session.shifter_pairing.lock();
  co_await release_shifter(session);
  co_return not_remembered(session.remembered->remember(hardware::DeviceKind::Shifter, std::nullopt));
}

// The position in the table becomes the enum value, so the names must stay in the order of
// HapticKind: "impact-heavy" is at index 3 and becomes the kind with value 3. A name inserted in
// the middle shifts all those after it.
expected<HapticKind, std::string> parse_haptic_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 9> names = {
      "selection",    "impact-light", "impact-medium", "impact-heavy", "impact-soft",
      "impact-rigid", "success",      "warning",       "error"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<HapticKind>(i);
  }
  return unexpected("no haptic is called " + std::string(name));
}

// Only checks the name: a known one succeeds with no further effect, an unknown one returns the
// parse error.
expected<void, std::string> haptic(std::string_view kind) {
  auto parsed = parse_haptic_kind(kind);
  if (!parsed) return unexpected(std::move(parsed.error()));
  return {};
}

// ---------------------------------------------------------------- the device search

std::optional<hardware::DeviceKind> parse_search_kind(std::string_view text) {
  // Compares with the text search_kind_text gives, so reading and writing a kind cannot drift
  // apart. A kind left out of this list cannot be searched for.
  for (auto kind : {hardware::DeviceKind::Trainer, hardware::DeviceKind::HeartRateMonitor,
                    hardware::DeviceKind::Shifter}) {
    if (search_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// The trainer and monitor texts speak of a simulated entry, and device_search_task puts them on
// that entry as its note. The shifter text mentions none and leaves the switch for the last
// return.
std::string no_real_device_text(hardware::DeviceKind kind, std::string_view error) {
  const std::string cause(error);
  switch (kind) {
    case hardware::DeviceKind::Trainer:
      return "no real trainer appeared: " + cause + " — showing the simulated trainer only";
    case hardware::DeviceKind::HeartRateMonitor:
      return "no real heart rate monitor appeared: " + cause + " — showing the simulated monitor only";
    case hardware::DeviceKind::Shifter: break;
  }
  return "no shifter can be heard: " + cause;
}

namespace {

inline constexpr std::string_view LOCKED_CLICK_NOTE = "Locked by Zwift — use the right-hand Click";

// Every entry is added only when its id is not listed yet.
class SearchListing {
 public:
  void add(hardware::FoundDevice device) {
    // The set stores its own copy of the id, so moving the device afterwards does not disturb it.
    if (!ids_.insert(device.id).second) return;
    devices_.push_back(std::move(device));
  }
  // Callable only on a listing that is being given up, since it empties the devices while their
  // ids stay behind.
  std::vector<hardware::FoundDevice> take() && { return std::move(devices_); }

 private:
  std::set<std::string> ids_;
  std::vector<hardware::FoundDevice> devices_;
};

// The first entry for an id wins, so the order of adding is a ranking: simulated, held, heard.
// With A held and A and B heard, the list is A as held, then B; what the scan knew about A is
// dropped.
std::vector<hardware::FoundDevice> search_devices(hardware::DeviceKind kind,
                                                  const std::optional<hardware::FoundDevice>& held,
                                                  const std::vector<hardware::FoundDevice>& heard) {
  SearchListing listing;
  if (auto simulated = simulated_search_entry(kind)) listing.add(std::move(*simulated));
  if (held) listing.add(*held);
  // Taken by value, so clearing the note and the lock mark leaves the snapshot as it was.
  for (auto device : heard) {
    device.note.reset();
    if (kind == hardware::DeviceKind::Shifter) {
      if (device.locked) device.note = std::string(LOCKED_CLICK_NOTE);
    } else {
      // Only shifters can be shown as locked; a mark on another kind is wiped.
      device.locked = false;
    }
    listing.add(std::move(device));
  }
  return std::move(listing).take();
}

void emit_search(const PageEventSink& sink, hardware::DeviceKind kind,
                 std::vector<hardware::FoundDevice> devices, std::uint64_t searched_s) {
  emit_device_search(
      sink, wire::to_json_text(DeviceSearchEvent{std::string(search_kind_text(kind)), std::move(devices), searched_s}));
}

}  // namespace

// Sends the device list until it is aborted; the only return is for a search that could not start.
// Two timers drive the loop: each second tick sends, so that the page's counter moves, while a 250
// ms step sends only a changed list.
asio::awaitable<void> device_search_task(hardware::DeviceKind kind, std::unique_ptr<SearchScan> search,
                                         std::optional<hardware::FoundDevice> held, PageEventSink sink,
                                         SharedSearchList list, runtime::Clock& clock) {
  // The failure that stands when no scan object was passed in.
  expected<void, std::string> started = unexpected(std::string(hardware::no_adapter_text));
  if (search) started = co_await search->start();
  if (!started) {
    list->clear();
    const auto note = no_real_device_text(kind, started.error());
    SearchListing listing;
    if (auto simulated = simulated_search_entry(kind)) {
      simulated->note = note;
      listing.add(std::move(*simulated));
    } else {
      // With no simulated entry to carry the note, the cause goes to the log and the page gets a
      // list without it.
      log::warn(SHELL_TARGET, "device search did not start", {{"error", note}});
    }
    // A held simulated monitor is already listed, as the simulated entry.
    if (held) listing.add(*held);
    // One event with zero seconds, possibly with an empty list, is all the page hears of a search
    // that did not start.
    emit_search(sink, kind, std::move(listing).take(), 0);
    co_return;
  }

  const auto start = clock.now();
  auto next_step = start;
  auto next_second = start + 1s;
  std::uint64_t searched_s = 0;
  // Empty until the first send, so the first pass sends even when nothing has been heard.
  std::optional<std::vector<hardware::FoundDevice>> last_sent;
  for (;;) {
    // At 1000 ms both timers are due: this pass takes the second, then the sleep has nothing to
    // wait for and the next pass takes the step.
    co_await clock.sleep_until(std::min(next_step, next_second));
    const auto now = clock.now();
    // When both are due the second goes first; the step follows at once.
    const bool second = now >= next_second;
    if (second) {
      // Counts ticks, not elapsed time: seconds skipped after a stall are not added.
      ++searched_s;
      // Counted from the planned time, so small delays do not add up: a wake-up at 1.02 s still
      // plans 2 s. After a stall to 5.3 s with the tick planned for 2 s, the plan of 3 s is
      // already past and becomes 6.3 s.
      next_second += 1s;
      // After a stall the missed seconds are skipped, not fired in a burst.
      if (next_second <= now) next_second = now + 1s;
    } else {
      next_step += 250ms;
      if (next_step <= now) next_step = now + 250ms;
    }
    const auto heard = search->snapshot(now);
    std::vector<std::string> ids;
    ids.reserve(heard.size());
    for (const auto& device : heard) ids.push_back(device.id);
    // Updated on every pass, even when no event follows, and with the heard ids only; held and
    // simulated entries are not in it.
    list->set(std::move(ids));
    auto devices = search_devices(kind, held, heard);
    if (!second && last_sent && hardware::found_devices_eq(*last_sent, devices)) continue;
    // Passes a copy, because the same list is moved into last_sent next for the coming
    // comparisons.
    emit_search(sink, kind, devices, searched_s);
    last_sent = std::move(devices);
  }
}

asio::awaitable<expected<void, std::string>> start_device_search(DeviceSession& session, PageEventSink sink,
                                                                 std::string_view text) {
  // Parsed before anything is touched, so an unknown kind leaves a running search alone.
  const auto kind = parse_search_kind(text);
  if (!kind) co_return unexpected("unknown device search kind \"" + std::string(text) + "\"");
  std::optional<hardware::FoundDevice> held;
  // The held device is read once, here, and stays the same for the whole search, even if another
  // is paired meanwhile.
  switch (*kind) {
    case hardware::DeviceKind::Trainer: held = co_await held_trainer_entry(session); break;
    case hardware::DeviceKind::HeartRateMonitor: {
      auto keepers = co_await session.heart_rate_keepers.lock();
      if (*keepers) held = hardware::FoundDevice{(*keepers)->id, (*keepers)->name->get(), std::nullopt, std::nullopt, false};
      break;
    }
    case hardware::DeviceKind::Shifter: {
      auto keepers = co_await session.shifter_keepers.lock();
      if (*keepers) held = hardware::FoundDevice{(*keepers)->id, (*keepers)->name->get(), std::nullopt, std::nullopt, false};
      break;
    }
  }
  std::unique_ptr<SearchScan> search;
  // Without this operation search stays null, and the task reports the missing adapter itself.
  if (session.operations.new_device_search) search = session.operations.new_device_search(*kind);

  // Held to the end, so ending the old search and storing the new one is a single step and two
  // starts at once cannot leave two searches running.
  auto running = co_await session.search.running.lock();
  if (*running) {
    // Waited for, so the old search sends nothing after the new one's start.
    co_await (*running)->abort_and_wait();
    running->reset();
  }
  // Emptied only after the old task has ended; earlier, its last pass could put its own ids back.
  session.search.list->set({});
  // The command answers as soon as the task is spawned. A scan that fails to start is not an error
  // here; the page learns of it from the task's event.
  running->emplace(runtime::spawn(session.executor, device_search_task(*kind, std::move(search), std::move(held),
                                                                       std::move(sink), session.search.list,
                                                                       session.clock)));
  co_return expected<void, std::string>{};
}

asio::awaitable<void> stop_device_search(DeviceSession& session) {
  {
    auto running = co_await session.search.running.lock();
    if (*running) {
      // Waited for, so the task cannot fill the list again after it is cleared below. With no
      // search running only the clearing remains.
      co_await (*running)->abort_and_wait();
      running->reset();
    }
  }
  session.search.list->clear();
}

// ---------------------------------------------------------------- the device report

std::string device_report_file_name(const hardware::TrainerIdentity& identity) {
  std::string name = "dovozudi device report ";
  std::string joined;
  // Either part may be missing, and the space goes in only between two present ones: with only the
  // model "X1" known, joined is "X1".
  for (const auto& part : {identity.manufacturer, identity.model}) {
    if (!part) continue;
    if (!joined.empty()) joined += ' ';
    joined += *part;
  }
  return file_stem_slug(name + joined, "device-report") + ".json";
}

// Has three outcomes: an error text, an empty optional when this trainer has no report, or the
// path of the saved file.
expected<std::optional<std::filesystem::path>, std::string> export_device_report(RideSessionState& state,
                                                                                 std::string_view trainer_id,
                                                                                 const std::filesystem::path& folder) {
  // A share of the report is taken out of the map, so the lock on all reports is free again before
  // the file is written.
  hardware::SharedDeviceReport report;
  {
    auto reports = state.device_reports.lock();
    if (!reports) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    auto found = (*reports)->find(std::string(trainer_id));
    // An entry without a report counts the same as no entry.
    if (found == (*reports)->end() || !found->second) return std::optional<std::filesystem::path>();
    report = found->second;
  }
  // Copied under the report's own lock: a ride may go on recording.
  const auto contents = report->finish();
  auto saved =
      save_export_file(folder, device_report_file_name(contents.identity), hardware::DeviceReport::to_json(contents));
  if (!saved) return unexpected(std::move(saved.error()));
  return std::optional<std::filesystem::path>(std::move(*saved));
}

// ---------------------------------------------------------------- as the page calls them

asio::awaitable<expected<ConnectedTrainer, std::string>> connect_trainer_command(RideSessionState& ride,
                                                                                 PageEventSink sink,
                                                                                 std::string id) {
  // The session is looked up on each call, and the lookup's error goes back to the page before any
  // device is touched.
  auto session = device_host(ride, "connect_trainer");
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await connect_trainer(**session, device_event_emitters(std::move(sink)), std::move(id));
}

asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_trainer_command(RideSessionState& ride) {
  auto session = device_host(ride, "unpair_trainer");
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await unpair_trainer(**session);
}

asio::awaitable<expected<PairedHeartRateMonitor, std::string>> pair_heart_rate_monitor_command(
    RideSessionState& ride, PageEventSink sink, std::string id) {
  auto session = device_host(ride, "pair_heart_rate_monitor");
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await pair_heart_rate_monitor(**session, device_event_emitters(std::move(sink)), std::move(id));
}

asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_heart_rate_monitor_command(
    RideSessionState& ride) {
  auto session = device_host(ride, "unpair_heart_rate_monitor");
  if (!session) co_return unexpected(std::move(session.error()));
  // The inner result is only a note about storing, so the outer error can come only from the
  // session lookup.
  co_return co_await unpair_heart_rate_monitor(**session);
}

asio::awaitable<expected<PairedDevice, std::string>> pair_shifter_command(RideSessionState& ride,
                                                                          PageEventSink sink, std::string id) {
  auto session = device_host(ride, "pair_shifter");
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await pair_shifter(**session, device_event_emitters(std::move(sink)), std::move(id));
}

asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_shifter_command(RideSessionState& ride) {
  auto session = device_host(ride, "unpair_shifter");
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await unpair_shifter(**session);
}

asio::awaitable<expected<void, std::string>> start_device_search_command(RideSessionState& ride,
                                                                         PageEventSink sink, std::string kind) {
  auto session = device_host(ride, "start_device_search");
  if (!session) co_return unexpected(std::move(session.error()));
  // start_device_search takes the kind as a view; the string lives in this coroutine, which waits
  // for the call to finish.
  co_return co_await start_device_search(**session, std::move(sink), kind);
}

asio::awaitable<expected<void, std::string>> stop_device_search_command(RideSessionState& ride) {
  auto session = device_host(ride, "stop_device_search");
  if (!session) co_return unexpected(std::move(session.error()));
  co_await stop_device_search(**session);
  // Stopping has no failure of its own, so once the session is found the answer is success, with
  // or without a running search.
  co_return expected<void, std::string>();
}

expected<ExportOutcome, std::string> export_device_report_command(RideSessionState& ride,
                                                                  std::string_view trainer_id) {
  auto exported = export_device_report(ride, trainer_id, downloads_dir());
  if (!exported) return unexpected(std::move(exported.error()));
  // No report is an answer of its own and not an error, so the page can tell it from a failed
  // save.
  if (!*exported) return ExportOutcome(NothingToExport{});
  return ExportOutcome(ExportSaved{(*exported)->string()});
}

}  // namespace kestrun::client
