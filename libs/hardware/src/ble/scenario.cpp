/*
 * Builds scripted Bluetooth LE devices from small option structs and turns a whole scenario of
 * adapters and devices into JSON text. The device builders start from the shared address, name and
 * signal, then add services whose characteristics carry fixed values, timed notification frames or
 * a control point script. Serialisation runs from the scenario down through devices to
 * characteristics, with enum settings written as words. The control point reply is worked out
 * separately, from a script and the bytes written to it, so it needs no scenario.
 */
#include "kestrun/hardware/ble/scenario.hpp"

#include "kestrun/wire/value.hpp"
#include "kestrun/wire/write.hpp"

#include <cmath>
#include <string>

namespace kestrun::hardware::scenario {

namespace {

using wire::Value;

// Writes bytes as a JSON array of numbers, so {0x00, 0x48} becomes [0, 72]. An empty buffer gives
// an empty array.
Value bytes_value(const Bytes& bytes) {
  Value::Array items;
  for (auto b : bytes) items.emplace_back(static_cast<unsigned>(b));
  return Value::array(std::move(items));
}

Value words_value(const std::vector<std::string>& words) {
  Value::Array items;
  for (const auto& w : words) items.emplace_back(w);
  return Value::array(std::move(items));
}

Value uuids_value(const std::vector<Uuid>& uuids) {
  Value::Array items;
  for (const auto& u : uuids) items.emplace_back(u.text());
  return Value::array(std::move(items));
}

// The "notify" and "control_point" keys appear only when their optional is set. A notify script
// with no frames still writes its object, with an empty "frames" array, so a reader can tell it
// from a characteristic without one.
Value characteristic_value(const CharacteristicScript& c) {
  Value out = Value::object();
  out.insert("uuid", c.uuid.text());
  out.insert("flags", words_value(c.flags));
  out.insert("value", bytes_value(c.value));
  out.insert("read", std::string(read_mode_word(c.read)));
  if (c.notify) {
    Value notify = Value::object();
    notify.insert("period_ms", c.notify->period_ms);
    Value::Array frames;
    for (const auto& f : c.notify->frames) frames.push_back(bytes_value(f));
    notify.insert("frames", Value::array(std::move(frames)));
    out.insert("notify", std::move(notify));
  }
  if (c.control_point) {
    const auto& cp = *c.control_point;
    Value script = Value::object();
    script.insert("mode", std::string(control_point_mode_word(cp.mode)));
    script.insert("delay_ms", cp.delay_ms);
    script.insert("result", static_cast<unsigned>(cp.result));
    Value results = Value::object();
    // JSON keys are strings, so each opcode is written in decimal: 0x11 becomes "17".
    for (const auto& [op, code] : cp.results) results.insert(std::to_string(op), static_cast<unsigned>(code));
    script.insert("results", std::move(results));
    out.insert("control_point", std::move(script));
  }
  return out;
}

// An unset name or rssi leaves its key out, while the two data maps and the lists are written even
// when empty. Manufacturer ids become decimal keys, so 0x094A is written as "2378".
Value device_value(const DeviceScript& d) {
  Value out = Value::object();
  out.insert("address", d.address);
  out.insert("adapter", d.adapter);
  if (d.name) out.insert("name", *d.name);
  if (d.rssi) out.insert("rssi", static_cast<int>(*d.rssi));
  out.insert("uuids", uuids_value(d.uuids));
  Value manufacturer = Value::object();
  for (const auto& [id, bytes] : d.manufacturer_data) manufacturer.insert(std::to_string(id), bytes_value(bytes));
  out.insert("manufacturer_data", std::move(manufacturer));
  Value service_data = Value::object();
  for (const auto& [uuid, bytes] : d.service_data) service_data.insert(uuid.text(), bytes_value(bytes));
  out.insert("service_data", std::move(service_data));
  out.insert("advertising", d.advertising);
  Value connect = Value::object();
  connect.insert("mode", std::string(connect_mode_word(d.connect.mode)));
  connect.insert("fail_times", d.connect.fail_times);
  out.insert("connect", std::move(connect));
  Value::Array services;
  for (const auto& s : d.services) {
    Value service = Value::object();
    service.insert("uuid", s.uuid.text());
    service.insert("primary", s.primary);
    Value::Array characteristics;
    for (const auto& c : s.characteristics) characteristics.push_back(characteristic_value(c));
    service.insert("characteristics", Value::array(std::move(characteristics)));
    services.push_back(std::move(service));
  }
  out.insert("services", Value::array(std::move(services)));
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Appends the low byte first, the order GATT uses for multi-byte numbers: 0x0020 goes out as 20
// 00.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

CharacteristicScript readable(std::uint16_t id, Bytes value) {
  return {Uuid::from_u16(id), {"read"}, std::move(value), ReadMode::Value, std::nullopt, std::nullopt};
}

// The flags are stored as given and not derived from the script, so the caller must pass "notify"
// itself. A period of 0 with no frames still attaches a script, just one with nothing in it.
CharacteristicScript notifying(std::uint16_t id, std::vector<std::string> flags, std::uint32_t period_ms,
                               std::vector<Bytes> frames) {
  CharacteristicScript c{Uuid::from_u16(id), std::move(flags), {}, ReadMode::Value, NotifyScript{period_ms, frames},
                         std::nullopt};
  return c;
}

// Cycling Power Measurement with crank data (flags 0x0020), counting
// revolutions and 1/1024 s event times up from the script's cadences.
std::vector<Bytes> crank_frames(const std::vector<PowerSample>& script) {
  std::vector<Bytes> frames;
  double revolutions = 0;
  double seconds = 0;
  for (const auto& sample : script) {
    // Each sample stands for a quarter of a second. This must match the 250 ms period the callers
    // give these frames, or the cadence worked out from them would differ from the script.
    seconds += 0.25;
    // The total keeps its fraction between samples because one step is often less than a turn. At
    // 90 rpm each step adds 0.375, so the floored count is 0, 0, then 1 at 1.125.
    revolutions += sample.cadence_rpm / 60.0 * 0.25;
    Bytes frame;
    put_u16(frame, 0x0020);
    put_u16(frame, static_cast<std::uint16_t>(sample.power_w));
    put_u16(frame, static_cast<std::uint16_t>(static_cast<long>(std::floor(revolutions)) & 0xffff));
    // One step is 256 ticks, so the 16-bit time wraps to 0 at the 256th sample, 64 seconds in. The
    // mask makes both counters roll over instead of growing past their field.
    put_u16(frame, static_cast<std::uint16_t>(static_cast<long>(seconds * 1024) & 0xffff));
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Both measurement streams are built from the same samples at the same period, so frame n of each
// describes the same moment. The control point script is passed on from the options unchanged.
std::vector<ServiceScript> trainer_services(const TrainerOptions& o) {
  std::vector<Bytes> ibd;
  for (const auto& sample : o.script) ibd.push_back(indoor_bike_data(sample));
  CharacteristicScript control{Uuid::from_u16(0x2AD9), {"write", "indicate"}, {}, ReadMode::Value, std::nullopt,
                               o.control_point};
  ServiceScript ftms{Uuid::from_u16(0x1826), true,
                     {readable(0x2ACC, {0x02, 0x40, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00}),
                      notifying(0x2AD2, {"notify"}, 250, ibd),
                      control,
                      notifying(0x2ADA, {"notify"}, 0, {}),
                      readable(0x2AD8, {0x00, 0x00, 0xD0, 0x07, 0x05, 0x00}),
                      readable(0x2AD5, {0x9C, 0xFF, 0xC8, 0x00, 0x05, 0x00}),
                      readable(0x2AD6, {0x00, 0x00, 0xE8, 0x03, 0x0A, 0x00})}};
  std::string manufacturer("  Acme Cycling");
  // The zero bytes are appended one by one because a string built from a plain literal stops at
  // its first NUL. The string's length carries them through text_bytes, giving a 16-byte value
  // with two leading spaces and two trailing zeros.
  manufacturer.push_back('\0');
  manufacturer.push_back('\0');
  ServiceScript info{Uuid::from_u16(0x180A), true,
                     {readable(0x2A29, text_bytes(manufacturer)), readable(0x2A24, text_bytes("T 1/2")),
                      readable(0x2A26, text_bytes("4.10.2"))}};
  ServiceScript user{Uuid::from_u16(0x181C), true, {readable(0x2A98, {0xB0, 0x36})}};
  std::vector<ServiceScript> services = {ftms, info, user};
  if (o.cycling_power) {
    services.push_back({Uuid::from_u16(0x1818), true,
                        {notifying(0x2A63, {"notify"}, 250, crank_frames(o.script)),
                         readable(0x2A65, {0x08, 0x00, 0x00, 0x00})}});
  }
  return services;
}

// A device with the options' address, name and signal.
template <class Options>
DeviceScript advertised(const Options& options) {
  // Works with any options type that has these three members. The other fields keep their
  // defaults, so each builder sets its own uuids, services or manufacturer data afterwards.
  DeviceScript d;
  d.address = options.address;
  d.name = options.name;
  d.rssi = options.rssi;
  return d;
}

}  // namespace

// The words become part of the JSON, so changing one changes the format its readers see. With no
// default case, compilers can warn about an enumerator left out of the switch; the final return
// covers values outside the enum.
std::string_view read_mode_word(ReadMode mode) {
  switch (mode) {
    case ReadMode::Value: return "value";
    case ReadMode::Error: return "error";
    case ReadMode::Hang: return "hang";
  }
  return "value";
}

std::string_view control_point_mode_word(ControlPointScript::Mode mode) {
  using Mode = ControlPointScript::Mode;
  switch (mode) {
    case Mode::Answer: return "answer";
    case Mode::Silent: return "silent";
    case Mode::WrongOpcode: return "wrong_opcode";
    case Mode::WriteError: return "write_error";
    case Mode::Hang: return "hang";
  }
  return "answer";
}

std::string_view connect_mode_word(ConnectScript::Mode mode) {
  switch (mode) {
    case ConnectScript::Mode::Succeed: return "succeed";
    case ConnectScript::Mode::Fail: return "fail";
    case ConnectScript::Mode::NoReply: return "no_reply";
  }
  return "succeed";
}

std::string_view gatt_cache_word(GattCache cache) { return cache == GattCache::Always ? "always" : "no"; }

// Builds the reply to a control point write as 0x80, an opcode and a result code. An entry in
// results for the written opcode wins over the general result: with no entry for 0x05 and a result
// of 1, the reply is 80 05 01. An empty optional means no reply, and the caller must look at the
// mode to tell Silent, WriteError and Hang apart.
std::optional<Bytes> control_point_answer(const ControlPointScript& script, const Bytes& written) {
  using Mode = ControlPointScript::Mode;
  // Calling front() on an empty buffer is undefined, so this check has to come first.
  if (written.empty()) return std::nullopt;
  std::uint8_t op = written.front();
  auto found = script.results.find(op);
  std::uint8_t code = found != script.results.end() ? found->second : script.result;
  switch (script.mode) {
    case Mode::Answer: return Bytes{0x80, op, code};
    // Flipping one bit guarantees an opcode that differs from the one written: 0x05 comes back as
    // 0x45.
    case Mode::WrongOpcode: return Bytes{0x80, static_cast<std::uint8_t>(op ^ 0x40), code};
    case Mode::Silent:
    case Mode::WriteError:
    case Mode::Hang: return std::nullopt;
  }
  return std::nullopt;
}

// Adapters and devices keep their vector order in the output. Nothing is checked on the way, so
// the text mirrors whatever the scenario holds.
std::string Scenario::to_json() const {
  Value out = Value::object();
  Value::Array adapter_list;
  for (const auto& a : adapters) {
    Value adapter = Value::object();
    adapter.insert("name", a.name);
    adapter.insert("address", a.address);
    adapter.insert("powered", a.powered);
    adapter_list.push_back(std::move(adapter));
  }
  out.insert("adapters", Value::array(std::move(adapter_list)));
  Value::Array device_list;
  for (const auto& d : devices) device_list.push_back(device_value(d));
  out.insert("devices", Value::array(std::move(device_list)));
  out.insert("le_connect_timeout_ms", le_connect_timeout_ms);
  out.insert("gatt_cache", std::string(gatt_cache_word(gatt_cache)));
  return wire::to_json_text(out);
}

// The flag word announces the fields that follow, so it and their order must change together.
// Speed is sent in hundredths of a km/h and cadence in half turns per minute: 30.5 km/h, 90 rpm
// and 200 W give 44 00 EA 0B B4 00 C8 00.
Bytes indoor_bike_data(const PowerSample& sample) {
  Bytes frame;
  put_u16(frame, 0x0044);
  // Rounding matters because a product that lands just under a whole number would lose a unit if
  // it were cut off.
  put_u16(frame, static_cast<std::uint16_t>(std::lround(sample.speed_kmh * 100)));
  put_u16(frame, static_cast<std::uint16_t>(sample.cadence_rpm * 2));
  put_u16(frame, static_cast<std::uint16_t>(sample.power_w));
  return frame;
}

// Puts head into the first four bytes, high byte first, unlike put_u16. The other twelve bytes are
// shared, so click_uuid(2) starts 00 00 00 02 and differs from click_uuid(3) only in its fourth
// byte.
Uuid click_uuid(std::uint32_t head) {
  Uuid::Bytes b{0, 0, 0, 0, 0x19, 0xca, 0x46, 0x51, 0x86, 0xe5, 0xfa, 0x29, 0xdc, 0xdd, 0x09, 0xd1};
  b[0] = static_cast<std::uint8_t>(head >> 24);
  b[1] = static_cast<std::uint8_t>(head >> 16);
  b[2] = static_cast<std::uint8_t>(head >> 8);
  b[3] = static_cast<std::uint8_t>(head);
  return Uuid(b);
}

DeviceScript ftms_trainer(const TrainerOptions& options) {
  DeviceScript d = advertised(options);
  d.uuids = {Uuid::from_u16(0x1826)};
  // The same option adds the service in trainer_services, which keeps the advertised list and the
  // real services in step.
  if (options.cycling_power) d.uuids.push_back(Uuid::from_u16(0x1818));
  d.services = trainer_services(options);
  return d;
}

DeviceScript power_only_trainer(const PowerOnlyOptions& options) {
  DeviceScript d = advertised(options);
  d.uuids = {Uuid::from_u16(0x1818)};
  d.services = {{Uuid::from_u16(0x1818), true,
                 {notifying(0x2A63, {"notify"}, 250, crank_frames(options.script)),
                  readable(0x2A65, {0x08, 0x00, 0x00, 0x00})}},
                {Uuid::from_u16(0x180A), true, {readable(0x2A29, text_bytes("Stages"))}}};
  return d;
}

DeviceScript heart_rate_strap(const StrapOptions& options) {
  std::vector<Bytes> frames;
  // One frame per heart rate, a zero byte and then the rate, so 72 becomes 00 48. The braces
  // reject narrowing, so the rates must already be a byte-sized type.
  for (auto bpm : options.bpm) frames.push_back({0x00, bpm});
  DeviceScript d = advertised(options);
  d.uuids = {Uuid::from_u16(0x180D)};
  // The heart rate service must stay first, because trainer_with_heart_rate takes the front entry.
  d.services = {{Uuid::from_u16(0x180D), true,
                 {notifying(0x2A37, {"notify"}, 1000, frames), readable(0x2A38, {0x01})}},
                {Uuid::from_u16(0x180F), true, {readable(0x2A19, {90})}}};
  return d;
}

// Sets manufacturer data and leaves uuids untouched, unlike the other builders. The reports and
// second characteristics get a script without frames, so their "notify" object still appears in
// the JSON.
DeviceScript zwift_click(const ClickOptions& options) {
  DeviceScript d = advertised(options);
  d.manufacturer_data = {{0x094A, options.manufacturer}};
  CharacteristicScript reports{click_uuid(2), {"notify"}, {}, ReadMode::Value, NotifyScript{0, {}}, std::nullopt};
  CharacteristicScript writes{click_uuid(3), {"write-without-response"}, {}, ReadMode::Value, std::nullopt,
                              std::nullopt};
  CharacteristicScript second{click_uuid(4), {"indicate"}, {}, ReadMode::Value, NotifyScript{0, {}}, std::nullopt};
  CharacteristicScript battery = readable(0x2A19, {80});
  // Only the flag is added here. With no notify script attached, the JSON lists "notify" among the
  // flags but has no "notify" object for this characteristic.
  battery.flags.push_back("notify");
  d.services = {{click_uuid(1), true, {reports, writes, second}}, {Uuid::from_u16(0x180F), true, {battery}}};
  return d;
}

// Takes just the first service of a strap built with default options; its address, name and
// battery service are dropped. The uuid and the service are added together so that the device
// advertises what it offers.
DeviceScript trainer_with_heart_rate(const TrainerOptions& options) {
  DeviceScript d = ftms_trainer(options);
  DeviceScript strap = heart_rate_strap();
  d.uuids.push_back(Uuid::from_u16(0x180D));
  d.services.push_back(strap.services.front());
  return d;
}

}  // namespace kestrun::hardware::scenario
