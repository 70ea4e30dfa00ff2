// AddressLanes: one ordered step per address. The outbox's dispatch of a
// message (the look at the store, the send, and the store should the send
// fail) runs in its address's lane, so that a later message for the same
// address can neither overtake a send in flight that then fails nor be
// stored ahead of it; other addresses are not held up.
//
//   AddressLanes::Held step = lanes.Enter(message.address);
//   ... look, send, store ...
//
// A wait for a lane lasts as long as the step before it, which a send's
// deadline and stop bound. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "libs/base/mutex.h"

namespace outbox {

class AddressLanes {
 public:
  // The lane of one address, held until destroyed.
  class Held {
   public:
    Held(AddressLanes& lanes, std::string address) : lanes_(&lanes), address_(std::move(address)) {}
    Held(Held&& other) noexcept : lanes_(other.lanes_), address_(std::move(other.address_)) {
      other.lanes_ = nullptr;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lanes_ != nullptr) lanes_->leave(address_);
    }

   private:
    AddressLanes* lanes_;
    std::string address_;
  };

  // Waits until no other step runs for `address`, then holds its lane.
  Held Enter(const std::string& address) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    Lane& lane = lanes_[address];
    ++lane.waiting;
    while (lane.busy) lane.freed.Wait(lock);
    --lane.waiting;
    lane.busy = true;
    return Held(*this, address);
  }

  // Steps waiting for the lane of `address` right now.
  size_t TEST_Waiting(const std::string& address) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = lanes_.find(address);
    return it == lanes_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Lane {
    bool busy = false;
    size_t waiting = 0;
    // Wakes one waiter of this lane only: a thousand dispatches waiting on
    // one address do not all wake at each step.
    base::CondVar freed;
  };

  void leave(const std::string& address) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = lanes_.find(address);
    it->second.busy = false;
    if (it->second.waiting == 0) {
      // A lane nobody waits for goes: the map holds the addresses in use.
      lanes_.erase(it);
    } else {
      it->second.freed.NotifyOne();
    }
  }

  mutable base::Mutex mu_;
  std::map<std::string, Lane, std::less<>> lanes_ GUARDED_BY(mu_);
};

}  // namespace outbox
