// The trainer link over the central, setting it up, what it tells about
// the trainer, and the handle's accessors.
#include "kestrun/hardware/ftms_trainer.hpp"

#include "kestrun/hardware/device_report.hpp"

#include "kestrun/runtime/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

// Longest wait for one characteristic read. A trainer that stays silent costs read_characteristic
// this second and then counts as having no value.
constexpr runtime::Duration read_limit = 1s;

// A vendor characteristic of trainers whose firmware predates FTMS, and the
// service of trainers that speak only FE-C over BLE.
constexpr Uuid legacy_trainer_characteristic(
    Uuid::Bytes{0xa0, 0x26, 0xe0, 0x05, 0x0a, 0x7d, 0x4a, 0xb3, 0x97, 0xfa, 0xf1, 0x50, 0x0f, 0x9f, 0xeb, 0x8b});
constexpr Uuid fe_c_service(
    Uuid::Bytes{0x6e, 0x40, 0xfe, 0xc1, 0xb5, 0xa3, 0xf3, 0x93, 0xe0, 0xa9, 0xe5, 0x0e, 0x24, 0xdc, 0xca, 0x9e});

// Measurements first, the control point last.
constexpr std::array<Uuid, 4> subscription_order = {gatt::indoor_bike_data, gatt::cycling_power_measurement,
                                                    gatt::machine_status, gatt::control_point};

bool advertises(const AdvertisedProperties& properties, const Uuid& service) {
  return std::find(properties.services.begin(), properties.services.end(), service) != properties.services.end();
}

// Reads the services held by the peripheral, so it has to come after discover_services.
void log_gatt_table(const Peripheral& peripheral) {
  for (const auto& service : peripheral.services()) {
    log::info(ftms_target, "service", {{"service", service.uuid.text()}});
    for (const auto& characteristic : service.characteristics) {
      log::info(ftms_target, "  characteristic",
                {{"characteristic", characteristic.uuid.text()}, {"properties", characteristic.properties.text()}});
    }
  }
}

// With an id only that exact peripheral will do; it never falls back to another trainer. Without
// one the choice goes by advertised service, and the order of the adapter's listing settles ties.
asio::awaitable<kestrun::expected<std::shared_ptr<Peripheral>, std::string>> pick_trainer(
    Adapter& adapter, const std::optional<std::string>& id) {
  auto listing = co_await adapter.peripherals();
  if (!listing) co_return kestrun::unexpected(listing.error().text());
  if (id) {
    for (auto& peripheral : *listing) {
      if (peripheral->id() == *id) co_return peripheral;
    }
    co_return kestrun::unexpected(fmt::format("trainer \"{}\" is no longer present — try scanning again", *id));
  }
  // Fitness Machine first; a power-only trainer when no other is there.
  std::shared_ptr<Peripheral> power_only;
  // A listing of power-only A, power-only B and Fitness Machine C gives C; without C it gives A,
  // the first power-only one seen. The whole listing has to be walked before power_only may be
  // returned.
  for (auto& peripheral : *listing) {
    auto properties = co_await peripheral->properties();
    // A peripheral whose properties fail to read or are absent is passed over, so one bad entry
    // does not end the search.
    if (!properties || !*properties) continue;
    if (advertises(**properties, gatt::fitness_machine)) co_return peripheral;
    if (!power_only && advertises(**properties, gatt::cycling_power)) power_only = peripheral;
  }
  if (power_only) co_return power_only;
  co_return kestrun::unexpected(
      std::string("no trainer advertising the Fitness Machine or Cycling Power service was found"));
}

}  // namespace

BleTrainerLink::BleTrainerLink(std::shared_ptr<Peripheral> peripheral, std::optional<Characteristic> control_point,
                               ServedAttributes served, runtime::Clock& clock)
    : peripheral_(std::move(peripheral)),
      control_point_(std::move(control_point)),
      served_(std::move(served)),
      clock_(clock) {}

// Success means the trainer acknowledged the write, not that it carried out the command. Its
// verdict comes separately as an indication on the control point, which is why
// connect_trainer_link subscribes to that characteristic too.
asio::awaitable<kestrun::expected<void, DemandError>> BleTrainerLink::write_control_point(Bytes bytes) {
  if (!control_point_) co_return kestrun::unexpected(DemandError::control_point_write(std::string(no_control_point_text)));
  auto written = co_await peripheral_->write(*control_point_, std::move(bytes), WriteType::WithResponse);
  if (!written) co_return kestrun::unexpected(DemandError::control_point_write(written.error().text()));
  co_return kestrun::expected<void, DemandError>{};
}

asio::awaitable<kestrun::expected<NotificationStream, DemandError>> BleTrainerLink::notifications() {
  auto stream = co_await peripheral_->notifications();
  if (!stream) co_return kestrun::unexpected(DemandError::bluetooth(stream.error().text()));
  co_return std::move(*stream);
}

asio::awaitable<bool> BleTrainerLink::is_connected() {
  co_return co_await connected_within_a_second(*peripheral_, clock_);
}

// A characteristic that is not served, a read that times out and a read that fails all come back
// as nullopt. Only the debug log tells the last two apart.
asio::awaitable<std::optional<Bytes>> BleTrainerLink::read_characteristic(Uuid uuid) {
  auto characteristic = find_characteristic(*peripheral_, uuid);
  if (!characteristic) co_return std::nullopt;
  // The timeout wraps the read's own result, so outcome has two layers: the outer one is empty
  // when time ran out, the inner one holds the value or the read's error. Check the outer layer
  // before looking inside.
  auto reading = clock_.timeout(read_limit, peripheral_->read(*characteristic));
  auto outcome = co_await std::move(reading);
  const std::string text = uuid.text();
  if (!outcome) {
    log::debug(ftms_target, "characteristic read went unanswered", {{"uuid", text}});
    co_return std::nullopt;
  }
  if (!*outcome) {
    log::debug(ftms_target, "characteristic read failed", {{"uuid", text}, {"error", outcome->error().text()}});
    co_return std::nullopt;
  }
  co_return std::move(**outcome);
}

asio::awaitable<std::optional<std::string>> BleTrainerLink::advertised_name() {
  auto properties = co_await peripheral_->properties();
  // Two separate cases: the call failed, or it succeeded with no properties to give.
  if (!properties || !*properties) co_return std::nullopt;
  co_return (*properties)->local_name;
}

// A failure is logged and not returned, so shut_down carries on and still marks the link as
// disconnected.
asio::awaitable<void> BleTrainerLink::disconnect() {
  auto done = co_await peripheral_->disconnect();
  if (!done) log::warn(ftms_target, "could not disconnect the trainer", {{"error", done.error().text()}});
}

// Scans, picks, connects, discovers and subscribes in that order, since each step needs what the
// one before found. An error up to discovery ends the attempt with its text; after that, problems
// are only logged and the link is returned.
asio::awaitable<kestrun::expected<SharedTrainerLink, std::string>> connect_trainer_link(
    std::shared_ptr<Adapter> adapter, std::optional<std::string> id, runtime::Clock& clock,
    runtime::Duration scan_time) {
  ScanFilter filter;
  filter.services = {gatt::fitness_machine, gatt::cycling_power};
  auto started = co_await adapter->start_scan(std::move(filter));
  if (!started) co_return kestrun::unexpected(started.error().text());
  // Waits out the full scan time even if the trainer shows up early, because pick_trainer looks at
  // the listing just once.
  co_await clock.sleep_for(scan_time);
  auto stopped = co_await adapter->stop_scan();
  if (!stopped) co_return kestrun::unexpected(stopped.error().text());

  auto picked = co_await pick_trainer(*adapter, id);
  if (!picked) co_return kestrun::unexpected(std::move(picked.error()));
  std::shared_ptr<Peripheral> peripheral = std::move(*picked);

  auto connected = co_await peripheral->connect();
  if (!connected) co_return kestrun::unexpected(connected.error().text());
  auto discovered = co_await peripheral->discover_services();
  if (!discovered) {
    // Do not leave a link up that nobody will use.
    (void)co_await peripheral->disconnect();
    co_return kestrun::unexpected(discovered.error().text());
  }

  log_gatt_table(*peripheral);
  auto control_point = find_characteristic(*peripheral, gatt::control_point);
  // Not an error: the link comes up without a control point, write_control_point then refuses each
  // write, and controllability gives the reason.
  if (!control_point) log::info(ftms_target, "no Fitness Machine Control Point: riding it as a power source");

  for (const Uuid& uuid : subscription_order) {
    auto characteristic = find_characteristic(*peripheral, uuid);
    // A power-only trainer lacks most of these, so a missing one is skipped in silence.
    if (!characteristic) continue;
    auto subscribed = co_await peripheral->subscribe(*characteristic);
    // A failed subscription costs only that characteristic's notifications. The others are still
    // tried and the link is still handed back.
    if (!subscribed) {
      log::warn(ftms_target, "failed to subscribe to characteristic",
                {{"uuid", uuid.text()}, {"error", subscribed.error().text()}});
    }
  }

  auto served = ServedAttributes::of(*peripheral);
  co_return std::make_shared<BleTrainerLink>(peripheral, std::move(control_point), std::move(served), clock);
}

std::optional<std::string> text_from_bytes(std::span<const std::uint8_t> bytes) { return decode_identity_text(bytes); }

std::string_view Controllability::state_word() const {
  switch (kind) {
    case Kind::Controllable: return "controllable";
    case Kind::NotControllable: return "not_controllable";
    case Kind::NotYetKnown: return "not_yet_known";
  }
  // Reached only when kind holds a number outside the enum, which C++ allows; it then reads as not
  // known.
  return "not_yet_known";
}

// The kind must be checked first, because value is a Reason only for NotControllable. For
// NotYetKnown the same field carries a feature bit of 0, 1 or 2, which would otherwise be turned
// into a reason.
std::string_view Controllability::reason_word() const {
  if (kind != Kind::NotControllable) return {};
  switch (static_cast<Reason>(value)) {
    case Reason::FirmwarePredatesFtms: return "firmware_predates_ftms";
    case Reason::SpeaksOnlyFeC: return "speaks_only_fe_c";
    case Reason::PowerMeter: return "power_meter";
    case Reason::NoControlPoint: return "no_control_point";
    case Reason::SimulationNotSupported: return "simulation_not_supported";
  }
  return {};
}

// A served control point leaves the answer to simulation_state: 0 is controllable, 2 is not yet
// known, and any other value is refused as unsupported simulation. Without a control point the
// answer is a refusal, and the served table only picks the reason.
Controllability controllability(const ServedAttributes& served, std::optional<std::uint64_t> feature,
                                std::uint8_t simulation_state) {
  using Kind = Controllability::Kind;
  using Reason = Controllability::Reason;
  auto refused = [](Reason reason) { return Controllability{Kind::NotControllable, static_cast<std::uint8_t>(reason)}; };
  if (served.characteristics.contains(gatt::control_point)) {
    if (simulation_state == 0) return {Kind::Controllable, 0};
    // The target setting features are the upper 32 bits of the value. A feature of
    // 0x0000200000000000 shifts down to 0x2000, then to 1, so the bit is 1. With no feature value
    // it is 2, which keeps "not read" apart from "not offered".
    if (simulation_state == 2) {
      // Bit 13 of the target setting features: indoor bike simulation.
      std::uint8_t bit = feature ? static_cast<std::uint8_t>((*feature >> 32U >> 13U) & 1U) : 2;
      return {Kind::NotYetKnown, bit};
    }
    return refused(Reason::SimulationNotSupported);
  }
  // The first match wins, so the order matters: a trainer with both the Fitness Machine service
  // and the legacy characteristic is reported as NoControlPoint.
  if (served.services.contains(gatt::fitness_machine)) return refused(Reason::NoControlPoint);
  if (served.characteristics.contains(legacy_trainer_characteristic)) return refused(Reason::FirmwarePredatesFtms);
  if (served.services.contains(fe_c_service)) return refused(Reason::SpeaksOnlyFeC);
  // The remainder, not a positive test: whatever matched nothing above is called a power meter.
  return refused(Reason::PowerMeter);
}

// Byte 4 is the lowest byte of the target setting features, the second little-endian word of the
// value, and bit 3 is the power target. A byte of 0x08 gives 1 and 0x07 gives 0; a missing or
// short value gives 2. Here 0 is a no, whereas a simulation_state of 0 means controllable.
std::uint8_t power_target_feature(const std::optional<Bytes>& value) {
  if (!value || value->size() < 8) return 2;
  return static_cast<std::uint8_t>(((*value)[4] >> 3U) & 1U);
}

// The clock is captured by reference and has to outlive the connector and each connect it starts.
// An id is always passed on, so pick_trainer's choice by service is not used on this path.
TrainerConnector ble_trainer_connector(runtime::Clock& clock, runtime::Duration scan_time) {
  return [&clock, scan_time](std::shared_ptr<Adapter> adapter, std::string id) {
    return connect_trainer_link(std::move(adapter), std::optional<std::string>(std::move(id)), clock, scan_time);
  };
}

// Only the first half of each channel is kept. The demand channel starts at none, so there is a
// defined demand before the first apply_demand.
FtmsTrainer::FtmsTrainer()
    : readings_(runtime::Broadcast<TrainerReading>::channel(64).first),
      demand_(runtime::Watch<TrainerDemand>::channel(TrainerDemand::none()).first),
      report_(std::make_shared<DeviceReport>()) {}

// A destructor cannot co_await, so the tasks are aborted without waiting and the trainer is not
// disconnected here. For an orderly end, await shut_down first; the slots are then empty and this
// does nothing.
FtmsTrainer::~FtmsTrainer() {
  if (auto task = take_task(control_task_mutex_, control_task_)) task->abort();
  if (auto task = take_task(session_task_mutex_, session_task_)) task->abort();
}

// Refuses only in the Disconnected state, so a demand made while connecting is still passed on.
// Success means it was handed to send_demand, not that the trainer has followed it.
kestrun::expected<void, DemandError> FtmsTrainer::apply_demand(const TrainerDemand& demand) const {
  if (link_state_->load() == LinkState::Disconnected) return kestrun::unexpected(DemandError::not_connected());
  send_demand(demand);
  return {};
}

// Returns a copy and holds no lock afterwards. The facts and the control state are read one after
// the other, so they may come from slightly different moments.
TrainerFacts FtmsTrainer::lock_shared() const {
  TrainerFacts out;
  out.facts = connection_facts();
  // The two records are never locked together.
  out.control = read_control_state(*control_);
  out.has_control_point = out.facts.served.characteristics.contains(gatt::control_point);
  out.controllability = controllability(out.facts.served, out.facts.feature, out.control.simulation_state);
  // Without a control point the answer is fixed at 2, whatever the control record holds.
  if (!out.has_control_point) {
    out.power_target_support = 2;
  } else {
    out.power_target_support = out.control.power_target_support;
    // Bit 3 of the upper half is bit 35 of the whole value, so 0x0000000800000000 says yes. A
    // feature value that was not read counts as no.
    const bool feature_says_yes = out.facts.feature && ((*out.facts.feature >> 32U >> 3U) & 1U) != 0;
    if (out.power_target_support == 0 && feature_says_yes) out.power_target_support = 1;
  }
  return out;
}

std::optional<std::string> FtmsTrainer::shared_text() const {
  std::lock_guard lock(facts_->mutex);
  return facts_->facts.advertised_name;
}

ConnectionFacts FtmsTrainer::connection_facts() const {
  std::lock_guard lock(facts_->mutex);
  return facts_->facts;
}

// Hands out shared ownership, so the caller can await calls on the link with the mutex already
// released. The result is null once shut_down has taken the link.
SharedTrainerLink FtmsTrainer::current_link() const {
  std::lock_guard lock(link_->mutex);
  return link_->link;
}

// Stores the handles so that shut_down or the destructor can stop the tasks. Each slot is locked
// by itself, never both at once.
void FtmsTrainer::adopt_tasks(runtime::JoinHandle<void> control_task, runtime::JoinHandle<void> session_task) {
  {
    std::lock_guard lock(control_task_mutex_);
    control_task_ = std::move(control_task);
  }
  std::lock_guard lock(session_task_mutex_);
  session_task_ = std::move(session_task);
}

// Reading and emptying the slot happen under one lock, so if shut_down is called twice only one
// caller gets the handle and the other gets nullopt.
std::optional<runtime::JoinHandle<void>> FtmsTrainer::take_task(std::mutex& mutex,
                                                               std::optional<runtime::JoinHandle<void>>& slot) {
  std::lock_guard lock(mutex);
  return std::exchange(slot, std::nullopt);
}

asio::awaitable<void> FtmsTrainer::shut_down() {
  auto control = take_task(control_task_mutex_, control_task_);
  auto session = take_task(session_task_mutex_, session_task_);
  // Both tasks must have ended before the link is taken, or one could still be using it while it
  // is being disconnected.
  if (control) co_await control->abort_and_wait();
  if (session) co_await session->abort_and_wait();
  SharedTrainerLink link;
  {
    // The block ends the lock before the co_await below: a std::mutex must not be held across a
    // suspension, as the coroutine may resume on another thread.
    std::lock_guard lock(link_->mutex);
    link = std::exchange(link_->link, nullptr);
  }
  if (link) co_await link->disconnect();
  // Stored even when there was no link to end. From here on apply_demand refuses.
  link_state_->store(LinkState::Disconnected);
}

}  // namespace kestrun::hardware
