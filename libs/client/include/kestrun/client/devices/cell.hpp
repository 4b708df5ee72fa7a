// A value shared by its holders behind a plain lock, and the cells the
// device holds are made of.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kestrun::client {

// A value shared by its holders behind a plain lock, held only to copy or swap.
template <class T>
class Cell {
 public:
  explicit Cell(T value = T{}) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) { exchange(std::move(value)); }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Runs `use` on the value under the lock, for a step that must not
  // interleave with a change.
  template <class F>
  auto with(F use) const {
    std::lock_guard lock(mutex_);
    return use(value_);
  }
  // Runs `change` on the value under the lock, for a test-and-set.
  template <class F>
  auto update(F change) {
    std::lock_guard lock(mutex_);
    return change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T>
SharedCell<T> make_cell(T value = T{}) {
  return std::make_shared<Cell<T>>(std::move(value));
}

}  // namespace kestrun::client
