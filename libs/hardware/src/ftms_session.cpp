// Listing trainers, starting a trainer session, and the session task that
// keeps the trainer connected and its notifications flowing.
#include "kestrun/hardware/ftms_trainer.hpp"

#include "kestrun/hardware/device_report.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/select.hpp"
#include "kestrun/hardware/ble/reconnect.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <set>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

// Lists trainers within reach, connects to a chosen one and keeps it connected. Starting a session
// makes the first link, gathers facts about the trainer, and then spawns a control task and a
// session task joined by one queue. The session task reads a link until it ends, announces the
// loss, reconnects and gathers the facts again, round after round. The facts and the current link
// sit in cells shared with the FtmsTrainer, each under its own mutex.
constexpr runtime::Duration check_interval = 2s;

std::string could_not_connect(const std::string& id, const std::string& cause) {
  return fmt::format("trainer \"{}\" could not be connected: {}", id, cause);
}

void log_connected(const ConnectionFacts& facts) {
  log::info(ftms_target, "trainer connected", {{"facts", facts.debug_text()}});
}

void store_facts(FtmsTrainer::FactsCell& cell, ConnectionFacts facts) {
  std::lock_guard lock(cell.mutex);
  cell.facts = std::move(facts);
}

// A null link is valid and means that there is none at present.
void store_link(FtmsTrainer::LinkCell& cell, SharedTrainerLink link) {
  std::lock_guard lock(cell.mutex);
  cell.link = std::move(link);
}

TrainerSessionContext session_context(const FtmsTrainer& trainer, std::shared_ptr<Adapter> adapter, std::string id,
                                      TrainerConnector connector, ControlSender control) {
  // The values are positional, so their order has to match TrainerSessionContext.
  return TrainerSessionContext{std::move(adapter),     std::move(id),        std::move(connector),
                               trainer.link_state(),   trainer.readings(),   std::move(control),
                               trainer.facts_cell(),   trainer.link_cell()};
}

// What a failed reconnection attempt broadcasts: the trainer fell silent.
std::optional<ReconnectFallback<TrainerReading>> silent_reading(const ReadingSender& readings) {
  return ReconnectFallback<TrainerReading>{TrainerReading{}, readings};
}

// Holds its own reference, so an aborted session cannot leave the check
// with a link that is gone.
asio::awaitable<bool> check_link(SharedTrainerLink link) { co_return co_await link->is_connected(); }

// One link from subscribing on: hand over the control point,
// tell the control task what the trainer supports, then read until the
// stream ends or the connected check fails.
asio::awaitable<void> ride_link(TrainerSessionContext& context, const SharedTrainerLink& link,
                                runtime::Clock& clock) {
  auto subscribing = link->notifications();
  auto stream = co_await std::move(subscribing);
  if (!stream) {
    log::warn(ftms_target, "could not read the trainer's notifications", {{"error", stream.error().text()}});
    co_return;
  }
  // Sent only once the notifications are subscribed to, because the answers to control commands
  // come in through the same stream.
  if (link->has_control_point()) (void)context.control.send(ControlMessage::link_attached(link));

  auto range_read = link->read_characteristic(gatt::power_range);
  auto range_value = co_await std::move(range_read);
  // Stays empty when the read fails or the value is shorter than six bytes; power targets are then
  // limited only to 0 to 65535 W.
  std::optional<PowerRange> range;
  if (range_value) range = decode_power_range(*range_value);
  // A missing value is passed on too, so the capabilities message goes out whether or not the
  // trainer serves these characteristics.
  auto feature_read = link->read_characteristic(gatt::machine_feature);
  auto feature_value = co_await std::move(feature_read);
  (void)context.control.send(ControlMessage::capabilities(power_target_feature(feature_value), range));

  // New for each link, so the first crank sample after a reconnection is not compared with a count
  // from before it.
  CadenceState cadence;
  auto executor = co_await asio::this_coro::executor;
  // The interval's first tick is taken at once; the first check is 2 s on.
  auto next_tick = clock.now() + check_interval;
  // Holds the running connected check, if there is one. While it is set the timer is not awaited,
  // so at most one check runs at a time.
  std::optional<runtime::AbortOnDrop<bool>> check;
  for (;;) {
    std::optional<Notification> notification;
    if (!check) {
      auto waiting = runtime::select(stream->next(), clock.sleep_until(next_tick));
      auto woken = co_await std::move(waiting);
      if (woken.index() == 1) {
        // Counted from the planned tick and not from now, which keeps the two-second rhythm. After
        // a check that took 5 s the next tick already lies in the past.
        next_tick += check_interval;
        // Run apart, so notifications keep draining while it waits.
        check.emplace(runtime::spawn(executor, check_link(link)));
        continue;
      }
      notification = std::move(std::get<0>(woken));
    } else {
      // Notifications are still served here, so readings do not stall on a slow check.
      auto waiting = runtime::select(stream->next(), check->join());
      auto woken = co_await std::move(waiting);
      if (woken.index() == 1) {
        auto answer = std::move(std::get<1>(woken));
        check.reset();
        // A check that ended without an answer counts the same as a lost connection. Returning
        // sends the session task on to reconnecting.
        if (!answer || !*answer) co_return;
        continue;
      }
      notification = std::move(std::get<0>(woken));
    }
    if (!notification) co_return;  // the stream ended with the link
    parse_indoor_bike_data(*notification, cadence, context.readings, context.control, clock.now());
  }
}

// The order is both the order of the requests and the index facts_of uses, so moving an entry
// means changing the indices there.
constexpr std::array<Uuid, 6> fact_reads = {gatt::resistance_range,  gatt::machine_feature,
                                            gatt::inclination_range, gatt::manufacturer_name,
                                            gatt::model_number,      gatt::firmware_revision};

// Each value sits at the index of its characteristic in fact_reads; index 0 is read but not used.
// A value that is missing leaves its fact unset.
ConnectionFacts facts_of(ServedAttributes served, const std::array<std::optional<Bytes>, fact_reads.size()>& values,
                         std::optional<std::string> name, const std::optional<Bytes>& weight) {
  auto text = [](const std::optional<Bytes>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return text_from_bytes(*value);
  };
  ConnectionFacts facts;
  facts.served = std::move(served);
  if (values[1]) facts.feature = decode_feature(*values[1]);
  if (values[2]) facts.inclination_range = decode_inclination_range(*values[2]);
  facts.identity.manufacturer = text(values[3]);
  facts.identity.model = text(values[4]);
  facts.identity.firmware = text(values[5]);
  facts.advertised_name = std::move(name);
  if (weight) facts.served_weight_kg = decode_weight_kg(*weight);
  return facts;
}

}  // namespace

// Scans for the whole duration, then lists what the adapter knows. An adapter step that fails
// returns its text and no list, whereas a single device whose properties cannot be read is merely
// skipped.
asio::awaitable<kestrun::expected<std::vector<FoundTrainer>, std::string>> scan_for_trainers(
    Central& central, runtime::Duration duration, runtime::Clock& clock) {
  auto adapter = co_await ble_adapter(central);
  if (!adapter) co_return kestrun::unexpected(std::move(adapter.error()));
  ScanFilter filter;
  filter.services = {gatt::fitness_machine, gatt::cycling_power};
  auto started = co_await (*adapter)->start_scan(std::move(filter));
  if (!started) co_return kestrun::unexpected(started.error().text());
  co_await clock.sleep_for(duration);
  auto stopped = co_await (*adapter)->stop_scan();
  if (!stopped) co_return kestrun::unexpected(stopped.error().text());
  auto listing = co_await (*adapter)->peripherals();
  if (!listing) co_return kestrun::unexpected(listing.error().text());

  std::vector<FoundTrainer> found;
  std::set<std::string> kept;
  for (auto& peripheral : *listing) {
    std::string id = peripheral->id();
    auto properties = co_await peripheral->properties();
    if (!properties || !*properties) continue;
    const AdvertisedProperties& advertised = **properties;
    // The filter was given to the scan, not to the listing, so each listed device is judged again
    // by its own services.
    auto trainer = is_trainer(id, advertised.local_name, advertised.services, advertised.rssi);
    // The id is recorded only for a device recognised as a trainer. A second entry with the same
    // id is dropped, and the first one keeps its place in the list.
    if (!trainer || !kept.insert(id).second) continue;
    found.push_back(std::move(*trainer));
  }
  co_return found;
}

asio::awaitable<ConnectionFacts> gather_connection_facts(TrainerLink& link) {
  // In this order, one after another; the resistance range is not used
  // here, but it is the first request after connecting.
  std::array<std::optional<Bytes>, fact_reads.size()> values;
  // A read that gives nothing leaves its slot empty and the next one follows, so a trainer serving
  // only some of these still gets its facts.
  for (std::size_t i = 0; i < fact_reads.size(); ++i) values[i] = co_await link.read_characteristic(fact_reads[i]);
  auto name = co_await link.advertised_name();
  auto weight = co_await link.read_characteristic(gatt::weight);
  co_return facts_of(link.gatt_uuids(), values, std::move(name), weight);
}

// Expects a link that is already connected, and has no exit of its own: it runs until its task is
// ended from outside.
asio::awaitable<void> ftms_session_task(TrainerSessionContext context, SharedTrainerLink link, runtime::Clock& clock) {
  for (;;) {
    co_await ride_link(context, link, clock);

    // The loss is made known before the reconnection begins: first the shared cell is emptied,
    // then the control task is told, then the state changes. The reset after that gives up this
    // task's own reference, so the old link is not held through the wait.
    store_link(*context.current_link, nullptr);
    (void)context.control.send(ControlMessage::link_detached());
    context.link_state->store(LinkState::Disconnected);
    link.reset();

    auto fallback = silent_reading(context.readings);
    // Borrows the context, which lives in this coroutine's frame and so outlasts the reconnection
    // awaited below.
    auto connect = [&context]() { return context.connector(context.adapter, context.id); };
    auto reconnecting = reconnect_until_connected(connect, *context.link_state, context.backoff,
                                                  std::move(fallback), clock);
    auto attempt = co_await std::move(reconnecting);
    link = std::move(*attempt);

    auto facts = co_await gather_connection_facts(*link);
    log_connected(facts);
    // The facts go in before the link, so whoever finds the new link in its cell finds that
    // trainer's facts as well.
    store_facts(*context.facts, std::move(facts));
    store_link(*context.current_link, link);
  }
}

// No task is spawned until the first connection has succeeded, so a failure returns only a text
// naming the id and the cause. The clock is held by reference in both tasks and has to outlive
// them.
asio::awaitable<kestrun::expected<std::shared_ptr<FtmsTrainer>, std::string>> start_trainer_session(
    Central& central, std::string id, runtime::Clock& clock, TrainerConnector connector) {
  auto trainer = std::make_shared<FtmsTrainer>();
  auto adapter = co_await ble_adapter(central);
  if (!adapter) {
    trainer->link_state()->store(LinkState::Disconnected);
    co_return kestrun::unexpected(could_not_connect(id, adapter.error()));
  }
  if (!connector) connector = ble_trainer_connector(clock);
  // The wrapped connector is also the one moved into the session context, so later reconnections
  // go through the same wrapper as this first attempt.
  connector = connect_recorded_trainer(std::move(connector), trainer->report(), clock);
  auto connecting = connector(*adapter, id);
  auto link = co_await std::move(connecting);
  if (!link) {
    trainer->link_state()->store(LinkState::Disconnected);
    co_return kestrun::unexpected(could_not_connect(id, link.error()));
  }
  // Set before the facts are read, so for a while the state says connected although the facts and
  // link cells are not yet filled.
  trainer->link_state()->store(LinkState::Connected);

  auto facts = co_await gather_connection_facts(**link);
  log_connected(facts);
  store_facts(*trainer->facts_cell(), std::move(facts));
  store_link(*trainer->link_cell(), *link);

  // The first half is the sender, which goes to the session task, and the second the receiver,
  // which goes to the control task. The session task is thus the one that tells the control task
  // of links, indications and capabilities.
  auto channel = runtime::Queue<ControlMessage>::channel();
  auto executor = co_await asio::this_coro::executor;
  auto control_task = runtime::spawn(
      executor, ftms_control_point_task(std::move(channel.second), trainer->demand_receiver(), trainer->control_cell(),
                                        clock));

  auto context = session_context(*trainer, *adapter, id, std::move(connector), std::move(channel.first));
  auto session_task = runtime::spawn(executor, ftms_session_task(std::move(context), *link, clock));

  // Both handles are locals until this point; from here on the trainer holds them.
  trainer->adopt_tasks(std::move(control_task), std::move(session_task));
  co_return trainer;
}

}  // namespace kestrun::hardware
