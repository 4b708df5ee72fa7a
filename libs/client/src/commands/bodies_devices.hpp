// The command bodies of the devices room: each takes its row's decoded
// parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/devices/held_devices.hpp"
#include "kestrun/client/ride/ride_session.hpp"

namespace kestrun::client::command_bodies {

// An asio awaitable starts suspended, so nothing happens until it is awaited or spawned. The
// session pointer is borrowed and not tested for null: it must be valid and stay so until the body
// has finished.
asio::awaitable<Answer> held_devices_body(RideSessionState* ride);
// Connecting and pairing need the application handle for their event sink; the unpairing rows send
// nothing through one and do without it.
asio::awaitable<Answer> connect_trainer_body(webshell::AppHandle app, RideSessionState* ride, std::string id);
asio::awaitable<Answer> unpair_trainer_body(RideSessionState* ride);
asio::awaitable<Answer> pair_heart_rate_monitor_body(webshell::AppHandle app, RideSessionState* ride, std::string id);
asio::awaitable<Answer> unpair_heart_rate_monitor_body(RideSessionState* ride);
asio::awaitable<Answer> pair_shifter_body(webshell::AppHandle app, RideSessionState* ride, std::string id);
asio::awaitable<Answer> unpair_shifter_body(RideSessionState* ride);
// The handle is accepted but not used by the body.
asio::awaitable<Answer> haptic_body(webshell::AppHandle app, std::string kind);
asio::awaitable<Answer> start_device_search_body(webshell::AppHandle app, RideSessionState* ride, std::string kind);
asio::awaitable<Answer> stop_device_search_body(RideSessionState* ride);
asio::awaitable<Answer> export_device_report_body(RideSessionState* ride, std::string trainer_id);

}  // namespace kestrun::client::command_bodies
