// Peripheral and adapter decorators that pass every call to the one they
// wrap: a test's decorator derives from one and overrides only the calls it
// records or changes.
#pragma once

#include "kestrun/hardware/ble/central.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::hardware {

// Methods return the wrapped peripheral's awaitable directly instead of awaiting it, so results
// and errors arrive unchanged and no extra coroutine is involved. The wrapped pointer must not be
// null, because no method checks it.
class ForwardingPeripheral : public Peripheral {
 public:
  explicit ForwardingPeripheral(std::shared_ptr<Peripheral> inner) : inner_(std::move(inner)) {}

  const std::string& id() const override { return inner_->id(); }
  asio::awaitable<BleResult<std::optional<AdvertisedProperties>>> properties() override { return inner_->properties(); }
  asio::awaitable<BleResult<void>> connect() override { return inner_->connect(); }
  asio::awaitable<BleResult<void>> disconnect() override { return inner_->disconnect(); }
  asio::awaitable<BleResult<bool>> is_connected() override { return inner_->is_connected(); }
  asio::awaitable<BleResult<void>> discover_services() override { return inner_->discover_services(); }
  std::vector<Service> services() const override { return inner_->services(); }
  asio::awaitable<BleResult<Bytes>> read(const Characteristic& c) override { return inner_->read(c); }
  asio::awaitable<BleResult<void>> write(const Characteristic& c, Bytes value, WriteType type) override {
    return inner_->write(c, std::move(value), type);
  }
  asio::awaitable<BleResult<void>> subscribe(const Characteristic& c) override { return inner_->subscribe(c); }
  asio::awaitable<BleResult<void>> unsubscribe(const Characteristic& c) override { return inner_->unsubscribe(c); }
  asio::awaitable<BleResult<NotificationStream>> notifications() override { return inner_->notifications(); }

 protected:
  std::shared_ptr<Peripheral> inner_;
};

// Lists the wrapped adapter's peripherals each through wrap().
class ForwardingAdapter : public Adapter {
 public:
  explicit ForwardingAdapter(std::shared_ptr<Adapter> inner) : inner_(std::move(inner)) {}

  const std::string& name() const override { return inner_->name(); }
  asio::awaitable<BleResult<void>> start_scan(ScanFilter filter) override { return inner_->start_scan(std::move(filter)); }
  asio::awaitable<BleResult<void>> stop_scan() override { return inner_->stop_scan(); }
  // Unlike the other calls this is a coroutine of its own, and it uses this object again after the
  // await, so the adapter must stay alive until the listing is done. The order of the peripherals
  // is kept.
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    auto listing = co_await inner_->peripherals();
    // A failed listing goes back as it is, without a call to wrap().
    if (!listing) co_return listing;
    std::vector<std::shared_ptr<Peripheral>> out;
    for (const auto& p : *listing) out.push_back(wrap(p));
    co_return out;
  }
  asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> peripheral(std::string_view id) override {
    return inner_->peripheral(id);
  }
  asio::awaitable<BleResult<AdapterEvents>> events() override { return inner_->events(); }

 protected:
  // Called for each peripheral on each listing, so an override that builds a decorator makes a new
  // one every time unless it keeps the earlier ones. The default hands back the same object, which
  // leaves the listing as the wrapped adapter gave it.
  virtual std::shared_ptr<Peripheral> wrap(std::shared_ptr<Peripheral> peripheral) { return peripheral; }

  std::shared_ptr<Adapter> inner_;
};

}  // namespace kestrun::hardware
