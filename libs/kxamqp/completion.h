// Completion: the outcome of one operation of the AMQP client (an open, a
// close, a send), and the offer of the turn to read the connection that a
// waiting caller may receive (see read_turn.h).
//
// The first result wins; later ones are ignored. A send also records when
// its message was handed to the transport, after which the broker may take
// it whatever the caller sees. Thread-safe: `mu_` guards the result and the
// turn; `doneFlag_` and `handedOver_` are read without it.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/kxamqp/call_context.h"

namespace kxamqp {

class Completion {
 public:
  void Complete(base::Status result) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (result_) return;
      result_ = std::move(result);
      doneFlag_.store(true, std::memory_order_release);
    }
    cv_.NotifyAll();
  }
  bool done() const { return doneFlag_.load(std::memory_order_acquire); }
  base::Status result() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return *result_;
  }

  // The message of a send is with the transport: from now on the broker
  // may take it, whatever this caller sees.
  void MarkHandedOver() { handedOver_.store(true, std::memory_order_release); }
  bool handedOver() const { return handedOver_.load(std::memory_order_acquire); }

  void OfferTurn() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      turn_ = true;
    }
    cv_.NotifyAll();
  }
  // Waits until done, offered the turn to read, stopped or at the context's
  // WaitLimit; true when offered the turn (and not done).
  bool WaitForTurn(const CallContext& ctx) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return result_.has_value() || turn_; };
    if (const auto limit = ctx.WaitLimit()) {
      cv_.WaitUntil(lock, ctx.stop, *limit, ready);
    } else {
      cv_.Wait(lock, ctx.stop, ready);
    }
    return !result_ && std::exchange(turn_, false);
  }
  // Takes back an offered turn that will not be used.
  bool TakeBackTurn() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return std::exchange(turn_, false);
  }

 private:
  base::Mutex mu_;
  base::StopCondVar cv_;
  std::optional<base::Status> result_ GUARDED_BY(mu_);
  std::atomic<bool> doneFlag_{false};  // result_ is set
  std::atomic<bool> handedOver_{false};
  bool turn_ GUARDED_BY(mu_) = false;
};

}  // namespace kxamqp
