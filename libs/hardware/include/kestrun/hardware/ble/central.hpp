// Our Bluetooth Low Energy central: adapters, filtered scans, peripherals
// with their advertised properties, GATT reads, writes and subscriptions,
// and a notification stream per link. BlueZ (bluez.hpp) and FakeCentral
// (fake_central.hpp) implement it; device sessions see only this.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/uuid.hpp"
#include "kestrun/runtime/channels.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

using Bytes = std::vector<std::uint8_t>;

// A failure of the Bluetooth stack, carried as its display text.
struct BleError {
  std::string message;
  std::string text() const { return message; }
};

template <class T>
using BleResult = kestrun::expected<T, BleError>;

// The central's own refusals, the same from every implementation.
inline constexpr std::string_view not_connected_text = "the device is not connected";
// A call in flight when the stack left the bus (a restart, a crash).
inline constexpr std::string_view service_left_text = "the Bluetooth service's answer was lost: the service left the bus";
// The stack's two common refusals in the rider's words, by the bus error's
// name: the adapter switched off or not ready, and no Bluetooth service on
// the bus. None for any other name, whose text is shown as it is.
inline constexpr std::string_view bluetooth_off_text = "Bluetooth is switched off";
inline constexpr std::string_view no_bluetooth_service_text = "This computer has no Bluetooth service running";
std::optional<std::string_view> stack_error_words(std::string_view error_name);
// The error of the stack's answer "<error name>: <message>": in the rider's
// words where there are some (the answer itself then goes to the log), else
// the answer as it is.
BleError stack_error(std::string answer);
// "characteristic 00002a37-0000-1000-8000-00805f9b34fb is not served".
std::string not_served_text(const Uuid& characteristic);

// What a peripheral's latest advertisement (and the stack's cache) says.
struct AdvertisedProperties {
  std::optional<std::string> local_name;
  std::vector<Uuid> services;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  std::optional<std::int16_t> rssi;  // dBm

  friend bool operator==(const AdvertisedProperties&, const AdvertisedProperties&) = default;
};

enum class CharacteristicProperty : std::uint8_t {
  Broadcast = 1 << 0,
  Read = 1 << 1,
  WriteWithoutResponse = 1 << 2,
  Write = 1 << 3,
  Notify = 1 << 4,
  Indicate = 1 << 5,
  AuthenticatedSignedWrites = 1 << 6,
  ExtendedProperties = 1 << 7,
};

// The property flags of a characteristic.
struct CharacteristicProperties {
  std::uint8_t bits = 0;

  // From BlueZ's flag words ("read", "write-without-response", …); words
  // without a flag here (security levels, auxiliaries) are left out.
  static CharacteristicProperties from_words(const std::vector<std::string>& words);
  bool has(CharacteristicProperty p) const { return (bits & static_cast<std::uint8_t>(p)) != 0; }
  void set(CharacteristicProperty p) { bits |= static_cast<std::uint8_t>(p); }
  // BlueZ's words for the set flags, in bit order.
  std::vector<std::string> words() const;
  // "read | notify"; "none" when empty.
  std::string text() const;

  friend bool operator==(CharacteristicProperties, CharacteristicProperties) = default;
};

struct Characteristic {
  Uuid uuid;
  Uuid service;
  CharacteristicProperties properties;
  std::vector<Uuid> descriptors;

  friend bool operator==(const Characteristic&, const Characteristic&) = default;
};

struct Service {
  Uuid uuid;
  bool primary = true;
  std::vector<Characteristic> characteristics;

  friend bool operator==(const Service&, const Service&) = default;
};

// One notification or indication of a subscribed characteristic.
struct Notification {
  Uuid uuid;
  Bytes value;

  friend bool operator==(const Notification&, const Notification&) = default;
};

// "request" asks the device to answer the write; "command" does not.
enum class WriteType { WithResponse, WithoutResponse };

// The notifications of every subscribed characteristic of one link, in
// arrival order; it ends when the link ends (a disconnect, a lost link, the
// adapter's connection closed).
class NotificationStream {
 public:
  using Receiver = runtime::Queue<Notification>::Receiver;
  explicit NotificationStream(Receiver receiver) : receiver_(std::move(receiver)) {}

  // The next notification; none once the link has ended.
  asio::awaitable<std::optional<Notification>> next() { return receiver_.recv(); }

 private:
  Receiver receiver_;
};

// What happened on an adapter, as the device search hears it.
struct AdapterEvent {
  enum class Kind {
    DeviceDiscovered,
    DeviceUpdated,
    DeviceConnected,
    DeviceDisconnected,
    ManufacturerDataAdvertisement,
    ServiceDataAdvertisement,
    ServicesAdvertisement,
    StateUpdate,
  };
  Kind kind = Kind::DeviceUpdated;
  std::string id;        // the peripheral; empty for StateUpdate
  bool powered = false;  // StateUpdate only

  // Discovered, updated and the three advertisement kinds: the ones that
  // tell of a peripheral being heard.
  bool is_sighting() const;
  friend bool operator==(const AdapterEvent&, const AdapterEvent&) = default;
};

// "DeviceDiscovered", …
std::string_view kind_name(AdapterEvent::Kind kind);

// The events of one adapter from the moment it was asked for; ends when the
// adapter's connection to the stack closes.
class AdapterEvents {
 public:
  using Receiver = runtime::Broadcast<AdapterEvent>::Receiver;
  explicit AdapterEvents(Receiver receiver) : receiver_(std::move(receiver)) {}

  // The next event; none at the end. A reader that fell far behind skips
  // what it missed.
  asio::awaitable<std::optional<AdapterEvent>> next();

 private:
  Receiver receiver_;
};

// The scan filter: peripherals advertising any of these services, or every
// peripheral when empty.
struct ScanFilter {
  std::vector<Uuid> services;
};

// One remote device. Handles are shared; every handle of the same device
// sees the same link.
class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // The device's address text, "AA:BB:CC:DD:EE:FF": the id kept in devices.json.
  virtual const std::string& id() const = 0;
  // The latest advertised properties; none when the stack no longer knows the device.
  virtual asio::awaitable<BleResult<std::optional<AdvertisedProperties>>> properties() = 0;

  // Returns once the device is connected and its services are resolved.
  virtual asio::awaitable<BleResult<void>> connect() = 0;
  virtual asio::awaitable<BleResult<void>> disconnect() = 0;
  virtual asio::awaitable<BleResult<bool>> is_connected() = 0;

  // Takes in the services of the connected device; services() lists them.
  virtual asio::awaitable<BleResult<void>> discover_services() = 0;
  virtual std::vector<Service> services() const = 0;

  virtual asio::awaitable<BleResult<Bytes>> read(const Characteristic& characteristic) = 0;
  virtual asio::awaitable<BleResult<void>> write(const Characteristic& characteristic, Bytes value,
                                                 WriteType type) = 0;
  // Turns on the characteristic's notifications or indications.
  virtual asio::awaitable<BleResult<void>> subscribe(const Characteristic& characteristic) = 0;
  virtual asio::awaitable<BleResult<void>> unsubscribe(const Characteristic& characteristic) = 0;
  // A stream of this link's notifications; fails when not connected.
  virtual asio::awaitable<BleResult<NotificationStream>> notifications() = 0;
};

// Text order with runs of digits compared as numbers: "hci2" < "hci10".
bool natural_less(std::string_view a, std::string_view b);

// Every characteristic of every discovered service, in service order.
std::vector<Characteristic> all_characteristics(const Peripheral& peripheral);
// The first discovered characteristic with that UUID.
std::optional<Characteristic> find_characteristic(const Peripheral& peripheral, const Uuid& uuid);

// One Bluetooth adapter. Its connection to the stack stays open while any
// handle from the same Central::adapters call (adapter or peripheral) is
// alive; closing it ends the discoveries it started.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // The stack's name for it ("hci0").
  virtual const std::string& name() const = 0;
  virtual asio::awaitable<BleResult<void>> start_scan(ScanFilter filter) = 0;
  virtual asio::awaitable<BleResult<void>> stop_scan() = 0;
  // The peripherals heard (an advertisement, an RSSI, an advertised
  // property changing) since this handle's last start_scan, and those now
  // connected, in a stable order. A device the stack only remembers from
  // an earlier connection is not among them.
  virtual asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() = 0;
  // The peripheral with that id the stack knows (heard or remembered), or none.
  virtual asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> peripheral(std::string_view id) = 0;
  virtual asio::awaitable<BleResult<AdapterEvents>> events() = 0;
};

// The way to the Bluetooth stack.
class Central {
 public:
  virtual ~Central() = default;

  // Opens a new connection to the stack and lists its adapters in natural
  // order ("hci2" before "hci10"). The handles outlive a restart of the
  // stack: while it is away their calls fail, and they work again once it
  // is back.
  virtual asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

}  // namespace kestrun::hardware
