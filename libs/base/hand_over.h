// HandOver: passes elements from putters to takers without keeping any;
// blocking operations wake on a stop token.
//
// Put returns only once a taker has the element (or the stop was requested,
// in which case the element is withdrawn and Put returns false). A Put that
// finds a taker already waiting gives the element straight to that taker and
// returns at once: the taker then returns it even if its stop is requested
// before it runs, so nothing handed over is lost. Without a waiting taker, a
// putter leaves one offer at a time, which the next taker takes.
// Take waits until an element is handed to it or the stop was requested.
// Any number of putters and takers may use one hand-over concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "libs/base/clock.h"
#include "libs/base/mutex.h"

namespace base {

template <typename T>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Hands `item` to a taker; false when `stop` was requested before a taker
  // took it.
  bool Put(T item, std::stop_token stop) EXCLUDES(mu_) {
    std::stop_callback onStop(stop, [this] { wakeAll(); });
    PendingWake wake;
    bool ok;
    {
      MutexLock lock(mu_);
      ok = put(lock, std::move(item), stop, wake);
    }
    wake.Notify();
    return ok;
  }

  // Hands `item` over only if a taker is already waiting for it.
  bool TryPut(T item) EXCLUDES(mu_) {
    PendingWake wake;
    {
      MutexLock lock(mu_);
      if (waiting_ == nullptr) return false;
      wake = giveToWaitingTaker(std::move(item));
    }
    wake.Notify();
    return true;
  }

  // The next element handed over; nullopt when `stop` was requested first.
  std::optional<T> Take(std::stop_token stop) EXCLUDES(mu_) { return take(stop, std::nullopt); }

  // As Take, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop)
      EXCLUDES(mu_) {
    return take(stop, RealClock().SteadyNow() + timeout);
  }

  // 1 while an offer waits for a taker, else 0.
  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return offer_.has_value() ? 1 : 0;
  }

  // Takers that wait for an element right now.
  size_t waitingTakers() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    size_t n = 0;
    for (Waiter* w = waiting_; w != nullptr; w = w->next) ++n;
    return n;
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // A taker waiting for an element of its own.
  struct Waiter {
    std::optional<T> item;
    Waiter* next = nullptr;
  };

  // Wakes every waiter to look at its stop token.
  void wakeAll() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    taken_.NotifyAll();
    handed_.NotifyAll();
  }

  bool put(MutexLock& lock, T item, const std::stop_token& stop, PendingWake& wake) REQUIRES(mu_) {
    if (waiting_ != nullptr) {
      wake = giveToWaitingTaker(std::move(item));
      return true;
    }
    // No taker waits: leave one offer at a time and wait until it is taken.
    if (!handed_.WaitCounted(lock, putters_, stop, std::nullopt, [&]() REQUIRES(mu_) {
          return !offer_.has_value() || waiting_ != nullptr;
        })) {
      return false;
    }
    if (waiting_ != nullptr) {
      wake = giveToWaitingTaker(std::move(item));
      return true;
    }
    offer_.emplace(std::move(item));
    const uint64_t ticket = ++offered_;
    if (handed_.WaitCounted(lock, putters_, stop, std::nullopt,
                            [&]() REQUIRES(mu_) { return takenTickets_ >= ticket; })) {
      return true;
    }
    offer_.reset();  // nobody took it: withdraw the offer
    if (putters_ > 0) wake = {&handed_, true};
    return false;
  }

  std::optional<T> take(const std::stop_token& stop, Deadline deadline) EXCLUDES(mu_) {
    std::stop_callback onStop(stop, [this] { wakeAll(); });
    PendingWake wake;
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (offer_.has_value()) {
        out = takeOffer(wake);
      } else {
        out = waitInLine(lock, stop, deadline);
      }
    }
    wake.Notify();
    return out;
  }

  // Waits in line for a putter to give this taker its element. While takers
  // wait no offer is left (Put gives to them instead), so only this taker's
  // own slot can end the wait early.
  std::optional<T> waitInLine(MutexLock& lock, const std::stop_token& stop, Deadline deadline)
      REQUIRES(mu_) {
    Waiter self;
    Waiter** tail = &waiting_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &self;
    taken_.WaitCounted(lock, takers_, stop, deadline,
                       [&]() REQUIRES(mu_) { return self.item.has_value(); });
    if (!self.item) unlink(&self);
    return std::move(self.item);  // given to this taker: never dropped
  }

  PendingWake giveToWaitingTaker(T item) REQUIRES(mu_) {
    Waiter* w = waiting_;
    waiting_ = w->next;
    w->item.emplace(std::move(item));
    // Takers share one condition; each checks its own slot.
    return {&taken_, true};
  }

  std::optional<T> takeOffer(PendingWake& wake) REQUIRES(mu_) {
    std::optional<T> item = std::exchange(offer_, std::nullopt);
    ++takenTickets_;
    // The offer's putter, and putters waiting for room to offer.
    if (putters_ > 0) wake = {&handed_, true};
    return item;
  }

  void unlink(Waiter* w) REQUIRES(mu_) {
    for (Waiter** p = &waiting_; *p != nullptr; p = &(*p)->next) {
      if (*p == w) {
        *p = w->next;
        return;
      }
    }
  }

  mutable Mutex mu_;
  CondVar taken_;                       // takers wait here for their slot
  CondVar handed_;                      // putters wait here
  size_t takers_ GUARDED_BY(mu_) = 0;   // threads waiting on taken_
  size_t putters_ GUARDED_BY(mu_) = 0;  // threads waiting on handed_
  std::optional<T> offer_ GUARDED_BY(mu_);
  Waiter* waiting_ GUARDED_BY(mu_) = nullptr;  // takers in arrival order
  uint64_t offered_ GUARDED_BY(mu_) = 0;       // offers made
  uint64_t takenTickets_ GUARDED_BY(mu_) = 0;  // offers taken
};

}  // namespace base
