// Waiter lists behind every suspending primitive of the runtime.
#include "kestrun/runtime/detail/wait_list.hpp"

namespace kestrun::runtime::detail {

// Waiters still parked are completed with shut_down, so none is left suspended on a list that is
// gone.
WaitList::~WaitList() {
  Parked* parked = nullptr;
  {
    std::lock_guard lock(mutex_);
    parked = head_;
    head_ = tail_ = nullptr;
  }
  while (parked != nullptr) {
    Parked* next = parked->next;
    parked->linked = false;
    parked->complete(make_error_code(asio::error::shut_down));
    parked = next;
  }
}

// Takes the whole list under the lock and completes it outside, so a completion may use this list
// again. Whoever parks meanwhile joins the new list and is not woken by this call.
void WaitList::notify_all() {
  Parked* parked = nullptr;
  {
    std::lock_guard lock(mutex_);
    parked = head_;
    head_ = tail_ = nullptr;
    // Cleared under the lock, so a concurrent cancel_parked() sees the waiter as woken and leaves
    // it alone.
    for (Parked* p = parked; p != nullptr; p = p->next) p->linked = false;
  }
  while (parked != nullptr) {
    Parked* next = parked->next;  // read before complete() hands it away
    parked->complete({});
    parked = next;
  }
}

void WaitList::cancel_parked(Parked& parked) {
  {
    std::lock_guard lock(mutex_);
    // Already woken: its resumption is on the way and wins over the cancel.
    if (!parked.linked) return;
    unlink(parked);
  }
  parked.complete(make_error_code(asio::error::operation_aborted));
}

// Takes no lock itself, nor do pop_front() and unlink(); the caller holds mutex_, as
// cancel_parked() does.
void WaitList::push_back(Parked& parked) {
  parked.prev = tail_;
  parked.next = nullptr;
  parked.linked = true;
  if (tail_ != nullptr) {
    tail_->next = &parked;
  } else {
    head_ = &parked;
  }
  tail_ = &parked;
}

Parked* WaitList::pop_front() {
  Parked* first = head_;
  if (first != nullptr) unlink(*first);
  return first;
}

// A missing neighbour means an end of the list, so head_ or tail_ moves instead; removing the sole
// waiter sets both to null.
void WaitList::unlink(Parked& parked) {
  (parked.prev != nullptr ? parked.prev->next : head_) = parked.next;
  (parked.next != nullptr ? parked.next->prev : tail_) = parked.prev;
  parked.prev = parked.next = nullptr;
  parked.linked = false;
}

}  // namespace kestrun::runtime::detail
