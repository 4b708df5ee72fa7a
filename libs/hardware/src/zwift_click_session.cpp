// Pairing the right-hand Click, the session on each open link, the task
// that keeps the link alive, and the held shifter.
#include "kestrun/hardware/zwift_click.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/hardware/ble/reconnect.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

// Pairs a shifter and keeps its link alive afterwards. pair_click_shifter checks the model, opens
// the first link, starts a session on it and puts both in a shared slot; click_session_task then
// polls that link and replaces it when it is lost. The slot's lock guards the current session,
// while the opening cell holds a peripheral on its way to the slot. ClickShifter shares both, so
// its disconnect can end the task first and then close what is left.
constexpr runtime::Duration zwift_click_session_check_interval = 2s;
constexpr std::size_t event_capacity = 64;
// Reports first, then the second characteristic the device expects.
constexpr std::array<Uuid, 2> zwift_click_session_subscription_order = {click::report, click::second};

std::string could_not_pair(const std::string& id, const std::string& cause) {
  return fmt::format("could not pair shifter \"{}\": {}", id, cause);
}

// The link in the slot, copied out so the lock is not held while it is used.
asio::awaitable<SharedClickLink> current_link(ClickLinkSlot& slot) {
  auto guard = co_await slot.lock();
  co_return *guard ? (*guard)->link : nullptr;
}

// Empties the slot; the session's notification task stops as it goes.
asio::awaitable<void> release_session(ClickLinkSlot& slot) {
  // Declared outside the locked block, so the old session is destroyed after the lock has been
  // released.
  std::optional<ClickSession> taken;
  {
    auto guard = co_await slot.lock();
    taken = std::exchange(*guard, std::nullopt);
  }
}

asio::awaitable<void> store_session(ClickLinkSlot& slot, ClickSession session) {
  auto guard = co_await slot.lock();
  *guard = std::move(session);
}

// open_click_link for the session task: the found peripheral is noted in
// `opening` before its connect and stays there once open, until the
// session is in the slot.
asio::awaitable<kestrun::expected<SharedClickLink, std::string>> open_noted_click_link(ClickTarget& target,
                                                                                       OpeningCell& opening,
                                                                                       runtime::Clock& clock) {
  auto finding = find_click_peripheral(target, clock);
  auto found = co_await std::move(finding);
  if (!found) co_return kestrun::unexpected(std::move(found.error()));
  // Stores a copy of the pointer before the original is moved on. If the task is aborted during
  // the connect, ClickShifter::disconnect still finds the peripheral here.
  opening.store(*found);
  auto connecting = open_found_click_link(std::move(*found), clock);
  auto opened = co_await std::move(connecting);
  // After a failed open the cell is emptied, so a later disconnect does not act on a peripheral
  // that never became a link.
  if (!opened) opening.take();
  co_return opened;
}

}  // namespace

// Takes the stream before the first subscription, so it is there when reports begin, then
// subscribes and sends the handshake. An error returns with the link still open; both callers
// disconnect it themselves.
asio::awaitable<kestrun::expected<runtime::JoinHandle<void>, std::string>> start_click_session(
    SharedClickLink link, ShifterModel model, ShifterEventSender events, SharedBatteryCell battery) {
  auto stream = co_await link->notifications();
  if (!stream) co_return kestrun::unexpected(std::move(stream.error()));
  for (const Uuid& uuid : zwift_click_session_subscription_order) {
    auto subscribed = co_await link->subscribe(uuid);
    if (!subscribed) co_return kestrun::unexpected(std::move(subscribed.error()));
  }
  // The handshake that starts the reports; nothing answers it.
  auto sent = co_await link->send_ride_on();
  if (!sent) co_return kestrun::unexpected(std::move(sent.error()));

  // A missing or empty battery level does not stop the session. When there is one, it is stored
  // before the event goes out, so whoever reacts to the event finds the new level in the cell.
  auto level = co_await link->read(click::battery_level);
  if (level && !level->empty()) {
    battery->store(level->front());
    events.send(ShifterEvent::battery(level->front()));
  }

  auto executor = co_await asio::this_coro::executor;
  co_return runtime::spawn(executor,
                           click_notification_task(std::move(*stream), model, std::move(events), std::move(battery)));
}

// Runs until it is aborted, as nothing leaves the outer loop. The wait comes first because pairing
// has just stored a fresh link. An empty slot is treated like a lost link.
asio::awaitable<void> click_session_task(ClickSessionContext context, runtime::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(zwift_click_session_check_interval);
    auto link = co_await current_link(*context.slot);
    if (link) {
      const bool connected = co_await link->is_connected();
      if (connected) continue;
    }

    // Lost: the old session goes without a disconnect.
    link.reset();
    // The session is dropped before the state changes, so the old notification task has been told
    // to stop by the time Disconnected can be seen.
    co_await release_session(*context.slot);
    context.state->store(LinkState::Disconnected);

    for (;;) {
      // Makes a new attempt on each call. It holds context and clock by reference, which works
      // because both outlive the reconnect awaited below.
      auto connect = [&context, &clock]() {
        return open_noted_click_link(context.target, *context.opening, clock);
      };
      auto reconnecting = reconnect_until_connected(connect, *context.state, context.backoff, clock);
      auto opened = co_await std::move(reconnecting);
      // Failed attempts are retried inside reconnect_until_connected, so its result is used as a
      // link without a check.
      link = std::move(*opened);

      auto starting = start_click_session(link, context.model, context.events, context.battery);
      auto started = co_await std::move(starting);
      if (!started) {
        log::warn(zwift_click_target, "the Click connected but its session did not open",
                  {{"error", started.error()}});
        // The peripheral stays in the opening cell until this disconnect is over, so an abort in
        // the middle still leaves it for ClickShifter::disconnect. The state must be set back
        // because the successful reconnect left it at Connected.
        co_await link->disconnect();
        context.opening->take();
        link.reset();
        context.state->store(LinkState::Disconnected);
        co_await clock.sleep_for(context.backoff.next_delay());
        continue;
      }
      // AbortOnDrop ties the notification task to the session: whoever destroys the session also
      // stops the task.
      ClickSession session{std::move(link), runtime::AbortOnDrop<void>(std::move(*started))};
      // The slot is filled before the cell is emptied, so the open link is never in neither place.
      // Should both be filled, ClickShifter::disconnect closes the one in the slot.
      co_await store_session(*context.slot, std::move(session));
      context.opening->take();
      context.state->store(LinkState::Connected);
      break;
    }
  }
}

ClickShifter::ClickShifter(std::string name, ShifterModel model, SharedLinkState state, ShifterEventSender events,
                           SharedBatteryCell battery, SharedClickLinkSlot slot, runtime::JoinHandle<void> session_task,
                           SharedOpeningCell opening)
    : name_(std::move(name)),
      model_(model),
      state_(std::move(state)),
      events_(std::move(events)),
      battery_(std::move(battery)),
      slot_(std::move(slot)),
      session_task_(std::move(session_task)),
      opening_(std::move(opening)) {}

// Drops the session if the lock is free, which stops its notifications. It sends no Bluetooth
// disconnect, since that has to be awaited; disconnect() is the call that does.
ClickShifter::~ClickShifter() {
  session_task_.abort();
  // Never waits: a slot held elsewhere is left to its holder.
  if (auto guard = slot_->try_lock()) {
    std::optional<ClickSession> taken = std::exchange(**guard, std::nullopt);
    guard->unlock();
  }
}

asio::awaitable<void> ClickShifter::disconnect() {
  // Waits for the task's end, so it cannot put a new link in after this.
  co_await session_task_.abort_and_wait();
  // Stopped between a connect and the slot, the task leaves its link here.
  std::shared_ptr<Peripheral> opening = opening_->take();
  {
    // The lock is held until the link is closed, so anyone else who wants the slot waits and then
    // finds it empty.
    auto guard = co_await slot_->lock();
    std::optional<ClickSession> taken = std::exchange(*guard, std::nullopt);
    if (taken) {
      taken->notifications.abort();
      co_await taken->link->disconnect();
    } else if (opening) {
      auto done = co_await opening->disconnect();
      if (!done) log::warn(zwift_click_target, "could not disconnect the Click", {{"error", done.error().text()}});
    }
  }
  // Stored last, when the session task has ended and can no longer overwrite it.
  state_->store(LinkState::Disconnected);
}

// Returns a shifter only once its first session is running. A locked or unknown model is refused
// before any connection is made, and each error text carries the identifier.
asio::awaitable<kestrun::expected<std::unique_ptr<Shifter>, std::string>> pair_click_shifter(Central& central,
                                                                                             std::string id,
                                                                                             runtime::Clock& clock) {
  auto adapter = co_await ble_adapter(central);
  if (!adapter) co_return kestrun::unexpected(could_not_pair(id, adapter.error()));
  // The identifier is copied, not moved, because the error texts further down still need it.
  ClickTarget target{id, std::move(*adapter), nullptr};

  auto reading = read_click_device_type(target, clock);
  auto type = co_await std::move(reading);
  if (!type) co_return kestrun::unexpected(could_not_pair(id, type.error()));
  if (auto refusal = shifter_refusal(*type)) co_return kestrun::unexpected(could_not_pair(id, *refusal));
  // The refusal check has passed, so this lookup is known to find a model.
  const ShifterModel model = *shifter_model(*type);

  auto naming = click_advertised_name(target, clock);
  auto advertised = co_await std::move(naming);
  std::string name = shifter_display_name(advertised, model);

  // Only the sender is kept; receivers come from subscribe().
  ShifterEventSender events = runtime::Broadcast<ShifterEvent>::channel(event_capacity).first;
  SharedLinkState state = make_link_state(LinkState::Connecting);
  auto battery = std::make_shared<BatteryCell>();

  auto opening = open_click_link(target, clock);
  auto link = co_await std::move(opening);
  if (!link) co_return kestrun::unexpected(could_not_pair(id, link.error()));

  auto starting = start_click_session(*link, model, events, battery);
  auto started = co_await std::move(starting);
  if (!started) {
    co_await (*link)->disconnect();
    co_return kestrun::unexpected(could_not_pair(id, started.error()));
  }

  state->store(LinkState::Connected);
  std::optional<ClickSession> session(ClickSession{*link, runtime::AbortOnDrop<void>(std::move(*started))});
  auto slot = std::make_shared<ClickLinkSlot>(std::move(session));

  ClickSessionContext context{std::move(target), slot, state, events, model, battery};
  // Copied out before the context is moved into the task, so that task and shifter share one cell.
  SharedOpeningCell opening_cell = context.opening;
  auto executor = co_await asio::this_coro::executor;
  auto session_task = runtime::spawn(executor, click_session_task(std::move(context), clock));

  std::unique_ptr<Shifter> shifter = std::make_unique<ClickShifter>(
      std::move(name), model, std::move(state), std::move(events), std::move(battery), std::move(slot),
      std::move(session_task), std::move(opening_cell));
  co_return shifter;
}

}  // namespace kestrun::hardware
