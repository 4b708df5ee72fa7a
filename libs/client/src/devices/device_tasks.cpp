// The keeper tasks: reconnecting a held device with its back-off, out of
// the way of a running search, and watching it for the front end.
#include <utility>

#include "kestrun/client/devices/device_tasks.hpp"
#include "kestrun/runtime/select.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration LISTED_POLL = 250ms;

// A tick due at once, then every period; a tick that is late moves the
// next one on rather than firing a burst.
class Ticker {
 public:
  Ticker(runtime::Clock& clock, runtime::Duration period) : clock_(clock), period_(period), next_(clock.now()) {}

  asio::awaitable<void> tick() {
    co_await clock_.sleep_until(next_);
    const auto now = clock_.now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

 private:
  runtime::Clock& clock_;
  runtime::Duration period_;
  runtime::Instant next_;
};

// Ends once the running search lists the id.
asio::awaitable<void> until_listed(const SearchList& list, std::string id, runtime::Clock& clock) {
  while (list.contains(id) != Listed::listed) co_await clock.sleep_for(LISTED_POLL);
}

template <class Item>
using Received = kestrun::expected<Item, runtime::RecvError>;

// The next tick, or the next item of `receiver` when there is one.
template <class Item>
asio::awaitable<std::optional<Received<Item>>> watch_step(Ticker& ticker,
                                                          std::optional<runtime::BroadcastReceiver<Item>>& receiver) {
  if (!receiver) {
    co_await ticker.tick();
    co_return std::nullopt;
  }
  auto outcome = co_await runtime::select(ticker.tick(), receiver->recv());
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(outcome));
}

}  // namespace

asio::awaitable<void> await_device_listed(const SearchList& list, std::string id, runtime::Clock& clock) {
  while (list.contains(id) == Listed::not_listed) co_await clock.sleep_for(LISTED_POLL);
}

template <class T>
asio::awaitable<T> connect_with_retry(SharedSearchList list, std::string id, runtime::Backoff backoff,
                                      std::function<asio::awaitable<expected<T, std::string>>(std::string)> connect,
                                      runtime::Clock& clock) {
  for (;;) {
    co_await await_device_listed(*list, id, clock);
    auto attempt = co_await connect(id);
    if (attempt) co_return std::move(*attempt);
    // Failures are silent: the front end keeps seeing "looking".
    const bool was_listed = list->contains(id) == Listed::listed;
    const auto delay = backoff.next_delay();
    if (was_listed) {
      co_await clock.sleep_for(delay);
    } else {
      co_await runtime::select(clock.sleep_for(delay), until_listed(*list, id, clock));
    }
  }
}

template asio::awaitable<std::shared_ptr<hardware::FtmsTrainer>> connect_with_retry(
    SharedSearchList, std::string, runtime::Backoff,
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::FtmsTrainer>, std::string>>(std::string)>,
    runtime::Clock&);
template asio::awaitable<std::shared_ptr<hardware::HeartRateMonitor>> connect_with_retry(
    SharedSearchList, std::string, runtime::Backoff,
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::HeartRateMonitor>, std::string>>(std::string)>,
    runtime::Clock&);
template asio::awaitable<std::shared_ptr<hardware::Shifter>> connect_with_retry(
    SharedSearchList, std::string, runtime::Backoff,
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::Shifter>, std::string>>(std::string)>,
    runtime::Clock&);

// ---------------------------------------------------------------- the trainer

asio::awaitable<void> trainer_reconnect_task(TrainerSlot slot, runtime::Backoff backoff, TrainerSessionStarter connect,
                                             SharedSearchList list, runtime::Clock& clock) {
  auto trainer = co_await connect_with_retry(std::move(list), slot.id, backoff, std::move(connect), clock);
  hold_trainer(slot, std::move(trainer));
}

asio::awaitable<void> trainer_watch_task(TrainerSlot slot,
                                         std::function<void(const std::optional<TrainerView>&)> held_trainer,
                                         runtime::Clock& clock) {
  Ticker ticker(clock, 250ms);
  std::optional<TrainerView> last_sent;
  std::optional<runtime::BroadcastReceiver<hardware::TrainerReading>> readings;
  std::optional<hardware::TrainerReading> latest;
  for (;;) {
    if (!readings) {
      if (auto trainer = slot.connection->get()) readings = trainer->subscribe();
    }
    if (auto received = co_await watch_step(ticker, readings)) {
      if (*received) {
        latest = **received;
      } else if (received->error().is_closed()) {
        readings.reset();
      }
    }
    auto view = trainer_control_view(slot, latest);
    if (!last_sent || *last_sent != view) {
      if (held_trainer) held_trainer(view);
      last_sent = std::move(view);
    }
  }
}

// ---------------------------------------------------------------- the heart-rate monitor

asio::awaitable<void> heart_rate_reconnect_task(std::string id, SharedCell<std::string> name, HeartRateHold hold,
                                                std::shared_ptr<RememberedDevices> remembered, runtime::Backoff backoff,
                                                HeartRateConnector connect, SharedSearchList list,
                                                runtime::Clock& clock) {
  auto monitor = co_await connect_with_retry(std::move(list), id, backoff, std::move(connect), clock);
  const std::string reported = monitor->name();
  const bool renamed = name->exchange(reported) != reported;
  hold->set(HeldHeartRateMonitor(strap_handle(std::move(monitor))));
  if (renamed && remembered) {
    (void)remembered->refresh_name(hardware::DeviceKind::HeartRateMonitor, id, reported);
  }
}

asio::awaitable<void> heart_rate_watch_task(
    std::string id, SharedCell<std::string> name, HeartRateHold hold,
    std::optional<runtime::BroadcastReceiver<hardware::HeartRateReading>> initial,
    std::function<void(const HeartRateView&)> heart_rate,
    std::function<void(const std::optional<HeartRateMonitorView>&)> held_heart_rate_monitor, HeartRateRelay relay,
    runtime::Clock& clock) {
  Ticker ticker(clock, 500ms);
  std::optional<hardware::LinkState> last_link;
  std::optional<HeartRateMonitorView> last_sent;
  auto readings = std::move(initial);
  for (;;) {
    if (!readings) {
      if (auto held = hold->get()) readings = co_await subscribe_heart_rate(*held);
    }
    if (auto received = co_await watch_step(ticker, readings)) {
      if (*received) {
        relay.readings.send(**received);
        if (heart_rate) heart_rate(HeartRateView{(*received)->bpm, DeviceState::connected});
        continue;
      }
      if (received->error().is_closed()) co_return;
      continue;
    }
    if (auto held = hold->get()) {
      const auto link = co_await heart_rate_slot_future(*held);
      if (!last_link || *last_link != link) {
        last_link = link;
        if (heart_rate) heart_rate(HeartRateView{std::nullopt, connection_state(link)});
      }
    }
    auto view = co_await heart_rate_slot_view(id, name, hold);
    if (!last_sent || *last_sent != view) {
      relay.monitor.send(static_cast<std::uint8_t>(view.state));
      if (held_heart_rate_monitor) held_heart_rate_monitor(view);
      last_sent = std::move(view);
    }
  }
}

asio::awaitable<void> simulated_heart_rate_task(std::shared_ptr<SimulatedMonitor> source,
                                                std::shared_ptr<std::atomic<int>> pause, runtime::Clock& clock) {
  std::uint64_t step = 0;
  for (;;) {
    co_await clock.sleep_for(1s);
    // A ride steps the source by its own time meanwhile.
    if (pause->load() != 0) continue;
    source->next_frame(++step);
  }
}

// ---------------------------------------------------------------- the shifter

asio::awaitable<void> shifter_reconnect_task(std::string id, SharedCell<std::string> name, ShifterHold hold,
                                             std::shared_ptr<RememberedDevices> remembered, runtime::Backoff backoff,
                                             ShifterConnector connect, SharedSearchList list, runtime::Clock& clock) {
  auto shifter = co_await connect_with_retry(std::move(list), id, backoff, std::move(connect), clock);
  const std::string reported = shifter->name();
  const bool renamed = name->exchange(reported) != reported;
  hold->set(shifter_handle(std::move(shifter)));
  if (renamed && remembered) (void)remembered->refresh_name(hardware::DeviceKind::Shifter, id, reported);
}

asio::awaitable<void> shifter_watch_task(std::string id, SharedCell<std::string> name, ShifterHold hold,
                                         std::function<void(const std::optional<ShifterView>&)> held_shifter,
                                         runtime::BroadcastSender<hardware::Shift> relay, runtime::Clock& clock) {
  Ticker ticker(clock, 500ms);
  std::optional<ShifterView> last_sent;
  std::optional<runtime::BroadcastReceiver<hardware::ShifterEvent>> events;
  for (;;) {
    if (!events) {
      if (auto handle = hold->get()) {
        auto guard = co_await handle->lock();
        events = (*guard)->subscribe();
      }
    }
    if (auto received = co_await watch_step(ticker, events)) {
      if (*received) {
        const auto& event = **received;
        if (event.tag == hardware::ShifterEvent::Tag::Press && event.value <= 1) {
          relay.send(static_cast<hardware::Shift>(event.value));
        }
      } else if (received->error().is_closed()) {
        events.reset();
      }
    }
    auto view = co_await shifter_slot_future(id, name, hold);
    if (!last_sent || *last_sent != view) {
      if (held_shifter) held_shifter(view);
      last_sent = std::move(view);
    }
  }
}

}  // namespace kestrun::client
