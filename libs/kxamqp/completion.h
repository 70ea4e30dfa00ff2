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
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/base/error.h"
#include "libs/kxamqp/call_context.h"

namespace kxamqp {

class Completion {
 public:
  void Complete(base::Status result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
      doneFlag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool done() const { return doneFlag_.load(std::memory_order_acquire); }
  base::Status result() {
    std::lock_guard lock(mu_);
    return *result_;
  }

  // The message of a send is with the transport: from now on the broker
  // may take it, whatever this caller sees.
  void MarkHandedOver() { handedOver_.store(true, std::memory_order_release); }
  bool handedOver() const { return handedOver_.load(std::memory_order_acquire); }

  void OfferTurn() {
    {
      std::lock_guard lock(mu_);
      turn_ = true;
    }
    cv_.notify_all();
  }
  // Waits until done, offered the turn to read, stopped or past the
  // deadline; true when offered the turn (and not done).
  bool WaitForTurn(const CallContext& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return result_.has_value() || turn_; };
    if (ctx.deadline) {
      cv_.wait_until(lock, ctx.stop, *ctx.deadline, ready);
    } else {
      cv_.wait(lock, ctx.stop, ready);
    }
    return !result_ && std::exchange(turn_, false);
  }
  // Takes back an offered turn that will not be used.
  bool TakeBackTurn() {
    std::lock_guard lock(mu_);
    return std::exchange(turn_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Status> result_;
  std::atomic<bool> doneFlag_{false};  // result_ is set
  std::atomic<bool> handedOver_{false};
  bool turn_ = false;
};

}  // namespace kxamqp
