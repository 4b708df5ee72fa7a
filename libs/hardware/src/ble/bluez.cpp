/*
 * Talks to BlueZ over the system D-Bus and presents its adapters and devices as awaitable handles.
 * BluezCentral::adapters() opens one Bus, which the resulting handles share through a BusLease. A
 * handle's request goes through on_bus, which posts it to the bus's strand, pumps the connection
 * and awaits the single result on a queue. Signals keep a local copy of BlueZ's object tree
 * current, so listings are answered from memory, while connecting, reading and writing are D-Bus
 * calls. Bus needs no lock because its work runs on the strand; the service list in
 * BluezPeripheral lies outside it and has a mutex.
 */
#include "kestrun/hardware/ble/bluez.hpp"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace kestrun::hardware {

namespace {

const std::string bluez_name = "org.bluez";
const std::string object_manager_iface = "org.freedesktop.DBus.ObjectManager";
const std::string properties_iface = "org.freedesktop.DBus.Properties";
const std::string adapter_iface = "org.bluez.Adapter1";
const std::string device_iface = "org.bluez.Device1";
const std::string service_iface = "org.bluez.GattService1";
const std::string characteristic_iface = "org.bluez.GattCharacteristic1";
const std::string descriptor_iface = "org.bluez.GattDescriptor1";

// closed_text refuses work asked of a bus that is already closed and ends the links at the close;
// closed_answer_text goes to calls that were sent but still unanswered at that moment.
constexpr std::string_view closed_text = "the connection to the Bluetooth service is closed";
constexpr std::string_view dropped_text = "the Bluetooth service's answer was lost: its object went away";
constexpr std::string_view closed_answer_text = "the Bluetooth service's answer was lost: the connection closed";

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<sdbus::ObjectPath, Interfaces>;

template <class T>
using Done = std::function<void(BleResult<T>)>;

// Gives "name: message", or the name alone when the message is empty, so that no text ends in a
// dangling colon.
BleError error_of(const sdbus::Error& e) {
  return stack_error(e.getMessage().empty() ? e.getName() : e.getName() + ": " + e.getMessage());
}

BleError text_error(std::string_view text) { return BleError{std::string(text)}; }

// A missing key, a value of another type and a value that cannot be read all give nullopt, so
// callers can fall back with value_or. T must be the exact D-Bus type: an RSSI sent as int16 is
// not found when asked for as int.
template <class T>
std::optional<T> get(const Props& props, const std::string& key) {
  auto found = props.find(key);
  if (found == props.end()) return std::nullopt;
  try {
    if (!found->second.containsValueOfType<T>()) return std::nullopt;
    return found->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

const Props* iface_of(const Interfaces& interfaces, const std::string& name) {
  auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

std::optional<Uuid> uuid_prop(const Props& props) {
  auto text = get<std::string>(props, "UUID");
  return text ? Uuid::parse(*text) : std::nullopt;
}

// "/org/bluez/hci0/dev_X" gives "/org/bluez/hci0", and "/org" gives "/". A path without a slash
// gives "/" too, which is what lets the climb in device_of come to an end.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "/org/bluez/hci0" gives "hci0". Without a slash rfind returns npos, npos + 1 wraps to 0, and the
// whole text comes back.
std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// sd-bus takes the system bus from DBUS_SYSTEM_BUS_ADDRESS when it is set
// (the tests' private bus), else from its standard socket. The library's
// connect-by-address call is not used: it leaks the bus when it fails.
std::unique_ptr<sdbus::IConnection> open_system_bus() { return sdbus::createSystemBusConnection(); }

// One connection to the system bus and what it has learnt of BlueZ's
// objects. Everything here runs on `strand_`; callers reach it by posting.
class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using ReplyHandler = std::function<void(sdbus::MethodReply* reply, std::optional<BleError> error)>;

  // The descriptor and the timer are built on the strand, so their handlers run there as well.
  // This needs strand_ to be declared before both.
  explicit Bus(const asio::any_io_executor& io) : strand_(asio::make_strand(io)), fd_(strand_), timer_(strand_) {}
  ~Bus() { close(); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const Strand& strand() const { return strand_; }
  bool closed() const { return closed_; }

  // Connects, listens to BlueZ's signals and reads its objects; gives the
  // adapters' object paths in order.
  void open(const Done<std::vector<std::string>>& done) {
    try {
      conn_ = open_system_bus();
      // The stream descriptor closes what it is given, and the connection closes its own
      // descriptor too. The duplicate gives each of them one to close.
      int fd = ::dup(conn_->getEventLoopPollData().fd);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
      fd_.assign(fd);
      watch("type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'", &Bus::on_object_manager);
      watch("type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
            "path_namespace='/org/bluez'",
            &Bus::on_properties_changed);
      // This signal comes from the bus daemon and not from BlueZ, so its handler does not apply
      // the from_bluez check that the other two make.
      watch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='org.bluez'",
            &Bus::on_owner_changed);
    } catch (const sdbus::Error& e) {
      close();
      done(kestrun::unexpected(error_of(e)));
      return;
    } catch (const std::system_error& e) {
      close();
      done(kestrun::unexpected(BleError{e.what()}));
      return;
    }
    // The matches stand before the objects are read, so a change that BlueZ makes after answering
    // is heard. Until the answer sets owner_, from_bluez turns signals away.
    load_objects([this, done](BleResult<std::vector<std::string>> adapters) {
      // Marks the connection for closing instead of calling close() here: this callback can run
      // inside processPendingRequest() of the very connection that close() destroys. pump() acts
      // on the mark once that loop is done.
      if (!adapters) lost_ = adapters.error().message;
      done(std::move(adapters));
    });
  }

  // Reads BlueZ's objects afresh: at the start, and when it comes back.
  // Gives the adapters' paths in natural order.
  void load_objects(const Done<std::vector<std::string>>& done) {
    call("/", object_manager_iface, "GetManagedObjects", {},
         [this, done](sdbus::MethodReply* reply, std::optional<BleError> error) {
           if (error) return done(kestrun::unexpected(*error));
           Objects objects;
           try {
             *reply >> objects;
           } catch (const sdbus::Error& e) {
             return done(kestrun::unexpected(error_of(e)));
           }
           // Signals carry the sender's unique bus name, not org.bluez, so the name is learnt from
           // the reply for from_bluez to compare with.
           owner_ = reply->getSender();
           std::vector<std::string> adapters;
           // The old objects go once the reply has been read whole; a failed call or an unreadable
           // reply leaves them as they were.
           objects_.clear();
           for (auto& [path, interfaces] : objects) {
             // Looked up before the move on the next line, which leaves interfaces empty.
             if (interfaces.contains(adapter_iface)) adapters.push_back(path);
             objects_[path] = std::move(interfaces);
           }
           // The map orders paths as plain text, with hci10 before hci2; natural order puts hci2
           // first, which matters to callers that take the front adapter.
           std::sort(adapters.begin(), adapters.end(),
                     [](const std::string& a, const std::string& b) { return natural_less(a, b); });
           for (const auto& path : adapters) {
             // A channel that exists is kept, so those who subscribed before BlueZ restarted go on
             // receiving events after it.
             if (!events_.contains(path)) events_.emplace(path, runtime::Broadcast<AdapterEvent>::channel(256).first);
           }
           done(std::move(adapters));
         });
  }

  // Runs what the connection has ready, then waits for more.
  void pump() {
    // pumping_ stops a nested call from processing messages while the loop below is at it.
    if (closed_ || !conn_ || pumping_) return;
    pumping_ = true;
    try {
      // Drained until nothing is left, because sd-bus may already have read further messages into
      // its own buffer, and the descriptor would not become readable again for those.
      while (conn_->processPendingRequest()) {
      }
    } catch (const sdbus::Error& e) {
      // The first cause is kept, as a later error is likely to be a consequence of it.
      if (!lost_) lost_ = error_of(e).message;
    }
    pumping_ = false;
    // Looked at after the loop, when no callback of the connection is on the stack, so the
    // connection can be destroyed.
    if (lost_) {
      close();
      return;
    }
    arm();
  }

  void close() {
    if (closed_) return;
    // Set before anything is answered, so that a handler which makes a new call from its answer is
    // refused at once instead of joining a dying connection.
    closed_ = true;
    // Makes wakes that are already queued stale; cancelling does not recall a handler that is
    // ready to run.
    ++generation_;
    std::error_code ignored;
    fd_.cancel(ignored);
    fd_.close(ignored);
    timer_.cancel();
    answer_pending(closed_answer_text);
    for (auto& [path, link] : links_) end_link(link, closed_text);
    links_.clear();
    events_.clear();
    // Proxies and match slots refer to the connection and so are released ahead of it.
    proxies_.clear();
    slots_.clear();
    conn_.reset();
  }

  // The common route for requests to BlueZ. The handler gets either a reply or an error, and it
  // can run before call() returns, when the bus is closed or the message cannot be sent. The reply
  // pointer is good for the length of the handler, so what is needed must be read out there.
  void call(const std::string& path, const std::string& iface, const std::string& method,
            const std::function<void(sdbus::MethodCall&)>& fill, ReplyHandler done) {
    if (closed_ || !conn_) {
      done(nullptr, text_error(closed_text));
      return;
    }
    // Kept until answered: by BlueZ, or by us when it leaves the bus or
    // the connection closes, so that no caller waits for ever.
    auto id = next_call_++;
    pending_.emplace(id, std::move(done));
    try {
      auto& proxy = proxy_for(path);
      auto message = proxy.createMethodCall(iface, method);
      if (fill) fill(message);
      proxy.callMethod(
          message,
          [this, id](sdbus::MethodReply& reply, const sdbus::Error* error) {
            // Taking the entry out is what keeps the handler to one run: if service_left() or
            // close() has answered it, nothing is found here and the late reply is dropped.
            auto handler = take_pending(id);
            if (!handler) return;  // already answered as lost
            if (error != nullptr) {
              (*handler)(nullptr, error_of(*error));
            } else {
              (*handler)(&reply, std::nullopt);
            }
          },
          std::uint64_t{0});
    } catch (const sdbus::Error& e) {
      // The entry was stored before the message was built, so a failure to build or send it has to
      // take the entry out again.
      if (auto handler = take_pending(id)) (*handler)(nullptr, error_of(e));
    }
  }

  // ------------------------------------------------------------ adapters

  void start_scan(const std::string& adapter, const ScanFilter& filter, const Done<void>& done) {
    // A new scan in hand: only what is heard from now on counts.
    heard_[adapter].clear();
    // Set before BlueZ is asked, because sightings can arrive ahead of the reply to
    // StartDiscovery; hear() would ignore them otherwise. A failure takes it back.
    listening_.insert(adapter);
    std::vector<std::string> uuids;
    for (const auto& u : filter.services) uuids.push_back(u.text());
    // Remembered so that service_returned() can ask for the same scan after BlueZ restarts.
    scan_filters_[adapter] = uuids;
    discover(adapter, uuids, [this, adapter, done](BleResult<void> result) {
      if (!result) listening_.erase(adapter);
      done(std::move(result));
    });
  }

  // Two calls in a row: the filter first, and StartDiscovery from within its reply, so that
  // discovery does not begin unfiltered. An error in the first ends the chain.
  void discover(const std::string& adapter, const std::vector<std::string>& uuids, const Done<void>& done) {
    auto fill = [uuids](sdbus::MethodCall& m) {
      Props options;
      // Left out when no services are asked for, so that devices are not restricted by UUID.
      if (!uuids.empty()) options.emplace("UUIDs", sdbus::Variant(uuids));
      options.emplace("Transport", sdbus::Variant(std::string("le")));
      // Asks for repeated advertisements as well; sensors that broadcast the same payload again
      // would otherwise go unreported.
      options.emplace("DuplicateData", sdbus::Variant(true));
      m << options;
    };
    call(adapter, adapter_iface, "SetDiscoveryFilter", fill,
         [this, adapter, done](sdbus::MethodReply*, std::optional<BleError> error) {
           if (error) return done(kestrun::unexpected(*error));
           // Already discovering on this connection: the new filter is enough.
           if (discovering_.contains(adapter)) return done({});
           call(adapter, adapter_iface, "StartDiscovery", {},
                [this, adapter, done](sdbus::MethodReply*, std::optional<BleError> failed) {
                  if (failed) return done(kestrun::unexpected(*failed));
                  // Recorded after BlueZ agrees, so a failed start is tried afresh by the next
                  // scan.
                  discovering_.insert(adapter);
                  done({});
                });
         });
  }

  void stop_scan(const std::string& adapter, const Done<void>& done) {
    // Sightings stop counting at once, without waiting for the reply. heard_ is left alone, so the
    // devices of the finished scan can still be listed.
    listening_.erase(adapter);
    call(adapter, adapter_iface, "StopDiscovery", {},
         [this, adapter, done](sdbus::MethodReply*, std::optional<BleError> error) {
           // Forgotten even when the call fails, so that the next start_scan() sends
           // StartDiscovery again rather than relying on a discovery in doubt.
           discovering_.erase(adapter);
           if (error) return done(kestrun::unexpected(*error));
           done({});
         });
  }

  // (object path, address) of the adapter's devices heard in the scan in
  // hand or connected (`heard_only`), or of all it knows; by path.
  std::vector<std::pair<std::string, std::string>> devices_of(const std::string& adapter, bool heard_only) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto heard = heard_.find(adapter);
    for (const auto& [path, interfaces] : objects_) {
      const Props* device = iface_of(interfaces, device_iface);
      if (device == nullptr || adapter_of(path) != adapter) continue;
      // A connected device counts as present without a sighting, since many devices stop
      // advertising once they are connected.
      bool present = (heard != heard_.end() && heard->second.contains(path)) || connected(path);
      if (heard_only && !present) continue;
      if (auto address = get<std::string>(*device, "Address")) out.emplace_back(path, *address);
    }
    return out;
  }

  BleResult<AdapterEvents> events_of(const std::string& adapter) const {
    auto found = events_.find(adapter);
    // close() empties events_, so a missing channel is reported as a closed connection.
    if (found == events_.end()) return kestrun::unexpected(text_error(closed_text));
    return AdapterEvents(found->second.subscribe());
  }

  // ------------------------------------------------------------- devices

  std::optional<AdvertisedProperties> properties_of(const std::string& path) const {
    const Props* device = device_props(path);
    if (device == nullptr) return std::nullopt;
    AdvertisedProperties p;
    p.local_name = get<std::string>(*device, "Name");
    for (const auto& text : get<std::vector<std::string>>(*device, "UUIDs").value_or(std::vector<std::string>{})) {
      if (auto uuid = Uuid::parse(text)) p.services.push_back(*uuid);
    }
    if (auto data = get<std::map<std::uint16_t, sdbus::Variant>>(*device, "ManufacturerData")) {
      for (const auto& [id, value] : *data) {
        // Wraps the value in a one-entry map to reuse the type check in get(); an entry that is
        // not a byte array is skipped, and the others are kept.
        Props one{{"v", value}};
        if (auto bytes = get<std::vector<std::uint8_t>>(one, "v")) p.manufacturer_data[id] = *bytes;
      }
    }
    if (auto data = get<std::map<std::string, sdbus::Variant>>(*device, "ServiceData")) {
      for (const auto& [key, value] : *data) {
        auto uuid = Uuid::parse(key);
        Props one{{"v", value}};
        auto bytes = get<std::vector<std::uint8_t>>(one, "v");
        if (uuid && bytes) p.service_data[*uuid] = *bytes;
      }
    }
    p.rssi = get<std::int16_t>(*device, "RSSI");
    // BlueZ forgets the RSSI when discovery stops; the scan's last one stands.
    if (!p.rssi) {
      auto heard = heard_.find(adapter_of(path));
      if (heard != heard_.end()) {
        auto found = heard->second.find(path);
        if (found != heard->second.end()) p.rssi = found->second;
      }
    }
    return p;
  }

  // Succeeds when the services are known, not merely when the link is up. If BlueZ answers Connect
  // before it has resolved them, the callback waits in the link: device_changed() answers it on
  // ServicesResolved, and end_link() fails it if the device drops first.
  void connect(const std::string& path, const Done<void>& done) {
    call(path, device_iface, "Connect", {}, [this, path, done](sdbus::MethodReply*, std::optional<BleError> error) {
      if (error) return done(kestrun::unexpected(*error));
      const Props* device = device_props(path);
      if (device == nullptr) return done(kestrun::unexpected(text_error("the device went away while connecting")));
      if (get<bool>(*device, "ServicesResolved").value_or(false)) return done({});
      links_[path].awaiting_services.push_back(done);
    });
  }

  // Leaves the link's state alone; the streams end when BlueZ reports Connected as false and
  // device_changed() handles it.
  void disconnect(const std::string& path, const Done<void>& done) {
    call(path, device_iface, "Disconnect", {}, [done](sdbus::MethodReply*, std::optional<BleError> error) {
      if (error) return done(kestrun::unexpected(*error));
      done({});
    });
  }

  // Asks BlueZ itself, unlike connected(), which reads the local copy. A caller can therefore use
  // it to test whether the service still answers.
  void is_connected(const std::string& path, const Done<bool>& done) {
    call(
        path, properties_iface, "Get", [](sdbus::MethodCall& m) { m << device_iface << std::string("Connected"); },
        [done](sdbus::MethodReply* reply, std::optional<BleError> error) {
          if (error) return done(kestrun::unexpected(*error));
          try {
            // Properties.Get wraps its answer in a variant. A value that is not a bool throws on
            // reading and is passed on as an error.
            sdbus::Variant value;
            *reply >> value;
            done(value.get<bool>());
          } catch (const sdbus::Error& e) {
            done(kestrun::unexpected(error_of(e)));
          }
        });
  }

  // Rebuilds the GATT tree from object paths: a service lies directly under its device, a
  // characteristic under its service and a descriptor under its characteristic, as in
  // dev_X/service000a/char000b/desc000c. Each level scans the whole object map, so the cost grows
  // with the number of known objects.
  BleResult<std::vector<Service>> services_of(const std::string& device) const {
    if (!connected(device)) return kestrun::unexpected(text_error(not_connected_text));
    std::vector<Service> out;
    for (const auto& [path, interfaces] : objects_) {
      const Props* service = iface_of(interfaces, service_iface);
      if (service == nullptr || parent_of(path) != device) continue;
      auto uuid = uuid_prop(*service);
      // An object without a readable UUID is skipped, and with it whatever lies below.
      if (!uuid) continue;
      // A service that does not state Primary is taken as primary.
      Service s{*uuid, get<bool>(*service, "Primary").value_or(true), {}};
      for (const auto& [char_path, char_interfaces] : objects_) {
        const Props* c = iface_of(char_interfaces, characteristic_iface);
        if (c == nullptr || parent_of(char_path) != path) continue;
        auto char_uuid = uuid_prop(*c);
        if (!char_uuid) continue;
        Characteristic ch{*char_uuid, *uuid,
                          CharacteristicProperties::from_words(
                              get<std::vector<std::string>>(*c, "Flags").value_or(std::vector<std::string>{})),
                          {}};
        for (const auto& [descriptor_path, descriptor_interfaces] : objects_) {
          const Props* d = iface_of(descriptor_interfaces, descriptor_iface);
          if (d == nullptr || parent_of(descriptor_path) != char_path) continue;
          if (auto descriptor_uuid = uuid_prop(*d)) ch.descriptors.push_back(*descriptor_uuid);
        }
        s.characteristics.push_back(std::move(ch));
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The object path is looked up anew for each read, so a Characteristic kept from an earlier
  // connection still works if the device serves the same pair of UUIDs. The empty map is the
  // options argument that ReadValue requires.
  void read(const std::string& device, const Characteristic& c, const Done<Bytes>& done) {
    auto path = characteristic_path(device, c);
    if (!path) return done(kestrun::unexpected(path.error()));
    call(
        *path, characteristic_iface, "ReadValue", [](sdbus::MethodCall& m) { m << Props{}; },
        [done](sdbus::MethodReply* reply, std::optional<BleError> error) {
          if (error) return done(kestrun::unexpected(*error));
          try {
            Bytes value;
            *reply >> value;
            done(std::move(value));
          } catch (const sdbus::Error& e) {
            done(kestrun::unexpected(error_of(e)));
          }
        });
  }

  void write(const std::string& device, const Characteristic& c, const Bytes& value, WriteType type,
             const Done<void>& done) {
    auto path = characteristic_path(device, c);
    if (!path) return done(kestrun::unexpected(path.error()));
    // BlueZ's words for the two kinds of GATT write: a request is acknowledged by the device, a
    // command is not, so success of a command says nothing about its arrival.
    std::string word = type == WriteType::WithResponse ? "request" : "command";
    call(
        *path, characteristic_iface, "WriteValue",
        [value, word](sdbus::MethodCall& m) { m << value << Props{{"type", sdbus::Variant(word)}}; },
        [done](sdbus::MethodReply*, std::optional<BleError> error) {
          if (error) return done(kestrun::unexpected(*error));
          done({});
        });
  }

  void subscribe(const std::string& device, const Characteristic& c, bool on, const Done<void>& done) {
    auto path = characteristic_path(device, c);
    if (!path) return done(kestrun::unexpected(path.error()));
    call(*path, characteristic_iface, on ? "StartNotify" : "StopNotify", {},
         [this, device, char_path = *path, on, done](sdbus::MethodReply*, std::optional<BleError> error) {
           if (error) return done(kestrun::unexpected(*error));
           // The set changes after BlueZ has agreed, and value_changed() forwards values for the
           // paths in it alone.
           if (on) {
             links_[device].subscribed.insert(char_path);
           } else {
             links_[device].subscribed.erase(char_path);
           }
           done({});
         });
  }

  // Gives each caller its own queue, which carries the values of the device's subscribed
  // characteristics together. It delivers nothing until subscribe() has turned one on, and its
  // sender is dropped when the link ends.
  BleResult<NotificationStream> notifications(const std::string& device) {
    if (!connected(device)) return kestrun::unexpected(text_error(not_connected_text));
    auto [sender, receiver] = runtime::Queue<Notification>::channel();
    links_[device].streams.push_back(std::move(sender));
    return NotificationStream(std::move(receiver));
  }

 private:
  // What this connection keeps for one device while it is linked.
  struct Link {
    std::set<std::string> subscribed;  // characteristic paths turned on from here
    std::vector<runtime::QueueSender<Notification>> streams;
    // connect() callbacks held back until BlueZ has resolved the services.
    std::vector<Done<void>> awaiting_services;
  };

  using SignalHandler = void (Bus::*)(sdbus::Message&);

  // The entry leaves the map before its handler runs, so the handler may make new calls, and a
  // second answer finds nothing.
  std::optional<ReplyHandler> take_pending(std::uint64_t id) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return std::nullopt;
    ReplyHandler handler = std::move(found->second);
    pending_.erase(found);
    return handler;
  }

  // Every call still waiting gets `why`; a reply that comes later is dropped.
  void answer_pending(std::string_view why) {
    // Moved out first, because a handler may make a new call while this loop runs; that call lands
    // in the emptied map and is not answered with the old reason.
    auto waiting = std::move(pending_);
    pending_.clear();
    for (auto& [id, handler] : waiting) handler(nullptr, text_error(why));
  }

  // A sighting of the device while this connection scans its adapter.
  void hear(const std::string& device, const Props& props) {
    std::string adapter = adapter_of(device);
    if (!listening_.contains(adapter)) return;
    // The entry is created even when no RSSI comes with the sighting, and that alone marks the
    // device as heard. A later sighting without RSSI leaves the last value: -60 followed by a
    // change of name is still -60.
    auto& rssi = heard_[adapter][device];
    if (auto value = get<std::int16_t>(props, "RSSI")) rssi = *value;
  }

  // BlueZ left the bus: what it was asked is lost, its links and objects
  // are gone. The connection stays for its return.
  void service_left() {
    // From here until BlueZ is back, from_bluez turns signals away. discovering_ and scan_filters_
    // are left untouched, because service_returned() needs them to restart the scans.
    owner_.clear();
    answer_pending(service_left_text);
    auto links = std::move(links_);
    links_.clear();
    for (auto& [path, link] : links) end_link(link, service_left_text);
    objects_.clear();
    heard_.clear();
    // Subscribers keep their channels and are told that the adapter is no longer powered.
    for (auto& [adapter, sender] : events_) sender.send({AdapterEvent::Kind::StateUpdate, {}, false});
  }

  // BlueZ is back: its objects are read again and the scans this
  // connection had running are asked for again.
  void service_returned(const std::string& owner) {
    // Set ahead of the reload, so that on_owner_changed() takes this owner as known;
    // load_objects() sets it again from the reply.
    owner_ = owner;
    load_objects([this](BleResult<std::vector<std::string>> adapters) {
      if (!adapters) return;
      for (const auto& adapter : *adapters) {
        const Props* props = iface_of(objects_[sdbus::ObjectPath(adapter)], adapter_iface);
        bool powered = props != nullptr && get<bool>(*props, "Powered").value_or(false);
        emit(adapter, {AdapterEvent::Kind::StateUpdate, {}, powered});
      }
      // Emptied before discover() is called: an adapter still listed there would pass for one
      // already discovering, and StartDiscovery would not be sent to the new BlueZ process.
      auto scanning = std::move(discovering_);
      discovering_.clear();
      for (const auto& adapter : scanning) {
        discover(adapter, scan_filters_[adapter], [](BleResult<void>) {});
      }
    });
  }

  void watch(const std::string& rule, SignalHandler handler) {
    // The slot holds the match, and dropping it ends the delivery of signals to the handler.
    slots_.push_back(conn_->addMatch(rule, [this, handler](sdbus::Message& message) {
      try {
        (this->*handler)(message);
      } catch (const sdbus::Error&) {
        // A signal of another shape than BlueZ's: not ours to read.
      }
    }));
  }

  // Proxies are made on first use and kept by path. They address BlueZ by its well-known name, so
  // they stay usable when a restart gives it another unique one.
  sdbus::IProxy& proxy_for(const std::string& path) {
    auto found = proxies_.find(path);
    if (found == proxies_.end()) {
      found = proxies_.emplace(path, sdbus::createProxy(*conn_, bluez_name, path)).first;
    }
    return *found->second;
  }

  // The match rules for objects and properties name no sender, so this comparison is what keeps
  // other services' signals out of objects_. An empty owner_ matches nothing.
  bool from_bluez(const sdbus::Message& message) const { return !owner_.empty() && message.getSender() == owner_; }

  const Props* device_props(const std::string& path) const {
    auto found = objects_.find(sdbus::ObjectPath(path));
    return found == objects_.end() ? nullptr : iface_of(found->second, device_iface);
  }

  // Answers from the local copy; an unknown device or a missing property counts as not connected.
  bool connected(const std::string& device) const {
    const Props* props = device_props(device);
    return props != nullptr && get<bool>(*props, "Connected").value_or(false);
  }

  // Prefers the device's own Adapter property and falls back on the path, where the device lies
  // directly under its adapter.
  std::string adapter_of(const std::string& device) const {
    const Props* props = device_props(device);
    if (props != nullptr) {
      if (auto adapter = get<sdbus::ObjectPath>(*props, "Adapter")) return *adapter;
    }
    return parent_of(device);
  }

  // The device object a GATT object lies under.
  std::string device_of(std::string path) const {
    // Climbs one segment at a time, starting with the parent: from dev_X/service000a/char000b it
    // tries the service, then dev_X, which has the device interface. If nothing matches on the way
    // to "/", the result is empty.
    while (path != "/") {
      path = parent_of(path);
      if (device_props(path) != nullptr) return path;
    }
    return {};
  }

  // Both UUIDs have to match, since the same characteristic UUID can occur under two services. If
  // two objects fit, the first by path is taken.
  BleResult<std::string> characteristic_path(const std::string& device, const Characteristic& c) const {
    if (!connected(device)) return kestrun::unexpected(text_error(not_connected_text));
    for (const auto& [path, interfaces] : objects_) {
      const Props* props = iface_of(interfaces, characteristic_iface);
      if (props == nullptr || uuid_prop(*props) != c.uuid || device_of(path) != device) continue;
      auto service = objects_.find(sdbus::ObjectPath(parent_of(path)));
      if (service == objects_.end()) continue;
      const Props* service_props = iface_of(service->second, service_iface);
      if (service_props != nullptr && uuid_prop(*service_props) == c.service) return std::string(path);
    }
    return kestrun::unexpected(BleError{not_served_text(c.uuid)});
  }

  void emit(const std::string& adapter, AdapterEvent event) {
    auto found = events_.find(adapter);
    if (found != events_.end()) found->second.send(std::move(event));
  }

  // Clearing the streams drops their senders. The waiting callbacks are moved out of the link
  // before they are called, so none of them works on a list that is being walked.
  static void end_link(Link& link, std::string_view why) {
    link.subscribed.clear();
    link.streams.clear();
    auto waiting = std::move(link.awaiting_services);
    link.awaiting_services.clear();
    for (auto& done : waiting) done(kestrun::unexpected(text_error(why)));
  }

  void end_link(const std::string& device, std::string_view why) {
    auto found = links_.find(device);
    if (found == links_.end()) return;
    Link link = std::move(found->second);
    // Taken out of links_ before the waiting connects are answered, so that they find the link
    // already gone.
    links_.erase(found);
    end_link(link, why);
  }

  void on_object_manager(sdbus::Message& message) {
    if (!from_bluez(message)) return;
    sdbus::ObjectPath path;
    if (message.getMemberName() == "InterfacesAdded") {
      Interfaces added;
      message >> path >> added;
      auto& entry = objects_[path];
      // Asked before the merge below, which creates the interface entry; afterwards a new device
      // could not be told from a known one.
      bool known = entry.contains(device_iface);
      for (auto& [iface, props] : added) {
        auto& mine = entry[iface];
        // Merged key by key, so properties learnt earlier survive. The move leaves added with its
        // keys but emptied values, so from here on values are read from entry.
        for (auto& [key, value] : props) mine[key] = std::move(value);
      }
      if (added.contains(device_iface)) {
        // A device BlueZ loads from its store on start carries nothing heard.
        const Props& device = added[device_iface];
        // Testing for keys still works after the move. One of these three shows that an
        // advertisement was received.
        if (device.contains("RSSI") || device.contains("ManufacturerData") || device.contains("ServiceData")) {
          hear(path, entry[device_iface]);
        }
        // Without an Address the last path segment stands in, so the event still names the device.
        auto address = get<std::string>(entry[device_iface], "Address").value_or(last_segment(path));
        emit(adapter_of(path),
             {known ? AdapterEvent::Kind::DeviceUpdated : AdapterEvent::Kind::DeviceDiscovered, address, false});
      }
    } else if (message.getMemberName() == "InterfacesRemoved") {
      std::vector<std::string> removed;
      message >> path >> removed;
      auto found = objects_.find(path);
      if (found == objects_.end()) return;
      for (const auto& iface : removed) {
        if (iface == device_iface) end_link(path, "the device went away");
        // A characteristic that goes away takes its subscription with it; otherwise an object that
        // later appears at the same path would be treated as subscribed.
        if (iface == characteristic_iface) {
          auto link = links_.find(device_of(path));
          if (link != links_.end()) link->second.subscribed.erase(path);
        }
        found->second.erase(iface);
      }
      // The object itself goes when its last interface does, and its proxy with it.
      if (found->second.empty()) {
        objects_.erase(found);
        proxies_.erase(path);
      }
    }
  }

  void on_properties_changed(sdbus::Message& message) {
    if (!from_bluez(message)) return;
    std::string iface;
    Props changed;
    std::vector<std::string> invalidated;
    message >> iface >> changed >> invalidated;
    std::string path = message.getPath();
    auto found = objects_.find(sdbus::ObjectPath(path));
    // A change to an object not yet listed is dropped, as there is no entry to merge it into.
    if (found == objects_.end()) return;
    auto& props = found->second[iface];
    for (const auto& [key, value] : changed) props[key] = value;
    // An invalidated property comes without its new value, so the old one is removed rather than
    // served as current.
    for (const auto& key : invalidated) props.erase(key);

    if (iface == device_iface) {
      // Devices get the bare changes, because what has just changed decides which events go out.
      // Characteristics get the merged properties, because value_changed() also needs the UUID,
      // which the signal does not repeat.
      device_changed(path, changed);
    } else if (iface == characteristic_iface && changed.contains("Value")) {
      value_changed(path, props);
    } else if (iface == adapter_iface && changed.contains("Powered")) {
      emit(path, {AdapterEvent::Kind::StateUpdate, {}, get<bool>(changed, "Powered").value_or(false)});
    }
  }

  void device_changed(const std::string& path, const Props& changed) {
    const Props* device = device_props(path);
    // The pointer cannot be null here: on_properties_changed() has found the object and made sure
    // of its device interface just before.
    std::string address = get<std::string>(*device, "Address").value_or(last_segment(path));
    std::string adapter = adapter_of(path);
    using Kind = AdapterEvent::Kind;
    if (auto connected = get<bool>(changed, "Connected")) {
      // The link ends before the event goes out, so a subscriber that reacts to the disconnection
      // does not meet streams of the old link.
      if (!*connected) end_link(path, "the device disconnected");
      emit(adapter, {*connected ? Kind::DeviceConnected : Kind::DeviceDisconnected, address, false});
    }
    // Answers the connects that were parked until now. The list is moved out and cleared first, so
    // that each is answered once.
    if (get<bool>(changed, "ServicesResolved").value_or(false)) {
      auto link = links_.find(path);
      if (link != links_.end()) {
        auto waiting = std::move(link->second.awaiting_services);
        link->second.awaiting_services.clear();
        for (auto& done : waiting) done({});
      }
    }
    static const std::array<std::string_view, 6> advertised = {"ManufacturerData", "ServiceData", "UUIDs",
                                                               "RSSI",             "Name",        "TxPower"};
    // One advertised property is enough for a sighting; a change of Connected alone is none. The
    // bare changes are passed on, so an old RSSI is not taken for a new one.
    if (std::any_of(advertised.begin(), advertised.end(),
                    [&](std::string_view key) { return changed.contains(std::string(key)); })) {
      hear(path, changed);
    }
    // One signal may yield several events: ManufacturerData together with RSSI sends
    // ManufacturerDataAdvertisement and then DeviceUpdated.
    if (changed.contains("ManufacturerData")) emit(adapter, {Kind::ManufacturerDataAdvertisement, address, false});
    if (changed.contains("ServiceData")) emit(adapter, {Kind::ServiceDataAdvertisement, address, false});
    if (changed.contains("UUIDs")) emit(adapter, {Kind::ServicesAdvertisement, address, false});
    if (changed.contains("RSSI") || changed.contains("Name") || changed.contains("TxPower")) {
      emit(adapter, {Kind::DeviceUpdated, address, false});
    }
  }

  void value_changed(const std::string& path, const Props& props) {
    auto link = links_.find(device_of(path));
    // BlueZ also updates Value after a plain read, so values of characteristics that were not
    // subscribed are held back here.
    if (link == links_.end() || !link->second.subscribed.contains(path)) return;
    auto uuid = uuid_prop(props);
    auto value = get<Bytes>(props, "Value");
    if (!uuid || !value) return;
    auto& streams = link->second.streams;
    // The predicate does the sending: send() returns false when the value can no longer be
    // delivered, and that stream is then removed from the list.
    std::erase_if(streams, [&](const auto& stream) { return !stream.send(Notification{*uuid, *value}); });
  }

  void on_owner_changed(sdbus::Message& message) {
    std::string name;
    std::string old_owner;
    std::string new_owner;
    message >> name >> old_owner >> new_owner;
    if (name != bluez_name) return;
    // Both tests can hold for one signal, and their order matters. With owner_ at :1.5, a change
    // from :1.5 to nothing runs the first alone; a direct change to :1.9 clears the old state and
    // then loads the new. An owner already learnt from a reply is not loaded twice.
    if (!owner_.empty() && old_owner == owner_) service_left();
    if (!new_owner.empty() && new_owner != owner_) service_returned(new_owner);
  }

  // Waits are good for one wake, so pump() sets them anew after each round, from what sd-bus now
  // asks for.
  void arm() {
    auto data = conn_->getEventLoopPollData();
    auto generation = ++generation_;
    std::error_code ignored;
    fd_.cancel(ignored);
    timer_.cancel();
    // The wake owns the Bus, which therefore stays alive while a wait is outstanding; close() is
    // what breaks that hold. The generation lets the first wake of a round pump, and the others,
    // already overtaken by the next arm(), do nothing.
    auto wake = [self = shared_from_this(), generation](const std::error_code& error) {
      if (!error && generation == self->generation_) self->pump();
    };
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, wake);
    // Waited for when sd-bus has output to send. A socket is writable nearly all the time, so an
    // unconditional wait would keep the loop spinning.
    if ((data.events & POLLOUT) != 0) fd_.async_wait(asio::posix::stream_descriptor::wait_write, wake);
    // Covers deadlines inside sd-bus, such as a call that times out with no traffic to wake the
    // descriptor.
    if (auto timeout = data.getRelativeTimeout()) {
      timer_.expires_after(*timeout);
      timer_.async_wait(wake);
    }
  }

  Strand strand_;
  // Declared first, so it goes last: proxies and match slots refer to it.
  std::unique_ptr<sdbus::IConnection> conn_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  std::vector<sdbus::Slot> slots_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::string owner_;  // BlueZ's unique bus name
  std::map<sdbus::ObjectPath, Interfaces> objects_;
  // By adapter path. Entries outlast a BlueZ restart and go when the connection closes.
  std::map<std::string, runtime::BroadcastSender<AdapterEvent>> events_;
  // Adapters whose StartDiscovery BlueZ has accepted, as distinct from listening_, which decides
  // whether sightings are recorded.
  std::set<std::string> discovering_;
  std::map<std::string, std::vector<std::string>> scan_filters_;  // the UUIDs of each adapter's last scan
  std::set<std::string> listening_;                              // adapters with a scan in hand
  // Per adapter, the devices heard in the scan in hand with the last RSSI heard.
  std::map<std::string, std::map<std::string, std::optional<std::int16_t>>> heard_;
  // Calls not yet answered, by the number that call() gave them.
  std::map<std::uint64_t, ReplyHandler> pending_;
  std::uint64_t next_call_ = 1;
  std::map<std::string, Link> links_;
  // Why the connection is beyond use; set from within callbacks and acted on by pump().
  std::optional<std::string> lost_;
  // Number of the current round of waits; a wake that carries an older one is ignored.
  std::uint64_t generation_ = 0;
  bool pumping_ = false;
  bool closed_ = false;
};

// What every handle from one adapters() call shares: the bus connection,
// closed on the strand when the last handle goes.
class BusLease {
 public:
  explicit BusLease(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~BusLease() {
    // The last handle may go away on another thread, so the close is posted to the strand. The
    // local copy keeps the Bus alive until it has run. Closing must be explicit, because the
    // outstanding waits hold the Bus themselves and its destructor would not be reached.
    auto bus = bus_;
    asio::post(bus->strand(), [bus] { bus->close(); });
  }
  BusLease(const BusLease&) = delete;
  BusLease& operator=(const BusLease&) = delete;

  const std::shared_ptr<Bus>& bus() const { return bus_; }

 private:
  std::shared_ptr<Bus> bus_;
};

// Runs `start(bus, done)` on the bus strand and waits for its one result.
template <class T, class Start>
asio::awaitable<BleResult<T>> on_bus(std::shared_ptr<Bus> bus, Start start) {
  auto channel = runtime::Queue<BleResult<T>>::channel();
  auto reply = std::move(channel.first);
  // The lambda owns the bus and a sender, so the work does not depend on the handle that asked. A
  // result that is ready before the caller begins to wait stays in the queue.
  asio::post(bus->strand(), [bus, start = std::move(start), reply]() mutable {
    Done<T> done = [reply](BleResult<T> result) { (void)reply.send(std::move(result)); };
    // Needed for starts that answer from memory and make no call: they would otherwise read the
    // emptied state of a closed bus.
    if (bus->closed()) {
      done(kestrun::unexpected(text_error(closed_text)));
      return;
    }
    start(*bus, done);
    // Processes what start() has queued and renews the waits, since a new call can change the
    // events and the timeout that sd-bus asks for.
    bus->pump();
  });
  auto got = co_await channel.second.recv();
  if (!got) co_return kestrun::unexpected(text_error(dropped_text));
  co_return std::move(*got);
}

// A device handle that carries little more than the object path; requests copy the path into the
// posted work, which runs apart from the handle. The shared lease keeps the connection open for as
// long as the handle lives.
class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<BusLease> lease, std::string path, std::string address)
      : lease_(std::move(lease)), path_(std::move(path)), address_(std::move(address)) {}

  const std::string& id() const override { return address_; }

  asio::awaitable<BleResult<std::optional<AdvertisedProperties>>> properties() override {
    return on_bus<std::optional<AdvertisedProperties>>(
        lease_->bus(), [path = path_](Bus& bus, const auto& done) { done(bus.properties_of(path)); });
  }

  asio::awaitable<BleResult<void>> connect() override {
    return on_bus<void>(lease_->bus(), [path = path_](Bus& bus, const auto& done) { bus.connect(path, done); });
  }

  asio::awaitable<BleResult<void>> disconnect() override {
    return on_bus<void>(lease_->bus(), [path = path_](Bus& bus, const auto& done) { bus.disconnect(path, done); });
  }

  asio::awaitable<BleResult<bool>> is_connected() override {
    return on_bus<bool>(lease_->bus(), [path = path_](Bus& bus, const auto& done) { bus.is_connected(path, done); });
  }

  asio::awaitable<BleResult<void>> discover_services() override {
    // Made apart from the co_await: g++ 12 destroys a capturing lambda
    // twice when it is a temporary of the awaited call.
    auto listing = on_bus<std::vector<Service>>(
        lease_->bus(), [path = path_](Bus& bus, const auto& done) { done(bus.services_of(path)); });
    auto found = co_await std::move(listing);
    // A failed listing leaves the earlier services in place.
    if (!found) co_return kestrun::unexpected(found.error());
    // Locked after the wait is over, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    services_ = std::move(*found);
    co_return BleResult<void>{};
  }

  // Returns a copy of what the last successful discover_services() stored, and an empty list
  // before that.
  std::vector<Service> services() const override {
    std::lock_guard lock(mutex_);
    return services_;
  }

  asio::awaitable<BleResult<Bytes>> read(const Characteristic& characteristic) override {
    return on_bus<Bytes>(lease_->bus(), [path = path_, characteristic](Bus& bus, const auto& done) {
      bus.read(path, characteristic, done);
    });
  }

  asio::awaitable<BleResult<void>> write(const Characteristic& characteristic, Bytes value,
                                         WriteType type) override {
    return on_bus<void>(lease_->bus(),
                        [path = path_, characteristic, value = std::move(value), type](Bus& bus, const auto& done) {
                          bus.write(path, characteristic, value, type, done);
                        });
  }

  asio::awaitable<BleResult<void>> subscribe(const Characteristic& characteristic) override {
    return on_bus<void>(lease_->bus(), [path = path_, characteristic](Bus& bus, const auto& done) {
      bus.subscribe(path, characteristic, true, done);
    });
  }

  asio::awaitable<BleResult<void>> unsubscribe(const Characteristic& characteristic) override {
    return on_bus<void>(lease_->bus(), [path = path_, characteristic](Bus& bus, const auto& done) {
      bus.subscribe(path, characteristic, false, done);
    });
  }

  asio::awaitable<BleResult<NotificationStream>> notifications() override {
    return on_bus<NotificationStream>(
        lease_->bus(), [path = path_](Bus& bus, const auto& done) { done(bus.notifications(path)); });
  }

 private:
  std::shared_ptr<BusLease> lease_;
  std::string path_;
  std::string address_;
  mutable std::mutex mutex_;
  std::vector<Service> services_;
};

class BluezAdapter final : public Adapter {
 public:
  // name_ is computed from the member path_, not from the parameter, which has been moved from by
  // then; path_ must stay declared before name_.
  BluezAdapter(std::shared_ptr<BusLease> lease, std::string path)
      : lease_(std::move(lease)), path_(std::move(path)), name_(last_segment(path_)) {}

  const std::string& name() const override { return name_; }

  asio::awaitable<BleResult<void>> start_scan(ScanFilter filter) override {
    return on_bus<void>(lease_->bus(), [path = path_, filter = std::move(filter)](Bus& bus, const auto& done) {
      bus.start_scan(path, filter, done);
    });
  }

  asio::awaitable<BleResult<void>> stop_scan() override {
    return on_bus<void>(lease_->bus(), [path = path_](Bus& bus, const auto& done) { bus.stop_scan(path, done); });
  }

  // Builds new handles on each call, so two handles for one device do not share the services that
  // one of them has discovered.
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    auto devices = co_await listed(true);
    if (!devices) co_return kestrun::unexpected(devices.error());
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& [path, address] : *devices) {
      out.push_back(std::make_shared<BluezPeripheral>(lease_, std::move(path), std::move(address)));
    }
    co_return out;
  }

  asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> peripheral(std::string_view id) override {
    // Copied before the first suspension, since the caller's text may be gone by the time the
    // listing arrives.
    std::string wanted(id);
    // Searches the known devices, not just those heard in this scan, so a remembered device can be
    // found without scanning.
    auto devices = co_await listed(false);
    if (!devices) co_return kestrun::unexpected(devices.error());
    for (auto& [path, address] : *devices) {
      if (address == wanted) co_return std::make_shared<BluezPeripheral>(lease_, std::move(path), std::move(address));
    }
    // An unknown address is a success with a null pointer, so callers must test the pointer as
    // well as the result.
    co_return std::shared_ptr<Peripheral>{};
  }

  asio::awaitable<BleResult<AdapterEvents>> events() override {
    return on_bus<AdapterEvents>(lease_->bus(),
                                 [path = path_](Bus& bus, const auto& done) { done(bus.events_of(path)); });
  }

 private:
  using Listing = std::vector<std::pair<std::string, std::string>>;

  asio::awaitable<BleResult<Listing>> listed(bool heard_only) {
    return on_bus<Listing>(lease_->bus(), [path = path_, heard_only](Bus& bus, const auto& done) {
      done(Listing(bus.devices_of(path, heard_only)));
    });
  }

  std::shared_ptr<BusLease> lease_;
  std::string path_;
  std::string name_;
};

}  // namespace

BluezCentral::BluezCentral(asio::any_io_executor io) : io_(std::move(io)) {}

// Each call opens a connection of its own, shared by the adapters it returns and by the
// peripherals made from them.
asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> BluezCentral::adapters() {
  auto bus = std::make_shared<Bus>(io_);
  // Made before the bus is opened, so that an early return, or a list with no adapters, also
  // closes the connection when the lease goes.
  auto lease = std::make_shared<BusLease>(bus);
  auto opening = on_bus<std::vector<std::string>>(bus, [](Bus& b, const auto& done) { b.open(done); });
  auto paths = co_await std::move(opening);
  if (!paths) co_return kestrun::unexpected(paths.error());
  std::vector<std::shared_ptr<Adapter>> out;
  for (auto& path : *paths) out.push_back(std::make_shared<BluezAdapter>(lease, std::move(path)));
  co_return out;
}

}  // namespace kestrun::hardware
