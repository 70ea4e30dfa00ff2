// Channel: a HandOver (hand_over.h) when made with capacity 0, else a
// BoundedQueue (queue.h) of that capacity, behind one type, for a caller
// that picks one at run time. Each operation is that of the one picked;
// thread-safe as both.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>

#include "libs/base/hand_over.h"
#include "libs/base/queue.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) {
    if (capacity == 0) {
      handOver_.emplace();
    } else {
      queue_.emplace(capacity);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Put(T item, std::stop_token stop) {
    return queue_ ? queue_->Put(std::move(item), std::move(stop))
                  : handOver_->Put(std::move(item), std::move(stop));
  }
  bool TryPut(T item) {
    return queue_ ? queue_->TryPut(std::move(item)) : handOver_->TryPut(std::move(item));
  }
  std::optional<T> Take(std::stop_token stop) {
    return queue_ ? queue_->Take(std::move(stop)) : handOver_->Take(std::move(stop));
  }
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    return queue_ ? queue_->TakeFor(timeout, std::move(stop))
                  : handOver_->TakeFor(timeout, std::move(stop));
  }
  // Elements queued; for a hand-over, an offer not yet taken.
  size_t size() const { return queue_ ? queue_->size() : handOver_->size(); }

 private:
  std::optional<BoundedQueue<T>> queue_;
  std::optional<HandOver<T>> handOver_;
};

}  // namespace base
