// Channel: a HandOver (hand_over.h) when made with capacity 0, else a
// BoundedQueue (queue.h) of that capacity, behind one type, for a caller
// that picks one at run time. Each operation is that of the one picked;
// thread-safe as both.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <variant>

#include "libs/base/hand_over.h"
#include "libs/base/queue.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) {
    if (capacity > 0) impl_.template emplace<BoundedQueue<T>>(capacity);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Put(T item, std::stop_token stop) {
    return std::visit([&](auto& q) { return q.Put(std::move(item), std::move(stop)); }, impl_);
  }
  bool TryPut(T item) {
    return std::visit([&](auto& q) { return q.TryPut(std::move(item)); }, impl_);
  }
  std::optional<T> Take(std::stop_token stop) {
    return std::visit([&](auto& q) { return q.Take(std::move(stop)); }, impl_);
  }
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    return std::visit([&](auto& q) { return q.TakeFor(timeout, std::move(stop)); }, impl_);
  }
  // Elements queued; for a hand-over, an offer not yet taken.
  size_t size() const {
    return std::visit([](const auto& q) { return q.size(); }, impl_);
  }

 private:
  std::variant<HandOver<T>, BoundedQueue<T>> impl_;  // built as a hand-over
};

}  // namespace base
