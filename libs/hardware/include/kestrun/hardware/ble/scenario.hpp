// Scripted Bluetooth worlds for tests: adapters and peripherals with their
// GATT tables and behaviours. FakeCentral plays a Scenario in process; the
// mock BlueZ (tests/bluez/mock_bluez.py) plays its JSON form on D-Bus. The
// peer builders give the devices the sessions are tested against.
#pragma once

#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ble/uuid.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware::scenario {

// The errors both the fake and the mock answer with, as BlueZ names them.
inline constexpr std::string_view connect_failed = "org.bluez.Error.Failed: le-connection-abort-by-local";
inline constexpr std::string_view read_failed = "org.bluez.Error.Failed: Operation failed with ATT error: 0x0e";
inline constexpr std::string_view write_failed = "org.bluez.Error.Failed: Operation failed with ATT error: 0x80";
inline constexpr std::string_view not_supported = "org.bluez.Error.NotSupported: Operation is not supported";
inline constexpr std::string_view no_discovery = "org.bluez.Error.Failed: No discovery started";
// What the bus daemon answers while nobody owns "org.bluez".
inline constexpr std::string_view service_unknown =
    "org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided by any .service files";

enum class ReadMode { Value, Error, Hang };
// "value", "error", "hang".
std::string_view read_mode_word(ReadMode mode);

// Values sent while the characteristic notifies: one frame every period,
// round and round.
struct NotifyScript {
  std::uint32_t period_ms = 1000;
  std::vector<Bytes> frames;
};

// How a control point answers a "request" write: with the indication
// `80 <op code> <result>` after the delay, or not as it should.
struct ControlPointScript {
  enum class Mode { Answer, Silent, WrongOpcode, WriteError, Hang };
  Mode mode = Mode::Answer;
  std::uint32_t delay_ms = 30;
  std::uint8_t result = 1;                       // for an op code not listed
  std::map<std::uint8_t, std::uint8_t> results;  // by op code
};
// "answer", "silent", "wrong_opcode", "write_error", "hang".
std::string_view control_point_mode_word(ControlPointScript::Mode mode);
// The indication a control point sends for a write, if any.
std::optional<Bytes> control_point_answer(const ControlPointScript& script, const Bytes& written);

struct CharacteristicScript {
  Uuid uuid;
  // BlueZ's flag words: "read", "write", "write-without-response", "notify", "indicate".
  std::vector<std::string> flags;
  Bytes value;
  ReadMode read = ReadMode::Value;
  std::optional<NotifyScript> notify;
  std::optional<ControlPointScript> control_point;
};

struct ServiceScript {
  Uuid uuid;
  bool primary = true;
  std::vector<CharacteristicScript> characteristics;
};

struct ConnectScript {
  enum class Mode { Succeed, Fail, NoReply };
  Mode mode = Mode::Succeed;
  std::uint32_t fail_times = 0;  // Succeed only: refuse the first N attempts
};
// "succeed", "fail", "no_reply".
std::string_view connect_mode_word(ConnectScript::Mode mode);

struct DeviceScript {
  std::string address;
  std::string adapter = "hci0";
  std::optional<std::string> name;  // none: the device advertises no name
  std::optional<std::int16_t> rssi;  // none: no RSSI is known
  std::vector<Uuid> uuids;           // advertised services
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  bool advertising = true;
  ConnectScript connect;
  std::vector<ServiceScript> services;
};

struct AdapterScript {
  std::string name = "hci0";
  std::string address = "00:1A:7D:DA:71:13";
  bool powered = true;
};

// BlueZ's [GATT] Cache setting: "always" keeps a device's GATT objects
// across a disconnect, "no" removes them with the link.
enum class GattCache { Always, No };
// "always", "no".
std::string_view gatt_cache_word(GattCache cache);

struct Scenario {
  std::vector<AdapterScript> adapters = {AdapterScript{}};
  std::vector<DeviceScript> devices;
  // How long a connect to a known device that does not advertise waits for
  // it before failing with le-connection-abort-by-local (the kernel's LE
  // connection timeout).
  std::uint32_t le_connect_timeout_ms = 20'000;
  GattCache gatt_cache = GattCache::Always;

  // The JSON the mock's LoadScenario takes.
  std::string to_json() const;
};

// A script of trainer output: one frame per entry, at 4 Hz.
struct PowerSample {
  std::int16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;
  double speed_kmh = 30.0;
};

struct TrainerOptions {
  std::string address = "F3:1A:2B:3C:4D:5E";
  std::optional<std::string> name = "Wahoo KICKR 1A2B";
  std::optional<std::int16_t> rssi = -55;
  bool cycling_power = false;  // also serve and advertise 0x1818
  std::vector<PowerSample> script = {{200, 90}, {210, 91}, {205, 90}, {195, 89}};
  ControlPointScript control_point;
};

struct PowerOnlyOptions {
  std::string address = "C4:11:22:33:44:55";
  std::optional<std::string> name = "Stages Power";
  std::optional<std::int16_t> rssi = -62;
  std::vector<PowerSample> script = {{180, 85}, {185, 86}, {190, 88}, {182, 85}};
};

struct StrapOptions {
  std::string address = "D5:AA:BB:CC:DD:EE";
  std::optional<std::string> name = "HRM-Pro 42";
  std::optional<std::int16_t> rssi = -68;
  std::vector<std::uint8_t> bpm = {72, 74, 75, 73};  // one frame a second
};

struct ClickOptions {
  std::string address = "E6:01:23:45:67:89";
  std::optional<std::string> name = "Zwift Click";
  std::optional<std::int16_t> rssi = -58;
  Bytes manufacturer = {10, 0x01};  // under 0x094A; the first byte is the model
};

// 0x1826 (and 0x1818) with Device Information and Weight.
DeviceScript ftms_trainer(const TrainerOptions& options = {});
// 0x1818 alone, Cycling Power Measurement with crank data.
DeviceScript power_only_trainer(const PowerOnlyOptions& options = {});
// 0x180D, a Heart Rate Measurement frame each second.
DeviceScript heart_rate_strap(const StrapOptions& options = {});
// Advertises no service; its model byte in the 0x094A manufacturer data.
DeviceScript zwift_click(const ClickOptions& options = {});
// One address serving Fitness Machine and Heart Rate.
DeviceScript trainer_with_heart_rate(const TrainerOptions& options = {});

// Indoor Bike Data with instantaneous speed, cadence and power (flags 0x0044).
Bytes indoor_bike_data(const PowerSample& sample);
// The vendor UUIDs of the Click: 00000002 … with the suffix 19ca-4651-86e5-fa29dcdd09d1.
Uuid click_uuid(std::uint32_t head);

}  // namespace kestrun::hardware::scenario
