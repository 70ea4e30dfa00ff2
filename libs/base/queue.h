// BoundedQueue: a FIFO with a fixed capacity (at least 1) whose blocking
// operations wake on a stop token. For a hand-over without room for even
// one element, see HandOver (hand_over.h); Channel (channel.h) is either,
// picked at run time.
//
// Put waits while the queue is full; Take waits until an element is
// available. Both return empty-handed once their stop was requested. Any
// number of putters and takers may use one queue concurrently.
//
// Waiters of each kind are woken one at a time and only when one waits, so
// a steady stream costs one wake-up per element, not one per waiting thread.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "libs/base/clock.h"
#include "libs/base/mutex.h"

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Adds `item`; false when `stop` was requested before there was room.
  bool Put(T item, std::stop_token stop) EXCLUDES(mu_) {
    std::stop_callback onStop(stop, [this] { wakeAll(); });
    PendingWake wake;
    bool ok;
    {
      MutexLock lock(mu_);
      if (!notFull_.WaitCounted(lock, putters_, stop, std::nullopt,
                                [&]() REQUIRES(mu_) { return items_.size() < capacity_; })) {
        // A wake-up meant for this putter must not be lost with it.
        if (items_.size() < capacity_ && putters_ > 0) wake = {&notFull_, false};
        ok = false;
      } else {
        items_.push_back(std::move(item));
        if (takers_ > 0) wake = {&notEmpty_, false};
        ok = true;
      }
    }
    wake.Notify();
    return ok;
  }

  // Adds `item` only if there is room now.
  bool TryPut(T item) EXCLUDES(mu_) {
    PendingWake wake;
    {
      MutexLock lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      if (takers_ > 0) wake = {&notEmpty_, false};
    }
    wake.Notify();
    return true;
  }

  // Removes the oldest element; nullopt when `stop` was requested first.
  std::optional<T> Take(std::stop_token stop) EXCLUDES(mu_) { return take(stop, std::nullopt); }

  // As Take, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop)
      EXCLUDES(mu_) {
    return take(stop, RealClock().SteadyNow() + timeout);
  }

  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

  // Test seam: the threads blocked in Put right now, so that a test can
  // wait until a putter really waits for room.
  size_t TEST_PuttersWaiting() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return putters_;
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Wakes every waiter to look at its stop token.
  void wakeAll() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
  }

  std::optional<T> take(const std::stop_token& stop, Deadline deadline) EXCLUDES(mu_) {
    std::stop_callback onStop(stop, [this] { wakeAll(); });
    PendingWake wake;
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (notEmpty_.WaitCounted(lock, takers_, stop, deadline,
                                [&]() REQUIRES(mu_) { return !items_.empty(); })) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        if (putters_ > 0) wake = {&notFull_, false};
      }
    }
    wake.Notify();
    return out;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar notEmpty_;                    // takers wait here
  CondVar notFull_;                     // putters wait here
  size_t takers_ GUARDED_BY(mu_) = 0;   // threads waiting on notEmpty_
  size_t putters_ GUARDED_BY(mu_) = 0;  // threads waiting on notFull_
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace base
