/*
 * Plays a Bluetooth stack from a scenario, so that code written against the central interface can
 * run without a radio. All state lives in one World behind one mutex; adapters and peripherals are
 * thin handles that reach it through a shared Lease, and each call to adapters() opens a separate
 * client. Operations look up the scripted device and its Link under the lock, then answer at once
 * or park on a queue that is awaited after the lock is released. Control calls on FakeCentral
 * change the same World, emit events and wake parked operations. Tasks and waiters taken out of
 * the World must be dropped after unlocking.
 */
#include "kestrun/hardware/ble/fake_central.hpp"

#include "kestrun/runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kestrun::hardware {

using namespace scenario;
using namespace std::chrono_literals;

namespace {

// The service is part of the key because the same characteristic UUID may occur in more than one
// service. The defaulted ordering is what lets it serve as a map and set key.
struct CharKey {
  Uuid service;
  Uuid uuid;
  friend auto operator<=>(const CharKey&, const CharKey&) = default;
};

// What a parked operation is told when it is let go; a release without a
// word (its sender dropped) means its link or the world ended.
using Release = runtime::Queue<int>;
constexpr int woken = 1;         // the device it waits for advertises again
constexpr int service_gone = 2;  // the stack left the bus

// Worded as the BlueZ backend words the same answers.
BleError fake_central_error_of(std::string_view text) { return stack_error(std::string(text)); }

// One wanted service is enough for a match, and an empty filter lets every device through. The
// comparison uses the UUIDs the script advertises, not the services found after connecting.
bool matches(const DeviceScript& device, const ScanFilter& filter) {
  if (filter.services.empty()) return true;
  for (const auto& wanted : filter.services) {
    if (std::find(device.uuids.begin(), device.uuids.end(), wanted) != device.uuids.end()) return true;
  }
  return false;
}

bool has_flag(const CharacteristicScript& c, std::string_view flag) {
  return std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end();
}

}  // namespace

// Must be owned by a shared_ptr, since the tasks it spawns take shared_from_this(). Those tasks
// keep the World alive while the World holds their handles, a cycle that reset() breaks by moving
// the handles out. Apart from close_client() and the coroutines, which lock for themselves, the
// methods expect the caller to hold the mutex.
struct FakeCentral::World : std::enable_shared_from_this<World> {
  World(asio::any_io_executor ex, runtime::Clock& c) : executor(std::move(ex)), clock(c) {}

  struct Client {
    // One sender per adapter name, made when the client is opened. A later scenario does not add
    // or remove any.
    std::map<std::string, runtime::BroadcastSender<AdapterEvent>, std::less<>> events;
    // The filter of each running discovery by adapter name; starting again on the same adapter
    // replaces it.
    std::map<std::string, ScanFilter, std::less<>> discovering;
    // Adapters with a scan in hand, and per adapter the devices heard in
    // it with the last RSSI heard.
    std::set<std::string, std::less<>> listening;
    std::map<std::string, std::map<std::string, std::optional<std::int16_t>, std::less<>>, std::less<>> heard;
  };

  // What the stack knows of one device beyond its script.
  struct Link {
    bool known = false;
    bool remembered = false;  // connected once: kept when silent
    bool rssi_valid = false;  // until the last discovery stops
    bool connected = false;
    // Connects that got past the early checks, compared with the script's fail_times. Only loading
    // a scenario sets it back to zero.
    std::uint32_t attempts = 0;
    // Either 0 or -1, flipped by the ticker so that a steady scripted RSSI still appears to move.
    std::int16_t rssi_offset = 0;
    // Pairs of client id and characteristic. Being a set, it makes a repeated subscribe by the
    // same client harmless: values are not delivered twice.
    std::set<std::pair<std::uint64_t, CharKey>> subscriptions;
    // Open notification streams by client id. A stream receives every characteristic its client
    // has subscribed to on this link.
    std::vector<std::pair<std::uint64_t, runtime::QueueSender<Notification>>> streams;
    std::vector<Release::Sender> waits;  // hung operations on this link
    std::vector<Release::Sender> connect_waits;  // connects waiting for it to advertise
    // One playing task per characteristic, shared by all subscribed clients.
    std::map<CharKey, runtime::AbortOnDrop<void>> notifiers;
  };

  asio::any_io_executor executor;
  // Held by reference, so the clock must outlive the World, which leases can keep alive after the
  // FakeCentral is gone.
  runtime::Clock& clock;
  // Not recursive: nothing that locks it again, such as the end of a Lease, may run while it is
  // held.
  mutable std::mutex mutex;
  // A working copy that changes as things happen: connecting clears a device's advertising flag,
  // and the set_ calls rewrite RSSI, read and control point scripts.
  Scenario scenario;
  std::optional<std::string> stack_failure;
  bool away = false;  // the stack has left the bus
  // The task that ends the current absence of the stack. It stays here after finishing until the
  // next restart or reset takes it out.
  std::optional<runtime::AbortOnDrop<void>> comeback;
  bool hang_checks = false;
  std::uint64_t next_client = 1;
  std::map<std::uint64_t, Client> clients;
  std::map<std::string, Link, std::less<>> links;
  std::map<std::pair<std::string, CharKey>, std::vector<LoggedWrite>> written;
  std::vector<Release::Sender> stack_waits;  // unanswered connects and checks
  std::map<std::string, runtime::AbortOnDrop<void>, std::less<>> tickers;
  std::vector<runtime::AbortOnDrop<void>> answers;

  // Everything that holds tasks or waiters, taken out so it is dropped
  // after the lock is released.
  struct Leftovers {
    std::map<std::string, Link, std::less<>> links;
    std::vector<Release::Sender> waits;
    std::map<std::string, runtime::AbortOnDrop<void>, std::less<>> tickers;
    std::vector<runtime::AbortOnDrop<void>> answers;
    std::map<std::uint64_t, Client> clients;
    std::optional<runtime::AbortOnDrop<void>> comeback;
  };

  // Swaps in a new scenario and hands everything that holds tasks or waiters to the caller, who
  // must let it go after unlocking. Dropping those senders ends parked operations without a word.
  // Clients stay registered with their event channels but lose their scans; stack_failure and
  // hang_checks are left as they were.
  Leftovers reset(Scenario next) {
    Leftovers out{std::move(links), std::move(stack_waits), std::move(tickers), std::move(answers), {},
                  std::move(comeback)};
    // A moved-from optional still counts as holding a value, so it is emptied explicitly; the
    // containers below are cleared because moving leaves their contents unspecified.
    comeback.reset();
    away = false;
    links.clear();
    stack_waits.clear();
    tickers.clear();
    answers.clear();
    written.clear();
    for (auto& [id, client] : clients) {
      client.discovering.clear();
      client.listening.clear();
      client.heard.clear();
    }
    scenario = std::move(next);
    // Creates a fresh Link for each device, not yet known: a device has to be heard by a discovery
    // before it can be connected.
    for (const auto& d : scenario.devices) links[d.address];
    return out;
  }

  DeviceScript* device(std::string_view address) {
    for (auto& d : scenario.devices) {
      if (d.address == address) return &d;
    }
    return nullptr;
  }
  Link* link(std::string_view address) {
    auto found = links.find(address);
    return found == links.end() ? nullptr : &found->second;
  }
  const AdapterScript* adapter(std::string_view name) const {
    for (const auto& a : scenario.adapters) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  CharacteristicScript* characteristic(DeviceScript& d, const CharKey& key) {
    for (auto& s : d.services) {
      if (s.uuid != key.service) continue;
      for (auto& c : s.characteristics) {
        if (c.uuid == key.uuid) return &c;
      }
    }
    return nullptr;
  }
  CharacteristicScript* first_characteristic(DeviceScript& d, const Uuid& uuid, CharKey* key = nullptr) {
    for (auto& s : d.services) {
      for (auto& c : s.characteristics) {
        if (c.uuid != uuid) continue;
        if (key != nullptr) *key = {s.uuid, c.uuid};
        return &c;
      }
    }
    return nullptr;
  }

  // Clients that have no channel for this adapter are passed over. Each of the others receives its
  // own copy, whether it is scanning or not.
  void emit(std::string_view adapter_name, AdapterEvent event) {
    for (auto& [id, client] : clients) {
      auto found = client.events.find(adapter_name);
      if (found != client.events.end()) found->second.send(event);
    }
  }

  // True as soon as any one client's filter on the device's adapter accepts it; the filters of
  // several clients add up.
  bool discovery_matches(const DeviceScript& d) const {
    for (const auto& [id, client] : clients) {
      auto found = client.discovering.find(d.adapter);
      if (found != client.discovering.end() && matches(d, found->second)) return true;
    }
    return false;
  }

  // An advertising device that a discovery listens for is heard: known
  // from then on, and heard by every client scanning its adapter.
  void reveal(const DeviceScript& d) {
    Link& l = links[d.address];
    if (away || !d.advertising || !discovery_matches(d)) return;
    // Has to be read before known is set: the first hearing is reported as discovered, later ones
    // as updated.
    bool discovered = !l.known;
    l.known = true;
    emit(d.adapter, {discovered ? AdapterEvent::Kind::DeviceDiscovered : AdapterEvent::Kind::DeviceUpdated,
                     d.address, false});
    sighted(d);
  }

  // Records a hearing for all clients scanning the adapter. A script value of -60 with an offset
  // of -1 is stored as -61; a device without a scripted RSSI is still recorded, with an empty
  // value, so that peripherals() lists it.
  void sighted(const DeviceScript& d) {
    Link& l = links[d.address];
    l.rssi_valid = d.rssi.has_value();
    std::optional<std::int16_t> rssi;
    if (d.rssi) rssi = static_cast<std::int16_t>(*d.rssi + l.rssi_offset);
    for (auto& [id, client] : clients) {
      if (client.listening.contains(d.adapter)) client.heard[d.adapter][d.address] = rssi;
    }
  }

  // After the last discovery on the adapter, no RSSI is known.
  void discovery_ended(std::string_view adapter_name) {
    // Must run after the ending discovery has been removed from the client, or that discovery
    // would count as still running.
    for (const auto& [id, client] : clients) {
      if (client.discovering.contains(adapter_name)) return;
    }
    for (const auto& d : scenario.devices) {
      if (d.adapter == adapter_name) links[d.address].rssi_valid = false;
    }
  }

  // Lets every parked operation go with `word`, its sender dropped after the lock.
  static void release(std::vector<Release::Sender>& waits, int word, Leftovers& out) {
    // The result is ignored because the operation may have given up already, for example a connect
    // whose timeout ran out.
    for (auto& sender : waits) (void)sender.send(word);
    std::move(waits.begin(), waits.end(), std::back_inserter(out.waits));
    waits.clear();
  }

  std::optional<BleError> away_error() const {
    if (!away) return std::nullopt;
    return fake_central_error_of(service_unknown);
  }

  // Ends a link from either side: both disconnect() and drop_link() come here, and an unconnected
  // device is left untouched. Waiting operations get no word, so they answer that the device is
  // not connected. Subscriptions and streams do not survive, so a client has to set them up again
  // after reconnecting.
  void end_link(DeviceScript& d, Leftovers& out) {
    Link& l = links[d.address];
    if (!l.connected) return;
    l.connected = false;
    l.subscriptions.clear();
    l.streams.clear();
    std::move(l.waits.begin(), l.waits.end(), std::back_inserter(out.waits));
    l.waits.clear();
    for (auto& [key, task] : l.notifiers) out.answers.push_back(std::move(task));
    l.notifiers.clear();
    // Set before reveal(), which ignores silent devices. Clients see the disconnect first, then an
    // update if a discovery matches the device.
    d.advertising = true;
    emit(d.adapter, {AdapterEvent::Kind::DeviceDisconnected, d.address, false});
    reveal(d);
  }

  // Passes a value to the streams of each client subscribed to this characteristic. Without a
  // connected link, a subscription or a stream the value is lost; nothing is queued for later.
  void deliver(std::string_view address, const CharKey& key, const Bytes& value) {
    Link* l = link(address);
    if (l == nullptr || !l->connected) return;
    for (const auto& [client, subscribed] : l->subscriptions) {
      if (subscribed != key) continue;
      for (auto it = l->streams.begin(); it != l->streams.end();) {
        // A failed send means the reader's end is gone, so the stream is removed on the spot.
        // Erasing returns the next position, which is why the loop advances only in the other
        // branch.
        if (it->first == client && !it->second.send(Notification{key.uuid, value})) {
          it = l->streams.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Removes all traces of one client: scans, streams, subscriptions and the playing tasks nobody
  // else wants. Links stay up. It takes the mutex itself, in an inner block, so that the leftovers
  // outlive the lock.
  void close_client(std::uint64_t id) {
    Leftovers out;
    {
      std::lock_guard lock(mutex);
      auto found = clients.find(id);
      if (found == clients.end()) return;
      out.clients.emplace(id, std::move(found->second));
      clients.erase(found);
      // The client is already out of the map here, so discovery_ended() counts only the others.
      for (const auto& [adapter_name, filter] : out.clients.begin()->second.discovering) discovery_ended(adapter_name);
      for (auto& [address, l] : links) {
        std::erase_if(l.streams, [id](const auto& s) { return s.first == id; });
        std::erase_if(l.subscriptions, [id](const auto& s) { return s.first == id; });
        for (auto it = l.notifiers.begin(); it != l.notifiers.end();) {
          // Another client may still be subscribed to the same characteristic, and its
          // notifications have to go on.
          bool wanted = std::any_of(l.subscriptions.begin(), l.subscriptions.end(),
                                    [&](const auto& s) { return s.second == it->first; });
          if (wanted) {
            ++it;
          } else {
            out.answers.push_back(std::move(it->second));
            it = l.notifiers.erase(it);
          }
        }
      }
    }
  }

  // One ticker serves all clients on an adapter. It is not stopped with the last scan; it keeps
  // running and finds nothing to do until a discovery matches again.
  void ensure_ticker(const std::string& adapter_name) {
    if (tickers.contains(adapter_name)) return;
    tickers.emplace(adapter_name,
                    runtime::AbortOnDrop<void>(runtime::spawn(executor, tick_rssi(shared_from_this(), adapter_name))));
  }

  // While anyone discovers, each heard device's RSSI moves every 300 ms.
  static asio::awaitable<void> tick_rssi(std::shared_ptr<World> w, std::string adapter_name) {
    for (;;) {
      co_await w->clock.sleep_for(300ms);
      // Scoped to one round, so the mutex is free again before the next sleep.
      std::lock_guard lock(w->mutex);
      for (auto& d : w->scenario.devices) {
        Link& l = w->links[d.address];
        if (w->away || d.adapter != adapter_name || !l.known || !d.advertising || !d.rssi ||
            !w->discovery_matches(d)) {
          continue;
        }
        // Alternates between 0 and -1: a scripted -60 is reported as -61, -60, -61 and so on,
        // never drifting away from the script.
        l.rssi_offset = l.rssi_offset == 0 ? -1 : 0;
        w->emit(adapter_name, {AdapterEvent::Kind::DeviceUpdated, d.address, false});
        w->sighted(d);
      }
    }
  }

  // Repeats the frames on a fixed period, waiting one period before the first: three frames play
  // as 0, 1, 2, 0. The script is a copy, so the task does not depend on the scenario staying in
  // place. The caller must pass at least one frame, because the index is taken modulo their
  // number.
  static asio::awaitable<void> play(std::shared_ptr<World> w, std::string address, CharKey key,
                                    NotifyScript script) {
    for (std::size_t i = 0;; ++i) {
      co_await w->clock.sleep_for(std::chrono::milliseconds(script.period_ms));
      std::lock_guard lock(w->mutex);
      w->deliver(address, key, script.frames[i % script.frames.size()]);
    }
  }

  // A delayed control point reply. The link is checked again at delivery, so a reply that falls
  // due while the device is disconnected disappears.
  static asio::awaitable<void> answer(std::shared_ptr<World> w, std::string address, CharKey key, Bytes value,
                                      std::chrono::milliseconds delay) {
    co_await w->clock.sleep_for(delay);
    std::lock_guard lock(w->mutex);
    w->deliver(address, key, value);
  }

  // The stack is back after `pause`: its adapters, the devices it
  // remembers, and the scans its clients had running.
  static asio::awaitable<void> come_back(std::shared_ptr<World> w, runtime::Duration pause) {
    co_await w->clock.sleep_for(pause);
    std::lock_guard lock(w->mutex);
    // Cleared first, because reveal() does nothing while the stack is away. Discoveries are not
    // cleared by a restart, so matching devices are heard again without a new start_scan().
    w->away = false;
    for (const auto& a : w->scenario.adapters) w->emit(a.name, {AdapterEvent::Kind::StateUpdate, {}, a.powered});
    for (const auto& d : w->scenario.devices) w->reveal(d);
  }

  // Parks an operation until `waits` is dropped.
  static Release::Receiver hold(std::vector<Release::Sender>& waits) {
    // The sender stays with the World and the receiver goes to the operation, which awaits it only
    // after unlocking. Awaiting under the lock would block the very calls that could release it.
    auto [sender, receiver] = Release::channel();
    waits.push_back(std::move(sender));
    return std::move(receiver);
  }
};

namespace {

using World = FakeCentral::World;

// Stands for one client opened by adapters(), shared by its adapters and by the peripherals they
// return. When the last of these goes, the client is closed and its scans end. It keeps the World
// alive too, so a handle remains usable after the FakeCentral is destroyed. The last reference
// must not be dropped with the mutex held, since closing locks it.
class Lease {
 public:
  Lease(std::shared_ptr<World> world, std::uint64_t id) : world_(std::move(world)), id_(id) {}
  ~Lease() { world_->close_client(id_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  World& world() const { return *world_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<World> world_;
  std::uint64_t id_;
};

// A handle that stores only the address and looks the device up anew on each call, so it copes
// with a replaced scenario. Its one piece of own state is the list of services from the last
// successful discovery; two handles to the same device do not share it.
class FakePeripheral final : public Peripheral {
 public:
  FakePeripheral(std::shared_ptr<Lease> lease, std::string address)
      : lease_(std::move(lease)), address_(std::move(address)) {}

  const std::string& id() const override { return address_; }

  asio::awaitable<BleResult<std::optional<AdvertisedProperties>>> properties() override {
    World& w = lease_->world();
    std::lock_guard lock(w.mutex);
    DeviceScript* d = w.device(address_);
    World::Link* l = w.link(address_);
    // An unknown device, and any device while the stack is away, gives an empty result and not an
    // error.
    if (d == nullptr || l == nullptr || !l->known || w.away) co_return std::optional<AdvertisedProperties>{};
    AdvertisedProperties p;
    p.local_name = d->name;
    p.services = d->uuids;
    p.manufacturer_data = d->manufacturer_data;
    p.service_data = d->service_data;
    // While the RSSI is valid the current value is computed from script and offset. Otherwise the
    // value last heard in this client's own scan is used, so two clients can get different answers
    // for one device.
    if (d->rssi && l->rssi_valid) {
      p.rssi = static_cast<std::int16_t>(*d->rssi + l->rssi_offset);
    } else if (auto client = w.clients.find(lease_->id()); client != w.clients.end()) {
      // Gone from the stack when discovery stopped; the scan's last one stands.
      auto heard = client->second.heard.find(d->adapter);
      if (heard != client->second.heard.end()) {
        auto found = heard->second.find(address_);
        if (found != heard->second.end()) p.rssi = found->second;
      }
    }
    co_return p;
  }

  // Decides under the lock whether to answer now, hang like a stack that never replies, or wait
  // for a silent device to advertise. Waiting happens after unlocking, and everything is looked up
  // again afterwards, because the scenario or the link may have changed meanwhile.
  asio::awaitable<BleResult<void>> connect() override {
    World& w = lease_->world();
    std::optional<Release::Receiver> parked;
    std::optional<Release::Receiver> waiting;
    runtime::Duration le_timeout{};
    {
      std::lock_guard lock(w.mutex);
      if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
      DeviceScript* d = w.device(address_);
      World::Link* l = w.link(address_);
      if (d == nullptr || l == nullptr || !l->known) co_return kestrun::unexpected(fake_central_error_of(connect_failed));
      if (l->connected) co_return BleResult<void>{};
      // Counted before the mode is looked at. With fail_times 2, attempts 1 and 2 fail and the
      // third goes through.
      ++l->attempts;
      switch (d->connect.mode) {
        case ConnectScript::Mode::Fail: co_return kestrun::unexpected(fake_central_error_of(connect_failed));
        case ConnectScript::Mode::NoReply: parked.emplace(World::hold(w.stack_waits)); break;
        case ConnectScript::Mode::Succeed:
          if (l->attempts <= d->connect.fail_times) co_return kestrun::unexpected(fake_central_error_of(connect_failed));
          if (d->advertising) co_return link_up(w, *d, *l);
          // Silent: the controller waits for an advertisement until its LE timeout.
          waiting.emplace(World::hold(l->connect_waits));
          le_timeout = std::chrono::milliseconds(w.scenario.le_connect_timeout_ms);
          break;
      }
    }
    if (parked) {
      // Nothing answers this normally: a stack restart sends service_gone, and loading another
      // scenario drops the sender, which gives the plain connect failure.
      auto word = co_await parked->recv();
      if (word && *word == service_gone) co_return kestrun::unexpected(fake_central_error_of(service_left_text));
      co_return kestrun::unexpected(fake_central_error_of(connect_failed));
    }
    auto woken_up = co_await w.clock.timeout(le_timeout, waiting->recv());
    // The outer level is empty when the timeout ran out, the inner one when the sender was
    // dropped; both count as a failed connect.
    if (!woken_up || !*woken_up) co_return kestrun::unexpected(fake_central_error_of(connect_failed));
    if (**woken_up == service_gone) co_return kestrun::unexpected(fake_central_error_of(service_left_text));
    std::lock_guard lock(w.mutex);
    DeviceScript* d = w.device(address_);
    World::Link* l = w.link(address_);
    if (d == nullptr || l == nullptr || !l->known) co_return kestrun::unexpected(fake_central_error_of(connect_failed));
    // Another connect waiting on the same device may have been woken together with this one and
    // brought the link up first; joining it counts as success.
    if (l->connected) co_return BleResult<void>{};
    co_return link_up(w, *d, *l);
  }

  asio::awaitable<BleResult<void>> disconnect() override {
    World& w = lease_->world();
    // Declared before the lock so that it is destroyed after it; locals go in reverse order.
    World::Leftovers out;
    std::lock_guard lock(w.mutex);
    if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
    // Disconnecting a device that is not connected, or not in the scenario, succeeds and emits
    // nothing.
    if (DeviceScript* d = w.device(address_)) w.end_link(*d, out);
    co_return BleResult<void>{};
  }

  asio::awaitable<BleResult<bool>> is_connected() override {
    World& w = lease_->world();
    std::optional<Release::Receiver> parked;
    {
      std::lock_guard lock(w.mutex);
      if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
      if (!w.hang_checks) {
        World::Link* l = w.link(address_);
        co_return l != nullptr && l->connected;
      }
      // Shares the list with unanswered connects, so it belongs to the stack and not to the link:
      // losing the link does not release it.
      parked.emplace(World::hold(w.stack_waits));
    }
    auto word = co_await parked->recv();
    if (word && *word == service_gone) co_return kestrun::unexpected(fake_central_error_of(service_left_text));
    co_return kestrun::unexpected(fake_central_error_of("org.freedesktop.DBus.Error.NoReply: no reply"));
  }

  // Builds the list from the script under the World's mutex, then stores it under the peripheral's
  // own, so the two are never held together. A failed call leaves the earlier list in place.
  asio::awaitable<BleResult<void>> discover_services() override {
    World& w = lease_->world();
    std::vector<Service> found;
    {
      std::lock_guard lock(w.mutex);
      if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
      DeviceScript* d = w.device(address_);
      World::Link* l = w.link(address_);
      if (d == nullptr || l == nullptr || !l->connected) co_return kestrun::unexpected(fake_central_error_of(not_connected_text));
      for (const auto& s : d->services) {
        Service service{s.uuid, s.primary, {}};
        for (const auto& c : s.characteristics) {
          service.characteristics.push_back({c.uuid, s.uuid, CharacteristicProperties::from_words(c.flags), {}});
        }
        found.push_back(std::move(service));
      }
    }
    std::lock_guard lock(services_mutex_);
    services_ = std::move(found);
    co_return BleResult<void>{};
  }

  // Returns a copy of the last discovery, empty before the first one. It does not ask the World,
  // so the list remains after a disconnect.
  std::vector<Service> services() const override {
    std::lock_guard lock(services_mutex_);
    return services_;
  }

  asio::awaitable<BleResult<Bytes>> read(const Characteristic& characteristic) override {
    World& w = lease_->world();
    std::optional<Release::Receiver> parked;
    {
      std::lock_guard lock(w.mutex);
      auto target = find(w, characteristic);
      if (!target) co_return kestrun::unexpected(target.error());
      auto [l, c] = *target;
      switch (c->read) {
        case ReadMode::Value: co_return c->value;
        case ReadMode::Error: co_return kestrun::unexpected(fake_central_error_of(read_failed));
        // Tied to the link: it ends when the link drops, the stack restarts or the scenario is
        // replaced, and not when the read mode is changed later.
        case ReadMode::Hang: parked.emplace(World::hold(l->waits)); break;
      }
    }
    co_return kestrun::unexpected(fake_central_error_of(lost_text(co_await parked->recv())));
  }

  // Checks the write type against the characteristic's flags, logs the write, then lets a control
  // point script react. A scripted reply travels as a notification on the same characteristic, so
  // only subscribed clients with an open stream see it.
  asio::awaitable<BleResult<void>> write(const Characteristic& characteristic, Bytes value,
                                         WriteType type) override {
    World& w = lease_->world();
    std::optional<Release::Receiver> parked;
    {
      std::lock_guard lock(w.mutex);
      auto target = find(w, characteristic);
      if (!target) co_return kestrun::unexpected(target.error());
      auto [l, c] = *target;
      bool allowed = type == WriteType::WithResponse ? has_flag(*c, "write") : has_flag(*c, "write-without-response");
      if (!allowed) co_return kestrun::unexpected(fake_central_error_of(not_supported));
      CharKey key{characteristic.service, characteristic.uuid};
      // Logged before the control point script is consulted, so writes that then fail or hang
      // appear in writes(); writes refused above do not.
      w.written[{address_, key}].push_back({value, type, w.clock.now()});
      if (c->control_point && type == WriteType::WithResponse) {
        const auto& script = *c->control_point;
        if (script.mode == ControlPointScript::Mode::WriteError) {
          co_return kestrun::unexpected(fake_central_error_of(write_failed));
        }
        if (script.mode == ControlPointScript::Mode::Hang) {
          parked.emplace(World::hold(l->waits));
        } else if (auto reply = control_point_answer(script, value)) {
          // Finished replies are cleared out whenever a new one is added, which keeps the list
          // from growing with every write.
          std::erase_if(w.answers, [](const auto& task) { return task.is_finished(); });
          w.answers.emplace_back(runtime::spawn(
              w.executor, World::answer(w.shared_from_this(), address_, key, std::move(*reply),
                                        std::chrono::milliseconds(script.delay_ms))));
        }
      }
      if (!parked) co_return BleResult<void>{};
    }
    co_return kestrun::unexpected(fake_central_error_of(lost_text(co_await parked->recv())));
  }

  asio::awaitable<BleResult<void>> subscribe(const Characteristic& characteristic) override {
    World& w = lease_->world();
    std::lock_guard lock(w.mutex);
    auto target = find(w, characteristic);
    if (!target) co_return kestrun::unexpected(target.error());
    auto [l, c] = *target;
    if (!has_flag(*c, "notify") && !has_flag(*c, "indicate")) co_return kestrun::unexpected(fake_central_error_of(not_supported));
    CharKey key{characteristic.service, characteristic.uuid};
    l->subscriptions.insert({lease_->id(), key});
    // The checks on period and frames protect play() from a loop without pause and from a modulo
    // by zero. If a task is already playing, a further subscriber joins it at whatever frame it
    // has reached.
    if (c->notify && c->notify->period_ms > 0 && !c->notify->frames.empty() && !l->notifiers.contains(key)) {
      l->notifiers.emplace(key, runtime::AbortOnDrop<void>(runtime::spawn(
                                    w.executor, World::play(w.shared_from_this(), address_, key, *c->notify))));
    }
    co_return BleResult<void>{};
  }

  asio::awaitable<BleResult<void>> unsubscribe(const Characteristic& characteristic) override {
    World& w = lease_->world();
    // Outlives the lock, so the playing task is dropped only after the mutex is free.
    std::optional<runtime::AbortOnDrop<void>> stopped;
    std::lock_guard lock(w.mutex);
    auto target = find(w, characteristic);
    if (!target) co_return kestrun::unexpected(target.error());
    auto [l, c] = *target;
    CharKey key{characteristic.service, characteristic.uuid};
    l->subscriptions.erase({lease_->id(), key});
    // Evaluated after this client's entry is gone; the task stops only when no other client is
    // subscribed.
    bool wanted = std::any_of(l->subscriptions.begin(), l->subscriptions.end(),
                              [&](const auto& s) { return s.second == key; });
    if (auto found = l->notifiers.find(key); !wanted && found != l->notifiers.end()) {
      stopped.emplace(std::move(found->second));
      l->notifiers.erase(found);
    }
    co_return BleResult<void>{};
  }

  // Opens a new stream on the current link. Subscribing is separate and may come before or after,
  // but values sent while no stream is open are not kept. Several streams of one client each get
  // every value.
  asio::awaitable<BleResult<NotificationStream>> notifications() override {
    World& w = lease_->world();
    std::lock_guard lock(w.mutex);
    if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
    World::Link* l = w.link(address_);
    if (l == nullptr || !l->connected) co_return kestrun::unexpected(fake_central_error_of(not_connected_text));
    auto [sender, receiver] = runtime::Queue<Notification>::channel();
    l->streams.emplace_back(lease_->id(), std::move(sender));
    co_return NotificationStream(std::move(receiver));
  }

 private:
  // The connected link and the scripted characteristic an operation is on.
  kestrun::expected<std::pair<World::Link*, CharacteristicScript*>, BleError> find(World& w,
                                                                                  const Characteristic& ch) {
    // The order decides which error is seen: an absent stack first, then a missing link, then an
    // unknown characteristic. The pointers returned are good only while the caller keeps the lock.
    if (auto away = w.away_error()) return kestrun::unexpected(*away);
    DeviceScript* d = w.device(address_);
    World::Link* l = w.link(address_);
    if (d == nullptr || l == nullptr || !l->connected) return kestrun::unexpected(fake_central_error_of(not_connected_text));
    CharacteristicScript* c = w.characteristic(*d, {ch.service, ch.uuid});
    if (c == nullptr) return kestrun::unexpected(BleError{not_served_text(ch.uuid)});
    return std::pair{l, c};
  }

  // Expects the lock to be held and the link to be down. A connected device stops advertising, so
  // scans no longer hear it until end_link() or a restart turns advertising back on.
  static BleResult<void> link_up(World& w, DeviceScript& d, World::Link& l) {
    l.connected = true;
    l.remembered = true;
    d.advertising = false;
    w.emit(d.adapter, {AdapterEvent::Kind::DeviceConnected, d.address, false});
    return {};
  }

  // What a parked operation answers when it is let go.
  static std::string_view lost_text(const std::optional<int>& word) {
    return word && *word == service_gone ? service_left_text : not_connected_text;
  }

  std::shared_ptr<Lease> lease_;
  std::string address_;
  mutable std::mutex services_mutex_;
  std::vector<Service> services_;
};

class FakeAdapter final : public Adapter {
 public:
  FakeAdapter(std::shared_ptr<Lease> lease, std::string name) : lease_(std::move(lease)), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  asio::awaitable<BleResult<void>> start_scan(ScanFilter filter) override {
    World& w = lease_->world();
    std::lock_guard lock(w.mutex);
    if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
    const AdapterScript* a = w.adapter(name_);
    if (a == nullptr) co_return kestrun::unexpected(fake_central_error_of("org.freedesktop.DBus.Error.UnknownObject: no such adapter"));
    if (!a->powered) co_return kestrun::unexpected(fake_central_error_of("org.bluez.Error.NotReady: Resource Not Ready"));
    auto client = w.clients.find(lease_->id());
    if (client == w.clients.end()) co_return kestrun::unexpected(fake_central_error_of(no_discovery));
    // Both the filter and the listening entry must be in place before reveal(), which looks at the
    // filter and then records the hearing for listening clients.
    client->second.discovering[name_] = std::move(filter);
    // A new scan in hand: only what is heard from now on counts.
    client->second.listening.insert(name_);
    client->second.heard[name_].clear();
    // Devices that already advertise are reported right away; ones known from an earlier scan
    // arrive as updates, not as discoveries.
    for (const auto& d : w.scenario.devices) {
      if (d.adapter == name_) w.reveal(d);
    }
    w.ensure_ticker(name_);
    co_return BleResult<void>{};
  }

  asio::awaitable<BleResult<void>> stop_scan() override {
    World& w = lease_->world();
    std::lock_guard lock(w.mutex);
    if (auto away = w.away_error()) co_return kestrun::unexpected(*away);
    auto client = w.clients.find(lease_->id());
    if (client != w.clients.end()) client->second.listening.erase(name_);
    if (client == w.clients.end() || client->second.discovering.erase(name_) == 0) {
      co_return kestrun::unexpected(fake_central_error_of(no_discovery));
    }
    // The client's heard devices are kept, so peripherals() and the last RSSI still work after the
    // scan stops.
    w.discovery_ended(name_);
    co_return BleResult<void>{};
  }

  asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    World& w = lease_->world();
    std::vector<std::string> known;
    {
      std::lock_guard lock(w.mutex);
      auto client = w.clients.find(lease_->id());
      const std::map<std::string, std::optional<std::int16_t>, std::less<>>* heard = nullptr;
      if (client != w.clients.end()) {
        auto found = client->second.heard.find(name_);
        if (found != client->second.heard.end()) heard = &found->second;
      }
      for (const auto& d : w.scenario.devices) {
        World::Link* l = w.link(d.address);
        if (d.adapter != name_ || l == nullptr || !l->known || w.away) continue;
        // A known device is listed if it is connected, by whichever client, or was heard in this
        // client's latest scan. Something only another client has heard is left out.
        if (l->connected || (heard != nullptr && heard->contains(d.address))) known.push_back(d.address);
      }
    }
    std::sort(known.begin(), known.end());
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& address : known) out.push_back(std::make_shared<FakePeripheral>(lease_, std::move(address)));
    co_return out;
  }

  // Less strict than peripherals(): the device must be known on this adapter, but this client need
  // not have heard it. An unknown id gives a null pointer, not an error.
  asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> peripheral(std::string_view id) override {
    World& w = lease_->world();
    bool known = false;
    {
      std::lock_guard lock(w.mutex);
      DeviceScript* d = w.device(id);
      World::Link* l = w.link(id);
      known = d != nullptr && l != nullptr && l->known && d->adapter == name_ && !w.away;
    }
    if (!known) co_return std::shared_ptr<Peripheral>{};
    co_return std::make_shared<FakePeripheral>(lease_, std::string(id));
  }

  asio::awaitable<BleResult<AdapterEvents>> events() override {
    World& w = lease_->world();
    std::lock_guard lock(w.mutex);
    auto client = w.clients.find(lease_->id());
    if (client == w.clients.end()) co_return kestrun::unexpected(fake_central_error_of("the adapter's connection is closed"));
    auto sender = client->second.events.find(name_);
    if (sender == client->second.events.end()) {
      co_return kestrun::unexpected(fake_central_error_of("org.freedesktop.DBus.Error.UnknownObject: no such adapter"));
    }
    // Each call subscribes anew, so several readers can follow the same adapter side by side.
    co_return AdapterEvents(sender->second.subscribe());
  }

 private:
  std::shared_ptr<Lease> lease_;
  std::string name_;
};

}  // namespace

FakeCentral::FakeCentral(asio::any_io_executor executor, runtime::Clock& clock, Scenario scenario)
    : world_(std::make_shared<World>(std::move(executor), clock)) {
  load_scenario(std::move(scenario));
}

// Loading an empty scenario releases parked operations and drops all tasks, which otherwise would
// hold the World. Handles still in use keep it alive and find no devices in it.
FakeCentral::~FakeCentral() {
  World::Leftovers out;
  std::lock_guard lock(world_->mutex);
  out = world_->reset(Scenario{{}, {}});
}

asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> FakeCentral::adapters() {
  std::uint64_t id = 0;
  std::vector<std::string> names;
  {
    std::lock_guard lock(world_->mutex);
    if (world_->stack_failure) co_return kestrun::unexpected(fake_central_error_of(*world_->stack_failure));
    if (auto away = world_->away_error()) co_return kestrun::unexpected(*away);
    // Ids count up and are never reused, so entries of a closed client cannot be taken for those
    // of a new one.
    id = world_->next_client++;
    World::Client client;
    for (const auto& a : world_->scenario.adapters) {
      // Only the sender is kept; readers come later through events(). A reader that falls more
      // than 256 events behind loses the oldest, and AdapterEvents::next() carries on from there.
      client.events.emplace(a.name, runtime::Broadcast<AdapterEvent>::channel(256).first);
      names.push_back(a.name);
    }
    world_->clients.emplace(id, std::move(client));
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return natural_less(a, b); });
  // Created after unlocking. If the scenario has no adapters, nothing else holds the lease, so it
  // ends with this call and closes the client again.
  auto lease = std::make_shared<Lease>(world_, id);
  std::vector<std::shared_ptr<Adapter>> out;
  for (auto& name : names) out.push_back(std::make_shared<FakeAdapter>(lease, std::move(name)));
  co_return out;
}

void FakeCentral::load_scenario(Scenario scenario) {
  World::Leftovers out;
  std::lock_guard lock(world_->mutex);
  out = world_->reset(std::move(scenario));
}

void FakeCentral::set_advertising(std::string_view address, bool advertising) {
  World::Leftovers out;
  std::lock_guard lock(world_->mutex);
  if (DeviceScript* d = world_->device(address)) {
    d->advertising = advertising;
    world_->reveal(*d);
    // Wakes connects waiting on the silent device, whether or not a scan is running. They take the
    // lock themselves once it is free here and then bring up the link.
    if (advertising && !world_->away) World::release(world_->links[d->address].connect_waits, woken, out);
  }
}

void FakeCentral::set_rssi(std::string_view address, std::optional<std::int16_t> rssi) {
  std::lock_guard lock(world_->mutex);
  if (DeviceScript* d = world_->device(address)) {
    d->rssi = rssi;
    World::Link* l = world_->link(address);
    // The script value is changed in any case, but clients are told only if a running discovery
    // would hear the device.
    if (l != nullptr && l->known && !world_->away && d->advertising && world_->discovery_matches(*d)) {
      world_->emit(d->adapter, {AdapterEvent::Kind::DeviceUpdated, d->address, false});
      world_->sighted(*d);
    }
  }
}

void FakeCentral::notify(std::string_view address, const Uuid& characteristic, Bytes value) {
  std::lock_guard lock(world_->mutex);
  DeviceScript* d = world_->device(address);
  CharKey key;
  // Takes the first service that has this UUID; the key then carries that service, so
  // subscriptions to the same UUID under another service get nothing.
  if (d != nullptr && world_->first_characteristic(*d, characteristic, &key) != nullptr) {
    world_->deliver(address, key, value);
  }
}

void FakeCentral::set_read_behaviour(std::string_view address, const Uuid& characteristic, ReadMode mode,
                                     std::optional<Bytes> value) {
  std::lock_guard lock(world_->mutex);
  DeviceScript* d = world_->device(address);
  if (d == nullptr) return;
  if (CharacteristicScript* c = world_->first_characteristic(*d, characteristic)) {
    c->read = mode;
    // Without a value the previous one stays, so the mode can be switched to an error and back
    // without losing it.
    if (value) c->value = std::move(*value);
  }
}

void FakeCentral::set_control_point_script(std::string_view address, const Uuid& characteristic,
                                           ControlPointScript script) {
  std::lock_guard lock(world_->mutex);
  DeviceScript* d = world_->device(address);
  if (d == nullptr) return;
  if (CharacteristicScript* c = world_->first_characteristic(*d, characteristic)) c->control_point = std::move(script);
}

void FakeCentral::drop_link(std::string_view address) {
  World::Leftovers out;
  std::lock_guard lock(world_->mutex);
  if (DeviceScript* d = world_->device(address)) world_->end_link(*d, out);
}

// Collects writes of all clients to this UUID. Within one service they are in the order written;
// if several services share the UUID, their lists follow one another in key order. The log
// survives disconnects and stack restarts and is emptied by loading a scenario.
std::vector<LoggedWrite> FakeCentral::writes(std::string_view address, const Uuid& characteristic) const {
  std::lock_guard lock(world_->mutex);
  std::vector<LoggedWrite> out;
  for (const auto& [key, list] : world_->written) {
    if (key.first == address && key.second.uuid == characteristic) out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// Looked at only when adapters are requested, so handles already given out keep working. Passing
// no text lifts the failure.
void FakeCentral::fail_stack(std::optional<std::string> text) {
  std::lock_guard lock(world_->mutex);
  world_->stack_failure = std::move(text);
}

// Takes the stack off the bus for the given pause. Links drop without DeviceDisconnected events;
// clients see only a StateUpdate with power off, and parked operations are told that the service
// left. A second call during the absence is ignored and does not extend it.
void FakeCentral::restart_stack(runtime::Duration pause) {
  World::Leftovers out;
  std::lock_guard lock(world_->mutex);
  World& w = *world_;
  if (w.away) return;
  w.away = true;
  for (auto& d : w.scenario.devices) {
    World::Link& l = w.links[d.address];
    if (l.connected) {
      l.connected = false;
      d.advertising = true;  // its link went with the stack
    }
    l.subscriptions.clear();
    l.streams.clear();
    World::release(l.waits, service_gone, out);
    World::release(l.connect_waits, service_gone, out);
    for (auto& [key, task] : l.notifiers) out.answers.push_back(std::move(task));
    l.notifiers.clear();
    l.rssi_valid = false;
    // A device that was only scanned is forgotten and will be reported as discovered again, while
    // one that was connected before returns as an update.
    if (!l.remembered) l.known = false;
  }
  World::release(w.stack_waits, service_gone, out);
  for (auto& [id, client] : w.clients) {
    client.heard.clear();
    for (auto& [name, events] : client.events) events.send({AdapterEvent::Kind::StateUpdate, {}, false});
  }
  // The earlier task has finished by now, but its handle is still dropped outside the lock like
  // the rest.
  out.comeback = std::move(w.comeback);
  w.comeback.emplace(runtime::spawn(w.executor, World::come_back(world_, pause)));
}

// Affects later checks only. Turning it off does not release the ones already parked; they wait
// for a restart or a new scenario.
void FakeCentral::hang_connected_checks(bool hang) {
  std::lock_guard lock(world_->mutex);
  world_->hang_checks = hang;
}

// Counts clients, not scans: one that started twice on the same adapter counts once. Discoveries
// that persist through a stack restart are included.
std::size_t FakeCentral::discovering_clients(std::string_view adapter) const {
  std::lock_guard lock(world_->mutex);
  std::size_t count = 0;
  for (const auto& [id, client] : world_->clients) count += client.discovering.contains(adapter) ? 1 : 0;
  return count;
}

}  // namespace kestrun::hardware
