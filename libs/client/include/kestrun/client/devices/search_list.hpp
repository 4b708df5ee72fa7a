// The device search's list of heard ids, as the keeper tasks and the
// search commands share it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/devices/cell.hpp"
#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/remembered.hpp"
#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/device_search.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/hardware/heart_rate.hpp"
#include "kestrun/hardware/simulated.hpp"
#include "kestrun/hardware/zwift_click.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/webshell/state.hpp"

namespace kestrun::client {

// ---------------------------------------------------------------- the search list

enum class Listed : std::uint8_t { not_listed, listed, no_search };

// The ids a running device search has heard; none while no search runs.
class SearchList {
 public:
  void set(std::vector<std::string> ids);
  void clear();
  // Ids compare byte for byte.
  Listed contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> ids_;
};

using SharedSearchList = std::shared_ptr<SearchList>;

inline void search_list_set(SearchList& list, std::vector<std::string> ids) { list.set(std::move(ids)); }
inline void search_list_clear(SearchList& list) { list.clear(); }
inline Listed search_list_contains(const SearchList& list, std::string_view id) { return list.contains(id); }

// "trainer", "heart_rate", "shifter".
std::string_view search_kind_text(hardware::DeviceKind kind);
// The simulated monitor's entry of a heart-rate search; nothing for the other kinds.
std::optional<hardware::FoundDevice> simulated_search_entry(hardware::DeviceKind kind);

// The running device search (its task) and the list it keeps.
struct DeviceSearchSlot {
  runtime::Mutex<std::optional<runtime::AbortOnDrop<void>>> running;
  SharedSearchList list = std::make_shared<SearchList>();
};

}  // namespace kestrun::client
