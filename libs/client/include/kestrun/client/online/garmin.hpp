// The Garmin link as the page gets it.
#pragma once

#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// The reply of garmin_status.
struct GarminStatus {
  bool available = false;  // the directory answered
  bool connected = false;  // an account is linked

  static constexpr auto json = wire::record("GarminStatus", wire::field("available", &GarminStatus::available),
                                            wire::field("connected", &GarminStatus::connected));

  friend bool operator==(const GarminStatus&, const GarminStatus&) = default;
};

}  // namespace kestrun::client
