// BoundedQueue: a FIFO with a fixed capacity whose blocking operations wake
// on a stop token.
//
// Put waits while the queue is full. With capacity 0 the queue is a
// hand-over: Put returns only once a taker has the element (or the stop was
// requested, in which case the element is withdrawn and Put returns false).
// Take waits until an element is available or the stop was requested.
// Any number of putters and takers may use one queue concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Adds `item`; false when `stop` was requested before the item was placed
  // (or, for a hand-over, before a taker took it).
  bool Put(T item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!cv_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
      items_.push_back(std::move(item));
      cv_.notify_all();
      return true;
    }
    // Hand-over: one offered element at a time, identified by its ticket.
    if (!cv_.wait(lock, stop, [&] { return items_.empty(); })) return false;
    items_.push_back(std::move(item));
    const uint64_t ticket = ++offered_;
    cv_.notify_all();
    if (cv_.wait(lock, stop, [&] { return taken_ >= ticket; })) return true;
    if (taken_ >= ticket) return true;
    items_.pop_front();  // nobody took it: withdraw the offer
    cv_.notify_all();
    return false;
  }

  // Adds `item` only if that needs no waiting; always false for a hand-over.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Removes the oldest element; nullopt when `stop` was requested first.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // As Take, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T PopLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    if (capacity_ == 0) ++taken_;
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  uint64_t offered_ = 0;  // hand-over tickets issued
  uint64_t taken_ = 0;    // hand-over tickets taken
};

}  // namespace base
