// The held_devices command: the picture of the held trainer, heart-rate
// monitor and shifter, consistent with the device commands around it.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

// Waits for the device commands and the start-up (device_lock), then views
// each kind in turn; power and cadence are never shown. Emits nothing.
asio::awaitable<HeldDevices> held_devices(DeviceSession& session);

// The command as the page calls it: the held devices, or the missing-state
// text when the ride session has no device host.
asio::awaitable<expected<HeldDevices, std::string>> held_devices_command(RideSessionState& ride);

}  // namespace kestrun::client
