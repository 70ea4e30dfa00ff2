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
    std::stop_callback onStop(stop, [this] { wakeAll(); });
    Wake wake;
    bool ok;
    {
      std::unique_lock lock(mu_);
      if (capacity_ == 0) {
        ok = handOver(lock, std::move(item), stop, wake);
      } else if (!waitFor(lock, notFull_, putters_, stop, std::nullopt,
                          [&] { return items_.size() < capacity_; })) {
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

  // Adds `item` only if that needs no waiting: there is room or, for a
  // hand-over, a taker is already waiting for it.
  bool TryPut(T item) {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      if (capacity_ == 0) {
        if (waiting_ == nullptr) return false;
        wake = giveToWaitingTaker(std::move(item));
      } else {
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        if (takers_ > 0) wake = {&notEmpty_, false};
      }
    }
    wake.Notify();
    return true;
  }

  // Removes the oldest element; nullopt when `stop` was requested first.
  std::optional<T> Take(std::stop_token stop) { return take(stop, std::nullopt); }

  // As Take, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    return take(stop, std::chrono::steady_clock::now() + timeout);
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
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // A taker of a hand-over waiting for an element of its own.
  struct Waiter {
    std::optional<T> item;
    Waiter* next = nullptr;
  };

  // A wake-up decided under the lock and given after it is released, so
  // that the woken thread does not at once block on the lock.
  struct Wake {
    std::condition_variable* cv = nullptr;
    bool all = false;
    void Notify() {
      if (cv == nullptr) return;
      if (all) {
        cv->notify_all();
      } else {
        cv->notify_one();
      }
    }
  };

  // Wakes every waiter to look at its stop token.
  void wakeAll() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
    handed_.notify_all();
  }

  // Waits until `pred`; false when stopped or past `deadline` first. The
  // caller has registered a stop callback that calls wakeAll.
  template <typename Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, size_t& count,
               const std::stop_token& stop, Deadline deadline, Pred pred) {
    if (pred()) return true;
    ++count;
    while (!pred() && !stop.stop_requested()) {
      if (!deadline) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    --count;
    return pred();
  }

  std::optional<T> take(const std::stop_token& stop, Deadline deadline) {
    std::stop_callback onStop(stop, [this] { wakeAll(); });
    Wake wake;
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (capacity_ > 0) {
        if (waitFor(lock, notEmpty_, takers_, stop, deadline, [&] { return !items_.empty(); })) {
          out.emplace(std::move(items_.front()));
          items_.pop_front();
          if (putters_ > 0) wake = {&notFull_, false};
        }
      } else if (!items_.empty()) {
        out.emplace(takeOffer(wake));
      } else {
        // Wait in line for a putter to give this taker its element. While
        // takers wait no offer is left (Put gives to them instead), so only
        // this taker's own slot can end the wait early.
        Waiter self;
        Waiter** tail = &waiting_;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = &self;
        waitFor(lock, notEmpty_, takers_, stop, deadline, [&] { return self.item.has_value(); });
        if (self.item) {
          out = std::move(self.item);  // given to this taker: never dropped
        } else {
          unlink(&self);
        }
      }
    }
    wake.Notify();
    return out;
  }

  bool handOver(std::unique_lock<std::mutex>& lock, T item, const std::stop_token& stop, Wake& wake) {
    if (waiting_ != nullptr) {
      wake = giveToWaitingTaker(std::move(item));
      return true;
    }
    // No taker waits: leave one offer at a time and wait until it is taken.
    if (!waitFor(lock, handed_, putters_, stop, std::nullopt,
                 [&] { return items_.empty() || waiting_ != nullptr; })) {
      return false;
    }
    if (waiting_ != nullptr) {
      wake = giveToWaitingTaker(std::move(item));
      return true;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = ++offered_;
    if (waitFor(lock, handed_, putters_, stop, std::nullopt, [&] { return taken_ >= ticket; })) return true;
    items_.pop_front();  // nobody took it: withdraw the offer
    if (putters_ > 0) wake = {&handed_, true};
    return false;
  }

  Wake giveToWaitingTaker(T item) {
    Waiter* w = waiting_;
    waiting_ = w->next;
    w->item.emplace(std::move(item));
    // Takers share one condition; each checks its own slot.
    return {&notEmpty_, true};
  }

  T takeOffer(Wake& wake) {
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    // The offer's putter, and putters waiting for room to offer.
    if (putters_ > 0) wake = {&handed_, true};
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
  std::condition_variable notEmpty_;  // takers wait here
  std::condition_variable notFull_;   // putters of a queue with capacity wait here
  std::condition_variable handed_;    // putters of a hand-over wait here
  size_t takers_ = 0;                 // threads waiting on notEmpty_
  size_t putters_ = 0;                // threads waiting on notFull_ or handed_
  std::deque<T> items_;
  Waiter* waiting_ = nullptr;  // hand-over takers in arrival order
  uint64_t offered_ = 0;       // hand-over tickets issued
  uint64_t taken_ = 0;         // hand-over tickets taken
};

}  // namespace base
