// BoundedQueue: a FIFO with a fixed capacity whose blocking operations wake
// on a stop token.
//
// Put waits while the queue is full. With capacity 0 the queue is a
// hand-over: Put returns only once a taker has the element (or the stop was
// requested, in which case the element is withdrawn and Put returns false).
// A Put that finds a taker already waiting gives the element straight to
// that taker and returns at once: the taker then returns it even if its stop
// is requested before it runs, so nothing handed over is lost.
// Take waits until an element is available or the stop was requested.
// Any number of putters and takers may use one queue concurrently.
//
// Waiters of each kind are woken one at a time and only when one waits, so
// a steady stream costs one wake-up per element, not one per waiting thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    if (capacity_ == 0) return handOver(lock, std::move(item), stop);
    if (!waitFor(lock, notFull_, putters_, stop, [&] { return items_.size() < capacity_; })) {
      // A wake-up meant for this putter must not be lost with it.
      if (items_.size() < capacity_ && putters_ > 0) notFull_.notify_one();
      return false;
    }
    items_.push_back(std::move(item));
    if (takers_ > 0) notEmpty_.notify_one();
    return true;
  }

  // Adds `item` only if that needs no waiting: there is room or, for a
  // hand-over, a taker is already waiting for it.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (capacity_ == 0) {
      if (waiting_ == nullptr) return false;
      giveToWaitingTaker(std::move(item));
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (takers_ > 0) notEmpty_.notify_one();
    return true;
  }

  // Removes the oldest element; nullopt when `stop` was requested first.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return takeLocked([&](auto pred) {
      return waitFor(lock, notEmpty_, takers_, stop, pred);
    });
  }

  // As Take, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    return takeLocked([&](auto pred) {
      ++takers_;
      const bool ok = notEmpty_.wait_until(lock, stop, deadline, pred);
      --takers_;
      return ok;
    });
  }

  // Elements queued (for a hand-over: an offer not yet taken).
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Takers of a hand-over that wait for an element right now.
  size_t waitingTakers() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (Waiter* w = waiting_; w != nullptr; w = w->next) ++n;
    return n;
  }

 private:
  // A taker of a hand-over waiting for an element of its own.
  struct Waiter {
    std::optional<T> item;
    Waiter* next = nullptr;
  };

  template <typename Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, size_t& count,
               std::stop_token& stop, Pred pred) {
    if (pred()) return true;
    ++count;
    const bool ok = cv.wait(lock, stop, pred);
    --count;
    return ok;
  }

  // Take and TakeFor; `wait(pred)` blocks until pred holds (true) or the
  // wait gave up (false).
  template <typename Wait>
  std::optional<T> takeLocked(Wait wait) {
    if (capacity_ > 0) {
      if (!wait([&] { return !items_.empty(); })) {
        if (!items_.empty() && takers_ > 0) notEmpty_.notify_one();
        return std::nullopt;
      }
      T item = std::move(items_.front());
      items_.pop_front();
      if (putters_ > 0) notFull_.notify_one();
      return item;
    }
    if (!items_.empty()) return takeOffer();
    // Wait in line for a putter to give this taker its element, or for an
    // offer that a putter left while no taker was waiting.
    Waiter self;
    Waiter** tail = &waiting_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &self;
    // While takers wait no offer is left (Put gives to them instead), so
    // only this taker's own slot can end the wait early.
    wait([&] { return self.item.has_value(); });
    if (self.item) return std::move(self.item);  // given to this taker: never dropped
    unlink(&self);
    return std::nullopt;
  }

  bool handOver(std::unique_lock<std::mutex>& lock, T item, std::stop_token& stop) {
    if (waiting_ != nullptr) {
      giveToWaitingTaker(std::move(item));
      return true;
    }
    // No taker waits: leave one offer at a time and wait until it is taken.
    if (!waitFor(lock, handed_, putters_, stop, [&] { return items_.empty() || waiting_ != nullptr; })) {
      return false;
    }
    if (waiting_ != nullptr) {
      giveToWaitingTaker(std::move(item));
      return true;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = ++offered_;
    if (waitFor(lock, handed_, putters_, stop, [&] { return taken_ >= ticket; })) return true;
    if (taken_ >= ticket) return true;
    items_.pop_front();  // nobody took it: withdraw the offer
    if (putters_ > 0) handed_.notify_all();
    return false;
  }

  void giveToWaitingTaker(T item) {
    Waiter* w = waiting_;
    waiting_ = w->next;
    w->item.emplace(std::move(item));
    // Takers share one condition; each checks its own slot.
    notEmpty_.notify_all();
  }

  T takeOffer() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    if (putters_ > 0) handed_.notify_all();  // the offer's putter, and putters waiting for room
    return item;
  }

  void unlink(Waiter* w) {
    for (Waiter** p = &waiting_; *p != nullptr; p = &(*p)->next) {
      if (*p == w) {
        *p = w->next;
        return;
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;  // takers wait here
  std::condition_variable_any notFull_;   // putters of a queue with capacity wait here
  std::condition_variable_any handed_;    // putters of a hand-over wait here
  size_t takers_ = 0;                     // threads waiting on notEmpty_
  size_t putters_ = 0;                    // threads waiting on notFull_ or handed_
  std::deque<T> items_;
  Waiter* waiting_ = nullptr;  // hand-over takers in arrival order
  uint64_t offered_ = 0;       // hand-over tickets issued
  uint64_t taken_ = 0;         // hand-over tickets taken
};

}  // namespace base
