// The shifter models, their recognition and names, the decoding of the
// Click's reports and the notification task that turns them into events.
#include "kestrun/hardware/zwift_click.hpp"

#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/runtime/log.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

namespace kestrun::hardware {

namespace {

// Knows the shifter models by their type byte and turns raw notifications into press and battery
// events. Recognition looks the type up in the model table, and the refusal text and display name
// follow from the model found. The notification task has each report parsed and, for buttons,
// compares the bitmap with the one before it. That previous bitmap belongs to one run of the task,
// so a new session starts afresh.
constexpr std::array<ButtonBinding, 3> right_click_buttons = {{
    {12, static_cast<std::uint8_t>(Shift::Harder)},
    {5, static_cast<std::uint8_t>(Shift::Easier)},
    {6, static_cast<std::uint8_t>(Shift::Harder)},
}};

constexpr std::uint8_t right_click_type = 10;

// One model is unlocked and has a button table. The others have an empty table, for which
// newly_pressed_buttons would give no codes.
constexpr std::array<ShifterModel, 4> models = {{
    {7, "Zwift Ride (left)", true, {}},
    {8, "Zwift Ride (right)", true, {}},
    {right_click_type, "Zwift Click (right)", false, right_click_buttons},
    {11, "Zwift Click (left)", true, {}},
}};

constexpr std::string_view not_a_shifter_text = "not a shifter Dovozudi can read";
constexpr std::string_view click_prefix = "Zwift Click ";

// Nothing but white space (or NUL), or not UTF-8 at all.
bool is_blank(std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return !decode_identity_text(bytes);
}

}  // namespace

std::span<const ShifterModel> shifter_models() { return models; }

std::optional<ShifterModel> shifter_model(std::optional<std::uint8_t> type) {
  if (!type) return std::nullopt;
  for (const auto& model : models) {
    if (model.type == *type) return model;
  }
  return std::nullopt;
}

// The type is the first byte of the data under click_manufacturer_id; without it, or with an
// unlisted type, there is no result. A locked model is still returned with its flag set; the
// refusal comes from shifter_refusal.
std::optional<FoundShifter> click_device_name(std::string id,
                                              const std::map<std::uint16_t, Bytes>& manufacturer_data,
                                              std::optional<std::int16_t> rssi) {
  auto entry = manufacturer_data.find(click_manufacturer_id);
  if (entry == manufacturer_data.end() || entry->second.empty()) return std::nullopt;
  auto model = shifter_model(entry->second.front());
  if (!model) return std::nullopt;
  return FoundShifter{std::move(id), std::string(model->name), signal_bars(rssi), model->locked};
}

// An empty result means the model may be paired. pair_click_shifter dereferences its own model
// lookup on the strength of that, so an unknown type must go on giving a text here.
std::optional<std::string> shifter_refusal(std::optional<std::uint8_t> type) {
  auto model = shifter_model(type);
  if (!model) return std::string(not_a_shifter_text);
  if (model->locked) return fmt::format("{} is locked by Zwift — use the right-hand Click", model->name);
  return std::nullopt;
}

// Joins the advertised name and the model name without its prefix: "Zwift Click" with the
// right-hand model gives "Zwift Click (right)". A Ride model has no such prefix and is appended
// whole.
std::string shifter_display_name(const std::optional<std::string>& advertised, const ShifterModel& model) {
  if (!advertised || is_blank(*advertised)) return std::string(model.name);
  std::string_view rest = model.name;
  while (rest.starts_with(click_prefix)) rest.remove_prefix(click_prefix.size());
  return *advertised + " " + std::string(rest);
}

std::string ClickParseError::text() const {
  switch (kind) {
    case Kind::Empty: return "an empty notification";
    case Kind::EndsEarly: return "a report that ends before its value does";
    case Kind::VarintTooLong: return "a varint longer than a 32-bit field's five bytes";
  }
  return "an empty notification";
}

// Expects a type byte, the key byte that belongs to it and one varint. The type is judged before
// the length, so a single byte of unknown type is Other, while a lone 0x23 ends early. An
// unexpected key is Other too, not an error.
kestrun::expected<ClickReport, ClickParseError> parse_click_notification(std::span<const std::uint8_t> bytes) {
  using Kind = ClickParseError::Kind;
  constexpr std::uint8_t button_report = 0x23;
  constexpr std::uint8_t battery_report = 0x19;
  // At most five varint bytes carry a 32-bit field.
  constexpr std::size_t varint_limit = 5;

  const std::size_t n = bytes.size();
  if (n == 0) return kestrun::unexpected(ClickParseError{Kind::Empty});
  const std::uint8_t type = bytes[0];
  if (type != button_report && type != battery_report) return ClickReport::other();
  if (n == 1) return kestrun::unexpected(ClickParseError{Kind::EndsEarly});
  const std::uint8_t key = type == button_report ? 0x08 : 0x10;
  if (bytes[1] != key) return ClickReport::other();
  if (n == 2) return kestrun::unexpected(ClickParseError{Kind::EndsEarly});

  std::uint64_t value = 0;
  for (std::size_t k = 0;; ++k) {
    const std::size_t at = 2 + k;
    if (at >= n) return kestrun::unexpected(ClickParseError{Kind::EndsEarly});
    const std::uint8_t byte = bytes[at];
    const bool more = (byte & 0x80U) != 0;
    if (k + 1 == varint_limit && more) {
      // A sixth byte would be needed: too long when it is there, cut short when not.
      return kestrun::unexpected(ClickParseError{at + 1 < n ? Kind::VarintTooLong : Kind::EndsEarly});
    }
    // Each byte adds seven bits, lowest first: AC 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7fU) << (7 * k);
    if (!more) break;
  }
  // Five bytes carry up to 35 bits, so the length limit alone is not enough. FF FF FF FF 0F is the
  // largest value accepted; with 1F as the last byte it is refused.
  if (value > 0xffffffffULL) return kestrun::unexpected(ClickParseError{Kind::VarintTooLong});
  if (type == button_report) return ClickReport::buttons(static_cast<std::uint32_t>(value));
  // Clamped, so that 300 becomes 255 and does not wrap to 44.
  return ClickReport::battery(static_cast<std::uint8_t>(value > 255 ? 255 : value));
}

// Gives codes in table order and then makes bitmap the new previous. Going from 0xffffffff to
// 0xffffefff clears bit 12 and gives one code; the same bitmap again gives none, so a held button
// is not repeated.
std::vector<std::uint8_t> newly_pressed_buttons(std::uint32_t& previous, std::uint32_t bitmap,
                                                std::span<const ButtonBinding> table) {
  std::vector<std::uint8_t> codes;
  for (const auto& button : table) {
    // Shifting a 32-bit value by 32 or more is undefined, so such a binding is passed over.
    if (button.bit >= 32) continue;
    const std::uint32_t mask = 1U << button.bit;
    // Pressed means clear: a press is the bit going from set to clear.
    if ((previous & mask) != 0 && (bitmap & mask) == 0) codes.push_back(button.code);
  }
  previous = bitmap;
  return codes;
}

asio::awaitable<void> click_notification_task(NotificationStream stream, ShifterModel model,
                                              ShifterEventSender events, SharedBatteryCell battery) {
  // All set: a button already held in the first report counts as pressed.
  std::uint32_t previous = 0xffffffffU;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return;
    if (next->uuid != click::report) continue;
    auto report = parse_click_notification(next->value);
    if (!report) {
      log::warn(zwift_click_target, "undecodable Click notification",
                {{"error", report.error().text()}, {"bytes", bytes_text(next->value)}});
      // previous is left alone, so the next readable button report is compared with the last
      // readable one.
      continue;
    }
    switch (report->kind) {
      case ClickReport::Kind::Other:
        break;
      case ClickReport::Kind::Battery: {
        // The parser has already clamped the value to 255, so the cast loses nothing.
        auto level = static_cast<std::uint8_t>(report->value);
        battery->store(level);
        events.send(ShifterEvent::battery(level));
        break;
      }
      case ClickReport::Kind::Buttons:
        for (auto code : newly_pressed_buttons(previous, report->value, model.buttons)) {
          events.send(ShifterEvent::press(code));
        }
        break;
    }
  }
}

}  // namespace kestrun::hardware
