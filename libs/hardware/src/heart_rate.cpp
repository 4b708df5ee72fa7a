// The heart-rate strap: recognising it, the connect routine, the session
// that keeps the link up and the task that turns its notifications into
// readings.
#include "kestrun/hardware/heart_rate.hpp"

#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/heart_rate_measurement.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/utf8.hpp"
#include "kestrun/hardware/ble/reconnect.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

constexpr Uuid heart_rate_monitor_service = Uuid::from_u16(0x180D);
constexpr Uuid heart_rate_measurement = Uuid::from_u16(0x2A37);

constexpr runtime::Duration look_for = 10s;
// Pause between two looks at the adapter's listing in look_for_strap.
constexpr runtime::Duration look_again = 250ms;
// The session sleeps this long before each check, so a lost strap can go unnoticed for about two
// seconds plus the check itself.
constexpr runtime::Duration heart_rate_check_interval = 2s;
// Bounds the disconnect in abandon_link and in the session task, so that a strap that does not
// answer cannot hold up the next attempt.
constexpr runtime::Duration disconnect_limit = 1s;

// A view, not a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void send_reading(const HeartRateSender& readings, HeartRateReading reading) {
  // Nobody listening is fine: the relays subscribe when they need to.
  (void)readings.send(reading);
}

// Takes the peripheral out of the slot and lets go of its link; for a
// routine that fails after it connected.
asio::awaitable<void> abandon_link(const HeartRateLinkSlot& slot, runtime::Clock& clock) {
  std::shared_ptr<Peripheral> peripheral;
  {
    auto guard = co_await slot->lock();
    // The pointer is taken out under the lock and disconnected after it is released, so the slot
    // is not blocked for up to a second.
    peripheral = std::exchange(*guard, nullptr);
  }
  if (!peripheral) co_return;
  auto ending = clock.timeout(disconnect_limit, peripheral->disconnect());
  (void)co_await std::move(ending);
}

// The strap among the adapter's peripherals, looking every 250 ms until
// 10 s have passed; none when it never showed.
asio::awaitable<kestrun::expected<std::shared_ptr<Peripheral>, std::string>> look_for_strap(Adapter& adapter,
                                                                                          const std::string& id,
                                                                                          runtime::Clock& clock) {
  // The deadline is tested after each look, so there is at least one look and a last one once the
  // time is up. If the listings took no time, that would be 41 looks: one at the start and one
  // after each of 40 pauses.
  const auto deadline = clock.now() + look_for;
  for (;;) {
    auto listing = co_await adapter.peripherals();
    if (!listing) co_return kestrun::unexpected(listing.error().text());
    for (auto& peripheral : *listing) {
      if (peripheral->id() == id) co_return peripheral;
    }
    // A null pointer is a success that found nothing. The caller has to test for it separately
    // from an error, which means the listing itself failed.
    if (clock.now() >= deadline) co_return std::shared_ptr<Peripheral>{};
    co_await clock.sleep_for(look_again);
  }
}

}  // namespace

// Uses the advertised name if decoding leaves anything of it, otherwise a label built from the end
// of the id: "strap-1234" becomes "Heart rate monitor 1234".
std::string heart_rate_display_name(const std::optional<std::string>& local_name, std::string_view id) {
  // D-Bus strings hold no NUL, so trimming NULs as well changes nothing for
  // a name that came through BlueZ.
  if (local_name) {
    if (auto trimmed = decode_identity_text(bytes_of(*local_name))) return *trimmed;
  }
  std::string_view tail = id;
  if (id.size() > 4) {
    auto last_four = id.substr(id.size() - 4);
    // The cut is made by bytes and can land inside a multi-byte character. The tail is then not
    // valid UTF-8 and the whole id is used instead, as it is for ids of four bytes or fewer.
    if (wire::is_utf8(last_four)) tail = last_four;
  }
  return fmt::format("Heart rate monitor {}", tail);
}

std::optional<FoundHeartRateMonitor> found_heart_rate_monitor(std::string id,
                                                              const std::optional<std::string>& local_name,
                                                              const std::vector<Uuid>& services,
                                                              std::optional<std::int16_t> rssi) {
  // The heart rate service is the only test: a device that does not list it gives nullopt,
  // whatever its name says.
  if (std::find(services.begin(), services.end(), heart_rate_monitor_service) == services.end()) return std::nullopt;
  // The name has to be built before the id is moved into the result below.
  auto name = heart_rate_display_name(local_name, id);
  return FoundHeartRateMonitor{std::move(id), std::move(name), signal_bars(rssi)};
}

std::string no_longer_present_text(std::string_view id) {
  return fmt::format("heart rate monitor \"{}\" is no longer present — try scanning again", id);
}

// Runs until its stream ends and knows nothing of the link or the slot. Each successful connect
// starts a new one with a new stream.
asio::awaitable<void> heart_rate_notification_task(NotificationStream stream, HeartRateSender readings) {
  for (;;) {
    auto notification = co_await stream.next();
    if (!notification) co_return;
    // The stream carries the notifications of the whole peripheral, so those of other
    // characteristics are dropped before parsing.
    if (notification->uuid != heart_rate_measurement) continue;
    auto measurement = parse_heart_rate_measurement(notification->value);
    if (!measurement) {
      log::warn(heart_rate_target, "unparsable heart rate measurement frame",
                {{"error", measurement.error().text()}, {"bytes", bytes_text(notification->value)}});
      // One bad frame is logged and skipped; ending here would silence the strap for as long as
      // the link stays up.
      continue;
    }
    send_reading(readings, HeartRateReading{usable_heart_rate(*measurement)});
  }
}

// Serves both the first pairing and each reconnect by the session task. On success the link is in
// the slot and a task is sending readings. On failure a link it made has been taken out again and
// given a bounded disconnect.
asio::awaitable<kestrun::expected<void, std::string>> connect_heart_rate_strap(std::shared_ptr<Adapter> adapter,
                                                                               HeartRateStrapShared shared,
                                                                               std::string id,
                                                                               runtime::Clock& clock) {
  ScanFilter filter;
  filter.services = {heart_rate_monitor_service};
  auto started = co_await adapter->start_scan(std::move(filter));
  if (!started) co_return kestrun::unexpected(started.error().text());
  // The result is examined only after the scan has been stopped, so neither an error nor a strap
  // that never showed leaves the scan running.
  auto found = co_await look_for_strap(*adapter, id, clock);
  (void)co_await adapter->stop_scan();
  if (!found) co_return kestrun::unexpected(std::move(found.error()));
  std::shared_ptr<Peripheral> peripheral = std::move(*found);
  if (!peripheral) co_return kestrun::unexpected(no_longer_present_text(id));

  auto connected = co_await peripheral->connect();
  // The slot has not been filled yet, so there is nothing to abandon.
  if (!connected) co_return kestrun::unexpected(connected.error().text());
  // In the slot from the moment it is connected, so that a disconnect that
  // stops the session in the middle of an attempt still finds the link.
  {
    auto guard = co_await shared.link->lock();
    *guard = peripheral;
  }

  // The steps below form one chain in which a name declared in one condition stays visible in the
  // later branches, which is how subscribe can use measurement. Each failure only sets the text,
  // and all of them meet at the single abandon_link.
  std::string failure;
  auto discovered = co_await peripheral->discover_services();
  if (!discovered) {
    failure = discovered.error().text();
  } else if (auto measurement = find_characteristic(*peripheral, heart_rate_measurement); !measurement) {
    failure = no_measurement_characteristic_text;
  } else if (auto subscribed = co_await peripheral->subscribe(*measurement); !subscribed) {
    failure = subscribed.error().text();
  } else if (auto stream = co_await peripheral->notifications(); !stream) {
    failure = stream.error().text();
  } else {
    // Detached, because nobody needs to stop it: it owns its stream and a copy of the sender, and
    // returns when the stream runs out.
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, heart_rate_notification_task(std::move(*stream), shared.readings)).detach();
    co_return kestrun::expected<void, std::string>{};
  }
  // A strap we cannot read is not left connected.
  co_await abandon_link(shared.link, clock);
  co_return kestrun::unexpected(std::move(failure));
}

// Has no exit of its own and runs until its handle is aborted. Each round checks the link and, if
// it is down, clears the slot, ends the old link and reconnects.
asio::awaitable<void> heart_rate_session_task(HeartRateSessionContext context, runtime::Clock& clock) {
  // The references point into this coroutine's own frame, which outlives each attempt. The attempt
  // itself takes the adapter, slot, sender and id by value.
  auto connect = [&context, &clock]() {
    return connect_heart_rate_strap(context.adapter, context.shared, context.id, clock);
  };
  for (;;) {
    // The sleep comes first because pairing has only just connected when this task starts.
    co_await clock.sleep_for(heart_rate_check_interval);
    bool up = false;
    {
      auto guard = co_await context.shared.link->lock();
      // An empty slot leaves up false, so a reconnect that ended without a link is tried again on
      // the next round.
      if (*guard) up = co_await connected_within_a_second(**guard, clock);
    }
    if (up) continue;
    std::shared_ptr<Peripheral> stale;
    {
      // The guard must be gone before the reconnect starts, since connect_heart_rate_strap locks
      // the same slot to store the new peripheral.
      auto guard = co_await context.shared.link->lock();
      stale = std::exchange(*guard, nullptr);
    }
    // A check that went unanswered may leave the link up, its notification
    // task still reading: end that link, or every frame would come twice.
    if (stale) {
      auto ending = clock.timeout(disconnect_limit, stale->disconnect());
      (void)co_await std::move(ending);
    }
    // The result is dropped on purpose: the next check sees for itself whether there is a link.
    auto reconnecting = reconnect_until_connected(connect, *context.link_state, context.backoff, clock);
    (void)co_await std::move(reconnecting);
  }
}

HeartRateStrap::HeartRateStrap(std::string name, SharedLinkState link_state, HeartRateSender readings,
                               HeartRateLinkSlot link, runtime::JoinHandle<void> session)
    : name_(std::move(name)),
      link_state_(std::move(link_state)),
      readings_(std::move(readings)),
      link_(std::move(link)),
      session_(std::move(session)) {}

// Only aborts the session, without waiting and without disconnecting the strap. Await disconnect
// first for an orderly end.
HeartRateStrap::~HeartRateStrap() { session_.abort(); }

asio::awaitable<void> HeartRateStrap::disconnect() {
  // The session has to be over before the slot is emptied, or it would take the empty slot for a
  // lost link and connect again.
  co_await session_.abort_and_wait();
  std::shared_ptr<Peripheral> peripheral;
  {
    auto guard = co_await link_->lock();
    peripheral = std::exchange(*guard, nullptr);
  }
  if (peripheral) (void)co_await peripheral->disconnect();
  // Stored last, with the session already ended, and also when the slot was empty or the
  // disconnect failed.
  link_state_->store(LinkState::Disconnected);
}

// Connects once, with no retries, and starts the session only after that succeeded, so the two
// never run the connect routine at the same time. Any failure comes back with the id and the cause
// in the text.
asio::awaitable<kestrun::expected<std::shared_ptr<HeartRateMonitor>, std::string>> pair_heart_rate_strap(
    Central& central, std::string id, runtime::Clock& clock) {
  // Refers to id by reference, so id must not be moved away while this may still be called.
  auto could_not_pair = [&id](const std::string& cause) {
    return kestrun::unexpected(fmt::format("could not pair heart rate monitor \"{}\": {}", id, cause));
  };
  auto adapter = co_await ble_adapter(central);
  if (!adapter) co_return could_not_pair(adapter.error());

  auto link_state = make_link_state(LinkState::Disconnected);
  // The channel's own receiver goes at the end of pairing: the monitor keeps none.
  auto channel = runtime::Broadcast<HeartRateReading>::channel(heart_rate_readings_capacity);
  HeartRateSender readings = std::move(channel.first);
  // Takes a copy of the sender for the notification tasks; the original goes into the
  // HeartRateStrap at the end.
  HeartRateStrapShared shared{std::make_shared<runtime::Mutex<std::shared_ptr<Peripheral>>>(), readings};

  link_state->store(LinkState::Connecting);
  auto connecting = connect_heart_rate_strap(*adapter, shared, id, clock);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // Undoes the Connecting state set above. The link needs no care here, as the connect routine
    // has already let go of it.
    link_state->store(LinkState::Disconnected);
    co_return could_not_pair(connected.error());
  }
  link_state->store(LinkState::Connected);

  // The name is optional: if the slot is empty or the properties cannot be read, pairing still
  // succeeds and the label comes from the id.
  std::optional<std::string> local_name;
  {
    auto guard = co_await shared.link->lock();
    if (*guard) {
      auto properties = co_await (*guard)->properties();
      if (properties && *properties) local_name = (*properties)->local_name;
    }
  }
  auto name = heart_rate_display_name(local_name, id);

  // The context copies shared, so the session and the returned strap work on the same slot. It has
  // to be built before link_state and shared.link are moved out below.
  HeartRateSessionContext context{*adapter, id, link_state, shared};
  auto executor = co_await asio::this_coro::executor;
  auto session_task = heart_rate_session_task(std::move(context), clock);
  auto session = runtime::spawn(executor, std::move(session_task));
  co_return std::make_shared<HeartRateStrap>(std::move(name), std::move(link_state), std::move(readings),
                                             std::move(shared.link), std::move(session));
}

}  // namespace kestrun::hardware
